/*
 * Fills a fixed-capacity buffer and writes it out each time it is full. writeOut keeps the first
 * write error and skips every later write, and flush then reports that error.
 */
#include "zuza/client/buffered_output.h"

#include "zuza/core/fd.h"

namespace orvex::zuza {

void BufferedOutput::writeOut(std::string_view bytes) {
  if (error_ || bytes.empty()) return;
  if (auto ok = writeAll(fd_, bytes); !ok) error_ = ok.error();
}

// With capacity 4, appending "abcdef" writes "abcd" at once and keeps "ef" until the next fill or
// flush.
void BufferedOutput::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t room = capacity_ - buffer_.size();
    const std::size_t take = std::min(room, bytes.size());
    buffer_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (buffer_.size() == capacity_) {
      writeOut(buffer_);
      buffer_.clear();
    }
  }
}

Result<void> BufferedOutput::flush() {
  writeOut(buffer_);
  buffer_.clear();
  if (error_) return fail(*error_);
  return {};
}

}  // namespace orvex::zuza
