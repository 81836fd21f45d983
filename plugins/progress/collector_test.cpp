/*
 * Tests ProgressCollector against scratch directory trees. The cases cover decodeWorkspace's
 * acceptance rules, the byte bound on directory text, and collect's plain outline. They also check
 * the workspace, worktree and panel budgets with the coverage issues they produce, and one
 * discovery over real git worktrees with a stubbed strict status tool. ListedCollector supplies a
 * collector without the status tool and with a fake worktree lister that counts its calls, so a
 * test can tell whether discovery asked for worktrees.
 */
#include "plugins/progress/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/progress/git_worktrees.h"
#include "plugins/progress/testing/coverage_printing.h"
#include "plugins/progress/testing/gate_check_stub.h"
#include "plugins/progress/testing/scratch_tree.h"
#include "plugins/progress/testing/shell_script.h"

namespace orvex::progress::collector_tests {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScratchTree;

// One unchecked gate: without the strict tool, each such ledger counts as totals {0, 1, 0}.
constexpr const char* kOneGate = "- [ ] G1: todo\n";

// A literal that does not parse fails the test and yields a default Value instead of a crash.
json::Value record(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// A JSON string literal of `text`.
std::string quoted(const std::string& text) { return json::serialize(json::Value::string(text)); }

// The extra members go before "directory", so a duplicated directory inside them loses to this
// one.
json::Value recordOf(const fs::path& directory, const std::string& otherMembers = "") {
  return record("{" + otherMembers + (otherMembers.empty() ? "" : ",") + "\"directory\":" +
                quoted(directory.string()) + "}");
}

// A collector without the strict tool, whose worktree lister answers from
// `worktrees` and counts its calls.
struct ListedCollector {
  std::map<std::string, std::vector<fs::path>> worktrees;
  int listings = 0;
  int observed = 0;
  // Both lambdas capture this, so listings and observed count into the ListedCollector the
  // collector came from.
  ProgressCollector collector() {
    ProgressCollector c;
    c.environment = testing::withoutStatusTool();
    c.worktreeDirectories = [this](const fs::path& directory) {
      ++listings;
      const auto found = worktrees.find(directory.string());
      return found == worktrees.end() ? std::vector<fs::path>{} : found->second;
    };
    c.observeCollection = [this] { ++observed; };
    return c;
  }
};

std::vector<std::string> scopeKeys(const std::vector<ScopeProgress>& scopes) {
  std::vector<std::string> keys;
  for (const ScopeProgress& scope : scopes) keys.push_back(scope.workspace + ":" + scope.root + "#" + scope.scope);
  return keys;
}

TEST(ProgressCollector, DecodesOnlyUsableLocalWorkspaces) {
  ScratchTree tree;
  const fs::path repo = tree.folder("repo");
  tree.folder("repo/sub");
  tree.write("file", "");
  tree.link("linked", repo);
  const std::string at = quoted(repo.string());
  struct Case {
    std::string record;
    std::optional<std::string> name;  // nothing: rejected
  };
  // A missing running counts as running, and false alone rejects unless visible is true or
  // sessionId is non-empty. Only the exact "remote" is rejected. An empty name is kept, control
  // and formatting characters are removed, and long names are cut to 120. Dot segments and a
  // trailing slash standardize to repo, while a link, a file, a missing path, an empty or
  // non-string directory, no directory, or a non-object is rejected.
  const Case cases[] = {
      {"{\"directory\":" + at + "}", "repo"},
      {"{\"running\":false,\"directory\":" + at + "}", std::nullopt},
      {"{\"running\":false,\"visible\":true,\"directory\":" + at + "}", "repo"},
      {"{\"running\":false,\"sessionId\":\"\",\"directory\":" + at + "}", std::nullopt},
      {"{\"running\":false,\"sessionId\":\"s\",\"directory\":" + at + "}", "repo"},
      {"{\"running\":false,\"visible\":false,\"sessionId\":\"s\",\"directory\":" + at + "}", "repo"},
      {"{\"running\":\"false\",\"directory\":" + at + "}", "repo"},  // not a Boolean: running
      {"{\"running\":true,\"target\":\"remote\",\"directory\":" + at + "}", std::nullopt},
      {"{\"target\":\"Remote\",\"directory\":" + at + "}", "repo"},
      {"{\"target\":\"local\",\"name\":\"Main app\",\"directory\":" + at + "}", "Main app"},
      {"{\"name\":\"\",\"directory\":" + at + "}", ""},
      {"{\"name\":\"a\\nb\\u202Ec\\u200Bd\",\"directory\":" + at + "}", "abcd"},
      {"{\"name\":\"" + std::string(200, 'n') + "\",\"directory\":" + at + "}", std::string(120, 'n')},
      {"{\"name\":7,\"directory\":" + at + "}", "repo"},
      {"{\"directory\":\"/nonexistent/x\",\"directory\":" + at + "}", "repo"},  // the last one wins
      {"{\"directory\":" + quoted(tree.path("repo/./sub/..").string()) + "}", "repo"},
      {"{\"directory\":" + quoted(repo.string() + "/") + "}", "repo"},
      {"{\"directory\":" + quoted(tree.path("linked").string()) + "}", std::nullopt},
      {"{\"directory\":" + quoted(tree.path("file").string()) + "}", std::nullopt},
      {"{\"directory\":" + quoted(tree.path("missing").string()) + "}", std::nullopt},
      {"{\"directory\":\"\"}", std::nullopt},
      {"{\"directory\":7}", std::nullopt},
      {"{\"name\":\"repo\"}", std::nullopt},
      {"[" + at + "]", std::nullopt},
  };
  const ProgressCollector collector = ListedCollector().collector();
  for (const Case& c : cases) {
    const std::optional<Workspace> workspace = collector.decodeWorkspace(record(c.record));
    // ASSERT stops the case before the optional is dereferenced below.
    ASSERT_EQ(workspace.has_value(), c.name.has_value()) << c.record;
    if (!workspace) continue;
    EXPECT_EQ(workspace->name, *c.name) << c.record;
    EXPECT_EQ(workspace->directory, repo) << c.record;
  }
}

// padded builds a text of exactly the given byte count that still standardizes to repo: 4096 bytes
// is accepted, and 4097 is refused before any standardizing.
TEST(ProgressCollector, ADirectoryTextIsBoundedBeforeItIsStandardised) {
  ScratchTree tree;
  const fs::path repo = tree.folder("repo");
  // Padding of "/." segments that standardises away: only the length of
  // the text decides.
  auto padded = [&](std::size_t bytes) {
    std::string text = repo.string();
    while (text.size() + 2 <= bytes) text += "/.";
    // An odd remainder of one byte is filled with a single slash.
    if (text.size() < bytes) text += "/";
    return text;
  };
  const ProgressCollector collector = ListedCollector().collector();
  const auto examined = collector.decodeWorkspace(recordOf(padded(4096)));
  ASSERT_TRUE(examined);
  EXPECT_EQ(examined->directory, repo);
  EXPECT_FALSE(collector.decodeWorkspace(recordOf(padded(4097))));
  // A relative text is taken against the current directory.
  const auto here = collector.decodeWorkspace(record(R"({"directory":"."})"));
  ASSERT_TRUE(here);
  EXPECT_EQ(here->directory, fs::current_path());
}

// Three records: ws, ws with a trailing slash, which standardizes to the same root and collapses
// into it, and one without a directory, which is rejected. Scope folders come by name before the
// root ledgers.
TEST(ProgressCollector, CollectsTheScopesOfTheHostsWorkspaces) {
  ScratchTree tree;
  // The outline of a plain collection: scope folders by name, then the
  // root ledgers; no strict tool, so the ledgers' own counts.
  tree.write("ws/.stelko/beta/GATES.md", kOneGate);
  tree.write("ws/.stelko/alpha/GATES.md", kOneGate);
  tree.write("ws/GATES.md", kOneGate);
  tree.write("other/.stelko/only/GATES.md", kOneGate);
  ListedCollector listed;
  // A worktree is listed for ws only to show that collect never asks for it.
  listed.worktrees[tree.path("ws").string()] = {tree.path("other")};
  const ProgressCollector collector = listed.collector();

  const auto before = std::chrono::system_clock::now();
  const CollectionSnapshot snapshot = collector.collect(
      {recordOf(tree.path("ws")), recordOf(tree.path("ws") / ""), record(R"({"name":"ignored"})")});
  EXPECT_LE(before, snapshot.collectedAt);
  EXPECT_LE(snapshot.collectedAt, std::chrono::system_clock::now());
  // The host's list is used as given: no worktree is added in this path.
  const std::string ws = tree.path("ws").string();
  EXPECT_THAT(scopeKeys(snapshot.scopes),
              ElementsAre("ws:" + ws + "#alpha", "ws:" + ws + "#beta", "ws:" + ws + "#workspace-ledgers"));
  for (const ScopeProgress& scope : snapshot.scopes) {
    EXPECT_EQ(scope.gates, (GateTotals{0, 1, 0}));
    EXPECT_FALSE(scope.authoritative);
  }
  EXPECT_THAT(snapshot.coverage, IsEmpty());
  EXPECT_EQ(listed.listings, 0);
  EXPECT_EQ(listed.observed, 1);

  // An empty record list still calls the observer once and yields no coverage issue.
  const CollectionSnapshot empty = collector.collect({});
  EXPECT_THAT(empty.scopes, IsEmpty());
  EXPECT_THAT(empty.coverage, IsEmpty());
  EXPECT_EQ(listed.observed, 2);
}

// Seventy directories named w999 down to w930, each followed by a rejected duplicate record. The
// first 64 usable ones in host order, w999 to w936, are kept, and the six dropped are named in
// host order.
TEST(ProgressCollector, KeepsTheFirstSixtyFourUsableWorkspaces) {
  ScratchTree tree;
  std::vector<json::Value> records;
  std::vector<std::string> dropped;
  for (int i = 1; i <= 70; ++i) {
    // Names that sort against their order in the host's list.
    const fs::path dir = tree.folder("w" + std::to_string(1000 - i));
    tree.write("w" + std::to_string(1000 - i) + "/GATES.md", kOneGate);
    records.push_back(recordOf(dir));
    records.push_back(recordOf(dir, "\"running\":false"));  // rejected: counts toward nothing
    if (i > 64) dropped.push_back(dir.string());
  }
  const CollectionSnapshot snapshot = ListedCollector().collector().collect(records);
  ASSERT_EQ(snapshot.scopes.size(), 64u);
  // Inventoried in path order, whatever the host's order was.
  EXPECT_EQ(snapshot.scopes.front().root, tree.path("w936").string());
  EXPECT_EQ(snapshot.scopes.back().root, tree.path("w999").string());
  EXPECT_THAT(snapshot.coverage, ElementsAre(CoverageIssue{CoverageKind::Workspace, "workspaces/list", 6, dropped}));
}

// main's list includes main itself (already a root), wtA, wtB, a file, a link and a vanished
// folder, so only wtA and wtB are added. second lists wtA again, so wtA is kept once. wtA's own
// list is never consulted, which gives two listings. wtB's name loses its formatting character,
// and roots without ledgers add no scope.
TEST(ProgressCollector, DiscoveryAddsRealWorktreesOnlyOnce) {
  ScratchTree tree;
  const fs::path main = tree.folder("main");
  const fs::path second = tree.folder("second");
  const fs::path wtA = tree.folder("wt-a");
  const fs::path wtB = tree.folder("wt-\u202Eb");
  tree.write("wt-a/.stelko/s/GATES.md", kOneGate);
  tree.write("wt-\u202Eb/GATES.md", kOneGate);
  tree.write("main/GATES.md", kOneGate);
  tree.write("a-file", "");
  tree.link("linked-wt", wtA);
  ListedCollector listed;
  // The workspace itself, two real worktrees (one shared with the second
  // workspace), a file, a link and a vanished folder.
  listed.worktrees[main.string()] = {main, wtA, wtB, tree.path("a-file"), tree.path("linked-wt"), tree.path("gone")};
  listed.worktrees[second.string()] = {wtA, second};
  listed.worktrees[wtA.string()] = {tree.folder("never-asked")};
  const ProgressCollector collector = listed.collector();
  CoverageBox box;
  const auto scopes = collector.discoverScopes({Workspace{"Main", main}, Workspace{"Second", second}}, true, box);
  EXPECT_EQ(listed.listings, 2);
  EXPECT_THAT(scopeKeys(scopes), ElementsAre("Main:" + main.string() + "#workspace-ledgers",
                                             "wt-a:" + wtA.string() + "#s",
                                             "wt-b:" + wtB.string() + "#workspace-ledgers"));
  EXPECT_THAT(box.issues(), IsEmpty());
}

// 35 listed worktrees: the first 32 are kept and the three dropped are named against the workspace
// directory. main has no ledger, so all 32 scopes come from kept worktrees.
TEST(ProgressCollector, DiscoveryBoundsTheWorktreesOfAWorkspace) {
  ScratchTree tree;
  const fs::path main = tree.folder("main");
  ListedCollector listed;
  std::vector<std::string> dropped;
  for (int i = 0; i < 35; ++i) {
    const fs::path wt = tree.folder("wt" + std::to_string(10 + i));
    tree.write("wt" + std::to_string(10 + i) + "/GATES.md", kOneGate);
    listed.worktrees[main.string()].push_back(wt);
    if (i >= 32) dropped.push_back(wt.string());
  }
  CoverageBox box;
  const auto scopes = listed.collector().discoverScopes({Workspace{"main", main}}, true, box);
  EXPECT_EQ(scopes.size(), 32u);
  EXPECT_THAT(box.issues(), ElementsAre(CoverageIssue{CoverageKind::Worktree, main.string(), 3, dropped}));
}

// Each root has release-10 to release-59. The cut at 96 keeps all 50 under a and release-10 to
// release-55 under b.
TEST(ProgressCollector, ThePanelBudgetDropsTheScopesOfTheGreatestPathsFirst) {
  ScratchTree tree;
  // 50 scopes under b, 50 under a: a's come first, and b's last four go.
  for (const char* root : {"b", "a"}) {
    for (int i = 0; i < 50; ++i) {
      tree.write(std::string(root) + "/.stelko/release-" + std::to_string(10 + i) + "/GATES.md", kOneGate);
    }
  }
  CoverageBox box;
  const auto scopes = ListedCollector().collector().discoverScopes(
      {Workspace{"b", tree.path("b")}, Workspace{"a", tree.path("a")}}, false, box);
  ASSERT_EQ(scopes.size(), 96u);
  EXPECT_EQ(scopes.front().root, tree.path("a").string());
  EXPECT_EQ(scopes.back().scope, "release-55");
  const std::string b = tree.path("b").string();
  EXPECT_THAT(box.issues(), ElementsAre(CoverageIssue{CoverageKind::Scope, "panel scope budget", 4,
                                                      {b + "#release-56", b + "#release-57", b + "#release-58",
                                                       b + "#release-59"}}));
}

TEST(ProgressCollector, TheSnapshotModeReadsRealGitWorktreesWithTheRealTool) {
  ScratchTree tree;
  // Canonical, so the expected paths contain no links.
  const fs::path root = fs::canonical(tree.root());
  tree.folder("repo");
  // The gone worktree is deleted after it is added, so it is not a real directory and is skipped.
  testing::shellIn(root / "repo",
                   "git init -q -b main .\n"
                   "git -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m first\n"
                   "git worktree add -q ../feature -b feature\n"
                   "git worktree add -q --detach ../gone\n"
                   "rm -rf ../gone\n");
  tree.write("repo/.stelko/main-line/GATES.md", "- [x] G1: reviewed\n  EVIDENCE: Reviewed by Ana\n");
  tree.folder("feature/.stelko/fast");
  tree.folder("feature/.stelko/slow");
  // Answers are set only for main-line and fast; slow's reply is unreadable, as the coverage issue
  // below shows.
  testing::GateCheckStub stub(tree, "tool");
  stub.answer("main-line", "ALL MET (1 met)\n");
  stub.answer("fast", "UNMET: 2 (met: 1, abandoned: 0)\n");

  ProgressCollector collector;
  collector.environment = stub.environment();
  // A fixed PATH so git is found in the standard directories.
  collector.environment["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  // Time enough for git and node however loaded the machine is.
  collector.statusToolBounds = ToolBounds{60'000, 250, kStatusToolBounds.outputLimit};
  collector.worktreeDirectories = [environment = collector.environment](const fs::path& directory) {
    return gitWorktreeDirectories(directory, environment, ToolBounds{60'000, 250, kGitBounds.outputLimit});
  };
  CoverageBox box;
  const auto scopes = collector.discoverScopes({Workspace{"Repo", root / "repo"}}, true, box);
  // fast has no ledger but the tool answered, so it is shown; feature's path sorts before repo's.
  EXPECT_THAT(scopeKeys(scopes), ElementsAre("feature:" + (root / "feature").string() + "#fast",
                                             "Repo:" + (root / "repo").string() + "#main-line"));
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_TRUE(scopes[0].authoritative);
  EXPECT_EQ(scopes[0].gates, (GateTotals{1, 2, 0}));
  EXPECT_TRUE(scopes[1].authoritative);
  EXPECT_EQ(scopes[1].gateItems.at(0).state, GateState::Met);
  // One run per scope folder, the slow one's answer unreadable: no ledger,
  // so not shown, and the failure named.
  EXPECT_EQ(stub.calls().size(), 3u);
  EXPECT_THAT(box.issues(), ElementsAre(CoverageIssue{CoverageKind::ParseError, (root / "feature").string() + "#slow",
                                                      1, {"strict status: The Stelko status response was malformed."}}));
}

}  // namespace
}  // namespace orvex::progress::collector_tests
