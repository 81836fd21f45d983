/*
 * OutputQueue and PendingInput each keep one vector plus an offset of bytes already handed to the
 * kernel, so a partial write resumes where it stopped without copying. Appends first check a byte
 * bound, then grow the vector through reserveFor, which sizes it by grownCapacity and turns
 * allocation exceptions into OutOfMemory. The unwritten tail moves to the front only at set
 * points: near the output bound, or once half the input is written. clear() swaps in an empty
 * vector so the memory is released.
 */
#include "zuza/keeper/byte_queue.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "common/posix/retrying_calls.h"
#include "zuza/core/fd.h"
#include "zuza/core/frame.h"

namespace orvex::zuza {
namespace {

// Grows `bytes` so that `needed` bytes fit, by the shared growth rule.
Result<void> reserveFor(std::vector<uint8_t>& bytes, size_t needed) {
  if (needed <= bytes.capacity()) return {};
  try {
    bytes.reserve(grownCapacity(needed));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

}  // namespace

// Grows by half plus 128 and saturates at SIZE_MAX instead of wrapping: 100 gives 100 + 50 + 128 =
// 278, and 0 gives 128. Each overflow check runs before its addition.
size_t grownCapacity(size_t needed) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  size_t half = needed / 2;
  if (needed > kMax - half) return kMax;
  size_t grown = needed + half;
  return grown > kMax - 128 ? kMax : grown + 128;
}

Result<void> OutputQueue::appendFrame(uint8_t type, std::span<const uint8_t> payload) {
  size_t s = kFrameHeaderSize + payload.size();
  size_t pendingBytes = unsent();
  // The ternary keeps the subtraction from wrapping should unsent ever exceed the bound.
  size_t freeSpace = pendingBytes > kMaxUnsentOutput ? 0 : kMaxUnsentOutput - pendingBytes;
  if (freeSpace < s) return fail(Error::OutputBackpressure);
  // Erasing the sent prefix only when the vector itself would pass 8 MiB keeps bytes_.size() at or
  // under the bound, while appends below it avoid the copy.
  if (sent_ != 0 && bytes_.size() + s > kMaxUnsentOutput) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(sent_));
    sent_ = 0;
  }
  // Reserving room for the whole frame first means a failed growth returns before any header byte
  // is added, so a frame is never half queued.
  if (auto ok = reserveFor(bytes_, bytes_.size() + s); !ok) return ok;
  appendFrameHeader(bytes_, type, payload.size());
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  return {};
}

Result<void> OutputQueue::reserveMore(size_t bytes) {
  // Clamped because no more than the bound can ever be unsent.
  if (bytes > kMaxUnsentOutput) bytes = kMaxUnsentOutput;
  return reserveFor(bytes_, bytes_.size() + bytes);
}

Result<bool> OutputQueue::flush(int fd) {
  while (sent_ < bytes_.size()) {
    size_t chunk = std::min(bytes_.size() - sent_, kMaxIoChunk);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. On EAGAIN, sent_
    // keeps the resume point for the next flush.
    ssize_t n = sendRetry(fd, bytes_.data() + sent_, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN) return false;
      return fail(writeErrorFromErrno(errno));
    }
    if (n == 0) return fail(Error::BrokenPipe);
    sent_ += static_cast<size_t>(n);
  }
  bytes_.clear();
  sent_ = 0;
  // Swapping with an empty vector is what frees the memory; clear() alone keeps the capacity.
  if (bytes_.capacity() > kRetainedQueueCapacity) std::vector<uint8_t>().swap(bytes_);
  return true;
}

void OutputQueue::clear() {
  std::vector<uint8_t>().swap(bytes_);
  sent_ = 0;
}

Result<void> PendingInput::append(std::span<const uint8_t> bytes) {
  // Only unwritten bytes count against the bound, not written ones still held in the vector.
  if (pending() + bytes.size() > kMaxPendingInput) return fail(Error::InputBackpressure);
  if (auto ok = reserveFor(bytes_, bytes_.size() + bytes.size()); !ok) return ok;
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> PendingInput::writeTo(int fd) {
  while (written_ < bytes_.size()) {
    ssize_t n = writeRetry(fd, bytes_.data() + written_, bytes_.size() - written_);
    if (n < 0) {
      if (errno == EAGAIN) break;
      return fail(writeErrorFromErrno(errno));
    }
    // A zero-byte write stops without an error; the bytes stay pending.
    if (n == 0) break;
    written_ += static_cast<size_t>(n);
  }
  // Example: 1000 bytes with 600 written gives 600 * 2 >= 1000, so the 400 left move to the front.
  // With 300 written nothing moves, and the offset carries on.
  if (written_ == bytes_.size()) {
    bytes_.clear();
    written_ = 0;
  } else if (written_ * 2 >= bytes_.size()) {
    // Keep the unwritten rest at the front once at least half is written, so
    // the buffer does not creep forward without bound.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(written_));
    written_ = 0;
  }
  return {};
}

void PendingInput::clear() {
  std::vector<uint8_t>().swap(bytes_);
  written_ = 0;
}

}  // namespace orvex::zuza
