// Feeds arbitrary bytes to the readers of git's listings: the worktree
// listing, the branch listing with and without the distance field. The
// first byte picks the reader. Paths and names keep their bytes, but none
// may hold the NUL that separates them, and a branch state's date must be a
// finite number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text_checks.h"
#include "plugins/worktrees/repository.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvex::branchyard;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      for (const WorktreeRecord& r : parseWorktreePorcelain(input)) {
        if (orvex::hasNul(r.path) || (r.branch && orvex::hasNul(*r.branch))) __builtin_trap();
      }
      break;
    }
    case 1:
      for (const auto& [name, state] : parseRefStates(input)) {
        if (!std::isfinite(state.date) || orvex::hasNul(name)) __builtin_trap();
      }
      break;
    default:
      for (const auto& [name, entry] : parseRefDates(input)) {
        if (!std::isfinite(entry.first.date)) __builtin_trap();
      }
      break;
  }
  return 0;
}
