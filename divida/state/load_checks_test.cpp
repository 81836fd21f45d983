// The load checks over a small state that passes them all: each case changes
// it in one place (rarely a few fields that must move together) and expects
// the family of checks that owns the broken rule to refuse it with
// CorruptStore, while the families that run before it still accept it.
#include "divida/state/load_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>

#include "divida/base/ids.h"
#include "divida/state/loader.h"
#include "divida/state/testing/faulty_io.h"
#include "divida/state/testing/orchestration_state.h"

namespace orvex::divida {
namespace {

namespace at = testing::at;
using testing::orchestrationId;

// Every change that sets this id expects its reference to resolve to no record of the base state,
// so a dangling link is what gets refused.
const std::string kUnknownId = orchestrationId("deadbeef", 99);

// Which family must refuse the change.
enum class Family { Consistency, Integrity };

// One named edit of the base document. In the refused lists, `family` names the checks that must
// refuse it; in the accepted list, every check must pass whatever the field says.
struct Change {
  const char* name;
  Family family;
  std::function<void(StateDocument&)> apply;
};

// gtest prints test parameters through PrintTo in failure messages; printing only the name keeps
// those messages readable.
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

// Each instantiated test takes the change's name, so the names in the lists must be unique and use
// only letters, digits and underscores.
struct ChangeName {
  std::string operator()(const ::testing::TestParamInfo<Change>& param) const { return param.param.name; }
};

// The result differs from a valid lowercase digest in the case of one character and nothing else,
// so the lowercase rule is what fails and not a length rule: "0a1f" becomes "0A1f".
std::string upperFirstHexLetter(std::string digest) {
  for (char& c : digest) {
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return digest;
    }
  }
  // Needs a non-empty digest; "0123" becomes "A123".
  digest[0] = 'A';  // all digits: an upper-case letter in place of the first
  return digest;
}

// The states below: the built one, or one with extra records that some
// rules need in order to be reached.
StateDocument base() { return testing::validOrchestrationState(); }

// These return references into the document, so edits through them land in it; a reference holds
// only until its vector is resized or erased.
Run& parentRun(StateDocument& d) { return d.runs[at::kParentRun]; }
WorkflowRun& routineWorkflowRun(StateDocument& d) { return d.workflowRuns[at::kRoutineWorkflowRun]; }
Delegation& delegation(StateDocument& d) { return d.delegations[0]; }
DelegationJoin& join(StateDocument& d) { return d.delegationJoins[0]; }
HumanInputRequest& request(StateDocument& d) { return d.humanInputRequests[0]; }
RoutineFiring& firing(StateDocument& d) { return d.routineFirings[0]; }
RuntimeMessage& message(StateDocument& d) { return d.runtimeMessages[0]; }
RuntimeMessageMutation& mutation(StateDocument& d) { return d.runtimeMessageMutations[0]; }
Approval& proposalApproval(StateDocument& d) { return d.approvals[at::kProposalApproval]; }
Approval& deliveryApproval(StateDocument& d) { return d.approvals[at::kDeliveryApproval]; }
WorkflowInvocation& proposal(StateDocument& d) { return *proposalApproval(d).workflowProposal; }

// A second usage record of the parent's binding, with its replay entry.
void addSecondUsageRecord(StateDocument& d) {
  // The copy takes ledger sequence 2 with its own source event and replay entry, and the counter
  // moves to 3; resealLedgers then recomputes the ledger digests, so the state still passes until
  // a change breaks one rule on purpose.
  UsageRecord u = d.usageRecords[0];
  u.ledgerSequence = 2;
  u.source.eventId = "evt-2";
  d.usageRecords.push_back(u);
  d.usageIdempotency.push_back({"usage-2", "", ""});
  d.nextUsageSequence = 3;
  testing::resealLedgers(d);
}

// Another message of the parent's session, as its mutation record says.
RuntimeMessage& addMessage(StateDocument& d, std::string id, std::uint64_t revision) {
  // The copy of the first message gets its own id and revision, plus an Upsert mutation record
  // whose digests match its text, with a count of 1. The returned reference points into
  // runtimeMessages and does not survive another push_back there.
  RuntimeMessage m = d.runtimeMessages[0];
  m.runtimeMessageId = std::move(id);
  m.revisionOrOffset = revision;
  d.runtimeMessages.push_back(m);
  d.runtimeMessageMutations.push_back({m.runtimeSessionId, m.runtimeMessageId, revision,
                                       RuntimeMessageMutationKind::Upsert, runtimeMessageMutationDigest(true, m.text),
                                       runtimeMessageMaterializedDigest(m.text), 1});
  return d.runtimeMessages.back();
}

// The final message of the child run, kept after its session went away:
// filed under the child's terminal session id written as a canonical id.
void keepFinalMessageOfChild(StateDocument& d) {
  Run& child = d.runs[at::kChildRun];
  // The child's terminal session id is 32 lowercase hex digits with no separators.
  child.zuzaSessionId = "0123456789abcdef0123456789abcdef";
  RuntimeMessage& m = addMessage(d, child.id, 3);
  // The same 32 digits grouped 8-4-4-4-12, which is the form this kept message files them under.
  m.runtimeSessionId = "01234567-89ab-cdef-0123-456789abcdef";
  m.runId = child.id;
  m.finalized = true;
  // The kept message is stamped at the child's finish time; finalized_message_at_another_time
  // moves it one millisecond to break just that.
  m.updatedAtMs = *child.finishedAtMs;
  // The mutation record follows the message to its new session id, so the pair still agrees.
  d.runtimeMessageMutations.back().runtimeSessionId = m.runtimeSessionId;
}

// The request ended without an answer (at its expiry, for an expired one),
// so its run has no continuation.
void settleWithoutAnswer(StateDocument& d, HumanInputState state) {
  auto& h = request(d);
  h.state = state;
  h.selectedOption.reset();
  h.actor.reset();
  h.continuationRunId.reset();
  if (state == HumanInputState::Expired) {
    // The expiry equals the resolution time, and the payload digest is recomputed because it
    // covers expiresAtMs; a stale digest would be refused before the state rule.
    h.expiresAtMs = h.resolvedAtMs;
    h.payloadDigest = *humanInputRequestDigest(h.schemaJson, h.prompt, h.options, h.expiresAtMs);
  }
  // With no answer there is no continuation, so its run is removed and the asker run is again its
  // task's latest.
  d.runs.erase(d.runs.begin() + at::kAnswerContinuationRun);
  d.tasks[at::kAskerTask].latestRunId = d.runs[at::kAskerRun].id;
}

// The join was cancelled as its parent left the wait for `parentState`, so
// no continuation was queued: the parent is its task's latest run again.
void cancelJoin(StateDocument& d, RunState parentState) {
  auto& j = join(d);
  j.outcome = JoinOutcome::Cancelled;
  j.continuationState = ContinuationState::NotRequired;
  j.continuationRunId.reset();
  Run& parent = d.runs[at::kParentRun];
  parent.state = parentState;
  // A parent left non-terminal loses its finish time and result summary; a terminal one keeps
  // them.
  if (!isTerminalRunState(parentState)) {
    parent.finishedAtMs.reset();
    parent.resultSummary.reset();
  }
  // With no continuation queued, the parent is its task's latest run again and the join's
  // continuation run is removed.
  d.tasks[at::kParentTask].latestRunId = parent.id;
  d.runs.erase(d.runs.begin() + at::kJoinContinuationRun);
}

// The request still waits for its answer, and its run for the user.
void leavePending(StateDocument& d) {
  // Built on the Cancelled-less path of settleWithoutAnswer, then the resolution is cleared and
  // the asker run is put back to waiting for the user.
  settleWithoutAnswer(d, HumanInputState::Pending);
  request(d).resolvedAtMs.reset();
  d.runs[at::kAskerRun].state = RunState::WaitingForUser;
}

// A proposal receipt whose approval is gone and whose workflow run has
// finished, proposed by `parentRunId` under `key`.
void addSettledProposal(StateDocument& d, const std::string& key, const std::string& parentRunId) {
  // Both ids are derived from `key` in the same namespaces checkOrchestrationReceipts recomputes,
  // and the workflow run is marked Succeeded, so a receipt with no approval is accepted unless a
  // change breaks it.
  WorkflowRun w = d.workflowRuns[at::kProposedWorkflowRun];
  w.id = nameBasedUuid(key, kNsWorkflowProposalRun);
  w.state = WorkflowRunState::Succeeded;
  // The finish time is 1000 ms after creation, so it does not precede it.
  w.finishedAtMs = w.createdAtMs + 1000;
  w.invokingRunId = parentRunId;
  d.workflowRuns.push_back(w);
  OrchestrationReceipt r = d.orchestrationReceipts[at::kProposalReceipt];
  r.key = key;
  r.entityId = nameBasedUuid(key, kNsWorkflowProposalApproval);
  r.workflowProposalReceipt->proposalId = r.entityId;
  r.workflowProposalReceipt->workflowRunId = w.id;
  r.workflowProposalReceipt->parentRunId = parentRunId;
  d.orchestrationReceipts.push_back(r);
}

// `count` runs of a task of their own, without authority.
std::vector<std::string> addPlainRuns(StateDocument& d, std::size_t count) {
  // Each run gets a task of its own and has no parent run and no credential binding; tests use
  // them as extra proposal parents so the total receipt count can pass 1024 while no parent passes
  // 64.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    Task t = d.tasks[at::kChildTask];
    t.id = orchestrationId("7a5e0000", i);
    Run r = d.runs[at::kChildRun];
    r.id = orchestrationId("0e0e0000", i);
    r.taskId = t.id;
    r.parentRunId.reset();
    r.credentialBindingId.reset();
    t.latestRunId = r.id;
    d.tasks.push_back(t);
    d.runs.push_back(r);
    ids.push_back(r.id);
  }
  return ids;
}

// Each change here must fail runConsistencyChecks with CorruptStore, before the integrity pass
// would run.
const Change kConsistencyChanges[] = {
    // Tasks and runs.
    {"task_latest_run_of_another_task", Family::Consistency,
     [](StateDocument& d) { d.tasks[at::kParentTask].latestRunId = d.runs[at::kChildRun].id; }},
    {"task_id_twice", Family::Consistency,
     [](StateDocument& d) { d.tasks.push_back(d.tasks[at::kChildTask]); }},
    {"run_of_no_task", Family::Consistency, [](StateDocument& d) { d.runs[at::kProposerRun].taskId = kUnknownId; }},
    {"run_id_twice", Family::Consistency, [](StateDocument& d) { d.runs.push_back(d.runs[at::kProposerRun]); }},
    // Ledger counters.
    {"binding_counter_zero", Family::Consistency, [](StateDocument& d) { d.nextCredentialBindingSequence = 0; }},
    {"binding_report_missing", Family::Consistency,
     [](StateDocument& d) { d.credentialBindingIdempotency.pop_back(); }},
    // Credential bindings.
    {"binding_fails_its_validator", Family::Consistency,
     [](StateDocument& d) { d.credentialBindings[at::kChildBinding].decisionReasonCode = ""; }},
    {"binding_sequences_1_3", Family::Consistency,
     [](StateDocument& d) { d.credentialBindings[at::kChildBinding].ledgerSequence = 3; }},
    {"binding_id_twice", Family::Consistency,
     [](StateDocument& d) {
       // The child binding takes the parent binding's id, so two bindings share one id.
       d.credentialBindings[at::kChildBinding].id = d.credentialBindings[at::kParentBinding].id;
     }},
    {"binding_run_names_another_binding", Family::Consistency,
     [](StateDocument& d) { d.runs[at::kChildRun].credentialBindingId = kUnknownId; }},
    {"binding_dimensions_of_another_workspace", Family::Consistency,
     [](StateDocument& d) {
       d.credentialBindings[at::kChildBinding].dimensions.workspaceId = kUnknownId;
       // The ledger is resealed so its digests agree with the changed dimensions and only the
       // workspace rule is broken.
       testing::resealLedgers(d);
     }},
    {"binding_counter_5", Family::Consistency, [](StateDocument& d) { d.nextCredentialBindingSequence = 5; }},
    {"run_names_unknown_binding", Family::Consistency,
     [](StateDocument& d) { d.runs[at::kProposerRun].credentialBindingId = kUnknownId; }},
    // Usage records.
    {"usage_fails_its_validator", Family::Consistency,
     [](StateDocument& d) { d.usageRecords[0].source.sourceId = ""; }},
    {"usage_sequence_2", Family::Consistency, [](StateDocument& d) { d.usageRecords[0].ledgerSequence = 2; }},
    {"usage_id_twice", Family::Consistency,
     [](StateDocument& d) {
       addSecondUsageRecord(d);
       // The second record is added first so there is one to give the first record's id.
       d.usageRecords[1].id = d.usageRecords[0].id;
     }},
    {"usage_of_unknown_binding", Family::Consistency,
     [](StateDocument& d) { d.usageRecords[0].credentialBindingId = kUnknownId; }},
    {"usage_dimensions_lack_a_region", Family::Consistency,
     [](StateDocument& d) { d.usageRecords[0].dimensions.region.reset(); }},
    {"usage_counter_3", Family::Consistency, [](StateDocument& d) { d.nextUsageSequence = 3; }},
    // Credential binding reports.
    {"binding_report_key_empty", Family::Consistency,
     [](StateDocument& d) { d.credentialBindingIdempotency[0].key = ""; }},
    {"binding_report_of_unknown_binding", Family::Consistency,
     [](StateDocument& d) { d.credentialBindingIdempotency[0].bindingId = kUnknownId; }},
    {"binding_report_digest_upper_case", Family::Consistency,
     [](StateDocument& d) {
       auto& r = d.credentialBindingIdempotency[0];
       r.reportDigest = upperFirstHexLetter(r.reportDigest);
     }},
    {"binding_report_key_twice", Family::Consistency,
     [](StateDocument& d) { d.credentialBindingIdempotency[1].key = d.credentialBindingIdempotency[0].key; }},
    {"binding_reported_twice", Family::Consistency,
     [](StateDocument& d) {
       // The second report takes the first's binding and digest together, so only the rule of one
       // report per binding is broken.
       d.credentialBindingIdempotency[1].bindingId = d.credentialBindingIdempotency[0].bindingId;
       d.credentialBindingIdempotency[1].reportDigest = d.credentialBindingIdempotency[0].reportDigest;
     }},
    {"binding_report_digest_of_another_binding", Family::Consistency,
     [](StateDocument& d) {
       // Each report now carries the digest that belongs to the other binding.
       std::swap(d.credentialBindingIdempotency[0].reportDigest, d.credentialBindingIdempotency[1].reportDigest);
     }},
    // Usage reports.
    {"usage_report_key_empty", Family::Consistency, [](StateDocument& d) { d.usageIdempotency[0].key = ""; }},
    {"usage_report_of_unknown_record", Family::Consistency,
     [](StateDocument& d) { d.usageIdempotency[0].usageRecordId = kUnknownId; }},
    {"usage_report_digest_upper_case", Family::Consistency,
     [](StateDocument& d) {
       auto& r = d.usageIdempotency[0];
       r.reportDigest = upperFirstHexLetter(r.reportDigest);
     }},
    {"usage_report_key_twice", Family::Consistency,
     [](StateDocument& d) {
       addSecondUsageRecord(d);
       // The second record and its replay entry are added first so there is a second key to
       // collide.
       d.usageIdempotency[1].key = d.usageIdempotency[0].key;
     }},
    {"usage_report_digest_wrong", Family::Consistency,
     [](StateDocument& d) { d.usageIdempotency[0].reportDigest = std::string(64, '0'); }},
    {"usage_id_not_derived_from_key", Family::Consistency,
     [](StateDocument& d) { d.usageIdempotency[0].key = "usage-other"; }},
    // Runtime sessions.
    {"session_fails_its_validator", Family::Consistency,
     [](StateDocument& d) { d.runtimeSessions[at::kAskerSession].poolKeyDigest = "0"; }},
    {"session_id_twice", Family::Consistency,
     [](StateDocument& d) { d.runtimeSessions.push_back(d.runtimeSessions[at::kAskerSession]); }},
    {"session_of_unknown_run", Family::Consistency,
     [](StateDocument& d) { d.runtimeSessions[at::kAskerSession].runId = kUnknownId; }},
    {"session_of_another_generation", Family::Consistency,
     [](StateDocument& d) { d.runtimeSessions[at::kAskerSession].runGeneration = 2; }},
    // Runtime messages and their mutation records.
    {"message_of_blank_text", Family::Consistency, [](StateDocument& d) { message(d).text = "   "; }},
    {"mutation_of_another_message", Family::Consistency,
     [](StateDocument& d) { mutation(d).runtimeMessageId = "msg-2"; }},
    {"mutation_count_1025", Family::Consistency, [](StateDocument& d) { mutation(d).mutationCount = 1025; }},
    {"mutation_digest_upper_case", Family::Consistency,
     [](StateDocument& d) { mutation(d).materializedDigest = upperFirstHexLetter(mutation(d).materializedDigest); }},
    {"mutation_materialized_digest_of_other_text", Family::Consistency,
     [](StateDocument& d) { mutation(d).materializedDigest = runtimeMessageMaterializedDigest("other"); }},
    {"upsert_with_the_append_digest", Family::Consistency,
     [](StateDocument& d) { mutation(d).payloadDigest = runtimeMessageMutationDigest(false, message(d).text); }},
    {"message_of_unknown_run", Family::Consistency, [](StateDocument& d) { message(d).runId = kUnknownId; }},
    {"message_of_another_run_than_its_session", Family::Consistency,
     [](StateDocument& d) { message(d).runId = d.runs[at::kAskerRun].id; }},
    {"kept_final_message_of_failed_run", Family::Consistency,
     [](StateDocument& d) {
       keepFinalMessageOfChild(d);
       // A kept final message of a failed child is refused, while
       // kept_final_message_of_succeeded_run among the accepted changes passes.
       d.runs[at::kChildRun].state = RunState::Failed;
     }},
    {"kept_final_message_of_another_generation", Family::Consistency,
     [](StateDocument& d) {
       keepFinalMessageOfChild(d);
       // The kept message claims generation 2 of the child run.
       d.runtimeMessages.back().runGeneration = 2;
     }},
    {"message_id_twice_in_a_session", Family::Consistency, [](StateDocument& d) { addMessage(d, "msg-1", 2); }},
    {"message_revision_twice_in_a_session", Family::Consistency,
     [](StateDocument& d) { addMessage(d, "msg-2", 1); }},
    {"message_513_of_a_session", Family::Consistency,
     [](StateDocument& d) {
       // Revisions 2 to 513 on top of the first message give one session 513 messages.
       for (std::uint64_t i = 2; i <= 513; ++i) addMessage(d, "msg-" + std::to_string(i), i);
     }},
    {"finalized_message_at_another_time", Family::Consistency,
     [](StateDocument& d) {
       keepFinalMessageOfChild(d);
       // One millisecond past the child's finish time.
       d.runtimeMessages.back().updatedAtMs += 1;
     }},
    {"finalized_message_before_a_later_revision", Family::Consistency,
     [](StateDocument& d) {
       keepFinalMessageOfChild(d);
       // A later, unfinalized revision follows the finalized message, with its own id and a
       // mutation record readdressed to it, so only the ordering rule is broken.
       RuntimeMessage later = d.runtimeMessages.back();
       later.runtimeMessageId = "later";
       later.revisionOrOffset += 1;
       later.finalized = false;
       d.runtimeMessages.push_back(later);
       RuntimeMessageMutation record = d.runtimeMessageMutations.back();
       record.runtimeMessageId = later.runtimeMessageId;
       record.revisionOrOffset = later.revisionOrOffset;
       d.runtimeMessageMutations.push_back(record);
     }},
    // Execution diagnostics.
    {"diagnostics_page_of_schema_2", Family::Consistency,
     [](StateDocument& d) { d.executionDiagnostics.schemaVersion = 2; }},
    // Approvals.
    {"approval_fails_its_validator", Family::Consistency,
     [](StateDocument& d) { deliveryApproval(d).normalizedTarget = ""; }},
    {"approval_id_twice", Family::Consistency,
     [](StateDocument& d) { d.approvals.push_back(deliveryApproval(d)); }},
    {"approval_of_unknown_run", Family::Consistency,
     [](StateDocument& d) { deliveryApproval(d).runId = kUnknownId; }},
    {"approval_of_another_generation", Family::Consistency,
     [](StateDocument& d) { deliveryApproval(d).runGeneration = 2; }},
    {"proposal_of_unknown_workflow_run", Family::Consistency,
     [](StateDocument& d) { proposal(d).workflowRunId = kUnknownId; }},
    {"proposal_of_unknown_attachment_revision", Family::Consistency,
     [](StateDocument& d) { proposal(d).attachmentRevision = 2; }},
    {"proposal_by_a_run_without_authority", Family::Consistency,
     [](StateDocument& d) { d.runs[at::kProposerRun].orchestrationAuthority.reset(); }},
    {"proposed_workflow_run_without_input_digest", Family::Consistency,
     [](StateDocument& d) { d.workflowRuns[at::kProposedWorkflowRun].inputDigest.reset(); }},
    {"proposed_workflow_run_invoked_by_another_run", Family::Consistency,
     [](StateDocument& d) { d.workflowRuns[at::kProposedWorkflowRun].invokingRunId = d.runs[at::kAskerRun].id; }},
    {"proposal_attachment_of_another_agent_revision", Family::Consistency,
     [](StateDocument& d) { d.runs[at::kProposerRun].orchestrationAuthority->agentDefinitionRevision = 4; }},
    {"proposal_under_another_policy", Family::Consistency,
     [](StateDocument& d) { proposalApproval(d).policyDigest = std::string(64, '0'); }},
    {"proposal_payload_digest_wrong", Family::Consistency,
     [](StateDocument& d) { proposalApproval(d).payloadDigest = std::string(64, '0'); }},
    {"proposal_grant_only_proposes", Family::Consistency,
     [](StateDocument& d) {
       // The proposer's only grant now merely proposes, while the proposal it holds needs more
       // than that.
       d.runs[at::kProposerRun].orchestrationAuthority->workflowGrants[0].authority =
           InvocationAuthority::AgentMayPropose;
     }},
    {"pending_proposal_of_running_workflow_run", Family::Consistency,
     [](StateDocument& d) { d.workflowRuns[at::kProposedWorkflowRun].state = WorkflowRunState::Running; }},
    {"proposal_without_its_receipt", Family::Consistency,
     [](StateDocument& d) { d.orchestrationReceipts[at::kProposalReceipt].key = "another-key"; }},
    {"proposal_and_no_receipts_at_all", Family::Consistency, [](StateDocument& d) { d.orchestrationReceipts.clear(); }},
    {"delivery_to_unknown_session", Family::Consistency,
     [](StateDocument& d) { deliveryApproval(d).runtimeDelivery->runtimeSessionLinkId = kUnknownId; }},
    {"delivery_to_another_process", Family::Consistency,
     [](StateDocument& d) { deliveryApproval(d).runtimeDelivery->processInstanceId = kUnknownId; }},
};

// Each change here must pass runConsistencyChecks and then fail verifyRestoredState with
// CorruptStore.
const Change kIntegrityChanges[] = {
    // Workflow definitions and attachments.
    {"definition_revision_twice", Family::Integrity,
     [](StateDocument& d) { d.workflowDefinitions.push_back(d.workflowDefinitions[0]); }},
    {"attachment_fails_its_validator", Family::Integrity,
     [](StateDocument& d) { d.workflowAttachments[0].displayName = ""; }},
    {"attachment_of_unknown_definition", Family::Integrity,
     [](StateDocument& d) {
       // Revision 2 of the attachment points at definition revision 2, which the state does not
       // hold.
       WorkflowAttachment a = d.workflowAttachments[0];
       a.revision = 2;
       a.workflowDefinitionRevision = 2;
       d.workflowAttachments.push_back(a);
     }},
    {"attachment_revision_twice", Family::Integrity,
     [](StateDocument& d) { d.workflowAttachments.push_back(d.workflowAttachments[0]); }},
    // Runs.
    {"continuation_without_kind", Family::Integrity,
     [](StateDocument& d) { d.runs[at::kAnswerContinuationRun].continuationKind.reset(); }},
    {"continuation_of_itself", Family::Integrity,
     [](StateDocument& d) {
       // A continuation naming itself as the run it continues.
       auto& r = d.runs[at::kAnswerContinuationRun];
       r.continuationOfRunId = r.id;
     }},
    {"continuation_summary_16385_bytes", Family::Integrity,
     [](StateDocument& d) { d.runs[at::kAnswerContinuationRun].continuationInputSummary = std::string(16385, 'x'); }},
    {"continuation_summary_with_marker", Family::Integrity,
     [](StateDocument& d) { d.runs[at::kAnswerContinuationRun].continuationInputSummary = "use Bearer abc"; }},
    {"later_run_of_task_without_authority", Family::Integrity,
     [](StateDocument& d) { d.runs[at::kJoinContinuationRun].orchestrationAuthority.reset(); }},
    {"earlier_run_of_task_without_authority", Family::Integrity,
     [](StateDocument& d) { d.runs[at::kAskerRun].orchestrationAuthority.reset(); }},
    {"runs_of_task_with_different_authorities", Family::Integrity,
     [](StateDocument& d) { d.runs[at::kJoinContinuationRun].orchestrationAuthority->maximumContextReferences = 9; }},
    {"authority_fails_its_validator", Family::Integrity,
     [](StateDocument& d) {
       // Every authority changes together, so the runs of one task still agree and only the
       // authority validator refuses.
       testing::changeEveryAuthority(d, [](OrchestrationAuthority& a) { a.maximumContextReferences = 0; });
     }},
    {"authority_of_another_agent_than_its_binding", Family::Integrity,
     [](StateDocument& d) {
       // The parent binding now claims another agent definition revision than the authority;
       // resealing keeps the ledger digests valid.
       d.credentialBindings[at::kParentBinding].dimensions.agentDefinitionRevision = 4;
       testing::resealLedgers(d);
     }},
    {"grant_of_disabled_attachment", Family::Integrity,
     [](StateDocument& d) { d.workflowAttachments[0].enabled = false; }},
    {"workflow_start_with_only_a_proposing_grant", Family::Integrity,
     [](StateDocument& d) {
       // The attachment and every grant are lowered together, so authorities and attachment stay
       // in agreement and only the rule about a started workflow is left broken.
       d.workflowAttachments[0].invocationAuthority = InvocationAuthority::AgentMayPropose;
       testing::changeEveryAuthority(
           d, [](OrchestrationAuthority& a) { a.workflowGrants[0].authority = InvocationAuthority::AgentMayPropose; });
     }},
    {"delegation_grant_not_allowed_by_attachment", Family::Integrity,
     [](StateDocument& d) { d.workflowAttachments[0].allowedDestinationRoomIds = {kUnknownId}; }},
    {"readable_artifact_unknown", Family::Integrity,
     [](StateDocument& d) {
       // Every authority lists an artifact the state does not hold.
       testing::changeEveryAuthority(d, [](OrchestrationAuthority& a) { a.readableArtifactIds = {kUnknownId}; });
     }},
    // Workflow runs.
    {"workflow_run_id_not_canonical", Family::Integrity,
     [](StateDocument& d) { routineWorkflowRun(d).id = "routine-run"; }},
    {"workflow_run_id_twice", Family::Integrity,
     [](StateDocument& d) { routineWorkflowRun(d).id = d.workflowRuns[at::kProposedWorkflowRun].id; }},
    {"workflow_run_attachment_without_revision", Family::Integrity,
     [](StateDocument& d) { routineWorkflowRun(d).attachmentRevision.reset(); }},
    {"workflow_run_input_digest_upper_case", Family::Integrity,
     [](StateDocument& d) { routineWorkflowRun(d).inputDigest = upperFirstHexLetter(*routineWorkflowRun(d).inputDigest); }},
    {"workflow_run_actor_not_canonical", Family::Integrity,
     [](StateDocument& d) { routineWorkflowRun(d).invokingActorId = "routine"; }},
    {"running_workflow_run_finished", Family::Integrity,
     [](StateDocument& d) { routineWorkflowRun(d).finishedAtMs = routineWorkflowRun(d).createdAtMs + 1; }},
    {"workflow_run_of_unknown_definition", Family::Integrity,
     [](StateDocument& d) { routineWorkflowRun(d).definitionRevision = 2; }},
    {"waiting_workflow_run_without_pending_proposal", Family::Integrity,
     [](StateDocument& d) { d.approvals.erase(d.approvals.begin() + at::kProposalApproval); }},
    {"waiting_workflow_run_with_a_runnable_step", Family::Integrity,
     [](StateDocument& d) { d.workflowStepRuns[0].state = StepRunState::Runnable; }},
    {"waiting_workflow_run_missing_a_step_run", Family::Integrity,
     [](StateDocument& d) { d.workflowStepRuns.erase(d.workflowStepRuns.begin() + 1); }},
    {"attached_workflow_run_of_invalid_definition", Family::Integrity,
     [](StateDocument& d) { d.workflowDefinitions[0].timeoutSeconds = 0; }},
    {"attached_workflow_run_without_input_digest", Family::Integrity,
     [](StateDocument& d) { routineWorkflowRun(d).inputDigest.reset(); }},
    {"current_step_twice", Family::Integrity,
     [](StateDocument& d) { routineWorkflowRun(d).currentStepIds = {"delegate", "delegate"}; }},
    {"current_step_unknown", Family::Integrity,
     [](StateDocument& d) { routineWorkflowRun(d).currentStepIds = {"deploy"}; }},
    {"workflow_task_unknown", Family::Integrity, [](StateDocument& d) { routineWorkflowRun(d).taskIds = {kUnknownId}; }},
    {"workflow_invoking_run_unknown", Family::Integrity,
     [](StateDocument& d) { routineWorkflowRun(d).invokingRunId = kUnknownId; }},
    // Workflow step runs.
    {"blocked_step_run_lists_a_task", Family::Integrity,
     [](StateDocument& d) { d.workflowStepRuns[0].taskIds = {d.tasks[at::kParentTask].id}; }},
    {"step_run_attempt_twice", Family::Integrity,
     [](StateDocument& d) { d.workflowStepRuns.push_back(d.workflowStepRuns.back()); }},
    {"step_run_of_unknown_step", Family::Integrity, [](StateDocument& d) { d.workflowStepRuns.back().stepId = "deploy"; }},
    {"step_run_of_unknown_delegation", Family::Integrity,
     [](StateDocument& d) { d.workflowStepRuns.back().delegationIds = {kUnknownId}; }},
    // Routines.
    {"routine_fails_its_validator", Family::Integrity,
     [](StateDocument& d) { d.routineAttachments[0].workflowAttachmentId = "attachment"; }},
    {"routine_through_attachment_without_routine_trigger", Family::Integrity,
     [](StateDocument& d) { d.workflowAttachments[0].triggerKinds = {WorkflowTriggerKind::Manual}; }},
    {"routine_revision_twice", Family::Integrity,
     [](StateDocument& d) { d.routineAttachments.push_back(d.routineAttachments[0]); }},
    {"routine_state_generation_0", Family::Integrity, [](StateDocument& d) { d.routineStates[0].generation = 0; }},
    {"routine_state_without_attachment", Family::Integrity,
     [](StateDocument& d) {
       // A second state for attachment revision 2, which does not exist.
       RoutineState s = d.routineStates[0];
       s.routineAttachmentRevision = 2;
       d.routineStates.push_back(s);
     }},
    {"routine_state_twice", Family::Integrity,
     [](StateDocument& d) { d.routineStates.push_back(d.routineStates[0]); }},
    {"routine_state_source_key_with_marker", Family::Integrity,
     [](StateDocument& d) { d.routineStates[0].lastSourceKey = "TOKEN=abc"; }},
    {"routine_without_state", Family::Integrity, [](StateDocument& d) { d.routineStates.clear(); }},
    {"firing_of_unknown_routine_revision", Family::Integrity,
     [](StateDocument& d) { firing(d).routineAttachmentRevision = 2; }},
    {"firing_digest_upper_case", Family::Integrity,
     [](StateDocument& d) { firing(d).observationDigest = upperFirstHexLetter(firing(d).observationDigest); }},
    {"firing_id_twice", Family::Integrity, [](StateDocument& d) { d.routineFirings.push_back(firing(d)); }},
    {"open_firing_completed", Family::Integrity,
     [](StateDocument& d) { firing(d).completedAtMs = firing(d).createdAtMs; }},
    {"event_firing_with_schedule_time", Family::Integrity,
     [](StateDocument& d) { firing(d).scheduledAtMs = firing(d).observedAtMs; }},
    {"firing_source_twice", Family::Integrity,
     [](StateDocument& d) {
       // Same attachment, revision and source key under a new firing id, so the source rule
       // refuses it rather than the id rule.
       RoutineFiring f = firing(d);
       f.id = orchestrationId("f1e10000", 2);
       d.routineFirings.push_back(f);
     }},
    {"started_firing_without_workflow_run", Family::Integrity,
     [](StateDocument& d) { firing(d).workflowRunId.reset(); }},
    {"firing_workflow_run_of_another_actor", Family::Integrity,
     [](StateDocument& d) { routineWorkflowRun(d).invokingActorId = kUnknownId; }},
    // Delegations.
    {"delegation_context_without_objective", Family::Integrity,
     [](StateDocument& d) { delegation(d).context.objective = ""; }},
    {"delegation_without_source_agent", Family::Integrity,
     [](StateDocument& d) { delegation(d).sourceAgentId.reset(); }},
    {"delegation_depth_9", Family::Integrity,
     [](StateDocument& d) {
       // Nine ancestors ending in the source agent keep the ancestor list consistent with depth 9,
       // so only the depth bound refuses.
       auto& g = delegation(d);
       g.depth = 9;
       g.ancestorAgentIds.clear();
       for (std::uint64_t i = 0; i < 8; ++i) g.ancestorAgentIds.push_back(orchestrationId("a9e0aaaa", i));
       g.ancestorAgentIds.push_back(*g.sourceAgentId);
     }},
    {"delegation_depth_2_with_3_ancestors", Family::Integrity,
     [](StateDocument& d) {
       // Three ancestors, the last still the source agent, against a depth of 2.
       auto& g = delegation(d);
       g.depth = 2;
       g.ancestorAgentIds = {orchestrationId("a9e0aaaa", 1), orchestrationId("a9e0aaaa", 2), *g.sourceAgentId};
     }},
    {"delegation_attachment_without_revision", Family::Integrity,
     [](StateDocument& d) { delegation(d).authorityAttachmentRevision.reset(); }},
    {"delegation_concurrency_0", Family::Integrity,
     [](StateDocument& d) { delegation(d).specialistConcurrencyLimit = 0; }},
    {"delegation_step_without_workflow_run", Family::Integrity,
     [](StateDocument& d) { delegation(d).workflowStepId = "delegate"; }},
    {"delegation_join_all_with_quorum_1", Family::Integrity,
     [](StateDocument& d) { delegation(d).quorumRequired = 1; }},
    {"delegation_quorum_65", Family::Integrity,
     [](StateDocument& d) {
       // A quorum join needing 65 delegations.
       delegation(d).joinPolicy = JoinPolicy::Quorum;
       delegation(d).quorumRequired = 65;
     }},
    {"completed_delegation_without_completion_time", Family::Integrity,
     [](StateDocument& d) { delegation(d).completedAtMs.reset(); }},
    {"delegation_id_twice", Family::Integrity, [](StateDocument& d) { d.delegations.push_back(delegation(d)); }},
    {"delegation_last_ancestor_not_source", Family::Integrity,
     [](StateDocument& d) { delegation(d).ancestorAgentIds = {orchestrationId("a9e0aaaa", 1)}; }},
    {"delegation_destination_among_ancestors", Family::Integrity,
     [](StateDocument& d) {
       // The destination agent appears among its own ancestors.
       auto& g = delegation(d);
       g.depth = 2;
       g.ancestorAgentIds = {g.destinationAgentId, *g.sourceAgentId};
     }},
    {"delegation_destination_thread_twice", Family::Integrity,
     [](StateDocument& d) {
       // A second delegation to the same destination thread; its child lists are emptied so it
       // claims no child twice.
       Delegation g = delegation(d);
       g.id = orchestrationId("de1e0000", 2);
       g.childTaskIds.clear();
       g.childRunIds.clear();
       d.delegations.push_back(g);
     }},
    {"delegation_parent_binding_not_the_parents", Family::Integrity,
     [](StateDocument& d) {
       // The parent credential binding becomes the child's binding.
       delegation(d).parentCredentialBindingId = d.credentialBindings[at::kChildBinding].id;
     }},
    {"delegation_parent_generation_2", Family::Integrity,
     [](StateDocument& d) { delegation(d).parentRunGeneration = 2; }},
    {"delegation_source_thread_not_the_bindings", Family::Integrity,
     [](StateDocument& d) { delegation(d).sourceThreadId = kUnknownId; }},
    {"delegation_default_profile_not_the_grants", Family::Integrity,
     [](StateDocument& d) { delegation(d).destinationCredentialDefault.region = "us-east-1"; }},
    {"delegation_without_attachment_under_authority", Family::Integrity,
     [](StateDocument& d) {
       // Both the attachment id and its revision are removed, so the pair stays consistent and
       // only the authority rule is broken.
       delegation(d).authorityAttachmentId.reset();
       delegation(d).authorityAttachmentRevision.reset();
     }},
    {"delegation_inherits_without_attachment_allowing_it", Family::Integrity,
     [](StateDocument& d) { delegation(d).credentialPolicy = CredentialPolicy::InheritParent; }},
    {"delegation_concurrency_not_the_attachments", Family::Integrity,
     [](StateDocument& d) { delegation(d).specialistConcurrencyLimit = 3; }},
    {"delegation_parent_task_another", Family::Integrity,
     [](StateDocument& d) { delegation(d).parentTaskId = d.tasks[at::kChildTask].id; }},
    {"delegation_child_lists_of_different_length", Family::Integrity,
     [](StateDocument& d) { delegation(d).childTaskIds.push_back(d.tasks[at::kProposerTask].id); }},
    {"delegation_child_binding_of_another_profile", Family::Integrity,
     [](StateDocument& d) {
       // The child binding's profile moves to another region; resealing keeps the ledger digests
       // valid.
       d.credentialBindings[at::kChildBinding].dimensions.region = "us-east-1";
       testing::resealLedgers(d);
     }},
    {"delegation_workflow_run_not_the_parents", Family::Integrity,
     [](StateDocument& d) { delegation(d).workflowRunId = routineWorkflowRun(d).id; }},
    // Delegation joins.
    {"join_continuation_id_not_canonical", Family::Integrity,
     [](StateDocument& d) { join(d).continuationId = "continuation"; }},
    {"join_satisfied_without_continuation", Family::Integrity,
     [](StateDocument& d) {
       // A satisfied join with no continuation: state NotRequired and no continuation run.
       join(d).continuationState = ContinuationState::NotRequired;
       join(d).continuationRunId.reset();
     }},
    {"join_parent_generation_0", Family::Integrity, [](StateDocument& d) { join(d).parentRunGeneration = 0; }},
    {"join_all_with_quorum_1", Family::Integrity, [](StateDocument& d) { join(d).quorumRequired = 1; }},
    {"join_id_twice", Family::Integrity, [](StateDocument& d) { d.delegationJoins.push_back(join(d)); }},
    {"join_successful_not_terminal", Family::Integrity,
     [](StateDocument& d) { join(d).terminalDelegationIds.clear(); }},
    {"join_parent_generation_2", Family::Integrity, [](StateDocument& d) { join(d).parentRunGeneration = 2; }},
    {"join_queued_while_parent_works", Family::Integrity,
     [](StateDocument& d) { parentRun(d).state = RunState::Working; }},
    {"join_continuation_run_not_derived", Family::Integrity,
     [](StateDocument& d) { join(d).continuationRunId = d.runs[at::kProposerRun].id; }},
    {"join_continuation_two_generations_on", Family::Integrity,
     [](StateDocument& d) {
       // Both advance by two, so the continuation check's equal-step rule passes and the join's
       // own match refuses it.
       d.runs[at::kJoinContinuationRun].generation = 3;
       d.runs[at::kJoinContinuationRun].attempt = 3;
     }},
    {"delegation_in_two_joins", Family::Integrity,
     [](StateDocument& d) {
       // A fire-and-forget join with its own id and continuation id, sharing the first join's
       // delegations, so only the shared membership is wrong.
       DelegationJoin second = join(d);
       second.id = orchestrationId("1011e000", 2);
       second.continuationId = orchestrationId("c0e70000", 2);
       second.policy = JoinPolicy::FireAndForget;
       second.outcome = JoinOutcome::FireAndForget;
       second.continuationState = ContinuationState::NotRequired;
       second.continuationRunId.reset();
       d.delegationJoins.push_back(second);
     }},
    {"join_pending_while_members_satisfy_it", Family::Integrity,
     [](StateDocument& d) {
       // The join is set back to pending, with no continuation, result or completion time, and its
       // parent waits on delegations, while its members already satisfy it.
       auto& j = join(d);
       j.outcome = JoinOutcome::Pending;
       j.continuationState = ContinuationState::NotRequired;
       j.continuationRunId.reset();
       j.resultSummary.reset();
       j.completedAtMs.reset();
       parentRun(d).state = RunState::WaitingOnDelegation;
     }},
    {"join_terminal_member_still_running", Family::Integrity,
     [](StateDocument& d) {
       // A delegation listed among the join's terminal members is running again.
       delegation(d).state = DelegationState::Running;
       delegation(d).completedAtMs.reset();
     }},
    // Human input requests.
    {"request_fails_its_validator", Family::Integrity, [](StateDocument& d) { request(d).prompt = ""; }},
    {"request_id_twice", Family::Integrity, [](StateDocument& d) { d.humanInputRequests.push_back(request(d)); }},
    {"request_schema_lists_options_in_another_order", Family::Integrity,
     [](StateDocument& d) { request(d).schemaJson = R"({"type":"string","enum":["wait","merge"]})"; }},
    {"request_schema_digest_wrong", Family::Integrity,
     [](StateDocument& d) { request(d).schemaDigest = std::string(64, '0'); }},
    {"request_run_without_authority", Family::Integrity,
     [](StateDocument& d) {
       // The continuation loses its authority too, so the runs of the task still agree and the
       // request's own authority rule is what refuses.
       d.runs[at::kAskerRun].orchestrationAuthority.reset();
       d.runs[at::kAnswerContinuationRun].orchestrationAuthority.reset();
     }},
    {"request_of_unknown_session", Family::Integrity,
     [](StateDocument& d) { request(d).runtimeSessionId = kUnknownId; }},
    {"request_under_another_policy", Family::Integrity,
     [](StateDocument& d) { request(d).policyDigest = std::string(64, '0'); }},
    {"request_before_its_run", Family::Integrity,
     [](StateDocument& d) { request(d).requestedAtMs = d.runs[at::kAskerRun].createdAtMs - 1; }},
    {"request_resolved_at_its_expiry", Family::Integrity,
     [](StateDocument& d) {
       // Resolved exactly at expiry, with the payload digest recomputed so only the strict expiry
       // rule refuses.
       auto& h = request(d);
       h.expiresAtMs = h.resolvedAtMs;
       h.payloadDigest = *humanInputRequestDigest(h.schemaJson, h.prompt, h.options, h.expiresAtMs);
     }},
    {"answered_request_continuation_not_derived", Family::Integrity,
     [](StateDocument& d) { request(d).continuationRunId = kUnknownId; }},
    {"answered_request_of_working_run", Family::Integrity,
     [](StateDocument& d) { d.runs[at::kAskerRun].state = RunState::Working; }},
    {"expired_request_of_interrupted_run", Family::Integrity,
     [](StateDocument& d) { settleWithoutAnswer(d, HumanInputState::Expired); }},
    // A run that waited has started.
    {"cancelled_request_of_queued_run", Family::Integrity,
     [](StateDocument& d) {
       // A queued run has never started, so it cannot have left a wait.
       settleWithoutAnswer(d, HumanInputState::Cancelled);
       d.runs[at::kAskerRun].state = RunState::Queued;
     }},
    {"cancelled_join_of_starting_parent", Family::Integrity,
     [](StateDocument& d) { cancelJoin(d, RunState::Starting); }},
    {"cancelled_join_of_parent_waiting_on_delegations", Family::Integrity,
     [](StateDocument& d) { cancelJoin(d, RunState::WaitingOnDelegation); }},
    {"pending_request_of_working_run", Family::Integrity,
     [](StateDocument& d) {
       // The request stays pending while its run works.
       leavePending(d);
       d.runs[at::kAskerRun].state = RunState::Working;
     }},
    {"pending_request_of_a_running_session", Family::Integrity,
     [](StateDocument& d) {
       // The request stays pending while its session is Running.
       leavePending(d);
       d.runtimeSessions[at::kAskerSession].state = RuntimeSessionState::Running;
     }},
    {"second_pending_request_of_a_run", Family::Integrity,
     [](StateDocument& d) {
       // A second request with its own id but the same run and generation, both pending, so the
       // one-pending-per-generation rule refuses the second.
       leavePending(d);
       HumanInputRequest second = request(d);
       second.id = orchestrationId("4e9e5700", 2);
       d.humanInputRequests.push_back(second);
     }},
    // Continuation runs.
    {"continuation_run_of_no_join", Family::Integrity,
     [](StateDocument& d) {
       // A copy of the join continuation run whose continuation id no join carries.
       Run orphan = d.runs[at::kJoinContinuationRun];
       orphan.id = orchestrationId("0f0f0000", 1);
       orphan.continuationId = orchestrationId("c0e70000", 7);
       d.runs.push_back(orphan);
     }},
    // Orchestration receipts.
    {"receipt_key_with_marker", Family::Integrity,
     [](StateDocument& d) { d.orchestrationReceipts.back().key = "x-api-key 1"; }},
    {"receipt_request_digest_short", Family::Integrity,
     [](StateDocument& d) { d.orchestrationReceipts.back().requestDigest = "abc"; }},
    {"receipt_key_twice", Family::Integrity,
     [](StateDocument& d) { d.orchestrationReceipts.back().key = d.orchestrationReceipts[1].key; }},
    {"proposal_receipt_without_proposal", Family::Integrity,
     [](StateDocument& d) {
       // A settled proposal receipt that then loses its proposal body.
       addSettledProposal(d, "propose-2", d.runs[at::kProposerRun].id);
       d.orchestrationReceipts.back().workflowProposalReceipt.reset();
     }},
    {"proposal_receipt_with_revision", Family::Integrity,
     [](StateDocument& d) {
       addSettledProposal(d, "propose-2", d.runs[at::kProposerRun].id);
       // A proposal receipt may carry no entity revision.
       d.orchestrationReceipts.back().entityRevision = 1;
     }},
    {"proposal_receipt_run_not_derived_from_key", Family::Integrity,
     [](StateDocument& d) {
       addSettledProposal(d, "propose-2", d.runs[at::kProposerRun].id);
       // The ids stay derived from "propose-2" while the key becomes "propose-3", so neither id
       // matches the key any more.
       d.orchestrationReceipts.back().key = "propose-3";
     }},
    {"proposal_receipt_1025", Family::Integrity,
     [](StateDocument& d) {
       // i / 64 runs from 0 to 15, so 16 plain parents take 64 receipts each; with the base
       // proposal receipt that makes 1025 in all, while no parent passes 64.
       const auto parents = addPlainRuns(d, 17);
       for (std::size_t i = 0; i < 1024; ++i) {
         addSettledProposal(d, "propose-n" + std::to_string(i), parents[i / 64]);
       }
     }},
    {"proposal_receipt_65_of_one_parent", Family::Integrity,
     [](StateDocument& d) {
       // 64 more receipts for the proposer run, plus its base receipt, give 65 for one parent.
       for (std::size_t i = 0; i < 64; ++i) {
         addSettledProposal(d, "propose-n" + std::to_string(i), d.runs[at::kProposerRun].id);
       }
     }},
    {"proposal_receipt_of_unknown_parent", Family::Integrity,
     [](StateDocument& d) {
       addSettledProposal(d, "propose-2", d.runs[at::kProposerRun].id);
       // The proposal names a parent run the state does not hold.
       d.orchestrationReceipts.back().workflowProposalReceipt->parentRunId = kUnknownId;
     }},
    {"proposal_receipt_approval_without_proposal", Family::Integrity,
     [](StateDocument& d) {
       addSettledProposal(d, "propose-2", d.runs[at::kProposerRun].id);
       // The delivery approval takes the proposal's id, so an approval exists for it but carries
       // no workflow proposal.
       deliveryApproval(d).id = d.orchestrationReceipts.back().entityId;
     }},
    {"receipt_of_delegation_with_revision", Family::Integrity,
     [](StateDocument& d) {
       // Every Delegation receipt gains revision 1, which its plain kind forbids.
       for (auto& r : d.orchestrationReceipts) {
         if (r.kind == OrchestrationReceiptKind::Delegation) r.entityRevision = 1;
       }
     }},
    {"receipt_of_routine_state_without_revision", Family::Integrity,
     [](StateDocument& d) {
       // Every RoutineState receipt loses the revision its kind requires.
       for (auto& r : d.orchestrationReceipts) {
         if (r.kind == OrchestrationReceiptKind::RoutineState) r.entityRevision.reset();
       }
     }},
    {"receipt_of_unknown_artifact", Family::Integrity,
     [](StateDocument& d) {
       // Every artifact receipt names an artifact the state does not hold.
       for (auto& r : d.orchestrationReceipts) {
         if (r.kind == OrchestrationReceiptKind::OrchestrationArtifact) r.entityId = kUnknownId;
       }
     }},
};

class LoadCheckChanges : public ::testing::TestWithParam<Change> {};

// The family before the one that owns the rule accepts the changed state;
// the owner refuses it; so does the loader, from the written document.
TEST_P(LoadCheckChanges, AreRefusedByTheirFamily) {
  // A consistency change must be refused outright. An integrity change must first pass the
  // consistency checks, so it is not caught by the earlier family, and then be refused by
  // verifyRestoredState. Both must also be refused when the document is written out and decoded as
  // a whole.
  StateDocument d = base();
  GetParam().apply(d);
  auto consistency = runConsistencyChecks(d);
  if (GetParam().family == Family::Consistency) {
    ASSERT_FALSE(consistency);
    EXPECT_EQ(errorName(consistency.error()), "CorruptStore");
  } else {
    ASSERT_TRUE(consistency) << errorName(consistency.error());
    auto integrity = verifyRestoredState(d);
    ASSERT_FALSE(integrity);
    EXPECT_EQ(errorName(integrity.error()), "CorruptStore");
  }
  testing::FaultyIo io;
  DurableState state(io);
  // The fresh state takes the document's installation id before decoding.
  state.installationId = d.installationId;
  auto loaded = decodeState(state, testing::documentText(d));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(errorName(loaded.error()), "CorruptStore");
}

INSTANTIATE_TEST_SUITE_P(Consistency, LoadCheckChanges, ::testing::ValuesIn(kConsistencyChanges),
                         ChangeName{});
INSTANTIATE_TEST_SUITE_P(Integrity, LoadCheckChanges, ::testing::ValuesIn(kIntegrityChanges),
                         ChangeName{});

// Neighbours of the refused changes that the checks must let through.
const Change kAcceptedChanges[] = {
    {"definition_of_another_revision", Family::Integrity,
     [](StateDocument& d) {
       // A second definition revision is accepted, while definition_revision_twice repeats the
       // same revision and is refused.
       WorkflowDefinition other = d.workflowDefinitions[0];
       other.revision = 2;
       d.workflowDefinitions.push_back(other);
     }},
    {"append_mutation_with_any_digest", Family::Consistency,
     [](StateDocument& d) {
       // An Append mutation's payload digest is not tied to the text, unlike an Upsert, whose
       // wrong digest upsert_with_the_append_digest shows refused.
       mutation(d).mutation = RuntimeMessageMutationKind::Append;
       mutation(d).payloadDigest = std::string(64, 'e');
     }},
    {"kept_final_message_of_succeeded_run", Family::Consistency, keepFinalMessageOfChild},
    {"request_resolved_just_before_expiry", Family::Integrity,
     [](StateDocument& d) {
       // One millisecond between resolution and expiry passes the strict resolved-before-expiry
       // rule.
       auto& h = request(d);
       h.expiresAtMs = *h.resolvedAtMs + 1;
       h.payloadDigest = *humanInputRequestDigest(h.schemaJson, h.prompt, h.options, h.expiresAtMs);
     }},
    {"proposal_receipt_of_finished_workflow_run", Family::Integrity,
     [](StateDocument& d) { addSettledProposal(d, "propose-2", d.runs[at::kProposerRun].id); }},
    {"proposal_receipts_64_of_one_parent", Family::Integrity,
     [](StateDocument& d) {
       // 63 new receipts plus the base one give the proposer exactly 64.
       for (std::size_t i = 0; i < 63; ++i) {
         addSettledProposal(d, "propose-n" + std::to_string(i), d.runs[at::kProposerRun].id);
       }
     }},
    {"proposal_receipts_1024", Family::Integrity,
     [](StateDocument& d) {
       const auto parents = addPlainRuns(d, 17);
       // 1023 new receipts plus the base one make exactly 1024.
       for (std::size_t i = 0; i < 1023; ++i) {
         addSettledProposal(d, "propose-n" + std::to_string(i), parents[i / 64]);
       }
     }},
    {"expired_request_of_timed_out_run", Family::Integrity,
     [](StateDocument& d) {
       // An expired request is accepted once its run has timed out.
       settleWithoutAnswer(d, HumanInputState::Expired);
       d.runs[at::kAskerRun].state = RunState::TimedOut;
     }},
    {"cancelled_request_of_cancelled_run", Family::Integrity,
     [](StateDocument& d) {
       // A cancelled request of a cancelled run.
       settleWithoutAnswer(d, HumanInputState::Cancelled);
       d.runs[at::kAskerRun].state = RunState::Cancelled;
     }},
    {"pending_request_of_waiting_run", Family::Integrity, leavePending},
    // Settled as their run left the wait, whichever way it left.
    {"cancelled_request_of_working_run", Family::Integrity,
     [](StateDocument& d) {
       // A run that has moved on to Working has left its wait, so the cancelled request stands.
       settleWithoutAnswer(d, HumanInputState::Cancelled);
       d.runs[at::kAskerRun].state = RunState::Working;
     }},
    {"cancelled_join_of_cancelled_parent", Family::Integrity,
     [](StateDocument& d) { cancelJoin(d, RunState::Cancelled); }},
    {"cancelled_join_of_working_parent", Family::Integrity,
     [](StateDocument& d) { cancelJoin(d, RunState::Working); }},

    {"empty_state", Family::Integrity, [](StateDocument& d) {
       // Only the schema major, the installation id and an empty diagnostics page are set; every
       // collection is empty, so every check loops over nothing.
       StateDocument empty;
       empty.schemaMajor = 1;
       empty.installationId = d.installationId;
       empty.executionDiagnostics = ExecutionDiagnosticsPage{};
       d = std::move(empty);
     }},
};

class AcceptedChanges : public ::testing::TestWithParam<Change> {};

// Unlike the refused changes, both families run here whatever the `family` field says, and
// decoding must succeed as well.
TEST_P(AcceptedChanges, PassEveryCheckAndLoad) {
  StateDocument d = base();
  GetParam().apply(d);
  auto consistency = runConsistencyChecks(d);
  ASSERT_TRUE(consistency) << errorName(consistency.error());
  auto integrity = verifyRestoredState(d);
  ASSERT_TRUE(integrity) << errorName(integrity.error());
  testing::FaultyIo io;
  DurableState state(io);
  state.installationId = d.installationId;
  auto loaded = decodeState(state, testing::documentText(d));
  ASSERT_TRUE(loaded) << errorName(loaded.error());
}

INSTANTIATE_TEST_SUITE_P(Neighbours, AcceptedChanges, ::testing::ValuesIn(kAcceptedChanges),
                         ChangeName{});

// The unchanged state decodes, and the decoded state holds as many runs and orchestration receipts
// as the document.
TEST(LoadChecks, TheBuiltStateLoadsWhole) {
  const StateDocument d = base();
  testing::FaultyIo io;
  DurableState state(io);
  state.installationId = d.installationId;
  ASSERT_TRUE(decodeState(state, testing::documentText(d)));
  EXPECT_EQ(state.runs.size(), d.runs.size());
  EXPECT_EQ(state.orchestrationReceipts.size(), d.orchestrationReceipts.size());
}

}  // namespace
}  // namespace orvex::divida
