/*
 * Supplies the helpers every self-test group shares. Fixture files are written by truncating and
 * rewriting them through a byte writer, and the fixture collector and engine are built the way the
 * plug-in builds its own. Each discovery helper first passes its root through fixtureWorkspace,
 * which notifies the collector and refuses anything that is not a real directory. Requests are
 * built as JSON-RPC 2.0 objects with the panel id placed first in panel params. Outputs are read
 * back as canonical JSON text, where anything missing or not an object reads as "{}".
 */
#include "plugins/progress/self_test_run.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/posix/retrying_calls.h"
#include "common/posix/unique_fd.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/unicode_text.h"
#include "plugins/progress/git_worktrees.h"
#include "plugins/progress/pipeline_readers.h"
#include "plugins/progress/resource_checks.h"

namespace orvex::progress::self_test {

namespace fs = std::filesystem;
using json::Value;
using Kind = json::Value::Kind;

// The text is wrapped as a SelfTest-kind ProgressError message, so a failed check's Step error is
// already a full description.
std::unexpected<std::string> failed(std::string text) {
  return std::unexpected(ProgressError{ProgressErrorKind::SelfTest, std::move(text)}.message());
}

Step check(bool holds, std::string_view text) {
  if (holds) return {};
  return failed(std::string(text));
}

std::string sampleLedgerText(const Run& run) {
  // The checked gate's CHECK would create untouchedMarker(run), giving the run a file whose
  // existence would show a CHECK was executed. G3 is the gate named in the ABANDON line.
  return std::string(kSampleLedgerTitle) + "\n\n- [x] G1: complete\n  CHECK: touch " + untouchedMarker(run).string() +
         "\n  EXPECT: impossible\n  EVIDENCE: fixture\n\n- [ ] G2: remaining\n  EVIDENCE: pending\n\n"
         "- [ ] G3: handed off\n  EVIDENCE: pending\n\nABANDON: G3 fixture handoff";
}

fs::path untouchedMarker(const Run& run) { return run.root / "must-not-exist"; }

Step makeFixtureFolder(const fs::path& folder) {
  std::error_code error;
  // An existing directory is not an error; only a real failure returns the error code's message.
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  return {};
}

Step writeFixture(const fs::path& file, std::string_view text) {
  if (auto made = makeFixtureFolder(file.parent_path()); !made) return made;
  // O_TRUNC replaces existing contents, O_CLOEXEC keeps the descriptor out of child processes, and
  // UniqueFd closes it when the function returns on any path.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
  // The writer's error is an errno-style code, so it is turned into text with strerror just like
  // the open failure.
  if (auto written = writeAllBytes(fd.get(), text); !written) {
    return std::unexpected(std::string(std::strerror(written.error())));
  }
  return {};
}

ProgressCollector fixtureCollector(const Run& run) {
  ProgressCollector collector;
  const Environment& environment = run.environment;
  collector.environment = environment;
  collector.statusToolBounds = run.statusToolBounds;
  // [environment] captures a copy, so the lambda does not refer back to `run` or to this local.
  collector.worktreeDirectories = [environment](const fs::path& directory) {
    return gitWorktreeDirectories(directory, environment);
  };
  return collector;
}

std::unique_ptr<PluginEngine> fixtureEngine(ProgressCollector collector, DirectoryOpener opener) {
  // The default opener reports success and opens nothing.
  if (!opener) opener = [](const OpenRequest&) -> std::expected<void, std::string> { return {}; };
  // The collector is moved into one shared const object that the readers use; the renderer and the
  // clock are the plug-in's own.
  return std::make_unique<PluginEngine>(collectorReaders(std::make_shared<const ProgressCollector>(std::move(collector))),
                                        std::move(opener), panelContentRenderer(), systemNow);
}

namespace {

// The checks every harness makes before it reads a root: the collector is
// told a collection starts, and a root that is not a real directory (a link
// to one included) is refused.
std::expected<Workspace, std::string> fixtureWorkspace(const fs::path& root, std::string_view name,
                                                       const ProgressCollector& collector) {
  // The observer, when set, is called before the root is checked, so a collection start is
  // reported even for a root that is then refused.
  if (collector.observeCollection) collector.observeCollection();
  if (!isRealResource(root, ResourceKind::Directory)) {
    return std::unexpected(ProgressError{ProgressErrorKind::InvalidRoot, {}}.message());
  }
  // The name is cut by displaySafePrefix to kWorkspaceNameScalarLimit before it becomes the
  // workspace name.
  return Workspace{plugins::displaySafePrefix(name, kWorkspaceNameScalarLimit), root};
}

}  // namespace

std::expected<std::vector<ScopeProgress>, std::string> discoverScopes(const fs::path& root,
                                                                      const ProgressCollector& collector) {
  auto workspace = fixtureWorkspace(root, "Fixture", collector);
  if (!workspace) return std::unexpected(workspace.error());
  // The coverage gathered here is discarded; only the scopes are returned.
  CoverageBox box;
  return collector.discoverScopes({*workspace}, true, box);
}

std::expected<CollectionSnapshot, std::string> inventoryLedgersWithCoverage(const fs::path& root,
                                                                            std::string_view name,
                                                                            const std::set<std::string>& sessionIDs,
                                                                            const ProgressCollector& collector) {
  auto workspace = fixtureWorkspace(root, name, collector);
  if (!workspace) return std::unexpected(workspace.error());
  CoverageBox box;
  CollectionSnapshot snapshot;
  snapshot.scopes = collector.inventoryLedgers(*workspace, sessionIDs, box);
  snapshot.coverage = std::move(box);
  // The time is stamped after the inventory has finished, not before it starts.
  snapshot.collectedAt = systemNow();
  return snapshot;
}

std::expected<std::vector<ScopeProgress>, std::string> inventoryLedgers(const fs::path& root, std::string_view name,
                                                                        const std::set<std::string>& sessionIDs,
                                                                        const ProgressCollector& collector) {
  auto snapshot = inventoryLedgersWithCoverage(root, name, sessionIDs, collector);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The same read as above with the coverage and timestamp dropped.
  return std::move(snapshot->scopes);
}

ScopeProgress inMemoryPipeline(const Run& run, std::string scope) {
  ScopeProgress pipeline;
  pipeline.workspace = "Fixture";
  pipeline.root = run.root.string();
  pipeline.gateDirectory = run.sampleGates.string();
  pipeline.scope = std::move(scope);
  // Apart from these, every field keeps its default value.
  pipeline.dispatch = DispatchSnapshot::empty();
  return pipeline;
}

json::Value request(std::int64_t id, std::string method, json::Object params) {
  return Value::object({{"jsonrpc", Value::string("2.0")},
                        {"id", Value::integer(id)},
                        {"method", Value::string(std::move(method))},
                        {"params", Value::object(std::move(params))}});
}

json::Value panelRequest(std::int64_t id, std::string method, json::Object params) {
  // Inserted at the front, so "panel" is always the first member of the params.
  params.insert(params.begin(), {"panel", Value::string(kPanelID)});
  return request(id, std::move(method), std::move(params));
}

json::Value press(std::int64_t id, std::string actionID) {
  // A press is a panelEvent carrying the action id, the event "press" and boolean true as its
  // value.
  return panelRequest(id, "plugin/panelEvent",
                      {{"id", Value::string(std::move(actionID))},
                       {"event", Value::string("press")},
                       {"value", Value::boolean(true)}});
}

json::Value hostAnswer(const json::Value& id, json::Array workspaces) {
  return Value::object({{"jsonrpc", Value::string("2.0")},
                        {"id", id},
                        {"result", Value::object({{"workspaces", Value::array(std::move(workspaces))}})}});
}

json::Value workspaceRecord(std::string name, json::Object flags, const fs::path& directory) {
  // Members stay in order: name, target "local", then each flag as given, then directory last.
  json::Object record{{"name", Value::string(std::move(name))}, {"target", Value::string("local")}};
  for (auto& flag : flags) record.push_back(std::move(flag));
  record.emplace_back("directory", Value::string(directory.string()));
  return Value::object(std::move(record));
}

std::string jsonText(const json::Value& value) {
  // Non-objects and canonicalisation failures both give "{}", so this text cannot tell an empty
  // object from a failure.
  if (value.kind() != Kind::Object) return "{}";
  auto text = plugins::pluginCanonicalJSON(value);
  return text ? *text : std::string("{}");
}

namespace {

const json::Value* firstResult(const std::vector<json::Value>& outputs) {
  if (outputs.empty()) return nullptr;
  return plugins::memberOfKind(outputs.front(), "result", Kind::Object);
}

}  // namespace

std::string contentText(const std::vector<json::Value>& outputs) {
  const json::Value* result = firstResult(outputs);
  const json::Value* content = result != nullptr ? result->find("content") : nullptr;
  return content != nullptr ? jsonText(*content) : std::string("{}");
}

bool firstHasMember(const std::vector<json::Value>& outputs, std::string_view key) {
  // Only top-level members of the first output are checked; an empty output list gives false.
  return !outputs.empty() && outputs.front().find(key) != nullptr;
}

bool resultFlag(const std::vector<json::Value>& outputs, std::string_view key) {
  const json::Value* result = firstResult(outputs);
  const json::Value* flag = result != nullptr ? result->find(key) : nullptr;
  // Only the boolean true counts; a string "true" or the number 1 does not.
  return flag != nullptr && *flag == Value::boolean(true);
}

bool containsAll(std::string_view text, std::initializer_list<std::string_view> fragments) {
  // An empty fragment list gives true, and an empty fragment is found in any text.
  for (std::string_view fragment : fragments) {
    if (text.find(fragment) == std::string_view::npos) return false;
  }
  return true;
}

bool lacksAll(std::string_view text, std::initializer_list<std::string_view> fragments) {
  // An empty fragment list gives true, while an empty fragment makes the result false for any
  // text.
  for (std::string_view fragment : fragments) {
    if (text.find(fragment) != std::string_view::npos) return false;
  }
  return true;
}

fs::path resolved(const fs::path& path) {
  std::error_code ignored;
  // weakly_canonical resolves the part of the path that exists. On error it returns an empty path,
  // and the unchanged input is used instead, so two paths that cannot be resolved compare as
  // written.
  const fs::path real = fs::weakly_canonical(path, ignored);
  return real.empty() ? path : real;
}

}  // namespace orvex::progress::self_test
