// Feeds arbitrary UTF-8 through the plan table parser, as a hostile
// PLAN.md would reach it, and checks what the snapshot promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.h"
#include "plugins/progress/plan_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvex::progress;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!orvex::isValidUtf8(text)) return 0;  // refused before parsing
  const PlanSnapshot plan = parsePlanText(text);
  const LeafTotals& t = plan.totals;
  const auto counted = static_cast<std::size_t>(t.verified + t.inFlight + t.ready + t.waiting + t.abandoned);
  if (plan.leaves.size() > kPlanLeafLimit || counted < plan.leaves.size()) __builtin_trap();
  for (const PlanLeaf& leaf : plan.leaves) {
    if (!isPlanLeafId(leaf.id)) __builtin_trap();
  }
  return 0;
}
