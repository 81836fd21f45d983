// Schedule routines fired by the service tick over a real store, the tick
// time set through the Io clock: the first deadline and its jitter, each
// catch-up policy after outages of hours and of years, a routine at its
// limit of open firings left due and fired in later ticks (each occurrence
// once), a deadline off the schedule moved instead of failing the tick, and
// a routine the pass cannot take skipped while the others fire. The missed
// occurrence count is checked against a day-by-day count over centuries.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/civil_calendar.h"
#include "divida/daemon/service_tick.h"
#include "divida/orchestration/routine_observation.h"
#include "divida/orchestration/routine_schedule_pass.h"
#include "divida/records/orchestration/routine_due_time.h"
#include "divida/records/orchestration/routine_schedule.h"
#include "divida/state/state_lookups.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/state/testing/workflow_records.h"

namespace orvex::divida {
namespace {

using testing::idOf;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kQuarter = 15 * kMinute;
// 2024-05-06 10:00 UTC, a Monday.
constexpr std::int64_t k1000 = 1'714'989'600'000;
constexpr std::size_t kOffering = 200;

std::string outcome(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

RoutineAttachment scheduleRoutine(std::size_t n, CatchUpPolicy policy, std::string expression = "*/15 * * * *",
                                  std::uint32_t jitter = 0) {
  RoutineAttachment r;
  r.id = idOf(n);
  r.revision = 1;
  r.workflowAttachmentId = idOf(kOffering);
  r.workflowAttachmentRevision = 1;
  r.triggerKind = RoutineTriggerKind::Schedule;
  r.schedule = RoutineSchedule{std::move(expression), "UTC", jitter};
  r.catchUpPolicy = policy;
  r.maximumCatchUpFirings = 3;
  r.maximumConcurrentFirings = 3;
  r.inputDigest = std::string(64, 'a');
  r.createdAtMs = 5;
  return r;
}

// A store with a one-step workflow offered to routines (four runs at once),
// a disabled offering of it, and a daemon context ticking over it.
struct ScheduleWorld {
  ScheduleWorld() {
    context.io = &store.io;
    context.state = &state();
    state().workflowDefinitions.push_back(testing::workflowDefinition({testing::workflowStep("a")}, 4));
    WorkflowAttachment offering = testing::workflowAttachment(1, kOffering);
    offering.triggerKinds = {WorkflowTriggerKind::RoutineAttachment};
    offering.maximumConcurrentInvocations = 4;
    state().workflowAttachments.push_back(offering);
    WorkflowAttachment closed = testing::workflowAttachment(1, kOffering + 1);
    closed.triggerKinds = {WorkflowTriggerKind::RoutineAttachment};
    closed.enabled = false;
    state().workflowAttachments.push_back(closed);
  }

  DurableState& state() { return *store.state; }

  // Stores `routine` enabled, due at `dueAtMs` (no deadline when absent).
  void add(const RoutineAttachment& routine, std::optional<std::int64_t> dueAtMs) {
    state().routineAttachments.push_back(routine);
    state().routineStates.push_back(
        RoutineState{routine.id, routine.revision, true, 2, std::nullopt, std::nullopt, dueAtMs, 1});
  }

  Result<void> tickAt(std::int64_t nowMs) {
    store.io.fixedWallClockMs = nowMs;
    return serviceTick(context, static_cast<std::uint64_t>(monotonicMs(store.io)) + 1000);
  }

  const RoutineState& cursor(std::size_t n) { return *findRecord<RoutineState>(state(), idOf(n), 1); }

  // The scheduled times routine `n` fired for, in firing order.
  std::vector<std::int64_t> fired(std::size_t n) {
    std::vector<std::int64_t> times;
    for (const RoutineFiring& f : state().routineFirings) {
      if (f.routineAttachmentId == idOf(n)) times.push_back(*f.scheduledAtMs);
    }
    return times;
  }

  // Ends every running workflow run, as step reconciliation would once its
  // steps had succeeded.
  void endRuns(std::int64_t atMs) {
    for (WorkflowRun& run : state().workflowRuns) {
      if (run.state != WorkflowRunState::Running) continue;
      run.state = WorkflowRunState::Succeeded;
      run.finishedAtMs = atMs;
      run.terminalOutcome = "succeeded";
      run.currentStepIds.clear();
    }
    for (WorkflowStepRun& step : state().workflowStepRuns) step.state = StepRunState::Succeeded;
  }

  testing::StoreFixture store;
  DaemonContext context;
};

class RoutineScheduleTick : public ::testing::Test, public ScheduleWorld {};

TEST_F(RoutineScheduleTick, AnEnabledRoutineGetsItsJitteredDeadlineOnceAndFiresThere) {
  const RoutineAttachment routine = scheduleRoutine(1, CatchUpPolicy::RunOnce, "*/15 * * * *", 59);
  add(routine, std::nullopt);
  const std::int64_t jitter = std::int64_t{routineScheduleJitter(*routine.schedule, routine.id)} * 1000;
  ASSERT_GT(jitter, 0);
  const std::int64_t due = k1000 + kQuarter + jitter;

  ASSERT_EQ(outcome(tickAt(k1000 + 7 * kMinute)), "ok");
  EXPECT_EQ(cursor(1).nextDueAtMs, due);
  EXPECT_EQ(cursor(1).generation, 3u);
  EXPECT_EQ(state().events.back().summary, kRoutineDeadlineInitializedSummary);
  EXPECT_TRUE(testing::newestCommitLoads(store));

  // Not due yet, up to the jittered instant: nothing is written.
  const std::string journal = store.journal();
  ASSERT_EQ(outcome(tickAt(k1000 + 8 * kMinute)), "ok");
  ASSERT_EQ(outcome(tickAt(due - 1)), "ok");
  EXPECT_EQ(store.journal(), journal);
  EXPECT_TRUE(fired(1).empty());

  ASSERT_EQ(outcome(tickAt(due)), "ok");
  EXPECT_EQ(fired(1), std::vector<std::int64_t>{due});
  EXPECT_EQ(state().routineFirings[0].sourceKey, formatScheduleSourceKey(due));
  EXPECT_EQ(cursor(1).nextDueAtMs, due + kQuarter);
  EXPECT_EQ(cursor(1).lastScheduledAtMs, due);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

// "*/15" due since 10:00; the daemon comes back at 11:07 (five missed), or
// ten years later.
TEST_F(RoutineScheduleTick, EachPolicyFiresItsShareAfterAnOutage) {
  constexpr std::int64_t kTenYears = 3653 * kMsPerDay;
  struct Case {
    const char* name;
    CatchUpPolicy policy;
    std::int64_t nowMs;
    std::vector<std::int64_t> fired;
    std::int64_t latest;
  };
  const std::int64_t later = k1000 + kTenYears;
  const std::vector<Case> cases = {
      {"skip after an hour", CatchUpPolicy::Skip, k1000 + 67 * kMinute, {}, k1000 + 4 * kQuarter},
      {"run_once after an hour", CatchUpPolicy::RunOnce, k1000 + 67 * kMinute, {k1000 + 4 * kQuarter},
       k1000 + 4 * kQuarter},
      {"bounded after an hour",
       CatchUpPolicy::Bounded,
       k1000 + 67 * kMinute,
       {k1000 + 2 * kQuarter, k1000 + 3 * kQuarter, k1000 + 4 * kQuarter},
       k1000 + 4 * kQuarter},
      {"skip after ten years", CatchUpPolicy::Skip, later + 7 * kMinute, {}, later},
      {"bounded after ten years",
       CatchUpPolicy::Bounded,
       later + 7 * kMinute,
       {later - 2 * kQuarter, later - kQuarter, later},
       later},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleWorld w;
    w.add(scheduleRoutine(1, c.policy), k1000);

    ASSERT_EQ(outcome(w.tickAt(c.nowMs)), "ok");
    EXPECT_EQ(w.fired(1), c.fired);
    EXPECT_EQ(w.cursor(1).lastScheduledAtMs, c.latest);
    EXPECT_EQ(w.cursor(1).lastSourceKey, formatScheduleSourceKey(c.latest));
    EXPECT_EQ(w.cursor(1).nextDueAtMs, c.latest + kQuarter);
    EXPECT_EQ(w.cursor(1).generation, 2 + c.fired.size() + 1);
    EXPECT_EQ(w.state().events.back().summary, kRoutineCatchUpSummary);
    EXPECT_TRUE(testing::newestCommitLoads(w.store));
    // Caught up: the next tick at the same time writes nothing.
    const std::string journal = w.store.journal();
    ASSERT_EQ(outcome(w.tickAt(c.nowMs)), "ok");
    EXPECT_EQ(w.store.journal(), journal);
  }
}

// Three missed, room for one firing at a time: the oldest occurrence left
// fires once the firing before it has followed its run to the end, and the
// cursor waits on the next; no occurrence fires twice, none is lost, and a
// tick that finds no room writes nothing and does not fail.
TEST_F(RoutineScheduleTick, ARoutineAtItsLimitIsLeftDueAndCaughtUpInLaterTicks) {
  RoutineAttachment routine = scheduleRoutine(1, CatchUpPolicy::Bounded);
  routine.maximumConcurrentFirings = 1;
  add(routine, k1000 + 2 * kQuarter);
  const std::int64_t now = k1000 + 4 * kQuarter + 7 * kMinute;
  const std::vector<std::int64_t> occurrences{k1000 + 2 * kQuarter, k1000 + 3 * kQuarter, k1000 + 4 * kQuarter};

  for (std::size_t round = 0; round < occurrences.size(); ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(outcome(tickAt(now)), "ok");
    EXPECT_EQ(fired(1), std::vector<std::int64_t>(occurrences.begin(), occurrences.begin() + round + 1));
    EXPECT_EQ(cursor(1).lastScheduledAtMs, occurrences[round]);
    const bool last = round + 1 == occurrences.size();
    EXPECT_EQ(cursor(1).nextDueAtMs, last ? occurrences[round] + kQuarter : occurrences[round + 1]);
    EXPECT_TRUE(testing::newestCommitLoads(store));

    const std::string journal = store.journal();
    ASSERT_EQ(outcome(tickAt(now)), "ok");
    EXPECT_EQ(store.journal(), journal);
    endRuns(now);
    // The firing settles after the schedule pass: the next tick fires.
    ASSERT_EQ(outcome(tickAt(now)), "ok");
    EXPECT_EQ(state().routineFirings.back().state, RoutineFiringState::Succeeded);
    EXPECT_EQ(fired(1).size(), round + 1);
  }
  ASSERT_EQ(outcome(tickAt(now)), "ok");
  EXPECT_EQ(fired(1).size(), occurrences.size());
}

// Room for one workflow run at a time, held by the definition or by the
// attachment the routine starts through: the routine waits due, writing
// nothing, while its one run is open, and fires its next occurrence once
// that run has ended.
TEST(RoutineScheduleRunLimits, ARoutineHeldBackByItsWorkflowStaysDueAndFiresOnceRoomAppears) {
  struct Case {
    const char* name;
    std::uint32_t definitionLimit;
    std::uint32_t attachmentLimit;
  };
  for (const Case& c : {Case{"definition", 1, 4}, Case{"attachment", 4, 1}}) {
    SCOPED_TRACE(c.name);
    ScheduleWorld w;
    w.state().workflowDefinitions[0].maximumConcurrentRuns = c.definitionLimit;
    w.state().workflowAttachments[0].maximumConcurrentInvocations = c.attachmentLimit;
    w.add(scheduleRoutine(1, CatchUpPolicy::Bounded), k1000 + 2 * kQuarter);
    const std::int64_t now = k1000 + 4 * kQuarter + 7 * kMinute;

    ASSERT_EQ(outcome(w.tickAt(now)), "ok");
    EXPECT_EQ(w.fired(1), std::vector<std::int64_t>{k1000 + 2 * kQuarter});
    EXPECT_EQ(w.cursor(1).nextDueAtMs, k1000 + 3 * kQuarter);

    const std::string journal = w.store.journal();
    auto held = routineSchedulePass(w.state(), now);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->waiting, 1u);
    EXPECT_EQ(held->changes, 0u);
    ASSERT_EQ(outcome(w.tickAt(now)), "ok");
    EXPECT_EQ(w.store.journal(), journal);
    EXPECT_EQ(w.cursor(1).nextDueAtMs, k1000 + 3 * kQuarter);

    w.endRuns(now);
    ASSERT_EQ(outcome(w.tickAt(now)), "ok");
    EXPECT_EQ(w.fired(1), (std::vector<std::int64_t>{k1000 + 2 * kQuarter, k1000 + 3 * kQuarter}));
    EXPECT_TRUE(testing::newestCommitLoads(w.store));
  }
}

// A routine whose policy fires nothing moves its cursor past an outage even
// with its one firing still open: only firing needs room.
TEST_F(RoutineScheduleTick, ASkippingRoutineAtItsLimitStillMovesItsCursor) {
  RoutineAttachment routine = scheduleRoutine(1, CatchUpPolicy::Skip);
  routine.maximumConcurrentFirings = 1;
  add(routine, k1000);
  RoutineObserveParams observed;
  observed.protocolMajor = 1;
  observed.protocolMinor = 1;
  observed.routineAttachmentId = routine.id;
  observed.routineAttachmentRevision = 1;
  observed.sourceKey = formatScheduleSourceKey(k1000);
  observed.observedAtMs = k1000;
  observed.scheduledAtMs = k1000;
  observed.nextDueAtMs = k1000 + kQuarter;
  observed.idempotencyKey = "o1";
  ASSERT_TRUE(observeRoutine(state(), observed, k1000 + 1, ObservationSource::Client));

  ASSERT_EQ(outcome(tickAt(k1000 + 67 * kMinute)), "ok");
  EXPECT_EQ(fired(1), std::vector<std::int64_t>{k1000});
  EXPECT_EQ(cursor(1).lastScheduledAtMs, k1000 + 4 * kQuarter);
  EXPECT_EQ(cursor(1).nextDueAtMs, k1000 + 5 * kQuarter);
}

// A stored deadline the schedule cannot give moves to the schedule's next
// instant: stored as it is when that lies ahead, caught up from when it has
// passed. A routine whose catch-up is refused is skipped, and the routines
// after it still fire.
TEST_F(RoutineScheduleTick, AnOffScheduleDeadlineMovesAndABrokenRoutineIsSkipped) {
  add(scheduleRoutine(1, CatchUpPolicy::Skip), k1000 + 7 * kMinute + 13);
  add(scheduleRoutine(2, CatchUpPolicy::RunOnce), k1000 + 1);
  // Its workflow attachment no longer takes routines: every catch-up is refused.
  RoutineAttachment refused = scheduleRoutine(3, CatchUpPolicy::RunOnce);
  refused.workflowAttachmentId = idOf(kOffering + 1);
  add(refused, k1000);
  add(scheduleRoutine(4, CatchUpPolicy::RunOnce), k1000);

  ASSERT_EQ(outcome(tickAt(k1000 + 10 * kMinute)), "ok");
  EXPECT_EQ(cursor(1).nextDueAtMs, k1000 + kQuarter);
  EXPECT_TRUE(fired(1).empty());
  EXPECT_EQ(fired(2), std::vector<std::int64_t>{}) << "the moved deadline, 10:15, lies ahead";
  EXPECT_EQ(cursor(2).nextDueAtMs, k1000 + kQuarter);
  EXPECT_EQ(cursor(3).nextDueAtMs, k1000);
  EXPECT_EQ(cursor(3).generation, 2u);
  EXPECT_EQ(fired(4), std::vector<std::int64_t>{k1000});
  EXPECT_TRUE(testing::newestCommitLoads(store));

  // Off the schedule and long passed: caught up from 10:15.
  state().routineStates[1].nextDueAtMs = k1000 + kQuarter + 1;
  ASSERT_EQ(outcome(tickAt(k1000 + 50 * kMinute)), "ok");
  EXPECT_EQ(fired(2), std::vector<std::int64_t>{k1000 + 3 * kQuarter});
  EXPECT_EQ(cursor(2).nextDueAtMs, k1000 + 4 * kQuarter);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

// The count of missed occurrences, against a count a day at a time with the
// matching that reads the field texts (not the masks, not the 400-year
// cycle), over spans shorter and longer than a cycle.
TEST(MissedScheduleOccurrences, CountsAsADayByDayWalkWouldOverCenturies) {
  struct Case {
    const char* expression;
    std::int64_t dueAtMs;
    std::int64_t nowMs;
  };
  constexpr std::int64_t kDay = kMsPerDay;
  const std::int64_t y2100 = daysFromCivil(2100, 1, 1) * kDay;
  const std::vector<Case> cases = {
      {"*/15 * * * *", k1000, k1000 + 67 * kMinute},
      {"0 9 * * 1-5", daysFromCivil(1970, 1, 1) * kDay + 9 * 3'600'000, daysFromCivil(2970, 6, 1) * kDay},
      {"0 0 29 2 *", daysFromCivil(1972, 2, 29) * kDay, daysFromCivil(2972, 3, 1) * kDay + 5},
      {"30 6,18 1 * 0", daysFromCivil(1970, 2, 1) * kDay + 6 * 3'600'000 + 30 * kMinute, y2100 + 7 * kDay},
      {"0 12 * * *", y2100 + 12 * 3'600'000, y2100 + (kDaysPerEra - 1) * kDay + 13 * 3'600'000},
      {"0 12 * * *", y2100 + 12 * 3'600'000, y2100 + (kDaysPerEra + 1) * kDay + 11 * 3'600'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " from " + std::to_string(c.dueAtMs));
    RoutineAttachment routine = scheduleRoutine(1, CatchUpPolicy::Bounded, c.expression);
    const ScheduleFields fields = *parseScheduleExpression(c.expression);
    // The minutes of a day the minute and hour fields allow, newest first;
    // a day matches at all of them or at none.
    std::vector<std::int64_t> minutes;
    for (unsigned h = 24; h-- > 0;) {
      for (unsigned m = 60; m-- > 0;) {
        if (scheduleFieldMatches(fields.fields[kHourField], 0, h) && scheduleFieldMatches(fields.fields[kMinuteField], 0, m)) {
          minutes.push_back((h * 60 + m) * kMinute);
        }
      }
    }
    std::uint64_t expected = 0;
    std::vector<std::int64_t> newest;
    for (std::int64_t day = c.nowMs / kDay; day >= c.dueAtMs / kDay; --day) {
      if (!scheduleMatchesMinute(fields, day * kDay + minutes.back())) continue;
      for (const std::int64_t minute : minutes) {
        const std::int64_t t = day * kDay + minute;
        if (t < c.dueAtMs || t > c.nowMs) continue;
        ++expected;
        if (newest.size() < 3) newest.push_back(t);
      }
    }
    auto missed = missedScheduleOccurrences(routine, c.dueAtMs, c.nowMs, 3);
    ASSERT_TRUE(missed) << errorName(missed.error());
    EXPECT_EQ(missed->count, expected);
    EXPECT_EQ(missed->newest, newest);
    EXPECT_EQ(missed->nextDueAtMs, *nextRoutineDueAt(*routine.schedule, routine.id, c.nowMs));
  }
}

TEST(MissedScheduleOccurrences, RefusesADeadlineTheScheduleCannotGive) {
  const RoutineAttachment routine = scheduleRoutine(1, CatchUpPolicy::Skip);
  for (const std::int64_t due : {k1000 + 1, k1000 + kMinute, std::int64_t{-kQuarter}, k1000 + 2 * kQuarter}) {
    SCOPED_TRACE(due);
    auto missed = missedScheduleOccurrences(routine, due, k1000 + kQuarter, 1);
    ASSERT_FALSE(missed);
    EXPECT_EQ(missed.error(), Error::InvalidRoutineSchedule);
  }
}

}  // namespace
}  // namespace orvex::divida
