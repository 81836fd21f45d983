/*
 * Holds the small checks run over a loaded document: bounded sets of texts and ids without
 * repeats, the form of a workflow step run, the allowed combinations of a delegation join's
 * fields, and whether a continuation or workflow run carries exactly what its join, answered
 * request or proposal implies. Each is a pure function of its arguments. The validators return the
 * first broken rule as an error, and the rest answer with a bool.
 */
#include "divida/state/integrity_checks.h"

#include <algorithm>
#include <string_view>

#include "common/uuid.h"
#include "divida/base/text_screen.h"

namespace orvex::divida {
namespace {

// Whether an entry equals an earlier one. The lists are at most 64 long,
// so comparing pairs costs less than building a set.
bool hasRepeat(std::span<const std::string> list) {
  // Each entry is compared with every earlier one, so an empty or one-entry list never has a
  // repeat.
  for (std::size_t i = 1; i < list.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (list[i] == list[j]) return true;
    }
  }
  return false;
}

// 1..16384 bytes, no NUL, no credential marker.
bool isContinuationSummary(std::string_view text) {
  return !text.empty() && text.size() <= kMaxContinuationSummaryBytes &&
         text.find('\0') == std::string_view::npos && !hasCredentialMarker(text);
}

template <typename T>
bool sameOptional(const std::optional<T>& a, const std::optional<T>& b) {
  return a == b;  // absent equals only absent
}

}  // namespace

Result<void> validateTextSet(std::span<const std::string> texts) {
  if (texts.size() > kMaxSetEntries) return fail(Error::CorruptStore);
  for (const auto& t : texts) {
    if (t.empty() || t.size() > kMaxSetTextBytes) return fail(Error::CorruptStore);
  }
  if (hasRepeat(texts)) return fail(Error::CorruptStore);
  return {};
}

Result<void> validateUuidSet(std::span<const std::string> ids) {
  if (ids.size() > kMaxSetEntries) return fail(Error::CorruptStore);
  for (const auto& id : ids) {
    if (!isUuid(id)) return fail(Error::CorruptStore);
  }
  if (hasRepeat(ids)) return fail(Error::CorruptStore);
  return {};
}

Result<void> validateWorkflowStepRun(const WorkflowStepRun& s) {
  if (!isUuid(s.workflowRunId)) return fail(Error::InvalidCanonicalId);
  if (s.stepId.empty() || s.stepId.size() > kMaxStepIdBytes || s.taskIds.size() > kMaxSetEntries ||
      s.delegationIds.size() > kMaxSetEntries || s.attempt == 0) {
    return fail(Error::InvalidWorkflowStepRun);
  }
  // Task ids are checked in full before delegation ids. Within a list, each id must be canonical
  // before it is compared with the ids ahead of it, so a malformed repeated id reports
  // InvalidCanonicalId rather than DuplicateIdentifier.
  for (const auto* list : {&s.taskIds, &s.delegationIds}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!isUuid((*list)[i])) return fail(Error::InvalidCanonicalId);
      if (std::find(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(i), (*list)[i]) !=
          list->begin() + static_cast<std::ptrdiff_t>(i)) {
        return fail(Error::DuplicateIdentifier);
      }
    }
  }
  // Blocked and Runnable steps must carry no task or delegation ids; other states may carry any
  // number of them, including none.
  if ((s.state == StepRunState::Blocked || s.state == StepRunState::Runnable) &&
      (!s.taskIds.empty() || !s.delegationIds.empty())) {
    return fail(Error::InvalidWorkflowStepRun);
  }
  return {};
}

bool isStringSubset(std::span<const std::string> subset, std::span<const std::string> set) {
  return std::all_of(subset.begin(), subset.end(),
                     [&](const std::string& t) { return std::find(set.begin(), set.end(), t) != set.end(); });
}

bool validateDelegationJoinState(const DelegationJoin& j) {
  // The form checks come first, so a malformed run id or summary fails whatever the outcome.
  if (j.continuationRunId && !isUuid(*j.continuationRunId)) return false;
  if (j.resultSummary && !isContinuationSummary(*j.resultSummary)) return false;
  const bool completed = j.completedAtMs.has_value();
  const bool summary = j.resultSummary.has_value();
  const bool continuationRun = j.continuationRunId.has_value();
  // Pending allows only NotRequired with no completion, summary or run. Impossible, FireAndForget
  // and Cancelled need completion and summary but no run. Satisfied needs completion and summary,
  // with a continuation run exactly when Queued. For example, Satisfied and Queued without
  // continuationRunId fails, and Satisfied with NotRequired always fails.
  switch (j.outcome) {
    case JoinOutcome::Pending:
      return j.continuationState == ContinuationState::NotRequired && !completed && !summary && !continuationRun;
    case JoinOutcome::Impossible:
    case JoinOutcome::FireAndForget:
    case JoinOutcome::Cancelled:
      return j.continuationState == ContinuationState::NotRequired && completed && summary && !continuationRun;
    case JoinOutcome::Satisfied:
      switch (j.continuationState) {
        case ContinuationState::Pending:
        case ContinuationState::Delivered:
        case ContinuationState::Failed:
          return completed && summary && !continuationRun;
        case ContinuationState::Queued:
          return completed && summary && continuationRun;
        case ContinuationState::NotRequired:
          return false;
      }
      return false;
  }
  return false;
}

bool mayHaveLeftAWait(RunState s) {
  return s != RunState::Queued && s != RunState::Admitted && s != RunState::Starting;
}

bool continuationInheritsParent(const Run& c, const Run& p, std::int64_t since) {
  // The optional ids are compared as optionals, so absent matches only absent. The continuation
  // must not predate `since`: createdAtMs 999 with since 1000 fails.
  return c.taskId == p.taskId && c.workspaceId == p.workspaceId && c.computer.kind == p.computer.kind &&
         sameOptional(c.computer.remoteHostId, p.computer.remoteHostId) && c.environmentId == p.environmentId &&
         c.environmentGeneration == p.environmentGeneration && sameOptional(c.parentRunId, p.parentRunId) &&
         sameOptional(c.triggerId, p.triggerId) && sameOptional(c.crewId, p.crewId) &&
         sameOptional(c.workflowRunId, p.workflowRunId) && c.createdAtMs >= since;
}

bool joinContinuationMatches(const Run& run, const Run& parent, const DelegationJoin& join) {
  // completedAtMs and resultSummary are tested for presence before the inheritance check
  // dereferences completedAtMs. The input summary is compared as an optional, so it must be
  // present and equal.
  return run.continuationKind == ContinuationKind::DelegationJoin && run.continuationId == join.continuationId &&
         run.continuationOfRunId == parent.id && join.completedAtMs && join.resultSummary &&
         run.continuationInputSummary == join.resultSummary &&
         continuationInheritsParent(run, parent, *join.completedAtMs);
}

bool humanInputContinuationMatches(const Run& run, const Run& parent, const HumanInputRequest& request) {
  // Every optional is tested for presence before the dereferences that follow it. The input
  // summary must equal the parent's result summary, and the request must be Answered with a
  // resolution time.
  return run.continuationKind == ContinuationKind::HumanInput && run.continuationId && run.continuationOfRunId &&
         run.continuationInputSummary && parent.resultSummary && request.state == HumanInputState::Answered &&
         request.resolvedAtMs && *run.continuationId == request.id && *run.continuationOfRunId == parent.id &&
         *run.continuationInputSummary == *parent.resultSummary &&
         continuationInheritsParent(run, parent, *request.resolvedAtMs);
}

bool proposalMatchesWorkflowRun(const WorkflowProposal& proposal, const WorkflowRun& w) {
  return proposal.workflowRunId == w.id && w.invokingRunId && w.attachmentId && w.attachmentRevision &&
         *w.invokingRunId == proposal.parentRunId && *w.attachmentId == proposal.attachmentId &&
         *w.attachmentRevision == proposal.attachmentRevision;
}

}  // namespace orvex::divida
