// Routine firings following their workflow runs over a real store: the
// firing state each run state implies, the event and the commit of a firing
// that moves, nothing written for one at rest, and a firing without its run
// skipped while the others move.
#include "divida/orchestration/routine_firing_settlement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/records/fields.h"
#include "divida/orchestration/routine_observation.h"
#include "divida/state/commit_check.h"
#include "divida/state/state_change.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/state/testing/workflow_records.h"

namespace orvex::divida {
namespace {

using testing::idOf;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::size_t kRoutine = 1, kOffering = 200;

// An event routine on "push" whose workflow attachment offers a one-step
// definition, four runs at once.
struct FiringWorld {
  FiringWorld() {
    state().workflowDefinitions.push_back(testing::workflowDefinition({testing::workflowStep("a")}, 4));
    WorkflowAttachment offering = testing::workflowAttachment(1, kOffering);
    offering.triggerKinds = {WorkflowTriggerKind::RoutineAttachment};
    offering.maximumConcurrentInvocations = 4;
    state().workflowAttachments.push_back(offering);
    RoutineAttachment r;
    r.id = idOf(kRoutine);
    r.revision = 1;
    r.workflowAttachmentId = offering.id;
    r.workflowAttachmentRevision = 1;
    r.triggerKind = RoutineTriggerKind::Event;
    r.event = RoutineEventTrigger{"push", std::nullopt};
    r.maximumConcurrentFirings = 4;
    r.inputDigest = std::string(64, 'a');
    r.createdAtMs = 5;
    state().routineAttachments.push_back(r);
    state().routineStates.push_back(RoutineState{r.id, 1, true, 2, std::nullopt, std::nullopt, std::nullopt, 1});
  }

  DurableState& state() { return *store.state; }

  // Fires the routine for `sourceKey`: the positions of its firing and run.
  Result<std::pair<std::size_t, std::size_t>> fire(const std::string& sourceKey) {
    RoutineObserveParams p;
    p.protocolMajor = 1;
    p.protocolMinor = 1;
    p.routineAttachmentId = idOf(kRoutine);
    p.routineAttachmentRevision = 1;
    p.sourceKey = sourceKey;
    p.observedAtMs = kNow - 100;
    p.eventKind = "push";
    p.idempotencyKey = "observe-" + sourceKey;
    auto fired = observeRoutine(state(), p, kNow - 100, ObservationSource::Client);
    if (!fired) return fail(fired.error());
    return std::pair{state().routineFirings.size() - 1, state().workflowRuns.size() - 1};
  }

  // Moves the run at `at` to `s`, as step reconciliation would.
  void setRun(std::size_t at, WorkflowRunState s) {
    WorkflowRun& run = state().workflowRuns[at];
    run.state = s;
    if (isTerminalWorkflowRunState(s)) {
      run.finishedAtMs = kNow - 50;
      run.terminalOutcome = std::string(records::enumName(s));
      run.currentStepIds.clear();
    }
  }

  Result<RoutineFiringSettlement> settle(std::int64_t nowMs) {
    return changeState(state(), [&](StateChange&) { return settleRoutineFirings(state(), nowMs); });
  }

  testing::StoreFixture store;
};

TEST(RoutineFiringSettlement, AFiringTakesTheStateItsRunImplies) {
  using enum WorkflowRunState;
  struct Case {
    WorkflowRunState run;
    RoutineFiringState firingBefore;
    RoutineFiringState expected;
  };
  const std::vector<Case> cases = {
      {Queued, RoutineFiringState::Started, RoutineFiringState::Started},
      {Running, RoutineFiringState::Started, RoutineFiringState::Started},
      {WaitingForApproval, RoutineFiringState::Started, RoutineFiringState::Started},
      {WaitingOnDelegation, RoutineFiringState::Started, RoutineFiringState::Started},
      {Running, RoutineFiringState::Admitted, RoutineFiringState::Started},
      {Succeeded, RoutineFiringState::Started, RoutineFiringState::Succeeded},
      {Failed, RoutineFiringState::Admitted, RoutineFiringState::Failed},
      {Cancelled, RoutineFiringState::Started, RoutineFiringState::Cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(records::enumName(c.run)) + " from " + std::string(records::enumName(c.firingBefore)));
    FiringWorld w;
    const auto fired = w.fire("evt-1");
    ASSERT_TRUE(fired);
    const auto [firingAt, runAt] = *fired;
    w.setRun(runAt, c.run);
    w.state().routineFirings[firingAt].state = c.firingBefore;
    const std::string journal = w.store.journal();
    const std::size_t events = w.state().events.size();

    auto settled = w.settle(kNow);
    ASSERT_TRUE(settled) << errorName(settled.error());
    const RoutineFiring& firing = w.state().routineFirings[firingAt];
    EXPECT_EQ(firing.state, c.expected);
    const bool moved = c.expected != c.firingBefore;
    EXPECT_EQ(settled->changes, moved ? 1u : 0u);
    if (!moved) {
      EXPECT_EQ(w.store.journal(), journal);
      EXPECT_EQ(w.state().events.size(), events);
      continue;
    }
    const bool ended = c.expected != RoutineFiringState::Started;
    EXPECT_EQ(firing.completedAtMs, ended ? std::optional<std::int64_t>(kNow) : std::nullopt);
    ASSERT_EQ(w.state().events.size(), events + 1);
    const Event& event = w.state().events.back();
    EXPECT_EQ(event.kind, EventKind::RoutineFired);
    EXPECT_EQ(event.summary, kRoutineFiringReconciledSummary);
    EXPECT_EQ(event.correlationId, firing.id);
    EXPECT_EQ(event.causationId, firing.workflowRunId);
    ASSERT_EQ(event.changes.size(), 1u);
    EXPECT_EQ(std::get<RoutineFiring>(event.changes[0].payload), firing);
    EXPECT_NE(w.store.journal(), journal);
    EXPECT_TRUE(testing::newestCommitLoads(w.store));

    // Settled: a second pass changes nothing.
    const std::string settledJournal = w.store.journal();
    auto again = w.settle(kNow + 5);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->changes, 0u);
    EXPECT_EQ(w.store.journal(), settledJournal);
  }
}

// An ended firing frees its place: the routine fires again. A firing whose
// run is missing, and an admitted one without a run, are skipped; the
// firing after them still moves.
TEST(RoutineFiringSettlement, AFiringWithoutItsRunIsSkippedAndTheOthersMove) {
  FiringWorld w;
  w.state().routineAttachments[0].maximumConcurrentFirings = 3;
  const auto lost = w.fire("evt-1"), bare = w.fire("evt-2"), done = w.fire("evt-3");
  ASSERT_TRUE(lost && bare && done);
  const std::size_t lostAt = lost->first, bareAt = bare->first, doneAt = done->first;
  const auto refused = w.fire("evt-4");
  ASSERT_FALSE(refused) << "three firings open";
  EXPECT_EQ(refused.error(), Error::RoutineOverlap);
  const std::optional<std::string> lostRun = w.state().routineFirings[lostAt].workflowRunId;
  w.state().routineFirings[lostAt].workflowRunId = idOf(999);
  w.state().routineFirings[bareAt].workflowRunId.reset();
  w.state().routineFirings[bareAt].state = RoutineFiringState::Admitted;
  w.setRun(done->second, WorkflowRunState::Succeeded);

  {
    // A firing that names a workflow run not stored is one the loader
    // refuses, so no store that loads holds it; the pass must still get
    // past it. The settlement's commit is not read back; the admitted
    // firing without a run loads and needs no such leave.
    const CommitCheckSuspension refusedFiringHeld;
    auto settled = w.settle(kNow);
    ASSERT_TRUE(settled) << errorName(settled.error());
    EXPECT_EQ(settled->changes, 1u);
    EXPECT_EQ(settled->skipped, 2u);
  }
  EXPECT_EQ(w.state().routineFirings[lostAt].state, RoutineFiringState::Started);
  EXPECT_EQ(w.state().routineFirings[bareAt].state, RoutineFiringState::Admitted);
  EXPECT_EQ(w.state().routineFirings[doneAt].state, RoutineFiringState::Succeeded);
  // The lost firing is given its run back, so that the next commit loads:
  // it stays open, and the routine fires in the place the ended one freed.
  w.state().routineFirings[lostAt].workflowRunId = lostRun;
  EXPECT_TRUE(w.fire("evt-4"));
  EXPECT_TRUE(testing::newestCommitLoads(w.store));
}

TEST(RoutineFiringSettlement, LostDurabilityEndsThePass) {
  FiringWorld w;
  const auto fired = w.fire("evt-1");
  ASSERT_TRUE(fired);
  const auto [firingAt, runAt] = *fired;
  w.setRun(runAt, WorkflowRunState::Failed);
  w.state().durabilityLost = true;
  auto settled = settleRoutineFirings(w.state(), kNow);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(), Error::DurabilityUnavailable);
  EXPECT_EQ(w.state().routineFirings[firingAt].state, RoutineFiringState::Started);
}

}  // namespace
}  // namespace orvex::divida
