#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/collector.h"
#include "plugins/progress/gate_ledger.h"
#include "plugins/progress/plan_table.h"
#include "plugins/progress/resource_checks.h"
#include "plugins/progress/testing/coverage_printing.h"
#include "plugins/progress/testing/gate_check_stub.h"
#include "plugins/progress/testing/scratch_tree.h"
#include "plugins/progress/timestamp.h"

namespace orvex::progress::scope_reading_tests {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::GateCheckStub;
using testing::ScratchTree;

// The real output bound with time enough for node to start however loaded
// the machine is, for runs whose outcome must not depend on it.
constexpr ToolBounds kPatientNode{60'000, 250, kStatusToolBounds.outputLimit};

constexpr const char* kTwoGates = "- [ ] G1: todo\n- [ ] G2: handed over\nABANDON: G2 another team has it\n";
// G1 checked with a human note (checked, not met), G2 unchecked (manual).
constexpr const char* kCheckedAndManual = "- [x] G1: reviewed\n  EVIDENCE: Reviewed by Ana\n- [ ] G2: waiting\n";

Date at(const char* text) { return *parseTimestamp(std::string_view(text)); }

ProgressCollector collectorWith(Environment environment, ToolBounds bounds = kPatientNode) {
  ProgressCollector collector;
  collector.environment = std::move(environment);
  collector.statusToolBounds = bounds;
  return collector;
}

TEST(ScopeReading, WithoutTheToolTheLedgersGiveTheCountsAndAScopeWithoutThemIsNotShown) {
  ScratchTree tree;
  tree.write("ws/.stelko/alpha/GATES.md", kTwoGates);
  tree.write("ws/.stelko/plan-only/PLAN.md", "| 1.1 | a | - | t | 1 | READY |\n");
  const Workspace root{"ws", tree.path("ws")};
  const ProgressCollector collector = collectorWith(testing::withoutStatusTool());
  CoverageBox box;

  const auto alpha = collector.readScope(root, tree.path("ws/.stelko/alpha"), box);
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->workspace, "ws");
  EXPECT_EQ(alpha->root, tree.path("ws").string());
  EXPECT_EQ(alpha->gateDirectory, tree.path("ws/.stelko/alpha").string());
  EXPECT_EQ(alpha->scope, "alpha");
  EXPECT_EQ(alpha->gates, (GateTotals{0, 1, 1}));
  ASSERT_EQ(alpha->gateItems.size(), 2u);
  EXPECT_EQ(alpha->gateItems[0].state, GateState::Manual);
  EXPECT_EQ(alpha->gateItems[1].state, GateState::Abandoned);
  EXPECT_EQ(alpha->ledgerCount, 1);
  EXPECT_FALSE(alpha->authoritative);
  EXPECT_TRUE(alpha->updatedAt);
  EXPECT_FALSE(alpha->boundSessionID);
  EXPECT_FALSE(alpha->dispatch.present);
  EXPECT_THAT(alpha->diagnostics, IsEmpty());

  EXPECT_FALSE(collector.readScope(root, tree.path("ws/.stelko/plan-only"), box));
  EXPECT_THAT(box.issues(), IsEmpty());
}

TEST(ScopeReading, TheStrictToolsCountsAreAuthoritative) {
  ScratchTree tree;
  GateCheckStub stub(tree, "tool");
  tree.folder("ws/.stelko/counted");
  tree.write("ws/.stelko/reconciled/GATES.md", kCheckedAndManual);
  tree.write("ws/.stelko/mismatch/GATES.md", kCheckedAndManual);
  stub.answer("counted", "GATES.md: 3 gates\nALL MET (3 met)\n");
  stub.answer("reconciled", "UNMET: 1 (met: 1, abandoned: 0)\n");
  stub.answer("mismatch", "ALL MET (2 met)\n");
  const Workspace root{"ws", tree.path("ws")};
  const ProgressCollector collector = collectorWith(stub.environment());
  CoverageBox box;

  // No ledger at all, but the tool vouches for the scope.
  const auto counted = collector.readScope(root, tree.path("ws/.stelko/counted"), box);
  ASSERT_TRUE(counted);
  EXPECT_TRUE(counted->authoritative);
  EXPECT_EQ(counted->gates, (GateTotals{3, 0, 0}));
  EXPECT_THAT(counted->gateItems, IsEmpty());
  EXPECT_EQ(counted->ledgerCount, 0);

  // The aggregate leaves no doubt which gate it counts as met.
  const auto reconciled = collector.readScope(root, tree.path("ws/.stelko/reconciled"), box);
  ASSERT_TRUE(reconciled);
  EXPECT_TRUE(reconciled->authoritative);
  EXPECT_EQ(reconciled->gates, (GateTotals{1, 1, 0}));
  ASSERT_EQ(reconciled->gateItems.size(), 2u);
  EXPECT_EQ(reconciled->gateItems[0].state, GateState::Met);
  EXPECT_EQ(reconciled->gateItems[1].state, GateState::Manual);
  EXPECT_THAT(box.issues(), IsEmpty());

  // Two met of two gates, one of which is not even checked: the tool's
  // counts are shown, the items keep their own states.
  const auto mismatch = collector.readScope(root, tree.path("ws/.stelko/mismatch"), box);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->gates, (GateTotals{2, 0, 0}));
  EXPECT_EQ(mismatch->gateItems[0].state, GateState::Checked);
  EXPECT_THAT(mismatch->diagnostics, ElementsAre(kStrictMismatchDiagnostic));
  const std::string key = tree.path("ws").string() + "#mismatch";
  EXPECT_THAT(box.issues(), ElementsAre(CoverageIssue{CoverageKind::ParseError, key, 1, {kStrictMismatchDiagnostic}}));

  // The scope is its own argument and the root is the working directory.
  const std::string rootText = tree.path("ws").string();
  EXPECT_THAT(stub.calls(), ElementsAre("counted\t" + rootText + "\t" + rootText,
                                        "reconciled\t" + rootText + "\t" + rootText,
                                        "mismatch\t" + rootText + "\t" + rootText));
}

TEST(ScopeReading, AScopeNameIsMadeDisplaySafeAndCutBeforeTheToolSeesIt) {
  ScratchTree tree;
  GateCheckStub stub(tree, "tool");
  const std::string letters(100, 'a');
  const std::string cut(80, 'a');
  tree.write(".stelko/" + letters + "/GATES.md", kTwoGates);
  tree.write(".stelko/\x01\x1b\u200b/GATES.md", kTwoGates);
  tree.write(".stelko/re\u202Elease\n/GATES.md", kTwoGates);
  tree.write(".stelko/by\xfe\xfftes/GATES.md", kTwoGates);
  stub.answer(cut, "UNMET: 1 (met: 0, abandoned: 1)\n");
  stub.answer("release", "UNMET: 1 (met: 0, abandoned: 1)\n");
  const Workspace root{"ws", tree.root()};
  const ProgressCollector collector = collectorWith(stub.environment());
  CoverageBox box;

  const auto longName = collector.readScope(root, tree.path(".stelko/" + letters), box);
  ASSERT_TRUE(longName);
  EXPECT_EQ(longName->scope, cut);
  EXPECT_TRUE(longName->authoritative);
  // Nothing is left to show or to pass to the tool.
  EXPECT_FALSE(collector.readScope(root, tree.path(".stelko/\x01\x1b\u200b"), box));
  const auto bidi = collector.readScope(root, tree.path(".stelko/re\u202Elease\n"), box);
  ASSERT_TRUE(bidi);
  EXPECT_EQ(bidi->scope, "release");
  EXPECT_EQ(bidi->gateDirectory, tree.path(".stelko/re\u202Elease\n").string());
  EXPECT_THAT(box.issues(), IsEmpty());
  // Bytes that are not UTF-8 are shown as U+FFFD, one for each ill-formed
  // sequence: the scope and the tool get that name (no answer was written
  // for it, so the tool's silence is named), and the ledgers still count.
  const auto bytes = collector.readScope(root, tree.path(".stelko/by\xfe\xfftes"), box);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->scope, "by\uFFFD\uFFFDtes");
  EXPECT_EQ(bytes->gates, (GateTotals{0, 1, 1}));
  ASSERT_EQ(box.issues().size(), 1u);
  EXPECT_EQ(box.issues()[0].source, tree.root().string() + "#by\uFFFD\uFFFDtes");
  ASSERT_EQ(stub.calls().size(), 3u);
  EXPECT_TRUE(stub.calls()[0].starts_with(cut + "\t"));
  EXPECT_TRUE(stub.calls()[1].starts_with("release\t"));
  EXPECT_TRUE(stub.calls()[2].starts_with("by\uFFFD\uFFFDtes\t"));
}

TEST(ScopeReading, AFailedStrictToolLeavesTheLedgerCountsAndSaysWhy) {
  ScratchTree tree;
  GateCheckStub stub(tree, "tool");
  tree.write("ws/.stelko/slow/GATES.md", kTwoGates);
  tree.folder("ws/.stelko/slow-bare");
  tree.write("ws/.stelko/garbled/GATES.md", kTwoGates);
  stub.answer("slow", "SLEEP");
  stub.answer("slow-bare", "SLEEP");
  stub.answer("garbled", "GATES.md: 2 gates\nsomething else entirely\n");
  const Workspace root{"ws", tree.path("ws")};
  const std::string base = tree.path("ws").string() + "#";
  CoverageBox box;

  // The real time limit: the stand-in outlives it.
  const ProgressCollector strict = collectorWith(stub.environment(), kStatusToolBounds);
  const auto slow = strict.readScope(root, tree.path("ws/.stelko/slow"), box);
  ASSERT_TRUE(slow);
  EXPECT_FALSE(slow->authoritative);
  EXPECT_EQ(slow->gates, (GateTotals{0, 1, 1}));
  EXPECT_THAT(slow->diagnostics, ElementsAre("Strict Stelko status timed out."));
  // Without a ledger the scope is not shown, but the timeout is disclosed.
  EXPECT_FALSE(strict.readScope(root, tree.path("ws/.stelko/slow-bare"), box));

  const ProgressCollector patient = collectorWith(stub.environment());
  const auto garbled = patient.readScope(root, tree.path("ws/.stelko/garbled"), box);
  ASSERT_TRUE(garbled);
  EXPECT_FALSE(garbled->authoritative);
  EXPECT_EQ(garbled->gates, (GateTotals{0, 1, 1}));
  EXPECT_THAT(garbled->diagnostics, ElementsAre("Strict Stelko status was unavailable."));

  // A runtime that cannot be started at all.
  const auto broken = tree.write("broken-node", "\x7f" "ELF not really\n");
  ::chmod(broken.c_str(), 0755);
  Environment brokenRuntime = stub.environment();
  brokenRuntime["STELKO_NODE"] = broken.string();
  const auto unstarted = collectorWith(brokenRuntime).readScope(root, tree.path("ws/.stelko/garbled"), box);
  ASSERT_TRUE(unstarted);
  EXPECT_THAT(unstarted->diagnostics, ElementsAre("Strict Stelko status was unavailable."));

  ASSERT_EQ(box.issues().size(), 4u);
  EXPECT_EQ(box.issues()[0], (CoverageIssue{CoverageKind::Timeout, base + "slow", 1, {"Stelko status checker"}}));
  EXPECT_EQ(box.issues()[1], (CoverageIssue{CoverageKind::Timeout, base + "slow-bare", 1, {"Stelko status checker"}}));
  EXPECT_EQ(box.issues()[2], (CoverageIssue{CoverageKind::ParseError, base + "garbled", 1,
                                            {"strict status: The Stelko status response was malformed."}}));
  EXPECT_EQ(box.issues()[3].kind, CoverageKind::ParseError);
  EXPECT_EQ(box.issues()[3].source, base + "garbled");
  ASSERT_EQ(box.issues()[3].names.size(), 1u);
  EXPECT_TRUE(box.issues()[3].names[0].starts_with("strict status: The ")) << box.issues()[3].names[0];
}

TEST(ScopeReading, PlanDispatchAndStatusProblemsAreDisclosedAndEventDatesMerged) {
  ScratchTree tree;
  tree.write("ws/.stelko/s/GATES.md", kTwoGates);
  tree.write("ws/.stelko/s/PLAN.md",
             "| 1.1 | a | - | t | 1 | READY |\n| 1.2 | b | 1.9 | t | 1 | Done |\n| 1.3 | c | 1.8 | t | 1 | WAITING |\n");
  tree.write("ws/.stelko/s/dispatch.json",
             R"({"schema":1,"waves":{"w1":{"state":"open","leaves":["leaf-1.1"],"started":{},"returned":{},)"
             R"("openedAt":"2025-01-01T00:00:00Z"},"w2":{"state":"open"}}})");
  // 400 lines: the 16 oldest fall outside the window; one recent line has
  // no time; one is earlier than the dispatch record's event.
  std::string log = "2024-12-30T00:00:00Z far back\n";
  for (int i = 0; i < 397; ++i) log += "2025-01-01T00:00:00Z tick\n";
  log += "no time here\n2024-12-31T00:00:00Z late entry of an early event\n";
  tree.write("ws/.stelko/s/status.log", log);
  tree.write("ws/.stelko/s/session", "  s-17 \n");
  const Workspace root{"ws", tree.path("ws")};
  CoverageBox box;

  const auto scope = collectorWith(testing::withoutStatusTool()).readScope(root, tree.path("ws/.stelko/s"), box);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->leaves.ready, 1);
  EXPECT_EQ(scope->planLeaves.size(), 2u);
  EXPECT_TRUE(scope->dispatch.present);
  EXPECT_EQ(scope->boundSessionID, "s-17");
  EXPECT_THAT(scope->diagnostics,
              ElementsAre("PLAN row 1.2 has invalid state Done", "PLAN leaf 1.3 needs unknown 1.8",
                          "dispatch wave w2 has invalid shape"));

  // Dispatch and status dates in one ascending list, duplicates kept.
  ASSERT_EQ(scope->semanticEventDates.size(), 1u + 383u);
  EXPECT_EQ(scope->semanticEventDates.front(), at("2024-12-31T00:00:00Z"));
  EXPECT_EQ(std::count(scope->semanticEventDates.begin(), scope->semanticEventDates.end(), at("2025-01-01T00:00:00Z")),
            383);
  EXPECT_TRUE(std::is_sorted(scope->semanticEventDates.begin(), scope->semanticEventDates.end()));

  const std::string key = tree.path("ws").string() + "#s";
  EXPECT_THAT(box.issues(),
              ElementsAre(CoverageIssue{CoverageKind::Entry, key + "/status.log", 16,
                                        {"older status events outside the recent cadence window"}},
                          CoverageIssue{CoverageKind::ParseError, key + "/status.log", 1,
                                        {"status.log recent event 383 has no ISO-8601 timestamp"}},
                          CoverageIssue{CoverageKind::ParseError, key, 1, {"PLAN row 1.2 has invalid state Done"}},
                          CoverageIssue{CoverageKind::ParseError, key, 1, {"PLAN leaf 1.3 needs unknown 1.8"}},
                          CoverageIssue{CoverageKind::ParseError, key, 1, {"dispatch wave w2 has invalid shape"}}));
}

TEST(ScopeReading, TheGateDirectoryIsTheGatesFolderOnlyWhenItIsARealOne) {
  ScratchTree tree;
  tree.write("ws/.stelko/real/gates/GATES.md", kTwoGates);
  tree.write("ws/.stelko/linked/GATES.md", kTwoGates);
  tree.link("ws/.stelko/linked/gates", tree.path("ws/.stelko/real/gates"));
  const Workspace root{"ws", tree.path("ws")};
  const ProgressCollector collector = collectorWith(testing::withoutStatusTool());
  CoverageBox box;

  const auto real = collector.readScope(root, tree.path("ws/.stelko/real"), box);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->gateDirectory, tree.path("ws/.stelko/real/gates").string());
  EXPECT_EQ(real->gateItems.at(0).ledger, "gates/GATES.md");
  const auto linked = collector.readScope(root, tree.path("ws/.stelko/linked"), box);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->gateDirectory, tree.path("ws/.stelko/linked").string());
  // The ledgers behind the link are not read a second time.
  EXPECT_EQ(linked->ledgerCount, 1);
}

// A ledger at the end of a chain of 400 folders lies past the walk's 384
// entries whatever order the file system lists them in. Whether or not the
// strict tool vouches for the scope, the entries left unread are told, and
// a scope that is not shown for want of a ledger is named.
TEST(ScopeReading, WhatTheWalkLeftUnreadIsToldWithoutALedger) {
  ScratchTree tree;
  GateCheckStub stub(tree, "tool");
  std::string chain;
  for (int depth = 0; depth < 400; ++depth) chain += "/d";
  for (const char* scope : {"counted", "unseen"}) {
    tree.write(std::string("ws/.stelko/") + scope + chain + "/GATES.md", kTwoGates);
  }
  stub.answer("counted", "ALL MET (2 met)\n");
  const Workspace root{"ws", tree.path("ws")};
  const std::string ws = tree.path("ws").string();
  CoverageBox box;

  const auto counted = collectorWith(stub.environment()).readScope(root, tree.path("ws/.stelko/counted"), box);
  ASSERT_TRUE(counted);
  EXPECT_TRUE(counted->authoritative);
  EXPECT_EQ(counted->ledgerCount, 0);
  EXPECT_FALSE(collectorWith(testing::withoutStatusTool()).readScope(root, tree.path("ws/.stelko/unseen"), box));
  EXPECT_THAT(box.issues(),
              ElementsAre(CoverageIssue{CoverageKind::Entry, ws + "#counted", 17, {"recursive inventory budget"}},
                          CoverageIssue{CoverageKind::Scope, ws, 1, {"unseen"}},
                          CoverageIssue{CoverageKind::Entry, ws + "#unseen", 17, {"recursive inventory budget"}}));
}

TEST(ScopeReading, HostileFilesAreRefusedWithoutHanging) {
  ScratchTree tree;
  const std::string dir = "ws/.stelko/hostile/";
  tree.write(dir + "GATES-ok.md", kTwoGates);
  tree.fifo(dir + "GATES.md");
  tree.link(dir + "GATES-linked.md", tree.write("elsewhere.md", "- [x] G9: met elsewhere\n  EVIDENCE: trust me\n"));
  tree.write(dir + "GATES-big.md", std::string(kBoundedTextLimit + 1, '-'));
  tree.write(dir + "GATES-bytes.md", "- [ ] G7: \xff\xfe\n");
  tree.fifo(dir + "PLAN.md");
  tree.fifo(dir + "dispatch.json");
  tree.fifo(dir + "status.log");
  tree.fifo(dir + "session");
  const Workspace root{"ws", tree.path("ws")};
  CoverageBox box;

  const auto scope =
      collectorWith(testing::withoutStatusTool()).readScope(root, tree.path("ws/.stelko/hostile"), box);
  ASSERT_TRUE(scope);
  // The two damaged ledgers count as unmet gates; the FIFO and the link are
  // no ledgers at all.
  EXPECT_EQ(scope->gates, (GateTotals{0, 3, 1}));
  EXPECT_EQ(scope->ledgerCount, 1);
  EXPECT_THAT(scope->diagnostics,
              ElementsAre("GATES-big.md: unreadable, oversized, linked, or non-UTF-8 ledger",
                          "GATES-bytes.md: unreadable, oversized, linked, or non-UTF-8 ledger",
                          "dispatch.json is unreadable or oversized"));
  EXPECT_EQ(scope->leaves, LeafTotals{});
  EXPECT_FALSE(scope->boundSessionID);
  const std::string key = tree.path("ws").string() + "#hostile";
  EXPECT_THAT(box.issues(),
              ElementsAre(CoverageIssue{CoverageKind::ParseError, key + "/status.log", 1,
                                        {"status.log is unreadable or oversized"}},
                          CoverageIssue{CoverageKind::ParseError, key, 2,
                                        {"GATES-big.md: unreadable, oversized, linked, or non-UTF-8 ledger",
                                         "GATES-bytes.md: unreadable, oversized, linked, or non-UTF-8 ledger"}},
                          CoverageIssue{CoverageKind::ParseError, key, 1, {"dispatch.json is unreadable or oversized"}}));
}

// Diagnostics past what the panel shows are counted, not kept, even when
// the ledgers' kept ones are joined by the plan's: the scope keeps what a
// choice among all of them keeps.
TEST(ScopeReading, TheLedgersAndThePlanKeepOnlyTheDiagnosticsThePanelShows) {
  std::string ledger = "- [ ] G1: one\n";
  std::string plan;
  for (int n = 1; n <= 150; ++n) ledger += n % 2 == 0 ? "- [ ]\n" : "CHECK:\n";
  // The plan's sort before the ledger's, which are found first: the first
  // in plain order are the plan's and the ledger's first few.
  for (int n = 1; n <= 30; ++n) plan += "| " + std::to_string(n % 7 + 1) + "." + std::to_string(n) + " | short |\n";
  ScratchTree tree;
  tree.write("ws/.stelko/damaged/leaf-\u00e9.md", ledger);
  tree.write("ws/.stelko/damaged/PLAN.md", plan);
  const Workspace root{"ws", tree.path("ws")};
  CoverageBox box;
  const auto scope =
      collectorWith(testing::withoutStatusTool()).readScope(root, tree.path("ws/.stelko/damaged"), box);
  ASSERT_TRUE(scope);

  std::vector<std::string> all = parseLedgerText(ledger, "leaf-\u00e9.md", "", "").diagnostics;
  const std::vector<std::string> fromPlan = parsePlanText(plan).diagnostics;
  all.insert(all.end(), fromPlan.begin(), fromPlan.end());
  ASSERT_EQ(all.size(), 180u);
  const auto head = [](std::vector<std::string> texts, std::size_t count, bool sorted) {
    if (sorted) {
      std::stable_sort(texts.begin(), texts.end(),
                       [](const std::string& a, const std::string& b) { return plugins::plainOrder(a, b) < 0; });
    }
    texts.resize(std::min(count, texts.size()));
    return texts;
  };
  EXPECT_EQ(static_cast<std::int64_t>(scope->diagnostics.size()) + scope->omittedDiagnostics, 180);
  EXPECT_LE(scope->diagnostics.size(), 104u);
  EXPECT_EQ(head(scope->diagnostics, 24, false), head(all, 24, false));
  EXPECT_EQ(head(scope->diagnostics, 80, true), head(all, 80, true));
  EXPECT_EQ(scope->gates.unmet, 1 + 150);
}

}  // namespace
}  // namespace orvex::progress::scope_reading_tests
