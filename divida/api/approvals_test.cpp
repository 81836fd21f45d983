// approval.resolve through the dispatcher over a real store: the params and
// their refusals, the error each failed check answers with the approval
// left pending, a repeat, and the hand-over to an agent: none without a
// pool or a live entry (the approval answers pending_delivery), a failed
// hand-over answered with the approval as stored, and a real shell-script
// agent that reads its answer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/state/testing/temp_dir.h"
#include "divida/runs/approval_resolution.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/testing/seeded_records.h"
#include "divida/runtime/acp_inbound.h"
#include "divida/runtime/testing/acp_test_support.h"
#include "divida/runtime/agent_pool.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/runtime_session_context.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Keeping the returned pointer in a namespace-scope constant registers the environment during
// static initialisation, before any test runs; [[maybe_unused]] stops the unread variable from
// warning.
[[maybe_unused]] auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

constexpr std::int64_t kNowMs = testing::kDispatchNowMs;
using testing::kProtocol;

using testing::canonicalId;

// Distinct canonicalId arguments give fixed, distinct ids. 599 and 502 are used below as ids no
// setup approval has.
const std::string kPlain = canonicalId(500), kBound = canonicalId(501);
const std::string kSession = canonicalId(600), kProcess = canonicalId(601);

class ApprovalResolve : public testing::DispatchTest {
 public:
  using DispatchTest::state;

  // Submits a task so a run exists, then stores a runtime session for it, in RequiresAction and
  // reported 5 s before now, and two pending approvals on that run. A failed ASSERT returns from
  // SetUp, and gtest then skips the test body.
  void SetUp() override {
    const auto submitted = call("task.submit", "{" + std::string(kProtocol) + R"(,"idempotency_key":"k1","task":)" +
                                                   testing::submittedTaskJson(1) + "}");
    ASSERT_EQ(errorCodeOf(submitted), "ok") << last;
    runId = submitted.find("result")->find("run")->find("id")->asString();

    state().runtimeSessions.push_back(testing::agentReportedSession(
        kSession, runId, kProcess, "s1", RuntimeSessionState::RequiresAction, kNowMs - 5000));

    Approval plain;
    plain.id = kPlain;
    plain.runId = runId;
    plain.actionKind = ApprovalActionKind::NetworkAccess;
    plain.normalizedTarget = "https://example.test";
    plain.payloadDigest = "payload-plain";
    plain.nonce = "nonce-plain";
    plain.runGeneration = 1;
    // The default policy digest and an expiry 300 s after now keep the approval valid unless a
    // case changes them.
    plain.policyDigest = context.defaultPolicyDigest;
    plain.requestedAtMs = kNowMs - 1000;
    plain.expiresAtMs = kNowMs + 300'000;
    state().approvals.push_back(plain);
    // Copying makes the bound approval differ only in id, nonce and runtimeDelivery, which targets
    // kSession and kProcess awaiting a decision. Its own nonce keeps one approval's params from
    // resolving the other.
    Approval bound = plain;
    bound.id = kBound;
    bound.nonce = "nonce-bound";
    bound.runtimeDelivery =
        RuntimeDelivery{kSession, kProcess, std::string(64, 'b'), RuntimeDeliveryState::AwaitingDecision, {}};
    state().approvals.push_back(bound);
  }

  // The members of a correct request for `id` (without the protocol pair).
  std::string paramsFor(const std::string& id, const std::string& decision = R"("approved")") {
    // Nonce and payload digest come from the stored approval, so params match whatever a test
    // stored; the nonce is dereferenced and must be set.
    const Approval& a = approval(id);
    return R"("approval_id":")" + id + R"(","decision":)" + decision + R"(,"actor":"operator","nonce":")" +
           *a.nonce + R"(","run_generation":1,"payload_digest":")" + a.payloadDigest + "\"";
  }
  json::Value resolve(const std::string& members) {
    return call("approval.resolve", "{" + std::string(kProtocol) + "," + members + "}");
  }

  const Approval& approval(const std::string& id) { return state().approvals[*findIndex<Approval>(state(), id)]; }
  divida::Run& run() { return state().runs[*findIndex<divida::Run>(state(), runId)]; }
  static const json::Value& answered(const json::Value& response) {
    return *response.find("result")->find("approval");
  }
  static std::string text(const json::Value& v, std::string_view key) { return v.find(key)->asString(); }

  std::string runId;
};

TEST_F(ApprovalResolve, ParamsThatDoNotDecodeOrFit) {
  struct Case {
    const char* name;
    std::string params;
    std::string code;
  };
  const std::string good = paramsFor(kPlain);
  const std::vector<Case> cases = {
      {"missing member", "{" + std::string(kProtocol) + R"(,"approval_id":")" + kPlain + "\"}", "invalid_parameters"},
      {"unknown decision", "{" + std::string(kProtocol) + "," + paramsFor(kPlain, R"("maybe")") + "}",
       "invalid_parameters"},
      {"decision out of range", "{" + std::string(kProtocol) + "," + paramsFor(kPlain, "5") + "}",
       "invalid_parameters"},
      {"protocol minor 2", R"({"protocol_major":1,"protocol_minor":2,)" + good + "}", "incompatible_protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorCodeOf(call("approval.resolve", c.params)), c.code) << last;
    EXPECT_EQ(approval(kPlain).decision, ApprovalDecision::Pending);
  }
}

TEST_F(ApprovalResolve, ResolvesOnceAndIsConsumed) {
  const std::size_t events = state().events.size();
  // A decision by index: 2 is "denied"; an unknown member is skipped.
  const auto response = resolve(paramsFor(kPlain, "2") + R"(,"comment":"ignored")");
  ASSERT_EQ(errorCodeOf(response), "ok") << last;
  const json::Value& a = answered(response);
  EXPECT_EQ(text(a, "decision"), "denied");
  EXPECT_EQ(text(a, "actor"), "operator");
  // Both times equal now because the plain approval has no runtime delivery, so the call that
  // resolves it also consumes it and adds exactly one event.
  EXPECT_EQ(a.find("resolved_at_ms")->numberText(), std::to_string(kNowMs));
  EXPECT_EQ(a.find("consumed_at_ms")->numberText(), std::to_string(kNowMs));
  EXPECT_EQ(a.find("workflow_proposal"), nullptr);  // absent keys are left out
  EXPECT_EQ(a.find("runtime_delivery"), nullptr);
  EXPECT_EQ(state().events.size(), events + 1);
  EXPECT_EQ(state().events.back().kind, EventKind::ApprovalResolved);

  // The two checks tie codeFor(ApprovalAlreadyConsumed) to the wire text approval_consumed.
  EXPECT_EQ(errorCodeOf(resolve(paramsFor(kPlain, "2"))), codeFor(Error::ApprovalAlreadyConsumed));
  EXPECT_EQ(errorCodeOf(resolve(paramsFor(kPlain, "2"))), "approval_consumed");
}

TEST_F(ApprovalResolve, RefusalsAnswerTheirErrorAndLeaveTheApprovalPending) {
  struct Case {
    const char* name;
    // Each case builds its params from the fixture, so it can change stored state first, as the
    // expiry and run-state cases do.
    std::function<std::string(ApprovalResolve&)> params;
    std::string code;
  };
  const auto replace = [](std::string params, const std::string& from, const std::string& to) {
    params.replace(params.find(from), from.size(), to);
    return params;
  };
  const std::vector<Case> cases = {
      {"decision pending", [](auto& t) { return t.paramsFor(kPlain, R"("pending")"); }, "runtime_failure"},
      {"no such approval", [&](auto& t) { return replace(t.paramsFor(kPlain), kPlain, canonicalId(599)); },
       "not_found"},
      {"wrong nonce", [&](auto& t) { return replace(t.paramsFor(kPlain), "nonce-plain", "nonce-other"); },
       "approval_binding_mismatch"},
      {"wrong generation",
       [&](auto& t) { return replace(t.paramsFor(kPlain), "\"run_generation\":1", "\"run_generation\":2"); },
       "approval_binding_mismatch"},
      {"wrong payload digest", [&](auto& t) { return replace(t.paramsFor(kPlain), "payload-plain", "payload-other"); },
       "approval_binding_mismatch"},
      {"expired, and wrongly bound",
       [&](auto& t) {
         // approvals[0] is the plain approval, pushed first in SetUp. An expiry equal to now
         // already counts as expired. approval_expired is expected although the nonce is wrong
         // too, so expiry is answered first.
         t.state().approvals[0].expiresAtMs = kNowMs;
         return replace(t.paramsFor(kPlain), "nonce-plain", "nonce-other");
       },
       "approval_expired"},
      {"run ended",
       [](auto& t) {
         // An ended run makes otherwise correct params fail the binding check.
         t.run().state = RunState::Failed;
         return t.paramsFor(kPlain);
       },
       "approval_binding_mismatch"},
      {"actor of 129 bytes",
       [&](auto& t) { return replace(t.paramsFor(kPlain), "\"operator\"", "\"" + std::string(129, 'a') + "\""); },
       "runtime_failure"},
      {"empty actor", [&](auto& t) { return replace(t.paramsFor(kPlain), "\"operator\"", "\"\""); },
       "runtime_failure"},
      {"actor with a tab", [&](auto& t) { return replace(t.paramsFor(kPlain), "\"operator\"", R"("op\terator")"); },
       "runtime_failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string params = c.params(*this);
    // The whole approvals vector must come back equal, not only the decision, and no event may be
    // added.
    const std::vector<Approval> before = state().approvals;
    const std::size_t events = state().events.size();
    const auto response = resolve(params);
    EXPECT_EQ(errorCodeOf(response), c.code) << last;
    EXPECT_EQ(state().approvals[0].decision, ApprovalDecision::Pending);
    EXPECT_EQ(state().approvals, before);
    EXPECT_EQ(state().events.size(), events);
    // Restores the expiry and the run state that some cases change, so each case starts from the
    // setup values.
    state().approvals[0].expiresAtMs = kNowMs + 300'000;
    run().state = RunState::Queued;
  }
  // An actor of 128 bytes is accepted.
  const auto response =
      resolve(replace(paramsFor(kPlain), "\"operator\"", "\"" + std::string(128, 'a') + "\""));
  EXPECT_EQ(errorCodeOf(response), "ok") << last;
}

TEST_F(ApprovalResolve, WithoutAPoolOrALiveEntryTheDecisionWaitsForDelivery) {
  // Without delivery the approval is resolved but not consumed: resolved_at_ms is set,
  // consumed_at_ms is absent, and the delivery state is stamped with now.
  const auto expectPendingDelivery = [&](const json::Value& response) {
    ASSERT_EQ(errorCodeOf(response), "ok") << last;
    const json::Value& a = answered(response);
    const json::Value& delivery = *a.find("runtime_delivery");
    EXPECT_EQ(text(delivery, "state"), "pending_delivery");
    EXPECT_EQ(delivery.find("updated_at_ms")->numberText(), std::to_string(kNowMs));
    EXPECT_EQ(a.find("resolved_at_ms")->numberText(), std::to_string(kNowMs));
    EXPECT_EQ(a.find("consumed_at_ms"), nullptr);
  };
  // A second bound approval under a new id, because the first resolve uses up kBound; it shares
  // the nonce, digest and delivery target.
  Approval second = approval(kBound);
  second.id = canonicalId(502);
  state().approvals.push_back(second);
  expectPendingDelivery(resolve(paramsFor(kBound)));

  // A pool with no live entry.
  context.agentPool = std::make_shared<AgentPool>();
  expectPendingDelivery(resolve(paramsFor(second.id)));
}

TEST_F(ApprovalResolve, AFailedHandOverIsAnsweredWithTheApprovalAsStored) {
  // The live entry serving the session is parked on delegations.
  context.agentPool = std::make_shared<AgentPool>();
  // Only the run, generation, runtime session and process ids are set, the ones the bound approval
  // names.
  auto entry = std::make_unique<AgentPoolEntry>();
  entry->session.runId = runId;
  entry->session.runGeneration = 1;
  entry->session.runtimeSessionId = kSession;
  entry->session.processInstanceId = kProcess;
  entry->delegationParked = true;
  context.agentPool->slots[0].entry = std::move(entry);
  context.agentPool->slots[0].owning = true;

  const auto response = resolve(paramsFor(kBound));
  ASSERT_EQ(errorCodeOf(response), "ok") << last;
  EXPECT_EQ(text(*answered(response).find("runtime_delivery"), "state"), "pending_delivery");
  EXPECT_EQ(approval(kBound).decision, ApprovalDecision::Approved);
}

// A real agent asks; its request is bound and becomes an approval; the
// client approves and the agent reads the chosen option at once.
TEST_F(ApprovalResolve, TheAgentReadsTheDecisionAtOnce) {
  testing::TempDir dir;
  PosixIo io;
  // The agent sends one session/request_permission line with request id 9 and a single allow_once
  // option. Its shell then writes the first line it receives to the answers file and sleeps,
  // keeping the process alive.
  auto client = testing::spawnReadyShellAgent(
      io, dir.path(),
      R"({"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":{"sessionId":"s1",)"
      R"("subject":{"type":"tool_call","toolCall":{"kind":"fetch"}},"options":[)"
      R"({"optionId":"ok","name":"Ok","kind":"allow_once"}]}})"
      "\n",
      "head -n 1 > '" + dir / "answers" + "'; exec sleep 60");
  ASSERT_TRUE(client);
  // Reads the request with a 10 s deadline; it must become exactly one observation on the first
  // session.
  ASSERT_TRUE(handleAcpInbound(*client, monotonicMs(io) + 10'000));
  ASSERT_EQ(client->sessions[0].observations.size(), 1u);
  ObservationBody body = client->sessions[0].observations[0].body;
  // Network access is never allowed as such; the approval is stored the
  // way the pump stores one it may ask.
  body.approvalActionKind = ApprovalActionKind::FileMutation;

  // The run waits for approval and started 5 s ago. The live owning entry on slot 2 matches the
  // session, backend session s1 and the default policy digest.
  run().state = RunState::WaitingForApproval;
  run().startedAtMs = kNowMs - 5000;
  context.agentPool = std::make_shared<AgentPool>();
  auto owned = std::make_unique<AgentPoolEntry>();
  AgentPoolEntry& entry = *owned;
  // The entry keeps a pointer to the local io.
  entry.io = &io;
  entry.session.runId = runId;
  entry.session.runGeneration = 1;
  entry.session.runtimeSessionId = kSession;
  entry.session.processInstanceId = kProcess;
  entry.backendId = "test-agent";
  entry.policyDigest = context.defaultPolicyDigest;
  entry.launchDigest = std::string(64, 'a');
  entry.negotiatedProtocolVersion = 1;
  entry.boundBackendSessionId = "s1";
  entry.client = std::move(client);
  context.agentPool->slots[2].entry = std::move(owned);
  context.agentPool->slots[2].owning = true;

  // The binding ties request id 9 on the client to an id and digest derived from the session
  // context and observation. The stored approval carries that id, which the resolve below names.
  const RuntimeSessionContext ctx = runtimeSessionContextOf(entry, state());
  const auto binding = permissionBindingIdForContext(ctx, body);
  ASSERT_TRUE(binding);
  ASSERT_TRUE(bindPermissionRequest(*entry.client, AcpRequestId(std::int64_t{9}), binding->bindingId,
                                    binding->bindingDigest));
  const auto stored = requestRuntimeApproval(ctx, body, kNowMs - 100);
  ASSERT_TRUE(stored && *stored);

  // With a live entry the decision is delivered and consumed at now, and the run returns to
  // Working.
  const auto response = resolve(paramsFor(binding->bindingId));
  ASSERT_EQ(errorCodeOf(response), "ok") << last;
  const json::Value& a = answered(response);
  EXPECT_EQ(text(*a.find("runtime_delivery"), "state"), "delivered");
  EXPECT_EQ(a.find("consumed_at_ms")->numberText(), std::to_string(kNowMs));
  EXPECT_EQ(run().state, RunState::Working);

  // Waits for one line in the answers file: a JSON-RPC result for id 9 selecting option ok.
  EXPECT_EQ(testing::awaitFileLines(dir / "answers", 1), R"({"jsonrpc":"2.0","id":9,"result":{"outcome":{"outcome":"selected","optionId":"ok"}}})" "\n");
  // Ends the entry and its client while io and dir are still in scope.
  context.agentPool.reset();
}

}  // namespace
}  // namespace orvex::divida
