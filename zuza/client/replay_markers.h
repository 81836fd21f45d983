// The two terminal control messages that bracket a replay of buffered output
// on the user's terminal, so that the host terminal can tell replayed history
// from live output and pair the two by their value:
//   start: ESC "]7727;action=pty-replay-start;value=" V ESC "\"
//   end:   CAN ESC "]7727;action=pty-replay-end;value=" V ESC "\"
// V is 32 lowercase hexadecimal characters, so no field needs escaping. CAN
// first cancels any escape sequence the replayed bytes left open, so the end
// marker is recognised even then.
//
// Pure values; thread-compatible.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "zuza/core/error.h"

namespace orvex::zuza {

inline constexpr std::size_t kReplayMarkerValueBytes = 16;

struct ReplayMarkers {
  std::string start;
  std::string end;
};

// Lowercase hexadecimal, high nibble first.
std::string hexLower(const uint8_t* bytes, std::size_t count);

ReplayMarkers makeReplayMarkers(const std::array<uint8_t, kReplayMarkerValueBytes>& value);

// Markers with a value from the operating system's random source.
Result<ReplayMarkers> drawReplayMarkers();

// `count` bytes from the operating system's random source (getrandom,
// repeated on interruption and short reads).
Result<void> fillRandom(uint8_t* out, std::size_t count);

}  // namespace orvex::zuza
