// Feeds arbitrary UTF-8 through the status log reader, as a hostile
// status.log would reach it, and checks what the result promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.h"
#include "plugins/progress/status_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvex::progress;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!orvex::isValidUtf8(text)) return 0;  // refused before parsing
  const StatusLogEvents events = parseStatusLogText(text);
  if (events.dates.size() + events.diagnostics.size() > kStatusLogWindow) __builtin_trap();
  if (!std::is_sorted(events.dates.begin(), events.dates.end())) __builtin_trap();
  return 0;
}
