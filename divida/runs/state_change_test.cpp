// StateChange over a real store: what a change refuses, that nothing staged
// shows before the commit, and that any failure on the way leaves memory
// as it was before the change.
#include "divida/state/state_change.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "divida/runs/testing/seeded_records.h"
#include "divida/state/document.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {

constexpr std::int64_t kAt = 2000;

class StateChangeTest : public ::testing::Test {
 public:
  StateChangeTest() {
    testing::seedTaskAndRun(state(), {testing::canonicalId(1), testing::canonicalId(2), testing::canonicalId(3),
                                      testing::canonicalId(4), RunState::Working, 1000});
    EXPECT_TRUE(commitState(state()));
  }

  DurableState& state() { return *store.state; }

  // The whole state as a commit would write it (records, events, sequence).
  std::string document() {
    std::string out;
    writeStateDocument(state(), state().snapshotVersion, out);
    return out;
  }

  // Stages the run moved to waiting for user, with its event.
  void stageWaiting(StateChange& change) {
    divida::Run run = state().runs[0];
    run.state = RunState::WaitingForUser;
    run.lastActivityAtMs = kAt;
    change.eventFor(run, EventKind::StateTransition, runEventSummary(run.state), kAt);
    change.put(state().runs, 0, std::move(run));
  }

  static TaskAdmission admission() { return {"retry-1", testing::canonicalId(1), testing::canonicalId(2), {}}; }

  testing::StoreFixture store;
};

TEST_F(StateChangeTest, LostDurabilityRefusesBeforeTheBodyRuns) {
  state().durabilityLost = true;
  bool ran = false;
  const auto r = changeState(state(), [&](StateChange&) -> Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::DurabilityUnavailable);
  EXPECT_FALSE(ran);
}

TEST_F(StateChangeTest, OutOfMemoryInTheBodyIsAnError) {
  const auto r = changeState(state(), [](StateChange&) -> Result<void> { throw std::bad_alloc(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::OutOfMemory);
}

TEST_F(StateChangeTest, NothingStagedShowsBeforeTheCommit) {
  const std::string before = document();
  const auto r = changeState(state(), [&](StateChange& change) -> Result<void> {
    stageWaiting(change);
    change.append(state().idempotency, admission());
    EXPECT_EQ(document(), before);
    return change.commit();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(state().runs[0].state, RunState::WaitingForUser);
  ASSERT_EQ(state().idempotency.size(), 1u);
  ASSERT_EQ(state().events.size(), 1u);
  ASSERT_EQ(state().events[0].changes.size(), 1u);  // put() announces its record; append() does not
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

// Each way a change fails after staging and before the write leaves
// records, events and the next sequence exactly as they were.
TEST_F(StateChangeTest, AFailureTakesBackEverythingTheChangeDid) {
  struct Case {
    const char* name;
    std::function<void(StateChangeTest&, StateChange&)> stage;
    std::function<void(StateChangeTest&)> arrange;
    Error error;
    bool latches;
  };
  const std::vector<Case> cases = {
      {"an invalid second event (no changes) after a valid one",
       [](auto& t, auto& change) {
         t.stageWaiting(change);
         change.event(EventKind::RuntimeDiagnostic, "empty", kAt);
       },
       [](auto&) {}, Error::InvalidEventEnvelope, false},
      {"a failing step after the events and a put",
       [](auto& t, auto& change) {
         t.stageWaiting(change);
         change.append(t.state().idempotency, admission());
         change.step([]() -> Result<void> { return fail(Error::StoreFull); }, [] {});
       },
       [](auto&) {}, Error::StoreFull, false},
      {"a step that runs out of memory",
       [](auto& t, auto& change) {
         t.stageWaiting(change);
         change.append(t.state().idempotency, admission());
         change.step([]() -> Result<void> { throw std::bad_alloc(); }, [] {});
       },
       [](auto&) {}, Error::OutOfMemory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.io.fault = nullptr;
    state().durabilityLost = false;
    const std::string before = document();
    const std::uint64_t sequence = state().nextEventSequence;
    const std::size_t events = state().events.size();
    c.arrange(*this);
    const auto r = changeState(state(), [&](StateChange& change) -> Result<void> {
      c.stage(*this, change);
      return change.commit();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(document(), before);
    EXPECT_EQ(state().nextEventSequence, sequence);
    EXPECT_EQ(state().events.size(), events);
    EXPECT_EQ(state().runs[0].state, RunState::Working);
    EXPECT_TRUE(state().idempotency.empty());
    EXPECT_EQ(state().durabilityLost, c.latches);
  }
}

// A failed write latches lost durability and, like every commit, keeps the
// change in memory; a change that asks for it is taken back instead.
TEST_F(StateChangeTest, AFailedWriteKeepsTheChangeUnlessAskedToTakeItBack) {
  for (const auto onFailedWrite : {StateChange::OnFailedWrite::Keep, StateChange::OnFailedWrite::TakeBack}) {
    const bool keep = onFailedWrite == StateChange::OnFailedWrite::Keep;
    SCOPED_TRACE(keep ? "keep" : "take back");
    store.io.fault = nullptr;
    state().durabilityLost = false;
    const std::string before = document();
    const std::uint64_t sequence = state().nextEventSequence;
    const std::size_t events = state().events.size();
    store.io.failOn(testing::IoOp::Pwrite, "/journal.log", Error::NoSpaceLeft);
    const auto r = changeState(state(), [&](StateChange& change) -> Result<void> {
      stageWaiting(change);
      change.append(state().idempotency, admission());
      return change.commit(onFailedWrite);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::NoSpaceLeft);
    EXPECT_TRUE(state().durabilityLost);
    EXPECT_EQ(state().runs[0].state, keep ? RunState::WaitingForUser : RunState::Working);
    EXPECT_EQ(state().idempotency.size(), keep ? 1u : 0u);
    EXPECT_EQ(state().events.size(), events + (keep ? 1 : 0));
    EXPECT_EQ(state().nextEventSequence, sequence + (keep ? 1 : 0));
    if (!keep) {
      EXPECT_EQ(document(), before);
    }
    state().runs[0].state = RunState::Working;  // back to the fixture's run for the next round
    state().idempotency.clear();
    while (state().events.size() > events) state().events.pop_back();
    state().nextEventSequence = sequence;
  }
}

// Room for every append to one list is reserved while staging, so that
// installing them cannot run out of memory half way.
TEST_F(StateChangeTest, AppendsToOneListAreReservedTogether) {
  const auto r = changeState(state(), [&](StateChange& change) -> Result<void> {
    stageWaiting(change);
    for (int i = 1; i <= 3; ++i) {
      TaskAdmission a = admission();
      a.key = "retry-" + std::to_string(i);
      change.append(state().idempotency, std::move(a));
    }
    EXPECT_GE(state().idempotency.capacity(), 3u);
    return change.commit();
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(state().idempotency.size(), 3u);
  EXPECT_EQ(state().idempotency[2].key, "retry-3");
}

// Changes made while a change is open are parts of it: each part sees what
// the parts before it installed, a part that fails takes back only itself,
// and the top writes all of it once.
TEST_F(StateChangeTest, PartsOfAnOpenChangeShareItsOneWrite) {
  const std::uint64_t version = state().snapshotVersion;
  const auto r = changeState(state(), [&](StateChange&) -> Result<void> {
    EXPECT_TRUE(changeState(state(), [&](StateChange& part) -> Result<void> {
      stageWaiting(part);
      return part.install();
    }));
    EXPECT_EQ(state().runs[0].state, RunState::WaitingForUser);
    const auto failed = changeState(state(), [&](StateChange& part) -> Result<void> {
      part.append(state().idempotency, admission());
      if (auto installed = part.install(); !installed) return installed;
      return fail(Error::StoreFull);
    });
    EXPECT_FALSE(failed);
    EXPECT_TRUE(state().idempotency.empty());
    EXPECT_EQ(state().snapshotVersion, version);
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(state().snapshotVersion, version + 1);
  EXPECT_EQ(state().runs[0].state, RunState::WaitingForUser);
  EXPECT_EQ(state().events.size(), 1u);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

// A top whose body fails after its parts installed takes all of them back
// and writes nothing.
TEST_F(StateChangeTest, AFailingTopTakesBackEveryPart) {
  const std::string before = document();
  const std::uint64_t version = state().snapshotVersion;
  const auto r = changeState(state(), [&](StateChange&) -> Result<void> {
    EXPECT_TRUE(changeState(state(), [&](StateChange& part) -> Result<void> {
      stageWaiting(part);
      part.append(state().idempotency, admission());
      return part.install();
    }));
    return fail(Error::StoreFull);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::StoreFull);
  EXPECT_EQ(document(), before);
  EXPECT_EQ(state().snapshotVersion, version);
}

TEST_F(StateChangeTest, TwoAppliedChangesShareOneWrite) {
  const std::uint64_t version = state().snapshotVersion;
  ASSERT_TRUE(changeState(state(), [&](StateChange& change) -> Result<void> {
    stageWaiting(change);
    return change.apply();
  }));
  ASSERT_TRUE(changeState(state(), [&](StateChange& change) -> Result<void> {
    divida::Run run = state().runs[0];
    run.state = RunState::Working;
    change.eventFor(run, EventKind::StateTransition, runEventSummary(run.state), kAt);
    change.put(state().runs, 0, std::move(run));
    return change.apply();
  }));
  EXPECT_EQ(state().snapshotVersion, version);  // nothing written yet
  ASSERT_TRUE(commitState(state()));
  ASSERT_EQ(state().events.size(), 2u);
  EXPECT_EQ(state().events[0].snapshotVersion, version + 1);
  EXPECT_EQ(state().events[1].snapshotVersion, version + 1);
  EXPECT_EQ(state().snapshotVersion, version + 1);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

}  // namespace
}  // namespace orvex::divida
