/*
 * Drives runSourcesProbe in process with argument vectors and input strings, so no subprocess or
 * terminal is involved. printed asserts that a run succeeded and parses its single line, and
 * compact reserializes a fragment with sorted keys so that expectations can be written as literal
 * JSON. ScratchTree supplies fixture files on disk. VariableGuard points STELKO_GATE_CHECK at a
 * missing path, which makes the strict command fail and keeps collected scopes non-authoritative.
 */
#include "plugins/progress/sources_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "plugins/progress/testing/scratch_tree.h"
#include "plugins/progress/timestamp.h"

namespace orvex::progress::sources_probe_tests {
namespace {

using ::testing::HasSubstr;
using testing::ScratchTree;

// The probe's one output line, parsed; a test failure when it is not one
// line of JSON.
json::Value printed(const ProbeRun& run) {
  // A failed run is reported here but still parsed, so a test shows both the errors and any
  // mismatches that follow from them.
  EXPECT_EQ(run.exitStatus, 0) << run.errors;
  // Requires exactly one newline, and that newline last, matching the one-line output contract.
  EXPECT_TRUE(run.output.ends_with("\n") && run.output.find('\n') == run.output.size() - 1) << run.output;
  auto value = json::parse(run.output);
  EXPECT_TRUE(value) << run.output;
  // A parse failure returns a default Value, so later find calls in the test yield absent
  // fragments instead of crashing.
  return value ? *value : json::Value();
}

// "<absent>" keeps a missing key distinct from a key whose value is null.
std::string compact(const json::Value* value) {
  return value == nullptr ? "<absent>" : json::serialize(*value, {json::KeyOrder::Sorted, false});
}

// Sets one variable of this process for the life of the guard.
class VariableGuard {
 public:
  VariableGuard(const char* name, const std::string& value) : name_(name) {
    // The earlier value is saved only if one was set, so the destructor can tell whether to
    // restore it or remove the variable.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Restoring the earlier state keeps one test's variable from leaking into the tests that run
  // after it in the same process.
  ~VariableGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SourcesProbe, PrintsTheGateSnapshotOfALedger) {
  ScratchTree tree;
  // G1 is checked but declares EXPECT without CHECK, so it is invalid. G2 has only evidence, so it
  // is manual. G3 is handed off by the ABANDON line. Totals: abandoned 1, met 0, unmet 2, so
  // invalid and manual gates both count as unmet.
  tree.write("GATES.md",
             "# Gates: fixture\n\n- [x] G1: complete\n  EXPECT: impossible\n  EVIDENCE: fixture\n\n"
             "- [ ] G2: remaining\n  EVIDENCE: pending\n\n- [ ] G3: handed off\n  EVIDENCE: pending\n\n"
             "ABANDON: G3 fixture handoff\n");
  const json::Value snapshot = printed(runSourcesProbe({"ledgers", tree.root().string()}, ""));
  EXPECT_EQ(compact(snapshot.find("totals")), R"({"abandoned":1,"met":0,"unmet":2})");
  EXPECT_EQ(compact(snapshot.find("diagnostics")), R"x(["1 malformed gate definition(s)"])x");
  EXPECT_EQ(compact(snapshot.find("ledgerCount")), "1");
  const json::Array& items = snapshot.find("items")->asArray();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(compact(items[0].find("state")), R"("invalid")");
  EXPECT_EQ(compact(items[0].find("evidenceDetail")), R"("CHECK and EXPECT must be declared together")");
  EXPECT_EQ(compact(items[1].find("state")), R"("manual")");
  EXPECT_EQ(compact(items[2].find("state")), R"("abandoned")");
  EXPECT_EQ(compact(items[2].find("evidenceDetail")), R"("Durable ledger handoff")");
  // A folder without ledgers has no snapshot at all.
  EXPECT_EQ(printed(runSourcesProbe({"ledgers", tree.folder("empty").string()}, "")), json::Value());
}

TEST(SourcesProbe, PrintsTheDispatchSnapshotOfARecord) {
  ScratchTree tree;
  // The wave's leaf "leaf-1.1" is keyed as "1.1", its openedAt time becomes the single event date,
  // and the open wave appears as the blocking entry "w1 open".
  const auto record = tree.write(
      "d.json", R"({"schema":1,"waves":{"w1":{"state":"open","leaves":["leaf-1.1"],"started":{},"returned":{},)"
                R"("openedAt":"2025-01-01T00:00:00Z"}}})");
  EXPECT_EQ(json::serialize(printed(runSourcesProbe({"dispatch", record.string()}, "")), {json::KeyOrder::Sorted, false}),
            R"({"abandonedWaves":[],"blockingWaves":["w1 open"],"diagnostics":[],)"
            R"("eventDates":["2025-01-01T00:00:00Z"],"present":true,)"
            R"("statesByLeaf":{"1.1":{"returned":false,"started":false,"wave":"w1","waveState":"open"}}})");
}

TEST(SourcesProbe, CollectsTheHostRecordsOnStandardInput) {
  ScratchTree tree;
  // Two scopes under .stelko and one ledger at the workspace root, which is expected as the scope
  // named workspace-ledgers, listed after alpha and beta.
  for (const char* ledger : {"ws/.stelko/alpha/GATES.md", "ws/.stelko/beta/GATES.md", "ws/GATES.md"}) {
    tree.write(ledger, "- [ ] G1: todo\n");
  }
  // With no gate-check script found, every scope is expected to be non-authoritative and each
  // unchecked gate to be manual.
  const VariableGuard noTool("STELKO_GATE_CHECK", "/nonexistent");
  const json::Value snapshot = printed(runSourcesProbe(
      {"collect"}, "[" + json::serialize(json::Value::object({{"directory", json::Value::string(tree.path("ws"))}})) + "]"));
  EXPECT_EQ(compact(snapshot.find("coverage")), "[]");
  EXPECT_TRUE(parseTimestamp(snapshot.find("collectedAt")));
  const json::Array& scopes = snapshot.find("scopes")->asArray();
  ASSERT_EQ(scopes.size(), 3u);
  const char* names[] = {"alpha", "beta", "workspace-ledgers"};
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    EXPECT_EQ(scopes[i].find("scope")->asString(), names[i]);
    EXPECT_EQ(scopes[i].find("workspace")->asString(), "ws");
    EXPECT_EQ(compact(scopes[i].find("gates")), R"({"abandoned":0,"met":0,"unmet":1})");
    EXPECT_EQ(compact(scopes[i].find("authoritative")), "false");
    EXPECT_EQ(compact(scopes[i].find("gateItems")->asArray().at(0).find("state")), R"("manual")");
  }
  // The snapshot mode over the same root reads the same scopes.
  const json::Value snapshotMode = printed(runSourcesProbe({"snapshot", tree.path("ws").string() + "/"}, ""));
  EXPECT_EQ(compact(snapshotMode.find("scopes")), compact(snapshot.find("scopes")));
}

TEST(SourcesProbe, RefusesWhatItCannotRun) {
  const VariableGuard noTool("STELKO_GATE_CHECK", "/nonexistent");
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    int exitStatus;
    std::string error;
  };
  // The swapped strict flags exit 2, while the correct strict shape exits 1, because the guard
  // leaves no script to run.
  const Case cases[] = {
      {{}, "", 2, "usage: stelko-sources-probe"},
      {{"ledgers"}, "", 2, "usage: stelko-sources-probe"},
      {{"ledgers", "/a", "/b"}, "", 2, "usage: stelko-sources-probe"},
      {{"unknown", "/a"}, "", 2, "usage: stelko-sources-probe"},
      {{"strict", "--scope", "s", "--root", "/"}, "", 2, "usage: stelko-sources-probe"},
      {{"strict", "--root", "/", "--scope", "s"}, "", 1, "no JavaScript runtime or gate-check script"},
      {{"collect"}, R"({"directory":"/"})", 1, "not a JSON array"},
      {{"collect"}, "[", 1, "not a JSON array"},
  };
  for (const Case& c : cases) {
    const ProbeRun run = runSourcesProbe(c.arguments, c.input);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << ::testing::PrintToString(c.arguments);
    EXPECT_THAT(run.errors, HasSubstr(c.error)) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(run.output, "");
  }
}

TEST(SourcesProbe, WritesDatesInUtcWithTheFractionOnlyWhenThereIsOne) {
  // Each text round-trips unchanged: no fraction, a short fraction, the full nine digits, and a
  // fraction whose trailing zero parseTimestamp never keeps.
  for (const char* text : {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00.5Z", "1999-12-31T23:59:59.000000001Z",
                           "2025-06-30T10:00:00.12Z"}) {
    EXPECT_EQ(dateText(*parseTimestamp(std::string_view(text))), text);
  }
  // An offset is folded into UTC: 02:30 at +02:00 prints as 00:30Z.
  EXPECT_EQ(dateText(*parseTimestamp(std::string_view("2025-01-01T02:30:00+02:00"))), "2025-01-01T00:30:00Z");
}

}  // namespace
}  // namespace orvex::progress::sources_probe_tests
