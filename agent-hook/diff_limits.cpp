/*
 * Caps diff text at kDiffDataLimit bytes, cutting at a UTF-8 boundary before the truncation
 * marker.
 */
#include "agent-hook/diff_limits.h"

#include "common/utf8.h"

namespace orvex::hook {

std::string truncateDiffData(std::string data) {
  if (data.size() <= kDiffDataLimit) return data;
  data.resize(utf8PrefixLength(data, kDiffKeptBytes));
  data += kDiffTruncationMarker;
  return data;
}

}  // namespace orvex::hook
