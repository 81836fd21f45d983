/*
 * Checks ProgressCollector::inventoryLedgers on scratch trees: which `.stelko` folders become
 * scopes and in what order, how the root's own GATES ledgers form the extra "workspace-ledgers"
 * scope, and what lands in the CoverageBox when the folder budget, the ledger budget, or a bad
 * ledger leaves something out. A session filter is also checked for the order it imposes and for
 * running before the folder budget. Every collector comes from ledgersOnly, so each test sees the
 * same environment.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "plugins/progress/collector.h"
#include "plugins/progress/testing/coverage_printing.h"
#include "plugins/progress/testing/gate_check_stub.h"
#include "plugins/progress/testing/scratch_tree.h"

namespace orvex::progress::ledger_inventory_tests {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScratchTree;

constexpr const char* kOneGate = "- [ ] G1: todo\n";

// The collector's environment is set to testing::withoutStatusTool() before any inventory is run.
ProgressCollector ledgersOnly() {
  ProgressCollector collector;
  collector.environment = testing::withoutStatusTool();
  return collector;
}

// Reduces scopes to their names so order can be compared with ElementsAre.
std::vector<std::string> scopeNames(const std::vector<ScopeProgress>& scopes) {
  std::vector<std::string> names;
  for (const ScopeProgress& scope : scopes) names.push_back(scope.scope);
  return names;
}

// Sets both access and modification time. AT_SYMLINK_NOFOLLOW would change a link itself rather
// than its target. The ASSERT only ends this helper, not the calling test.
void setModificationTime(const std::filesystem::path& file, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Only Zulu, alpha and beta count as scopes. The hidden .cache, the plain file, the linked gamma
// folder and the FIFO are all left out without any coverage issue. "Zulu" sorts first because
// capital letters have lower byte values than lower-case ones.
TEST(LedgerInventory, ReadsTheRealScopeFoldersByName) {
  ScratchTree tree;
  tree.write(".stelko/beta/GATES.md", kOneGate);
  tree.write(".stelko/alpha/GATES.md", kOneGate);
  tree.write(".stelko/Zulu/GATES.md", kOneGate);  // capitals sort first
  tree.write(".stelko/.cache/GATES.md", kOneGate);
  tree.write(".stelko/notes.md", kOneGate);
  tree.write("elsewhere/gamma/GATES.md", kOneGate);
  tree.link(".stelko/gamma", tree.path("elsewhere/gamma"));
  tree.fifo(".stelko/pipe");
  CoverageBox box;
  const auto scopes = ledgersOnly().inventoryLedgers(Workspace{"ws", tree.root()}, {}, box);
  EXPECT_THAT(scopeNames(scopes), ElementsAre("Zulu", "alpha", "beta"));
  EXPECT_THAT(box.issues(), IsEmpty());
}

// The two real root ledgers hold 1 and 2 open gates, giving three in all. The nested ledger, the
// FIFO and the link are not counted, so ledgerCount is 2. "GATES-release.md" comes before
// "GATES.md" because '-' sorts before '.', and updatedAt takes the later of the two set times,
// 1'700'000'500.
TEST(LedgerInventory, RootLedgersBecomeOneMoreScope) {
  ScratchTree tree;
  const auto gates = tree.write("GATES.md", kOneGate);
  const auto release = tree.write("GATES-release.md", "- [ ] R1: ship\n- [ ] R2: announce\n");
  tree.write("docs/GATES-nested.md", kOneGate);  // only the root's own count
  tree.fifo("GATES-pipe.md");
  tree.link("GATES-linked.md", tree.write("elsewhere.md", kOneGate));
  setModificationTime(gates, 1'700'000'000);
  setModificationTime(release, 1'700'000'500);
  CoverageBox box;
  const auto scopes = ledgersOnly().inventoryLedgers(Workspace{"ws", tree.root()}, {}, box);
  ASSERT_EQ(scopes.size(), 1u);
  const ScopeProgress& ledgers = scopes[0];
  EXPECT_EQ(ledgers.workspace, "ws");
  EXPECT_EQ(ledgers.scope, "workspace-ledgers");
  EXPECT_EQ(ledgers.root, tree.root().string());
  EXPECT_EQ(ledgers.gateDirectory, tree.root().string());
  EXPECT_FALSE(ledgers.authoritative);
  EXPECT_EQ(ledgers.gates, (GateTotals{0, 3, 0}));
  EXPECT_EQ(ledgers.ledgerCount, 2);
  EXPECT_EQ(ledgers.gateItems.at(0).ledger, "GATES-release.md");
  EXPECT_EQ(ledgers.updatedAt, Date(std::chrono::seconds(1'700'000'500)));
  EXPECT_EQ(ledgers.leaves, LeafTotals{});
  EXPECT_THAT(ledgers.planLeaves, IsEmpty());
  EXPECT_EQ(ledgers.dispatch, DispatchSnapshot::empty());
  EXPECT_FALSE(ledgers.boundSessionID);
  EXPECT_THAT(ledgers.semanticEventDates, IsEmpty());
  EXPECT_THAT(box.issues(), IsEmpty());
}

// A state folder that is a link, or a plain file, yields no scope folders and records no issue;
// the root ledger beside it still becomes a scope.
TEST(LedgerInventory, AStateFolderThatIsALinkHoldsNoScopesButTheRootLedgersStillCount) {
  ScratchTree tree;
  tree.write("real-state/alpha/GATES.md", kOneGate);
  tree.folder("ws");
  tree.link("ws/.stelko", tree.path("real-state"));
  tree.write("ws/GATES.md", kOneGate);
  tree.write("file-state/.stelko", "not a folder");
  CoverageBox box;
  EXPECT_THAT(scopeNames(ledgersOnly().inventoryLedgers(Workspace{"ws", tree.path("ws")}, {}, box)),
              ElementsAre("workspace-ledgers"));
  EXPECT_THAT(ledgersOnly().inventoryLedgers(Workspace{"f", tree.path("file-state")}, {}, box), IsEmpty());
  EXPECT_THAT(box.issues(), IsEmpty());
}

// The test expects 96 scopes out of 100 folders, so s096 to s099 are named as dropped. With no
// room left for one more scope, the root ledgers are not parsed and are named twice: once as the
// scope and once as the ledger file.
TEST(LedgerInventory, BeyondTheFolderBudgetFoldersAndRootLedgersAreNamed) {
  ScratchTree tree;
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "s%03d", i);
    tree.write(std::string(".stelko/") + name + "/GATES.md", kOneGate);
  }
  tree.write("GATES.md", kOneGate);
  CoverageBox box;
  const auto scopes = ledgersOnly().inventoryLedgers(Workspace{"ws", tree.root()}, {}, box);
  ASSERT_EQ(scopes.size(), 96u);
  EXPECT_EQ(scopes.front().scope, "s000");
  EXPECT_EQ(scopes.back().scope, "s095");
  const std::string root = tree.root().string();
  EXPECT_THAT(box.issues(),
              ElementsAre(CoverageIssue{CoverageKind::Scope, root, 4, {"s096", "s097", "s098", "s099"}},
                          CoverageIssue{CoverageKind::Scope, root, 1, {"workspace-ledgers"}},
                          CoverageIssue{CoverageKind::Ledger, root, 1, {"GATES.md"}}));
}

// Ledgers with no live gate still produce a scope and a ParseError issue that lists both files in
// name order. Of 97 root ledgers, 96 are read. GATES.md sorts last because '.' follows '-', so it
// is the one left out, and its malformed gate never shows up. On its own, the same ledger yields
// the malformed diagnostic both in the scope and in the box.
TEST(LedgerInventory, RootLedgerProblemsAndBudgetsAreDisclosed) {
  // Ledgers without a live gate are shown, so the problem is seen.
  ScratchTree empty;
  empty.write("GATES.md", "# Gates\n\nNothing declared yet.\n");
  empty.write("GATES-later.md", "prose only\n");
  CoverageBox box;
  const auto shown = ledgersOnly().inventoryLedgers(Workspace{"e", empty.root()}, {}, box);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].gates, (GateTotals{0, 2, 0}));
  EXPECT_THAT(box.issues(), ElementsAre(CoverageIssue{CoverageKind::ParseError, empty.root().string(), 2,
                                                      {"GATES-later.md: ledger contains zero live gates",
                                                       "GATES.md: ledger contains zero live gates"}}));

  ScratchTree many;
  for (int i = 0; i < 96; ++i) many.write("GATES-" + std::to_string(100 + i) + ".md", kOneGate);
  many.write("GATES.md", "- [ ] G1: todo\n  CHECK: true\n");
  CoverageBox manyBox;
  const auto scopes = ledgersOnly().inventoryLedgers(Workspace{"m", many.root()}, {}, manyBox);
  ASSERT_EQ(scopes.size(), 1u);
  // GATES.md sorts last and is the one left out, so nothing is malformed.
  EXPECT_EQ(scopes[0].ledgerCount, 96);
  EXPECT_THAT(scopes[0].diagnostics, IsEmpty());
  EXPECT_THAT(manyBox.issues(),
              ElementsAre(CoverageIssue{CoverageKind::Ledger, many.root().string(), 1, {"ledger budget"}}));

  ScratchTree malformed;
  malformed.write("GATES.md", "- [ ] G1: todo\n  CHECK: true\n");
  CoverageBox malformedBox;
  const auto flagged = ledgersOnly().inventoryLedgers(Workspace{"x", malformed.root()}, {}, malformedBox);
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_THAT(flagged[0].diagnostics, ElementsAre("1 malformed gate definition(s)"));
  EXPECT_THAT(malformedBox.issues(), ElementsAre(CoverageIssue{CoverageKind::ParseError, malformed.root().string(),
                                                               1, {"1 malformed gate definition(s)"}}));
}

// Folder b is bound to s1 and c to s2. Folder d has only blank text in its session file, e has a
// FIFO there, and a has none, so those three count as unbound. With {"s1"}, c belongs to another
// session and is dropped; bound folders come first, then the unbound ones in name order.
TEST(LedgerInventory, ASessionFilterKeepsItsOwnScopesFirstThenTheUnboundOnes) {
  ScratchTree tree;
  tree.write(".stelko/a/GATES.md", kOneGate);
  tree.write(".stelko/b/GATES.md", kOneGate);
  tree.write(".stelko/b/session", "s1\n");
  tree.write(".stelko/c/GATES.md", kOneGate);
  tree.write(".stelko/c/session", "s2");
  tree.write(".stelko/d/GATES.md", kOneGate);
  tree.write(".stelko/d/session", "  \n\n\t\n");  // blank: unbound
  tree.write(".stelko/e/GATES.md", kOneGate);
  tree.fifo(".stelko/e/session");  // not a real file: unbound, and no hang
  const Workspace root{"ws", tree.root()};
  CoverageBox box;
  EXPECT_THAT(scopeNames(ledgersOnly().inventoryLedgers(root, {"s1"}, box)), ElementsAre("b", "a", "d", "e"));
  EXPECT_THAT(scopeNames(ledgersOnly().inventoryLedgers(root, {"s1", "s2"}, box)),
              ElementsAre("b", "c", "a", "d", "e"));
  // Without a filter the bindings play no part in the order.
  EXPECT_THAT(scopeNames(ledgersOnly().inventoryLedgers(root, {}, box)), ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_THAT(box.issues(), IsEmpty());
}

// After filtering, zz comes first and the 97 unbound folders follow, 98 in all. The budget of 96
// keeps zz and a100 to a194, so a195 and a196 are named as the two dropped.
TEST(LedgerInventory, TheFolderBudgetAppliesAfterTheSessionFilter) {
  ScratchTree tree;
  // 97 unbound folders sort before the bound one, which still gets read.
  for (int i = 0; i < 97; ++i) tree.write(".stelko/a" + std::to_string(100 + i) + "/GATES.md", kOneGate);
  tree.write(".stelko/zz/GATES.md", kOneGate);
  tree.write(".stelko/zz/session", "mine");
  CoverageBox box;
  const auto scopes = ledgersOnly().inventoryLedgers(Workspace{"ws", tree.root()}, {"mine"}, box);
  ASSERT_EQ(scopes.size(), 96u);
  EXPECT_EQ(scopes[0].scope, "zz");
  EXPECT_EQ(scopes[0].boundSessionID, "mine");
  EXPECT_THAT(box.issues(), ElementsAre(CoverageIssue{CoverageKind::Scope, tree.root().string(), 2,
                                                      {"a195", "a196"}}));
}

}  // namespace
}  // namespace orvex::progress::ledger_inventory_tests
