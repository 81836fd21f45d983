// The consistency checks of a loaded document: its frame, tasks and runs,
// and approvals with what they carry.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "common/json/writer.h"
#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "divida/state/consistency_steps.h"
#include "divida/state/load_checks.h"
#include "divida/records/record_validators.h"
#include "divida/records/delegation/workflow_proposal_validation.h"

namespace orvex::divida {
namespace consistency {
namespace {

// The payload an agent's workflow proposal is approved under: the
// proposing run, its generation, its policy and the proposal itself.
std::string proposalPayloadDigest(const Run& run, const OrchestrationAuthority& authority,
                                  const WorkflowInvocation& proposal) {
  // The digest is the SHA-256 hex of a JSON object with four keys in this fixed order.
  // checkProposal compares it with the approval's payloadDigest, so any change to a key name, to
  // the key order or to how the record writer encodes the proposal makes every stored proposal
  // approval fail the load.
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("parent_run_id");
  w.text(run.id);
  w.key("parent_run_generation");
  w.uinteger(run.generation);
  w.key("policy_digest");
  w.text(authority.policyDigest);
  w.key("proposal");
  records::writeRecord(w, proposal);
  w.endObject();
  return sha256Hex(text);
}

// Maps an approval's decision onto the state its workflow run must be in. A pending approval keeps
// the run waiting, an approved one has moved it on, and a denied, cancelled or expired one leaves
// it cancelled. For example, Approved with WaitingForApproval answers false.
bool decisionAgrees(ApprovalDecision decision, WorkflowRunState state) {
  switch (decision) {
    case ApprovalDecision::Pending:
      return state == WorkflowRunState::WaitingForApproval;
    case ApprovalDecision::Approved:
      return state != WorkflowRunState::WaitingForApproval;
    case ApprovalDecision::Denied:
    case ApprovalDecision::Cancelled:
    case ApprovalDecision::Expired:
      return state == WorkflowRunState::Cancelled;
  }
  // Reached only for a decision value outside the enumerators, which then never agrees.
  return false;
}

// Proposal receipts (kind workflow_proposal, with a proposal, without a
// revision) by the approval they name, in list order.
using ProposalReceipts = std::unordered_multimap<std::string_view, const OrchestrationReceipt*>;

// Keeps only receipts of the proposal kind that hold a proposal receipt and no entity revision.
// Several receipts may name one approval, hence the multimap. Keys view strings in `d`, so the map
// must not outlive the document.
ProposalReceipts proposalReceipts(const StateDocument& d) {
  ProposalReceipts out;
  for (const auto& r : d.orchestrationReceipts) {
    if (r.kind == OrchestrationReceiptKind::WorkflowProposal && r.workflowProposalReceipt && !r.entityRevision) {
      out.emplace(r.entityId, &r);
    }
  }
  return out;
}

// Needs a.workflowProposal set and `run` to be the approval's own run. The proposal must name an
// existing workflow run and attachment revision, and the proposing run must carry orchestration
// authority. Each miss is reported at its own line.
Result<void> checkProposal(const LoadLookups& l, const Approval& a, const Run& run,
                           const ProposalReceipts& receipts) {
  const WorkflowInvocation& p = *a.workflowProposal;
  const WorkflowRun* w = l.workflowRun(p.workflowRunId);
  if (w == nullptr) return violation();
  const WorkflowAttachment* att = l.workflowAttachment(p.attachmentId, p.attachmentRevision);
  if (att == nullptr || !run.orchestrationAuthority) return violation();
  const OrchestrationAuthority& authority = *run.orchestrationAuthority;
  // The comparisons below dereference these fields, so a workflow run lacking any of them fails
  // here first.
  if (!w->attachmentId || !w->attachmentRevision || !w->inputDigest || !w->invokingActorId || !w->invokingRunId) {
    return violation();
  }
  // The workflow run must have been invoked with the proposal's attachment revision and input
  // digest, by this approval's run, acting as the authority's agent definition.
  if (*w->attachmentId != p.attachmentId || *w->attachmentRevision != p.attachmentRevision ||
      *w->inputDigest != p.inputDigest || *w->invokingRunId != a.runId ||
      *w->invokingActorId != authority.agentDefinitionId) {
    return violation();
  }
  // The attachment must bind the workflow run's definition revision to the agent definition
  // revision that the authority holds.
  if (att->workflowDefinitionId != w->definitionId || att->workflowDefinitionRevision != w->definitionRevision ||
      att->agentDefinitionId != authority.agentDefinitionId ||
      att->agentDefinitionRevision != authority.agentDefinitionRevision) {
    return violation();
  }
  if (a.policyDigest != authority.policyDigest) return violation();
  if (a.payloadDigest != proposalPayloadDigest(run, authority, p)) return violation();
  // Some grant must cover this exact attachment revision with the attachment's own invocation
  // authority. A UserOnly authority never counts as granted.
  const bool granted = std::any_of(authority.workflowGrants.begin(), authority.workflowGrants.end(),
                                   [&](const WorkflowGrant& g) {
                                     return g.attachmentId == p.attachmentId &&
                                            g.attachmentRevision == p.attachmentRevision &&
                                            g.authority == att->invocationAuthority &&
                                            g.authority != InvocationAuthority::UserOnly;
                                   });
  if (!granted || !decisionAgrees(a.decision, w->state)) return violation();
  // At least one receipt filed under this approval's id must carry the proposal's idempotency key
  // and agree with the approval. An approval with no such receipt fails.
  auto [from, to] = receipts.equal_range(a.id);
  const bool receipted = std::any_of(from, to, [&](const auto& entry) {
    const OrchestrationReceipt& r = *entry.second;
    return r.key == p.idempotencyKey && sameWorkflowProposal(*r.workflowProposalReceipt, a);
  });
  return receipted ? Result<void>{} : violation();
}

// The delivery must point at a session of the approval's run, at the approval's generation and
// process instance. An approval that has a delivery but no runGeneration fails.
Result<void> checkDelivery(const LoadLookups& l, const Approval& a) {
  const RuntimeSession* s = l.runtimeSession(a.runtimeDelivery->runtimeSessionLinkId);
  if (s == nullptr || !a.runGeneration || s->runId != a.runId || s->runGeneration != *a.runGeneration ||
      s->processInstanceId != a.runtimeDelivery->processInstanceId) {
    return violation();
  }
  return {};
}

}  // namespace

// Ids must be unique within tasks and within runs, since heldBefore finds a repeat at an earlier
// index. Each task's latestRunId must name a run of that same task, and each run must name an
// existing task.
Result<void> checkTasksAndRuns(const LoadLookups& l) {
  const StateDocument& d = l.doc;
  for (std::size_t i = 0; i < d.tasks.size(); ++i) {
    const Task& task = d.tasks[i];
    if (l.tasks.heldBefore(task.id, i)) return violation();
    const Run* latest = l.run(task.latestRunId);
    if (latest == nullptr || latest->taskId != task.id) return violation();
  }
  for (std::size_t i = 0; i < d.runs.size(); ++i) {
    if (l.runs.heldBefore(d.runs[i].id, i) || l.task(d.runs[i].taskId) == nullptr) return violation();
  }
  return {};
}

Result<void> checkApprovals(const LoadLookups& l) {
  const StateDocument& d = l.doc;
  // Built once before the loop, so each approval finds its receipts by id instead of scanning the
  // whole receipt list.
  const ProposalReceipts receipts = proposalReceipts(d);
  for (std::size_t i = 0; i < d.approvals.size(); ++i) {
    const Approval& a = d.approvals[i];
    if (!validateApproval(a)) return violation();
    if (l.approvals.heldBefore(a.id, i)) return violation();
    const Run* run = l.run(a.runId);
    // A generation on the approval must be the run's current one; an approval without a generation
    // skips this comparison.
    if (run == nullptr || (a.runGeneration && *a.runGeneration != run->generation)) return violation();
    // An approval carrying both a workflow proposal and a runtime delivery gets only the proposal
    // check.
    if (a.workflowProposal) {
      if (auto r = checkProposal(l, a, *run, receipts); !r) return r;
    } else if (a.runtimeDelivery) {
      if (auto r = checkDelivery(l, a); !r) return r;
    }
  }
  return {};
}

}  // namespace consistency

// The lookups are built once and shared by the four groups. The groups run in this order and stop
// at the first failure, so a document with several faults is named by the earliest failing check.
Result<void> runConsistencyChecks(const StateDocument& document) {
  using namespace consistency;
  const LoadLookups lookups(document);
  for (auto check : {checkTasksAndRuns, checkLedgers, checkRuntime, checkApprovals}) {
    if (auto r = check(lookups); !r) return r;
  }
  return {};
}

}  // namespace orvex::divida
