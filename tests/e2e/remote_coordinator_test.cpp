// The coordinating daemon of remote execution as its client sees it, the
// test playing the executing side with hand-written observations: a run
// submitted for a remote host is bound to the policy the daemon reports,
// attached and observed in order (a resend is a replay, a skipped sequence
// a gap), until the agent's end of turn succeeds the run; the store is
// then checked by the independent checker.
#include <gtest/gtest.h>

#include <string>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/live_daemon.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

// The run that task.submit derives from the key "k1".
constexpr std::string_view kRunId = "3608f66e-1810-5452-bd87-693400e6c009";

// The fixed numbers given to `idOf` keep the ids of host, source, epoch, session and process
// distinct from each other and from the task, workspace and credential ids below.
std::string idOf(int n) { return numberedId(static_cast<std::uint64_t>(n)); }
// These constants are shared by the bind, identity and observe parameters, so every call names the
// same binding.
const std::string kHost = idOf(800);
const std::string kSource = idOf(801);
const std::string kEpoch = idOf(802);
const std::string kSession = idOf(301);
const std::string kProcess = idOf(401);

// The task runs on a `remote_host` computer with `kHost`; the key "k1" gives the run `kRunId`.
std::string submitParams() {
  return (R"("idempotency_key":"k1","task":{"id":")" + idOf(1) +
                         R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
                         R"("kind":"shared_project","root_path":"/w","generation":1},"title":"t","workspace_id":")" +
                         idOf(1001) + R"(","request":"r","computer":{"kind":"remote_host","remote_host_id":")" +
                         kHost + R"("},"standing_spec_generation":1,"created_at_ms":1,"timeout_seconds":60})");
}

// The credential binding names the same task, run, workspace, host and session as submit and bind.
// Its profile (500, revision 1) and agent definition (600, revision 2) must match `bindParams`.
std::string applyParams() {
  const std::string record =
      R"({"id":")" + idOf(901) + R"(","dimensions":{"credential_profile_id":")" + idOf(500) +
      R"(","credential_profile_revision":1,"account_alias":"team","agent_definition_id":")" + idOf(600) +
      R"(","agent_definition_revision":2,"room_id":")" + idOf(700) + R"(","thread_id":")" + idOf(701) +
      R"(","task_id":")" + idOf(1) + R"(","run_id":")" + std::string(kRunId) + R"(","workspace_id":")" + idOf(1001) +
      R"(","execution_host_id":")" + kHost + R"(","runtime_session_link_id":")" + kSession +
      R"(","provider_kind":"anthropic"},"selection_source":"agent_default",)"
      R"("budget_decision":{"state":"allowed","evidence_kind":"usage_ledger","freshness":"fresh",)"
      R"("observed_at_ms":100,"evaluated_at_ms":200},"decision_reason_code":"budget.ok","resolved_at_ms":300})";
  return R"("idempotency_key":"b1","record":)" + record;
}

// `policyDigest` must be the one `runtime.capabilities` reports. The binding also carries run
// generation 1, the session and process ids, and the coordinator's installation id.
std::string bindParams(const std::string& policyDigest) {
  return (R"("binding":{"coordinator_id":")" + std::string(kInstallationId) +
                         R"(","execution_source_id":")" + kSource + R"(","execution_epoch":")" + kEpoch +
                         R"(","execution_host_id":")" + kHost + R"(","run_id":")" + std::string(kRunId) +
                         R"(","run_generation":1,"runtime_session_id":")" + kSession +
                         R"(","process_instance_id":")" + kProcess + R"(","backend_id":"scripted",)"
                         R"("agent_definition_id":")" + idOf(600) +
                         R"(","agent_definition_revision":2,"credential_profile_id":")" + idOf(500) +
                         R"(","credential_profile_revision":1,"policy_digest":")" + policyDigest +
                         R"(","acp_protocol_version":1,"terminal_mode":"zuza_owned"})");
}

// These are the identity members shared by attach and observe, ending with the binding digest that
// bind returned.
std::string identity(const std::string& digest) {
  return R"("run_id":")" + std::string(kRunId) + R"(","run_generation":1,"runtime_session_id":")" + kSession +
         R"(","process_instance_id":")" + kProcess + R"(","execution_source_id":")" + kSource +
         R"(","execution_epoch":")" + kEpoch + R"(","execution_binding_digest":")" + digest + "\"";
}

// "backend-1" here is the backend session that `kMessage` and `kEndTurn` refer to.
std::string attachParams(const std::string& digest) {
  return (identity(digest) +
                         R"(,"backend_session_id":"backend-1","capability_snapshot":{"executable_version":"1.0",)"
                         R"("protocol_version":1,"sessions":true,"supports_resume":false,"supports_close":true,)"
                         R"("structured_messages":true,"plans":false,"tools":true,"permissions":true,"usage":false,)"
                         R"("cancellation":true,"terminal_mode":"zuza_owned","credential_scope":"process",)"
                         R"("multiplexing":false})");
}

// Only `sequence` and `body` vary, so two calls with equal arguments send identical events, which
// is what makes a resend a replay.
std::string observeParams(const std::string& digest, int sequence, const std::string& body) {
  return (R"("event":{"sequence":)" + std::to_string(sequence) + R"(,"source_id":")" + kSource +
                         R"(","stream_epoch":")" + kEpoch + R"(","coordinator_id":")" +
                         std::string(kInstallationId) + R"(","run_id":")" + std::string(kRunId) +
                         R"(","run_generation":1,"runtime_session_id":")" + kSession +
                         R"(","process_instance_id":")" + kProcess + R"(","execution_binding_digest":")" + digest +
                         R"(","observed_at_ms":5,"observation":)" + body + "}");
}

const std::string kMessage =
    R"({"kind":"agent_message","backend_session_id":"backend-1","stable_id":"m1","revision_or_offset":1,)"
    R"("text":"hello","message_mutation":"append"})";
// The agent becoming idle with stop reason `end_turn` is what moves the run to succeeded.
const std::string kEndTurn =
    R"({"kind":"state","backend_session_id":"backend-1","state":"idle","stop_reason":"end_turn"})";

class RemoteCoordinatorE2eTest : public DaemonE2eTest {};

TEST_F(RemoteCoordinatorE2eTest, BoundRunIsObservedInOrderUntilItSucceeds) {
  // The daemon keeps its store under `root()/s` and writes its stderr to `root()/stderr`.
  LiveDaemon daemon(liveDaemonOptions(serveArgs((root() / "s").string()), root() / "stderr"));
  ASSERT_TRUE(daemon.started());
  // The run has to be submitted and its credentials applied before it can be bound.
  ASSERT_EQ(daemon.call("task.submit", submitParams()).errorCode(), "ok");
  ASSERT_EQ(daemon.call("credential_binding.apply", applyParams()).errorCode(), "ok");
  const json::Value capabilities = daemon.resultOf("runtime.capabilities");
  // Taking the digest from the daemon makes the binding match the policy it enforces.
  const std::string policyDigest = textOf(&capabilities, "policy_digest");

  const Line bound = daemon.call("runtime.remote.bind", bindParams(policyDigest));
  ASSERT_EQ(bound.errorCode(), "ok") << bound.text;
  // Every later call must present this digest.
  const std::string digest = textOf(bound.result(), "execution_binding_digest");
  EXPECT_EQ(textOf(bound.result()->find("run"), "state"), "working");
  // The session's pool key digest equals the binding digest.
  EXPECT_EQ(textOf(bound.result()->find("session"), "pool_key_digest"), digest);

  ASSERT_EQ(daemon.call("runtime.remote.attach", attachParams(digest)).errorCode(), "ok");
  const Line first = daemon.call("runtime.remote.observe", observeParams(digest, 1, kMessage));
  ASSERT_EQ(first.errorCode(), "ok") << first.text;
  // Sequence 1 is new, so it is not a replay, and the cursor moves from nothing to 1.
  EXPECT_FALSE(first.result()->find("replayed")->asBool());
  EXPECT_EQ(first.result()->find("session")->find("execution_cursor")->numberText(), "1");

  // The identical event under sequence 1 is answered as a replay.
  const Line again = daemon.call("runtime.remote.observe", observeParams(digest, 1, kMessage));
  ASSERT_EQ(again.errorCode(), "ok") << again.text;
  EXPECT_TRUE(again.result()->find("replayed")->asBool());
  // Sequence 3 while the cursor stands at 1 skips 2, so it is refused with -32072.
  EXPECT_NE(daemon.call("runtime.remote.observe", observeParams(digest, 3, kMessage)).text.find(R"("code":-32072)"),
            std::string::npos);

  // Sequence 2 is still accepted after the refused 3, showing the gap moved nothing; the end of
  // turn takes the cursor to 2.
  const Line ended = daemon.call("runtime.remote.observe", observeParams(digest, 2, kEndTurn));
  ASSERT_EQ(ended.errorCode(), "ok") << ended.text;
  EXPECT_EQ(textOf(ended.result()->find("run"), "state"), "succeeded");
  EXPECT_EQ(ended.result()->find("session")->find("execution_cursor")->numberText(), "2");
  // The daemon must exit 0; its stderr is shown if it does not.
  EXPECT_EQ(daemon.finish(), 0) << daemon.stderrText();
  // The store is checked only after the daemon has finished.
  expectValidStore(root() / "s");
}

}  // namespace
}  // namespace orvex::e2e
