// A search for one piece of text in output that only grows between looks
// (what a test has read from a terminal or a pipe so far). Each look
// resumes where the last one stopped, less the text's length minus one
// bytes, where it may straddle the end of what had been read, so a wait that
// looks after every read searches each byte a bounded number of times
// instead of the whole output again.
//
// Thread-safety: none; one reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::e2e {

class ResumableFind {
 public:
  // Looks for `needle` at or after byte `from` of the output.
  explicit ResumableFind(std::string_view needle, std::size_t from = 0) : needle_(needle), next_(from) {}

  // Where `needle` first occurs at or after `from` in `output`, which holds
  // at least what the last look saw; nothing while it does not occur yet.
  std::optional<std::size_t> in(std::string_view output) {
    const std::size_t at = output.find(needle_, next_);
    if (at != std::string_view::npos) return at;
    const std::size_t straddle = needle_.empty() ? 0 : needle_.size() - 1;
    next_ = std::max(next_, output.size() - std::min(output.size(), straddle));
    return std::nullopt;
  }

  // The output lost its first `count` bytes (a reader that keeps a window).
  void dropped(std::size_t count) { next_ -= std::min(next_, count); }

 private:
  std::string needle_;
  std::size_t next_;  // no occurrence starts before this byte
};

}  // namespace orvex::e2e
