// The integrity pass over routine attachments, their states and firings.
#include <algorithm>

#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/state/integrity_pass_steps.h"
#include "divida/base/text_screen.h"
#include "divida/records/orchestration/routine_attachment_validation.h"

namespace orvex::divida::integrity {
namespace {

// These four states count as finished; every other firing state counts as open and must have no
// completion time.
bool isTerminal(RoutineFiringState s) {
  return s == RoutineFiringState::Succeeded || s == RoutineFiringState::Failed ||
         s == RoutineFiringState::Cancelled || s == RoutineFiringState::Skipped;
}

// The attachment lookup comes first, so the caller can dereference it once this returns success.
// Revision 0 is refused, the source key is screened, and observedAtMs must not be negative.
Result<void> checkFiring(const LoadLookups& l, const RoutineFiring& f) {
  const RoutineAttachment* a = l.routineAttachment(f.routineAttachmentId, f.routineAttachmentRevision);
  if (a == nullptr) return violation();
  if (!isUuid(f.id) || f.routineAttachmentRevision == 0 || !isMarkerFreeShortText(f.sourceKey) ||
      f.observedAtMs < 0 || !isLowercaseHexDigest(f.observationDigest)) {
    return violation();
  }
  return {};
}

}  // namespace

Result<void> checkRoutines(const LoadLookups& l) {
  const StateDocument& d = l.doc;
  for (std::size_t i = 0; i < d.routineAttachments.size(); ++i) {
    const RoutineAttachment& a = d.routineAttachments[i];
    if (!validateRoutineAttachment(a)) return violation();
    const WorkflowAttachment* w = l.workflowAttachment(a.workflowAttachmentId, a.workflowAttachmentRevision);
    // An empty triggerKinds list is refused on its own, before offersTrigger is asked for the
    // RoutineAttachment trigger.
    if (w == nullptr || w->triggerKinds.empty() || !offersTrigger(*w, WorkflowTriggerKind::RoutineAttachment)) {
      return violation();
    }
    // A routine attachment is keyed by (id, revision); the second copy of a pair is refused.
    if (l.routineAttachments.heldBefore({a.id, a.revision}, i)) return violation();
  }

  for (std::size_t i = 0; i < d.routineStates.size(); ++i) {
    const RoutineState& s = d.routineStates[i];
    // A state names its attachment by id and a non-zero revision, and its generation starts at 1,
    // so 0 is refused.
    if (!isUuid(s.routineAttachmentId) || s.routineAttachmentRevision == 0 || s.generation == 0) return violation();
    if (l.routineAttachment(s.routineAttachmentId, s.routineAttachmentRevision) == nullptr) return violation();
    // At most one state per attachment revision: the later copy of a pair is refused.
    if (l.routineStates.heldBefore({s.routineAttachmentId, s.routineAttachmentRevision}, i)) return violation();
    if (s.lastSourceKey && !isMarkerFreeShortText(*s.lastSourceKey)) return violation();
  }

  // Run after all states are checked, so every attachment revision needs a state; with duplicates
  // refused above, each has exactly one.
  for (const auto& a : d.routineAttachments) {
    if (l.routineState(a.id, a.revision) == nullptr) return violation();
  }

  FirstPositions<TextPairNumber, TextPairNumberHash> sources;
  sources.reserve(d.routineFirings.size());
  for (std::size_t i = 0; i < d.routineFirings.size(); ++i) {
    const RoutineFiring& f = d.routineFirings[i];
    if (auto r = checkFiring(l, f); !r) return r;
    // Dereferenced without a check because checkFiring has already refused a firing whose
    // attachment revision is missing.
    const RoutineAttachment& a = *l.routineAttachment(f.routineAttachmentId, f.routineAttachmentRevision);
    if (l.routineFirings.heldBefore(f.id, i)) return violation();
    // completedAtMs must be present exactly when the state is one of the four finished states, and
    // may not precede createdAtMs.
    if (f.completedAtMs.has_value() != isTerminal(f.state)) return violation();
    if (f.completedAtMs && *f.completedAtMs < f.createdAtMs) return violation();
    // For a schedule trigger the optional must hold exactly observedAtMs; an empty one compares
    // unequal and is refused. Any other trigger must leave scheduledAtMs empty.
    if (a.triggerKind == RoutineTriggerKind::Schedule ? f.scheduledAtMs != f.observedAtMs
                                                      : f.scheduledAtMs.has_value()) {
      return violation();
    }
    // The key (attachment id, source key, revision) may appear once, so one source observed twice
    // under the same revision is refused, whatever the firing ids.
    if (sources.addAndCheckEarlier({f.routineAttachmentId, f.sourceKey, f.routineAttachmentRevision}, i)) {
      return violation();
    }
    // A firing without a workflow run may only be Admitted or Skipped.
    if (!f.workflowRunId) {
      if (f.state != RoutineFiringState::Admitted && f.state != RoutineFiringState::Skipped) return violation();
      continue;
    }
    const WorkflowRun* w = l.workflowRun(*f.workflowRunId);
    // The workflow run must come from the routine's own workflow attachment and revision, name the
    // routine attachment as its invoking actor, and carry the same input digest.
    if (w == nullptr || !w->attachmentId || !w->attachmentRevision ||
        *w->attachmentId != a.workflowAttachmentId || *w->attachmentRevision != a.workflowAttachmentRevision ||
        w->invokingActorId != a.id || w->inputDigest != a.inputDigest) {
      return violation();
    }
  }
  return {};
}

}  // namespace orvex::divida::integrity
