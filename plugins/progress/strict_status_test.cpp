#include "plugins/progress/strict_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "plugins/progress/testing/scratch_tree.h"

namespace orvex::progress {
namespace {

using testing::ScratchTree;

TEST(StrictStatus, ReadsTheSummaryLines) {
  struct Case {
    const char* output;
    std::optional<GateTotals> totals;
  };
  const Case cases[] = {
      {"GATES.md: 8 gates\nUNMET: 3 (met: 4, abandoned: 1)\n", GateTotals{4, 3, 1}},
      {"GATES.md: 7 gates\nALL MET (7 met)\n", GateTotals{7, 0, 0}},
      {"HANDOFF REQUIRED: 2\nUNMET: 3 (met: 4)\n", GateTotals{4, 3, 2}},
      {"HANDOFF REQUIRED: 2\nALL MET (5 met)\n", GateTotals{5, 0, 2}},
      {"HANDOFF REQUIRED: 1 (met: 5, unmet: 2)\n", GateTotals{5, 2, 1}},
      {"HANDOFF REQUIRED: 1 (met: 5)\n", GateTotals{5, 0, 1}},
      {"HANDOFF REQUIRED: 1 (unmet: 2)\n", std::nullopt},
      {"HANDOFF REQUIRED: 0 (met: 5, unmet: 2)\n", std::nullopt},
      {"UNMET: 3 (abandoned: 1)\nALL MET (9 met)\n", GateTotals{9, 0, 0}},  // a line without "(met:" is passed over
      {"  ALL MET (7 met)\n", std::nullopt},
      // CR LF ends no line, so a usual output is one line that starts with
      // its heading and is not read.
      {"GATES.md: 7 gates\r\nALL MET (7 met)\r\n", std::nullopt},
      {"UNMET: 3 (met: 4, abandoned: 1)\r\nALL MET (1 met)\n", GateTotals{4, 3, 1}},
      {"ALL MET (7 met)\r\nUNMET: 1 (met: 2)\r\n", GateTotals{7, 0, 0}},
      {"ALL MET (\u0667 met)\n", std::nullopt},
      {"ALL MET (7\u00b2 met)\n", std::nullopt},
      {"ALL MET (99999999999999999999 met)\n", std::nullopt},
      {"", std::nullopt},
      {"GATES.md: 8 gates\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseStrictStatus(c.output), c.totals) << c.output;
  EXPECT_EQ(integerAfter("abandoned:", "x abandoned: ((( 12)"), 12);
  EXPECT_EQ(integerAfter("(met:", "UNMET: 1 (met:9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(integerAfter("(met:", "UNMET: 1 (met:9223372036854775808"));
  EXPECT_FALSE(integerAfter("(met:", "UNMET: 1"));
  EXPECT_FALSE(integerAfter("(met:", "(met: x1"));
}

GateItem gate(const char* id, GateState state) {
  return GateItem{id, "t", "GATES.md", "/w/GATES.md", state, {}, {}, "Pending", {}, "d"};
}

TEST(StrictStatus, ReconcilesAllOrNothing) {
  const std::vector<GateItem> items = {gate("G1", GateState::Checked), gate("G2", GateState::Checked),
                                       gate("G3", GateState::Unmet), gate("G4", GateState::Abandoned)};
  const ReconciledGates matched = reconcileGateItemsWithStrictTotals(items, GateTotals{2, 1, 1}, 4);
  EXPECT_FALSE(matched.diagnostic);
  ASSERT_EQ(matched.items.size(), 4u);
  EXPECT_EQ(matched.items[0].state, GateState::Met);
  EXPECT_EQ(matched.items[1].state, GateState::Met);
  EXPECT_EQ(matched.items[2], items[2]);
  EXPECT_EQ(matched.items[3], items[3]);

  for (const auto& [strict, total] : std::vector<std::pair<GateTotals, std::int64_t>>{
           {{1, 2, 1}, 4}, {{2, 1, 1}, 5}, {{2, 2, 0}, 4}, {{2, 1, 2}, 4}}) {
    const ReconciledGates kept = reconcileGateItemsWithStrictTotals(items, strict, total);
    EXPECT_EQ(kept.items, items);
    EXPECT_EQ(kept.diagnostic, kStrictMismatchDiagnostic);
  }
  EXPECT_FALSE(reconcileGateItemsWithStrictTotals({}, GateTotals{}, 0).diagnostic);
}

TEST(StrictStatus, FindsNodeAndTheScriptWithoutFollowingAScriptLink) {
  ScratchTree tree;
  const auto bin = tree.folder("bin");
  tree.folder("decoy/node");  // a directory named node is no executable
  const auto node = tree.write("bin/node", "#!/bin/sh\n");
  ::chmod(node.c_str(), 0755);
  tree.write("plain/node", "not executable");
  const auto script = tree.write("skill/gate-check.mjs", "");
  const auto codex = tree.write("codex/skills/stelko/scripts/gate-check.mjs", "");

  const std::string path = ":" + tree.path("decoy").string() + "::" + tree.path("plain").string() + ":" + bin.string();
  EXPECT_EQ(findExecutable({{"PATH", path}}, {"node"}, {}), node);
  EXPECT_EQ(findExecutable({{"PATH", tree.path("decoy").string()}}, {"node"}, {tree.path("plain/node"), node}), node);
  EXPECT_FALSE(findExecutable({}, {"node"}, {}));

  EXPECT_EQ(resolveNode({{"PATH", path}, {"STELKO_GATE_CHECK", script.string()}}), (StatusTool{node, script}));
  EXPECT_EQ(resolveNode({{"STELKO_NODE", node.string()}, {"CODEX_HOME", tree.path("codex").string()}}),
            (StatusTool{node, codex}));
  // A chosen runtime that is not executable means no tool, with no search.
  EXPECT_FALSE(resolveNode({{"PATH", path}, {"STELKO_NODE", tree.path("plain/node").string()},
                            {"STELKO_GATE_CHECK", script.string()}}));
  // A chosen script that is missing means no tool, whatever is installed.
  EXPECT_FALSE(resolveGateCheckScript(
      {{"STELKO_GATE_CHECK", tree.path("missing.mjs").string()}, {"CODEX_HOME", tree.path("codex").string()}}, node));
  // With nothing chosen, the skill and the toolbox's node are looked for
  // in the environment's HOME, not the account's home directory.
  const auto agents = tree.write("home/.agents/skills/stelko/scripts/gate-check.mjs", "");
  const auto toolbox = tree.write("home/.toolbox/bin/node", "#!/bin/sh\n");
  ::chmod(toolbox.c_str(), 0755);
  EXPECT_EQ(resolveNode({{"PATH", ""}, {"HOME", tree.path("home").string()}}), (StatusTool{toolbox, agents}));
  const auto link = tree.link("link.mjs", script);
  EXPECT_FALSE(resolveGateCheckScript({{"STELKO_GATE_CHECK", link.string()}}, node));
  EXPECT_FALSE(resolveGateCheckScript({{"STELKO_GATE_CHECK", bin.string()}}, node));
}

// The real output bound with time enough for node to start however loaded
// the machine is, for runs whose outcome must not depend on it.
constexpr ToolBounds kPatientNode{60'000, 250, kStatusToolBounds.outputLimit};

// Runs a gate-check stub of `source` with the real node.
std::expected<GateTotals, StatusRunFailure> runStub(const ScratchTree& tree, const std::string& source,
                                                    const ToolBounds& bounds = kPatientNode, std::string_view scope = "s1") {
  const auto node = findExecutable({{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, {"node"}, {});
  if (!node) {
    ADD_FAILURE() << "node is not installed";
    return std::unexpected(ChildError::NotFound);
  }
  const auto checker = tree.write("gc.mjs", source);
  return runStatusTool(StatusTool{*node, checker}, tree.root(), scope, bounds);
}

ProgressErrorKind failureKind(const std::expected<GateTotals, StatusRunFailure>& result) {
  if (result) return ProgressErrorKind::SelfTest;  // not a failure; never expected below
  const auto* error = std::get_if<ProgressError>(&result.error());
  return error == nullptr ? ProgressErrorKind::SelfTest : error->kind;
}

TEST(StrictStatus, RunsTheRealCommandWithinItsBounds) {
  ScratchTree tree;
  EXPECT_EQ(runStub(tree, "console.log('GATES.md: 8 gates');console.log('UNMET: 3 (met: 4, abandoned: 1)');"),
            (GateTotals{4, 3, 1}));
  // The summary may come on standard error, and the exit status is not read.
  EXPECT_EQ(runStub(tree, "console.error('ALL MET (7 met)');process.exit(1);"), (GateTotals{7, 0, 0}));
  EXPECT_EQ(failureKind(runStub(tree, "setTimeout(() => {}, 60000);", kStatusToolBounds)),
            ProgressErrorKind::CheckerTimedOut);
  EXPECT_EQ(failureKind(runStub(tree, "process.on('SIGTERM', () => {});setInterval(() => {}, 1000);",
                                kStatusToolBounds)),
            ProgressErrorKind::CheckerTimedOut);
  EXPECT_EQ(failureKind(runStub(tree, "process.stdout.write('x'.repeat(2*1024*1024));setTimeout(() => {}, 60000);")),
            ProgressErrorKind::CheckerOutputTooLarge);
  EXPECT_EQ(failureKind(runStub(tree, "process.stdout.write(Buffer.from([0x41,0x4c,0xff,0x0a]));")),
            ProgressErrorKind::MalformedResponse);
  EXPECT_EQ(failureKind(runStub(tree, "console.log('GATES.md: 8 gates');")), ProgressErrorKind::MalformedResponse);
  const auto missing = runStatusTool(StatusTool{tree.path("no-node"), tree.path("gc.mjs")}, tree.root(), "s");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<ChildError>(missing.error()));
}

TEST(StrictStatus, TheScopeIsOneArgumentAndTheRootIsTheWorkingDirectory) {
  ScratchTree tree;
  // Answers only when called exactly as expected: a scope named like an
  // option must not be taken for one.
  const std::string stub =
      "const a = process.argv.slice(2);"
      "const ok = JSON.stringify(a) === JSON.stringify(['--status','--scope','--root','--root',process.cwd()]);"
      "console.log(ok ? 'ALL MET (1 met)' : 'ALL MET (0 met)');";
  EXPECT_EQ(runStub(tree, stub, kPatientNode, "--root"), (GateTotals{1, 0, 0}));
}

}  // namespace
}  // namespace orvex::progress
