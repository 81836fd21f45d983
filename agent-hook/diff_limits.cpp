#include "agent-hook/diff_limits.h"

namespace orvex::hook {
namespace {

// A UTF-8 character is at most four bytes, so a boundary is at most three
// continuation bytes back; bytes that are no UTF-8 are cut where they are.
constexpr std::size_t kMaxBackoff = 3;

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string truncateDiffData(std::string data) {
  if (data.size() <= kDiffDataLimit) return data;
  std::size_t cut = kDiffKeptBytes;
  for (std::size_t back = 0; back < kMaxBackoff && isContinuation(data[cut]); ++back) --cut;
  if (isContinuation(data[cut])) cut = kDiffKeptBytes;
  data.resize(cut);
  data += kDiffTruncationMarker;
  return data;
}

}  // namespace orvex::hook
