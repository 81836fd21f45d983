/*
 * Keeps the latest kReplayRingSize bytes of output in one fixed buffer. position_ is where the
 * next byte lands, and once wrapped_ is set the bytes from there to the end are the older ones, so
 * olderPart then newerPart read the output oldest first.
 */
#include "zuza/keeper/replay_ring.h"

#include <cstring>
#include <new>

namespace orvex::zuza {

Result<void> ReplayRing::allocate() {
  buffer_.reset(new (std::nothrow) uint8_t[kReplayRingSize]);
  if (!buffer_) return fail(Error::OutOfMemory);
  position_ = 0;
  wrapped_ = false;
  return {};
}

void ReplayRing::write(std::span<const uint8_t> chunk) {
  size_t n = chunk.size();
  if (n == 0) return;
  if (n >= kReplayRingSize) {
    std::memcpy(buffer_.get(), chunk.data() + (n - kReplayRingSize), kReplayRingSize);
    position_ = 0;
    wrapped_ = true;
    return;
  }
  size_t room = kReplayRingSize - position_;
  // The chunk splits at the buffer's end: at position M-5, a 10-byte chunk puts 5 bytes at the end
  // and 5 at the start, leaving position 5.
  if (n > room) {
    std::memcpy(buffer_.get() + position_, chunk.data(), room);
    std::memcpy(buffer_.get(), chunk.data() + room, n - room);
    position_ = n - room;
    wrapped_ = true;
    return;
  }
  std::memcpy(buffer_.get() + position_, chunk.data(), n);
  position_ += n;
  if (position_ == kReplayRingSize) {
    position_ = 0;
    wrapped_ = true;
  }
}

std::span<const uint8_t> ReplayRing::olderPart() const {
  if (!wrapped_ || !buffer_) return {};
  return {buffer_.get() + position_, kReplayRingSize - position_};
}

std::span<const uint8_t> ReplayRing::newerPart() const {
  if (!buffer_) return {};
  return {buffer_.get(), position_};
}

}  // namespace orvex::zuza
