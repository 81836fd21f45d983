// Runtime session records through their one writer: invariants, the
// successor rules, the state steps, no-op on an unchanged record, the table
// bound, and the run moves an agent runtime reports.
#include "divida/runtime/runtime_session_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/records/fields.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/testing/seeded_records.h"

namespace orvex::divida {
namespace {

using enum RuntimeSessionState;

using testing::idOf;

// Collapses a result into one comparable text: the error's name on refusal, otherwise "changed" or
// "unchanged" by the bool, so each expectation below is a single string compare.
std::string outcome(const Result<bool>& r) {
  if (!r) return std::string(errorName(r.error()));
  return *r ? "changed" : "unchanged";
}

// Each test gets a fresh store seeded with one task and one run, so sessions built by session(),
// whose run is idOf(3), refer to a run that exists.
class RuntimeSessionState_ : public ::testing::Test {
 protected:
  RuntimeSessionState_() {
    testing::seedTaskAndRun(*store.state, {idOf(1), idOf(3), idOf(2), idOf(4), RunState::Admitted, 0});
  }

  // Every session built here shares the same three ids and a creation time of 10, so records
  // differ between calls only by state and update time unless a test edits them.
  static RuntimeSession session(RuntimeSessionState st = Starting, std::int64_t updated = 10) {
    RuntimeSession r = testing::acpRuntimeSession(idOf(10), idOf(3), idOf(11), st, updated);
    r.createdAtMs = 10;
    return r;
  }

  DurableState& state() { return *store.state; }
  testing::StoreFixture store;
};

// Each listed from-state is checked against every enum value as target: staying in the same state
// always counts as allowed, anything unlisted must be refused, and Closed and Lost have no way
// out. For example, Cancelling to Closing is refused because Closing is not in Cancelling's list.
TEST_F(RuntimeSessionState_, StepTable) {
  const std::vector<std::pair<RuntimeSessionState, std::vector<RuntimeSessionState>>> table = {
      {Starting, {Ready, Running, Closing, Closed, Lost}},
      {Ready, {Running, Closing, Closed, Lost}},
      {Running, {RequiresAction, Idle, Cancelling, Closing, Closed, Lost}},
      {RequiresAction, {Running, Idle, Cancelling, Closing, Closed, Lost}},
      {Idle, {Running, Closing, Closed, Lost}},
      {Cancelling, {Idle, Closed, Lost}},
      {Closing, {Closed, Lost}},
      {Closed, {}},
      {Lost, {}},
  };
  for (const auto& [from, targets] : table) {
    // Targets run over all enum values rather than the table, so a state added to the enum is
    // expected to be refused as a target until it is listed.
    for (std::size_t t = 0; t < records::enumCount<RuntimeSessionState>(); ++t) {
      const auto to = static_cast<RuntimeSessionState>(t);
      const bool expected = from == to || std::find(targets.begin(), targets.end(), to) != targets.end();
      EXPECT_EQ(isRuntimeSessionStepAllowed(from, to), expected)
          << records::enumName(from) << " -> " << records::enumName(to);
    }
  }
}

// The first store inserts the record, emits one event carrying one upsert change and raises the
// snapshot version to 1; storing the identical record again must emit nothing and leave the
// version at 1.
TEST_F(RuntimeSessionState_, StoresEmitsAndCommitsOnlyRealChanges) {
  ASSERT_EQ(outcome(setRuntimeSessionState(state(), session())), "changed");
  ASSERT_EQ(state().events.size(), 1u);
  const Event& e = state().events[0];
  EXPECT_EQ(e.kind, EventKind::RuntimeSessionChanged);
  // The summary is built from the record's state name.
  EXPECT_EQ(e.summary, "runtime session starting");
  // Correlation is the session's id and causation the third id session() passes.
  EXPECT_EQ(e.correlationId, idOf(10));
  EXPECT_EQ(e.causationId, idOf(11));
  EXPECT_EQ(e.createdAtMs, 10);
  ASSERT_EQ(e.changes.size(), 1u);
  EXPECT_EQ(e.changes[0].kind(), ChangeKind::RuntimeSessionUpsert);
  EXPECT_EQ(state().snapshotVersion, 1u);

  EXPECT_EQ(outcome(setRuntimeSessionState(state(), session())), "unchanged");
  EXPECT_EQ(state().events.size(), 1u);
  EXPECT_EQ(state().snapshotVersion, 1u);

  // Only a later time: a change, summarised by the unchanged state.
  ASSERT_EQ(outcome(setRuntimeSessionState(state(), session(Starting, 20))), "changed");
  EXPECT_EQ(state().events.back().summary, "runtime session starting");
  // The newer record replaces the stored one rather than being added beside it.
  EXPECT_EQ(state().runtimeSessions.size(), 1u);
}

// Each case stores one record, offers a successor and expects the outcome; any refusal must leave
// the table exactly as before.
TEST_F(RuntimeSessionState_, SuccessorRules) {
  struct Case {
    std::string_view what;
    RuntimeSession stored;
    RuntimeSession next;
    std::string_view expected;
  };
  // Takes the record by value and applies the edit, so each case derives its variant without
  // altering the record it starts from.
  auto with = [](RuntimeSession r, auto edit) {
    edit(r);
    return r;
  };
  // Successors mostly use time 30, so time moves forward except in the case that tests it going
  // back.
  const RuntimeSession base = session(Running, 20);
  const RuntimeSession withBackend = with(base, [](auto& r) { r.backendSessionId = "b-1"; });
  // Sets every execution-binding field at once, with cursor 3 and last-observation digest of 'c's,
  // as the stored side of the cursor cases.
  const RuntimeSession bound = with(base, [](auto& r) {
    r.executionSourceId = idOf(20);
    r.executionEpoch = idOf(21);
    r.executionBindingDigest = std::string(64, 'b');
    r.executionWorkspaceAccess = WorkspaceAccess::Writable;
    r.executionCursor = 3;
    r.executionLastObservationDigest = std::string(64, 'c');
  });
  // The rules shown: the backend session id may be added but neither changed nor removed; the
  // process may not change; time may not go back; a binding may not be added to a stored record
  // without one; the cursor must rise with a new digest; a requested cancellation cannot be
  // cleared; confirmation needs a request; Lost needs its time; version 3 is refused as invalid.
  const std::vector<Case> cases = {
      {"a closed session stored again closed", session(Closed, 20), session(Closed, 30), "changed"},
      {"closed to running", session(Closed, 20), session(Running, 30), "RuntimeSessionConflict"},
      {"cancelling to closing", session(Cancelling, 20), session(Closing, 30), "RuntimeSessionConflict"},
      {"cancelling to idle", session(Cancelling, 20), session(Idle, 30), "changed"},
      {"backend session id added", base, with(withBackend, [](auto& r) { r.updatedAtMs = 30; }), "changed"},
      {"backend session id changed", withBackend, with(withBackend, [](auto& r) { r.backendSessionId = "b-2"; }),
       "RuntimeSessionConflict"},
      {"backend session id removed", withBackend, base, "RuntimeSessionConflict"},
      {"another process", base, with(base, [](auto& r) { r.processInstanceId = idOf(99); }),
       "RuntimeSessionConflict"},
      {"time going back", base, with(base, [](auto& r) { r.updatedAtMs = 15; }), "RuntimeSessionConflict"},
      {"binding added", base, with(bound, [](auto& r) { r.executionCursor = 0, r.executionLastObservationDigest.reset(); }),
       "RuntimeSessionConflict"},
      {"lower cursor", bound, with(bound, [](auto& r) { r.executionCursor = 2; }), "RuntimeSessionConflict"},
      {"same cursor, other digest", bound,
       with(bound, [](auto& r) { r.executionLastObservationDigest = std::string(64, 'd'); }),
       "RuntimeSessionConflict"},
      {"higher cursor, new digest", bound, with(bound, [](auto& r) {
         // Cursor 3 to 4 with the digest moving from 'c's to 'd's is the accepted successor of the
         // bound record.
         r.executionCursor = 4;
         r.executionLastObservationDigest = std::string(64, 'd');
       }),
       "changed"},
      {"cancellation cleared", with(base, [](auto& r) { r.cancellationRequested = true; }), base,
       "RuntimeSessionConflict"},
      {"confirmed without requested", base, with(base, [](auto& r) { r.cancellationConfirmed = true; }),
       "InvalidRuntimeSession"},
      {"lost without its time", base, with(base, [](auto& r) { r.state = Lost; }), "InvalidRuntimeSession"},
      {"protocol version 3", base, with(base, [](auto& r) { r.negotiatedProtocolVersion = 3; }),
       "InvalidRuntimeSession"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the table makes every stored record a fresh insert, which is accepted in any valid
    // state, Closed included, so the first call always reports "changed".
    state().runtimeSessions.clear();
    ASSERT_EQ(outcome(setRuntimeSessionState(state(), c.stored)), "changed");
    const auto before = state().runtimeSessions;
    EXPECT_EQ(outcome(setRuntimeSessionState(state(), c.next)), c.expected);
    // Accepted cases replace the record, so only refusals are compared with the snapshot.
    if (c.expected != "changed") {
      EXPECT_EQ(state().runtimeSessions, before);
    }
  }
}

// These refusals depend on the run and the store, not on any stored record: a generation other
// than the run's, a run id that is not stored, and lost durability.
TEST_F(RuntimeSessionState_, RefusalsBeforeTheRecordIsLookedAt) {
  auto other = session();
  other.runGeneration = 2;
  EXPECT_EQ(outcome(setRuntimeSessionState(state(), other)), "StaleRunGeneration");
  other = session();
  other.runId = idOf(99);
  EXPECT_EQ(outcome(setRuntimeSessionState(state(), other)), "UnknownRun");
  // Durability is restored so the last call can show a fresh record being accepted.
  state().durabilityLost = true;
  EXPECT_EQ(outcome(setRuntimeSessionState(state(), session())), "DurabilityUnavailable");
  state().durabilityLost = false;
  // A new record may start in any valid state, lost included.
  EXPECT_EQ(outcome(setRuntimeSessionState(state(), session(Lost, 12))), "changed");
}

// The record moves only with its event: a refused event leaves a new
// session out and a stored one as it was.
TEST_F(RuntimeSessionState_, ARefusedEventChangesNothing) {
  ASSERT_EQ(outcome(setRuntimeSessionState(state(), session())), "changed");
  const std::vector<RuntimeSession> before = state().runtimeSessions;
  const std::size_t events = state().events.size();
  // With the sequence counter at its maximum no further event can be numbered, so both an update
  // of the stored record and an insert under a new id must be refused as StoreFull with the table
  // and event list untouched.
  state().nextEventSequence = std::numeric_limits<std::uint64_t>::max();
  auto fresh = session();
  fresh.id = idOf(12);
  for (const RuntimeSession& next : {session(Ready, 20), fresh}) {
    SCOPED_TRACE(next.id);
    EXPECT_EQ(outcome(setRuntimeSessionState(state(), next)), "StoreFull");
    EXPECT_EQ(state().runtimeSessions, before);
    EXPECT_EQ(state().events.size(), events);
  }
}

TEST_F(RuntimeSessionState_, TheTableHoldsAtMost4096) {
  auto& sessions = state().runtimeSessions;
  // Records are pushed straight into the table, bypassing the writer and its events, to reach
  // kMaxRuntimeSessions quickly.
  for (std::size_t i = 0; i < kMaxRuntimeSessions; ++i) {
    auto s = session();
    s.id = idOf(100000 + i);
    sessions.push_back(s);
  }
  auto fresh = session();
  // session() uses id idOf(10), which is not among the filled ids, so this would grow the table
  // and is refused.
  EXPECT_EQ(outcome(setRuntimeSessionState(state(), fresh)), "StoreFull");
  auto update = session(Ready, 20);
  // An update of an existing id does not grow the table, so it is accepted even when the table is
  // full.
  update.id = idOf(100000);
  EXPECT_EQ(outcome(setRuntimeSessionState(state(), update)), "changed");
}

// From the seeded Admitted run, asking for Working passes through Starting, so two run events
// appear in that order.
TEST_F(RuntimeSessionState_, AdvanceRunFromRuntime) {
  ASSERT_TRUE(advanceRunFromRuntime(state(), idOf(3), 1, RunState::Working, 100));
  std::vector<std::string> summaries;
  for (const Event& e : state().events) summaries.push_back(e.summary);
  EXPECT_EQ(summaries, (std::vector<std::string>{"run starting", "run working"}));
  // Already there, and terminal: nothing happens.
  ASSERT_TRUE(advanceRunFromRuntime(state(), idOf(3), 1, RunState::Working, 200));
  EXPECT_EQ(state().events.size(), 2u);
  // The run is forced to a terminal state directly in the record; a later request for Working then
  // succeeds without adding an event.
  state().runs[0].state = RunState::Lost;
  ASSERT_TRUE(advanceRunFromRuntime(state(), idOf(3), 1, RunState::Working, 300));
  EXPECT_EQ(state().events.size(), 2u);
  // A generation that is not the run's is refused even though the run is terminal.
  EXPECT_EQ(advanceRunFromRuntime(state(), idOf(3), 2, RunState::Working, 300).error(), Error::StaleRunGeneration);
}

}  // namespace
}  // namespace orvex::divida
