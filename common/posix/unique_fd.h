// Descriptor ownership: UniqueFd owns one descriptor and closes it exactly
// once, when it is reset, replaced or destroyed, or through close() for a
// caller that must see close's failure. A close is never repeated, not even
// after EINTR: on Linux the descriptor is released whatever close reports,
// and a second close could hit a descriptor another thread just received.
// The retry-on-EINTR calls every program makes come with it.
//
// Thread-safety: a UniqueFd is a plain value; one object is not shared
// between threads without a lock.
#pragma once

#include <expected>
#include <utility>

#include "common/posix/retrying_calls.h"

namespace orvex {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes the descriptor now (once) and reports close's errno; the object
  // is empty afterwards whatever close reported. Nothing to close is fine.
  std::expected<void, int> close();

 private:
  int fd_ = -1;
};

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// pipe2(2) with O_CLOEXEC always added to `flags` (O_NONBLOCK applies to
// both ends); the failure is pipe2's errno.
std::expected<PipeEnds, int> openPipe(int flags = 0);

}  // namespace orvex
