// The diagnostics store's append (checks, replays, coalescing, retention,
// cursors) and recordRuntimeDiagnostic over a committed store: when it
// records, what it records and when it stays silent.
#include "divida/usage/execution_diagnostics.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "divida/runs/testing/seeded_records.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/usage/runtime_diagnostics.h"

namespace orvex::divida {
namespace {

using testing::canonicalId;

// kSource is every candidate's source id; kEpoch builds a second stream with the same source.
const std::string kSource = canonicalId(70);
const std::string kEpoch = canonicalId(71);
// This is used as the execution binding digest whenever a source and epoch are set.
const std::string kDigest(64, 'd');
// One field keeps candidates within the field-count bound.
const std::array<DiagnosticField, 1> kObserve{DiagnosticField{DiagnosticOperation::RemoteObserve}};

// The session and process ids are offset by 1000 and 2000, so they stay distinct across run
// numbers. The three execution fields are absent, making a local correlation.
DiagnosticCorrelation correlationOf(std::size_t run) {
  return DiagnosticCorrelation{canonicalId(run), 1, canonicalId(run + 1000), canonicalId(run + 2000),
                               std::string(testing::kTestInstallationId), std::nullopt, std::nullopt, std::nullopt};
}

// Times follow sequences: sequence 5 is observed at 1005, as the check at 580 expects.
DiagnosticCandidate candidateOf(std::uint64_t sequence, std::size_t run = 1) {
  DiagnosticCandidate c;
  c.sourceId = kSource;
  c.sourceSequence = sequence;
  c.correlation = correlationOf(run);
  c.fields = kObserve;
  c.observedAtMs = 1000 + static_cast<std::int64_t>(sequence);
  c.kind = DiagnosticKind::Continuity;
  c.severity = DiagnosticSeverity::Warning;
  c.source = DiagnosticSource::RemoteRuntime;
  c.reason = DiagnosticReason::ObservationGap;
  return c;
}

TEST(DiagnosticsStore, RefusesABadCandidateAndChangesNothing) {
  // Nine fields are more than the append accepts.
  const std::array<DiagnosticField, 9> nine{};
  // Dropping the first character leaves 35 bytes.
  const std::string shortId = kSource.substr(1);
  const std::string upperId = "123E4567-e89b-42d3-a456-426614174000";
  struct Case {
    const char* name;
    std::function<void(DiagnosticCandidate&)> spoil;
  };
  const Case cases[] = {
      {"schema version 2", [](DiagnosticCandidate& c) { c.schemaVersion = 2; }},
      {"sequence 0", [](DiagnosticCandidate& c) { c.sourceSequence = 0; }},
      {"nine fields", [&](DiagnosticCandidate& c) { c.fields = nine; }},
      {"35-byte source id", [&](DiagnosticCandidate& c) { c.sourceId = shortId; }},
      {"uppercase source id", [&](DiagnosticCandidate& c) { c.sourceId = upperId; }},
      {"generation 0", [](DiagnosticCandidate& c) { c.correlation.runGeneration = 0; }},
      {"source without digest",
       [](DiagnosticCandidate& c) {
         // A source and epoch without a digest make the correlation invalid.
         c.correlation.executionSourceId = kSource;
         c.correlation.executionEpoch = kEpoch;
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ExecutionDiagnosticsPage store;
    // A good record is stored first, so comparing with before shows that a refusal also leaves
    // earlier records and counters alone.
    ASSERT_TRUE(appendExecutionDiagnostic(store, candidateOf(1)));
    const ExecutionDiagnosticsPage before = store;
    DiagnosticCandidate bad = candidateOf(2);
    test.spoil(bad);
    auto appended = appendExecutionDiagnostic(store, bad);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), Error::InvalidDiagnostic);
    EXPECT_EQ(store, before);
  }
}

TEST(DiagnosticsStore, RepeatsCoalesceIntoTheLatestRecordAndReplaysChangeNothing) {
  ExecutionDiagnosticsPage store;
  auto first = appendExecutionDiagnostic(store, candidateOf(5));
  ASSERT_TRUE(first);
  // The first record takes cursor 1 and leaves nextCursor at 2.
  EXPECT_EQ(first->record.cursor, 1u);
  EXPECT_FALSE(first->replayed || first->coalesced);
  EXPECT_EQ(first->record.summary, "A runtime observation gap requires reconciliation.");
  EXPECT_EQ(store.nextCursor, 2u);

  for (std::uint64_t sequence : {6u, 7u}) {
    auto folded = appendExecutionDiagnostic(store, candidateOf(sequence));
    ASSERT_TRUE(folded);
    EXPECT_TRUE(folded->coalesced);
    EXPECT_FALSE(folded->replayed);
    // The returned copy equals the stored record after its update.
    EXPECT_EQ(folded->record, store.records.back());
  }
  ASSERT_EQ(store.records.size(), 1u);
  const ExecutionDiagnostic& record = store.records.front();
  EXPECT_EQ(record.firstSourceSequence, 5u);
  EXPECT_EQ(record.lastSourceSequence, 7u);
  EXPECT_EQ(record.occurrenceCount, 3u);
  EXPECT_EQ(record.firstObservedAtMs, 1005);
  EXPECT_EQ(record.lastObservedAtMs, 1007);
  EXPECT_EQ(store.coalescedCount, 2u);
  EXPECT_EQ(store.nextCursor, 2u);

  // A sequence the record covers: the same content is a replay, other content a mismatch.
  const ExecutionDiagnosticsPage before = store;
  // Sequence 6 lies inside the record's 5..7 range.
  auto replay = appendExecutionDiagnostic(store, candidateOf(6));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->replayed);
  // A replay still reports coalesced because the record stands for three events.
  EXPECT_TRUE(replay->coalesced);
  DiagnosticCandidate other = candidateOf(6);
  other.reason = DiagnosticReason::ObservationRejected;
  auto mismatch = appendExecutionDiagnostic(store, other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), Error::DiagnosticReplayMismatch);
  EXPECT_EQ(store, before);

  // The same sequence in a stream of another epoch is no replay.
  DiagnosticCandidate otherEpoch = candidateOf(6);
  // Setting source, epoch and digest makes a different stream, so sequence 6 is new there and
  // takes cursor 2.
  otherEpoch.correlation.executionSourceId = kSource;
  otherEpoch.correlation.executionEpoch = kEpoch;
  otherEpoch.correlation.executionBindingDigest = kDigest;
  auto fresh = appendExecutionDiagnostic(store, otherEpoch);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->replayed);
  EXPECT_EQ(fresh->record.cursor, 2u);

  // Identical to an older record but not to the latest: no fold. After a
  // skipped number: a new record too.
  auto older = appendExecutionDiagnostic(store, candidateOf(8));
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->coalesced);
  EXPECT_EQ(store.records.size(), 3u);
  auto skipped = appendExecutionDiagnostic(store, candidateOf(10));
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->coalesced);
  EXPECT_EQ(skipped->record.cursor, 4u);
  EXPECT_EQ(store.nextCursor, 5u);
}

TEST(DiagnosticsStore, AFullCountStartsANewRecordAndAClockStepBackKeepsTimesOrdered) {
  ExecutionDiagnosticsPage store;
  ASSERT_TRUE(appendExecutionDiagnostic(store, candidateOf(1)));
  // The count is forced to the 32-bit maximum, so candidate 2 cannot fold and starts a second
  // record.
  store.records.back().occurrenceCount = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(appendExecutionDiagnostic(store, candidateOf(2)));
  EXPECT_EQ(store.records.size(), 2u);

  // Time 10 is before the second record's first time of 1002, so the fold clamps the last time to
  // 1002.
  DiagnosticCandidate early = candidateOf(3);
  early.observedAtMs = 10;
  auto folded = appendExecutionDiagnostic(store, early);
  ASSERT_TRUE(folded);
  EXPECT_TRUE(folded->coalesced);
  EXPECT_GE(store.records.back().lastObservedAtMs, store.records.back().firstObservedAtMs);
}

TEST(DiagnosticsStore, RetentionDropsTheOldestOfTheRunThenOfTheStore) {
  struct Case {
    const char* name;
    std::size_t othersBefore;  // records of other runs, oldest first
    std::size_t ofRun;         // records of run 1 after them
    std::size_t expectSize;
    std::uint64_t expectFirstCursorOfRun;  // after the next record of run 1
    std::uint64_t expectOldestCursor;
  };
  // Cursors are traced for each case. In the small store, others hold 1..10 and the run holds
  // 11..74; the 65th record drops 11, leaving the run starting at 12. In the full store the run
  // holds 449..512; only 449 goes, so the store stays at 512 and the run starts at 450. In the
  // store bound case, cursor 1 goes and the new record takes 512.
  const Case cases[] = {
      // The 65th of one run: the run's oldest goes, not the store's oldest.
      {"run bound, small store", 10, 64, 74, 12, 1},
      // The 65th of one run in a full store: only the run's oldest goes.
      {"run bound, full store", 448, 64, 512, 450, 1},
      // A run with few records in a full store: the store's oldest goes.
      {"store bound", 511, 1, 512, 512, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ExecutionDiagnosticsPage store;
    std::uint64_t sequence = 1;
    // Every record its own stream position with a gap, so none coalesce.
    for (std::size_t i = 0; i < test.othersBefore; ++i) {
      // Runs 100..139 share the other records, so none nears 64 of its own: 448 records give at
      // most 12 each.
      ASSERT_TRUE(appendExecutionDiagnostic(store, candidateOf(sequence += 2, 100 + i % 40)));
    }
    for (std::size_t i = 0; i < test.ofRun; ++i) ASSERT_TRUE(appendExecutionDiagnostic(store, candidateOf(sequence += 2)));
    const std::uint64_t droppedBefore = store.droppedCount;
    ASSERT_TRUE(appendExecutionDiagnostic(store, candidateOf(sequence += 2)));
    EXPECT_EQ(store.records.size(), test.expectSize);
    // In each case exactly one record is dropped.
    EXPECT_EQ(store.droppedCount, droppedBefore + 1);
    EXPECT_EQ(store.records.front().cursor, test.expectOldestCursor);
    for (const ExecutionDiagnostic& d : store.records) {
      if (d.correlation.runId == canonicalId(1)) {
        EXPECT_EQ(d.cursor, test.expectFirstCursorOfRun);
        break;
      }
    }
  }
}

TEST(DiagnosticsStore, NextSourceSequenceIsOneAboveTheStreamsHighest) {
  ExecutionDiagnosticsPage store;
  // An empty store gives 1 for any stream.
  EXPECT_EQ(nextDiagnosticSourceSequence(store, kSource, std::nullopt), 1u);
  ASSERT_TRUE(appendExecutionDiagnostic(store, candidateOf(4)));
  ASSERT_TRUE(appendExecutionDiagnostic(store, candidateOf(5)));  // folded: 4..5
  // The folded 4..5 gives 6. The kEpoch stream and another source have no records, so each gives
  // 1.
  EXPECT_EQ(nextDiagnosticSourceSequence(store, kSource, std::nullopt), 6u);
  EXPECT_EQ(nextDiagnosticSourceSequence(store, kSource, kEpoch), 1u);
  EXPECT_EQ(nextDiagnosticSourceSequence(store, canonicalId(72), std::nullopt), 1u);
}

// recordRuntimeDiagnostic over a committed store holding one working run
// and its runtime session.
class RecordRuntimeDiagnostic : public ::testing::Test {
 protected:
  const std::string runId = canonicalId(2);
  const std::string sessionId = canonicalId(3);

  RecordRuntimeDiagnostic() {
    testing::seedTaskAndRun(state(), {canonicalId(1), runId, canonicalId(900), canonicalId(901), RunState::Working, 100});
    state().runtimeSessions.push_back(session());
    // Committing gives the tests a snapshot version to compare against.
    EXPECT_TRUE(commitState(state()));
  }

  DurableState& state() { return *store.state; }
  RuntimeSession session() const {
    return testing::acpRuntimeSession(sessionId, runId, canonicalId(4), RuntimeSessionState::Running, 100);
  }
  // The source, epoch and digest are set together, since the correlation refuses a source and
  // epoch without a digest.
  void makeRemote(RuntimeSession& s) const {
    s.executionSourceId = kSource;
    s.executionEpoch = kEpoch;
    s.executionBindingDigest = kDigest;
    s.executionWorkspaceAccess = WorkspaceAccess::Writable;
  }

  // No sequence by default, so recordRuntimeDiagnostic numbers the diagnostic itself.
  static RuntimeDiagnosticFacts started(std::optional<std::uint64_t> sequence = std::nullopt) {
    static const std::array<DiagnosticField, 2> fields{DiagnosticField{DiagnosticOperation::AcpStart},
                                                       DiagnosticField{DiagnosticProcessState::Active}};
    RuntimeDiagnosticFacts facts;
    facts.kind = DiagnosticKind::RuntimeLifecycle;
    facts.source = DiagnosticSource::LocalRuntime;
    facts.reason = DiagnosticReason::ProcessStarted;
    facts.fields = fields;
    facts.sourceSequence = sequence;
    return facts;
  }

  testing::StoreFixture store;
};

TEST_F(RecordRuntimeDiagnostic, StaysSilentWhenTheSessionNoLongerDescribesTheRuntime) {
  struct Case {
    const char* name;
    std::function<void(DurableState&, RuntimeSession&)> arrange;
  };
  const Case cases[] = {
      {"durability lost", [](DurableState& s, RuntimeSession&) { s.durabilityLost = true; }},
      {"run missing", [&](DurableState&, RuntimeSession& r) { r.runId = canonicalId(99); }},
      {"other generation", [](DurableState&, RuntimeSession& r) { r.runGeneration = 2; }},
      {"session not stored", [&](DurableState&, RuntimeSession& r) { r.id = canonicalId(98); }},
      {"other process", [&](DurableState&, RuntimeSession& r) { r.processInstanceId = canonicalId(97); }},
      {"execution source only on the caller's", [&](DurableState&, RuntimeSession& r) { makeRemote(r); }},
      {"other epoch",
       [&](DurableState& s, RuntimeSession& r) {
         makeRemote(s.runtimeSessions.front());
         makeRemote(r);
         r.executionEpoch = canonicalId(96);
       }},
      {"store refuses", [](DurableState& s, RuntimeSession&) { s.installationId = "not-an-id"; }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Every case resets the diagnostics, session, durability flag and installation id, so one
    // case's arrangement cannot leak into the next.
    state().executionDiagnostics = {};
    state().runtimeSessions.front() = session();
    state().durabilityLost = false;
    state().installationId = testing::kTestInstallationId;
    RuntimeSession given = session();
    test.arrange(state(), given);
    // Silence means both no record and no commit, so the snapshot version must not move.
    const std::uint64_t version = state().snapshotVersion;
    recordRuntimeDiagnostic(state(), given, started(), 5000);
    EXPECT_TRUE(state().executionDiagnostics.records.empty());
    EXPECT_EQ(state().snapshotVersion, version);
  }
}

TEST_F(RecordRuntimeDiagnostic, NumbersLocalDiagnosticsInTheInstallationsStreamAndCommits) {
  const std::uint64_t version = state().snapshotVersion;
  recordRuntimeDiagnostic(state(), session(), started(), 5000);
  ASSERT_EQ(state().executionDiagnostics.records.size(), 1u);
  // Each recorded diagnostic is one commit.
  EXPECT_EQ(state().snapshotVersion, version + 1);
  const ExecutionDiagnostic& d = state().executionDiagnostics.records.front();
  EXPECT_EQ(d.sourceId, testing::kTestInstallationId);
  EXPECT_EQ(d.firstSourceSequence, 1u);
  EXPECT_EQ(d.cursor, 1u);
  EXPECT_EQ(d.correlation, (DiagnosticCorrelation{runId, 1, sessionId, canonicalId(4), testing::kTestInstallationId,
                                                  std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(d.firstObservedAtMs, 5000);
  EXPECT_EQ(d.reason, DiagnosticReason::ProcessStarted);
  EXPECT_TRUE(testing::newestCommitLoads(store));

  // A repeat takes the next number and folds into the record, committed.
  recordRuntimeDiagnostic(state(), session(), started(), 5001);
  ASSERT_EQ(state().executionDiagnostics.records.size(), 1u);
  EXPECT_EQ(state().executionDiagnostics.records.front().lastSourceSequence, 2u);
  EXPECT_EQ(state().executionDiagnostics.records.front().occurrenceCount, 2u);
  EXPECT_EQ(state().snapshotVersion, version + 2);
}

TEST_F(RecordRuntimeDiagnostic, AGivenSequenceNumbersTheExecutionSourcesStream) {
  // A local session: the installation's stream even with a sequence.
  recordRuntimeDiagnostic(state(), session(), started(9), 5000);
  ASSERT_EQ(state().executionDiagnostics.records.size(), 1u);
  EXPECT_EQ(state().executionDiagnostics.records.back().sourceId, testing::kTestInstallationId);
  EXPECT_EQ(state().executionDiagnostics.records.back().firstSourceSequence, 9u);

  RuntimeSession remote = session();
  makeRemote(remote);
  state().runtimeSessions.front() = remote;
  // A remote session with a sequence records under its execution source, kSource.
  recordRuntimeDiagnostic(state(), remote, started(9), 5000);
  ASSERT_EQ(state().executionDiagnostics.records.size(), 2u);
  EXPECT_EQ(state().executionDiagnostics.records.back().sourceId, kSource);
  EXPECT_EQ(state().executionDiagnostics.records.back().firstSourceSequence, 9u);
  // Without a sequence: the installation's stream of that epoch, from 1.
  recordRuntimeDiagnostic(state(), remote, started(), 5000);
  ASSERT_EQ(state().executionDiagnostics.records.size(), 3u);
  EXPECT_EQ(state().executionDiagnostics.records.back().sourceId, testing::kTestInstallationId);
  EXPECT_EQ(state().executionDiagnostics.records.back().firstSourceSequence, 1u);

  // The same sequence again is a replay: nothing written.
  const std::uint64_t version = state().snapshotVersion;
  // Sequence 9 is already covered in kSource's stream, and the unchanged snapshot version shows
  // nothing was committed.
  recordRuntimeDiagnostic(state(), remote, started(9), 5002);
  EXPECT_EQ(state().executionDiagnostics.records.size(), 3u);
  EXPECT_EQ(state().snapshotVersion, version);
}

}  // namespace
}  // namespace orvex::divida
