// Feeds arbitrary bytes to churnscope as the history query's output, then
// what parses through inference and the panel. The first byte picks the
// identity flags, so the degraded paths are reached too. Traps when a
// parsed history breaks the parser's promises or the panel is not
// writable JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/churn/history_parser.h"
#include "plugins/churn/inference.h"
#include "plugins/churn/panel.h"
#include "plugins/kit/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvex::churn;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parsed = parseHistory(output);
  if (!parsed) return 0;
  for (const auto& commit : parsed->commits) {
    if (!isObjectId(commit.revision) || !isObjectId(commit.tree)) __builtin_trap();
    if (commit.components.size() > kMaximumComponentsPerCommit) __builtin_trap();
    if (commit.massChange != (commit.changedFiles >= kMassChangeFiles)) __builtin_trap();
    for (std::size_t i = 1; i < commit.components.size(); ++i) {
      if (!(commit.components[i - 1].component < commit.components[i].component)) __builtin_trap();
    }
  }
  GitHistory history;
  history.identity = {std::string(40, 'a'), (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0,
                      static_cast<std::int64_t>(flags >> 3) + 1};
  history.commits = std::move(parsed->commits);
  history.truncated = static_cast<std::int64_t>(history.commits.size()) < history.identity.totalCommits;
  history.malformedEntries = parsed->malformedEntries;
  const ChurnscopeSnapshot snapshot = inferFrictionFindings(history, 1'800'000'000, false);
  if (snapshot.findings.size() > kMaximumFindings) __builtin_trap();
  if (!orvex::plugins::encodeMessageLine(frictionPanelContent(snapshot))) __builtin_trap();
  return 0;
}
