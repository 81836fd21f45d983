/*
 * Checks one event of the event log, for the append path and for events read back from the store.
 * validateEventRecord first checks the run id and returns early for schema version 0. Otherwise it
 * runs validateEnvelope over the event's counters, times, ids and bounded texts, then passes each
 * change to validateEventPayload. That function uses std::visit to pick the check overload for the
 * payload's alternative. Most overloads test ids, counts and bounds inline, while approvals,
 * runtime messages, human input requests, orchestration authorities and credential profile
 * snapshots go through their own validators and keep those validators' errors. Every step returns
 * its first failure, so the order of the rules decides which error a caller sees.
 */
#include "divida/records/event_validation.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/records/record_validators.h"
#include "divida/records/text_bounds.h"
#include "divida/base/text_screen.h"
#include "divida/records/delegation/delegation_validation.h"
#include "divida/records/delegation/human_input_validation.h"
#include "divida/records/delegation/join_evaluation.h"
#include "divida/records/orchestration/routine_attachment_validation.h"
#include "divida/records/orchestration/workflow_attachment_validation.h"
#include "divida/records/remote/capability_snapshot.h"
#include "divida/records/remote/runtime_session_validation.h"
#include "divida/records/usage/credential_binding_validation.h"
#include "divida/records/usage/usage_validation.h"

namespace orvex::divida {
namespace {

// Bounds of the change payloads that only this check looks at; every other
// bound is its record's own.
constexpr std::size_t kMaxSourceKeyBytes = 256;
// Only the exact length is compared early in check(RuntimeSession). The hex digits are tested
// last, so a malformed execution binding id wins over a pool key of 64 non-hex bytes.
constexpr std::size_t kPoolKeyDigestBytes = 64;

// Shared success value; each helper returns a copy of it.
const Result<void> kOk{};

// The one error for every bound, count, pairing and consistency rule here. Only id shape and the
// computer kind get errors of their own.
Result<void> envelopeError() { return fail(Error::InvalidEventEnvelope); }

// InvalidUuid unless every text is a canonical id.
Result<void> ids(std::initializer_list<std::string_view> texts) {
  // Stops at the first text that fails, so when several ids are bad the earliest in the list
  // decides. An empty list passes.
  for (const std::string_view text : texts) {
    if (!isUuid(text)) return fail(Error::InvalidUuid);
  }
  return kOk;
}

// An absent id passes. A present one must be canonical, even when it is empty.
Result<void> optionalId(const std::optional<std::string>& text) {
  if (text && !isUuid(*text)) return fail(Error::InvalidUuid);
  return kOk;
}

// An empty list passes. Callers check list sizes before they walk the entries, so a count error
// wins over a bad entry.
Result<void> idList(std::span<const std::string> list) {
  for (const std::string& text : list) {
    if (!isUuid(text)) return fail(Error::InvalidUuid);
  }
  return kOk;
}

// The order fixes which error is returned. Counters, non-empty source and epoch, times and the
// change list fail first as InvalidEventEnvelope; then id shapes fail as InvalidUuid; then the
// optional texts. An empty sourceId is therefore an envelope error, not a uuid error.
Result<void> validateEnvelope(const Event& e) {
  if (e.schemaVersion != kEventSchemaVersion || e.sequence == 0 || e.snapshotVersion == 0 || e.sourceId.empty() ||
      e.streamEpoch.empty()) {
    return envelopeError();
  }
  // The two timestamps must be identical, so an event that occurred one millisecond after creation
  // fails. An event with no changes is refused as well.
  if (e.occurredAtMs != e.createdAtMs || e.changes.empty()) return envelopeError();
  if (auto r = ids({e.sourceId, e.streamEpoch}); !r) return r;
  // Pointers let one loop walk the ten optional ids without copying them. Absent ones are skipped.
  for (const auto* id : {&e.workspaceId, &e.roomId, &e.threadId, &e.taskId, &e.artifactId, &e.approvalId,
                         &e.childRunId, &e.triggerId, &e.handoffId, &e.delegationId}) {
    if (auto r = optionalId(*id); !r) return r;
  }
  // A present but empty text fails here as well as an over-long one, as the empty actor and
  // causation cases in the tests show.
  if (!optionalInLength(e.correlationId, kMaxEventCorrelationBytes) ||
      !optionalInLength(e.causationId, kMaxEventCorrelationBytes) || !optionalInLength(e.actor, kMaxEventActorBytes)) {
    return envelopeError();
  }
  return kOk;
}

// One check per payload type; overload resolution picks it for each
// alternative of the change payload.

Result<void> check(const Task& t) { return ids({t.id, t.workspaceId, t.latestRunId}); }

Result<void> check(const Run& run) {
  if (auto r = ids({run.id, run.taskId, run.workspaceId}); !r) return r;
  // The kind and the host id must agree. A remote host needs a canonical host id, and a local
  // computer must carry none. This runs before the environment id check, so a mismatched computer
  // wins over a bad environment id.
  switch (run.computer.kind) {
    case ComputerKind::RemoteHost:
      if (!run.computer.remoteHostId) return fail(Error::InvalidComputer);
      if (!isUuid(*run.computer.remoteHostId)) return fail(Error::InvalidUuid);
      break;
    case ComputerKind::Local:
      if (run.computer.remoteHostId) return fail(Error::InvalidComputer);
      break;
  }
  if (auto r = ids({run.environmentId}); !r) return r;
  // The four continuation fields come all together or not at all. Counting them turns the rule
  // into a test for 0 or 4. For example, a continuation with every field but its kind counts 3 and
  // fails.
  const int continuationFields = int{run.continuationKind.has_value()} + int{run.continuationId.has_value()} +
                                 int{run.continuationOfRunId.has_value()} +
                                 int{run.continuationInputSummary.has_value()};
  if (continuationFields != 0 && continuationFields != 4) return envelopeError();
  if (continuationFields == 4) {
    // These dereferences rely on the count of 4 proving that every optional is set.
    if (auto r = ids({*run.continuationId, *run.continuationOfRunId}); !r) return r;
    if (!inLength(*run.continuationInputSummary, 1, kMaxContinuationSummaryBytes)) return envelopeError();
  }
  // The authority's own validator supplies the error. It runs before the credential binding id is
  // looked at.
  if (run.orchestrationAuthority) {
    if (auto r = validateOrchestrationAuthority(*run.orchestrationAuthority); !r) return r;
  }
  return optionalId(run.credentialBindingId);
}

Result<void> check(const Approval& a) { return validateApproval(a); }

Result<void> check(const Artifact& a) { return ids({a.id, a.runId}); }

Result<void> check(const Trigger& t) { return ids({t.id, t.workspaceId}); }

Result<void> check(const Handoff& h) {
  return ids({h.id, h.parentRunId, h.sourceWorkspaceId, h.destinationWorkspaceId});
}

// The coordinator is optional and the member list may be empty, but every listed member must be
// canonical.
Result<void> check(const Crew& c) {
  if (auto r = ids({c.id}); !r) return r;
  if (auto r = optionalId(c.coordinatorWorkspaceId); !r) return r;
  if (auto r = idList(c.memberWorkspaceIds); !r) return r;
  return ids({c.policyProfileId});
}

Result<void> check(const WorkflowDefinition& d) { return ids({d.id}); }

Result<void> check(const WorkflowAttachment& a) {
  if (auto r = ids({a.id, a.agentDefinitionId, a.workflowDefinitionId}); !r) return r;
  // Every count and bound is tested before any allow-list entry. A zero concurrency limit
  // therefore yields InvalidEventEnvelope even when a list also holds a malformed id.
  if (a.revision < 1 || a.agentDefinitionRevision < 1 || a.workflowDefinitionRevision < 1 ||
      !inLength(a.displayName, 1, kMaxAttachmentDisplayNameBytes) ||
      !inLength(a.intentDescription, 1, kMaxAttachmentIntentDescriptionBytes) || a.triggerKinds.empty() ||
      a.triggerKinds.size() > kMaxAttachmentTriggerKinds ||
      !inLength(a.inputSchemaJson, 1, kMaxAttachmentInputSchemaBytes) || !isLowercaseHexDigest(a.inputSchemaDigest) ||
      a.maximumConcurrentInvocations < 1 || a.timeoutSeconds < 1 ||
      a.allowedDelegateAgentIds.size() > kMaxAttachmentAllowListEntries ||
      a.allowedDestinationRoomIds.size() > kMaxAttachmentAllowListEntries) {
    return envelopeError();
  }
  if (auto r = idList(a.allowedDelegateAgentIds); !r) return r;
  return idList(a.allowedDestinationRoomIds);
}

Result<void> check(const WorkflowRun& w) { return ids({w.id, w.definitionId}); }

Result<void> check(const WorkflowStepRun& s) {
  if (auto r = ids({s.workflowRunId}); !r) return r;
  // Both lists are bounded by kMaxSetEntries before their entries are walked.
  if (!inLength(s.stepId, 1, kMaxStepIdBytes) || s.attempt < 1 || s.taskIds.size() > kMaxSetEntries ||
      s.delegationIds.size() > kMaxSetEntries) {
    return envelopeError();
  }
  if (auto r = idList(s.taskIds); !r) return r;
  return idList(s.delegationIds);
}

Result<void> check(const RoutineAttachment& a) {
  if (auto r = ids({a.id, a.workflowAttachmentId}); !r) return r;
  // Catch-up firings have a floor of 1 and the cap kMaxRoutineCatchUpFirings. Concurrent firings
  // have only a floor.
  if (a.revision < 1 || a.workflowAttachmentRevision < 1 || a.maximumCatchUpFirings < 1 ||
      a.maximumCatchUpFirings > kMaxRoutineCatchUpFirings || a.maximumConcurrentFirings < 1 ||
      !inLength(a.inputJson, 1, kMaxRoutineInputJsonBytes) || !isLowercaseHexDigest(a.inputDigest)) {
    return envelopeError();
  }
  return kOk;
}

Result<void> check(const RoutineState& s) {
  if (auto r = ids({s.routineAttachmentId}); !r) return r;
  if (s.routineAttachmentRevision < 1 || s.generation < 1) return envelopeError();
  return kOk;
}

Result<void> check(const RoutineFiring& f) {
  if (auto r = ids({f.id, f.routineAttachmentId}); !r) return r;
  // The observation time may be zero but not negative. The source key uses this file's own
  // kMaxSourceKeyBytes.
  if (f.routineAttachmentRevision < 1 || f.observedAtMs < 0 || !inLength(f.sourceKey, 1, kMaxSourceKeyBytes) ||
      !isLowercaseHexDigest(f.observationDigest)) {
    return envelopeError();
  }
  // The optional workflow run id comes last, so a digest failure wins over it.
  return optionalId(f.workflowRunId);
}

Result<void> check(const Delegation& d) {
  if (auto r = ids({d.id, d.sourceRoomId, d.sourceThreadId, d.destinationRoomId, d.destinationThreadId,
                    d.destinationAgentId, d.parentRunId});
      !r) {
    return r;
  }
  // Only these three of a delegation's ids are optional.
  for (const auto* id : {&d.sourceAgentId, &d.parentTaskId, &d.workflowRunId}) {
    if (auto r = optionalId(*id); !r) return r;
  }
  // The snapshot runs before the numeric bounds, so its error wins over a parent generation of 0.
  if (auto r = validateCredentialProfileSnapshot(d.destinationCredentialDefault); !r) return r;
  if (d.parentRunGeneration < 1 || d.childTaskIds.size() > kMaxSetEntries || d.childRunIds.size() > kMaxSetEntries ||
      !inLength(d.context.objective, 1, kMaxDelegationContextTextBytes) || !isLowercaseHexDigest(d.context.digest)) {
    return envelopeError();
  }
  if (auto r = idList(d.childTaskIds); !r) return r;
  return idList(d.childRunIds);
}

// The combinations of outcome and continuation a join may be stored in.
bool joinStateIsConsistent(const DelegationJoin& j) {
  // The presence flags and the two enums must form one allowed shape. A Pending join holds nothing
  // yet. Impossible, FireAndForget and Cancelled need a summary and a completion time but no
  // continuation. Satisfied needs both plus a continuation state other than NotRequired, and only
  // Queued carries a continuation run id.
  const bool runId = j.continuationRunId.has_value();
  const bool summary = j.resultSummary.has_value();
  const bool completed = j.completedAtMs.has_value();
  switch (j.outcome) {
    case JoinOutcome::Pending:
      return j.continuationState == ContinuationState::NotRequired && !runId && !summary && !completed;
    case JoinOutcome::Impossible:
    case JoinOutcome::FireAndForget:
    case JoinOutcome::Cancelled:
      return j.continuationState == ContinuationState::NotRequired && !runId && summary && completed;
    case JoinOutcome::Satisfied:
      switch (j.continuationState) {
        case ContinuationState::Pending:
        case ContinuationState::Delivered:
        case ContinuationState::Failed:
          return !runId && summary && completed;
        case ContinuationState::Queued:
          return runId && summary && completed;
        case ContinuationState::NotRequired:
          return false;
      }
      // Any continuation state not named above counts as inconsistent.
      return false;
  }
  return false;
}

Result<void> check(const DelegationJoin& j) {
  if (auto r = ids({j.id, j.parentRunId, j.continuationId}); !r) return r;
  // The terminal and successful lists may not outnumber the members. Only their sizes are compared
  // here.
  if (j.parentRunGeneration < 1 || j.delegationIds.empty() || j.delegationIds.size() > kMaxJoinMembers ||
      j.terminalDelegationIds.size() > j.delegationIds.size() ||
      j.successfulDelegationIds.size() > j.delegationIds.size()) {
    return envelopeError();
  }
  for (const auto* list : {&j.delegationIds, &j.terminalDelegationIds, &j.successfulDelegationIds}) {
    if (auto r = idList(*list); !r) return r;
  }
  if (auto r = optionalId(j.continuationRunId); !r) return r;
  // The summary's length is checked before the shape rules, which decide whether a summary may be
  // present at all.
  if (!optionalInLength(j.resultSummary, kMaxContinuationSummaryBytes)) return envelopeError();
  if (!joinStateIsConsistent(j)) return envelopeError();
  return kOk;
}

Result<void> check(const HumanInputRequest& h) { return validateHumanInputRequest(h); }

Result<void> check(const CredentialBinding& b) {
  // Whatever error the binding validator reports, the event sees InvalidEventEnvelope. Usage
  // records below are handled the same way.
  if (!validateCredentialBinding(b, true)) return envelopeError();
  return kOk;
}

Result<void> check(const UsageRecord& u) {
  if (!validateUsageRecord(u)) return envelopeError();
  return kOk;
}

// True when trimming ASCII whitespace shortens the text, that is, when the text starts or ends
// with whitespace. Inner spaces, as in "a b", pass.
bool hasSurroundingWhitespace(std::string_view text) {
  return trimAsciiWhitespace(text).size() != text.size();
}

Result<void> checkExecutionBinding(const RuntimeSession& s) {
  // The four execution binding fields are all-or-nothing. Without a binding, the cursor must be 0
  // and there must be no last observation digest.
  const int bindingFields = int{s.executionSourceId.has_value()} + int{s.executionEpoch.has_value()} +
                            int{s.executionBindingDigest.has_value()} +
                            int{s.executionWorkspaceAccess.has_value()};
  if (bindingFields != 0 && bindingFields != 4) return envelopeError();
  if (bindingFields == 0) {
    if (s.executionCursor != 0 || s.executionLastObservationDigest) return envelopeError();
    return kOk;
  }
  // With a binding, a non-zero cursor and a last observation digest go together. A cursor of 3
  // needs a digest, and a cursor of 0 forbids one.
  if ((s.executionCursor != 0) != s.executionLastObservationDigest.has_value()) return envelopeError();
  // These dereferences rely on the count of 4 proven above.
  if (auto r = ids({*s.executionSourceId, *s.executionEpoch}); !r) return r;
  if (!isLowercaseHexDigest(*s.executionBindingDigest)) return envelopeError();
  if (s.executionLastObservationDigest && !isLowercaseHexDigest(*s.executionLastObservationDigest)) {
    return envelopeError();
  }
  return kOk;
}

// Inclusive range between the two ACP protocol constants.
bool isKnownProtocolVersion(std::uint8_t version) {
  return version >= kMinAcpProtocolVersion && version <= kMaxAcpProtocolVersion;
}

Result<void> checkCapabilitySnapshot(const RuntimeSession& s, const CapabilitySnapshot& c) {
  // A snapshot is accepted only when its session negotiated a protocol, and it must match that
  // version and the session's terminal mode. Its executable version must be non-empty, bounded and
  // free of credential markers.
  if (c.schemaVersion != kCapabilitySnapshotSchemaVersion ||
      !inLength(c.executableVersion, 1, kMaxExecutableVersionBytes) || hasCredentialMarker(c.executableVersion) ||
      !s.negotiatedProtocolVersion ||
      !isKnownProtocolVersion(c.protocolVersion) || c.protocolVersion != *s.negotiatedProtocolVersion ||
      c.terminalMode != s.terminalMode) {
    return envelopeError();
  }
  // A manifest is allowed only when the snapshot also reports tools. It needs a version of at
  // least 1 and a lowercase hex digest.
  if (c.orchestrationManifest && (!c.tools || c.orchestrationManifest->manifestVersion < 1 ||
                                  !isLowercaseHexDigest(c.orchestrationManifest->manifestDigest))) {
    return envelopeError();
  }
  // A control byte in the executable version gives the same error as the rules above.
  if (hasControlByte(c.executableVersion)) return envelopeError();
  return kOk;
}

Result<void> check(const RuntimeSession& s) {
  if (auto r = ids({s.id, s.runId, s.processInstanceId}); !r) return r;
  // The pool key digest is held to exactly kPoolKeyDigestBytes here; its hex digits are checked at
  // the end.
  if (s.runGeneration < 1 || !inLength(s.backendId, 1, kMaxBackendIdBytes) ||
      s.poolKeyDigest.size() != kPoolKeyDigestBytes || !optionalInLength(s.backendSessionId, kMaxBackendSessionIdBytes)) {
    return envelopeError();
  }
  // The session's negotiated version is optional but must be known when present. A capability
  // snapshot additionally requires it.
  if (s.negotiatedProtocolVersion && !isKnownProtocolVersion(*s.negotiatedProtocolVersion)) return envelopeError();
  // A lost time is present exactly when the state is Lost. Lost without a time and Idle with one
  // both fail.
  if (s.lostAtMs.has_value() != (s.state == RuntimeSessionState::Lost)) return envelopeError();
  if (auto r = checkExecutionBinding(s); !r) return r;
  if (s.capabilitySnapshot) {
    if (auto r = checkCapabilitySnapshot(s, *s.capabilitySnapshot); !r) return r;
  }
  // The backend session id may hold inner spaces, but no surrounding whitespace, credential
  // markers or control bytes. Its length was bounded above.
  if (s.backendSessionId && (hasSurroundingWhitespace(*s.backendSessionId) || hasCredentialMarker(*s.backendSessionId) ||
                             hasControlByte(*s.backendSessionId))) {
    return envelopeError();
  }
  if (!isLowercaseHexDigest(s.poolKeyDigest)) return envelopeError();
  return kOk;
}

Result<void> check(const RuntimeMessage& m) { return validateRuntimeMessage(m); }

Result<void> check(const RuntimeMessageRef& ref) {
  if (auto r = ids({ref.runtimeSessionId}); !r) return r;
  // The message id is free text, not a uuid. It must be non-empty, bounded, and free of
  // surrounding whitespace and control bytes.
  const std::string_view id = ref.runtimeMessageId;
  // A NUL byte is a control byte, so the control-byte rule covers it.
  if (!inLength(id, 1, kMaxRuntimeMessageIdBytes) || hasSurroundingWhitespace(id) || hasControlByte(id)) {
    return envelopeError();
  }
  return kOk;
}

// Host status has nothing to check, so every host status change passes.
Result<void> check(const HostStatus&) { return kOk; }

Result<void> check(const EntityRef& ref) { return ids({ref.entityId}); }

}  // namespace

Result<void> validateEventRecord(const Event& event) {
  // The run id is checked before the version 0 shortcut, so even a pre-envelope event needs a
  // canonical run id.
  if (!isUuid(event.runId)) return fail(Error::InvalidUuid);
  // Events stored before the envelope existed carry nothing more to check.
  if (event.schemaVersion == 0) return kOk;
  if (auto r = validateEnvelope(event); !r) return r;
  // Changes are checked in order. The first failing one decides, and later changes are not looked
  // at.
  for (const EventChange& change : event.changes) {
    if (auto r = validateEventPayload(change); !r) return r;
  }
  return kOk;
}

Result<void> validateEventPayload(const EventChange& change) {
  // The generic lambda picks a check overload for each alternative at compile time, so each
  // payload type in the variant needs a check it can bind to.
  return std::visit([](const auto& payload) { return check(payload); }, change.payload);
}

}  // namespace orvex::divida
