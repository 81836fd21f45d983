/*
 * Splits text into views at each line feed not preceded by a carriage return, keeping or dropping
 * empty pieces; the views borrow from `text`.
 */
#include "plugins/progress/pipeline_lines.h"

namespace orvex::progress {

std::vector<std::string_view> pipelineLines(std::string_view text, EmptyLines empty) {
  std::vector<std::string_view> lines;
  const auto add = [&](std::string_view line) {
    if (empty == EmptyLines::Keep || !line.empty()) lines.push_back(line);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
    add(text.substr(start, i - start));
    start = i + 1;
  }
  // The piece after the last break, empty when text ends in a line feed.
  add(text.substr(start));
  return lines;
}

}  // namespace orvex::progress
