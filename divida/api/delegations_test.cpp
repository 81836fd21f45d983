// delegation.submit, delegation.get and delegation.list through the
// dispatcher, over a real store set up as a client would: a workflow
// attachment that lets agent 600 delegate, a parent task whose run carries
// that agent's authority, and the run's credential binding. The request
// digest against one Python computes, replays, conflicts across receipt
// kinds, and every refusal with its code, each leaving the whole state
// document as it was.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "common/records/record_writer.h"
#include "common/uuid.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/api/testing/python_digest.h"
#include "divida/base/ids.h"
#include "divida/delegation/delegation_submit.h"
#include "divida/state/commit_check.h"
#include "divida/state/testing/workflow_records.h"

namespace orvex::divida {
namespace {

using testing::idOf;
using testing::pythonSha256;

// idOf builds each id from a number. The constants name the parent's agent, the destinations it
// may pick, and the rooms and thread of the source.
const std::string kAgent = idOf(600);        // the parent run's agent
const std::string kDestination = idOf(800);  // granted and allowed
const std::string kOtherDestination = idOf(802);
// Listed in every attachment's allowed delegates but absent from the authority's grants, so naming
// it is refused for lack of a grant.
const std::string kUngranted = idOf(803);    // allowed, never granted
const std::string kRoom = idOf(801);
const std::string kSourceRoom = idOf(700);
const std::string kSourceThread = idOf(701);
const std::string kBindingId = idOf(901);
// The context digest in every submit below and in the digest test.
const std::string kContextDigest = std::string(64, 'c');

// Credential profile n carries id idOf(550 + n), so profile(1) gives idOf(551), which the submit
// test reads back as the destination's credential default.
CredentialProfileSnapshot profile(std::uint64_t n) {
  CredentialProfileSnapshot p;
  p.agentDefinitionRevision = 1;
  p.credentialProfileId = idOf(550 + n);
  p.credentialProfileRevision = 1;
  p.accountAlias = "team";
  p.providerKind = ProviderKind::Anthropic;
  return p;
}

// An attachment that lets kAgent delegate to four agents, itself among them, so that delegating to
// itself reaches the cycle check instead of failing as not allowed. It allows one room and depth
// 2, with fan-out and specialist limits from the caller.
WorkflowAttachment delegatingAttachment(std::size_t n, std::uint32_t fanOut, std::uint32_t specialists) {
  WorkflowAttachment a = testing::workflowAttachment(1, n);
  a.agentDefinitionId = kAgent;
  a.agentDefinitionRevision = 2;
  a.allowedDelegateAgentIds = {kDestination, kOtherDestination, kUngranted, kAgent};
  a.allowedDestinationRoomIds = {kRoom};
  a.maximumDelegationDepth = 2;
  a.maximumDelegationFanOut = fanOut;
  a.maximumSpecialistConcurrency = specialists;
  return a;
}

// A step that delegates to kDestination in kRoom, joined "all".
WorkflowStep delegateStep(std::string id, std::vector<std::string> dependsOn = {}) {
  // Starts from the shared test step and turns it into a delegation step with a fixed destination,
  // room and join policy; the submits for steps must match these.
  WorkflowStep s = testing::workflowStep(std::move(id), std::move(dependsOn));
  s.kind = StepKind::DelegateToAgent;
  s.destinationAgentId = kDestination;
  s.destinationRoomId = kRoom;
  s.joinPolicy = JoinPolicy::All;
  return s;
}

OrchestrationAuthority parentAuthority() {
  OrchestrationAuthority a;
  a.agentDefinitionId = kAgent;
  a.agentDefinitionRevision = 2;
  // Matches the policy_digest that submitParent sends with the task.
  a.policyDigest = std::string(64, 'd');
  a.permissions.delegateToAgent = true;
  // Attachment 2 is granted too and also allows the destinations; the
  // smaller id, 1, authorises.
  a.workflowGrants = {{idOf(2), 1, InvocationAuthority::AgentMayInvoke},
                      {idOf(1), 1, InvocationAuthority::AgentMayInvoke}};
  // The grants name kDestination, kOtherDestination and kAgent itself, each in kRoom, but not
  // kUngranted or any other room, which gives the two "without a grant" refusals.
  a.delegationGrants = {{kDestination, kRoom, profile(1)}, {kOtherDestination, kRoom, profile(2)},
                        {kAgent, kRoom, profile(3)}};
  return a;
}

// The members of a submit's params, in the order written; a case replaces
// or (with an empty value) drops members.
using Members = std::vector<std::pair<std::string, std::string>>;

// Wraps the text in quotes without escaping, so callers pass text that is already valid inside a
// JSON string.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A complete valid submit from task 1's run at generation 1 under "all", with the given key; the
// refusal cases change one or two of these.
Members baseMembers(const std::string& key) {
  return {{"protocol_major", "1"},
          {"protocol_minor", "1"},
          {"source_room_id", quoted(kSourceRoom)},
          {"source_thread_id", quoted(kSourceThread)},
          {"destination_room_id", quoted(kRoom)},
          {"destination_agent_id", quoted(kDestination)},
          {"parent_run_id", quoted(testing::submittedRunId(1))},
          {"parent_run_generation", "1"},
          {"context", R"({"objective":"Build it","digest":")" + kContextDigest + "\"}"},
          {"join_policy", quoted("all")},
          {"cancellation_policy", quoted("cancel")},
          {"idempotency_key", quoted(key)}};
}

// A change whose name exists replaces that member in place and keeps the order; an unknown name is
// appended. An empty value drops the member when writing, so {{"context", ""}} sends no context
// and {{"deadline_ms", "5"}} adds one at the end. Changes apply in turn, so a later change to the
// same name wins.
std::string paramsOf(Members members, const Members& changes = {}) {
  for (const auto& [name, value] : changes) {
    auto at = std::ranges::find(members, name, &std::pair<std::string, std::string>::first);
    if (at == members.end()) {
      members.emplace_back(name, value);
    } else {
      at->second = value;
    }
  }
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (value.empty()) continue;
    // out starts as "{", so a comma is written only once a member has been written.
    if (out.size() > 1) out += ",";
    out += quoted(name) + ":" + value;
  }
  return out + "}";
}

std::string submitParams(const std::string& key, const Members& changes = {}) {
  return paramsOf(baseMembers(key), changes);
}

class Delegations : public testing::DispatchTest {
 protected:
  // The definition holds delegation steps d1 and d2, with d2 depending on d1. Attachment 1 allows
  // fan-out 2 and three specialists, attachment 2 allows five of each, and task 1's run becomes
  // the parent.
  Delegations() {
    state().workflowDefinitions.push_back(testing::workflowDefinition({delegateStep("d1"), delegateStep("d2", {"d1"})}));
    state().workflowAttachments.push_back(delegatingAttachment(1, 2, 3));
    state().workflowAttachments.push_back(delegatingAttachment(2, 5, 5));
    submitParent(1);
  }

  // Task n's run, with the parent authority and its credential binding,
  // optionally working for a workflow run.
  void submitParent(std::size_t n, const std::optional<std::string>& workflowRunId = std::nullopt) {
    std::string extra = R"(,"policy_digest":")" + std::string(64, 'd') + R"(","orchestration_authority":)" +
                        records::toJson(parentAuthority(), records::AbsentKeys::Omitted);
    if (workflowRunId) extra += R"(,"workflow_run_id":")" + *workflowRunId + "\"";
    const std::string key = "k" + std::to_string(n);
    EXPECT_EQ(errorCodeOf(call("task.submit", R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":")" + key +
                                              R"(","task":)" + testing::submittedTaskJson(n, extra) + "}")),
              "ok")
        << last;
    CredentialBinding binding = testing::submittedRunBinding(n);
    // A run working for a workflow run carries the workflow's definition (idOf(300), revision 1)
    // and run in its binding dimensions.
    if (workflowRunId) {
      binding.dimensions.workflowDefinitionId = idOf(300);
      binding.dimensions.workflowDefinitionRevision = 1;
      binding.dimensions.workflowRunId = workflowRunId;
    }
    EXPECT_EQ(errorCodeOf(call("credential_binding.apply", R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"b)" +
                                                               std::to_string(n) + R"(","record":)" +
                                                               records::toJson(binding, records::AbsentKeys::Omitted) + "}")),
              "ok")
        << last;
  }

  // Starts the workflow run of key "w1" (`how`: through the attachment or
  // by the definition) and answers its id.
  std::string startWorkflow(const std::string& how) {
    EXPECT_EQ(errorCodeOf(call("workflow.start",
                               R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"w1",)" + how + "}")),
              "ok")
        << last;
    // Answers the newest workflow run's id, or an empty string when the start stored none.
    return state().workflowRuns.empty() ? std::string() : state().workflowRuns.back().id;
  }

  json::Value submit(const std::string& params) { return call("delegation.submit", params); }
  static const json::Value& delegationOf(const json::Value& r) { return *r.find("result")->find("delegation"); }
  static bool replayed(const json::Value& r) { return r.find("result")->find("replayed")->asBool(); }
  static std::string text(const json::Value* v) { return v == nullptr ? "<absent>" : std::string(v->asString()); }
  // Task 1's run was the first stored, so it sits at index 0.
  orvex::divida::Run& parentRun() { return state().runs[0]; }
};

// The digest is the SHA-256 of compact JSON with the request's params under "params" and the
// caller's authority under "authority". The same text hashed by Python must give the same value,
// quote, tab and newline escapes included.
TEST(DelegationSubmitDigest, IsTheHashOfTheParamsAndTheCallerAsCompactText) {
  DelegationSubmitParams p;
  p.protocolMajor = 1;
  p.protocolMinor = 0;
  p.sourceRoomId = kSourceRoom;
  p.sourceThreadId = kSourceThread;
  p.destinationRoomId = kRoom;
  p.destinationAgentId = kDestination;
  p.parentRunId = idOf(5);
  p.parentRunGeneration = 3;
  p.context.objective = "say \"hi\"\tthen\nstop";
  p.context.constraints = {"c1"};
  p.context.digest = kContextDigest;
  p.joinPolicy = JoinPolicy::Quorum;
  p.quorumRequired = 2;
  p.cancellationPolicy = CancellationPolicy::Detach;
  // The value is written as given, negative included; the digest does not check it.
  p.deadlineMs = -5;
  p.idempotencyKey = "d1";
  // Absent optional members (the parent task, the workflow binding and
  // inside the context) are left out; defaulted ones are written.
  const std::string params =
      R"({"protocol_major":1,"protocol_minor":0,"source_room_id":")" + kSourceRoom + R"(","source_thread_id":")" +
      kSourceThread + R"(","destination_room_id":")" + kRoom + R"(","destination_agent_id":")" + kDestination +
      R"(","parent_run_id":")" + idOf(5) +
      R"(","parent_run_generation":3,"context":{"objective":"say \"hi\"\tthen\nstop","acceptance_criteria":[],)"
      R"("selected_message_ids":[],"artifact_ids":[],"constraints":["c1"],"digest":")" +
      kContextDigest +
      R"("},"join_policy":"quorum","quorum_required":2,"cancellation_policy":"detach",)"
      R"("credential_policy":"destination_default","deadline_ms":-5,"idempotency_key":"d1"})";
  // With no caller, the authority holds only an empty ancestor list.
  EXPECT_EQ(delegationSubmitRequestDigest(p, nullptr),
            pythonSha256(R"({"params":)" + params + R"(,"authority":{"ancestor_agent_ids":[]}})"));
  const DelegationCallerAuthority tool{kAgent};
  // With a caller, source_agent_id is written before ancestor_agent_ids, and the digest changes.
  EXPECT_EQ(delegationSubmitRequestDigest(p, &tool),
            pythonSha256(R"({"params":)" + params + R"(,"authority":{"source_agent_id":")" + kAgent +
                         R"(","ancestor_agent_ids":[]}})"));
}

TEST_F(Delegations, ASubmitStoresAnOfferedDelegationUnderTheKeysId) {
  const std::size_t eventsBefore = state().events.size();
  const json::Value response = submit(submitParams("d1"));
  ASSERT_EQ(errorCodeOf(response), "ok") << last;
  EXPECT_FALSE(replayed(response));
  const json::Value& d = delegationOf(response);
  // The delegation's id is derived from the idempotency key alone, so a repeat of the key names
  // the same delegation.
  const std::string id = nameBasedUuid("d1", kNsDelegation);
  // Pins the derived id to a fixed text, so any change in how it is derived shows here.
  EXPECT_EQ(id, "e9bdc263-8f83-58f0-9286-5ecb6941487c");
  EXPECT_EQ(text(d.find("id")), id);
  // The destination thread is derived in turn from the delegation id.
  EXPECT_EQ(text(d.find("destination_thread_id")), nameBasedUuid(id, kNsDelegationDestinationThread));
  EXPECT_EQ(text(d.find("state")), "offered");
  EXPECT_EQ(text(d.find("source_agent_id")), kAgent);
  // The parent run has no delegation above it, so the new one is at depth 1 with the source agent
  // as its only ancestor.
  EXPECT_EQ(d.find("depth")->numberText(), "1");
  ASSERT_EQ(d.find("ancestor_agent_ids")->asArray().size(), 1u);
  EXPECT_EQ(d.find("ancestor_agent_ids")->asArray()[0].asString(), kAgent);
  EXPECT_EQ(text(d.find("parent_credential_binding_id")), kBindingId);
  // The smallest granted attachment that allows the destination gives the
  // limits.
  EXPECT_EQ(text(d.find("authority_attachment_id")), idOf(1));
  // Three is attachment 1's specialist limit; attachment 2 would have given five.
  EXPECT_EQ(d.find("specialist_concurrency_limit")->numberText(), "3");
  // The grant for kDestination carries profile(1), whose id is idOf(551).
  EXPECT_EQ(text(d.find("destination_credential_default")->find("credential_profile_id")), idOf(551));
  EXPECT_EQ(d.find("created_at_ms")->numberText(), std::to_string(testing::kDispatchNowMs));
  // Absent optional members are left out of the answer.
  EXPECT_EQ(d.find("parent_task_id"), nullptr);
  EXPECT_EQ(d.find("deadline_ms"), nullptr);
  // No member of the raw answer text is written as null.
  EXPECT_EQ(last.find("null"), std::string::npos) << last;

  ASSERT_EQ(state().delegations.size(), 1u);
  EXPECT_FALSE(state().delegations[0].parentTaskId.has_value());
  ASSERT_EQ(state().events.size(), eventsBefore + 1);
  const Event& event = state().events.back();
  EXPECT_EQ(event.summary, kDelegationAdmittedSummary);
  EXPECT_EQ(event.kind, EventKind::DelegationChanged);
  EXPECT_EQ(event.delegationId, id);
  // The admission event is caused by the parent run.
  EXPECT_EQ(event.causationId, testing::submittedRunId(1));
  const OrchestrationReceipt& receipt = state().orchestrationReceipts.back();
  EXPECT_EQ(receipt.key, "d1");
  EXPECT_EQ(receipt.kind, OrchestrationReceiptKind::Delegation);
  EXPECT_EQ(receipt.entityId, id);
  // Receipt, delegation and event are committed together, and that commit loads.
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

TEST_F(Delegations, ARepeatReplaysTheDelegationAsItNowStands) {
  ASSERT_EQ(errorCodeOf(submit(submitParams("d1"))), "ok") << last;
  const std::string first = last;
  const std::string before = testing::wholeDocument(state());
  json::Value again = submit(submitParams("d1"));
  ASSERT_EQ(errorCodeOf(again), "ok") << last;
  EXPECT_TRUE(replayed(again));
  // A replay adds no event and commits nothing, so the whole document is unchanged.
  EXPECT_EQ(testing::wholeDocument(state()), before);  // no event, no commit

  // The receipt is looked up before the parent run: a repeat after the
  // run ended still replays, with the delegation as it now stands.
  parentRun().state = RunState::Succeeded;
  state().delegations[0].state = DelegationState::Running;
  again = submit(submitParams("d1"));
  ASSERT_EQ(errorCodeOf(again), "ok") << last;
  EXPECT_TRUE(replayed(again));
  EXPECT_EQ(text(delegationOf(again).find("state")), "running");

  // A repeat whose checks of the request itself fail is refused first.
  EXPECT_EQ(errorCodeOf(submit(submitParams("d1", {{"parent_run_generation", "0"}}))),
            codeFor(Error::InvalidDelegation));
}

TEST_F(Delegations, AKeyServesOneRequestOfOneOperation) {
  ASSERT_EQ(errorCodeOf(submit(submitParams("d1"))), "ok") << last;
  const std::string before = testing::wholeDocument(state());
  struct Case {
    std::string what;
    std::string method;
    std::string params;
  };
  // The key d1 is reused with one thing different in each case. The protocol minor counts as part
  // of the request, an optional member added counts, another destination counts, and the same key
  // used by workflow.start conflicts across operations.
  const std::vector<Case> cases = {
      {"another protocol minor", "delegation.submit", submitParams("d1", {{"protocol_minor", "0"}})},
      {"an optional member added", "delegation.submit", submitParams("d1", {{"deadline_ms", "5"}})},
      {"another destination", "delegation.submit", submitParams("d1", {{"destination_agent_id", quoted(kOtherDestination)}})},
      {"a workflow start", "workflow.start",
       R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"d1","attachment_id":")" + idOf(1) +
           R"(","attachment_revision":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorCodeOf(call(c.method, c.params)), "idempotency_conflict") << c.what << ": " << last;
    EXPECT_EQ(testing::wholeDocument(state()), before) << c.what;
  }
  // And the other way: a key a workflow start used first.
  ASSERT_EQ(errorCodeOf(call("workflow.start", R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"w1",)"
                                               R"("attachment_id":")" + idOf(1) + R"(","attachment_revision":1})")),
            "ok")
      << last;
  const std::string afterStart = testing::wholeDocument(state());
  EXPECT_EQ(errorCodeOf(submit(submitParams("w1"))), "idempotency_conflict") << last;
  EXPECT_EQ(testing::wholeDocument(state()), afterStart);
}

TEST_F(Delegations, RefusalsComeWithTheirCodesAndChangeNothing) {
  // Artifacts and an upper-case id: the context's own checks.
  const auto withContext = [](const std::string& extra) {
    return R"({"objective":"Build it","digest":")" + kContextDigest + "\"" + extra + "}";
  };
  struct Case {
    std::string what;
    Members changes;
    Error expected;
  };
  // Every case sends key "r1", which no case ever stores because each one is refused, so no replay
  // can answer first. The cases cover in turn the key, the request's own checks, the context, the
  // parent run, the grants, credential inheritance and cycles.
  const std::vector<Case> cases = {
      {"a key with a control byte", {{"idempotency_key", quoted("d\\u0001")}}, Error::InvalidIdempotencyKey},
      {"a source room in upper case", {{"source_room_id", quoted("ABCDEF00-0000-4000-8000-000000000000")}},
       Error::InvalidDelegation},
      {"generation 0", {{"parent_run_generation", "0"}}, Error::InvalidDelegation},
      {"a parent task that is no id", {{"parent_task_id", quoted("t")}}, Error::InvalidDelegation},
      {"an empty step id", {{"workflow_step_id", quoted("")}}, Error::InvalidDelegation},
      {"quorum without a count", {{"join_policy", quoted("quorum")}}, Error::InvalidDelegation},
      {"quorum of 65", {{"join_policy", quoted("quorum")}, {"quorum_required", "65"}}, Error::InvalidDelegation},
      {"all with a count", {{"quorum_required", "2"}}, Error::InvalidDelegation},
      {"a selected message", {{"context", withContext(R"(,"selected_message_ids":["m"])")}},
       Error::InvalidDelegationContext},
      {"an artifact listed twice", {{"context", withContext(R"(,"artifact_ids":[")" + idOf(1) + R"(",")" + idOf(1) + "\"]")}},
       Error::DuplicateIdentifier},
      {"an unknown parent run", {{"parent_run_id", quoted(idOf(77))}}, Error::UnknownRun},
      {"a stale generation", {{"parent_run_generation", "2"}}, Error::StaleRunGeneration},
      {"another task", {{"parent_task_id", quoted(idOf(2))}}, Error::DelegationParentMismatch},
      {"another workspace", {{"context", withContext(R"(,"repository_or_workspace_id":")" + idOf(2) + "\"")}},
       Error::DelegationWorkspaceMismatch},
      {"an unknown artifact", {{"context", withContext(R"(,"artifact_ids":[")" + idOf(3) + "\"]")}},
       Error::UnknownArtifact},
      {"another source thread", {{"source_thread_id", quoted(idOf(702))}}, Error::DelegationParentMismatch},
      {"a workflow run the parent has not", {{"workflow_run_id", quoted(idOf(40))}}, Error::DelegationParentMismatch},
      {"an agent without a grant", {{"destination_agent_id", quoted(kUngranted)}}, Error::DelegationAuthorityDenied},
      {"a room without a grant", {{"destination_room_id", quoted(idOf(804))}}, Error::DelegationAuthorityDenied},
      {"inheriting the parent's credentials", {{"credential_policy", quoted("inherit_parent")}},
       Error::CredentialInheritanceDenied},
      {"delegating to itself", {{"destination_agent_id", quoted(kAgent)}}, Error::DelegationCycle},
      {"a step without a workflow run", {{"workflow_step_id", quoted("a")}}, Error::DelegationParentMismatch},
  };
  for (const Case& c : cases) {
    const std::string before = testing::wholeDocument(state());
    EXPECT_EQ(errorCodeOf(submit(submitParams("r1", c.changes))), codeFor(c.expected)) << c.what << ": " << last;
    EXPECT_EQ(testing::wholeDocument(state()), before) << c.what;
  }

  // Params that do not decode never reach the handler.
  EXPECT_EQ(errorCodeOf(submit(submitParams("r1", {{"join_policy", quoted("some")}}))), "invalid_parameters");
  EXPECT_EQ(errorCodeOf(submit(submitParams("r1", {{"context", ""}}))), "invalid_parameters");
  EXPECT_EQ(errorCodeOf(submit(submitParams("r1", {{"protocol_minor", "2"}}))), "incompatible_protocol");

  // A parent run that is cancelling still delegates; a finished one not.
  parentRun().state = RunState::Cancelling;
  EXPECT_EQ(errorCodeOf(submit(submitParams("r2"))), "ok") << last;
  // A finished parent refuses, with the code for terminal runs.
  parentRun().state = RunState::Succeeded;
  EXPECT_EQ(errorCodeOf(submit(submitParams("r3"))), codeFor(Error::TerminalRunImmutable));
}

// Attachment 1 allows a fan-out of two, so two open delegations from the same parent run fill it
// whatever their destinations.
TEST_F(Delegations, OpenSiblingsOfTheSameGenerationCountAgainstTheFanOut) {
  ASSERT_EQ(errorCodeOf(submit(submitParams("f1"))), "ok") << last;
  ASSERT_EQ(errorCodeOf(submit(submitParams("f2", {{"destination_agent_id", quoted(kOtherDestination)}}))), "ok")
      << last;
  const std::string before = testing::wholeDocument(state());
  // f3 is refused before anything is written.
  EXPECT_EQ(errorCodeOf(submit(submitParams("f3"))), codeFor(Error::DelegationFanOutExceeded));
  EXPECT_EQ(testing::wholeDocument(state()), before);
  // An ended sibling no longer counts. (A sibling of another generation
  // cannot be stored: a run keeps its generation, and the loader holds
  // every delegation to its parent run's.)
  state().delegations[0].state = DelegationState::Completed;
  state().delegations[0].completedAtMs = testing::kDispatchNowMs;
  EXPECT_EQ(errorCodeOf(submit(submitParams("f3"))), "ok") << last;
}

TEST_F(Delegations, ADelegationForAWorkflowStepIsOneTheStepCanTake) {
  // The workflow run is started through attachment 1 under key w1.
  const std::string workflowRunId =
      startWorkflow(R"("attachment_id":")" + idOf(1) + R"(","attachment_revision":1)");
  // Task 2's run works for that workflow run, with the workflow dimensions in its binding.
  submitParent(2, workflowRunId);
  // Submits from task 2's run for the given step; more is appended after the fixed changes, so an
  // entry in more overrides them, and {{"workflow_step_id", ""}} drops the step.
  const auto forStep = [&](const std::string& key, const std::string& step, const Members& more = {}) {
    Members changes = {{"parent_run_id", quoted(testing::submittedRunId(2))},
                       {"workflow_run_id", quoted(workflowRunId)},
                       {"workflow_step_id", quoted(step)}};
    changes.insert(changes.end(), more.begin(), more.end());
    return submitParams(key, changes);
  };
  struct Case {
    std::string what;
    std::string params;
    Error expected;
  };
  const std::vector<Case> refusals = {
      {"a step still blocked", forStep("s1", "d2"), Error::InvalidWorkflowStepTransition},
      {"a step the definition lacks", forStep("s1", "zz"), Error::UnknownWorkflowStep},
      {"another destination than the step's", forStep("s1", "d1", {{"destination_agent_id", quoted(kOtherDestination)}}),
       Error::DelegationAuthorityDenied},
      {"another join policy than the step's", forStep("s1", "d1", {{"join_policy", quoted("any")}}),
       Error::DelegationAuthorityDenied},
      {"the parent's workflow run left out", submitParams("s1", {{"parent_run_id", quoted(testing::submittedRunId(2))}}),
       Error::DelegationParentMismatch},
      // No step could ever take it, and the store would not load again.
      {"the step left out", forStep("s1", "d1", {{"workflow_step_id", ""}}), Error::UnknownWorkflowStep},
  };
  for (const Case& c : refusals) {
    const std::string before = testing::wholeDocument(state());
    EXPECT_EQ(errorCodeOf(submit(c.params)), codeFor(c.expected)) << c.what << ": " << last;
    EXPECT_EQ(testing::wholeDocument(state()), before) << c.what;
  }

  // Taken: the step pass binds the step run in the same request.
  ASSERT_EQ(errorCodeOf(submit(forStep("s1", "d1"))), "ok") << last;
  const std::string id = nameBasedUuid("s1", kNsDelegation);
  const auto stepRun = std::ranges::find(state().workflowStepRuns, std::string("d1"), &WorkflowStepRun::stepId);
  ASSERT_NE(stepRun, state().workflowStepRuns.end());
  EXPECT_EQ(stepRun->delegationIds, std::vector<std::string>{id});
  // The step run is queued and holds exactly the one new delegation.
  EXPECT_EQ(stepRun->state, StepRunState::Queued);
  EXPECT_TRUE(testing::newestCommitLoads(f));

  // A second delegation for the bound step would never be taken.
  const std::string before = testing::wholeDocument(state());
  // Step d1 already holds a delegation; a second one, even to the step's own destination,
  // conflicts.
  EXPECT_EQ(errorCodeOf(submit(forStep("s2", "d1", {{"destination_agent_id", quoted(kDestination)}}))),
            codeFor(Error::WorkflowStepBindingConflict));
  EXPECT_EQ(testing::wholeDocument(state()), before);
  // Nor one for a step of a run waiting for approval.
  state().workflowRuns[0].state = WorkflowRunState::WaitingForApproval;
  EXPECT_EQ(errorCodeOf(submit(forStep("s3", "d2"))), codeFor(Error::InvalidWorkflowStepTransition));
}

// A workflow run started by its definition has no attachment to authorise
// a delegation for one of its steps: refused before anything changes,
// where taking an attachment from the grants instead would commit a store
// that cannot load.
TEST_F(Delegations, AStepOfAWorkflowRunStartedByDefinitionCannotBeDelegated) {
  const std::string workflowRunId = startWorkflow(R"("definition_id":")" + idOf(300) + R"(","definition_revision":1)");
  // A run started by definition stores no attachment id.
  ASSERT_FALSE(state().workflowRuns[0].attachmentId);
  submitParent(2, workflowRunId);
  const std::string before = testing::wholeDocument(state());
  EXPECT_EQ(errorCodeOf(submit(submitParams("s1", {{"parent_run_id", quoted(testing::submittedRunId(2))},
                                                   {"workflow_run_id", quoted(workflowRunId)},
                                                   {"workflow_step_id", quoted("d1")}}))),
            codeFor(Error::DelegationAuthorityDenied))
      << last;
  EXPECT_EQ(testing::wholeDocument(state()), before);
  // Nothing was committed by the refusal, and the newest commit, the parent's binding, still
  // loads.
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

TEST_F(Delegations, AFullStoreRefusesNewDelegationsYetReplaysStoredOnes) {
  ASSERT_EQ(errorCodeOf(submit(submitParams("d1"))), "ok") << last;
  // Receipts of another operation up to the bound: attachment 1 applied
  // under other keys.
  const std::size_t receipts = state().orchestrationReceipts.size();
  // Filler receipts of the workflow attachment kind, for attachment 1 at revision 1; each gets its
  // own key in the loop below.
  OrchestrationReceipt filler{"", OrchestrationReceiptKind::WorkflowAttachment, idOf(1), 1, std::string(64, 'a'),
                              std::nullopt};
  // Fills the receipt list up to kMaxOrchestrationReceipts.
  while (state().orchestrationReceipts.size() < kMaxOrchestrationReceipts) {
    filler.key = "fill-" + std::to_string(state().orchestrationReceipts.size());
    state().orchestrationReceipts.push_back(filler);
  }
  // A store exactly at the bound still loads.
  EXPECT_EQ(describeLoadRefusal(testing::wholeDocument(state()), state().installationId), std::nullopt);
  // A new delegation needs a new receipt, so it is refused; replaying d1 needs none, so it still
  // answers.
  EXPECT_EQ(errorCodeOf(submit(submitParams("d2"))), "resource_limit");
  const json::Value again = submit(submitParams("d1"));
  ASSERT_EQ(errorCodeOf(again), "ok") << last;
  EXPECT_TRUE(replayed(again));

  // Delegations up to the bound, ended, of another run: copies of one the
  // handler made for that run, each under the id and destination thread it
  // derives from a key of its own. The one before the bound is taken, the
  // next refused.
  state().orchestrationReceipts.resize(receipts);
  submitParent(2);
  ASSERT_EQ(errorCodeOf(submit(submitParams("e0", {{"parent_run_id", quoted(testing::submittedRunId(2))}}))), "ok")
      << last;
  Delegation& made = state().delegations.back();
  // Ended at its own creation time, so it counts neither against any fan-out nor as open.
  made.state = DelegationState::Completed;
  made.completedAtMs = made.createdAtMs;
  Delegation ended = made;
  // Copies e0 up to one short of kMaxDelegations. Each copy's id comes from key "e" plus the
  // current count, and its destination thread from that id, so no two collide.
  while (state().delegations.size() < kMaxDelegations - 1) {
    ended.id = nameBasedUuid("e" + std::to_string(state().delegations.size()), kNsDelegation);
    ended.destinationThreadId = nameBasedUuid(ended.id, kNsDelegationDestinationThread);
    state().delegations.push_back(ended);
  }
  // d3 from task 1's run takes the last place, bringing the count to exactly the bound, and the
  // commit still loads.
  EXPECT_EQ(errorCodeOf(submit(submitParams("d3"))), "ok") << last;
  EXPECT_EQ(state().delegations.size(), kMaxDelegations);
  EXPECT_TRUE(testing::newestCommitLoads(f));
  // delegations[0] is d1. Cancelling it leaves d3 as run 1's only open delegation, so the fan-out
  // has room and d4 can be refused only by the delegation bound.
  state().delegations[0].state = DelegationState::Cancelled;  // the fan-out has room
  state().delegations[0].completedAtMs = state().delegations[0].createdAtMs;
  EXPECT_EQ(errorCodeOf(submit(submitParams("d4"))), "resource_limit");
}

TEST_F(Delegations, GetAnswersOneDelegationByItsId) {
  ASSERT_EQ(errorCodeOf(submit(submitParams("d1"))), "ok") << last;
  const std::string id = nameBasedUuid("d1", kNsDelegation);
  const json::Value got = call("delegation.get", R"({"protocol_major":1,"protocol_minor":1,"id":")" + id + "\"}");
  ASSERT_EQ(errorCodeOf(got), "ok") << last;
  EXPECT_EQ(text(got.find("result")->find("delegation")->find("id")), id);
  // Get is a read, so its answer carries no replayed member.
  EXPECT_EQ(got.find("result")->find("replayed"), nullptr);

  std::string upper = id;
  // Upper-casing gives a well-formed id in the wrong case; it is refused as invalid rather than
  // looked up.
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // An upper-case id and an unknown member are invalid, a null id is invalid, and a well-formed
  // but unknown id is not found.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("id":")" + upper + "\"", "invalid_parameters"},
      {R"("id":")" + idOf(5) + "\"", "not_found"},
      {R"("id":null)", "invalid_parameters"},
      {R"("x":1)", "invalid_parameters"},
  };
  for (const auto& [members, code] : cases) {
    EXPECT_EQ(errorCodeOf(call("delegation.get", R"({"protocol_major":1,"protocol_minor":1,)" + members + "}")), code)
        << members;
  }
}

TEST_F(Delegations, ListFiltersDelegationsAndBoundsBothArrays) {
  const std::string base = R"({"protocol_major":1,"protocol_minor":1)";
  const auto list = [&](const std::string& members) { return call("delegation.list", base + members + "}"); };
  // A state without delegations or joins answers two empty arrays.
  ASSERT_EQ(errorCodeOf(list("")), "ok") << last;
  // With nothing stored, both arrays are present and empty rather than omitted.
  EXPECT_NE(last.find(R"("result":{"delegations":[],"joins":[]})"), std::string::npos) << last;

  ASSERT_EQ(errorCodeOf(submit(submitParams("l1"))), "ok") << last;
  ASSERT_EQ(errorCodeOf(submit(submitParams("l2", {{"destination_agent_id", quoted(kOtherDestination)}}))), "ok");
  // Set directly, so the state filter has one match.
  state().delegations[1].state = DelegationState::Queued;
  // Two joins, one of another run: only a parent run filter applies to them.
  DelegationJoin join;
  join.id = idOf(60);
  join.parentRunId = testing::submittedRunId(1);
  join.parentRunGeneration = 1;
  state().delegationJoins.push_back(join);
  join.id = idOf(61);
  join.parentRunId = idOf(62);
  state().delegationJoins.push_back(join);

  const auto ids = [](const json::Value& response, std::string_view member) {
    std::vector<std::string> out;
    for (const json::Value& v : response.find("result")->find(member)->asArray()) out.emplace_back(v.find("id")->asString());
    return out;
  };
  const std::string first = nameBasedUuid("l1", kNsDelegation), second = nameBasedUuid("l2", kNsDelegation);
  struct Case {
    std::string members;
    std::vector<std::string> delegations, joins;
  };
  // maximum_records caps each array on its own, so 1 keeps the first delegation and the first
  // join. The state and room filters apply only to delegations, while parent_run_id filters both;
  // a null filter counts as absent.
  const std::vector<Case> cases = {
      {"", {first, second}, {idOf(60), idOf(61)}},
      {R"(,"maximum_records":1)", {first}, {idOf(60)}},
      {R"(,"state":"queued")", {second}, {idOf(60), idOf(61)}},
      {R"(,"state":"queued","destination_room_id":")" + idOf(5) + "\"", {}, {idOf(60), idOf(61)}},
      {R"(,"parent_run_id":")" + testing::submittedRunId(1) + "\"", {first, second}, {idOf(60)}},
      {R"(,"parent_run_id":")" + idOf(62) + "\"", {}, {idOf(61)}},
      {R"(,"state":null,"parent_run_id":null,"destination_room_id":null)", {first, second}, {idOf(60), idOf(61)}},
  };
  for (const Case& c : cases) {
    const json::Value response = list(c.members);
    ASSERT_EQ(errorCodeOf(response), "ok") << c.members << ": " << last;
    EXPECT_EQ(ids(response, "delegations"), c.delegations) << c.members;
    EXPECT_EQ(ids(response, "joins"), c.joins) << c.members;
  }
  // Limits of 0 and 101 are refused, and so is a null limit, unlike the null filters above. State
  // names are case-sensitive, and the id filters must be well-formed.
  for (const std::string members : {R"(,"maximum_records":0)", R"(,"maximum_records":101)",
                                    R"(,"maximum_records":null)", R"(,"state":"Queued")",
                                    R"(,"parent_run_id":"x")", R"(,"destination_room_id":"x")"}) {
    EXPECT_EQ(errorCodeOf(list(members)), "invalid_parameters") << members;
  }
  EXPECT_EQ(errorCodeOf(call("delegation.list", R"({"protocol_major":1,"protocol_minor":2})")), "incompatible_protocol");
}

}  // namespace
}  // namespace orvex::divida
