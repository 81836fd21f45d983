/*
 * A taken line stays in bytes_ until the next append, which erases the taken front and shifts
 * scanned_ back by the same count, so each take resumes its line-feed search where the last one
 * stopped.
 */
#include "tests/support/line_buffer.h"

namespace orvex::e2e {

void LineBuffer::append(std::string_view bytes) {
  if (start_ > 0) {
    bytes_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  bytes_.append(bytes);
}

std::optional<std::string> LineBuffer::take() {
  const std::size_t end = bytes_.find('\n', scanned_);
  if (end == std::string::npos) {
    searched_ += bytes_.size() - scanned_;
    scanned_ = bytes_.size();
    return std::nullopt;
  }
  searched_ += end + 1 - scanned_;
  std::string line = bytes_.substr(start_, end - start_);
  start_ = scanned_ = end + 1;
  return line;
}

std::string LineBuffer::takeRest() {
  std::string rest = bytes_.substr(start_);
  bytes_.clear();
  start_ = scanned_ = 0;
  return rest;
}

}  // namespace orvex::e2e
