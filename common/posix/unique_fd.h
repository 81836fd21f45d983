// Descriptor ownership and the retry-on-EINTR calls every program uses.
// UniqueFd closes its descriptor exactly once; the calls are thin and as
// thread-safe as the system calls they wrap.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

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

 private:
  int fd_ = -1;
};

// read(2) and write(2), repeated while interrupted; -1 with errno otherwise.
ssize_t readRetry(int fd, void* buffer, std::size_t size);
ssize_t writeRetry(int fd, const void* buffer, std::size_t size);

// Writes all of `data` to a blocking descriptor, repeating partial writes.
// The failure is the errno of the failed write; a write of zero bytes is
// EPIPE.
std::expected<void, int> writeAllBytes(int fd, std::string_view data);

}  // namespace orvex
