// The start-up sweeps over a real store: a request for human input whose
// deadline passed while the daemon was down expires before the runs are
// reconciled after the restart, and what start-up commits loads again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "divida/daemon/orchestration_reconciliation.h"
#include "divida/state/loader.h"
#include "divida/state/state_lookups.h"
#include "divida/state/testing/orchestration_state.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {
namespace startup_sweeps_test {

namespace at = testing::at;

// The orchestration state with its request for human input still waiting
// for an answer (and its run for the user), as a daemon stopped then left it.
StateDocument waitingForAnswer() {
  StateDocument d = testing::validOrchestrationState();
  HumanInputRequest& h = d.humanInputRequests[0];
  h.state = HumanInputState::Pending;
  h.selectedOption.reset();
  h.actor.reset();
  h.continuationRunId.reset();
  h.resolvedAtMs.reset();
  d.runs.erase(d.runs.begin() + at::kAnswerContinuationRun);
  d.tasks[at::kAskerTask].latestRunId = d.runs[at::kAskerRun].id;
  d.runs[at::kAskerRun].state = RunState::WaitingForUser;
  return d;
}

TEST(StartupSweeps, ARequestWhoseDeadlinePassedWhileDownExpiresAtStartUp) {
  const StateDocument stored = waitingForAnswer();
  const std::int64_t deadline = *stored.humanInputRequests[0].expiresAtMs;
  const std::string runId = stored.runs[at::kAskerRun].id;
  struct Case {
    std::int64_t startMs;
    HumanInputState request;
    RunState run;
  };
  for (const Case& c : {Case{deadline - 1, HumanInputState::Pending, RunState::WaitingForUser},
                        Case{deadline, HumanInputState::Expired, RunState::TimedOut}}) {
    testing::StoreFixture f;
    ASSERT_TRUE(decodeState(*f.state, testing::documentText(stored)));
    auto started = reconcileAtStartup(*f.state, c.startMs);
    ASSERT_TRUE(started) << errorName(started.error());
    EXPECT_EQ(f.state->humanInputRequests[0].state, c.request) << c.startMs;
    EXPECT_EQ(findRecord<divida::Run>(*f.state, runId)->state, c.run) << c.startMs;
    EXPECT_TRUE(testing::newestCommitLoads(f)) << c.startMs;
  }
}

}  // namespace startup_sweeps_test
}  // namespace
}  // namespace orvex::divida
