// workflow.start through the dispatcher, over a real store: a start through
// an attachment and by definition, its request digest against one computed
// by sha256sum, the replay by key, the concurrency limit freed by a
// finished run, and every refusal with its code, each changing nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/posix/child_process.h"
#include "common/uuid.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/state/testing/workflow_records.h"
#include "divida/base/ids.h"
#include "divida/orchestration/workflow_runs.h"
#include "divida/orchestration/workflow_start.h"
#include "divida/records/orchestration/workflow_attachment.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {
namespace {

using testing::idOf;

// SHA-256 of `text` as the sha256sum program computes it.
std::string sha256sum(const std::string& text) {
  // Runs the sha256sum program found on the search path, with text fed on its standard input. Its
  // output begins with the 64 hex digits of the digest, and only those are kept.
  ChildOptions options;
  options.argv = {"sha256sum"};
  options.searchPath = true;
  options.input = text;
  auto ran = runChild(options);
  // A missing program or a non-zero exit fails the current test here. The empty string returned
  // below then cannot match any digest the caller compares it with.
  EXPECT_TRUE(ran && ran->exitedWith(0));
  return ran ? ran->output.substr(0, 64) : std::string();
}

// The stored definition and attachment that the fixture seeds, and that every start in these tests
// names.
const std::string kDefinitionId = idOf(300);
const std::string kAttachmentId = idOf(1);

// Forwards to the shared record helper, so steps are built the same way across these tests.
WorkflowStep step(std::string id, std::vector<std::string> dependsOn = {}) {
  return testing::workflowStep(std::move(id), std::move(dependsOn));
}

// Steps "a" then "b" depending on "a".
WorkflowDefinition definition() { return testing::workflowDefinition({step("a"), step("b", {"a"})}); }

// The seeded attachment comes from the shared helper. The refusal cases below change its trigger
// kinds or its enabled flag to reach policy_denied.
WorkflowAttachment attachment() { return testing::workflowAttachment(); }

// The params of a start through the attachment under key "k1"; `extra`
// members are spliced in before the closing brace.
std::string throughAttachment(const std::string& extra = "") {
  // The params are built as plain text so the cases below can find and replace fragments such as
  // "k1" or the 12 characters _revision":1. Any extra text must therefore begin with a comma.
  return R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"k1","attachment_id":")" + kAttachmentId +
         R"(","attachment_revision":1)" + extra + "}";
}
// The same shape on the definition path, at revision 1; a caller's run_id, if any, is passed in
// through the extra text.
std::string byDefinition(const std::string& extra = "") {
  return R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"k1","definition_id":")" + kDefinitionId +
         R"(","definition_revision":1)" + extra + "}";
}

// Builds a run as if it had been stored earlier: created at 10 and, for a terminal state only,
// finished at 20. When started through the attachment it also names the seeded attachment at
// revision 1, which is what the attachment counts look for.
WorkflowRun storedRun(std::string id, WorkflowRunState state, bool throughTheAttachment) {
  WorkflowRun r;
  r.id = std::move(id);
  r.definitionId = kDefinitionId;
  r.definitionRevision = 1;
  r.state = state;
  r.createdAtMs = 10;
  if (isTerminalWorkflowRunState(state)) r.finishedAtMs = 20;
  if (throughTheAttachment) {
    r.attachmentId = kAttachmentId;
    r.attachmentRevision = 1;
  }
  return r;
}

// Every test starts with definition revision 1 and attachment revision 1 in state. The refusal
// loop repeats this seeding after each reopen.
class WorkflowStart : public testing::DispatchTest {
 protected:
  WorkflowStart() {
    state().workflowDefinitions.push_back(definition());
    state().workflowAttachments.push_back(attachment());
  }

 public:
  // Sends the params text to the dispatcher under "workflow.start". The checks after each call
  // read the raw answer text from the fixture's last.
  json::Value start(const std::string& params) { return call("workflow.start", params); }
  // Dereferences result and run without checking them, so call it only after the error code is
  // "ok".
  static const json::Value& runOf(const json::Value& response) { return *response.find("result")->find("run"); }
  static bool replayed(const json::Value& response) { return response.find("result")->find("replayed")->asBool(); }
  // Collects the strings of a JSON array, for comparing lists such as current_step_ids.
  static std::vector<std::string> texts(const json::Value& array) {
    std::vector<std::string> out;
    for (const json::Value& v : array.asArray()) out.emplace_back(v.asString());
    return out;
  }
};

TEST(WorkflowStartDigest, IsTheHashOfTheParamsAndTheAuthorityAsCompactText) {
  WorkflowStartRequest request;
  request.protocolMajor = 1;
  request.protocolMinor = 1;
  request.attachmentId = kAttachmentId;
  request.attachmentRevision = 1;
  // The backslash checks escaping: the input is embedded as a JSON string, so inside the digested
  // text it must appear doubled.
  request.inputJson = R"({"x":"a\b"})";
  request.idempotencyKey = "k1";
  // Absent attachment keys are left out; every other key is written, and
  // the input is escaped as a JSON string.
  EXPECT_EQ(workflowStartRequestDigest(request, controlApiActor()),
            sha256sum(R"({"params":{"protocol_major":1,"protocol_minor":1,"attachment_id":")" + kAttachmentId +
                      R"(","attachment_revision":1,"definition_id":"","definition_revision":0,"run_id":"",)"
                      R"("input_json":"{\"x\":\"a\\b\"}","idempotency_key":"k1"},)"
                      R"("authority":{"actor":"user","trigger_kind":"manual","allow_legacy_definition":true}})"));

  // Switches to the definition path with a caller's run id. The digest must now show definition_id
  // and run_id filled in and leave the attachment keys out.
  request.attachmentId.reset();
  request.attachmentRevision.reset();
  request.definitionId = kDefinitionId;
  request.definitionRevision = 2;
  request.runId = idOf(7);
  request.inputJson = "{}";
  // The aggregate's fields map, in order, to the actor kind, actor_id, actor_revision,
  // invoking_run_id, invoking_run_generation, trigger_kind and allow_legacy_definition, as the
  // expected authority text below shows.
  InvocationActor agent{InvocationActorKind::AttachedAgent, idOf(400), 3, idOf(8), 4, WorkflowTriggerKind::Api, false};
  EXPECT_EQ(workflowStartRequestDigest(request, agent),
            sha256sum(R"({"params":{"protocol_major":1,"protocol_minor":1,"definition_id":")" + kDefinitionId +
                      R"(","definition_revision":2,"run_id":")" + idOf(7) +
                      R"(","input_json":"{}","idempotency_key":"k1"},"authority":{"actor":"attached_agent",)"
                      R"("actor_id":")" + idOf(400) + R"(","actor_revision":3,"invoking_run_id":")" + idOf(8) +
                      R"(","invoking_run_generation":4,"trigger_kind":"api","allow_legacy_definition":false}})"));
}

// Worked case for revision 1: the definition count takes runs 1 and 2, since run 3 is cancelled
// and run 4 is at revision 2, giving 2. The attachment count takes only run 1, because run 2 was
// not started through the attachment.
TEST(WorkflowRunCounts, CountUnfinishedRunsOfTheRevisionAndOnlyAttachedOnesForAnAttachment) {
  StateSections s;
  s.workflowRuns = {storedRun(idOf(1), WorkflowRunState::WaitingForApproval, true),
                    storedRun(idOf(2), WorkflowRunState::Running, false),
                    storedRun(idOf(3), WorkflowRunState::Cancelled, true),
                    storedRun(idOf(4), WorkflowRunState::Queued, true)};
  // Moves run 4 to revision 2 on both the definition and the attachment, so each revision-2 count
  // sees exactly that one queued run.
  s.workflowRuns[3].definitionRevision = 2;
  s.workflowRuns[3].attachmentRevision = 2;
  EXPECT_EQ(countActiveRunsOfDefinition(s, kDefinitionId, 1), 2u);
  EXPECT_EQ(countActiveRunsOfDefinition(s, kDefinitionId, 2), 1u);
  EXPECT_EQ(countActiveRunsOfAttachment(s, kAttachmentId, 1), 1u);
  EXPECT_EQ(countActiveRunsOfAttachment(s, kAttachmentId, 2), 1u);
  // An attachment id that no run names counts zero.
  EXPECT_EQ(countActiveRunsOfAttachment(s, idOf(9), 1), 0u);
}

TEST_F(WorkflowStart, ThroughAnAttachmentAdmitsARunWithItsStepRunsReceiptAndEvent) {
  // Taken before the start, so exactly one new event can be checked.
  const std::size_t events = state().events.size();
  const auto response = start(throughAttachment());
  ASSERT_EQ(errorCodeOf(response), "ok") << last;
  EXPECT_FALSE(replayed(response));
  const json::Value& run = runOf(response);
  // With no run_id in the params, the id is the name-based UUID of the idempotency key in the
  // workflow-run namespace, so the same key always yields the same id.
  const std::string runId = nameBasedUuid("k1", kNsWorkflowRun);
  EXPECT_EQ(run.find("id")->asString(), runId);
  // The admitted run is running at once, with only the root step "a" current.
  EXPECT_EQ(run.find("state")->asString(), "running");
  EXPECT_EQ(texts(*run.find("current_step_ids")), std::vector<std::string>{"a"});
  EXPECT_EQ(run.find("attachment_id")->asString(), kAttachmentId);
  // No input_json was sent, and the digest matches the hash of the quoted JSON string text "{}".
  EXPECT_EQ(run.find("input_digest")->asString(), sha256sum(R"("{}")"));
  // Absent keys are left out of the answer.
  EXPECT_EQ(last.find("null"), std::string::npos) << last;
  EXPECT_EQ(run.find("finished_at_ms"), nullptr);

  ASSERT_EQ(state().workflowRuns.size(), 1u);
  const WorkflowRun& stored = state().workflowRuns[0];
  EXPECT_EQ(stored.createdAtMs, testing::kDispatchNowMs);
  // A run started through the control API has no tasks yet and no invoking actor.
  EXPECT_EQ(stored.taskIds, std::vector<std::string>{});
  EXPECT_EQ(stored.invokingActorId, std::nullopt);
  ASSERT_EQ(state().workflowStepRuns.size(), 2u);
  // The root step is runnable, and "b", which depends on it, is blocked. Both step runs carry the
  // dispatch clock as their time.
  EXPECT_EQ(state().workflowStepRuns[0], (WorkflowStepRun{runId, "a", 1, StepRunState::Runnable, {}, {},
                                                          testing::kDispatchNowMs}));
  EXPECT_EQ(state().workflowStepRuns[1], (WorkflowStepRun{runId, "b", 1, StepRunState::Blocked, {}, {},
                                                          testing::kDispatchNowMs}));
  ASSERT_EQ(state().orchestrationReceipts.size(), 1u);
  const OrchestrationReceipt& receipt = state().orchestrationReceipts[0];
  EXPECT_EQ(receipt.kind, OrchestrationReceiptKind::WorkflowStart);
  EXPECT_EQ(receipt.entityId, runId);
  // A start receipt records the run id with no revision.
  EXPECT_EQ(receipt.entityRevision, std::nullopt);
  // The receipt digest equals the digest of the request as sent, with no input and no run id,
  // under the control API actor.
  WorkflowStartRequest request;
  request.protocolMajor = 1;
  request.protocolMinor = 1;
  request.attachmentId = kAttachmentId;
  request.attachmentRevision = 1;
  request.idempotencyKey = "k1";
  EXPECT_EQ(receipt.requestDigest, workflowStartRequestDigest(request, controlApiActor()));

  ASSERT_EQ(state().events.size(), events + 1);
  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::WorkflowRunChanged);
  EXPECT_EQ(event.summary, kWorkflowRunAdmittedSummary);
  EXPECT_EQ(event.correlationId, runId);
  // On this path the cause is the attachment; the definition path puts the definition id here
  // instead.
  EXPECT_EQ(event.causationId, kAttachmentId);
  // The changes hold the run first and the blocked step run "b" last.
  ASSERT_EQ(event.changes.size(), 3u);
  EXPECT_EQ(event.changes[0].kind(), ChangeKind::WorkflowRunUpsert);
  EXPECT_EQ(event.changes[2], EventChange{state().workflowStepRuns[1]});
  // Checks through the fixture that the commit this start wrote can be loaded back.
  EXPECT_TRUE(testing::newestCommitLoads(f));

  // The same request again answers the same run and changes nothing.
  const std::string before = testing::wholeDocument(state());
  // Cuts the run object out of the first answer text, from "run" up to ,"replayed". This relies on
  // run being written before replayed.
  const std::string firstRun = last.substr(last.find(R"("run")"), last.find(R"(,"replayed")") - last.find(R"("run")"));
  const auto again = start(throughAttachment());
  ASSERT_EQ(errorCodeOf(again), "ok") << last;
  EXPECT_TRUE(replayed(again));
  // The replayed answer must carry the first run byte for byte.
  EXPECT_NE(last.find(firstRun), std::string::npos) << last;
  EXPECT_EQ(testing::wholeDocument(state()), before);
}

TEST_F(WorkflowStart, ByDefinitionTakesTheCallersRunIdOrDerivesOneFromTheKey) {
  // On the definition path, a canonical run_id from the caller becomes the run's id.
  const auto chosen = start(byDefinition(R"(,"run_id":")" + idOf(77) + R"(")"));
  ASSERT_EQ(errorCodeOf(chosen), "ok") << last;
  EXPECT_EQ(runOf(chosen).find("id")->asString(), idOf(77));
  EXPECT_EQ(runOf(chosen).find("attachment_id"), nullptr);
  EXPECT_EQ(state().events.back().causationId, kDefinitionId);

  // Marks the first run finished by hand, so the second start below is not refused by the
  // definition's concurrency limit.
  state().workflowRuns[0].state = WorkflowRunState::Succeeded;
  state().workflowRuns[0].finishedAtMs = testing::kDispatchNowMs;
  // The same params under key "k2" with no run_id, so the id is derived from "k2".
  const auto derived = call("workflow.start", byDefinition().replace(byDefinition().find("k1"), 2, "k2"));
  ASSERT_EQ(errorCodeOf(derived), "ok") << last;
  EXPECT_EQ(runOf(derived).find("id")->asString(), nameBasedUuid("k2", kNsWorkflowRun));
}

TEST_F(WorkflowStart, ThroughAnAttachmentIgnoresARunIdAndAFinishedRunFreesTheLimit) {
  // "ABC" is refused as a run id on the definition path (see the refusals). Through the attachment
  // it is ignored, and the id still comes from the key.
  ASSERT_EQ(errorCodeOf(start(throughAttachment(R"(,"run_id":"ABC")"))), "ok") << last;
  EXPECT_EQ(state().workflowRuns[0].id, nameBasedUuid("k1", kNsWorkflowRun));

  const std::string second = throughAttachment().replace(throughAttachment().find("k1"), 2, "k2");
  // A different key means a new run, and with the first run still running the limit refuses it.
  EXPECT_EQ(errorCodeOf(start(second)), "run_start_blocked");
  // Finishing the first run frees the slot, so the same request now succeeds.
  state().workflowRuns[0].state = WorkflowRunState::Succeeded;
  state().workflowRuns[0].finishedAtMs = testing::kDispatchNowMs;
  const auto started = start(second);
  ASSERT_EQ(errorCodeOf(started), "ok") << last;
  EXPECT_EQ(runOf(started).find("id")->asString(), nameBasedUuid("k2", kNsWorkflowRun));
}

TEST_F(WorkflowStart, TheRootsAreLimitedByTheConcurrentRunsOfTheDefinition) {
  // Revision 2 has two roots with no dependency between them.
  WorkflowDefinition wide = definition();
  wide.revision = 2;
  wide.steps = {step("a"), step("b")};
  state().workflowDefinitions.push_back(wide);
  // Replaces the 23 characters "definition_revision":1 so the start names revision 2.
  const auto started = start(byDefinition().replace(byDefinition().find(R"("definition_revision":1)"), 23,
                                                     R"("definition_revision":2)"));
  ASSERT_EQ(errorCodeOf(started), "ok") << last;
  // Only the first root becomes current; the second is left blocked rather than runnable.
  EXPECT_EQ(texts(*runOf(started).find("current_step_ids")), std::vector<std::string>{"a"});
  EXPECT_EQ(state().workflowStepRuns[1].state, StepRunState::Blocked);
}

// One refusal case: the params to send, the code expected, and an optional setUp that edits the
// fresh state before the snapshot is taken.
struct Refusal {
  const char* name;
  std::string params;
  std::string errorCode;
  std::function<void(WorkflowStart&, DurableState&)> setUp = nullptr;
};

TEST_F(WorkflowStart, RefusalsAnswerTheirCodeAndChangeNothing) {
  // A key text that closes "k1" and splices in an input_json member, so the request reuses key
  // "k1" with the input {"x":1}.
  const std::string other = "k1\",\"input_json\":\"{\\\"x\\\":1}";
  const std::vector<Refusal> cases = {
      {"run_id null", throughAttachment(R"(,"run_id":null)"), "invalid_parameters"},
      {"input_json null", throughAttachment(R"(,"input_json":null)"), "invalid_parameters"},
      {"no key", R"({"protocol_major":1,"protocol_minor":1,"definition_id":")" + kDefinitionId + R"("})",
       "invalid_parameters"},
      {"protocol 2", R"({"protocol_major":2,)" + throughAttachment().substr(20), "incompatible_protocol"},
      {"empty key", throughAttachment().replace(throughAttachment().find("\"k1\""), 4, "\"\""), "runtime_failure"},
      {"key with a control byte", throughAttachment().replace(throughAttachment().find("k1"), 2, "k\\u0001"),
       "runtime_failure"},
      {"both paths", throughAttachment(R"(,"definition_id":")" + kDefinitionId + R"(")"), "invalid_parameters"},
      {"neither path", R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"k1"})", "invalid_parameters"},
      {"attachment without revision",
       R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"k1","attachment_id":")" + kAttachmentId + R"("})",
       "invalid_parameters"},
      {"definition revision 0",
       R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"k1","definition_id":")" + kDefinitionId + R"("})",
       "invalid_parameters"},
      {"definition id in upper case", byDefinition().replace(byDefinition().find("00000000"), 8, "0000000A"),
       "invalid_parameters"},
      {"empty input", throughAttachment(R"(,"input_json":"")"), "invalid_parameters"},
      {"input over 65536 bytes", throughAttachment(R"(,"input_json":")" + std::string(65537, 'x') + "\""),
       "invalid_parameters"},
      {"run id not canonical", byDefinition(R"(,"run_id":"ABC")"), "invalid_parameters"},
      {"unknown attachment", throughAttachment().replace(throughAttachment().find(R"(_revision":1)"), 12,
                                                         R"(_revision":2)"),
       "not_found"},
      {"unknown definition", byDefinition().replace(byDefinition().find(R"(_revision":1)"), 12, R"(_revision":9)"),
       "not_found"},
      {"attachment without manual", throughAttachment(), "policy_denied",
       [](WorkflowStart&, DurableState& s) { s.workflowAttachments[0].triggerKinds = {WorkflowTriggerKind::Api}; }},
      {"attachment disabled", throughAttachment(), "policy_denied",
       [](WorkflowStart&, DurableState& s) { s.workflowAttachments[0].enabled = false; }},
      {"definition at its limit", byDefinition(), "run_start_blocked",
       [](WorkflowStart&, DurableState& s) {
         // One unfinished run of revision 1 is enough to reach the definition's limit, as the
         // second start in the attachment test also shows.
         s.workflowRuns.push_back(storedRun(idOf(50), WorkflowRunState::WaitingOnDelegation, false));
       }},
      {"attachment at its limit", throughAttachment(), "run_start_blocked",
       [](WorkflowStart&, DurableState& s) {
         // Raising the definition's own limit leaves the attachment's count as the one that
         // refuses.
         s.workflowDefinitions[0].maximumConcurrentRuns = 4;
         s.workflowRuns.push_back(storedRun(idOf(50), WorkflowRunState::Running, true));
       }},
      {"run id taken", byDefinition(R"(,"run_id":")" + idOf(50) + R"(")"), "orchestration_identity_conflict",
       [](WorkflowStart&, DurableState& s) {
         // A failed run still holds its id, so finishing a run does not free the id for reuse.
         s.workflowRuns.push_back(storedRun(idOf(50), WorkflowRunState::Failed, false));
       }},
      {"run store full", throughAttachment(), "resource_limit",
       [](WorkflowStart&, DurableState& s) {
         // Fills the run store with finished runs. They no longer count against concurrency, but
         // the store bound still refuses a new run.
         for (std::size_t i = 0; i < kMaxWorkflowRuns; ++i) {
           s.workflowRuns.push_back(storedRun(idOf(10000 + i), WorkflowRunState::Succeeded, false));
         }
       }},
      {"stored definition with a repeated step id", throughAttachment(), "runtime_failure",
       [](WorkflowStart&, DurableState& s) { s.workflowDefinitions[0].steps.push_back(step("a")); }},
      {"key of another operation", throughAttachment(), "idempotency_conflict",
       [](WorkflowStart&, DurableState& s) {
         // A receipt of the attachment kind already holds key "k1", so a start under the same key
         // is a conflict.
         s.orchestrationReceipts.push_back({"k1", OrchestrationReceiptKind::WorkflowAttachment, kAttachmentId, 1,
                                            std::string(64, 'b'), std::nullopt});
       }},
      {"key of another input", throughAttachment().replace(throughAttachment().find("k1"), 2, other),
       "idempotency_conflict", [](WorkflowStart& t, DurableState&) { t.start(throughAttachment()); }},
      {"key of another protocol minor", R"({"protocol_major":1,"protocol_minor":0,)" + throughAttachment().substr(39), "idempotency_conflict",
       [](WorkflowStart& t, DurableState&) { t.start(throughAttachment()); }},
  };
  // Each case runs on a freshly reopened store and must leave the whole document unchanged.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Reopening replaces the store's state. The dispatch context is therefore pointed at the new
    // state, and the constructor's seeding is repeated.
    testing::DispatchTest::f.reopen();
    context.state = f.state.get();
    state().workflowDefinitions.push_back(definition());
    state().workflowAttachments.push_back(attachment());
    // The setUp runs before the snapshot, so its own changes, including a key-conflict case's
    // earlier start, are part of "before".
    if (c.setUp) c.setUp(*this, state());
    const std::string before = testing::wholeDocument(state());
    // The refused call must add nothing at all to what the setUp left.
    EXPECT_EQ(errorCodeOf(start(c.params)), c.errorCode) << last;
    EXPECT_EQ(testing::wholeDocument(state()), before);
  }
}

}  // namespace
}  // namespace orvex::divida
