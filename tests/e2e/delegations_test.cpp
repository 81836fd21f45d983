// Delegations as a client sees them: a workflow attachment that lets agent
// 600 delegate, a parent task whose run carries that agent's authority and
// its credential binding; then delegation.submit answers the offered
// delegation, the same line replays it, delegation.list shows it, and all
// of it survives the daemon being killed, the store passing the
// independent checker.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/support/process.h"
#include "tests/support/live_daemon.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

// nameBasedUuid("delegation", "d1") and the destination thread derived
// from it.
constexpr std::string_view kDelegationId = "e9bdc263-8f83-58f0-9286-5ecb6941487c";
constexpr std::string_view kDestinationThreadId = "3bc4227f-0dbc-5ba7-bb71-cc3bbdf89148";
// The run that task.submit derives from the key "k1".
constexpr std::string_view kRunId = "3608f66e-1810-5452-bd87-693400e6c009";

// Every helper passes the same small numbers here, so idOf(600) in the attachment, the task's
// authority and the credential binding all name one agent, and idOf(1) one attachment and one
// task.
std::string idOf(int n) { return numberedId(static_cast<std::uint64_t>(n)); }

// Step "a" runs an agent, or with `delegating` hands the work to agent 800
// in room 801, joined "all".
std::string definitionParams(bool delegating = false) {
  // The delegating step names agent 800 and room 801, the only pair the attachment allows and the
  // task's delegation grant covers; both branches end in a comma because the text is spliced in
  // before "depends_on".
  const std::string step =
      delegating ? R"("kind":"delegate_to_agent","destination_agent_id":")" + idOf(800) +
                       R"(","destination_room_id":")" + idOf(801) + R"(","join_policy":"all",)"
                 : std::string(R"("kind":"run_agent",)");
  // Definition 300 at revision 1 is what the attachment and workflow.start refer to, so changing
  // its id or revision breaks both.
  return R"("idempotency_key":"w1","record":{"id":")" + idOf(300) + R"(","revision":1,"name":"build","steps":[{"id":"a",)" +
         step + R"("depends_on":[],"title":"do a","maximum_attempts":1}],"maximum_concurrent_runs":1,)"
         R"("timeout_seconds":60,"updated_at_ms":1000})";
}

// Agent 600 may invoke it, and delegate to agent 800 in room 801.
std::string attachmentParams() {
  // Binds agent 600 at revision 2 to workflow 300 revision 1 with agent_may_invoke authority, and
  // limits delegation to agent 800 in room 801; the digest is any 64-character value.
  return R"("idempotency_key":"a1","record":{"id":")" + idOf(1) + R"(","revision":1,"agent_definition_id":")" +
         idOf(600) + R"(","agent_definition_revision":2,"workflow_definition_id":")" + idOf(300) +
         R"(","workflow_definition_revision":1,"display_name":"Build","intent_description":"builds",)"
         R"("trigger_kinds":["manual"],"invocation_authority":"agent_may_invoke","input_schema_json":"{}",)"
         R"("input_schema_digest":")" + std::string(64, 'a') +
         R"(","maximum_concurrent_invocations":1,"timeout_seconds":60,"allowed_delegate_agent_ids":[")" + idOf(800) +
         R"("],"allowed_destination_room_ids":[")" + idOf(801) + R"("],"enabled":true,"created_at_ms":5})";
}

// `inWorkflow`: task members spliced in after the authority.
std::string submitTaskParams(const std::string& policyDigest, const std::string& inWorkflow = "") {
  // The authority repeats what the attachment grants: agent 600 revision 2, the delegate_to_agent
  // permission, a grant on attachment 1, and one delegation grant for 800 in 801 whose credential
  // default names profile 551. The same policyDigest goes here and on the task itself.
  const std::string authority =
      R"({"agent_definition_id":")" + idOf(600) + R"(","agent_definition_revision":2,"policy_digest":")" +
      policyDigest + R"(","permissions":{"delegate_to_agent":true},"workflow_grants":[{"attachment_id":")" + idOf(1) +
      R"(","attachment_revision":1,"authority":"agent_may_invoke"}],"delegation_grants":[{"destination_agent_id":")" +
      idOf(800) + R"(","destination_room_id":")" + idOf(801) +
      R"(","credential_default":{"agent_definition_revision":1,"credential_profile_id":")" + idOf(551) +
      R"(","credential_profile_revision":1,"account_alias":"team","provider_kind":"anthropic"}}]})";
  // The key "k1" fixes the run id kRunId that the binding and the delegation name, so changing it
  // breaks both. inWorkflow is appended just before the task's closing brace, so it must start
  // with a comma.
  return R"("idempotency_key":"k1","task":{"id":")" + idOf(1) +
         R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
         R"("kind":"shared_project","root_path":"/w","generation":1},"title":"t","workspace_id":")" +
         idOf(1001) +
         R"(","request":"r","computer":{"kind":"local"},"standing_spec_generation":1,"created_at_ms":1,)"
         R"("timeout_seconds":60,"policy_digest":")" + policyDigest + R"(","orchestration_authority":)" + authority +
         inWorkflow + "}";
}

// `inWorkflow`: dimensions spliced in after the provider.
std::string bindingParams(const std::string& inWorkflow = "") {
  // The binding places run kRunId in room 700 and thread 701, the source room and thread the
  // delegation is submitted from; inWorkflow lands inside "dimensions", after provider_kind.
  return R"("idempotency_key":"b1","record":{"id":")" + idOf(901) + R"(","dimensions":{"credential_profile_id":")" +
         idOf(500) + R"(","credential_profile_revision":1,"account_alias":"team","agent_definition_id":")" + idOf(600) +
         R"(","agent_definition_revision":2,"room_id":")" + idOf(700) + R"(","thread_id":")" + idOf(701) +
         R"(","task_id":")" + idOf(1) + R"(","run_id":")" + std::string(kRunId) + R"(","workspace_id":")" +
         idOf(1001) + R"(","execution_host_id":")" + std::string(kInstallationId) +
         R"(","provider_kind":"anthropic")" + inWorkflow + R"(},"selection_source":"agent_default",)"
         R"("budget_decision":{"state":"allowed","evidence_kind":"usage_ledger","freshness":"fresh",)"
         R"("observed_at_ms":100,"evaluated_at_ms":200},"decision_reason_code":"budget.ok","resolved_at_ms":300})";
}

// `inWorkflow`: members spliced in after the parent run's generation.
std::string submitDelegationParams(const std::string& inWorkflow = "") {
  // Submits from room 700 and thread 701 to agent 800 in room 801 for parent run kRunId at
  // generation 1; the key "d1" is what kDelegationId is derived from, so resending this text
  // replays rather than creating a second delegation.
  return R"("source_room_id":")" + idOf(700) + R"(","source_thread_id":")" + idOf(701) +
         R"(","destination_room_id":")" + idOf(801) + R"(","destination_agent_id":")" + idOf(800) +
         R"(","parent_run_id":")" + std::string(kRunId) +
         R"(","parent_run_generation":1)" + inWorkflow + R"(,"context":{"objective":"Run the suite","digest":")" + std::string(64, 'c') +
         R"("},"join_policy":"all","cancellation_policy":"cancel","idempotency_key":"d1")";
}

// On text that does not parse, the failure is recorded and an empty Value is returned, so the
// caller's find("result") check fails instead of crashing.
json::Value parse(const std::string& text) {
  auto value = json::parse(text, json::ParseOptions{});
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value{};
}

class DelegationsE2eTest : public DaemonE2eTest {
 protected:
  // Runs the daemon as a one-shot process on state directory "s", feeding `input` as its whole
  // standard input; the test then reads the collected output.
  ProcessResult serve(std::string input) const {
    ProcessOptions options = daemonOptions(serveArgs("s"));
    options.stdinText = std::move(input);
    return runProcess(std::move(options));
  }
};

TEST_F(DelegationsE2eTest, ASubmittedDelegationReplaysIsListedAndSurvivesAKill) {
  // Keeps delegation.list's answer from "result" on, so the restarted daemon's answer can be
  // compared byte for byte even though its request id differs.
  std::string listed;
  {
    LiveDaemon daemon(liveDaemonOptions(serveArgs((root() / "s").string()), root() / "s.stderr"));
    ASSERT_TRUE(daemon.started());
    // The definition comes first because the attachment refers to definition 300 revision 1.
    ASSERT_EQ(daemon.call("workflow.apply", definitionParams()).errorCode(), "ok");
    ASSERT_EQ(daemon.call("workflow_attachment.apply", attachmentParams()).errorCode(), "ok");
    // The digest is read from the running daemon so the task's authority matches the policy it is
    // judged against.
    const json::Value capabilities = daemon.resultOf("runtime.capabilities");
    const std::string policyDigest(capabilities.find("policy_digest")->asString());
    const Line task = daemon.call("task.submit", submitTaskParams(policyDigest));
    ASSERT_EQ(task.errorCode(), "ok") << task.text;
    // Applied after the task because its dimensions name task 1 and run kRunId.
    const Line binding = daemon.call("credential_binding.apply", bindingParams());
    ASSERT_EQ(binding.errorCode(), "ok") << binding.text;

    const Line submitted = daemon.call("delegation.submit", submitDelegationParams());
    ASSERT_EQ(submitted.errorCode(), "ok") << submitted.text;
    const json::Value* delegation = submitted.result()->find("delegation");
    EXPECT_EQ(delegation->find("id")->asString(), kDelegationId);
    EXPECT_EQ(delegation->find("destination_thread_id")->asString(), kDestinationThreadId);
    EXPECT_EQ(delegation->find("state")->asString(), "offered");
    EXPECT_FALSE(submitted.result()->find("replayed")->asBool());

    // The same line again: the same delegation, replayed.
    const Line again = daemon.call("delegation.submit", submitDelegationParams());
    ASSERT_EQ(again.errorCode(), "ok") << again.text;
    // The replay must return the whole delegation unchanged, not just the same id.
    EXPECT_EQ(*again.result()->find("delegation"), *delegation);
    EXPECT_TRUE(again.result()->find("replayed")->asBool());

    const Line list = daemon.call("delegation.list");
    ASSERT_EQ(list.errorCode(), "ok") << list.text;
    const auto& delegations = list.result()->find("delegations")->asArray();
    ASSERT_EQ(delegations.size(), 1u) << list.text;
    EXPECT_EQ(delegations[0], *delegation);
    // No join exists because nothing called delegation.await.
    EXPECT_TRUE(list.result()->find("joins")->asArray().empty());
    listed = list.text.substr(list.text.find(R"("result")"));
    ::kill(daemon.pid(), SIGKILL);
  }

  // The restarted daemon loads the store cleanly, lists the same, and still
  // replays the key.
  const ProcessResult restarted =
      serve(requestLine(1, "delegation.list") + requestLine(2, "delegation.submit", submitDelegationParams()));
  // The one-shot daemon must load the killed store and exit 0 once its input ends.
  ASSERT_TRUE(restarted.exited(0)) << restarted.err;
  const auto answers = splitLines(restarted.out);
  ASSERT_EQ(answers.size(), 2u) << restarted.out;
  // Compares from "result" onward, which leaves out the request id; everything after it must match
  // what the killed daemon listed.
  EXPECT_EQ(answers[0].substr(answers[0].find(R"("result")")), listed);
  const json::Value replay = parse(answers[1]);
  ASSERT_NE(replay.find("result"), nullptr) << answers[1];
  EXPECT_EQ(replay.find("result")->find("delegation")->find("id")->asString(), kDelegationId);
  // The replay flag after the restart shows that the idempotency record for "d1" survived the
  // kill.
  EXPECT_TRUE(replay.find("result")->find("replayed")->asBool());
  expectValidStore(root() / "s");
}

// A workflow run started by its definition has no attachment to authorise
// a delegation for its delegating step: the submission is refused before
// anything changes, and the daemon starts again on the store. Committed,
// it would have left a store that no later start-up loads.
TEST_F(DelegationsE2eTest, AStepOfAWorkflowRunStartedByDefinitionIsNotDelegatedAndTheStoreStillLoads) {
  {
    LiveDaemon daemon(liveDaemonOptions(serveArgs((root() / "s").string()), root() / "s.stderr"));
    ASSERT_TRUE(daemon.started());
    // With delegating set, step "a" is a delegate_to_agent step; the attachment is applied but the
    // run below is started from the definition, not through it.
    ASSERT_EQ(daemon.call("workflow.apply", definitionParams(true)).errorCode(), "ok");
    ASSERT_EQ(daemon.call("workflow_attachment.apply", attachmentParams()).errorCode(), "ok");
    const Line started = daemon.call("workflow.start", R"("idempotency_key":"s1","definition_id":")" + idOf(300) +
                                                           R"(","definition_revision":1)");
    ASSERT_EQ(started.errorCode(), "ok") << started.text;
    const json::Value* workflowRun = started.result()->find("run");
    // A run started from its definition carries no attachment_id, which is what leaves the
    // delegating step without authority.
    ASSERT_EQ(workflowRun->find("attachment_id"), nullptr) << started.text;
    const std::string workflowRunId(workflowRun->find("id")->asString());

    const json::Value capabilities = daemon.resultOf("runtime.capabilities");
    const std::string policyDigest(capabilities.find("policy_digest")->asString());
    // Starts with a comma because it is spliced into the task, the binding's dimensions and the
    // delegation submission.
    const std::string inWorkflow = R"(,"workflow_run_id":")" + workflowRunId + "\"";
    const Line task = daemon.call("task.submit", submitTaskParams(policyDigest, inWorkflow));
    ASSERT_EQ(task.errorCode(), "ok") << task.text;
    // The binding's dimensions also name the workflow definition and run, matching the task that
    // now belongs to the workflow run.
    const Line binding = daemon.call(
        "credential_binding.apply", bindingParams(R"(,"workflow_definition_id":")" + idOf(300) +
                                                  R"(","workflow_definition_revision":1)" + inWorkflow));
    ASSERT_EQ(binding.errorCode(), "ok") << binding.text;
    // Cuts each answer at "result" so two workflow.list answers with different request ids can be
    // compared.
    const auto resultOf = [](const Line& line) { return line.text.substr(line.text.find(R"("result")")); };
    // Snapshot taken before the refused submission, to show afterwards that no workflow state
    // changed.
    const std::string before = resultOf(daemon.call("workflow.list"));

    const Line submitted =
        daemon.call("delegation.submit", submitDelegationParams(inWorkflow + R"(,"workflow_step_id":"a")"));
    // The refusal must be policy_denied, and its text must carry the numeric code -32050.
    EXPECT_EQ(submitted.errorCode(), "policy_denied") << submitted.text;
    EXPECT_NE(submitted.text.find("-32050"), std::string::npos) << submitted.text;
    const Line list = daemon.call("delegation.list");
    ASSERT_EQ(list.errorCode(), "ok") << list.text;
    EXPECT_TRUE(list.result()->find("delegations")->asArray().empty()) << list.text;
    // An identical workflow.list shows that the refusal committed nothing to the workflow run.
    EXPECT_EQ(resultOf(daemon.call("workflow.list")), before);
    // Unlike the first test, this daemon is stopped cleanly and must exit 0.
    EXPECT_EQ(daemon.finish(), 0);
  }
  // A second start on the same store must load it and still list no delegations.
  const ProcessResult restarted = serve(requestLine(1, "delegation.list"));
  ASSERT_TRUE(restarted.exited(0)) << restarted.err;
  EXPECT_NE(restarted.out.find(R"("delegations":[])"), std::string::npos) << restarted.out;
  expectValidStore(root() / "s");
}

}  // namespace
}  // namespace orvex::e2e
