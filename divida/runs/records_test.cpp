// The stored JSON forms of the daemon's first records: exact key order,
// nulls for absent values, enumeration words in declaration order and the
// values a reader gives to absent keys.
#include "divida/runs/records.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records/record_writer.h"
#include "divida/delegation/records.h"
#include "divida/orchestration/records.h"
#include "divida/usage/records.h"

namespace orvex::divida {
namespace {

using records::toJson;

// The writers check nothing, so short ids keep the golden texts readable.
constexpr std::string_view kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Leaves accountIdentifier absent, so that key is written as null while alias and region carry
// values. The delegation grant uses this profile as its credential default, and the
// absent-versus-empty check below starts from it.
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

// Fills every list and sets a mix of permission flags so the golden run text shows each nested
// key. schemaVersion keeps its member default, which is why the expected JSON has schema_version 1
// without it being set here.
OrchestrationAuthority fullAuthority() {
  OrchestrationAuthority a;
  a.agentDefinitionId = "agent-1";
  a.agentDefinitionRevision = 4;
  a.policyDigest = std::string(kDigest);
  a.permissions.workflowCatalog = true;
  a.permissions.workflowStart = true;
  a.permissions.delegateToAgent = true;
  a.permissions.requestHumanInput = true;
  a.permissions.reportCheckpoint = true;
  // Brace lists initialise grant members in declaration order, which matches each field table
  // here: attachment id, revision, authority; then agent, room, credential default.
  a.workflowGrants = {{"attachment-1", 7, InvocationAuthority::AgentMayInvoke}};
  a.delegationGrants = {{"agent-2", "room-1", teamProfile()}};
  a.readableArtifactIds = {"artifact-1", "artifact-2"};
  a.allowParentCredentialInheritance = true;
  a.maximumContextReferences = 16;
  return a;
}

TEST(TaskRecord, FullTaskWritesEveryKeyInOrder) {
  // Positional aggregate values follow member declaration order, which here matches the field
  // table order, so each value lands under the key the expected text names.
  Task task{"task-1", "workspace-1", TaskState::Succeeded, "run-2", 1700000000000, 1700000000500,
            1700000009000, "all tests pass"};
  EXPECT_EQ(toJson(task),
            R"({"id":"task-1","workspace_id":"workspace-1","state":"succeeded","latest_run_id":"run-2",)"
            R"("created_at_ms":1700000000000,"admitted_at_ms":1700000000500,)"
            R"("completed_at_ms":1700000009000,"result_summary":"all tests pass"})");

  // A negative creation time and a zero admission time are written unchanged, because the writer
  // checks no ranges. The two nullopt members become explicit nulls rather than dropped keys.
  Task open{"task-1", "workspace-1", TaskState::Admitted, "run-1", -5, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(toJson(open),
            R"({"id":"task-1","workspace_id":"workspace-1","state":"admitted","latest_run_id":"run-1",)"
            R"("created_at_ms":-5,"admitted_at_ms":0,"completed_at_ms":null,"result_summary":null})");
}

TEST(RunRecord, FullRunWritesEveryKeyInOrder) {
  // Run is named with divida:: because, inside a test body, Test::Run would otherwise be found
  // first.
  divida::Run run;  // qualified: gtest's Test::Run hides the record inside a test body
  run.id = "run-2";
  run.taskId = "task-1";
  run.workspaceId = "workspace-1";
  // The largest std::uint32_t value must appear in full, with no sign or width change in the
  // integer output.
  run.attempt = 4294967295U;
  run.generation = 3;
  run.state = RunState::WaitingOnDelegation;
  // RemoteHost is paired with an id to fill every key. The writer itself does not relate the two
  // fields.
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
  // The embedded quotes must come out escaped as backslash-quote in the JSON text, as the expected
  // string shows.
  run.continuationInputSummary = "chose \"b\"";
  run.credentialBindingId = "binding-1";
  run.zuzaSessionId = "0123456789abcdef0123456789abcdef";
  run.createdAtMs = 1700000000000;
  run.startedAtMs = 1700000000100;
  run.lastActivityAtMs = 1700000000200;
  run.finishedAtMs = 1700000000300;
  // Present but empty is written as an empty string, not as null.
  run.resultSummary = "";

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

TEST(RunRecord, AbsentOptionalsAreAllWrittenAsNull) {
  // Only required text, counter and time fields are set. generation, state and computer keep their
  // member initialisers, so the text shows generation 1, queued and a local computer with a null
  // remote_host_id.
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
  // Required strings default to empty and are still written, because the writer emits every key
  // whatever its presence kind. Only schema_version and maximum_context_references have nonzero
  // defaults, 1 and 64.
  EXPECT_EQ(toJson(OrchestrationAuthority{}),
            R"({"schema_version":1,"agent_definition_id":"","agent_definition_revision":0,"policy_digest":"",)"
            R"("permissions":{"workflow_catalog":false,"workflow_propose":false,"workflow_start":false,)"
            R"("delegate_to_agent":false,"await_delegations":false,"request_human_input":false,)"
            R"("publish_artifact":false,"report_checkpoint":false},"workflow_grants":[],)"
            R"("delegation_grants":[],"readable_artifact_ids":[],"allow_parent_credential_inheritance":false,)"
            R"("maximum_context_references":64})");

  // Present and empty stays distinct from absent.
  CredentialProfileSnapshot s = teamProfile();
  // reset makes the value absent, so it is written as null. Assigning an empty string on the next
  // line keeps the value present, so it is written as "".
  s.accountAlias.reset();
  s.accountIdentifier = "";
  s.region.reset();
  EXPECT_EQ(toJson(s),
            R"({"agent_definition_revision":4,"credential_profile_id":"profile-1","credential_profile_revision":2,)"
            R"("account_alias":null,"account_identifier":"","provider_kind":"anthropic","region":null})");
}

// Walks the record's field table and collects the keys marked Defaulted in table order, so each
// comparison below also checks their order.
template <records::Record R>
std::vector<std::string_view> defaultedKeys() {
  std::vector<std::string_view> keys;
  records::forEachField<R>([&](const auto& field) {
    if (field.presence == records::Presence::Defaulted) keys.push_back(field.key);
  });
  return keys;
}

// Which keys a reader may find absent; every other key is MissingField.
TEST(RecordFieldTables, OnlyTheseKeysMayBeAbsent) {
  using Keys = std::vector<std::string_view>;
  // Task allows only its completion time and summary to be absent, matching its two optional
  // members.
  EXPECT_EQ(defaultedKeys<Task>(), (Keys{"completed_at_ms", "result_summary"}));
  // generation is the one defaulted Run key that is not optional. Its reader default is
  // kDefaultRunGeneration rather than null.
  EXPECT_EQ(defaultedKeys<divida::Run>(),
            (Keys{"generation", "parent_run_id", "trigger_id", "crew_id", "workflow_run_id",
                  "orchestration_authority", "continuation_kind", "continuation_id", "continuation_of_run_id",
                  "continuation_input_summary", "credential_binding_id", "zuza_session_id", "started_at_ms",
                  "finished_at_ms", "result_summary"}));
  EXPECT_EQ(defaultedKeys<Computer>(), (Keys{"remote_host_id"}));
  EXPECT_EQ(defaultedKeys<OrchestrationAuthority>(),
            (Keys{"schema_version", "workflow_grants", "delegation_grants", "readable_artifact_ids",
                  "allow_parent_credential_inheritance", "maximum_context_references"}));
  // Every permission flag is defaulted, so only the count is compared; a permissions object may
  // omit all eight.
  EXPECT_EQ(defaultedKeys<OrchestrationPermissions>().size(), 8U);
  // Both grant types have only required keys, so a stored grant must carry every field.
  EXPECT_EQ(defaultedKeys<WorkflowGrant>(), Keys{});
  EXPECT_EQ(defaultedKeys<DelegationGrant>(), Keys{});
  EXPECT_EQ(defaultedKeys<CredentialProfileSnapshot>(), (Keys{"account_alias", "account_identifier", "region"}));
  EXPECT_EQ(defaultedKeys<TaskAdmission>(), (Keys{"admission_event"}));
  // Records declared in the orchestration, usage and delegation headers are checked here as well.
  EXPECT_EQ(defaultedKeys<OrchestrationReceipt>(), (Keys{"entity_revision", "workflow_proposal_receipt"}));
  EXPECT_EQ(defaultedKeys<CredentialBindingReport>(), Keys{});
  EXPECT_EQ(defaultedKeys<UsageReport>(), Keys{});
  EXPECT_EQ(defaultedKeys<ExecutionDiagnosticsPage>(),
            (Keys{"schema_version", "next_cursor", "dropped_count", "coalesced_count", "records"}));
}

TEST(TaskAdmissionRecord, RetryEntryWritesNullEvent) {
  // The fourth member, admission_event, is nullopt here.
  TaskAdmission retry{"retry-key", "task-1", "run-2", std::nullopt};
  EXPECT_EQ(toJson(retry), R"({"key":"retry-key","task_id":"task-1","run_id":"run-2","admission_event":null})");
}

TEST(OrchestrationReceiptRecord, WritesNullForAbsentRevisionAndProposal) {
  // Each case pairs a receipt with its exact expected text, and the loop at the end compares them.
  struct Case {
    OrchestrationReceipt receipt;
    std::string_view json;
  };
  // The first case keeps an empty entity id as "" while its absent revision becomes null. The
  // second uses the largest std::uint64_t revision to check full-width output.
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
  for (const auto& c : cases) EXPECT_EQ(toJson(c.receipt), c.json);
}

TEST(UsageIdempotencyRecords, WriteTheirThreeTexts) {
  // Both usage records are three required strings written in the order key, id, digest.
  EXPECT_EQ(toJson(CredentialBindingReport{"bind-key", "binding-1", std::string(kDigest)}),
            R"({"key":"bind-key","binding_id":"binding-1",)"
            R"("report_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})");
  EXPECT_EQ(toJson(UsageReport{"usage-key", "usage-1", std::string(kDigest)}),
            R"({"key":"usage-key","usage_record_id":"usage-1",)"
            R"("report_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})");
}

TEST(ExecutionDiagnosticsPageRecord, NewStatePageAndCounters) {
  // A default-constructed page has next_cursor 1, zero counters and an empty records list. These
  // are also the reader's values for the page's defaulted keys.
  EXPECT_EQ(toJson(ExecutionDiagnosticsPage{}),
            R"({"schema_version":1,"next_cursor":1,"dropped_count":0,"coalesced_count":0,"records":[]})");

  ExecutionDiagnosticsPage page;
  page.nextCursor = 513;
  // The largest std::uint64_t counter must be written in full, with no narrowing.
  page.droppedCount = 18446744073709551615ULL;
  page.coalescedCount = 7;
  EXPECT_EQ(toJson(page),
            R"({"schema_version":1,"next_cursor":513,"dropped_count":18446744073709551615,)"
            R"("coalesced_count":7,"records":[]})");
}

// Each row is (enumerator, word) in declaration order: the enumerator's
// value must be its row and the word its stored form, both ways.
template <records::WireEnum E>
void expectWordTable(std::string_view name, std::initializer_list<std::pair<E, std::string_view>> rows) {
  // Labels every failure below with the enumeration's name, since the rows alone do not say which
  // table failed.
  SCOPED_TRACE(name);
  // The row count must equal the enumerator count, so a missing or extra row fails here. ASSERT
  // stops the helper before the index checks below run.
  ASSERT_EQ(rows.size(), records::enumCount<E>());
  std::size_t index = 0;
  for (const auto& [value, word] : rows) {
    // The enumerator's integer value must equal its row. That is what lets a reader accept an
    // index in place of the word.
    EXPECT_EQ(static_cast<std::size_t>(value), index) << word;
    // Writing direction: the enumerator maps to its stored word.
    EXPECT_EQ(records::enumName(value), word);
    // Reading direction: the word parses back to the same enumerator.
    EXPECT_EQ(records::enumFromName<E>(word), value) << word;
    ++index;
  }
}

TEST(RecordEnumerations, WordsFollowDeclarationOrder) {
  // Rows must follow the declaration order in records.h, or the index check fails even when every
  // word is right.
  expectWordTable<TaskState>("TaskState", {
                                              {TaskState::Pending, "pending"},
                                              {TaskState::Admitted, "admitted"},
                                              {TaskState::Active, "active"},
                                              {TaskState::Waiting, "waiting"},
                                              {TaskState::Succeeded, "succeeded"},
                                              {TaskState::Failed, "failed"},
                                              {TaskState::Cancelled, "cancelled"},
                                          });
  // All 17 RunState rows are listed, matching the 17-entry name array. The terminal states start
  // at succeeded, index 10.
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
  // A computer's kind is written with these words, as in the run golden texts above.
  expectWordTable<ComputerKind>("ComputerKind", {
                                                    {ComputerKind::Local, "local"},
                                                    {ComputerKind::RemoteHost, "remote_host"},
                                                });
  // delegation_join is also a receipt kind below. Each table is looked up through its own type, so
  // the shared word does not clash.
  expectWordTable<ContinuationKind>("ContinuationKind", {
                                                            {ContinuationKind::DelegationJoin, "delegation_join"},
                                                            {ContinuationKind::HumanInput, "human_input"},
                                                        });
  // unspecified is the last word, index 3, and is also the snapshot's member default.
  expectWordTable<ProviderKind>("ProviderKind", {
                                                    {ProviderKind::AwsBedrock, "aws_bedrock"},
                                                    {ProviderKind::Anthropic, "anthropic"},
                                                    {ProviderKind::OpenaiCompatible, "openai_compatible"},
                                                    {ProviderKind::Unspecified, "unspecified"},
                                                });
  // InvocationAuthority is declared in the orchestration header. Its words appear here as a
  // workflow grant's authority.
  expectWordTable<InvocationAuthority>("InvocationAuthority",
                                       {
                                           {InvocationAuthority::UserOnly, "user_only"},
                                           {InvocationAuthority::AgentMayPropose, "agent_may_propose"},
                                           {InvocationAuthority::AgentMayInvoke, "agent_may_invoke"},
                                       });
  using K = OrchestrationReceiptKind;
  // Thirteen receipt kinds, each checked both ways. Reordering them would change the index a
  // stored receipt may use.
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

}  // namespace
}  // namespace orvex::divida
