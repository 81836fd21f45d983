// Output for results on standard output through a fixed-size buffer that is
// written out whenever it fills and once more at the end, so a long listing
// never needs memory beyond the buffer. The first failed write is kept and
// every later write is skipped.
//
// Thread-compatible: one writer per descriptor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zuza/core/error.h"

namespace orvex::zuza {

class BufferedOutput {
 public:
  BufferedOutput(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) { buffer_.reserve(capacity); }

  void append(std::string_view bytes);
  // Writes what is buffered; the first error of any write so far.
  Result<void> flush();

 private:
  void writeOut(std::string_view bytes);

  int fd_;
  std::size_t capacity_;
  std::string buffer_;
  std::optional<Error> error_;
};

}  // namespace orvex::zuza
