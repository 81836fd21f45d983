// The stored JSON forms of workflow, routine, crew, trigger and handoff
// records: exact key order, nulls for absent values, the values a reader
// gives to absent keys, and the reader's refusals.
#include "divida/records/orchestration/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/records/record_writer.h"
#include "divida/records/testing/record_forms.h"

namespace orvex::divida {
namespace {

using records::toJson;
using testing::defaultedKeys;
using testing::expectPresenceRules;
using testing::expectRoundTrip;
using testing::expectWordTable;
using testing::Keys;
using testing::nullableKeys;
using testing::readStored;
using testing::replacedOnce;

// Two distinct 64-character lowercase hex texts used as digest values; having two lets the goldens
// show which digest field received which, since each is written verbatim.
constexpr std::string_view kDigestA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kDigestB = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The largest u64 and u32 appear in the goldens as 18446744073709551615 and 4294967295, and the
// reader tables push one past each to get Overflow.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// The i64 extremes go into millisecond timestamps in the round trip, covering both signs of the
// widest field.
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// These tables name a read that succeeds "success".
std::string errorText(const auto& result) { return testing::outcome(result, "success"); }

// A text a reader must refuse with `outcome`, or accept ("success") as
// `expected` when one is given.
template <records::Record R>
struct ReadCase {
  // Labels the case in failure messages; the loop gives no other clue to which entry of the list
  // failed.
  std::string_view what;
  // A complete stored text, usually a valid written record with one fragment swapped by
  // replacedOnce.
  std::string text;
  // An error name such as "Overflow", "MissingField" or "InvalidEnumTag", or "success".
  std::string_view outcome;
  // Compared with the read record only when the read succeeds; when left empty, the case checks
  // the outcome text alone.
  std::optional<R> expected = std::nullopt;
};

// Runs every case against one record type, so a single list can mix refusals and accepted variants
// of the same text.
template <records::Record R>
void expectReads(std::initializer_list<ReadCase<R>> cases) {
  for (const auto& c : cases) {
    // Reads the text as the stored form of R; the outcome is checked before the record so that a
    // refused read still reports its error name.
    auto read = readStored<R>(c.text);
    EXPECT_EQ(errorText(read), c.outcome) << c.what;
    // Guarded so that a failed read is never dereferenced and a case without `expected` checks
    // nothing further.
    if (read && c.expected) {
      EXPECT_EQ(*read, *c.expected) << c.what;
    }
  }
}

// Samples. The writers check nothing, so short ids keep the texts readable;
// each full sample sets every optional field.

WorkflowStep taskStep() {
  // Leaves every optional step field empty, so the definition golden shows this first step with
  // nulls for those keys and 0 for quorum_required.
  WorkflowStep s;
  s.id = "build";
  s.kind = StepKind::Task;
  s.workspaceId = "workspace-1";
  s.title = "Build";
  s.request = "make all";
  // One attempt; the round trip later raises the other step's attempts to the u32 maximum.
  s.maximumAttempts = 1;
  return s;
}

WorkflowStep fullStep() {
  WorkflowStep s;
  s.id = "review";
  s.kind = StepKind::DelegateToAgent;
  s.workspaceId = "workspace-2";
  // A repeated dependency is kept as given: the definition golden writes ["build","build"].
  s.dependsOn = {"build", "build"};
  s.title = "Review";
  s.request = "check it";
  s.maximumAttempts = 3;
  s.destinationAgentId = "agent-2";
  s.destinationRoomId = "room-1";
  // A quorum join with quorumRequired 2 fills the two fields that taskStep leaves at null and 0.
  s.joinPolicy = JoinPolicy::Quorum;
  s.quorumRequired = 2;
  s.credentialPolicyId = "policy-c";
  // The three policy ids are set so the golden shows each as a string instead of null.
  s.placementPolicyId = "policy-p";
  s.workspacePolicyId = "policy-w";
  // 600 seconds differs from the definition's 3600, so the fragment "timeout_seconds":600 matches
  // only this step in the written text.
  s.timeoutSeconds = 600;
  return s;
}

WorkflowDefinition fullDefinition() {
  // Positional: the values follow the struct's field order, and the golden shows the keys in that
  // same order (id, revision, name, crew_id, steps, maximum_concurrent_runs, timeout_seconds,
  // updated_at_ms).
  return WorkflowDefinition{"definition-1", 2, "Release", "crew-1", {taskStep(), fullStep()}, 2, 3600,
                            1700000000000};
}

WorkflowRun fullRun() {
  // Positional like fullDefinition. kDigestA lands in input_digest, and the terminal outcome is
  // the free text "succeeded", separate from the state enumeration.
  return WorkflowRun{"workflow-run-1",
                     "definition-1",
                     2,
                     WorkflowRunState::Succeeded,
                     {"review"},
                     {"task-1", "task-2"},
                     1700000000000,
                     1700000009000,
                     "attachment-1",
                     7,
                     "agent-1",
                     "run-1",
                     std::string(kDigestA),
                     "succeeded"};
}

WorkflowStepRun fullStepRun() {
  // Waiting is the fifth StepRunState word (index 4), written as "waiting"; the reader cases swap
  // exactly that fragment.
  return WorkflowStepRun{"workflow-run-1", "review", 1, StepRunState::Waiting, {"task-2"}, {"delegation-1"},
                         1700000005000};
}

WorkflowAttachment fullAttachment() {
  // Filled field by field, with every optional set, so the golden shows each key with a value.
  WorkflowAttachment a;
  a.id = "attachment-1";
  a.revision = 7;
  a.agentDefinitionId = "agent-1";
  a.agentDefinitionRevision = 4;
  a.workflowDefinitionId = "definition-1";
  a.workflowDefinitionRevision = 2;
  a.displayName = "Release train";
  a.intentDescription = "Ship a tested build";
  // Three of the five trigger kinds; the reader cases replace this exact list, so its words must
  // match the written text.
  a.triggerKinds = {WorkflowTriggerKind::Manual, WorkflowTriggerKind::RoutineAttachment, WorkflowTriggerKind::Api};
  a.invocationAuthority = InvocationAuthority::AgentMayInvoke;
  a.inputSchemaJson = R"({"type":"object"})";
  a.inputSchemaDigest = std::string(kDigestB);
  a.credentialPolicyId = "policy-c";
  a.placementPolicyId = "policy-p";
  a.workspacePolicyId = "policy-w";
  a.budgetPolicyId = "policy-b";
  a.maximumConcurrentInvocations = 3;
  a.timeoutSeconds = 900;
  a.allowedDelegateAgentIds = {"agent-2", "agent-3"};
  a.allowedDestinationRoomIds = {"room-1"};
  a.allowParentCredentialInheritance = true;
  // The delegation limits set here (8, 32, 16) differ from the reader defaults (1, 4, 4) seen in
  // the default golden, so dropping one of these keys in the presence test gives a visible change.
  a.maximumDelegationDepth = 8;
  a.maximumDelegationFanOut = 32;
  a.maximumSpecialistConcurrency = 16;
  a.enabled = true;
  a.createdAtMs = 1700000000000;
  return a;
}

RoutineAttachment scheduleRoutine() {
  // The base routine sample: a schedule kind with only its schedule part, so event and monitor are
  // written as null.
  RoutineAttachment r;
  r.id = "routine-1";
  r.revision = 3;
  r.workflowAttachmentId = "attachment-1";
  r.workflowAttachmentRevision = 7;
  r.triggerKind = RoutineTriggerKind::Schedule;
  // Positional: expression, time zone and jitter, which is also the key order inside the written
  // schedule part.
  r.schedule = RoutineSchedule{"*/5 * * * *", "UTC", 59};
  r.catchUpPolicy = CatchUpPolicy::Bounded;
  r.maximumCatchUpFirings = 32;
  // 32 catch-up firings and 1000 concurrent firings differ from the reader defaults of 1 each.
  r.maximumConcurrentFirings = 1000;
  r.inputJson = R"({"ref":"main"})";
  // Reuses kDigestA, which fullRun also holds; nothing here ties a digest to the text written
  // beside it.
  r.inputDigest = std::string(kDigestA);
  r.createdAtMs = 1700000000000;
  return r;
}

// Every part at once: the reader does not relate the parts to the kind.
RoutineAttachment fullRoutine() {
  RoutineAttachment r = scheduleRoutine();
  // A schedule kind carrying event and monitor parts as well, so the round trip and presence rules
  // cover all three part types from one record.
  r.event = RoutineEventTrigger{"push", "subject-1"};
  r.monitor = RoutineMonitorTrigger{"ci", "main", 60};
  return r;
}

RoutineState fullRoutineState() {
  // The generation is at the u64 maximum, written as 18446744073709551615; the reader case raises
  // that text by one to reach Overflow.
  return RoutineState{"routine-1", 3, true, kMaxU64, "schedule:1700000000000", 1700000000000, 1700000300000,
                      1700000000100};
}

RoutineFiring fullFiring() {
  // Positional; every optional (scheduled time, workflow run, completion time) is set, so none of
  // them is written as null.
  return RoutineFiring{"firing-1",
                       "routine-1",
                       3,
                       "schedule:1700000000000",
                       1700000000000,
                       std::string(kDigestB),
                       1700000000000,
                       "workflow-run-1",
                       RoutineFiringState::Succeeded,
                       1700000000000,
                       1700000009000};
}

Crew fullCrew() {
  // Positional. The exchange budget is the u32 maximum, 4294967295, and the member ids repeat; the
  // writer keeps both as given.
  return Crew{"crew-1", "Platform", "workspace-1", {"workspace-2", "workspace-2"}, 4, 1, kMaxU32,
              "profile-1", true, 1700000000000};
}

// A webhook trigger may carry the other kinds' parts too.
Trigger fullTrigger() {
  Trigger t;
  t.id = "trigger-1";
  t.workspaceId = "workspace-1";
  // A webhook kind with schedule, heartbeat and monitor parts too. The schedule's jitter of 30
  // comes before the heartbeat's 15 in the text, so removing ,"deterministic_jitter_seconds":15
  // reaches the heartbeat.
  t.kind = TriggerKind::Webhook;
  t.enabled = true;
  t.timeoutSeconds = 300;
  t.maximumConcurrentRuns = 2;
  t.contextPolicy = ContextPolicy::ContinuePrevious;
  t.schedule = TriggerSchedule{"0 9 * * 1", "Europe/Paris", MissedFirePolicy::Coalesce, 30};
  t.heartbeat = TriggerHeartbeat{900, 15};
  t.webhook = TriggerWebhook{"endpoint-1"};
  // Positional: provider, subject, deduplication key, interval, which is also the key order of the
  // written part.
  t.monitor = TriggerMonitor{"ci", "main", "ci:main", 60};
  t.nextEligibleAtMs = 1700000600000;
  // lastOutcome holds a TaskState; the reader cases swap "failed" for other words to probe that
  // enumeration.
  t.lastOutcome = TaskState::Failed;
  t.createdAtMs = 1700000000000;
  t.updatedAtMs = 1700000000100;
  return t;
}

Handoff fullHandoff() {
  // Positional, with every optional set: child task and run, delivery id and state, and the
  // completed and acknowledged times.
  return Handoff{"handoff-1",
                 "run-1",
                 "task-2",
                 "run-2",
                 "workspace-1",
                 "workspace-2",
                 "Take over the release",
                 {"artifact-1"},
                 EnvironmentSharing::NewManagedWorktree,
                 HandoffDisposition::Completed,
                 "delivery-1",
                 HandoffDeliveryState::Acknowledged,
                 1700000000000,
                 1700000009000,
                 1700000009500};
}

// One expected stored form. `written` is computed by toJson when the table is built, and `json` is
// the text it must equal byte for byte.
struct Golden {
  std::string_view what;
  std::string written;
  std::string_view json;
};

TEST(OrchestrationRecords, FullRecordsWriteEveryKeyInOrder) {
  // Event and monitor routines derived from the schedule sample, each with only its own part set,
  // so the goldens show which part keys become null for each kind.
  RoutineAttachment eventRoutine = scheduleRoutine();
  eventRoutine.triggerKind = RoutineTriggerKind::Event;
  eventRoutine.schedule.reset();
  // The event's absent subject_id is written as null inside the part, not dropped.
  eventRoutine.event = RoutineEventTrigger{"push", std::nullopt};
  eventRoutine.catchUpPolicy = CatchUpPolicy::RunOnce;
  RoutineAttachment monitorRoutine = scheduleRoutine();
  monitorRoutine.triggerKind = RoutineTriggerKind::Monitor;
  monitorRoutine.schedule.reset();
  monitorRoutine.monitor = RoutineMonitorTrigger{"ci", "main", 60};
  monitorRoutine.catchUpPolicy = CatchUpPolicy::Skip;

  const Golden cases[] = {
      {"definition", toJson(fullDefinition()),
       R"({"id":"definition-1","revision":2,"name":"Release","crew_id":"crew-1","steps":[)"
       R"({"id":"build","kind":"task","workspace_id":"workspace-1","depends_on":[],"title":"Build",)"
       R"("request":"make all","maximum_attempts":1,"destination_agent_id":null,"destination_room_id":null,)"
       R"("join_policy":null,"quorum_required":0,"credential_policy_id":null,"placement_policy_id":null,)"
       R"("workspace_policy_id":null,"timeout_seconds":null},)"
       R"({"id":"review","kind":"delegate_to_agent","workspace_id":"workspace-2","depends_on":["build","build"],)"
       R"("title":"Review","request":"check it","maximum_attempts":3,"destination_agent_id":"agent-2",)"
       R"("destination_room_id":"room-1","join_policy":"quorum","quorum_required":2,)"
       R"("credential_policy_id":"policy-c","placement_policy_id":"policy-p","workspace_policy_id":"policy-w",)"
       R"("timeout_seconds":600}],"maximum_concurrent_runs":2,"timeout_seconds":3600,)"
       R"("updated_at_ms":1700000000000})"},
      {"workflow run", toJson(fullRun()),
       R"({"id":"workflow-run-1","definition_id":"definition-1","definition_revision":2,"state":"succeeded",)"
       R"("current_step_ids":["review"],"task_ids":["task-1","task-2"],"created_at_ms":1700000000000,)"
       R"("finished_at_ms":1700000009000,"attachment_id":"attachment-1","attachment_revision":7,)"
       R"("invoking_actor_id":"agent-1","invoking_run_id":"run-1",)"
       R"("input_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("terminal_outcome":"succeeded"})"},
      {"step run", toJson(fullStepRun()),
       R"({"workflow_run_id":"workflow-run-1","step_id":"review","attempt":1,"state":"waiting",)"
       R"("task_ids":["task-2"],"delegation_ids":["delegation-1"],"updated_at_ms":1700000005000})"},
      {"workflow attachment", toJson(fullAttachment()),
       R"({"id":"attachment-1","revision":7,"agent_definition_id":"agent-1","agent_definition_revision":4,)"
       R"("workflow_definition_id":"definition-1","workflow_definition_revision":2,)"
       R"("display_name":"Release train","intent_description":"Ship a tested build",)"
       R"("trigger_kinds":["manual","routine_attachment","api"],"invocation_authority":"agent_may_invoke",)"
       R"("input_schema_json":"{\"type\":\"object\"}",)"
       R"("input_schema_digest":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
       R"("credential_policy_id":"policy-c","placement_policy_id":"policy-p","workspace_policy_id":"policy-w",)"
       R"("budget_policy_id":"policy-b","maximum_concurrent_invocations":3,"timeout_seconds":900,)"
       R"("allowed_delegate_agent_ids":["agent-2","agent-3"],"allowed_destination_room_ids":["room-1"],)"
       R"("allow_parent_credential_inheritance":true,"maximum_delegation_depth":8,)"
       R"("maximum_delegation_fan_out":32,"maximum_specialist_concurrency":16,"enabled":true,)"
       R"("created_at_ms":1700000000000})"},
      {"schedule routine", toJson(scheduleRoutine()),
       R"({"id":"routine-1","revision":3,"workflow_attachment_id":"attachment-1","workflow_attachment_revision":7,)"
       R"("trigger_kind":"schedule","schedule":{"expression":"*/5 * * * *","time_zone_identifier":"UTC",)"
       R"("deterministic_jitter_seconds":59},"event":null,"monitor":null,"catch_up_policy":"bounded",)"
       R"("maximum_catch_up_firings":32,"maximum_concurrent_firings":1000,"input_json":"{\"ref\":\"main\"}",)"
       R"("input_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("created_at_ms":1700000000000})"},
      {"event routine", toJson(eventRoutine),
       R"({"id":"routine-1","revision":3,"workflow_attachment_id":"attachment-1","workflow_attachment_revision":7,)"
       R"("trigger_kind":"event","schedule":null,"event":{"event_kind":"push","subject_id":null},"monitor":null,)"
       R"("catch_up_policy":"run_once","maximum_catch_up_firings":32,"maximum_concurrent_firings":1000,)"
       R"("input_json":"{\"ref\":\"main\"}",)"
       R"("input_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("created_at_ms":1700000000000})"},
      {"monitor routine", toJson(monitorRoutine),
       R"({"id":"routine-1","revision":3,"workflow_attachment_id":"attachment-1","workflow_attachment_revision":7,)"
       R"("trigger_kind":"monitor","schedule":null,"event":null,)"
       R"("monitor":{"provider":"ci","subject":"main","minimum_interval_seconds":60},)"
       R"("catch_up_policy":"skip","maximum_catch_up_firings":32,"maximum_concurrent_firings":1000,)"
       R"("input_json":"{\"ref\":\"main\"}",)"
       R"("input_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("created_at_ms":1700000000000})"},
      {"routine state", toJson(fullRoutineState()),
       R"({"routine_attachment_id":"routine-1","routine_attachment_revision":3,"enabled":true,)"
       R"("generation":18446744073709551615,"last_source_key":"schedule:1700000000000",)"
       R"("last_scheduled_at_ms":1700000000000,"next_due_at_ms":1700000300000,"updated_at_ms":1700000000100})"},
      {"routine firing", toJson(fullFiring()),
       R"({"id":"firing-1","routine_attachment_id":"routine-1","routine_attachment_revision":3,)"
       R"("source_key":"schedule:1700000000000","observed_at_ms":1700000000000,)"
       R"("observation_digest":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
       R"("scheduled_at_ms":1700000000000,"workflow_run_id":"workflow-run-1","state":"succeeded",)"
       R"("created_at_ms":1700000000000,"completed_at_ms":1700000009000})"},
      {"crew", toJson(fullCrew()),
       R"({"id":"crew-1","name":"Platform","coordinator_workspace_id":"workspace-1",)"
       R"("member_workspace_ids":["workspace-2","workspace-2"],"maximum_concurrent_runs":4,)"
       R"("maximum_child_depth":1,"exchange_budget":4294967295,"policy_profile_id":"profile-1","enabled":true,)"
       R"("updated_at_ms":1700000000000})"},
      {"trigger", toJson(fullTrigger()),
       R"({"id":"trigger-1","workspace_id":"workspace-1","kind":"webhook","enabled":true,"timeout_seconds":300,)"
       R"("maximum_concurrent_runs":2,"context_policy":"continue_previous",)"
       R"("schedule":{"expression":"0 9 * * 1","time_zone_identifier":"Europe/Paris",)"
       R"("missed_fire_policy":"coalesce","deterministic_jitter_seconds":30},)"
       R"("heartbeat":{"interval_seconds":900,"deterministic_jitter_seconds":15},)"
       R"("webhook":{"endpoint_id":"endpoint-1"},)"
       R"("monitor":{"provider":"ci","subject":"main","deduplication_key":"ci:main","minimum_interval_seconds":60},)"
       R"("next_eligible_at_ms":1700000600000,"last_outcome":"failed","created_at_ms":1700000000000,)"
       R"("updated_at_ms":1700000000100})"},
      {"handoff", toJson(fullHandoff()),
       R"({"id":"handoff-1","parent_run_id":"run-1","child_task_id":"task-2","child_run_id":"run-2",)"
       R"("source_workspace_id":"workspace-1","destination_workspace_id":"workspace-2",)"
       R"("brief":"Take over the release","artifact_ids":["artifact-1"],)"
       R"("environment_sharing":"new_managed_worktree","disposition":"completed","delivery_id":"delivery-1",)"
       R"("delivery_state":"acknowledged","created_at_ms":1700000000000,"completed_at_ms":1700000009000,)"
       R"("acknowledged_at_ms":1700000009500})"},
  };
  // Plain string equality, so any change of key order, spacing, number form or escaping fails
  // here.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.json) << c.what;
}

// A default-constructed record holds what a reader gives to absent keys;
// the stored form still carries every key, the absent ones as null.
TEST(OrchestrationRecords, DefaultsAreTheReaderDefaults) {
  // Apart from enumeration words such as queued, blocked and admitted, each the first in its
  // table, the nonzero defaults here are the attachment's limits (1, 4, 4) and the routine's
  // limits of 1 with input_json "{}". Defaulted but not nullable keys, such as quorum_required,
  // write their value instead of null.
  const Golden cases[] = {
      {"definition", toJson(WorkflowDefinition{}),
       R"({"id":"","revision":0,"name":"","crew_id":null,"steps":[],"maximum_concurrent_runs":0,)"
       R"("timeout_seconds":0,"updated_at_ms":0})"},
      {"step", toJson(WorkflowStep{}),
       R"({"id":"","kind":"task","workspace_id":null,"depends_on":[],"title":"","request":null,)"
       R"("maximum_attempts":0,"destination_agent_id":null,"destination_room_id":null,"join_policy":null,)"
       R"("quorum_required":0,"credential_policy_id":null,"placement_policy_id":null,)"
       R"("workspace_policy_id":null,"timeout_seconds":null})"},
      {"workflow run", toJson(WorkflowRun{}),
       R"({"id":"","definition_id":"","definition_revision":0,"state":"queued","current_step_ids":[],)"
       R"("task_ids":[],"created_at_ms":0,"finished_at_ms":null,"attachment_id":null,)"
       R"("attachment_revision":null,"invoking_actor_id":null,"invoking_run_id":null,"input_digest":null,)"
       R"("terminal_outcome":null})"},
      {"step run", toJson(WorkflowStepRun{}),
       R"({"workflow_run_id":"","step_id":"","attempt":0,"state":"blocked","task_ids":[],"delegation_ids":[],)"
       R"("updated_at_ms":0})"},
      {"workflow attachment", toJson(WorkflowAttachment{}),
       R"({"id":"","revision":0,"agent_definition_id":"","agent_definition_revision":0,)"
       R"("workflow_definition_id":"","workflow_definition_revision":0,"display_name":"",)"
       R"("intent_description":"","trigger_kinds":[],"invocation_authority":"user_only",)"
       R"("input_schema_json":"","input_schema_digest":"","credential_policy_id":null,)"
       R"("placement_policy_id":null,"workspace_policy_id":null,"budget_policy_id":null,)"
       R"("maximum_concurrent_invocations":0,"timeout_seconds":0,"allowed_delegate_agent_ids":[],)"
       R"("allowed_destination_room_ids":[],"allow_parent_credential_inheritance":false,)"
       R"("maximum_delegation_depth":1,"maximum_delegation_fan_out":4,"maximum_specialist_concurrency":4,)"
       R"("enabled":false,"created_at_ms":0})"},
      {"routine", toJson(RoutineAttachment{}),
       R"({"id":"","revision":0,"workflow_attachment_id":"","workflow_attachment_revision":0,)"
       R"("trigger_kind":"schedule","schedule":null,"event":null,"monitor":null,"catch_up_policy":"skip",)"
       R"("maximum_catch_up_firings":1,"maximum_concurrent_firings":1,"input_json":"{}","input_digest":"",)"
       R"("created_at_ms":0})"},
      {"routine schedule", toJson(RoutineSchedule{}),
       R"({"expression":"","time_zone_identifier":"","deterministic_jitter_seconds":0})"},
      {"routine event", toJson(RoutineEventTrigger{}), R"({"event_kind":"","subject_id":null})"},
      {"routine state", toJson(RoutineState{}),
       R"({"routine_attachment_id":"","routine_attachment_revision":0,"enabled":false,"generation":0,)"
       R"("last_source_key":null,"last_scheduled_at_ms":null,"next_due_at_ms":null,"updated_at_ms":0})"},
      {"routine firing", toJson(RoutineFiring{}),
       R"({"id":"","routine_attachment_id":"","routine_attachment_revision":0,"source_key":"",)"
       R"("observed_at_ms":0,"observation_digest":"","scheduled_at_ms":null,"workflow_run_id":null,)"
       R"("state":"admitted","created_at_ms":0,"completed_at_ms":null})"},
      {"crew", toJson(Crew{}),
       R"({"id":"","name":"","coordinator_workspace_id":null,"member_workspace_ids":[],)"
       R"("maximum_concurrent_runs":0,"maximum_child_depth":0,"exchange_budget":0,"policy_profile_id":"",)"
       R"("enabled":false,"updated_at_ms":0})"},
      {"trigger", toJson(Trigger{}),
       R"({"id":"","workspace_id":"","kind":"manual","enabled":false,"timeout_seconds":0,)"
       R"("maximum_concurrent_runs":0,"context_policy":"fresh","schedule":null,"heartbeat":null,)"
       R"("webhook":null,"monitor":null,"next_eligible_at_ms":null,"last_outcome":null,"created_at_ms":0,)"
       R"("updated_at_ms":0})"},
      {"handoff", toJson(Handoff{}),
       R"({"id":"","parent_run_id":"","child_task_id":null,"child_run_id":null,"source_workspace_id":"",)"
       R"("destination_workspace_id":"","brief":"","artifact_ids":[],"environment_sharing":"reference",)"
       R"("disposition":"offered","delivery_id":null,"delivery_state":null,"created_at_ms":0,)"
       R"("completed_at_ms":null,"acknowledged_at_ms":null})"},
  };
  // Compared as whole texts, so a new field or a changed default fails here as well as in the
  // presence tables.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.json) << c.what;
}

// Texts that are not valid UTF-8 go out as byte arrays and come back as the
// same bytes, at every depth; integers hold their extremes.
TEST(OrchestrationRecords, WriterReaderWriterIsByteExact) {
  // One definition carrying the u64 and u32 maxima, the i64 minimum and non-UTF-8 texts at the top
  // level, inside a step and inside a step's list.
  WorkflowDefinition definition = fullDefinition();
  definition.revision = kMaxU64;
  definition.name = "\xff";
  definition.steps[0].id = "\xc0\xaf";  // an overlong encoding is not UTF-8
  definition.steps[1].dependsOn = {"\xc0\xaf", ""};
  definition.steps[1].maximumAttempts = kMaxU32;
  definition.steps[1].timeoutSeconds = kMaxU32;
  definition.updatedAtMs = kMinI64;
  // Each record is tried in three shapes: the full sample, the all-default record and the edited
  // one. As the test name says, writing, reading and writing again must give the same bytes.
  for (const auto& d : {fullDefinition(), WorkflowDefinition{}, definition}) expectRoundTrip(d);

  WorkflowRun run = fullRun();
  // A lone continuation byte, placed inside a list instead of a plain field.
  run.taskIds = {"\x80"};
  run.terminalOutcome = "\xfe";
  run.attachmentRevision = kMaxU64;
  run.createdAtMs = kMinI64;
  // finishedAtMs is optional, so its extreme exercises the filled optional path, while createdAtMs
  // takes the other end.
  run.finishedAtMs = kMaxI64;
  for (const auto& r : {fullRun(), WorkflowRun{}, run}) expectRoundTrip(r);

  WorkflowStepRun stepRun = fullStepRun();
  stepRun.stepId = "\xff\xff";
  stepRun.attempt = kMaxU32;
  stepRun.updatedAtMs = kMaxI64;
  for (const auto& s : {fullStepRun(), WorkflowStepRun{}, stepRun}) expectRoundTrip(s);

  WorkflowAttachment attachment = fullAttachment();
  // This text is valid UTF-8 with control characters and a slash, so unlike its neighbours it
  // tests how characters are written rather than the byte form.
  attachment.displayName = "tab\t nul\x01 del\x7f /";
  attachment.intentDescription = "\xe2\x82";  // cut inside a character
  attachment.revision = kMaxU64;
  attachment.maximumSpecialistConcurrency = kMaxU32;
  attachment.allowedDestinationRoomIds = {"\xff"};
  for (const auto& a : {fullAttachment(), WorkflowAttachment{}, attachment}) expectRoundTrip(a);

  RoutineAttachment routine = fullRoutine();
  routine.inputJson = "\xff";
  // The arrows are sound only because fullRoutine sets schedule, event and monitor;
  // scheduleRoutine alone has no event.
  routine.schedule->deterministicJitterSeconds = kMaxU32;
  routine.event->subjectId = "\xfe";
  routine.createdAtMs = kMinI64;
  for (const auto& r : {fullRoutine(), RoutineAttachment{}, routine}) expectRoundTrip(r);

  RoutineState state = fullRoutineState();
  // lastSourceKey is optional, so the invalid bytes ride in a filled optional.
  state.lastSourceKey = "\xfe";
  state.nextDueAtMs = kMinI64;
  for (const auto& s : {fullRoutineState(), RoutineState{}, state}) expectRoundTrip(s);

  RoutineFiring firing = fullFiring();
  // sourceKey is required, so here the invalid bytes sit in a plain string field.
  firing.sourceKey = "\x80";
  firing.observedAtMs = kMinI64;
  firing.routineAttachmentRevision = kMaxU64;
  for (const auto& f : {fullFiring(), RoutineFiring{}, firing}) expectRoundTrip(f);

  Crew crew = fullCrew();
  // An invalid text next to an empty one in the same list; both must come back in place and in
  // order.
  crew.memberWorkspaceIds = {"\xff", ""};
  crew.updatedAtMs = kMinI64;
  for (const auto& c : {fullCrew(), Crew{}, crew}) expectRoundTrip(c);

  Trigger trigger = fullTrigger();
  // fullTrigger sets every part, so the heartbeat and webhook can be reached through the arrow.
  trigger.heartbeat->intervalSeconds = kMaxU32;
  trigger.webhook->endpointId = "\xff";
  trigger.nextEligibleAtMs = kMinI64;
  for (const auto& t : {fullTrigger(), Trigger{}, trigger}) expectRoundTrip(t);

  Handoff handoff = fullHandoff();
  handoff.brief = "\xff";
  // One invalid entry before a valid one, checking that the byte form does not disturb the entries
  // after it.
  handoff.artifactIds = {"\xfe", "artifact-2"};
  handoff.acknowledgedAtMs = kMaxI64;
  for (const auto& h : {fullHandoff(), Handoff{}, handoff}) expectRoundTrip(h);
}

TEST(OrchestrationRecords, OnlyTheseKeysMayBeAbsentOrNull) {
  struct Table {
    std::string_view record;
    Keys defaulted;
    Keys nullable;
    Keys expectedDefaulted;
    Keys expectedNullable;
  };
  // Defaulted lists the keys a reader may find absent, and nullable lists those that may also be
  // null. In each table every nullable key is also defaulted. They differ where a default is not
  // null: quorum_required, the step run's id lists, the attachment's lists and limits, the
  // routine's limits and input_json, and the schedule jitter.
  const Table tables[] = {
      {"WorkflowDefinition", defaultedKeys<WorkflowDefinition>(), nullableKeys<WorkflowDefinition>(),
       {"crew_id"}, {"crew_id"}},
      {"WorkflowStep", defaultedKeys<WorkflowStep>(), nullableKeys<WorkflowStep>(),
       {"workspace_id", "request", "destination_agent_id", "destination_room_id", "join_policy", "quorum_required",
        "credential_policy_id", "placement_policy_id", "workspace_policy_id", "timeout_seconds"},
       {"workspace_id", "request", "destination_agent_id", "destination_room_id", "join_policy",
        "credential_policy_id", "placement_policy_id", "workspace_policy_id", "timeout_seconds"}},
      {"WorkflowRun", defaultedKeys<WorkflowRun>(), nullableKeys<WorkflowRun>(),
       {"finished_at_ms", "attachment_id", "attachment_revision", "invoking_actor_id", "invoking_run_id",
        "input_digest", "terminal_outcome"},
       {"finished_at_ms", "attachment_id", "attachment_revision", "invoking_actor_id", "invoking_run_id",
        "input_digest", "terminal_outcome"}},
      {"WorkflowStepRun", defaultedKeys<WorkflowStepRun>(), nullableKeys<WorkflowStepRun>(),
       {"task_ids", "delegation_ids"}, {}},
      {"WorkflowAttachment", defaultedKeys<WorkflowAttachment>(), nullableKeys<WorkflowAttachment>(),
       {"credential_policy_id", "placement_policy_id", "workspace_policy_id", "budget_policy_id",
        "allowed_delegate_agent_ids", "allowed_destination_room_ids", "allow_parent_credential_inheritance",
        "maximum_delegation_depth", "maximum_delegation_fan_out", "maximum_specialist_concurrency"},
       {"credential_policy_id", "placement_policy_id", "workspace_policy_id", "budget_policy_id"}},
      {"RoutineAttachment", defaultedKeys<RoutineAttachment>(), nullableKeys<RoutineAttachment>(),
       {"schedule", "event", "monitor", "maximum_catch_up_firings", "maximum_concurrent_firings", "input_json"},
       {"schedule", "event", "monitor"}},
      {"RoutineSchedule", defaultedKeys<RoutineSchedule>(), nullableKeys<RoutineSchedule>(),
       {"deterministic_jitter_seconds"}, {}},
      {"RoutineEventTrigger", defaultedKeys<RoutineEventTrigger>(), nullableKeys<RoutineEventTrigger>(),
       {"subject_id"}, {"subject_id"}},
      {"RoutineMonitorTrigger", defaultedKeys<RoutineMonitorTrigger>(), nullableKeys<RoutineMonitorTrigger>(), {},
       {}},
      {"RoutineState", defaultedKeys<RoutineState>(), nullableKeys<RoutineState>(),
       {"last_source_key", "last_scheduled_at_ms", "next_due_at_ms"},
       {"last_source_key", "last_scheduled_at_ms", "next_due_at_ms"}},
      {"RoutineFiring", defaultedKeys<RoutineFiring>(), nullableKeys<RoutineFiring>(),
       {"scheduled_at_ms", "workflow_run_id", "completed_at_ms"},
       {"scheduled_at_ms", "workflow_run_id", "completed_at_ms"}},
      {"Crew", defaultedKeys<Crew>(), nullableKeys<Crew>(), {"coordinator_workspace_id"},
       {"coordinator_workspace_id"}},
      {"Trigger", defaultedKeys<Trigger>(), nullableKeys<Trigger>(),
       {"schedule", "heartbeat", "webhook", "monitor", "next_eligible_at_ms", "last_outcome"},
       {"schedule", "heartbeat", "webhook", "monitor", "next_eligible_at_ms", "last_outcome"}},
      {"TriggerSchedule", defaultedKeys<TriggerSchedule>(), nullableKeys<TriggerSchedule>(), {}, {}},
      {"TriggerHeartbeat", defaultedKeys<TriggerHeartbeat>(), nullableKeys<TriggerHeartbeat>(), {}, {}},
      {"TriggerWebhook", defaultedKeys<TriggerWebhook>(), nullableKeys<TriggerWebhook>(), {}, {}},
      {"TriggerMonitor", defaultedKeys<TriggerMonitor>(), nullableKeys<TriggerMonitor>(), {}, {}},
      {"Handoff", defaultedKeys<Handoff>(), nullableKeys<Handoff>(),
       {"child_task_id", "child_run_id", "delivery_id", "delivery_state", "completed_at_ms", "acknowledged_at_ms"},
       {"child_task_id", "child_run_id", "delivery_id", "delivery_state", "completed_at_ms", "acknowledged_at_ms"}},
  };
  // Any key added to or dropped from a record's field table shows up here, per record.
  for (const auto& t : tables) {
    EXPECT_EQ(t.defaulted, t.expectedDefaulted) << t.record;
    EXPECT_EQ(t.nullable, t.expectedNullable) << t.record;
  }
}

// Every key of every record, taken away or set to null, against the record
// the reader must then produce.
TEST(OrchestrationRecords, AbsentAndNullKeysFollowTheirPresence) {
  {
    SCOPED_TRACE("WorkflowDefinition");
    // The step goes in separately because the definition's steps are nested records with their own
    // presence rules; the routine and trigger parts below are handled the same way.
    expectPresenceRules(fullDefinition());
    expectPresenceRules(fullStep());
  }
  {
    SCOPED_TRACE("WorkflowRun");
    expectPresenceRules(fullRun());
    expectPresenceRules(fullStepRun());
  }
  {
    SCOPED_TRACE("WorkflowAttachment");
    expectPresenceRules(fullAttachment());
  }
  {
    SCOPED_TRACE("RoutineAttachment");
    expectPresenceRules(fullRoutine());
    // Dereferencing is sound because fullRoutine sets all three parts, as fullTrigger does for its
    // four.
    expectPresenceRules(*fullRoutine().schedule);
    expectPresenceRules(*fullRoutine().event);
    expectPresenceRules(*fullRoutine().monitor);
    expectPresenceRules(fullRoutineState());
    expectPresenceRules(fullFiring());
  }
  {
    SCOPED_TRACE("client records");
    expectPresenceRules(fullCrew());
    expectPresenceRules(fullTrigger());
    expectPresenceRules(*fullTrigger().schedule);
    expectPresenceRules(*fullTrigger().heartbeat);
    expectPresenceRules(*fullTrigger().webhook);
    expectPresenceRules(*fullTrigger().monitor);
    expectPresenceRules(fullHandoff());
  }
}

TEST(WorkflowRecordReaders, StatesListsAndWidths) {
  const std::string run = toJson(fullRun());
  // Each case swaps one fragment of the written text with replacedOnce, so it differs from a valid
  // record in one key; the fragment must occur as written.
  const std::string runState = R"("state":"succeeded")";
  WorkflowRun waiting = fullRun();
  // Index 3 of WorkflowRunState (queued, running, waiting_for_approval, waiting_on_delegation), so
  // the word, the digit string "3" and the expected record all agree.
  waiting.state = WorkflowRunState::WaitingOnDelegation;
  WorkflowRun otherOutcome = fullRun();
  // terminal_outcome is a free string, so any text reads back as written.
  otherOutcome.terminalOutcome = "anything at all";
  // Refused in the run: a word of another enumeration (blocked), index 7 past the seven values 0
  // to 6, a number inside a string list, and a string where a list belongs. A negative revision in
  // an unsigned field is Overflow, not a token error.
  expectReads<WorkflowRun>({
      {"run state by its word", replacedOnce(run, runState, R"("state":"waiting_on_delegation")"), "success",
       waiting},
      {"run state as a digit string", replacedOnce(run, runState, R"("state":"3")"), "success", waiting},
      {"a step run word", replacedOnce(run, runState, R"("state":"blocked")"), "InvalidEnumTag"},
      {"run state index 7", replacedOnce(run, runState, R"("state":7)"), "InvalidEnumTag"},
      {"a number among the step ids",
       replacedOnce(run, R"("current_step_ids":["review"])", R"("current_step_ids":["review",4])"),
       "UnexpectedToken"},
      {"task ids as a string", replacedOnce(run, R"("task_ids":["task-1","task-2"])", R"("task_ids":"task-1")"),
       "UnexpectedToken"},
      {"negative revision", replacedOnce(run, R"("definition_revision":2)", R"("definition_revision":-2)"),
       "Overflow"},
      {"free outcome text",
       replacedOnce(run, R"("terminal_outcome":"succeeded")", R"("terminal_outcome":"anything at all")"),
       "success", otherOutcome},
  });

  const std::string stepRun = toJson(fullStepRun());
  const std::string stepState = R"("state":"waiting")";
  WorkflowStepRun skipped = fullStepRun();
  skipped.state = StepRunState::Skipped;
  WorkflowStepRun lastAttempt = fullStepRun();
  // attempt is 32 bits wide, so 4294967295 reads back and 4294967296 is Overflow.
  lastAttempt.attempt = kMaxU32;
  // StepRunState has nine values, so index 8 reads as skipped and 9 is refused; a bare null where
  // the record belongs is UnexpectedToken.
  expectReads<WorkflowStepRun>({
      {"skipped by word", replacedOnce(stepRun, stepState, R"("state":"skipped")"), "success", skipped},
      {"skipped by index", replacedOnce(stepRun, stepState, R"("state":8)"), "success", skipped},
      {"index 9", replacedOnce(stepRun, stepState, R"("state":9)"), "InvalidEnumTag"},
      {"largest attempt", replacedOnce(stepRun, R"("attempt":1)", R"("attempt":4294967295)"), "success",
       lastAttempt},
      {"attempt past 32 bits", replacedOnce(stepRun, R"("attempt":1)", R"("attempt":4294967296)"), "Overflow"},
      {"step run as null", "null", "UnexpectedToken"},
  });

  const std::string definition = toJson(fullDefinition());
  // These cases reach into the steps: a null entry in steps, kind index 6 past StepKind's six
  // values, a step timeout past u32, an unknown join word, and the first step's title removed,
  // which is MissingField because the title is required.
  expectReads<WorkflowDefinition>({
      {"a null step", replacedOnce(definition, R"("steps":[)", R"("steps":[null,)"), "UnexpectedToken"},
      {"step kind index 6", replacedOnce(definition, R"("kind":"task")", R"("kind":6)"), "InvalidEnumTag"},
      {"step timeout past 32 bits",
       replacedOnce(definition, R"("timeout_seconds":600)", R"("timeout_seconds":4294967296)"), "Overflow"},
      {"unknown join policy", replacedOnce(definition, R"("join_policy":"quorum")", R"("join_policy":"most")"),
       "InvalidEnumTag"},
      {"step without its title", replacedOnce(definition, R"("title":"Build",)", ""), "MissingField"},
  });

  const std::string attachment = toJson(fullAttachment());
  WorkflowAttachment repeatedKinds = fullAttachment();
  repeatedKinds.triggerKinds = {WorkflowTriggerKind::Manual, WorkflowTriggerKind::Manual};
  WorkflowAttachment byIndex = fullAttachment();
  // Reading the authority as index 1 gives AgentMayPropose, so the authority may be stored by
  // position.
  byIndex.invocationAuthority = InvocationAuthority::AgentMayPropose;
  // The list as fullAttachment writes it. Replacing it with ["manual",0] shows that words and
  // indexes may mix in one list and that index 0 is manual.
  const std::string kinds = R"("trigger_kinds":["manual","routine_attachment","api"])";
  // Refused: cron is not a WorkflowTriggerKind word, and a single word is not a list.
  expectReads<WorkflowAttachment>({
      {"authority by index",
       replacedOnce(attachment, R"("invocation_authority":"agent_may_invoke")", R"("invocation_authority":1)"),
       "success", byIndex},
      // Repeats are the validator's to refuse.
      {"a kind twice", replacedOnce(attachment, kinds, R"("trigger_kinds":["manual",0])"), "success",
       repeatedKinds},
      {"unknown trigger kind", replacedOnce(attachment, kinds, R"("trigger_kinds":["cron"])"), "InvalidEnumTag"},
      {"trigger kinds as one word", replacedOnce(attachment, kinds, R"("trigger_kinds":"manual")"),
       "UnexpectedToken"},
  });
}

TEST(RoutineRecordReaders, PartsEnumerationsAndWidths) {
  // The routine text holds all three parts in the order schedule, event, monitor. The first
  // ,"minimum_interval_seconds":60 belongs to the monitor, and the time zone fragment occurs only
  // in the schedule.
  const std::string routine = toJson(fullRoutine());
  RoutineAttachment noParts = fullRoutine();
  noParts.event.reset();
  // What the reader yields when event and monitor are written as null: the same record as one that
  // never set them.
  noParts.monitor.reset();
  // A part missing a required inner key fails the whole routine with MissingField. A part given as
  // an array, catch-up index 3 past three values and the word Schedule in capitals are all
  // refused, so words are case-sensitive.
  expectReads<RoutineAttachment>({
      {"parts given as null",
       replacedOnce(replacedOnce(routine, R"("event":{"event_kind":"push","subject_id":"subject-1"})",
                                 R"("event":null)"),
                    R"("monitor":{"provider":"ci","subject":"main","minimum_interval_seconds":60})",
                    R"("monitor":null)"),
       "success", noParts},
      {"schedule without its zone", replacedOnce(routine, R"("time_zone_identifier":"UTC",)", ""),
       "MissingField"},
      {"monitor without its interval", replacedOnce(routine, R"(,"minimum_interval_seconds":60)", ""),
       "MissingField"},
      {"a part as an array", replacedOnce(routine, R"("schedule":{)", R"("schedule":[{)"), "UnexpectedToken"},
      {"catch-up policy index 3",
       replacedOnce(routine, R"("catch_up_policy":"bounded")", R"("catch_up_policy":3)"), "InvalidEnumTag"},
      {"trigger kind in capitals",
       replacedOnce(routine, R"("trigger_kind":"schedule")", R"("trigger_kind":"Schedule")"), "InvalidEnumTag"},
  });

  const std::string firing = toJson(fullFiring());
  RoutineFiring skipped = fullFiring();
  // RoutineFiringState has six values, so index 5 reads as skipped and 6 is refused.
  skipped.state = RoutineFiringState::Skipped;
  expectReads<RoutineFiring>({
      {"skipped by index", replacedOnce(firing, R"("state":"succeeded")", R"("state":5)"), "success", skipped},
      {"index 6", replacedOnce(firing, R"("state":"succeeded")", R"("state":6)"), "InvalidEnumTag"},
  });

  const std::string state = toJson(fullRoutineState());
  // generation is 64 bits wide, so one past the maximum is Overflow, and a number in a boolean
  // field is UnexpectedToken.
  expectReads<RoutineState>({
      {"generation past 64 bits",
       replacedOnce(state, R"("generation":18446744073709551615)", R"("generation":18446744073709551616)"),
       "Overflow"},
      {"enabled as a number", replacedOnce(state, R"("enabled":true)", R"("enabled":1)"), "UnexpectedToken"},
  });
}

TEST(ClientRecordReaders, OutcomesPartsAndDeliveryStates) {
  const std::string trigger = toJson(fullTrigger());
  const std::string outcome = R"("last_outcome":"failed")";
  Trigger succeeded = fullTrigger();
  // last_outcome reads TaskState words: succeeded is accepted, and running is refused as not among
  // them.
  succeeded.lastOutcome = TaskState::Succeeded;
  // Also checked: the heartbeat and monitor parts each lose a required key, missed-fire index 3
  // and kind index 7 fall past their three and seven values, -1 is Overflow for an unsigned
  // timeout, and an unknown key holding nested arrays and objects is skipped.
  expectReads<Trigger>({
      {"a task state word", replacedOnce(trigger, outcome, R"("last_outcome":"succeeded")"), "success", succeeded},
      {"a run state word", replacedOnce(trigger, outcome, R"("last_outcome":"running")"), "InvalidEnumTag"},
      {"heartbeat part without its jitter",
       replacedOnce(trigger, R"(,"deterministic_jitter_seconds":15)", ""), "MissingField"},
      {"monitor part without its key", replacedOnce(trigger, R"("deduplication_key":"ci:main",)", ""),
       "MissingField"},
      {"missed-fire policy index 3",
       replacedOnce(trigger, R"("missed_fire_policy":"coalesce")", R"("missed_fire_policy":3)"), "InvalidEnumTag"},
      {"negative timeout", replacedOnce(trigger, R"("timeout_seconds":300)", R"("timeout_seconds":-1)"),
       "Overflow"},
      {"kind index 7", replacedOnce(trigger, R"("kind":"webhook")", R"("kind":7)"), "InvalidEnumTag"},
      {"unknown keys skipped", replacedOnce(trigger, R"({"id")", R"({"fires":[{"at":1}],"id")"), "success",
       fullTrigger()},
  });

  const std::string handoff = toJson(fullHandoff());
  Handoff rejected = fullHandoff();
  // "2" reads as Rejected by position (offered, accepted, rejected), as a digit string does for
  // the run state.
  rejected.disposition = HandoffDisposition::Rejected;
  // HandoffDeliveryState has six values, so 6 is refused. An id given twice is DuplicateField, not
  // resolved in favour of either copy.
  expectReads<Handoff>({
      {"disposition as a digit string",
       replacedOnce(handoff, R"("disposition":"completed")", R"("disposition":"2")"), "success", rejected},
      {"delivery state index 6",
       replacedOnce(handoff, R"("delivery_state":"acknowledged")", R"("delivery_state":6)"), "InvalidEnumTag"},
      {"id twice", replacedOnce(handoff, R"({"id":"handoff-1")", R"({"id":"handoff-1","id":"handoff-1")"),
       "DuplicateField"},
  });

  const std::string crew = toJson(fullCrew());
  // exchange_budget is 32 bits wide, so 4294967296 is Overflow; a null inside member_workspace_ids
  // is UnexpectedToken, so list entries cannot be null.
  expectReads<Crew>({
      {"budget past 32 bits",
       replacedOnce(crew, R"("exchange_budget":4294967295)", R"("exchange_budget":4294967296)"), "Overflow"},
      {"members holding null",
       replacedOnce(crew, R"(["workspace-2","workspace-2"])", R"(["workspace-2",null])"), "UnexpectedToken"},
  });
}

// Each table pins both the word and the position. The index and digit-string reads above depend on
// this order, so reordering an enumeration changes what stored numbers mean.
TEST(OrchestrationEnumerations, WordsFollowDeclarationOrder) {
  expectWordTable<StepKind>("StepKind", {
                                            {StepKind::Task, "task"},
                                            {StepKind::RunAgent, "run_agent"},
                                            {StepKind::DelegateToAgent, "delegate_to_agent"},
                                            {StepKind::Approval, "approval"},
                                            {StepKind::Monitor, "monitor"},
                                            {StepKind::WaitForEvent, "wait_for_event"},
                                        });
  expectWordTable<JoinPolicy>("JoinPolicy", {
                                                {JoinPolicy::All, "all"},
                                                {JoinPolicy::Any, "any"},
                                                {JoinPolicy::Quorum, "quorum"},
                                                {JoinPolicy::FireAndForget, "fire_and_forget"},
                                            });
  using W = WorkflowRunState;
  // Seven states, which is why index 7 is refused and "3" reads as waiting_on_delegation.
  expectWordTable<W>("WorkflowRunState", {
                                             {W::Queued, "queued"},
                                             {W::Running, "running"},
                                             {W::WaitingForApproval, "waiting_for_approval"},
                                             {W::WaitingOnDelegation, "waiting_on_delegation"},
                                             {W::Succeeded, "succeeded"},
                                             {W::Failed, "failed"},
                                             {W::Cancelled, "cancelled"},
                                         });
  using S = StepRunState;
  // Nine states ending in skipped at index 8, the last index a step run state accepts.
  expectWordTable<S>("StepRunState", {
                                         {S::Blocked, "blocked"},
                                         {S::Runnable, "runnable"},
                                         {S::Queued, "queued"},
                                         {S::Running, "running"},
                                         {S::Waiting, "waiting"},
                                         {S::Succeeded, "succeeded"},
                                         {S::Failed, "failed"},
                                         {S::Cancelled, "cancelled"},
                                         {S::Skipped, "skipped"},
                                     });
  using T = WorkflowTriggerKind;
  // The three words fullAttachment writes (manual, routine_attachment, api) are the first, fourth
  // and fifth here.
  expectWordTable<T>("WorkflowTriggerKind", {
                                                {T::Manual, "manual"},
                                                {T::MessageIntent, "message_intent"},
                                                {T::DelegatedRequest, "delegated_request"},
                                                {T::RoutineAttachment, "routine_attachment"},
                                                {T::Api, "api"},
                                            });
  expectWordTable<RoutineTriggerKind>("RoutineTriggerKind", {
                                                                {RoutineTriggerKind::Schedule, "schedule"},
                                                                {RoutineTriggerKind::Event, "event"},
                                                                {RoutineTriggerKind::Monitor, "monitor"},
                                                            });
  expectWordTable<CatchUpPolicy>("CatchUpPolicy", {
                                                      {CatchUpPolicy::Skip, "skip"},
                                                      {CatchUpPolicy::RunOnce, "run_once"},
                                                      {CatchUpPolicy::Bounded, "bounded"},
                                                  });
  using F = RoutineFiringState;
  // Six firing states, with skipped at index 5 as the firing reader case expects.
  expectWordTable<F>("RoutineFiringState", {
                                               {F::Admitted, "admitted"},
                                               {F::Started, "started"},
                                               {F::Succeeded, "succeeded"},
                                               {F::Failed, "failed"},
                                               {F::Cancelled, "cancelled"},
                                               {F::Skipped, "skipped"},
                                           });
  using K = TriggerKind;
  // Seven kinds, so index 7 is the first one refused for a trigger.
  expectWordTable<K>("TriggerKind", {
                                        {K::Manual, "manual"},
                                        {K::Schedule, "schedule"},
                                        {K::Heartbeat, "heartbeat"},
                                        {K::Webhook, "webhook"},
                                        {K::Handoff, "handoff"},
                                        {K::Recovery, "recovery"},
                                        {K::Monitor, "monitor"},
                                    });
  // Three policies, so index 3 is refused for missed_fire_policy.
  expectWordTable<MissedFirePolicy>("MissedFirePolicy", {
                                                            {MissedFirePolicy::Skip, "skip"},
                                                            {MissedFirePolicy::Coalesce, "coalesce"},
                                                            {MissedFirePolicy::RunOnce, "run_once"},
                                                        });
  expectWordTable<ContextPolicy>("ContextPolicy", {
                                                      {ContextPolicy::Fresh, "fresh"},
                                                      {ContextPolicy::ContinuePrevious, "continue_previous"},
                                                  });
  using D = HandoffDisposition;
  // rejected is third, at index 2, which is what the digit string "2" reads as.
  expectWordTable<D>("HandoffDisposition", {
                                               {D::Offered, "offered"},
                                               {D::Accepted, "accepted"},
                                               {D::Rejected, "rejected"},
                                               {D::Completed, "completed"},
                                               {D::Failed, "failed"},
                                               {D::Cancelled, "cancelled"},
                                           });
  using H = HandoffDeliveryState;
  // Six delivery states, so index 6 lies past the end.
  expectWordTable<H>("HandoffDeliveryState", {
                                                 {H::NotApplicable, "not_applicable"},
                                                 {H::Pending, "pending"},
                                                 {H::Delivered, "delivered"},
                                                 {H::Acknowledged, "acknowledged"},
                                                 {H::Blocked, "blocked"},
                                                 {H::Expired, "expired"},
                                             });
  using E = EnvironmentSharing;
  // reference comes first and is what a default Handoff writes for environment_sharing.
  expectWordTable<E>("EnvironmentSharing", {
                                               {E::Reference, "reference"},
                                               {E::SameEnvironment, "same_environment"},
                                               {E::NewManagedWorktree, "new_managed_worktree"},
                                           });
}

}  // namespace
}  // namespace orvex::divida
