// task.cancel with the agent pool: the agent executing the cancelled run is
// sent session/cancel and its runtime session marked cancelling, and what
// happens to the agent never changes the answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "divida/api/testing/dispatch_fixture.h"
#include "divida/runs/run_transition.h"
#include "divida/runtime/testing/pooled_agent_fixture.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

namespace fs = std::filesystem;
using testing::canonicalId;

// Registered during static initialization so it is in place before any test runs. gtest takes
// ownership of the environment, and the pointer is kept only so the call happens.
[[maybe_unused]] auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

using testing::kProtocol;
// The fragment looked for in the agent's recorded input to tell whether session/cancel was sent.
constexpr std::string_view kSessionCancel = R"("method":"session/cancel")";

class TaskCancelExecution : public testing::DispatchTest {
 protected:
  // A fresh pool lets the cancel reach pooled agents. The inbox is the file where the recording
  // agent script writes what it receives.
  TaskCancelExecution() {
    context.agentPool = std::make_shared<AgentPool>();
    inbox = fs::path(f.dir.path()) / "agent.in";
  }

  // Task 1 with a working (terminal-bound) run, served by a pooled agent.
  AgentPoolEntry& submitServedTask() {
    // Submits task 1 with a fixed idempotency key and session id; the id of the new run is then
    // read from the answer.
    const auto submitted =
        call("task.submit", "{" + std::string(kProtocol) + R"(,"idempotency_key":"k1","task":)" +
                                testing::submittedTaskJson(1) +
                                R"(,"zuza_session_id":"0123456789abcdef0123456789abcdef"})");
    EXPECT_EQ(errorCodeOf(submitted), "ok") << last;
    runId = std::string(submitted.find("result")->find("run")->find("id")->asString());
    // Binds task 1, the run, generation 1, and ids 50 and 51. Id 50 is the runtime session whose
    // state the first test checks.
    const testing::PooledRun served{canonicalId(1), runId, 1, canonicalId(50), canonicalId(51)};
    auto entry = testing::makePooledAgent(f.io, served, testing::recordingAgentScript(inbox));
    EXPECT_NE(entry, nullptr);
    // Publishes the session as running, stamped 100 ms before the dispatch clock.
    testing::publishRunningSession(*entry, state(), testing::kDispatchNowMs - 100);
    // The reference is taken before the pointer is moved into the pool, which owns the entry from
    // then on.
    AgentPoolEntry& added = *entry;
    testing::placeInPool(*context.agentPool, 0, std::move(entry));
    return added;
  }

  json::Value cancel() {
    return call("task.cancel", "{" + std::string(kProtocol) + R"(,"task_id":")" + canonicalId(1) +
                                   R"(","reason":"r"})");
  }

  // Looks the run up by id on every call rather than holding a reference into the runs vector.
  divida::Run& run() { return state().runs[*findIndex<divida::Run>(state(), runId)]; }

  std::string runId;
  fs::path inbox;
};

TEST_F(TaskCancelExecution, TheServingAgentIsToldAndItsSessionMarkedCancelling) {
  AgentPoolEntry& entry = submitServedTask();
  const auto response = cancel();
  ASSERT_EQ(errorCodeOf(response), "ok") << last;
  EXPECT_EQ(response.find("result")->find("task")->find("id")->asString(), canonicalId(1));
  EXPECT_EQ(run().state, RunState::Cancelling);
  const RuntimeSession& session = state().runtimeSessions[*findIndex<RuntimeSession>(state(), canonicalId(50))];
  EXPECT_EQ(session.state, RuntimeSessionState::Cancelling);
  EXPECT_TRUE(session.cancellationRequested);
  // Waits for the agent to record the cancel, since it arrives asynchronously.
  EXPECT_NE(testing::awaitInbox(inbox, kSessionCancel).find(kSessionCancel), std::string::npos);
  EXPECT_TRUE(entry.client->sessions[0].cancellationPending);
  EXPECT_FALSE(entry.client->lost);
}

TEST_F(TaskCancelExecution, AnAgentThatCannotBeCancelledDoesNotChangeTheAnswer) {
  AgentPoolEntry& entry = submitServedTask();
  // With a different task id the entry no longer matches the cancelled run. The answer stays ok
  // while the entry is marked lost and no cancel reaches the agent.
  entry.taskId = canonicalId(99);  // the entry serves another task under this run id
  const auto response = cancel();
  ASSERT_EQ(errorCodeOf(response), "ok") << last;
  EXPECT_EQ(response.find("result")->find("task")->find("id")->asString(), canonicalId(1));
  EXPECT_TRUE(entry.client->lost);
  EXPECT_EQ(testing::readWholeFile(inbox).find(kSessionCancel), std::string::npos);
}

}  // namespace
}  // namespace orvex::divida
