// The stored JSON forms of delegations, delegation joins, human input
// requests and orchestration receipts with their workflow proposals: exact
// key order, nulls for absent values, byte arrays for texts that are not
// valid UTF-8, the keys a reader lets go missing or null, and enumeration
// words in declaration order.
#include "divida/records/delegation/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "common/records/record_writer.h"
#include "divida/base/error.h"
#include "divida/records/testing/record_forms.h"

namespace orvex::divida {
namespace {

using records::toJson;
using testing::expectReaderDepartures;
using testing::expectRoundTrip;
using testing::expectWordTable;
using testing::Keys;
using testing::readStored;

// A fixed 64-character hex digest stands in every digest field, so the golden texts show that
// digests are written as plain strings.
constexpr std::string_view kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The integer extremes check that each width is written in full decimal, with no rounding or
// clamping. For example, 18446744073709551615 for a uint64 and -9223372036854775808 for an int64.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The snapshot leaves accountIdentifier unset, so every golden text that embeds it shows
// "account_identifier":null between the alias and the provider kind.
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

// The objective holds a tab and a newline, which the golden text must show as the JSON escapes \t
// and \n rather than as raw bytes. Each list holds one entry, so the arrays are written with
// content.
DelegationContext fullContext() {
  DelegationContext c;
  c.objective = "fix the\tflaky test\n";
  c.acceptanceCriteria = {"tests pass"};
  c.selectedMessageIds = {"message-1"};
  c.artifactIds = {"artifact-1"};
  c.repositoryOrWorkspaceId = "workspace-1";
  c.parentSummary = "halfway";
  c.constraints = {"no new dependencies"};
  c.requestedOutputContract = "a patch";
  c.digest = std::string(kDigest);
  return c;
}

// Every optional set; the writers check nothing, so short ids keep the
// golden texts readable.
Delegation fullDelegation() {
  Delegation d;
  d.id = "delegation-1";
  d.sourceRoomId = "room-1";
  d.sourceThreadId = "thread-1";
  d.destinationRoomId = "room-2";
  d.destinationThreadId = "thread-2";
  d.sourceAgentId = "agent-1";
  d.destinationAgentId = "agent-2";
  d.parentTaskId = "task-1";
  d.parentRunId = "run-1";
  // parentRunGeneration and depth take their type's maximum, so the golden text shows
  // 18446744073709551615 and 4294967295.
  d.parentRunGeneration = kU64Max;
  d.depth = kU32Max;
  d.ancestorAgentIds = {"agent-0", "agent-1"};
  d.parentCredentialBindingId = "binding-1";
  d.authorityAttachmentId = "attachment-1";
  d.authorityAttachmentRevision = 7;
  d.specialistConcurrencyLimit = 32;
  d.childTaskIds = {"task-2"};
  d.childRunIds = {"run-2", "run-3"};
  d.workflowRunId = "workflow-run-1";
  // 0xff can never appear in valid UTF-8, so this id is written as the byte array
  // [115,116,101,112,255] instead of a string.
  d.workflowStepId = "step\xff";
  d.context = fullContext();
  // Quorum with a quorum of 2 and the non-default cancellation and credential policies make every
  // enumeration word differ from what Delegation{} writes.
  d.joinPolicy = JoinPolicy::Quorum;
  d.quorumRequired = 2;
  d.cancellationPolicy = CancellationPolicy::Detach;
  d.credentialPolicy = CredentialPolicy::InheritParent;
  d.destinationCredentialDefault = teamProfile();
  // The deadline is the int64 minimum and createdAtMs the int64 maximum, so both signs are checked
  // at full width in the same record.
  d.deadlineMs = kI64Min;
  d.state = DelegationState::Completed;
  d.createdAtMs = kI64Max;
  d.completedAtMs = 1700000009000;
  return d;
}

// The expected text is the writer's full key order. A reordered field table changes this string
// even when the values are unchanged.
TEST(DelegationRecord, FullDelegationWritesEveryKeyInOrder) {
  EXPECT_EQ(
      toJson(fullDelegation()),
      R"({"id":"delegation-1","source_room_id":"room-1","source_thread_id":"thread-1",)"
      R"("destination_room_id":"room-2","destination_thread_id":"thread-2","source_agent_id":"agent-1",)"
      R"("destination_agent_id":"agent-2","parent_task_id":"task-1","parent_run_id":"run-1",)"
      R"("parent_run_generation":18446744073709551615,"depth":4294967295,)"
      R"("ancestor_agent_ids":["agent-0","agent-1"],"parent_credential_binding_id":"binding-1",)"
      R"("authority_attachment_id":"attachment-1","authority_attachment_revision":7,)"
      R"("specialist_concurrency_limit":32,"child_task_ids":["task-2"],"child_run_ids":["run-2","run-3"],)"
      R"("workflow_run_id":"workflow-run-1","workflow_step_id":[115,116,101,112,255],)"
      R"("context":{"objective":"fix the\tflaky test\n","acceptance_criteria":["tests pass"],)"
      R"("selected_message_ids":["message-1"],"artifact_ids":["artifact-1"],)"
      R"("repository_or_workspace_id":"workspace-1","parent_summary":"halfway",)"
      R"("constraints":["no new dependencies"],"requested_output_contract":"a patch",)"
      R"("digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
      R"("join_policy":"quorum","quorum_required":2,"cancellation_policy":"detach",)"
      R"("credential_policy":"inherit_parent",)"
      R"("destination_credential_default":{"agent_definition_revision":4,"credential_profile_id":"profile-1",)"
      R"("credential_profile_revision":2,"account_alias":"team","account_identifier":null,)"
      R"("provider_kind":"anthropic","region":"eu-west-1"},)"
      R"("deadline_ms":-9223372036854775808,"state":"completed","created_at_ms":9223372036854775807,)"
      R"("completed_at_ms":1700000009000})");
}

// A default-constructed Delegation writes its member initialisers. Defaulted keys show what a
// reader fills in, such as depth 1, specialist_concurrency_limit 4, join_policy "all" and
// credential_policy "destination_default". Unset optionals are written as null rather than
// omitted.
TEST(DelegationRecord, DefaultsAreTheReaderDefaults) {
  EXPECT_EQ(toJson(Delegation{}),
            R"({"id":"","source_room_id":"","source_thread_id":"","destination_room_id":"",)"
            R"("destination_thread_id":"","source_agent_id":null,"destination_agent_id":"","parent_task_id":null,)"
            R"("parent_run_id":"","parent_run_generation":0,"depth":1,"ancestor_agent_ids":[],)"
            R"("parent_credential_binding_id":null,"authority_attachment_id":null,)"
            R"("authority_attachment_revision":null,"specialist_concurrency_limit":4,"child_task_ids":[],)"
            R"("child_run_ids":[],"workflow_run_id":null,"workflow_step_id":null,)"
            R"("context":{"objective":"","acceptance_criteria":[],"selected_message_ids":[],"artifact_ids":[],)"
            R"("repository_or_workspace_id":null,"parent_summary":null,"constraints":[],)"
            R"("requested_output_contract":null,"digest":""},)"
            R"("join_policy":"all","quorum_required":0,"cancellation_policy":"cancel",)"
            R"("credential_policy":"destination_default",)"
            R"("destination_credential_default":{"agent_definition_revision":0,"credential_profile_id":"",)"
            R"("credential_profile_revision":0,"account_alias":null,"account_identifier":null,)"
            R"("provider_kind":"unspecified","region":null},)"
            R"("deadline_ms":null,"state":"offered","created_at_ms":0,"completed_at_ms":null})");
}

// minimal is full with each key in mayBeAbsent reset to its initialiser. It must match those keys
// one for one, because it is the record expected when they are left out.
TEST(DelegationRecord, ReaderDepartures) {
  const Delegation full = fullDelegation();
  Delegation minimal = full;
  minimal.sourceAgentId.reset();
  minimal.parentTaskId.reset();
  // depth and specialistConcurrencyLimit go back to 1 and 4, not to zero, because those are the
  // initialisers shown in the default golden text.
  minimal.depth = 1;
  minimal.ancestorAgentIds.clear();
  minimal.parentCredentialBindingId.reset();
  minimal.authorityAttachmentId.reset();
  minimal.authorityAttachmentRevision.reset();
  minimal.specialistConcurrencyLimit = 4;
  minimal.childTaskIds.clear();
  minimal.childRunIds.clear();
  minimal.workflowRunId.reset();
  minimal.workflowStepId.reset();
  minimal.quorumRequired = 0;
  minimal.credentialPolicy = CredentialPolicy::DestinationDefault;
  minimal.deadlineMs.reset();
  minimal.completedAtMs.reset();
  // mayBeNull is a strict subset of mayBeAbsent. Fields that are not optional, such as depth, the
  // id lists and credential_policy, may be left out but are not listed as nullable.
  expectReaderDepartures<Delegation>(
      full, {.mayBeAbsent = {"source_agent_id", "parent_task_id", "depth", "ancestor_agent_ids",
                             "parent_credential_binding_id", "authority_attachment_id",
                             "authority_attachment_revision", "specialist_concurrency_limit", "child_task_ids",
                             "child_run_ids", "workflow_run_id", "workflow_step_id", "quorum_required",
                             "credential_policy", "deadline_ms", "completed_at_ms"},
             .mayBeNull = {"source_agent_id", "parent_task_id", "parent_credential_binding_id",
                           "authority_attachment_id", "authority_attachment_revision", "workflow_run_id",
                           "workflow_step_id", "deadline_ms", "completed_at_ms"},
             .withDefaults = minimal});

  // Only objective and digest are copied, because they are the two context keys absent from both
  // lists below, so every other field keeps its initialiser.
  DelegationContext minimalContext;
  minimalContext.objective = full.context.objective;
  minimalContext.digest = full.context.digest;
  expectReaderDepartures<DelegationContext>(
      full.context,
      {.mayBeAbsent = {"acceptance_criteria", "selected_message_ids", "artifact_ids", "repository_or_workspace_id",
                       "parent_summary", "constraints", "requested_output_contract"},
       .mayBeNull = {"repository_or_workspace_id", "parent_summary", "requested_output_contract"},
       .withDefaults = minimalContext});
}

// The full, sparse and default records together cover set, empty, null and default values in one
// round trip each.
TEST(DelegationRecord, RoundTripsByteForByte) {
  Delegation sparse = fullDelegation();
  sparse.sourceAgentId.reset();
  sparse.context.parentSummary = "";  // present and empty stays distinct from absent
  sparse.context.requestedOutputContract.reset();
  // Invalid UTF-8 nested inside a sub-record must also take the byte-array form and read back to
  // the same two bytes.
  sparse.destinationCredentialDefault.accountIdentifier = "\x80\x81";
  sparse.deadlineMs.reset();
  // Delegation{} is included so that a record whose strings are all empty and whose optionals are
  // all unset also reads back equal.
  for (const Delegation& d : {fullDelegation(), sparse, Delegation{}}) expectRoundTrip(d);
}

// The join sets every defaulted field to a value other than its initialiser, so dropping any of
// them in the departures test changes the record.
DelegationJoin fullJoin() {
  DelegationJoin j;
  j.id = "join-1";
  j.parentRunId = "run-1";
  j.parentRunGeneration = kU64Max;
  j.delegationIds = {"delegation-1", "delegation-2", "delegation-3"};
  j.policy = JoinPolicy::Quorum;
  // The quorum is the uint32 maximum while only three delegations are listed, so the value is
  // stored as given and nothing compares it with the list.
  j.quorumRequired = kU32Max;
  j.terminalDelegationIds = {"delegation-1", "delegation-2"};
  j.successfulDelegationIds = {"delegation-1"};
  j.deadlineMs = kI64Min;
  j.outcome = JoinOutcome::Satisfied;
  j.continuationId = "continuation-1";
  j.continuationState = ContinuationState::Queued;
  j.continuationRunId = "run-2";
  // 0xc3 is a UTF-8 lead byte with no continuation byte after it, so the summary is written as
  // [111,107,32,195].
  j.resultSummary = "ok \xc3";
  j.completedAtMs = kI64Max;
  return j;
}

TEST(DelegationJoinRecord, FullJoinWritesEveryKeyInOrder) {
  EXPECT_EQ(toJson(fullJoin()),
            R"({"id":"join-1","parent_run_id":"run-1","parent_run_generation":18446744073709551615,)"
            R"("delegation_ids":["delegation-1","delegation-2","delegation-3"],"policy":"quorum",)"
            R"("quorum_required":4294967295,"terminal_delegation_ids":["delegation-1","delegation-2"],)"
            R"("successful_delegation_ids":["delegation-1"],"deadline_ms":-9223372036854775808,)"
            R"("outcome":"satisfied","continuation_id":"continuation-1","continuation_state":"queued",)"
            R"("continuation_run_id":"run-2","result_summary":[111,107,32,195],)"
            R"("completed_at_ms":9223372036854775807})");
  // The empty join shows policy "all", outcome "pending" and continuation_state "not_required" as
  // the defaults, with empty arrays for the id lists.
  EXPECT_EQ(toJson(DelegationJoin{}),
            R"({"id":"","parent_run_id":"","parent_run_generation":0,"delegation_ids":[],"policy":"all",)"
            R"("quorum_required":0,"terminal_delegation_ids":[],"successful_delegation_ids":[],)"
            R"("deadline_ms":null,"outcome":"pending","continuation_id":"","continuation_state":"not_required",)"
            R"("continuation_run_id":null,"result_summary":null,"completed_at_ms":null})");
}

// continuation_state may be left out but not be null, like quorum_required and the two id lists.
// Only the optionals appear in mayBeNull.
TEST(DelegationJoinRecord, ReaderDeparturesAndRoundTrip) {
  const DelegationJoin full = fullJoin();
  DelegationJoin minimal = full;
  minimal.quorumRequired = 0;
  minimal.terminalDelegationIds.clear();
  minimal.successfulDelegationIds.clear();
  minimal.deadlineMs.reset();
  // An absent continuation_state reads as NotRequired, the value kept by every outcome other than
  // a satisfied join.
  minimal.continuationState = ContinuationState::NotRequired;
  minimal.continuationRunId.reset();
  minimal.resultSummary.reset();
  minimal.completedAtMs.reset();
  expectReaderDepartures<DelegationJoin>(
      full, {.mayBeAbsent = {"quorum_required", "terminal_delegation_ids", "successful_delegation_ids",
                             "deadline_ms", "continuation_state", "continuation_run_id", "result_summary",
                             "completed_at_ms"},
             .mayBeNull = {"deadline_ms", "continuation_run_id", "result_summary", "completed_at_ms"},
             .withDefaults = minimal});

  // The pending join sets only the required strings and a generation of 1. Outcome Pending and
  // continuation NotRequired come from the initialisers, so the defaults themselves are
  // round-tripped.
  DelegationJoin pending;
  pending.id = "join-2";
  pending.parentRunId = "run-1";
  pending.parentRunGeneration = 1;
  pending.continuationId = "continuation-2";
  for (const DelegationJoin& j : {full, pending}) expectRoundTrip(j);
}

// An answered request is used so that selectedOption, actor, resolvedAtMs and continuationRunId
// are all set. The pending record below is made by clearing those.
HumanInputRequest answeredRequest() {
  HumanInputRequest r;
  r.id = "request-1";
  r.runId = "run-1";
  r.runGeneration = kU64Max;
  r.runtimeSessionId = "session-1";
  r.processInstanceId = "process-1";
  r.policyDigest = std::string(kDigest);
  // schemaJson is a text holding JSON, so the writer must escape its quotes inside one string
  // rather than embed an object.
  r.schemaJson = R"({"type":"string","enum":["yes","no"]})";
  r.schemaDigest = std::string(kDigest);
  r.prompt = "Ship it?\n";
  // One option holds 0xff, which shows that a single entry in a string list takes the byte-array
  // form while its neighbours stay strings.
  r.options = {"yes", "no", "maybe \xff"};
  r.payloadDigest = std::string(kDigest);
  r.state = HumanInputState::Answered;
  r.selectedOption = "yes";
  r.actor = "alice";
  r.requestedAtMs = kI64Min;
  r.resolvedAtMs = kI64Max;
  r.expiresAtMs = 1700000300000;
  r.continuationRunId = "run-2";
  return r;
}

TEST(HumanInputRequestRecord, WritesEveryKeyInOrder) {
  EXPECT_EQ(toJson(answeredRequest()),
            R"({"id":"request-1","run_id":"run-1","run_generation":18446744073709551615,)"
            R"("runtime_session_id":"session-1","process_instance_id":"process-1",)"
            R"("policy_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("schema_json":"{\"type\":\"string\",\"enum\":[\"yes\",\"no\"]}",)"
            R"("schema_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("prompt":"Ship it?\n","options":["yes","no",[109,97,121,98,101,32,255]],)"
            R"("payload_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("state":"answered","selected_option":"yes","actor":"alice",)"
            R"("requested_at_ms":-9223372036854775808,"resolved_at_ms":9223372036854775807,)"
            R"("expires_at_ms":1700000300000,"continuation_run_id":"run-2"})");
  // Only five fields of the request are optional and written as null when empty. Every other
  // default is an empty string, an empty array, zero or "pending".
  EXPECT_EQ(toJson(HumanInputRequest{}),
            R"({"id":"","run_id":"","run_generation":0,"runtime_session_id":"","process_instance_id":"",)"
            R"("policy_digest":"","schema_json":"","schema_digest":"","prompt":"","options":[],)"
            R"("payload_digest":"","state":"pending","selected_option":null,"actor":null,"requested_at_ms":0,)"
            R"("resolved_at_ms":null,"expires_at_ms":null,"continuation_run_id":null})");
}

TEST(HumanInputRequestRecord, ReaderDeparturesAndRoundTrip) {
  const HumanInputRequest full = answeredRequest();
  HumanInputRequest pending = full;
  pending.selectedOption.reset();
  pending.actor.reset();
  pending.resolvedAtMs.reset();
  pending.expiresAtMs.reset();
  pending.continuationRunId.reset();
  // For the request, each optional key is accepted both when absent and when null, so one key list
  // serves both departures.
  const Keys optional{"selected_option", "actor", "resolved_at_ms", "expires_at_ms", "continuation_run_id"};
  expectReaderDepartures<HumanInputRequest>(
      full, {.mayBeAbsent = optional, .mayBeNull = optional, .withDefaults = pending});

  // The schema is a text: a JSON object in its place is the wrong type.
  auto schemaAsObject = readStored<HumanInputRequest>(
      R"({"id":"r","run_id":"r","run_generation":1,"runtime_session_id":"s","process_instance_id":"p",)"
      R"("policy_digest":"d","schema_json":{"type":"string"},"schema_digest":"d","prompt":"p","options":[],)"
      R"("payload_digest":"d","state":0,"requested_at_ms":0})");
  // Every other required key is present, so the one mismatch is schema_json, and the expected
  // error is UnexpectedToken rather than a missing-key error.
  ASSERT_FALSE(schemaAsObject);
  EXPECT_EQ(errorName(schemaAsObject.error()), errorName(Error::UnexpectedToken));

  for (const HumanInputRequest& r : {full, pending}) expectRoundTrip(r);
}

WorkflowProposal fullProposal() {
  // Aggregate order follows the declaration: proposal, workflow run, parent run, attachment, then
  // revision at the uint64 maximum, requested at the int64 minimum and expiry at the int64
  // maximum.
  return {"approval-1", "workflow-run-1", "run-1", "attachment-1", kU64Max, kI64Min, kI64Max};
}

TEST(OrchestrationReceiptRecord, ProposalReceiptWritesTheProposalInOrder) {
  // The key ends in 0xfe, which is invalid UTF-8, so even the idempotency key is written as bytes.
  // entityRevision is unset and is written as null.
  const OrchestrationReceipt receipt{"propose-\xfe",       OrchestrationReceiptKind::WorkflowProposal,
                                     "approval-1",         std::nullopt,
                                     std::string(kDigest), fullProposal()};
  EXPECT_EQ(toJson(receipt),
            R"({"key":[112,114,111,112,111,115,101,45,254],"kind":"workflow_proposal","entity_id":"approval-1",)"
            R"("entity_revision":null,)"
            R"("request_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("workflow_proposal_receipt":{"proposal_id":"approval-1","workflow_run_id":"workflow-run-1",)"
            R"("parent_run_id":"run-1","attachment_id":"attachment-1",)"
            R"("attachment_revision":18446744073709551615,"requested_at_ms":-9223372036854775808,)"
            R"("expires_at_ms":9223372036854775807}})");
  // WorkflowProposal has only required keys, so its default text holds no nulls: empty strings and
  // zeros only.
  EXPECT_EQ(toJson(WorkflowProposal{}),
            R"({"proposal_id":"","workflow_run_id":"","parent_run_id":"","attachment_id":"",)"
            R"("attachment_revision":0,"requested_at_ms":0,"expires_at_ms":0})");
  expectRoundTrip(receipt);
  // A default receipt has kind WorkflowAttachment and no proposal, and it must round-trip just
  // like a filled one.
  expectRoundTrip(OrchestrationReceipt{});
}

TEST(OrchestrationReceiptRecord, ReaderDepartures) {
  // This full receipt sets both optional keys, a revision of 3 and a proposal, so each departure
  // has a value to remove.
  const OrchestrationReceipt full{"key-1", OrchestrationReceiptKind::RoutineState, "routine-1", 3,
                                  std::string(kDigest), fullProposal()};
  OrchestrationReceipt bare = full;
  bare.entityRevision.reset();
  bare.workflowProposalReceipt.reset();
  const Keys optional{"entity_revision", "workflow_proposal_receipt"};
  expectReaderDepartures<OrchestrationReceipt>(full,
                                               {.mayBeAbsent = optional, .mayBeNull = optional, .withDefaults = bare});
  // The empty key lists with withDefaults equal to the input state that no proposal key may be
  // left out or be null.
  expectReaderDepartures<WorkflowProposal>(fullProposal(),
                                           {.mayBeAbsent = {}, .mayBeNull = {}, .withDefaults = fullProposal()});
}

// The kind is stored by position as well as by word.
TEST(OrchestrationReceiptRecord, KindReadsByWordOrPosition) {
  struct Case {
    std::string_view kind;
    // An empty read means the case is expected to fail with InvalidEnumTag instead of giving a
    // kind.
    std::optional<OrchestrationReceiptKind> read;
  };
  // Positions count from WorkflowAttachment at 0, so 10 is OrchestrationHumanInput and 12 is the
  // last kind. 13 is one past the thirteenth kind and is rejected, even though four stored bits
  // could hold up to 15. A quoted "10" is accepted as a position too.
  const Case cases[] = {
      {R"("orchestration_human_input")", OrchestrationReceiptKind::OrchestrationHumanInput},
      {"10", OrchestrationReceiptKind::OrchestrationHumanInput},
      {R"("10")", OrchestrationReceiptKind::OrchestrationHumanInput},
      {"12", OrchestrationReceiptKind::OrchestrationCheckpoint},
      {"13", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the four required receipt keys are given, so the kind is the only value that can make a
    // read fail.
    auto receipt = readStored<OrchestrationReceipt>(R"({"key":"k","kind":)" + std::string(c.kind) +
                                                  R"(,"entity_id":"e","request_digest":"d"})");
    if (c.read) {
      // On an unexpected failure the case and the error name are printed, because the loop runs
      // every case in one test.
      ASSERT_TRUE(receipt) << c.kind << ": " << errorName(receipt.error());
      EXPECT_EQ(receipt->kind, *c.read) << c.kind;
    } else {
      ASSERT_FALSE(receipt) << c.kind;
      EXPECT_EQ(errorName(receipt.error()), errorName(Error::InvalidEnumTag)) << c.kind;
    }
  }
}

// Each table lists the words in declaration order. A stored position depends on that order, so
// moving or inserting an enumerator changes how stored numbers are read.
TEST(DelegationEnumerations, WordsFollowDeclarationOrder) {
  using S = DelegationState;
  expectWordTable<S>("DelegationState", {{S::Offered, "offered"},
                                         {S::Queued, "queued"},
                                         {S::Running, "running"},
                                         {S::Completed, "completed"},
                                         {S::Failed, "failed"},
                                         {S::Cancelled, "cancelled"},
                                         {S::Expired, "expired"}});
  expectWordTable<JoinPolicy>("JoinPolicy", {{JoinPolicy::All, "all"},
                                             {JoinPolicy::Any, "any"},
                                             {JoinPolicy::Quorum, "quorum"},
                                             {JoinPolicy::FireAndForget, "fire_and_forget"}});
  expectWordTable<CancellationPolicy>("CancellationPolicy", {{CancellationPolicy::Cancel, "cancel"},
                                                             {CancellationPolicy::Detach, "detach"},
                                                             {CancellationPolicy::Finish, "finish"}});
  expectWordTable<CredentialPolicy>("CredentialPolicy",
                                    {{CredentialPolicy::DestinationDefault, "destination_default"},
                                     {CredentialPolicy::InheritParent, "inherit_parent"}});
  // JoinOutcome and JoinPolicy both use the word "fire_and_forget". They are separate
  // enumerations, so each table is checked on its own.
  expectWordTable<JoinOutcome>("JoinOutcome", {{JoinOutcome::Pending, "pending"},
                                               {JoinOutcome::Satisfied, "satisfied"},
                                               {JoinOutcome::Impossible, "impossible"},
                                               {JoinOutcome::FireAndForget, "fire_and_forget"},
                                               {JoinOutcome::Cancelled, "cancelled"}});
  using C = ContinuationState;
  expectWordTable<C>("ContinuationState", {{C::NotRequired, "not_required"},
                                           {C::Pending, "pending"},
                                           {C::Delivered, "delivered"},
                                           {C::Queued, "queued"},
                                           {C::Failed, "failed"}});
  using H = HumanInputState;
  expectWordTable<H>("HumanInputState",
                     {{H::Pending, "pending"}, {H::Answered, "answered"}, {H::Cancelled, "cancelled"},
                      {H::Expired, "expired"}});
}

}  // namespace
}  // namespace orvex::divida
