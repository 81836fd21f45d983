// Feeds arbitrary bytes through the dispatch record parser, as a hostile
// dispatch.json would reach it, and checks what the snapshot promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.h"
#include "plugins/progress/dispatch_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvex::progress;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!orvex::isValidUtf8(text)) return 0;  // refused before parsing
  const DispatchSnapshot snapshot = parseDispatchText(text);
  if (!snapshot.present) __builtin_trap();
  if (!std::is_sorted(snapshot.eventDates.begin(), snapshot.eventDates.end())) __builtin_trap();
  for (const auto& [leaf, state] : snapshot.statesByLeaf) {
    if (!isDispatchIdentifier(state.wave)) __builtin_trap();
  }
  return 0;
}
