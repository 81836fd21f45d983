// task.submit through the dispatcher, over a real store: admission, the
// idempotent replay, every refusal in its order (and that a refusal creates
// nothing), the scheduler slot, and the binding to a kept terminal.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/uuid.h"
#include "divida/api/dispatcher.h"
#include "divida/api/error_map.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/base/ids.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/task_submission.h"

namespace orvex::divida {
namespace {

using testing::kTerminal;

using testing::idOf;

// A task object; `extra` is spliced in before the closing brace.
std::string taskJson(const std::string& id, const std::string& workspace, const std::string& extra = "") {
  // task.submit parameters are built as JSON text, taskJson for the task and submitParams for the
  // envelope, and go through call() on DispatchTest. The result is checked with errorCodeOf and
  // the raw `last` text, the store through state(), and slots in context.scheduler. submitTask
  // ties task n, workspace 1000 + n and key k<n> together, so they clash only when a test reuses
  // them on purpose. Refusal tests compare counts of tasks, runs and idempotency entries and the
  // snapshotVersion, showing a refused call created nothing. The last test calls
  // attachAgentTerminal directly to show an attach that cannot finish rolls back the document and
  // the slot.
  return R"({"id":")" + id + R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
         R"("kind":"shared_project","root_path":"/w","generation":1},"title":"t","workspace_id":")" +
         workspace + R"(","request":"r","computer":{"kind":"local"},"standing_spec_generation":1,)"
         R"("created_at_ms":1,"timeout_seconds":60)" +
         extra + "}";
}

// `extra` goes after the task, at the top level of the parameters, for fields such as
// zuza_session_id.
std::string submitParams(const std::string& key, const std::string& task, const std::string& extra = "") {
  // Protocol 1.1 is hard-coded here; task_commands_test uses kProtocol instead.
  return R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":")" + key + R"(","task":)" + task + extra + "}";
}

class TaskSubmit : public testing::DispatchTest {
 protected:
  json::Value submit(const std::string& params) { return call("task.submit", params); }
  static std::string expectedCode(Error e) { return codeFor(e); }

  // Task n in workspace n, submitted under key "k<n>".
  json::Value submitTask(std::size_t n, const std::string& extraTask = "", const std::string& extra = "") {
    // The defaults submit a plain task with no terminal, so its run stays queued.
    return submit(submitParams("k" + std::to_string(n), taskJson(idOf(n), idOf(1000 + n), extraTask), extra));
  }

};

TEST_F(TaskSubmit, AdmitsTheTaskAndQueuesItsFirstRun) {
  const auto response = submit(submitParams("k1", taskJson(idOf(1), idOf(1001))));
  ASSERT_EQ(errorCodeOf(response), "ok") << last;
  const auto& result = *response.find("result");
  EXPECT_EQ(result.find("task")->find("state")->asString(), "admitted");
  EXPECT_EQ(result.find("run")->find("state")->asString(), "queued");
  // The run id depends on the key alone.
  EXPECT_EQ(result.find("run")->find("id")->asString(), "3608f66e-1810-5452-bd87-693400e6c009");
  EXPECT_EQ(result.find("event")->find("summary")->asString(), "task admitted");
  // The correlation id is the key's name-based UUID in kNsCommand.
  EXPECT_EQ(result.find("event")->find("correlation_id")->asString(), nameBasedUuid("k1", kNsCommand));
  // Absent keys are left out of an answer.
  EXPECT_EQ(last.find("null"), std::string::npos) << last;
  EXPECT_EQ(result.find("task")->find("completed_at_ms"), nullptr);

  ASSERT_EQ(state().tasks.size(), 1u);
  ASSERT_EQ(state().idempotency.size(), 1u);
  // The idempotency entry records the admission event it answers with.
  ASSERT_TRUE(state().idempotency[0].admissionEvent);
  // The first commit brings the version to 1.
  EXPECT_EQ(state().snapshotVersion, 1u);
  const SchedulerSlot* slot = context.scheduler.find("3608f66e-1810-5452-bd87-693400e6c009");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->state, SchedulerSlotState::Queued);
}

TEST_F(TaskSubmit, ARepeatedKeyAnswersTheFirstAdmission) {
  ASSERT_EQ(errorCodeOf(submitTask(1)), "ok");
  const std::string first = last;
  // A different task under the same key, and a full queue: still the first answer.
  context.scheduler.limits.maxQueuedTasks = 0;
  ASSERT_EQ(errorCodeOf(submit(submitParams("k1", taskJson(idOf(9), idOf(1009))))), "ok");
  EXPECT_EQ(last, first);
  EXPECT_EQ(state().tasks.size(), 1u);
  EXPECT_EQ(state().snapshotVersion, 1u);  // nothing committed
}

TEST_F(TaskSubmit, RefusalsComeInOrderAndCreateNothing) {
  ASSERT_EQ(errorCodeOf(submitTask(1)), "ok");  // task 1 exists now
  struct Case {
    std::string_view what;
    std::string params;
    std::string expected;
  };
  // An authority with every permission false and a policy digest of 64 'e'.
  const std::string auth = R"(,"orchestration_authority":{"agent_definition_id":")" + idOf(50) +
                           R"(","agent_definition_revision":1,"policy_digest":")" + std::string(64, 'e') +
                           R"(","permissions":{"workflow_catalog":false,"workflow_propose":false,"workflow_start":false,)"
                           R"("delegate_to_agent":false,"await_delegations":false,"request_human_input":false,)"
                           R"("publish_artifact":false,"report_checkpoint":false}})";
  std::string defaultAuth = auth;
  // With 64 'd' the authority gets past the PolicyDenied check that 64 'e' hits, so the later
  // cases reach the task's policy digest.
  defaultAuth.replace(defaultAuth.find(std::string(64, 'e')), 64, std::string(64, 'd'));
  std::string startAuth = defaultAuth;
  // 22 is the length of "workflow_start":false, replaced by the true form.
  startAuth.replace(startAuth.find(R"("workflow_start":false)"), 22, R"("workflow_start":true)");
  // Each case brings a fresh key and is refused at its own check, so all checks before it pass;
  // the timeout cases replace the 20 characters of "timeout_seconds":60.
  const std::vector<Case> cases = {
      {"terminal id of 31", submitParams("n1", taskJson(idOf(2), idOf(1002)), R"(,"zuza_session_id":")" +
                                                                                  std::string(kTerminal.substr(1)) + "\""),
       "invalid_parameters"},
      {"terminal id upper case",
       submitParams("n2", taskJson(idOf(2), idOf(1002)), R"(,"zuza_session_id":"0123456789ABCDEF0123456789abcdef")"),
       "invalid_parameters"},
      {"empty terminal id", submitParams("n3", taskJson(idOf(2), idOf(1002)), R"(,"zuza_session_id":"")"),
       "invalid_parameters"},
      {"a key holding a credential marker", submitParams("x-api-key=1", taskJson(idOf(2), idOf(1002))),
       expectedCode(Error::InvalidIdempotencyKey)},
      {"an empty key", submitParams("", taskJson(idOf(2), idOf(1002))), expectedCode(Error::InvalidIdempotencyKey)},
      {"no title", submitParams("n4", R"({"id":")" + idOf(2) + R"("})"), "invalid_parameters"},
      {"timeout 0", submitParams("n5", taskJson(idOf(2), idOf(1002)).replace(
                                           taskJson(idOf(2), idOf(1002)).find("\"timeout_seconds\":60"), 20,
                                           "\"timeout_seconds\":0")),
       expectedCode(Error::PolicyDenied)},
      {"timeout 86401", submitParams("n6", taskJson(idOf(2), idOf(1002)).replace(
                                               taskJson(idOf(2), idOf(1002)).find("\"timeout_seconds\":60"), 20,
                                               "\"timeout_seconds\":86401")),
       expectedCode(Error::PolicyDenied)},
      {"unknown parent", submitParams("n7", taskJson(idOf(2), idOf(1002), R"(,"parent_run_id":")" + idOf(77) + "\"")),
       expectedCode(Error::UnknownRun)},
      {"an existing task id under a new key", submitParams("n8", taskJson(idOf(1), idOf(1002))),
       expectedCode(Error::TaskIdentityConflict)},
      {"authority against another policy", submitParams("n9", taskJson(idOf(2), idOf(1002), auth)),
       expectedCode(Error::PolicyDenied)},
      {"the task's policy digest missing",
       submitParams("n10", taskJson(idOf(2), idOf(1002), defaultAuth)), expectedCode(Error::OrchestrationPolicyMismatch)},
      {"the task's policy digest another",
       submitParams("n11", taskJson(idOf(2), idOf(1002), defaultAuth + R"(,"policy_digest":")" +
                                                             std::string(64, 'e') + "\"")),
       expectedCode(Error::OrchestrationPolicyMismatch)},
      {"workflow start without a grant",
       submitParams("n12", taskJson(idOf(2), idOf(1002), startAuth + R"(,"policy_digest":")" +
                                                             std::string(64, 'd') + "\"")),
       expectedCode(Error::OrchestrationAuthorityMismatch)},
  };
  // After each refusal only the first admitted task, run and idempotency entry remain, and the
  // version is still 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorCodeOf(submit(c.params)), c.expected) << last;
    EXPECT_EQ(state().tasks.size(), 1u);
    EXPECT_EQ(state().runs.size(), 1u);
    EXPECT_EQ(state().idempotency.size(), 1u);
    EXPECT_EQ(state().snapshotVersion, 1u);
  }
}

TEST_F(TaskSubmit, TimeoutBoundsPass) {
  std::size_t n = 3;
  // 1 and 86400 pass where 0 and 86401 are refused, so the timeout bounds are inclusive.
  for (const std::string_view t : {"1", "86400"}) {
    std::string task = taskJson(idOf(n), idOf(1000 + n));
    task.replace(task.find("\"timeout_seconds\":60"), 20, "\"timeout_seconds\":" + std::string(t));
    EXPECT_EQ(errorCodeOf(submit(submitParams("t" + std::string(t), task))), "ok") << t << last;
    ++n;
  }
}

TEST_F(TaskSubmit, ParentRunsAreOneLevelDeepWithAtMostFourChildren) {
  ASSERT_EQ(errorCodeOf(submitTask(1)), "ok");
  // The parent is task 1's first run.
  const std::string parent = std::string(state().runs[0].id);
  const std::string child = R"(,"parent_run_id":")" + parent + "\"";
  // Tasks 2 to 5 are four children of the same parent.
  for (std::size_t n = 2; n <= 5; ++n) ASSERT_EQ(errorCodeOf(submitTask(n, child)), "ok") << last;
  // A fifth live child is refused.
  EXPECT_EQ(errorCodeOf(submitTask(6, child)), expectedCode(Error::ChildLimitExceeded));
  // A terminal child does not count.
  state().runs[1].state = RunState::Failed;
  EXPECT_EQ(errorCodeOf(submitTask(6, child)), "ok") << last;
  // A child of a child is refused.
  const std::string grandchild = R"(,"parent_run_id":")" + std::string(state().runs[2].id) + "\"";
  EXPECT_EQ(errorCodeOf(submitTask(7, grandchild)), expectedCode(Error::ChildDepthExceeded));
}

// A workflow run id that names no stored workflow run is admitted, and its
// run counts against a workflow limit of 1.
TEST_F(TaskSubmit, AWorkflowRunNotStoredIsAdmittedWithALimitOfOne) {
  // idOf(41) names no stored workflow run.
  const std::string inWorkflow = R"(,"workflow_run_id":")" + idOf(41) + "\"";
  ASSERT_EQ(errorCodeOf(submitTask(1, inWorkflow)), "ok") << last;
  ASSERT_EQ(state().runs.size(), 1u);
  EXPECT_EQ(state().runs[0].workflowRunId, idOf(41));
  const SchedulerSlot* slot = context.scheduler.find(state().runs[0].id);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->workflowLimit, 1u);
  EXPECT_EQ(slot->workflowRunId.view(), idOf(41));
}

TEST_F(TaskSubmit, OptionalNullsAndUnknownKeys) {
  // A null optional reads as absent, and an unknown key with nested content is ignored.
  EXPECT_EQ(errorCodeOf(submitTask(1, R"(,"crew_id":null,"later_field":{"x":[1]})")), "ok") << last;
  EXPECT_FALSE(state().runs[0].crewId);
}

TEST_F(TaskSubmit, AFullQueueRefusesNewKeys) {
  // Room for two queued tasks; the third is refused.
  context.scheduler.limits.maxQueuedTasks = 2;
  ASSERT_EQ(errorCodeOf(submitTask(1)), "ok");
  ASSERT_EQ(errorCodeOf(submitTask(2)), "ok");
  EXPECT_EQ(errorCodeOf(submitTask(3)), "queue_full");
  // The refused third task was not stored.
  EXPECT_EQ(state().tasks.size(), 2u);
}

TEST_F(TaskSubmit, ATerminalSessionStartsTheRunAtOnce) {
  const auto response = submitTask(1, "", R"(,"zuza_session_id":")" + std::string(kTerminal) + "\"");
  ASSERT_EQ(errorCodeOf(response), "ok") << last;
  const auto& run = *response.find("result")->find("run");
  EXPECT_EQ(run.find("state")->asString(), "working");
  EXPECT_EQ(run.find("zuza_session_id")->asString(), kTerminal);
  EXPECT_EQ(response.find("result")->find("task")->find("state")->asString(), "active");
  std::vector<std::string> summaries;
  for (const Event& e : state().events) summaries.push_back(e.summary);
  // One submission commits four events, in this order.
  EXPECT_EQ(summaries, (std::vector<std::string>{"task admitted", "run starting",
                                                  "terminal process identity persisted", "run working"}));
  // The third event records the terminal process identity.
  EXPECT_EQ(state().events[2].kind, EventKind::ProcessStarted);
  EXPECT_EQ(context.scheduler.find(run.find("id")->asString())->state, SchedulerSlotState::Started);
}

TEST_F(TaskSubmit, ATerminalSessionNeedsAnActivePlaceFirst) {
  const std::string terminal = R"(,"zuza_session_id":")" + std::string(kTerminal) + "\"";
  // Four terminal-bound runs in four workspaces fill the active limit.
  for (std::size_t n = 1; n <= 4; ++n) ASSERT_EQ(errorCodeOf(submitTask(n, "", terminal)), "ok") << last;
  EXPECT_EQ(errorCodeOf(submitTask(5, "", terminal)), expectedCode(Error::ActiveLimitReached));
  EXPECT_EQ(state().tasks.size(), 4u);
  // Without a terminal session the same task waits queued.
  ASSERT_EQ(errorCodeOf(submitTask(5)), "ok");
  EXPECT_EQ(state().runs.back().state, RunState::Queued);
}

TEST_F(TaskSubmit, ABusyWorkspaceRefusesTheTerminalBoundSubmission) {
  const std::string terminal = R"(,"zuza_session_id":")" + std::string(kTerminal) + "\"";
  // Task 1's run works in workspace idOf(1001).
  ASSERT_EQ(errorCodeOf(submitTask(1, "", terminal)), "ok");
  // Same workspace as task 1.
  EXPECT_EQ(errorCodeOf(submit(submitParams("k2", taskJson(idOf(2), idOf(1001)), terminal))),
            expectedCode(Error::RunBlocked));
}

// Attaching is one change: when its last step cannot be made (here the
// event sequence runs out on the move to working), the run, its task, the
// events and the run's slot are as they were, and an attach with room
// afterwards goes through from there.
TEST_F(TaskSubmit, AnAttachThatCannotFinishLeavesTheRunAsItWas) {
  ASSERT_EQ(errorCodeOf(submitTask(1)), "ok") << last;
  const std::string runId = state().runs.back().id;
  // The real next sequence, restored after the failed attempt.
  const std::uint64_t sequence = state().nextEventSequence;
  // Room for "run starting" and "terminal process identity persisted" only.
  state().nextEventSequence = std::numeric_limits<std::uint64_t>::max() - 2;
  // The whole document as text, to show the failed attach changed nothing.
  const std::string before = testing::wholeDocument(state());

  // Called directly, the attach starts the run, records its process identity, then fails on the
  // move to working.
  const auto attached = attachAgentTerminal(state(), context.scheduler, runId, kTerminal, testing::kDispatchNowMs);
  ASSERT_FALSE(attached);
  // Running out of event sequence is reported as StoreFull.
  EXPECT_EQ(attached.error(), Error::StoreFull);
  // The document, events and sequence counter included, matches the text taken before the attempt.
  EXPECT_EQ(testing::wholeDocument(state()), before);
  // The slot is still Queued, not Started.
  EXPECT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Queued);

  // With the real sequence back there is room for all three events.
  state().nextEventSequence = sequence;
  const auto retried = attachAgentTerminal(state(), context.scheduler, runId, kTerminal, testing::kDispatchNowMs);
  ASSERT_TRUE(retried) << errorName(retried.error());
  EXPECT_EQ(retried->state, RunState::Working);
  // Only the successful attach moves the slot to Started.
  EXPECT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Started);
}

}  // namespace
}  // namespace orvex::divida
