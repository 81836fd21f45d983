// The integrity pass: the links between the orchestration records of a
// loaded document. Its frame, and the workflow and run steps.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/state/integrity_checks.h"
#include "divida/state/integrity_pass_steps.h"
#include "divida/state/load_checks.h"
#include "divida/records/record_validators.h"
#include "divida/base/text_screen.h"
#include "divida/records/orchestration/workflow_attachment_validation.h"

namespace orvex::divida {
namespace integrity {
namespace {

// The first step of `definition` named `stepId`, or nullptr.
const WorkflowStep* findStep(const WorkflowDefinition& definition, std::string_view stepId) {
  for (const auto& step : definition.steps) {
    if (step.id == stepId) return &step;
  }
  return nullptr;
}

// These are the states that must carry finishedAtMs; checkWorkflowRuns refuses a time on any other
// state and a missing time on these.
bool isTerminal(WorkflowRunState s) {
  return s == WorkflowRunState::Succeeded || s == WorkflowRunState::Failed || s == WorkflowRunState::Cancelled;
}

// The four continuation fields come together, and are well formed.
bool validRunContinuation(const Run& run) {
  // Each has_value() adds one to the sum. For example, kind and ID set with the other two missing
  // gives 2, which is refused because the fields must be all present or all absent.
  const int present = run.continuationKind.has_value() + run.continuationId.has_value() +
                      run.continuationOfRunId.has_value() + run.continuationInputSummary.has_value();
  if (present == 0) return true;
  if (present != 4) return false;
  if (!isUuid(*run.continuationId) || !isUuid(*run.continuationOfRunId)) return false;
  // A run may not name itself as the run it continues.
  if (*run.continuationOfRunId == run.id) return false;
  const std::string& summary = *run.continuationInputSummary;
  return !summary.empty() && summary.size() <= kMaxContinuationSummaryBytes &&
         summary.find('\0') == std::string::npos && !hasCredentialMarker(summary);
}

// Every run of a task carries the same authority, or none does. The
// authority's equality is field by field, credential snapshots included.
bool sameAuthority(const OrchestrationAuthority& a, const OrchestrationAuthority& b) { return a == b; }

// What the authority of `run` may do is backed by its grants.
Result<void> checkAuthorityBacking(const LoadLookups& l, const Run& run) {
  // Called only for runs that have an authority, so this dereference relies on checkRuns testing
  // for it first.
  const OrchestrationAuthority& a = *run.orchestrationAuthority;
  // A bound credential must exist and belong to the same agent definition and revision as the
  // authority; a binding that can't be found counts as a break.
  if (run.credentialBindingId) {
    const CredentialBinding* binding = l.credentialBinding(*run.credentialBindingId);
    if (binding == nullptr || binding->dimensions.agentDefinitionId != a.agentDefinitionId ||
        binding->dimensions.agentDefinitionRevision != a.agentDefinitionRevision) {
      return violation();
    }
  }
  // These flags gather what the grants together permit: proposing needs some attachment that is
  // not UserOnly, starting needs an AgentMayInvoke attachment, and credential inheritance needs an
  // AgentMayInvoke attachment that allows it.
  bool mayPropose = false;
  bool mayInvoke = false;
  bool invokeWithInheritance = false;
  for (const auto& grant : a.workflowGrants) {
    const WorkflowAttachment* att = l.workflowAttachment(grant.attachmentId, grant.attachmentRevision);
    // Each grant must name an existing, enabled attachment of the authority's own agent definition
    // and revision, and the grant's authority must equal the attachment's.
    if (att == nullptr || !att->enabled || att->agentDefinitionId != a.agentDefinitionId ||
        att->agentDefinitionRevision != a.agentDefinitionRevision || att->invocationAuthority != grant.authority) {
      return violation();
    }
    if (att->invocationAuthority != InvocationAuthority::UserOnly) mayPropose = true;
    if (att->invocationAuthority == InvocationAuthority::AgentMayInvoke) {
      mayInvoke = true;
      if (att->allowParentCredentialInheritance) invokeWithInheritance = true;
    }
  }
  // Each permission the authority claims must be backed by what the grants permit.
  if (a.permissions.workflowPropose && !mayPropose) return violation();
  if (a.permissions.workflowStart && !mayInvoke) return violation();
  if (a.permissions.delegateToAgent && a.delegationGrants.empty()) return violation();
  if (a.allowParentCredentialInheritance && !invokeWithInheritance) return violation();
  // Each delegation grant needs at least one AgentMayInvoke attachment among the workflow grants
  // that allows the grant's destination agent and room; grants of any other authority cannot cover
  // it.
  if (!a.delegationGrants.empty()) {
    if (a.workflowGrants.empty()) return violation();
    for (const auto& dg : a.delegationGrants) {
      bool covered = false;
      for (const auto& grant : a.workflowGrants) {
        if (grant.authority != InvocationAuthority::AgentMayInvoke) continue;
        const WorkflowAttachment* att = l.workflowAttachment(grant.attachmentId, grant.attachmentRevision);
        if (att == nullptr) return violation();
        if (attachmentAllowsDelegate(*att, dg.destinationAgentId, dg.destinationRoomId)) {
          covered = true;
          break;
        }
      }
      if (!covered) return violation();
    }
  }
  // Every readable artifact the authority names must exist in the document.
  for (const auto& artifactId : a.readableArtifactIds) {
    if (l.artifact(artifactId) == nullptr) return violation();
  }
  return {};
}

}  // namespace

Result<void> checkWorkflowDefinitions(const LoadLookups& l) {
  const auto& list = l.doc.workflowDefinitions;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A definition ID and revision pair already held at an earlier position is a repeat, and the
    // document is refused.
    if (l.workflowDefinitions.heldBefore({list[i].id, list[i].revision}, i)) return violation();
  }
  return {};
}

// An attachment must pass its own validation, point at an existing definition revision, and appear
// only once for its ID and revision.
Result<void> checkWorkflowAttachments(const LoadLookups& l) {
  const auto& list = l.doc.workflowAttachments;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const WorkflowAttachment& a = list[i];
    if (!validateWorkflowAttachment(a)) return violation();
    if (l.workflowDefinition(a.workflowDefinitionId, a.workflowDefinitionRevision) == nullptr) return violation();
    if (l.workflowAttachments.heldBefore({a.id, a.revision}, i)) return violation();
  }
  return {};
}

Result<void> checkRuns(const LoadLookups& l) {
  const auto& runs = l.doc.runs;
  // Every earlier run of a task agrees with the first one (each was held
  // to it in turn), so comparing with the first decides for all of them.
  IdPositions firstOfTask;
  // The map holds at most one entry per task, so the task count is the size it should reach.
  firstOfTask.reserve(l.doc.tasks.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    if (!validRunContinuation(run)) return violation();
    auto first = firstOfTask.find(run.taskId);
    const Run* earlier = first ? &runs[*first] : nullptr;
    // Authority is all or nothing per task: a run without authority fails if the task's first run
    // had one, and a run with one fails if the first run lacked it or carried a different one.
    if (!run.orchestrationAuthority) {
      if (earlier != nullptr && earlier->orchestrationAuthority) return violation();
    } else {
      if (!validateOrchestrationAuthority(*run.orchestrationAuthority)) return violation();
      if (earlier != nullptr &&
          (!earlier->orchestrationAuthority ||
           !sameAuthority(*earlier->orchestrationAuthority, *run.orchestrationAuthority))) {
        return violation();
      }
    }
    // Only the first position per task is kept, so every later run is compared with that first
    // run.
    firstOfTask.add(run.taskId, i);
    // Backing is checked for every run that holds an authority, after its equality with the first
    // run has been settled.
    if (run.orchestrationAuthority) {
      if (auto r = checkAuthorityBacking(l, run); !r) return r;
    }
  }
  return {};
}

Result<void> checkWorkflowRuns(const LoadLookups& l) {
  const StateDocument& d = l.doc;
  // Pending proposal approvals per workflow run, and the step runs of each.
  std::unordered_map<std::string_view, std::size_t> pendingProposals;
  for (const auto& a : d.approvals) {
    if (a.workflowProposal && a.decision == ApprovalDecision::Pending) ++pendingProposals[a.workflowProposal->workflowRunId];
  }
  struct StepRunTally {
    std::size_t count = 0;
    bool allFreshAndBlocked = true;
  };
  std::unordered_map<std::string_view, StepRunTally> stepRuns;
  stepRuns.reserve(d.workflowRuns.size());
  for (const auto& s : d.workflowStepRuns) {
    StepRunTally& t = stepRuns[s.workflowRunId];
    ++t.count;
    // The flag stays true only while every step run of that workflow run is attempt 1 and Blocked.
    if (s.attempt != 1 || s.state != StepRunState::Blocked) t.allFreshAndBlocked = false;
  }
  // A missing key yields the value type's default: a count of 0, or a tally with count 0 and the
  // flag still true, which then fails the step-count test unless the definition has no steps.
  const auto countOf = [](const auto& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? decltype(it->second){} : it->second;
  };

  for (std::size_t i = 0; i < d.workflowRuns.size(); ++i) {
    const WorkflowRun& w = d.workflowRuns[i];
    if (!isUuid(w.id) || w.definitionId.empty() || w.definitionRevision == 0) return violation();
    // A workflow run ID already held at an earlier position is a repeat.
    if (l.workflowRuns.heldBefore(w.id, i)) return violation();
    // The attachment ID and revision must be both present or both absent.
    if (w.attachmentId.has_value() != w.attachmentRevision.has_value()) return violation();
    if (w.inputDigest && !isLowercaseHexDigest(*w.inputDigest)) return violation();
    if (w.invokingActorId && !isUuid(*w.invokingActorId)) return violation();
    if (w.invokingRunId && !isUuid(*w.invokingRunId)) return violation();
    // A terminal run must have a finish time and any other run must not; the time may not come
    // before creation.
    if (w.finishedAtMs.has_value() != isTerminal(w.state)) return violation();
    if (w.finishedAtMs && *w.finishedAtMs < w.createdAtMs) return violation();
    const WorkflowDefinition* def = l.workflowDefinition(w.definitionId, w.definitionRevision);
    if (def == nullptr) return violation();
    const std::size_t pending = countOf(pendingProposals, w.id);
    // A run waiting for approval has exactly one pending proposal approval, and a run in any other
    // state has none; for example, two pending approvals for a waiting run are refused.
    if (w.state == WorkflowRunState::WaitingForApproval ? pending != 1 : pending != 0) return violation();
    // A run waiting for approval has not started: it has no current steps or tasks, and it has one
    // step run per definition step, each attempt 1 and Blocked.
    if (w.state == WorkflowRunState::WaitingForApproval) {
      if (!w.currentStepIds.empty() || !w.taskIds.empty()) return violation();
      const StepRunTally t = countOf(stepRuns, w.id);
      if (!t.allFreshAndBlocked || t.count != def->steps.size()) return violation();
    }
    // An attached run must name an attachment of the same definition revision, carry an input
    // digest, and have a definition that passes full validation.
    if (w.attachmentId) {
      const WorkflowAttachment* att = l.workflowAttachment(*w.attachmentId, *w.attachmentRevision);
      if (att == nullptr || att->workflowDefinitionId != w.definitionId ||
          att->workflowDefinitionRevision != w.definitionRevision || !w.inputDigest ||
          !validateWorkflowDefinition(*def)) {
        return violation();
      }
    }
    // Current steps must name steps of the run's definition, and its tasks and invoking run must
    // exist.
    if (!validateTextSet(w.currentStepIds) || !validateUuidSet(w.taskIds)) return violation();
    for (const auto& stepId : w.currentStepIds) {
      if (findStep(*def, stepId) == nullptr) return violation();
    }
    for (const auto& taskId : w.taskIds) {
      if (l.task(taskId) == nullptr) return violation();
    }
    if (w.invokingRunId && l.run(*w.invokingRunId) == nullptr) return violation();
  }
  return {};
}

Result<void> checkWorkflowStepRuns(const LoadLookups& l) {
  const auto& list = l.doc.workflowStepRuns;
  FirstPositions<TextPairNumber, TextPairNumberHash> seen;
  seen.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const WorkflowStepRun& s = list[i];
    if (!validateWorkflowStepRun(s)) return violation();
    // The key is run ID, step ID and attempt, so a second record for the same run, step and
    // attempt is refused, while attempt 2 of that step is allowed.
    if (seen.addAndCheckEarlier({s.workflowRunId, s.stepId, s.attempt}, i)) return violation();
    const WorkflowRun* w = l.workflowRun(s.workflowRunId);
    if (w == nullptr) return violation();
    const WorkflowDefinition* def = l.workflowDefinition(w->definitionId, w->definitionRevision);
    // The step must exist in the definition revision that the step run's workflow run uses.
    if (def == nullptr || findStep(*def, s.stepId) == nullptr) return violation();
    for (const auto& taskId : s.taskIds) {
      if (l.task(taskId) == nullptr) return violation();
    }
    for (const auto& delegationId : s.delegationIds) {
      if (l.delegation(delegationId) == nullptr) return violation();
    }
  }
  return {};
}

}  // namespace integrity

Result<void> verifyRestoredState(const StateDocument& document) {
  using namespace integrity;
  // The lookups are built once over the whole document and shared by every step.
  const LoadLookups lookups(document);
  // Steps run in this order and stop at the first failure, so later steps read records that
  // earlier steps have already passed; for example, checkRuns relies on attachments that
  // checkWorkflowAttachments accepted.
  for (auto step : {checkWorkflowDefinitions, checkWorkflowAttachments, checkRuns, checkWorkflowRuns,
                    checkWorkflowStepRuns, checkRoutines, checkDelegations, checkDelegationJoins,
                    checkHumanInputRequests, checkContinuationRuns, checkOrchestrationReceipts}) {
    if (auto r = step(lookups); !r) return r;
  }
  return {};
}

}  // namespace orvex::divida
