// The replay ring: the most recent terminal output, up to 1 MiB of it, byte
// for byte, so that a newly attached client sees what it missed. Allocated
// once; writes never allocate. Not thread-safe (the keeper's one thread).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "zuza/core/error.h"

namespace orvex::zuza {

inline constexpr size_t kReplayRingSize = 1048576;

class ReplayRing {
 public:
  // OutOfMemory when the buffer cannot be had.
  Result<void> allocate();
  void release() { buffer_.reset(); }

  void write(std::span<const uint8_t> chunk);

  // The held output in order: the older part (empty unless wrapped) and the
  // newer part. A replay sends them one after the other, so no frame spans
  // the wrap point.
  std::span<const uint8_t> olderPart() const;
  std::span<const uint8_t> newerPart() const;

  size_t writePosition() const { return position_; }
  bool wrapped() const { return wrapped_; }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t position_ = 0;
  bool wrapped_ = false;
};

}  // namespace orvex::zuza
