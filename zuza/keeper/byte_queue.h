// Growable byte buffers of the keeper: a client's output queue, bounded to
// 8 MiB unsent so that a client that stops reading is dropped instead of
// stalling the shell, and the pending terminal input shared by all clients.
// Both grow to needed + needed/2 + 128 bytes. Not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zuza/core/error.h"

namespace orvex::zuza {

// Unsent bytes a client may fall behind before it is dropped.
inline constexpr size_t kMaxUnsentOutput = 8388608;
// A queue buffer larger than this is freed once it has drained.
inline constexpr size_t kRetainedQueueCapacity = 2097152;
// Terminal input waiting for the pseudo-terminal, all clients together.
inline constexpr size_t kMaxPendingInput = 1048576;

// The capacity a buffer grows to when `needed` bytes must fit.
size_t grownCapacity(size_t needed);

class OutputQueue {
 public:
  // Appends a whole frame (header and payload); OutputBackpressure when the
  // unsent bytes would pass 8 MiB, OutOfMemory when the buffer cannot grow.
  Result<void> appendFrame(uint8_t type, std::span<const uint8_t> payload = {});
  // Makes room for `bytes` more at once, so that a burst of appends (a
  // whole replay) grows the buffer once instead of step by step.
  Result<void> reserveMore(size_t bytes);

  size_t unsent() const { return bytes_.size() - sent_; }
  size_t capacity() const { return bytes_.capacity(); }
  size_t sentOffset() const { return sent_; }

  // Writes unsent bytes to a non-blocking socket until it would block.
  // Returns true when the queue is empty afterwards. BrokenPipe for a
  // zero-byte write, the write's error otherwise.
  Result<bool> flush(int fd);

  void clear();

 private:
  std::vector<uint8_t> bytes_;
  size_t sent_ = 0;
};

class PendingInput {
 public:
  // InputBackpressure when the pending bytes would pass 1 MiB.
  Result<void> append(std::span<const uint8_t> bytes);
  size_t pending() const { return bytes_.size() - written_; }
  // Writes to the non-blocking master; WouldBlock is not an error.
  Result<void> writeTo(int fd);
  void clear();

 private:
  std::vector<uint8_t> bytes_;
  size_t written_ = 0;
};

}  // namespace orvex::zuza
