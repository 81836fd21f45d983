// The stored JSON forms of the daemon's first records: exact key order,
// nulls for absent values, enumeration words in declaration order and the
// values a reader gives to absent keys.
#include "divida/records/runs/records.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/record_writer.h"
#include "divida/records/delegation/records.h"
#include "divida/records/orchestration/records.h"
#include "divida/records/event_records.h"
#include "divida/records/runtime/records.h"
#include "divida/records/testing/record_forms.h"
#include "divida/records/usage/records.h"

namespace orvex::divida {
namespace {

using records::toJson;
using testing::defaultedKeys;
using testing::expectWordTable;
using testing::Keys;

// The writers check nothing, so short ids keep the golden texts readable.
constexpr std::string_view kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sets every optional except accountIdentifier, so the golden text of a delegation grant shows one
// null among present values. DefaultsAreTheReaderDefaults starts from this snapshot and then
// clears or empties its optionals one by one.
CredentialProfileSnapshot teamProfile() {
  CredentialProfileSnapshot s;
  s.agentDefinitionRevision = 4;
  s.credentialProfileId = "profile-1";
  s.credentialProfileRevision = 2;
  s.accountAlias = "team";
  s.providerKind = ProviderKind::Anthropic;
  s.region = "eu-west-1";
  return s;
}

// Gives every member a value other than its initialiser except schemaVersion, which stays 1. Five
// of the eight permission flags are set and three stay false, so the written permissions object
// mixes true and false. A swapped key or member pointer in the field table then changes the golden
// text. maximumContextReferences is 16 rather than the reader default of 64 for the same reason.
OrchestrationAuthority fullAuthority() {
  OrchestrationAuthority a;
  a.agentDefinitionId = "agent-1";
  a.agentDefinitionRevision = 4;
  // std::string has only an explicit constructor from std::string_view, so the constant must be
  // converted before it is assigned.
  a.policyDigest = std::string(kDigest);
  a.permissions.workflowCatalog = true;
  a.permissions.workflowStart = true;
  a.permissions.delegateToAgent = true;
  a.permissions.requestHumanInput = true;
  a.permissions.reportCheckpoint = true;
  // The braces fill WorkflowGrant in member order: attachmentId, attachmentRevision, authority.
  // Reordering those members would misassign these values or stop this from compiling.
  a.workflowGrants = {{"attachment-1", 7, InvocationAuthority::AgentMayInvoke}};
  // DelegationGrant is filled in member order as well; its credentialDefault is the snapshot from
  // teamProfile, nested two levels deep in the written text.
  a.delegationGrants = {{"agent-2", "room-1", teamProfile()}};
  a.readableArtifactIds = {"artifact-1", "artifact-2"};
  a.allowParentCredentialInheritance = true;
  a.maximumContextReferences = 16;
  return a;
}

// The aggregate initialiser follows Task's member order, which is also its field table order. The
// expected text therefore lists the values in the same sequence they are given here.
TEST(TaskRecord, FullTaskWritesEveryKeyInOrder) {
  Task task{"task-1", "workspace-1", TaskState::Succeeded, "run-2", 1700000000000, 1700000000500,
            1700000009000, "all tests pass"};
  EXPECT_EQ(toJson(task),
            R"({"id":"task-1","workspace_id":"workspace-1","state":"succeeded","latest_run_id":"run-2",)"
            R"("created_at_ms":1700000000000,"admitted_at_ms":1700000000500,)"
            R"("completed_at_ms":1700000009000,"result_summary":"all tests pass"})");

  // -5 checks that the signed createdAtMs is written with its sign. admittedAtMs of 0 is a plain
  // required integer and is written as 0, while the two nullopt members are written as null.
  Task open{"task-1", "workspace-1", TaskState::Admitted, "run-1", -5, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(toJson(open),
            R"({"id":"task-1","workspace_id":"workspace-1","state":"admitted","latest_run_id":"run-1",)"
            R"("created_at_ms":-5,"admitted_at_ms":0,"completed_at_ms":null,"result_summary":null})");
}

// Every optional Run member is present here, so the expected text holds no null except the one
// nested in the delegation grant's credential snapshot.
TEST(RunRecord, FullRunWritesEveryKeyInOrder) {
  divida::Run run;  // qualified: gtest's Test::Run hides the record inside a test body
  run.id = "run-2";
  run.taskId = "task-1";
  run.workspaceId = "workspace-1";
  // 4294967295 is the largest std::uint32_t. The golden text expects it written unsigned and in
  // full, not wrapped or negative.
  run.attempt = 4294967295U;
  // A generation other than kDefaultRunGeneration, so the text proves the member is written rather
  // than the reader default.
  run.generation = 3;
  run.state = RunState::WaitingOnDelegation;
  // Computer fills in member order, kind then remoteHostId. A remote host with an id is the
  // pairing validation expects, but the writer would write any pairing.
  run.computer = {ComputerKind::RemoteHost, "host-1"};
  run.environmentId = "environment-1";
  run.environmentGeneration = 5;
  run.parentRunId = "run-0";
  run.triggerId = "trigger-1";
  run.crewId = "crew-1";
  run.workflowRunId = "workflow-run-1";
  run.orchestrationAuthority = fullAuthority();
  run.continuationKind = ContinuationKind::HumanInput;
  run.continuationId = "request-1";
  run.continuationOfRunId = "run-1";
  // The embedded quotes must come out escaped as \" inside the JSON string, as the expected text
  // shows.
  run.continuationInputSummary = "chose \"b\"";
  run.credentialBindingId = "binding-1";
  // 32 lowercase hex digits, so this value passes isZuzaSessionId. The writer itself checks
  // nothing and would write any text here.
  run.zuzaSessionId = "0123456789abcdef0123456789abcdef";
  run.createdAtMs = 1700000000000;
  run.startedAtMs = 1700000000100;
  run.lastActivityAtMs = 1700000000200;
  run.finishedAtMs = 1700000000300;
  // An empty but present summary is written as "" and stays distinct from an absent one, which is
  // written as null.
  run.resultSummary = "";

  // Besides every assigned value, the expected text carries values the test never set:
  // schema_version 1 from the member initialiser and account_identifier null from teamProfile.
  EXPECT_EQ(
      toJson(run),
      R"({"id":"run-2","task_id":"task-1","workspace_id":"workspace-1","attempt":4294967295,"generation":3,)"
      R"("state":"waiting_on_delegation","computer":{"kind":"remote_host","remote_host_id":"host-1"},)"
      R"("environment_id":"environment-1","environment_generation":5,"parent_run_id":"run-0",)"
      R"("trigger_id":"trigger-1","crew_id":"crew-1","workflow_run_id":"workflow-run-1",)"
      R"("orchestration_authority":{"schema_version":1,"agent_definition_id":"agent-1",)"
      R"("agent_definition_revision":4,)"
      R"("policy_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
      R"("permissions":{"workflow_catalog":true,"workflow_propose":false,"workflow_start":true,)"
      R"("delegate_to_agent":true,"await_delegations":false,"request_human_input":true,)"
      R"("publish_artifact":false,"report_checkpoint":true},)"
      R"("workflow_grants":[{"attachment_id":"attachment-1","attachment_revision":7,)"
      R"("authority":"agent_may_invoke"}],)"
      R"("delegation_grants":[{"destination_agent_id":"agent-2","destination_room_id":"room-1",)"
      R"("credential_default":{"agent_definition_revision":4,"credential_profile_id":"profile-1",)"
      R"("credential_profile_revision":2,"account_alias":"team","account_identifier":null,)"
      R"("provider_kind":"anthropic","region":"eu-west-1"}}],)"
      R"("readable_artifact_ids":["artifact-1","artifact-2"],"allow_parent_credential_inheritance":true,)"
      R"("maximum_context_references":16},)"
      R"("continuation_kind":"human_input","continuation_id":"request-1","continuation_of_run_id":"run-1",)"
      R"("continuation_input_summary":"chose \"b\"","credential_binding_id":"binding-1",)"
      R"("zuza_session_id":"0123456789abcdef0123456789abcdef","created_at_ms":1700000000000,)"
      R"("started_at_ms":1700000000100,"last_activity_at_ms":1700000000200,)"
      R"("finished_at_ms":1700000000300,"result_summary":""})");
}

// Only members the reader requires and that have no useful initialiser are assigned. generation
// keeps kDefaultRunGeneration and is written as 1, not null. state and computer keep their
// initialisers, Queued and Local.
TEST(RunRecord, AbsentOptionalsAreAllWrittenAsNull) {
  divida::Run run;  // qualified: gtest's Test::Run hides the record inside a test body
  run.id = "run-1";
  run.taskId = "task-1";
  run.workspaceId = "workspace-1";
  run.attempt = 1;
  run.environmentId = "environment-1";
  run.environmentGeneration = 1;
  run.createdAtMs = 1700000000000;
  run.lastActivityAtMs = 1700000000000;

  EXPECT_EQ(toJson(run),
            R"({"id":"run-1","task_id":"task-1","workspace_id":"workspace-1","attempt":1,"generation":1,)"
            R"("state":"queued","computer":{"kind":"local","remote_host_id":null},)"
            R"("environment_id":"environment-1","environment_generation":1,"parent_run_id":null,)"
            R"("trigger_id":null,"crew_id":null,"workflow_run_id":null,"orchestration_authority":null,)"
            R"("continuation_kind":null,"continuation_id":null,"continuation_of_run_id":null,)"
            R"("continuation_input_summary":null,"credential_binding_id":null,"zuza_session_id":null,)"
            R"("created_at_ms":1700000000000,"started_at_ms":null,"last_activity_at_ms":1700000000000,)"
            R"("finished_at_ms":null,"result_summary":null})");
}

// A default-constructed record holds what a reader gives to absent keys,
// and the writer still writes every key of the authority and its permissions.
TEST(OrchestrationAuthorityRecord, DefaultsAreTheReaderDefaults) {
  // Required strings and numbers are written as "" and 0, not omitted. The three vectors are not
  // optional, so they are written as [] rather than null. schema_version 1 and
  // maximum_context_references 64 are the constants the reader also gives to absent keys.
  EXPECT_EQ(toJson(OrchestrationAuthority{}),
            R"({"schema_version":1,"agent_definition_id":"","agent_definition_revision":0,"policy_digest":"",)"
            R"("permissions":{"workflow_catalog":false,"workflow_propose":false,"workflow_start":false,)"
            R"("delegate_to_agent":false,"await_delegations":false,"request_human_input":false,)"
            R"("publish_artifact":false,"report_checkpoint":false},"workflow_grants":[],)"
            R"("delegation_grants":[],"readable_artifact_ids":[],"allow_parent_credential_inheritance":false,)"
            R"("maximum_context_references":64})");

  // Present and empty stays distinct from absent.
  CredentialProfileSnapshot s = teamProfile();
  // reset makes the value absent, so it is written as null.
  s.accountAlias.reset();
  // Present but empty, so it is written as "" and a reader keeps it distinct from the absent alias
  // and region.
  s.accountIdentifier = "";
  s.region.reset();
  EXPECT_EQ(toJson(s),
            R"({"agent_definition_revision":4,"credential_profile_id":"profile-1","credential_profile_revision":2,)"
            R"("account_alias":null,"account_identifier":"","provider_kind":"anthropic","region":null})");
}

// Which keys a reader may find absent; every other key is MissingField.
TEST(RecordFieldTables, OnlyTheseKeysMayBeAbsent) {
  // defaultedKeys lists the keys declared with defaulted, in field table order. Moving a member
  // between required and defaulted changes both this list and which stored texts a reader rejects.
  EXPECT_EQ(defaultedKeys<Task>(), (Keys{"completed_at_ms", "result_summary"}));
  // Fifteen of Run's keys may be absent; all but generation read as null when they are.
  EXPECT_EQ(defaultedKeys<divida::Run>(),
            (Keys{"generation", "parent_run_id", "trigger_id", "crew_id", "workflow_run_id",
                  "orchestration_authority", "continuation_kind", "continuation_id", "continuation_of_run_id",
                  "continuation_input_summary", "credential_binding_id", "zuza_session_id", "started_at_ms",
                  "finished_at_ms", "result_summary"}));
  // kind stays required, so a stored computer without remote_host_id reads as having no host.
  EXPECT_EQ(defaultedKeys<Computer>(), (Keys{"remote_host_id"}));
  // Only agent_definition_id, agent_definition_revision, policy_digest and permissions must be
  // present. An authority holding just those reads with empty grant lists and the default limit of
  // 64.
  EXPECT_EQ(defaultedKeys<OrchestrationAuthority>(),
            (Keys{"schema_version", "workflow_grants", "delegation_grants", "readable_artifact_ids",
                  "allow_parent_credential_inheritance", "maximum_context_references"}));
  // Every permission flag is defaulted, so the count alone is enough: an absent flag reads as
  // false, which withholds that tool.
  EXPECT_EQ(defaultedKeys<OrchestrationPermissions>().size(), 8U);
  // Each key of a workflow grant is required, and so is each key of a delegation grant and of a
  // submitted environment, on the lines that follow.
  EXPECT_EQ(defaultedKeys<WorkflowGrant>(), Keys{});
  EXPECT_EQ(defaultedKeys<DelegationGrant>(), Keys{});
  // The three optionals of the snapshot; its revisions, profile id and provider kind must be
  // present.
  EXPECT_EQ(defaultedKeys<CredentialProfileSnapshot>(), (Keys{"account_alias", "account_identifier", "region"}));
  EXPECT_EQ(defaultedKeys<TaskEnvironment>(), Keys{});
  // From here on the records come from the other included headers. The list still pins which of
  // their keys may be missing from stored text.
  EXPECT_EQ(defaultedKeys<TaskAdmission>(), (Keys{"admission_event"}));
  // An event may omit most of its keys; the kind, sequence and other keys left out of this list
  // must be present.
  EXPECT_EQ(defaultedKeys<Event>(),
            (Keys{"schema_version", "source_id", "stream_epoch", "snapshot_version", "occurred_at_ms",
                  "correlation_id", "causation_id", "actor", "room_id", "thread_id", "task_id", "workspace_id",
                  "state", "artifact_id", "approval_id", "child_run_id", "trigger_id", "handoff_id",
                  "delegation_id", "delivery_state", "changes"}));
  EXPECT_EQ(defaultedKeys<EntityRef>(), Keys{});
  EXPECT_EQ(defaultedKeys<RuntimeMessageRef>(), Keys{});
  EXPECT_EQ(defaultedKeys<HostStatus>(), Keys{});
  // The nonce, generation, digest, actor and scope of an approval may be absent, besides its
  // timestamps and attached records.
  EXPECT_EQ(defaultedKeys<Approval>(),
            (Keys{"nonce", "run_generation", "policy_digest", "actor", "scope", "resolved_at_ms", "expires_at_ms",
                  "consumed_at_ms", "workflow_proposal", "runtime_delivery"}));
  // Only the update time of a runtime delivery may be absent.
  EXPECT_EQ(defaultedKeys<RuntimeDelivery>(), (Keys{"updated_at_ms"}));
  EXPECT_EQ(defaultedKeys<WorkflowInvocation>(), Keys{});
  // The same six optionals Artifact's field table declares defaulted; id, run, kind, title,
  // creation time, producing event sequence and availability must be present.
  EXPECT_EQ(defaultedKeys<Artifact>(),
            (Keys{"summary", "target_path", "external_identifier", "content_type", "byte_size", "digest"}));
  EXPECT_EQ(defaultedKeys<RuntimeMessageMutation>(), Keys{});
  // An absent entity_revision or workflow_proposal_receipt reads as null; the receipt test below
  // shows both written as null.
  EXPECT_EQ(defaultedKeys<OrchestrationReceipt>(), (Keys{"entity_revision", "workflow_proposal_receipt"}));
  EXPECT_EQ(defaultedKeys<CredentialBindingReport>(), Keys{});
  EXPECT_EQ(defaultedKeys<UsageReport>(), Keys{});
  // The whole diagnostics page may be absent key by key; the next test shows its written defaults,
  // including next_cursor 1.
  EXPECT_EQ(defaultedKeys<ExecutionDiagnosticsPage>(),
            (Keys{"schema_version", "next_cursor", "dropped_count", "coalesced_count", "records"}));
}

// Each case pairs a receipt, built positionally as key, kind, entity id, entity revision, request
// digest and proposal receipt, with its exact text. The first shows an empty entity id written as
// "" beside a null revision. The second writes a revision of 18446744073709551615, the largest
// std::uint64_t.
TEST(OrchestrationReceiptRecord, WritesNullForAbsentRevisionAndProposal) {
  struct Case {
    OrchestrationReceipt receipt;
    std::string_view json;
  };
  const Case cases[] = {
      {{"tool-key", OrchestrationReceiptKind::OrchestrationHumanInput, "", std::nullopt, std::string(kDigest),
        std::nullopt},
       R"({"key":"tool-key","kind":"orchestration_human_input","entity_id":"","entity_revision":null,)"
       R"("request_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("workflow_proposal_receipt":null})"},
      {{"apply-key", OrchestrationReceiptKind::RoutineState, "routine-1", 18446744073709551615ULL,
        std::string(kDigest), std::nullopt},
       R"({"key":"apply-key","kind":"routine_state","entity_id":"routine-1",)"
       R"("entity_revision":18446744073709551615,)"
       R"("request_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("workflow_proposal_receipt":null})"},
  };
  // EXPECT_EQ does not stop the loop, so a failing case still lets the later ones report.
  for (const auto& c : cases) EXPECT_EQ(toJson(c.receipt), c.json);
}

// Both reports take three strings in member order, and neither has a key that may be absent (see
// the table above).
TEST(UsageIdempotencyRecords, WriteTheirThreeTexts) {
  EXPECT_EQ(toJson(CredentialBindingReport{"bind-key", "binding-1", std::string(kDigest)}),
            R"({"key":"bind-key","binding_id":"binding-1",)"
            R"("report_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})");
  EXPECT_EQ(toJson(UsageReport{"usage-key", "usage-1", std::string(kDigest)}),
            R"({"key":"usage-key","usage_record_id":"usage-1",)"
            R"("report_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})");
}

// A default-constructed page writes schema_version 1 and next_cursor 1 from its initialisers, zero
// counters and an empty records array rather than null.
TEST(ExecutionDiagnosticsPageRecord, NewStatePageAndCounters) {
  EXPECT_EQ(toJson(ExecutionDiagnosticsPage{}),
            R"({"schema_version":1,"next_cursor":1,"dropped_count":0,"coalesced_count":0,"records":[]})");

  ExecutionDiagnosticsPage page;
  page.nextCursor = 513;
  // The largest std::uint64_t, so the counter is written in full without wrapping.
  page.droppedCount = 18446744073709551615ULL;
  page.coalescedCount = 7;
  EXPECT_EQ(toJson(page),
            R"({"schema_version":1,"next_cursor":513,"dropped_count":18446744073709551615,)"
            R"("coalesced_count":7,"records":[]})");
}

// Each table lists the enumerators in declaration order, pairing each with its word. Because a
// reader also accepts an index, this order is part of the stored format. Inserting a member
// mid-list would shift what every later stored index means.
TEST(RecordEnumerations, WordsFollowDeclarationOrder) {
  expectWordTable<TaskState>("TaskState", {
                                              {TaskState::Pending, "pending"},
                                              {TaskState::Admitted, "admitted"},
                                              {TaskState::Active, "active"},
                                              {TaskState::Waiting, "waiting"},
                                              {TaskState::Succeeded, "succeeded"},
                                              {TaskState::Failed, "failed"},
                                              {TaskState::Cancelled, "cancelled"},
                                          });
  // Succeeded sits at index 10, the threshold isTerminalRunState compares against. A new
  // non-terminal state has to go before it, and that shifts the index of every state from
  // Succeeded on.
  expectWordTable<RunState>("RunState", {
                                            {RunState::Queued, "queued"},
                                            {RunState::Admitted, "admitted"},
                                            {RunState::Starting, "starting"},
                                            {RunState::Working, "working"},
                                            {RunState::WaitingForUser, "waiting_for_user"},
                                            {RunState::WaitingForApproval, "waiting_for_approval"},
                                            {RunState::WaitingOnDelegation, "waiting_on_delegation"},
                                            {RunState::Cancelling, "cancelling"},
                                            {RunState::Reconciling, "reconciling"},
                                            {RunState::Paused, "paused"},
                                            {RunState::Succeeded, "succeeded"},
                                            {RunState::Failed, "failed"},
                                            {RunState::Cancelled, "cancelled"},
                                            {RunState::Interrupted, "interrupted"},
                                            {RunState::TimedOut, "timed_out"},
                                            {RunState::Rejected, "rejected"},
                                            {RunState::Lost, "lost"},
                                        });
  // ComputerKind is written as local or remote_host and read from these words or from index 0 or
  // 1.
  expectWordTable<ComputerKind>("ComputerKind", {
                                                    {ComputerKind::Local, "local"},
                                                    {ComputerKind::RemoteHost, "remote_host"},
                                                });
  // ContinuationKind has no member for a run that continues nothing; such a run leaves
  // continuation_kind null instead.
  expectWordTable<ContinuationKind>("ContinuationKind", {
                                                            {ContinuationKind::DelegationJoin, "delegation_join"},
                                                            {ContinuationKind::HumanInput, "human_input"},
                                                        });
  // Unspecified is last, at index 3, and is what a default-constructed snapshot holds.
  expectWordTable<ProviderKind>("ProviderKind", {
                                                    {ProviderKind::AwsBedrock, "aws_bedrock"},
                                                    {ProviderKind::Anthropic, "anthropic"},
                                                    {ProviderKind::OpenaiCompatible, "openai_compatible"},
                                                    {ProviderKind::Unspecified, "unspecified"},
                                                });
  // UserOnly at index 0 is what a default-constructed WorkflowGrant carries.
  expectWordTable<InvocationAuthority>("InvocationAuthority",
                                       {
                                           {InvocationAuthority::UserOnly, "user_only"},
                                           {InvocationAuthority::AgentMayPropose, "agent_may_propose"},
                                           {InvocationAuthority::AgentMayInvoke, "agent_may_invoke"},
                                       });
  using K = OrchestrationReceiptKind;
  // The receipt kinds take their words from the headers of the other subsystems; the same ordering
  // rule applies to them.
  expectWordTable<K>("OrchestrationReceiptKind", {
                                                     {K::WorkflowAttachment, "workflow_attachment"},
                                                     {K::WorkflowProposal, "workflow_proposal"},
                                                     {K::WorkflowStart, "workflow_start"},
                                                     {K::RoutineAttachment, "routine_attachment"},
                                                     {K::RoutineState, "routine_state"},
                                                     {K::RoutineFiring, "routine_firing"},
                                                     {K::RoutineCatchUp, "routine_catch_up"},
                                                     {K::Delegation, "delegation"},
                                                     {K::DelegationChildren, "delegation_children"},
                                                     {K::DelegationJoin, "delegation_join"},
                                                     {K::OrchestrationHumanInput, "orchestration_human_input"},
                                                     {K::OrchestrationArtifact, "orchestration_artifact"},
                                                     {K::OrchestrationCheckpoint, "orchestration_checkpoint"},
                                                 });
}

// Continues the word tables for enumerations that the events, approvals, artifacts and runtime
// messages store.
TEST(RecordEnumerations, EventApprovalArtifactAndMutationWords) {
  expectWordTable<EnvironmentKind>("EnvironmentKind", {
                                                          {EnvironmentKind::SharedProject, "shared_project"},
                                                          {EnvironmentKind::ManagedWorktree, "managed_worktree"},
                                                          {EnvironmentKind::Container, "container"},
                                                          {EnvironmentKind::VirtualMachine, "virtual_machine"},
                                                      });
  {
    using E = EventKind;
    // Event kinds are stored in every event record, so their order fixes how a stored index reads
    // back.
    expectWordTable<E>("EventKind", {
                                        {E::StateTransition, "state_transition"},
                                        {E::ProcessStarted, "process_started"},
                                        {E::ProcessExited, "process_exited"},
                                        {E::AgentStatus, "agent_status"},
                                        {E::ApprovalRequested, "approval_requested"},
                                        {E::ApprovalResolved, "approval_resolved"},
                                        {E::ArtifactPublished, "artifact_published"},
                                        {E::ChildRunStarted, "child_run_started"},
                                        {E::ChildRunCompleted, "child_run_completed"},
                                        {E::Retry, "retry"},
                                        {E::Timeout, "timeout"},
                                        {E::Cancellation, "cancellation"},
                                        {E::Recovery, "recovery"},
                                        {E::RuntimeDiagnostic, "runtime_diagnostic"},
                                        {E::Attention, "attention"},
                                        {E::Artifact, "artifact"},
                                        {E::Checkpoint, "checkpoint"},
                                        {E::TriggerChanged, "trigger_changed"},
                                        {E::HandoffChanged, "handoff_changed"},
                                        {E::CrewChanged, "crew_changed"},
                                        {E::WorkflowDefinitionChanged, "workflow_definition_changed"},
                                        {E::WorkflowAttachmentChanged, "workflow_attachment_changed"},
                                        {E::WorkflowRunChanged, "workflow_run_changed"},
                                        {E::WorkflowStepRunChanged, "workflow_step_run_changed"},
                                        {E::RoutineAttachmentChanged, "routine_attachment_changed"},
                                        {E::RoutineStateChanged, "routine_state_changed"},
                                        {E::RoutineFired, "routine_fired"},
                                        {E::DelegationChanged, "delegation_changed"},
                                        {E::DelegationJoinChanged, "delegation_join_changed"},
                                        {E::HumanInputRequested, "human_input_requested"},
                                        {E::HumanInputResolved, "human_input_resolved"},
                                        {E::HumanInputExpired, "human_input_expired"},
                                        {E::CredentialBindingChanged, "credential_binding_changed"},
                                        {E::UsageRecorded, "usage_recorded"},
                                        {E::RuntimeSessionChanged, "runtime_session_changed"},
                                        {E::RuntimeMessageChanged, "runtime_message_changed"},
                                    });
  }
  {
    using C = ChangeKind;
    // Change kinds name the upsert, append, delete or replace an event carries in its changes.
    expectWordTable<C>("ChangeKind", {
                                         {C::TaskUpsert, "task_upsert"},
                                         {C::RunUpsert, "run_upsert"},
                                         {C::ApprovalUpsert, "approval_upsert"},
                                         {C::ArtifactUpsert, "artifact_upsert"},
                                         {C::TriggerUpsert, "trigger_upsert"},
                                         {C::HandoffUpsert, "handoff_upsert"},
                                         {C::CrewUpsert, "crew_upsert"},
                                         {C::WorkflowDefinitionUpsert, "workflow_definition_upsert"},
                                         {C::WorkflowAttachmentUpsert, "workflow_attachment_upsert"},
                                         {C::WorkflowRunUpsert, "workflow_run_upsert"},
                                         {C::WorkflowStepRunUpsert, "workflow_step_run_upsert"},
                                         {C::RoutineAttachmentUpsert, "routine_attachment_upsert"},
                                         {C::RoutineStateUpsert, "routine_state_upsert"},
                                         {C::RoutineFiringUpsert, "routine_firing_upsert"},
                                         {C::DelegationUpsert, "delegation_upsert"},
                                         {C::DelegationJoinUpsert, "delegation_join_upsert"},
                                         {C::HumanInputUpsert, "human_input_upsert"},
                                         {C::CredentialBindingUpsert, "credential_binding_upsert"},
                                         {C::UsageAppend, "usage_append"},
                                         {C::RuntimeSessionUpsert, "runtime_session_upsert"},
                                         {C::RuntimeMessageUpsert, "runtime_message_upsert"},
                                         {C::RuntimeMessageDelete, "runtime_message_delete"},
                                         {C::HostStatusReplace, "host_status_replace"},
                                         {C::EntityDelete, "entity_delete"},
                                     });
  }
  {
    using N = EntityKind;
    // Entity kinds sit in the same relative order as the matching upsert change kinds above; that
    // match is checked only through these two tables.
    expectWordTable<N>("EntityKind", {
                                         {N::Task, "task"},
                                         {N::Run, "run"},
                                         {N::Approval, "approval"},
                                         {N::Artifact, "artifact"},
                                         {N::Trigger, "trigger"},
                                         {N::Handoff, "handoff"},
                                         {N::Crew, "crew"},
                                         {N::WorkflowDefinition, "workflow_definition"},
                                         {N::WorkflowAttachment, "workflow_attachment"},
                                         {N::WorkflowRun, "workflow_run"},
                                         {N::WorkflowStepRun, "workflow_step_run"},
                                         {N::RoutineAttachment, "routine_attachment"},
                                         {N::RoutineState, "routine_state"},
                                         {N::RoutineFiring, "routine_firing"},
                                         {N::Delegation, "delegation"},
                                         {N::DelegationJoin, "delegation_join"},
                                         {N::HumanInput, "human_input"},
                                         {N::Usage, "usage"},
                                         {N::CredentialBinding, "credential_binding"},
                                         {N::RuntimeSession, "runtime_session"},
                                     });
  }
  {
    using A = ApprovalActionKind;
    // Approval action kinds, in declaration order.
    expectWordTable<A>("ApprovalActionKind", {
                                                 {A::FileMutation, "file_mutation"},
                                                 {A::ProcessExecution, "process_execution"},
                                                 {A::NetworkAccess, "network_access"},
                                                 {A::ExternalMutation, "external_mutation"},
                                                 {A::WorkflowInvocation, "workflow_invocation"},
                                             });
  }
  {
    using D = ApprovalDecision;
    // Pending at index 0 is the first decision word.
    expectWordTable<D>("ApprovalDecision", {
                                               {D::Pending, "pending"},
                                               {D::Approved, "approved"},
                                               {D::Denied, "denied"},
                                               {D::Cancelled, "cancelled"},
                                               {D::Expired, "expired"},
                                           });
  }
  // The approval scope words: action, run and workspace_until.
  expectWordTable<ApprovalScope>("ApprovalScope", {
                                                      {ApprovalScope::Action, "action"},
                                                      {ApprovalScope::Run, "run"},
                                                      {ApprovalScope::WorkspaceUntil, "workspace_until"},
                                                  });
  {
    using R = RuntimeDeliveryState;
    // The delivery states of an approval's runtime delivery, from awaiting_decision to expired.
    expectWordTable<R>("RuntimeDeliveryState", {
                                                   {R::AwaitingDecision, "awaiting_decision"},
                                                   {R::PendingDelivery, "pending_delivery"},
                                                   {R::Delivered, "delivered"},
                                                   {R::Failed, "failed"},
                                                   {R::Expired, "expired"},
                                               });
  }
  // Summary at index 0 is the kind a default-constructed Artifact holds.
  expectWordTable<ArtifactKind>("ArtifactKind", {
                                                    {ArtifactKind::Summary, "summary"},
                                                    {ArtifactKind::File, "file"},
                                                    {ArtifactKind::GitDiff, "git_diff"},
                                                    {ArtifactKind::TestResult, "test_result"},
                                                    {ArtifactKind::LogExcerpt, "log_excerpt"},
                                                    {ArtifactKind::Link, "link"},
                                                });
  // Available at index 0 is what a default-constructed Artifact holds.
  expectWordTable<ArtifactAvailability>("ArtifactAvailability",
                                        {
                                            {ArtifactAvailability::Available, "available"},
                                            {ArtifactAvailability::Unavailable, "unavailable"},
                                            {ArtifactAvailability::Expired, "expired"},
                                        });
  // The two mutation words; the reader table at the end also checks their indexes and quoted
  // indexes.
  expectWordTable<RuntimeMessageMutationKind>("RuntimeMessageMutationKind",
                                              {
                                                  {RuntimeMessageMutationKind::Append, "append"},
                                                  {RuntimeMessageMutationKind::Upsert, "upsert"},
                                              });
}

// Every key of a submitted environment is required.
TEST(TaskEnvironmentRecord, ReaderTable) {
  // Member texts that together read as a valid TaskEnvironment. Each override case below replaces
  // one member's text and expects the named outcome.
  const std::vector<testing::Member> base = {
      {"id", R"("environment-1")"}, {"kind", R"("managed_worktree")"}, {"root_path", R"("/work/x")"},
      {"generation", "5"}};
  // An empty override text drops the key, so each required key gives MissingField. null is
  // rejected for the plain integer generation instead of being defaulted. 4 is past the last
  // EnvironmentKind index, 3, so it is not a valid tag. The reader does not check the form of an
  // id.
  const testing::OverrideCase cases[] = {
      {{}, "ok"},
      {{{"root_path", ""}}, "MissingField"},
      {{{"id", ""}}, "MissingField"},
      {{{"kind", ""}}, "MissingField"},
      {{{"generation", ""}}, "MissingField"},
      {{{"generation", "null"}}, "UnexpectedToken"},
      {{{"kind", "4"}}, "InvalidEnumTag"},
      {{{"id", R"("not a canonical id")"}}, "ok"},
  };
  // Runs the table: every case reads the overridden text and compares its success or error name.
  testing::expectOverrideReads<TaskEnvironment>(base, cases);
  // Index 2 stands in for its word and reads as Container. A quoted "5" is accepted for the
  // integer generation, as the next lines check.
  auto read = testing::readStored<TaskEnvironment>(
      testing::objectText(base, {{"kind", "2"}, {"generation", R"("5")"}}));
  ASSERT_TRUE(read);
  // The read record equals one built with the word and a bare number, so both stored spellings
  // give the same value.
  EXPECT_TRUE(*read == (TaskEnvironment{"environment-1", EnvironmentKind::Container, "/work/x", 5}));
  // Writing normalises the spelling: the index comes back as the word and the quoted number as a
  // bare 5.
  EXPECT_EQ(toJson(*read), R"({"id":"environment-1","kind":"container","root_path":"/work/x","generation":5})");
  // Checks that this record survives a write followed by a read unchanged.
  testing::expectRoundTrip(*read);
}

// Fields in member order: session id, message id, revision or offset, mutation kind, payload
// digest, materialized digest, mutation count. The revision is the largest std::uint64_t, so the
// round trip below also covers the top of that range.
RuntimeMessageMutation appendedChunk() {
  return {"session-1", "message-1", 18446744073709551615ULL, RuntimeMessageMutationKind::Upsert,
          std::string(kDigest), std::string(kDigest), 1024};
}

TEST(RuntimeMessageMutationRecord, WritesEveryKeyAndRoundTrips) {
  EXPECT_EQ(toJson(appendedChunk()),
            R"({"runtime_session_id":"session-1","runtime_message_id":"message-1",)"
            R"("revision_or_offset":18446744073709551615,"mutation":"upsert",)"
            R"("payload_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("materialized_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("mutation_count":1024})");
  testing::expectRoundTrip(appendedChunk());
  // A default-constructed mutation, with empty strings and zeros, must round-trip too.
  testing::expectRoundTrip(RuntimeMessageMutation{});
  RuntimeMessageMutation odd = appendedChunk();
  // The explicit length of 2 keeps the 0xff byte, which is not valid UTF-8. The test expects
  // writer and reader to carry that byte through unchanged.
  odd.runtimeMessageId = std::string("m\xff", 2);
  // The largest std::uint32_t; the reader table shows 4294967296 overflows this key.
  odd.mutationCount = 4294967295U;
  testing::expectRoundTrip(odd);
}

TEST(RuntimeMessageMutationRecord, ReaderTable) {
  // A minimal valid mutation whose every required key holds a short placeholder value.
  const std::vector<testing::Member> base = {
      {"runtime_session_id", R"("s")"}, {"runtime_message_id", R"("m")"}, {"revision_or_offset", "1"},
      {"mutation", R"("append")"},      {"payload_digest", R"("p")"},     {"materialized_digest", R"("d")"},
      {"mutation_count", "1"}};
  // Enum words are case-sensitive, so Append fails. Index 2 is past the two mutation kinds. A key
  // the record does not know, such as mutation_kind, is read past without error.
  // 18446744073709551615 is the last revision value that fits, while 18446744073709551616 and
  // 4294967296 each exceed their key's integer type.
  const testing::OverrideCase cases[] = {
      {{}, "ok"},
      {{{"runtime_session_id", ""}}, "MissingField"},
      {{{"runtime_message_id", ""}}, "MissingField"},
      {{{"revision_or_offset", ""}}, "MissingField"},
      {{{"mutation", ""}}, "MissingField"},
      {{{"payload_digest", ""}}, "MissingField"},
      {{{"materialized_digest", ""}}, "MissingField"},
      {{{"mutation_count", ""}}, "MissingField"},
      // Unknown keys are skipped, as in every stored record.
      {{{"mutation_kind", R"("upsert")"}}, "ok"},
      {{{"mutation", R"("Append")"}}, "InvalidEnumTag"},
      {{{"mutation", "2"}}, "InvalidEnumTag"},
      {{{"mutation", "null"}}, "UnexpectedToken"},
      {{{"revision_or_offset", "18446744073709551615"}}, "ok"},
      {{{"revision_or_offset", "18446744073709551616"}}, "Overflow"},
      {{{"mutation_count", "4294967296"}}, "Overflow"},
  };
  testing::expectOverrideReads<RuntimeMessageMutation>(base, cases);
  // Pairs a stored spelling of mutation with the kind it must read as.
  struct Word {
    std::string_view json;
    RuntimeMessageMutationKind kind;
  };
  // Each kind reads from its word and from its bare index. Append, index 0, also reads from the
  // quoted index "0", matching the quoted number the environment table accepted.
  const Word words[] = {
      {R"("append")", RuntimeMessageMutationKind::Append}, {"0", RuntimeMessageMutationKind::Append},
      {R"("0")", RuntimeMessageMutationKind::Append},      {R"("upsert")", RuntimeMessageMutationKind::Upsert},
      {"1", RuntimeMessageMutationKind::Upsert},
  };
  for (const Word& w : words) {
    // Only the mutation member is replaced; every other key keeps its base value.
    auto read = testing::readStored<RuntimeMessageMutation>(testing::objectText(base, {{"mutation", w.json}}));
    // ASSERT_TRUE ends the test at the first text that fails to read, since the next line would
    // dereference an empty result. Streaming the text names the failing spelling.
    ASSERT_TRUE(read) << w.json;
    EXPECT_EQ(read->mutation, w.kind) << w.json;
  }
}

}  // namespace
}  // namespace orvex::divida
