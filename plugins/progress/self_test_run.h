// What the self-test's scenario groups share within one run: the fixture
// folder and its well-known paths, the fixture collector, the sample engine
// that one group leaves to the next, and the small helpers every scenario
// uses to write fixtures, talk to an engine and look into rendered JSON.
// Internal to the self-test; single-threaded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "plugins/progress/collector.h"
#include "plugins/progress/engine.h"
#include "plugins/progress/values.h"

namespace orvex::progress::self_test {

// A scenario's outcome: nothing, or the description that ends the run.
using Step = std::expected<void, std::string>;

// The failure of a check whose text is `text`.
std::unexpected<std::string> failed(std::string text);
Step check(bool holds, std::string_view text);

struct Run {
  std::filesystem::path root;
  std::filesystem::path sampleGates;     // root/.stelko/sample/gates
  std::filesystem::path sampleLedger;    // sampleGates/leaf-1.1.1.md
  std::filesystem::path worktreeFolder;  // root/orvex.harbor-deck-east
  Date fixedDate{};
  Environment environment;
  ToolBounds statusToolBounds = kStatusToolBounds;
  ProgressCollector fixtureCollector;
  // What the sample engine was asked to open, in order.
  std::shared_ptr<std::vector<std::filesystem::path>> openedDirectories =
      std::make_shared<std::vector<std::filesystem::path>>();
  std::unique_ptr<PluginEngine> sampleEngine;
};

inline constexpr const char* kSampleLedgerTitle = "# Gates: fixture";
inline constexpr const char* kFixtureSessionText = "fixture-session\n";
inline constexpr const char* kWorktreeFolderName = "orvex.harbor-deck-east";

// The sample ledger: one checked gate whose CHECK would create the marker,
// one open gate, and one handed off.
std::string sampleLedgerText(const Run& run);
// The file the sample ledger's CHECK would create; nothing ever does.
std::filesystem::path untouchedMarker(const Run& run);

// A fixture file: the UTF-8 bytes of `text`, replacing what is there, the
// folders above it made as needed.
Step writeFixture(const std::filesystem::path& file, std::string_view text);
Step makeFixtureFolder(const std::filesystem::path& folder);

// A collector like the plug-in's, over `run`'s environment and status
// script limits, with git asked for worktrees.
ProgressCollector fixtureCollector(const Run& run);

// An engine built as the plug-in builds its own, over `collector`; with no
// opener given, presses that open something open nothing.
std::unique_ptr<PluginEngine> fixtureEngine(ProgressCollector collector, DirectoryOpener opener = {});

// One real directory as the workspace "Fixture" (display-safe, cut), read
// the way the snapshot mode and the engine read one.
std::expected<std::vector<ScopeProgress>, std::string> discoverScopes(const std::filesystem::path& root,
                                                                      const ProgressCollector& collector);
std::expected<CollectionSnapshot, std::string> inventoryLedgersWithCoverage(const std::filesystem::path& root,
                                                                            std::string_view name,
                                                                            const std::set<std::string>& sessionIDs,
                                                                            const ProgressCollector& collector);
std::expected<std::vector<ScopeProgress>, std::string> inventoryLedgers(const std::filesystem::path& root,
                                                                        std::string_view name,
                                                                        const std::set<std::string>& sessionIDs,
                                                                        const ProgressCollector& collector);

// The defaults of an in-memory pipeline: workspace "Fixture" under the
// fixture root, the sample gate directory, nothing else.
ScopeProgress inMemoryPipeline(const Run& run, std::string scope);

// A JSON-RPC request with "jsonrpc" "2.0"; the panel requests' params hold
// "panel": "progress" first.
json::Value request(std::int64_t id, std::string method, json::Object params);
json::Value panelRequest(std::int64_t id, std::string method, json::Object params = {});
json::Value press(std::int64_t id, std::string actionID);
json::Value hostAnswer(const json::Value& id, json::Array workspaces);
json::Value workspaceRecord(std::string name, json::Object flags, const std::filesystem::path& directory);

// The compact sorted-key text of a JSON object, "{}" for anything else.
std::string jsonText(const json::Value& value);
// The text of the first output's result content, "{}" without one.
std::string contentText(const std::vector<json::Value>& outputs);
bool firstHasMember(const std::vector<json::Value>& outputs, std::string_view key);
bool resultFlag(const std::vector<json::Value>& outputs, std::string_view key);

bool containsAll(std::string_view text, std::initializer_list<std::string_view> fragments);
bool lacksAll(std::string_view text, std::initializer_list<std::string_view> fragments);

// A path with its symbolic links resolved where it exists.
std::filesystem::path resolved(const std::filesystem::path& path);

// The groups after the first, in the order the driver runs them.
Step runExchangeScenarios(Run& run);
Step runAttentionScenarios(Run& run);

}  // namespace orvex::progress::self_test
