/*
 * Reads a scope's status.log and keeps only the dates of its most recent non-empty lines.
 * readStatusLog rejects a missing path silently, then requires a real regular file read within
 * bounds, and passes the text to parseStatusLogText. The parser takes each line's first
 * space-separated token as a timestamp, counts the lines older than the window, and names each
 * line in the window that has no timestamp.
 */
#include "plugins/progress/status_log.h"

#include <sys/stat.h>

#include <algorithm>

#include "plugins/progress/pipeline_lines.h"
#include "plugins/progress/resource_checks.h"
#include "plugins/progress/timestamp.h"

namespace orvex::progress {

StatusLogEvents parseStatusLogText(std::string_view text) {
  StatusLogEvents events;
  const std::vector<std::string_view> lines = pipelineLines(text, EmptyLines::Drop);
  const std::size_t first = lines.size() > kStatusLogWindow ? lines.size() - kStatusLogWindow : 0;
  events.omittedLines = static_cast<std::int64_t>(first);
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Only the space separates tokens; a tab stays inside the first one.
    const std::size_t start = line.find_first_not_of(' ');
    // A line of spaces only is skipped with no diagnostic, and its place number is still used up.
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    const std::string_view token = line.substr(0, line.find(' '));
    if (const std::optional<Date> at = parseTimestamp(token)) {
      events.dates.push_back(*at);
    } else {
      // Numbers count from the start of the window, so the oldest line read is event 1.
      events.diagnostics.push_back("status.log recent event " + std::to_string(i - first + 1) +
                                   " has no ISO-8601 timestamp");
    }
  }
  // Sorted because lines can be appended out of time order, while the header promises ascending
  // dates.
  std::sort(events.dates.begin(), events.dates.end());
  return events;
}

StatusLogEvents readStatusLog(const std::filesystem::path& logFile) {
  struct stat st{};
  // Any stat failure, not only a missing file, yields empty events with no diagnostic.
  if (::stat(logFile.c_str(), &st) != 0) return {};
  const std::optional<std::string> text =
      isRealResource(logFile, ResourceKind::RegularFile) ? readBoundedText(logFile) : std::nullopt;
  // A path that fails either check yields one diagnostic, no dates and zero omitted lines.
  if (!text) return StatusLogEvents{{}, 0, {"status.log is unreadable or oversized"}};
  return parseStatusLogText(*text);
}

}  // namespace orvex::progress
