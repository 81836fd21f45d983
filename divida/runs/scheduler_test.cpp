// The scheduler table: counts, the start rule, admission and insertion
// limits, and every slot move with its refusals.
#include "divida/runs/scheduler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace orvex::divida {
namespace {
namespace scheduler_test {

using enum SchedulerSlotState;

std::string idOf(std::size_t n) {
  // The buffer holds 36 characters plus the terminator that snprintf writes.
  char id[37];
  // The last group is n zero-padded to 12 digits; for example, idOf(7) ends in 000000000007.
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", n);
  return std::string(id, 36);
}

// A slot of run `run` in workspace `workspace` (numbers make the ids).
SchedulerSlot slot(std::size_t run, std::size_t workspace, bool cold = true) {
  SchedulerSlot s;
  s.runId = SlotId::from(idOf(run));
  // Workspace numbers are offset by 1000, so they stay distinct from the run ids each test uses.
  s.workspaceId = SlotId::from(idOf(1000 + workspace));
  s.coldStart = cold;
  return s;
}

// Gives "ok" or the error's name, so a failed expectation prints a readable outcome.
std::string outcome(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

TEST(Scheduler, FixedIdsHoldOnlyTextsOfTheirWidth) {
  EXPECT_FALSE(SlotId::from(std::string(35, 'a')).present());
  EXPECT_TRUE(SlotId::from(std::string(36, 'a')).present());
  EXPECT_FALSE(SlotId{}.sameAs(SlotId{}));  // absent equals nothing
  Scheduler s;
  ASSERT_TRUE(s.insertSchedulerSlot(slot(1, 1)));
  // 35 bytes is not the width of any slot id, so find returns nothing.
  EXPECT_EQ(s.find(idOf(1).substr(0, 35)), nullptr);
  // 37 bytes finds no slot; the scheduler has free places, so UnknownRun is reported rather than
  // ActiveLimitReached.
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(1) + "x")), "UnknownRun");
}

TEST(Scheduler, ActiveLimitIsCheckedFirst) {
  Scheduler s;
  // Warm runs in separate workspaces, so only maxActiveRuns (4 by default) can refuse them.
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(s.insertSchedulerSlot(slot(i, i, false)));
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(s.admitQueuedRun(idOf(i)));
  // Even for a slot that is not queued, and for one that does not exist.
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(0))), "ActiveLimitReached");
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(99))), "ActiveLimitReached");
  EXPECT_EQ(outcome(s.checkAdmission(slot(50, 50))), "ActiveLimitReached");
  ASSERT_TRUE(s.finishSchedulerSlot(idOf(0)));
  // Finishing run 0 drops active to 3, so run 4 gets the freed place.
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(4))), "ok");
  // Active is back at 4, so the limit answers before the NotQueued check.
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(4))), "ActiveLimitReached");
}

// The test every admitting path shares: the active limit ranks before the
// start rules, and a run's own place is left out only when named.
TEST(Scheduler, AdmissionTest) {
  struct Case {
    const char* what;
    SchedulerSlot candidate;
    bool excludeRunOne;
    bool everyPlaceTaken;
    const char* expected;
  };
  const Case cases[] = {
      {"a free workspace, warm", slot(2, 2, false), false, false, "ok"},
      {"every place taken", slot(2, 2, false), false, true, "ActiveLimitReached"},
      {"every place taken outranks a held workspace", slot(2, 1, false), false, true, "ActiveLimitReached"},
      {"a held workspace", slot(2, 1, false), false, false, "RunBlocked"},
      {"one cold start too many", slot(2, 2, true), false, false, "RunBlocked"},
      {"its own place counted", slot(1, 1, false), false, false, "RunBlocked"},
      {"its own place left out", slot(1, 1, false), true, false, "ok"},
  };
  const std::string runOne = idOf(1);
  for (const Case& c : cases) {
    Scheduler s;
    s.limits.maxColdStarts = 1;
    // Admitted run one fills the single place when maxActiveRuns is 1 and leaves one place free
    // when it is 2.
    s.limits.maxActiveRuns = c.everyPlaceTaken ? 1 : 2;
    // With maxColdStarts at 1, this admitted cold run refuses any cold candidate.
    ASSERT_TRUE(s.insertSchedulerSlot(slot(1, 1)));  // a cold start in workspace 1
    ASSERT_TRUE(s.admitQueuedRun(runOne));
    const auto excluded = c.excludeRunOne ? std::optional<std::string_view>(runOne) : std::nullopt;
    // The candidate need not be in the table: testAdmission only reads it.
    EXPECT_EQ(outcome(s.testAdmission(c.candidate, excluded)), c.expected) << c.what;
  }
}

TEST(Scheduler, OneOccupantPerWorkspaceUntilItFinishes) {
  Scheduler s;
  ASSERT_TRUE(s.insertSchedulerSlot(slot(1, 7, false)));
  ASSERT_TRUE(s.insertSchedulerSlot(slot(2, 7, false)));
  ASSERT_TRUE(s.admitQueuedRun(idOf(1)));
  // Run 1 is Admitted and occupies workspace 7.
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(2))), "RunBlocked");
  ASSERT_TRUE(s.markSlotStarted(idOf(1)));
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(2))), "RunBlocked");
  ASSERT_TRUE(s.blockStartedSlot(idOf(1)));  // a blocked run still holds its workspace
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(2))), "RunBlocked");
  // The blocked slot does not conflict with itself.
  EXPECT_EQ(outcome(s.unblockSlot(idOf(1))), "ok");
  ASSERT_TRUE(s.finishSchedulerSlot(idOf(1)));
  // A Finished slot no longer occupies its workspace.
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(2))), "ok");
}

TEST(Scheduler, ColdStartsAreLimitedWarmRunsAreNot) {
  Scheduler s;
  for (std::size_t i = 1; i <= 3; ++i) ASSERT_TRUE(s.insertSchedulerSlot(slot(i, i, true)));
  ASSERT_TRUE(s.insertSchedulerSlot(slot(4, 4, false)));
  ASSERT_TRUE(s.admitQueuedRun(idOf(1)));
  ASSERT_TRUE(s.admitQueuedRun(idOf(2)));
  // Runs 1 and 2 are Admitted cold starts, which reaches the default maxColdStarts of 2.
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(3))), "RunBlocked");
  // Warm runs are not checked against the cold-start limit.
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(4))), "ok");
  ASSERT_TRUE(s.finishSchedulerSlot(idOf(4)));
  // Moving run 1 to Started leaves one Admitted cold start, below the limit of 2.
  ASSERT_TRUE(s.markSlotStarted(idOf(1)));  // a started slot is no longer a cold start
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(3))), "ok");
}

TEST(Scheduler, PerGroupLimitsCountOnlyActiveSlots) {
  struct Case {
    std::string_view what;
    void (*link)(SchedulerSlot&);
    std::uint32_t limit;  // the candidate's own limit where it has one
    std::size_t admitted;
  };
  const std::vector<Case> cases = {
      {"crew of two", [](SchedulerSlot& x) { x.crewId = SlotId::from(idOf(900)); }, 2, 2},
      {"unknown crew allows one", [](SchedulerSlot& x) { x.crewId = SlotId::from(idOf(900)); }, 1, 1},
      {"workflow run of three", [](SchedulerSlot& x) { x.workflowRunId = SlotId::from(idOf(901)); }, 3, 3},
      {"parent run: four children", [](SchedulerSlot& x) { x.parentRunId = SlotId::from(idOf(902)); }, 4, 4},
      {"destination room of two", [](SchedulerSlot& x) { x.destinationRoomId = SlotId::from(idOf(903)); }, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scheduler s;
    // Raising the active and cold-start limits to 8 leaves the group rule as the only one that can
    // refuse.
    s.limits.maxActiveRuns = 8;
    s.limits.maxColdStarts = 8;
    auto make = [&](std::size_t n) {
      SchedulerSlot x = slot(n, n, false);
      c.link(x);
      // The case name chooses which limit gets c.limit; the other group ids stay absent, so their
      // tallies stay 0 whatever their limit.
      x.crewLimit = c.what.starts_with("crew") || c.what.starts_with("unknown") ? c.limit : kMaxSlotLimit;
      x.workflowLimit = c.what.starts_with("workflow") ? c.limit : kMaxSlotLimit;
      // For the room case, the cap is min(2, maxRoomConcurrency 4) = 2.
      x.destinationRoomLimit = c.what.starts_with("destination") ? c.limit : kMaxSlotLimit;
      return x;
    };
    // A blocked member does not count.
    ASSERT_TRUE(s.insertSchedulerSlotInState(make(100), Blocked));
    for (std::size_t i = 0; i < 6; ++i) ASSERT_TRUE(s.insertSchedulerSlot(make(i)));
    std::size_t admitted = 0;
    // Refused runs stay Queued; has_value counts only the runs that were admitted.
    for (std::size_t i = 0; i < 6; ++i) admitted += s.admitQueuedRun(idOf(i)).has_value();
    EXPECT_EQ(admitted, c.admitted);
  }
}

TEST(Scheduler, InsertionLimitsAndReuse) {
  Scheduler s;
  for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(s.insertSchedulerSlot(slot(i, i)));
  // The 100 queued slots reach maxQueuedTasks even though 4 places remain.
  EXPECT_FALSE(s.hasQueueCapacity());
  EXPECT_EQ(outcome(s.insertSchedulerSlot(slot(200, 200))), "QueueFull");  // places remain, the queue is full
  EXPECT_EQ(outcome(s.insertSchedulerSlot(slot(5, 5))), "DuplicateRun");

  // 104 places in use, one finished: an insert lands in that place.
  for (std::size_t i = 100; i < 104; ++i) ASSERT_TRUE(s.insertSchedulerSlotInState(slot(i, i), Blocked));
  ASSERT_TRUE(s.finishSchedulerSlot(idOf(7)));
  EXPECT_EQ(outcome(s.insertSchedulerSlot(slot(7, 7))), "DuplicateRun");  // its finished slot still counts
  // Finishing run 7 brings queued down to 99, and its Finished slot is a reusable place.
  EXPECT_TRUE(s.hasQueueCapacity());
  ASSERT_TRUE(s.insertSchedulerSlot(slot(300, 300)));
  EXPECT_EQ(s.slots().size(), 104u);
  // Run 300 lands in index 7, the place run 7 left Finished.
  EXPECT_TRUE(s.slots()[7].runId.equals(idOf(300)));
  // This path never reuses places, and count_ is at 104.
  EXPECT_EQ(outcome(s.insertSchedulerSlotInState(slot(301, 301), Queued)), "QueueFull");

  Scheduler none;
  none.limits.maxQueuedTasks = 0;
  EXPECT_FALSE(none.hasQueueCapacity());
  // The queue limit refuses even though every place is free.
  EXPECT_EQ(outcome(none.insertSchedulerSlot(slot(1, 1))), "QueueFull");
}

TEST(Scheduler, MalformedSlotsAreRefused) {
  Scheduler s;
  // 0 and 5 fall just outside the allowed range of 1 to kMaxSlotLimit.
  for (const std::uint32_t limit : {0u, 5u}) {
    SchedulerSlot bad = slot(1, 1);
    bad.destinationRoomLimit = limit;
    EXPECT_EQ(outcome(s.insertSchedulerSlot(bad)), "InvalidRuntimeAdmission");
    EXPECT_EQ(outcome(s.insertSchedulerSlotInState(bad, Blocked)), "InvalidRuntimeAdmission");
    EXPECT_EQ(outcome(s.checkAdmission(bad)), "InvalidRuntimeAdmission");
  }
  SchedulerSlot warm = slot(1, 1);
  // Cold is left true as well, but wellFormed refuses the slot on the warm flag alone.
  warm.warmReuse = true;  // without a recorded admission and a key
  EXPECT_EQ(outcome(s.insertSchedulerSlot(warm)), "InvalidRuntimeAdmission");
}

TEST(Scheduler, SlotMovesAndTheirRefusals) {
  Scheduler s;
  ASSERT_TRUE(s.insertSchedulerSlot(slot(1, 1)));
  // A Queued slot refuses every move except admission and finishing.
  EXPECT_EQ(outcome(s.markSlotStarted(idOf(1))), "InvalidTransition");
  EXPECT_EQ(outcome(s.unblockSlot(idOf(1))), "InvalidTransition");
  EXPECT_EQ(outcome(s.requeueBlockedSlot(idOf(1))), "InvalidTransition");
  EXPECT_EQ(outcome(s.blockStartedSlot(idOf(1))), "InvalidTransition");
  ASSERT_TRUE(s.admitQueuedRun(idOf(1)));
  EXPECT_EQ(outcome(s.admitQueuedRun(idOf(1))), "NotQueued");
  ASSERT_TRUE(s.markSlotStarted(idOf(1)));
  ASSERT_TRUE(s.blockStartedSlot(idOf(1)));
  ASSERT_TRUE(s.requeueBlockedSlot(idOf(1)));
  // requeueBlockedSlot cleared the cold flag.
  EXPECT_FALSE(s.find(idOf(1))->coldStart);  // its agent process still exists
  EXPECT_EQ(s.find(idOf(1))->state, Queued);
  ASSERT_TRUE(s.finishSchedulerSlot(idOf(1)));
  EXPECT_EQ(outcome(s.finishSchedulerSlot(idOf(1))), "AlreadyTerminal");
  // A finished slot refuses every later change.
  EXPECT_EQ(outcome(s.setRunSlotAdmission(idOf(1), std::nullopt, 2)), "AlreadyTerminal");
  for (const std::string_view op : {"admit", "start", "unblock", "requeue", "finish", "block"}) {
    const std::string missing = idOf(42);
    // The scheduler has no active runs, so admit reaches its lookup and reports UnknownRun like
    // the others.
    Result<void> r = op == "admit"     ? s.admitQueuedRun(missing)
                     : op == "start"   ? s.markSlotStarted(missing)
                     : op == "unblock" ? s.unblockSlot(missing)
                     : op == "requeue" ? s.requeueBlockedSlot(missing)
                     : op == "finish"  ? s.finishSchedulerSlot(missing)
                                       : s.blockStartedSlot(missing);
    EXPECT_EQ(outcome(r), "UnknownRun") << op;
  }
}

TEST(Scheduler, RoomAdmissionAndRuntimeAdmission) {
  Scheduler s;
  ASSERT_TRUE(s.insertSchedulerSlot(slot(1, 1)));
  EXPECT_EQ(outcome(s.setRunSlotAdmission(idOf(1), idOf(5), 0)), "InvalidRuntimeAdmission");
  EXPECT_EQ(outcome(s.setRunSlotAdmission(idOf(1), idOf(5), 5)), "InvalidRuntimeAdmission");
  // The limit is valid here, so the missing run is what gets refused.
  EXPECT_EQ(outcome(s.setRunSlotAdmission(idOf(2), idOf(5), 2)), "UnknownRun");
  ASSERT_TRUE(s.setRunSlotAdmission(idOf(1), idOf(5), 2));
  EXPECT_TRUE(s.find(idOf(1))->destinationRoomId.equals(idOf(5)));
  EXPECT_EQ(s.find(idOf(1))->destinationRoomLimit, 2u);
  // Changing the room does not move the slot.
  EXPECT_EQ(s.find(idOf(1))->state, Queued);

  // A 64-byte key matches kReuseKeyLength, so it is held as present.
  const std::string key(64, 'a');
  ASSERT_TRUE(s.recordRuntimeAdmission(idOf(1), key));
  EXPECT_TRUE(s.find(idOf(1))->warmReuse);
  EXPECT_FALSE(s.find(idOf(1))->coldStart);
  // The second call fully replaces the first warm admission with a cold start.
  ASSERT_TRUE(s.recordRuntimeAdmission(idOf(1), std::nullopt));
  EXPECT_FALSE(s.find(idOf(1))->warmReuse);
  EXPECT_TRUE(s.find(idOf(1))->coldStart);
  // This path names a missing run SchedulerRunMissing, not UnknownRun.
  EXPECT_EQ(outcome(s.recordRuntimeAdmission(idOf(2), std::nullopt)), "SchedulerRunMissing");
  ASSERT_TRUE(s.admitQueuedRun(idOf(1)));
  // Once admitted, the slot is no longer Queued, so its runtime admission cannot change.
  EXPECT_EQ(outcome(s.recordRuntimeAdmission(idOf(1), std::nullopt)), "RunAlreadyStarted");
}

}  // namespace scheduler_test
}  // namespace
}  // namespace orvex::divida
