// runtime.diagnostics.list through the dispatcher, over a real store:
// repeats folded into one record, the numbering of diagnostics that come
// without a sequence after such folds, paging with cursors and filters,
// the retention and page bounds, and the refusals (an unknown params key
// among them).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/runs/testing/seeded_records.h"
#include "divida/state/recovery.h"
#include "divida/usage/execution_diagnostics.h"
#include "divida/usage/runtime_diagnostics.h"

namespace orvex::divida {
namespace {

using testing::canonicalId;

// Ids for the run, runtime session and process seeded in the fold test; canonicalId(2) is distinct
// from the ids diagnosticOf derives from runs 10 and up.
const std::string kDiagnosedRun = canonicalId(2);
const std::string kDiagnosedSession = canonicalId(3);
const std::string kDiagnosedProcess = canonicalId(4);

// Namespace-scope constants shared by every test: the start pair is an AcpStart operation with an
// Active process, and the close pair is an AcpClose operation with a Closed process.
const std::array<DiagnosticField, 2> kAcpStartFields{DiagnosticField{DiagnosticOperation::AcpStart},
                                                  DiagnosticField{DiagnosticProcessState::Active}};
const std::array<DiagnosticField, 2> kAcpCloseFields{DiagnosticField{DiagnosticOperation::AcpClose},
                                                  DiagnosticField{DiagnosticProcessState::Closed}};

// Builds runtime-lifecycle facts from the local runtime. Only the reason and fields vary, so two
// calls with the same arguments describe the same event.
RuntimeDiagnosticFacts lifecycleFacts(DiagnosticReason reason, std::span<const DiagnosticField> fields) {
  RuntimeDiagnosticFacts facts;
  facts.kind = DiagnosticKind::RuntimeLifecycle;
  facts.source = DiagnosticSource::LocalRuntime;
  facts.reason = reason;
  facts.fields = fields;
  return facts;
}

// A stored diagnostic of run `run` (its session and process derived from
// it) with source sequence `sequence` of one stream.
DiagnosticCandidate diagnosticOf(std::size_t run, std::uint64_t sequence) {
  DiagnosticCandidate c;
  c.sourceId = testing::kTestInstallationId;
  c.sourceSequence = sequence;
  // The session id is derived as run + 1000 and the process id as run + 2000. So run 10 has
  // session canonicalId(1010), and run 11 has process canonicalId(2011), as the filter cases rely
  // on.
  c.correlation = DiagnosticCorrelation{canonicalId(run), 1, canonicalId(run + 1000), canonicalId(run + 2000),
                                        std::string(testing::kTestInstallationId), std::nullopt, std::nullopt,
                                        std::nullopt};
  c.fields = kAcpStartFields;
  // The observation time equals the sequence, so timestamps rise with it.
  c.observedAtMs = static_cast<std::int64_t>(sequence);
  return c;
}

class DiagnosticsList : public testing::DispatchTest {
 protected:
  // extra is spliced in just before the closing brace, so it must begin with a comma. It is sent
  // with protocol version 1.1.
  json::Value list(const std::string& extra = "") {
    return call("runtime.diagnostics.list", R"({"protocol_major":1,"protocol_minor":1)" + extra + "}");
  }

  // Records stored one after another with distinct sequences: runs
  // alternate, so no two neighbours fold together.
  void storeAlternating(std::size_t count) {
    ExecutionDiagnosticsPage& store = state().executionDiagnostics;
    for (std::size_t i = 1; i <= count; ++i) {
      // Cursor i gets sequence 2i and run 10 + i % 2. For example, i = 3 gives run 11 with
      // sequence 6, so neighbours always differ by run.
      ASSERT_TRUE(appendExecutionDiagnostic(store, diagnosticOf(10 + i % 2, 2 * i)));
    }
  }

  // Parses each record's cursor from its numeric text, keeping the order of the page.
  static std::vector<std::uint64_t> cursorsOf(const json::Value& response) {
    std::vector<std::uint64_t> out;
    for (const json::Value& r : response.find("result")->find("records")->asArray()) {
      out.push_back(std::stoull(r.find("cursor")->numberText()));
    }
    return out;
  }
  // Folds a missing key, a bool and a number into one string, so expectations compare a single
  // value; "absent" marks a missing key.
  static std::string member(const json::Value& response, std::string_view key) {
    const json::Value* v = response.find("result")->find(key);
    if (v == nullptr) return "absent";
    if (v->kind() == json::Value::Kind::Bool) return v->asBool() ? "true" : "false";
    return v->numberText();
  }
};

TEST_F(DiagnosticsList, AnEmptyStoreAnswersTheGivenCursor) {
  list();
  EXPECT_EQ(last,
            R"({"jsonrpc":"2.0","id":1,"result":{"schema_version":1,"records":[],"next_cursor":0,)"
            R"("current_cursor":0,"dropped_count":0,"coalesced_count":0,"has_more":false}})");
  // With no records, next_cursor echoes the given after_cursor rather than falling back to 0.
  EXPECT_EQ(member(list(R"(,"after_cursor":7)"), "next_cursor"), "7");
}

TEST_F(DiagnosticsList, RepeatsFoldAndLaterDiagnosticsNumberAboveThemAcrossARestart) {
  testing::seedTaskAndRun(state(),
                          {canonicalId(1), kDiagnosedRun, canonicalId(900), canonicalId(901), RunState::Working, 100});
  const RuntimeSession session = testing::acpRuntimeSession(kDiagnosedSession, kDiagnosedRun, kDiagnosedProcess,
                                                            RuntimeSessionState::Running, 100);
  state().runtimeSessions.push_back(session);
  // The seeded run and session are committed before any diagnostic is recorded against them.
  ASSERT_TRUE(commitState(state()));

  const auto started = lifecycleFacts(DiagnosticReason::ProcessStarted, kAcpStartFields);
  const auto closed = lifecycleFacts(DiagnosticReason::ProcessClosed, kAcpCloseFields);
  recordRuntimeDiagnostic(state(), session, started, 5000);
  // Identical facts from the same session fold into the previous record, which keeps its cursor
  // and widens its sequence range.
  recordRuntimeDiagnostic(state(), session, started, 5001);  // folds into the first
  recordRuntimeDiagnostic(state(), session, started, 5002);  // and again
  // Numbered from the stream's highest sequence (3), not from the store's
  // cursor (2), which a fold does not move: a cursor-numbered diagnostic
  // would land on a covered sequence and be lost as a mismatched replay.
  recordRuntimeDiagnostic(state(), session, closed, 5003);
  recordRuntimeDiagnostic(state(), session, started, 5004);

  const auto page = list();
  ASSERT_EQ(errorCodeOf(page), "ok") << last;
  const std::string answer = last;
  // Five diagnostics yield three records, because the two folds add no cursors.
  EXPECT_EQ(cursorsOf(page), (std::vector<std::uint64_t>{1, 2, 3}));
  const auto& records = page.find("result")->find("records")->asArray();
  const auto sequences = [](const json::Value& r) {
    return r.find("first_source_sequence")->numberText() + ".." + r.find("last_source_sequence")->numberText() +
           " x" + r.find("occurrence_count")->numberText();
  };
  EXPECT_EQ(sequences(records[0]), "1..3 x3");
  EXPECT_EQ(records[0].find("first_observed_at_ms")->numberText(), "5000");
  EXPECT_EQ(records[0].find("last_observed_at_ms")->numberText(), "5002");
  EXPECT_EQ(sequences(records[1]), "4..4 x1");
  EXPECT_EQ(records[1].find("reason")->asString(), "process_closed");
  EXPECT_EQ(sequences(records[2]), "5..5 x1");
  // Two folds, with occurrences 2 and 3 of the started fact, give a coalesced count of 2.
  EXPECT_EQ(member(page, "coalesced_count"), "2");
  EXPECT_EQ(member(page, "current_cursor"), "3");
  // A local runtime's record carries no execution source keys at all.
  EXPECT_EQ(answer.find("execution_source_id"), std::string::npos) << answer;
  // No member is written as null; absent correlation parts are simply left out.
  EXPECT_EQ(answer.find("null"), std::string::npos) << answer;

  // Reopening replaces the state object, so the context is repointed before recovery. The
  // byte-identical answer shows that folds and sequence numbering survive the restart.
  f.reopen();
  context.state = f.state.get();
  ASSERT_TRUE(recoverStore(state()));
  list();
  EXPECT_EQ(last, answer);
}

TEST_F(DiagnosticsList, PagesStopAtTheirLimits) {
  storeAlternating(101);
  const auto first = list();
  // With no maximum_records the page holds 100 records, and has_more reports the 101st.
  EXPECT_EQ(cursorsOf(first).size(), 100u);
  EXPECT_EQ(member(first, "next_cursor"), "100");
  EXPECT_EQ(member(first, "has_more"), "true");
  const auto rest = list(R"(,"after_cursor":100)");
  EXPECT_EQ(cursorsOf(rest), (std::vector<std::uint64_t>{101}));
  EXPECT_EQ(member(rest, "next_cursor"), "101");
  EXPECT_EQ(member(rest, "has_more"), "false");
  // Asking for exactly the last three leaves nothing behind them, so has_more is false.
  const auto exact = list(R"(,"after_cursor":98,"maximum_records":3)");
  EXPECT_EQ(cursorsOf(exact), (std::vector<std::uint64_t>{99, 100, 101}));
  EXPECT_EQ(member(exact, "has_more"), "false");
  // Past the newest cursor, including the largest 64-bit value, the page is empty, next_cursor
  // echoes the request and current_cursor still reports 101.
  for (std::string_view after : {"101", "18446744073709551615"}) {
    const auto none = list(R"(,"after_cursor":)" + std::string(after));
    EXPECT_TRUE(cursorsOf(none).empty());
    EXPECT_EQ(member(none, "next_cursor"), after);
    EXPECT_EQ(member(none, "current_cursor"), "101");
  }
}

TEST_F(DiagnosticsList, FiltersApplyTogether) {
  storeAlternating(12);  // odd cursors run 11, even cursors run 10
  struct Case {
    std::string_view what;
    std::string params;
    std::vector<std::uint64_t> cursors;
    std::string nextCursor;
    std::string hasMore;
  };
  const std::string run10 = canonicalId(10);
  // In the first case, next_cursor is the last returned cursor, 6, and has_more is true because
  // run 10 still has 8, 10 and 12. A session that belongs to another run matches nothing, and
  // next_cursor stays at the default 0. Null filters behave as if they were absent.
  const std::vector<Case> cases = {
      {"one run", R"(,"run_id":")" + run10 + R"(","maximum_records":3)", {2, 4, 6}, "6", "true"},
      {"run and its session", R"(,"run_id":")" + run10 + R"(","runtime_session_id":")" + canonicalId(1010) + "\"",
       {2, 4, 6, 8, 10, 12}, "12", "false"},
      {"run and another run's session",
       R"(,"run_id":")" + run10 + R"(","runtime_session_id":")" + canonicalId(1011) + "\"", {}, "0", "false"},
      {"process", R"(,"process_instance_id":")" + canonicalId(2011) + R"(","after_cursor":8)", {9, 11}, "11",
       "false"},
      {"no match after the cursor", R"(,"run_id":")" + run10 + R"(","after_cursor":12)", {}, "12", "false"},
      {"filters given as null", R"(,"run_id":null,"runtime_session_id":null,"process_instance_id":null)",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "12", "false"},
  };
  for (const Case& c : cases) {
    const auto response = list(c.params);
    ASSERT_EQ(errorCodeOf(response), "ok") << c.what << ": " << last;
    EXPECT_EQ(cursorsOf(response), c.cursors) << c.what;
    EXPECT_EQ(member(response, "next_cursor"), c.nextCursor) << c.what;
    EXPECT_EQ(member(response, "has_more"), c.hasMore) << c.what;
  }
}

TEST_F(DiagnosticsList, RetentionShowsInTheCountersAndTheOldestCursor) {
  // Nine runs of 60 records each: the store keeps the newest 512.
  ExecutionDiagnosticsPage& store = state().executionDiagnostics;
  // Run 20 + i % 9 changes at every step, so none of the 540 records fold.
  for (std::uint64_t i = 1; i <= 540; ++i) {
    ASSERT_TRUE(appendExecutionDiagnostic(store, diagnosticOf(20 + i % 9, 2 * i)));
  }
  const auto page = list(R"(,"maximum_records":1)");
  // 540 − 512 = 28 oldest records are dropped, so the oldest kept cursor is 29, while
  // current_cursor still reports the newest, 540.
  EXPECT_EQ(cursorsOf(page), (std::vector<std::uint64_t>{29}));
  EXPECT_EQ(member(page, "dropped_count"), "28");
  EXPECT_EQ(member(page, "current_cursor"), "540");
  EXPECT_EQ(store.records.size(), 512u);
}

TEST_F(DiagnosticsList, RefusalsInTheirOwnCodes) {
  struct Case {
    std::string params;
    std::string expected;
  };
  const std::string p = R"({"protocol_major":1,"protocol_minor":1)";
  // The cases are grouped by code. Out-of-range sizes (0 and 101) and id strings that are present
  // but not canonical, including empty and short ones, give invalid_execution_diagnostic. Unknown
  // keys, null cursor or size, a wrong type and a missing protocol_minor give invalid_parameters.
  // Minor version 2 gives incompatible_protocol. The bounds 1 and 100 themselves succeed.
  const std::vector<Case> cases = {
      {p + R"(,"maximum_records":0})", "invalid_execution_diagnostic"},
      {p + R"(,"maximum_records":101})", "invalid_execution_diagnostic"},
      {p + R"(,"run_id":"00000000-0000-4000-8000-00000000000A"})", "invalid_execution_diagnostic"},
      {p + R"(,"process_instance_id":""})", "invalid_execution_diagnostic"},
      {p + R"(,"runtime_session_id":"00000000-0000-4000-8000-0000000000"})", "invalid_execution_diagnostic"},
      {p + R"(,"limit":5})", "invalid_parameters"},
      {p + R"(,"filter":{}})", "invalid_parameters"},
      {p + R"(,"after_cursor":null})", "invalid_parameters"},
      {p + R"(,"maximum_records":null})", "invalid_parameters"},
      {p + R"(,"run_id":7})", "invalid_parameters"},
      {R"({"protocol_major":1})", "invalid_parameters"},
      {R"({"protocol_major":1,"protocol_minor":2})", "incompatible_protocol"},
      {p + R"(,"maximum_records":1})", "ok"},
      {p + R"(,"maximum_records":100})", "ok"},
  };
  for (const Case& c : cases) {
    // call is given the full params object here, so this loop also covers requests without
    // protocol_minor.
    EXPECT_EQ(errorCodeOf(call("runtime.diagnostics.list", c.params)), c.expected) << c.params << ": " << last;
  }
}

}  // namespace
}  // namespace orvex::divida
