/*
 * hexLower turns the 16 value bytes into the 32-character value, and makeReplayMarkers wraps that
 * value in both markers. drawReplayMarkers fills the bytes from the random source first.
 */
#include "zuza/client/replay_markers.h"

#include <sys/random.h>

#include <cerrno>

#include "common/posix/retrying_calls.h"

namespace orvex::zuza {

std::string hexLower(const uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // High nibble first: byte 0xa5 gives 'a' then '5'.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

ReplayMarkers makeReplayMarkers(const std::array<uint8_t, kReplayMarkerValueBytes>& value) {
  const std::string hex = hexLower(value.data(), value.size());
  ReplayMarkers m;
  m.start = "\x1b]7727;action=pty-replay-start;value=" + hex + "\x1b\\";
  m.end = "\x18\x1b]7727;action=pty-replay-end;value=" + hex + "\x1b\\";
  return m;
}

Result<void> fillRandom(uint8_t* out, std::size_t count) {
  // The errno value from the shared helper becomes this library's Error.
  if (auto filled = orvex::fillRandom(out, count); !filled) return fail(errorFromErrno(filled.error()));
  return {};
}

Result<ReplayMarkers> drawReplayMarkers() {
  std::array<uint8_t, kReplayMarkerValueBytes> value{};
  // A failed random read yields no markers at all.
  if (auto r = fillRandom(value.data(), value.size()); !r) return fail(r.error());
  return makeReplayMarkers(value);
}

}  // namespace orvex::zuza
