/*
 * Handles agent permission requests from a binding id through to durable approval state.
 * permissionBindingId hashes the session identity, the backend session, the request id and the
 * agent-supplied digest into a digest and a UUID. bindPermissionRequest attaches these to the
 * client's pending request record, and requestRuntimeApproval stores a Pending approval whose
 * runtime delivery starts AwaitingDecision. answerPermissionRequest finds a bound record, writes a
 * JSON-RPC reply to the agent and marks it answered. recordApprovalDelivery then moves the
 * approval's delivery state, and the expiry and loss functions close open deliveries, sessions and
 * the run, each inside changeState.
 */
#include "divida/runtime/permission_requests.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "common/json/writer.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/records/record_validators.h"
#include "divida/runs/approval_resolution.h"
#include "divida/state/event_emission.h"
#include "divida/runs/run_transition.h"
#include "divida/state/state_change.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Hashed before the binding digest to turn it into an approval id.
constexpr std::string_view kBindingIdDomain = "acp-permission";
// Hashed after the binding digest to form an approval's nonce; any fixed
// word works, as long as every approval uses the same one.
constexpr std::string_view kNonceDomain = "nonce";
// Option ids longer than this are refused by writePermissionReply with InvalidIdentifier.
constexpr std::size_t kMaxReplyOptionIdBytes = 512;
constexpr std::string_view kProcessLostSummary = "ACP runtime process lost";
constexpr std::string_view kSessionLostSummary = "ACP runtime session lost";
// A one-byte tag placed before the request id in the binding hash, so text "7" and integer 7 give
// different digests.
constexpr char kTextRequestIdTag = 0x01;
constexpr char kIntegerRequestIdTag = 0x00;

// Least significant byte first: 1 becomes 01 00 00 00 00 00 00 00.
std::array<char, 8> littleEndian64(std::uint64_t value) {
  std::array<char, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// Most significant byte first: 1 becomes 00 00 00 00 00 00 00 01. Used only for integer request
// ids.
std::array<char, 8> bigEndian64(std::uint64_t value) {
  std::array<char, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((value >> (8 * (7 - i))) & 0xFF);
  return out;
}

std::string_view view(const std::array<char, 8>& bytes) { return {bytes.data(), bytes.size()}; }

// The text as its byte length (u64 little-endian) followed by its bytes.
void updateLengthPrefixed(Sha256& hash, std::string_view text) {
  // With the length prefix, ("ab","c") and ("a","bc") feed different bytes to the hash.
  hash.update(view(littleEndian64(text.size())));
  hash.update(text);
}

// Returns 64 lowercase hex characters of SHA-256 over both length-prefixed texts, in the given
// order.
std::string lengthPrefixedDigest(std::string_view first, std::string_view second) {
  Sha256 hash;
  updateLengthPrefixed(hash, first);
  updateLengthPrefixed(hash, second);
  return hexLower(hash.finish());
}

// Hashes the domain word and the digest, copies the leading UUID-sized bytes of the result, and
// stamps version 5. The same digest always gives the same id.
std::string bindingIdOf(std::string_view bindingDigest) {
  Sha256 hash;
  updateLengthPrefixed(hash, kBindingIdDomain);
  updateLengthPrefixed(hash, bindingDigest);
  const Sha256Bytes digest = hash.finish();
  UuidBytes bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  return formatUuid(withVersion(bytes, 5));
}

// Both texts are checked together: the id must be a UUID and the digest a lowercase hex digest.
bool isBindingText(std::string_view bindingId, std::string_view bindingDigest) {
  return isUuid(bindingId) && isLowercaseHexDigest(bindingDigest);
}

// Returns the first option of that kind in the agent's list order, or nullptr if there is none.
const PermissionOption* firstOptionOf(const PermissionRequestRecord& record, PermissionOptionKind kind) {
  const auto it = std::find_if(record.options.begin(), record.options.end(),
                               [&](const PermissionOption& option) { return option.kind == kind; });
  return it == record.options.end() ? nullptr : &*it;
}

// The option that carries `answer`, none for the cancelled outcome, or
// ActionScopedAllowUnavailable: consent is only ever given for one action.
Result<const PermissionOption*> chooseOption(const PermissionRequestRecord& record, PermissionAnswer answer) {
  // Allow needs an AllowOnce option. Reject prefers RejectOnce, then RejectAlways, and yields
  // nullptr when neither exists, so that reject goes out as a cancelled reply. Cancel is always
  // nullptr.
  switch (answer) {
    case PermissionAnswer::Allow:
      if (const auto* option = firstOptionOf(record, PermissionOptionKind::AllowOnce)) return option;
      return fail(Error::ActionScopedAllowUnavailable);
    case PermissionAnswer::Reject:
      if (const auto* option = firstOptionOf(record, PermissionOptionKind::RejectOnce)) return option;
      return firstOptionOf(record, PermissionOptionKind::RejectAlways);
    case PermissionAnswer::Cancel:
      break;
  }
  return nullptr;
}

// A stored time that must not precede `floor` is raised to it, so that a
// backwards step of the wall clock never commits an unloadable record.
std::int64_t notBefore(std::int64_t nowMs, std::int64_t floor) { return std::max(nowMs, floor); }

// The return after the switch only covers values outside the enum's named cases.
std::string_view deliverySummary(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::Delivered:
      return "runtime approval delivered";
    case DeliveryOutcome::Failed:
      return "runtime approval delivery failed";
    case DeliveryOutcome::Expired:
      return "runtime approval delivery expired";
  }
  return "runtime approval delivery expired";
}

RuntimeDeliveryState deliveryStateOf(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::Delivered:
      return RuntimeDeliveryState::Delivered;
    case DeliveryOutcome::Failed:
      return RuntimeDeliveryState::Failed;
    case DeliveryOutcome::Expired:
      return RuntimeDeliveryState::Expired;
  }
  return RuntimeDeliveryState::Expired;
}

// Only these two states are open: they are the ones expiry may close.
bool isOpenDelivery(RuntimeDeliveryState state) {
  return state == RuntimeDeliveryState::AwaitingDecision || state == RuntimeDeliveryState::PendingDelivery;
}

// Stages one approval event carrying `approval` (stored at `position`, or
// added), then installs and writes it. A failed write leaves the change in
// memory; the store's durability latch refuses what follows.
Result<void> storeApproval(StateChange& change, std::optional<std::size_t> position, const Approval& approval,
                           const Run& run, EventKind kind, std::string_view summary, std::int64_t atMs) {
  // When a position is given, the approval replaces the one stored there. Only the append path
  // also adds an EventChange that carries the approval.
  DurableState& state = change.state();
  EventInput& input = change.eventFor(run, kind, summary, atMs);
  // Approval events name the run's task but not its workspace.
  input.workspaceId.reset();
  input.approvalId = approval.id;
  input.correlationId = approval.id;
  input.causationId = run.id;
  if (position) {
    change.put(state.approvals, *position, approval);
  } else {
    input.changes.push_back(EventChange{approval});
    change.append(state.approvals, approval);
  }
  return change.install();
}

// What recordProcessLost and loseRuntimeSession check first: the run is
// there, and a run that executes elsewhere waits for its user.
Result<void> checkLossPreconditions(const RuntimeSessionContext& context) {
  // If an execution binding exists for this run generation, the run must be WaitingForUser at that
  // same generation. Anything else counts as a corrupt store.
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  const auto at = findIndex<Run>(*context.state, context.session.runId);
  if (!at) return fail(Error::UnknownRun);
  const Run& run = context.state->runs[*at];
  if (hasExecutionBinding(*context.state, context.session.runId, context.session.runGeneration) &&
      !(run.state == RunState::WaitingForUser && run.generation == context.session.runGeneration)) {
    return fail(Error::CorruptStore);
  }
  return {};
}

// Leaves the run alone, and succeeds, when its generation moved on, when it is already terminal,
// or when an execution binding still holds it. Otherwise it transitions to Lost with the given
// summary.
Result<void> moveRunToLost(const RuntimeSessionContext& context, std::string_view summary, std::int64_t nowMs) {
  DurableState& state = *context.state;
  const auto at = findIndex<Run>(state, context.session.runId);
  if (!at) return fail(Error::UnknownRun);
  const Run& run = state.runs[*at];
  if (run.generation != context.session.runGeneration || isTerminalRunState(run.state) ||
      hasExecutionBinding(state, context.session.runId, context.session.runGeneration)) {
    return {};
  }
  auto moved =
      transitionRun(state, context.session.runId, context.session.runGeneration, RunState::Lost, nowMs, summary);
  if (!moved) return fail(moved.error());
  return {};
}

}  // namespace

// Only Approved and Denied give a real answer. Pending, Cancelled and Expired all cancel the
// agent's request.
PermissionAnswer permissionAnswerFor(ApprovalDecision decision) {
  switch (decision) {
    case ApprovalDecision::Approved:
      return PermissionAnswer::Allow;
    case ApprovalDecision::Denied:
      return PermissionAnswer::Reject;
    case ApprovalDecision::Pending:
    case ApprovalDecision::Cancelled:
    case ApprovalDecision::Expired:
      break;
  }
  return PermissionAnswer::Cancel;
}

// WorkflowInvocation has no target, which makes requestRuntimeApproval refuse it.
std::optional<std::string_view> normalizedTargetFor(ApprovalActionKind kind) {
  switch (kind) {
    case ApprovalActionKind::FileMutation:
      return "acp:file-mutation";
    case ApprovalActionKind::ProcessExecution:
      return "acp:process-execution";
    case ApprovalActionKind::NetworkAccess:
      return "acp:network-access";
    case ApprovalActionKind::ExternalMutation:
      return "acp:external-mutation";
    case ApprovalActionKind::WorkflowInvocation:
      break;
  }
  return std::nullopt;
}

// FileMutation and ExternalMutation follow their session flags. Process execution, network access
// and workflow invocation are never allowed here.
bool policyAllowsAction(ApprovalActionKind kind, bool filesystemWrite, bool externalMutation) {
  switch (kind) {
    case ApprovalActionKind::FileMutation:
      return filesystemWrite;
    case ApprovalActionKind::ExternalMutation:
      return externalMutation;
    case ApprovalActionKind::ProcessExecution:
    case ApprovalActionKind::NetworkAccess:
    case ApprovalActionKind::WorkflowInvocation:
      break;
  }
  return false;
}

// ---- The binding ------------------------------------------------------------

Result<PermissionBinding> permissionBindingId(const AgentSessionIdentity& identity,
                                              const ObservationBody& observation) {
  // A missing request id is checked before a missing digest, so an observation lacking both
  // reports the id.
  const auto requestId = requestIdOf(observation);
  if (!requestId) return fail(Error::PermissionRequestMissingId);
  if (!observation.permissionBindingDigest) return fail(Error::PermissionBindingMissing);

  Sha256 hash;
  // Each text is length-prefixed. The generation is a fixed 8 bytes and needs no prefix. The field
  // order is part of the digest, so changing it changes every binding id.
  updateLengthPrefixed(hash, identity.runId);
  hash.update(view(littleEndian64(identity.runGeneration)));
  updateLengthPrefixed(hash, identity.runtimeSessionId);
  updateLengthPrefixed(hash, identity.processInstanceId);
  updateLengthPrefixed(hash, observation.backendSessionId);
  if (const auto* text = std::get_if<std::string>(&*requestId)) {
    hash.update(std::string_view(&kTextRequestIdTag, 1));
    updateLengthPrefixed(hash, *text);
  } else {
    hash.update(std::string_view(&kIntegerRequestIdTag, 1));
    // A negative id is cast to its two's-complement bit pattern, so -1 hashes as eight 0xFF bytes.
    hash.update(view(bigEndian64(static_cast<std::uint64_t>(std::get<std::int64_t>(*requestId)))));
  }
  updateLengthPrefixed(hash, *observation.permissionBindingDigest);

  PermissionBinding binding;
  // The id is derived from the digest, so the same request in the same session always gets the
  // same id.
  binding.bindingDigest = hexLower(hash.finish());
  binding.bindingId = bindingIdOf(binding.bindingDigest);
  return binding;
}

Result<PermissionBinding> permissionBindingIdForContext(const RuntimeSessionContext& context,
                                                        const ObservationBody& observation) {
  // Binds with the context's session identity only; the rest of the context is not used.
  return permissionBindingId(context.session, observation);
}

// ---- On the client ----------------------------------------------------------

PermissionRequestRecord* findPermissionRecord(ProcessClient& client, const AcpRequestId& requestId) {
  // The variant compares the alternative first: 7 and "7" are different ids.
  const auto it = std::find_if(client.permissionRequests.begin(), client.permissionRequests.end(),
                               [&](const PermissionRequestRecord& record) { return record.requestId == requestId; });
  return it == client.permissionRequests.end() ? nullptr : &*it;
}

Result<void> bindPermissionRequest(ProcessClient& client, const AcpRequestId& requestId, std::string_view bindingId,
                                   std::string_view bindingDigest) {
  // The owner check comes before anything else, so a non-owner learns nothing about the records.
  if (auto owner = checkProcessOwner(client); !owner) return owner;
  if (!isBindingText(bindingId, bindingDigest)) return fail(Error::InvalidPermissionBinding);
  PermissionRequestRecord* record = findPermissionRecord(client, requestId);
  if (record == nullptr) return fail(Error::UnknownPermissionRequest);
  if (record->answered) return fail(Error::PermissionAlreadyAnswered);
  // Binding again with identical texts succeeds and changes nothing. Any difference, or a record
  // without a digest, is a conflict.
  if (record->bound) {
    if (record->bindingId != bindingId || !record->bindingDigestPresent || record->bindingDigest != bindingDigest) {
      return fail(Error::PermissionBindingConflict);
    }
    return {};
  }
  // Both texts are made before either is stored, so running out of memory
  // leaves the record unbound.
  std::string id(bindingId);
  std::string digest(bindingDigest);
  record->bindingId = std::move(id);
  record->bindingDigest = std::move(digest);
  // The flags are set only after both strings are stored, so a bound record always has both texts.
  record->bound = true;
  record->bindingDigestPresent = true;
  return {};
}

Result<AnsweredPermission> answerPermissionRequest(ProcessClient& client, std::string_view bindingId,
                                                   PermissionAnswer answer) {
  // Only the UUID is checked here. The record is found by id among bound records, and unbound ones
  // are never matched.
  if (auto owner = checkProcessOwner(client); !owner) return std::unexpected(owner.error());
  if (!isUuid(bindingId)) return fail(Error::InvalidPermissionBinding);
  const auto it = std::find_if(client.permissionRequests.begin(), client.permissionRequests.end(),
                               [&](const PermissionRequestRecord& r) { return r.bound && r.bindingId == bindingId; });
  if (it == client.permissionRequests.end()) return fail(Error::UnknownPermissionRequest);
  if (it->answered) return fail(Error::PermissionAlreadyAnswered);
  // A bound record without a digest is refused before any reply is written.
  if (!it->bindingDigestPresent) return fail(Error::PermissionBindingMissing);

  const auto option = chooseOption(*it, answer);
  if (!option) return std::unexpected(option.error());
  const PermissionOption* chosen = *option;
  std::optional<std::string_view> optionId;
  if (chosen != nullptr) optionId = chosen->optionId;
  // selected is true exactly when an option was chosen, which matches writePermissionReply's
  // precondition.
  auto line = writePermissionReply(it->requestId, optionId, chosen != nullptr);
  if (!line) return std::unexpected(line.error());
  // The write may end the agent, but the list stays as it is: `it` holds.
  if (auto written = writeFrameToAgent(client, *line); !written) return std::unexpected(written.error());
  // The record is marked answered only after the frame is written. If the write fails, the record
  // stays unanswered and can be answered again.
  it->answered = true;

  AnsweredPermission answered;
  answered.bindingId = it->bindingId;
  answered.bindingDigest = it->bindingDigest;
  // Only a hash of the chosen option id is returned. A cancelled reply leaves optionDigest unset.
  if (chosen != nullptr) answered.optionDigest = sha256Hex(chosen->optionId);
  answered.answer = answer;
  return answered;
}

// Each unanswered request of the backend session gets a cancelled reply. The loop stops at the
// first failure, and requests already written stay marked answered.
Result<void> cancelSessionPermissionRequests(ProcessClient& client, std::string_view backendSessionId) {
  for (PermissionRequestRecord& record : client.permissionRequests) {
    if (record.answered || record.backendSessionId != backendSessionId) continue;
    auto line = writePermissionReply(record.requestId, std::nullopt, false);
    if (!line) return std::unexpected(line.error());
    if (auto written = writeFrameToAgent(client, *line); !written) return written;
    record.answered = true;
  }
  return {};
}

Result<std::string> writePermissionReply(const AcpRequestId& requestId, std::optional<std::string_view> optionId,
                                         bool selected) {
  // An option id must be present exactly when selected is true. Any mismatch is refused before
  // anything is built.
  if (optionId.has_value() != selected) return fail(Error::InvalidPermissionDecision);
  // An option id is refused if it is empty, longer than 512 bytes, or contains a NUL.
  if (optionId && (optionId->empty() || optionId->size() > kMaxReplyOptionIdBytes ||
                   optionId->find('\0') != std::string_view::npos)) {
    return fail(Error::InvalidIdentifier);
  }
  // For id 7 and option "a", the result is
  // {"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"a"}}}. A text id
  // is quoted instead.
  std::string line = R"({"jsonrpc":"2.0","id":)";
  if (const auto* number = std::get_if<std::int64_t>(&requestId)) {
    json::appendInt(line, *number);
  } else {
    json::appendQuoted(line, std::get<std::string>(requestId));
  }
  if (optionId) {
    line += R"(,"result":{"outcome":{"outcome":"selected","optionId":)";
    json::appendQuoted(line, *optionId);
    line += "}}}";
  } else {
    line += R"(,"result":{"outcome":{"outcome":"cancelled"}}})";
  }
  return line;
}

// ---- On the state -----------------------------------------------------------

Result<bool> requestRuntimeApproval(const RuntimeSessionContext& context, const ObservationBody& observation,
                                    std::int64_t nowMs) {
  // Workflow invocation is refused before the state is even checked.
  if (observation.approvalActionKind == ApprovalActionKind::WorkflowInvocation) {
    return fail(Error::RuntimePermissionDenied);
  }
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  DurableState& state = *context.state;
  auto binding = permissionBindingIdForContext(context, observation);
  if (!binding) return std::unexpected(binding.error());
  // An approval with this binding id already exists, so a repeated observation returns false and
  // stores nothing.
  if (findIndex<Approval>(state, binding->bindingId)) return false;
  // Policy is checked after the duplicate test, so a repeat of an already stored request still
  // returns false even if policy would now refuse it.
  if (!policyAllowsAction(observation.approvalActionKind, context.filesystemWrite, context.externalMutation)) {
    return fail(Error::RuntimePermissionDenied);
  }
  const auto target = normalizedTargetFor(observation.approvalActionKind);
  if (!target) return fail(Error::RuntimePermissionDenied);

  return changeState(state, [&](StateChange& change) -> Result<bool> {
    Approval approval;
    approval.id = binding->bindingId;
    approval.runId = context.session.runId;
    approval.actionKind = observation.approvalActionKind;
    approval.normalizedTarget = std::string(*target);
    approval.payloadDigest = binding->bindingDigest;
    // The nonce is derived from the binding digest, so it is the same every time for the same
    // request.
    approval.nonce = lengthPrefixedDigest(binding->bindingDigest, kNonceDomain);
    approval.runGeneration = context.session.runGeneration;
    approval.policyDigest = context.policyDigest;
    approval.decision = ApprovalDecision::Pending;
    approval.scope = ApprovalScope::Action;
    approval.requestedAtMs = nowMs;
    // saturatingAddMs keeps the expiry time from overflowing for large nowMs.
    approval.expiresAtMs = saturatingAddMs(nowMs, kRuntimeApprovalLifetimeMs);
    RuntimeDelivery delivery;
    delivery.runtimeSessionLinkId = context.session.runtimeSessionId;
    delivery.processInstanceId = context.session.processInstanceId;
    delivery.requestPayloadBindingDigest = binding->bindingDigest;
    // A new approval waits for a decision. recordApprovalDelivery handles every later delivery
    // state.
    delivery.state = RuntimeDeliveryState::AwaitingDecision;
    approval.runtimeDelivery = std::move(delivery);

    if (!validateApproval(approval)) return fail(Error::InvalidApproval);
    const auto runAt = findIndex<Run>(state, approval.runId);
    if (!runAt) return fail(Error::UnknownRun);
    // The approval is refused if the run has advanced to another generation since the session
    // began.
    if (state.runs[*runAt].generation != context.session.runGeneration) return fail(Error::StaleRunGeneration);
    if (auto bound = checkApprovalRuntimeBinding(state, approval, context.session.runtimeSessionId,
                                                 context.session.processInstanceId);
        !bound) {
      return std::unexpected(bound.error());
    }
    // At capacity, terminal proposal approvals are compacted first. StoreFull is returned only if
    // that frees nothing.
    if (state.approvals.size() >= kMaxApprovals) {
      if (auto compacted = compactTerminalProposalApprovals(state, nowMs); !compacted) {
        return std::unexpected(compacted.error());
      }
      if (state.approvals.size() >= kMaxApprovals) return fail(Error::StoreFull);
    }
    // Compaction may have committed and emitted; the run is looked up again.
    const auto runNow = findIndex<Run>(state, approval.runId);
    if (!runNow) return fail(Error::UnknownRun);
    if (auto stored = storeApproval(change, std::nullopt, approval, state.runs[*runNow], EventKind::ApprovalRequested,
                                    "approval requested", nowMs);
        !stored) {
      return std::unexpected(stored.error());
    }
    // true means a new approval was stored and its ApprovalRequested event written.
    return true;
  });
}

// The caller must present the same session, process and request digest that were stored at request
// time; otherwise the call fails with a mismatch.
Result<Approval> recordApprovalDelivery(DurableState& state, std::string_view approvalId,
                                        std::string_view runtimeSessionId, std::string_view processInstanceId,
                                        std::string_view bindingDigest, DeliveryOutcome outcome, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<Approval> {
    const auto position = findIndex<Approval>(state, approvalId);
    if (!position) return fail(Error::UnknownApproval);
    const Approval& stored = state.approvals[*position];
    if (!stored.runtimeDelivery) return fail(Error::ApprovalNotRuntimeBound);
    const RuntimeDelivery& delivery = *stored.runtimeDelivery;
    if (delivery.runtimeSessionLinkId != runtimeSessionId || delivery.processInstanceId != processInstanceId ||
        delivery.requestPayloadBindingDigest != bindingDigest) {
      return fail(Error::ApprovalDeliveryBindingMismatch);
    }
    if (auto bound = checkApprovalRuntimeBinding(state, stored, runtimeSessionId, processInstanceId); !bound) {
      return std::unexpected(bound.error());
    }
    const RuntimeDeliveryState target = deliveryStateOf(outcome);
    // If the delivery is already in the target state, the stored approval is returned unchanged
    // and no event is written.
    if (delivery.state == target) return stored;

    // Never before the delivery's last change, nor before the decision.
    std::int64_t atMs = notBefore(nowMs, delivery.updatedAtMs.value_or(stored.requestedAtMs));
    // With now 100, last update 150 and resolution 120, the stored time becomes 150.
    atMs = notBefore(atMs, stored.resolvedAtMs.value_or(stored.requestedAtMs));

    Approval next = stored;
    RuntimeDelivery& nextDelivery = *next.runtimeDelivery;
    switch (outcome) {
      case DeliveryOutcome::Delivered:
      case DeliveryOutcome::Failed:
        // Delivered or Failed requires PendingDelivery and a decision other than Pending.
        // Delivered sets consumedAtMs; Failed clears it.
        if (delivery.state != RuntimeDeliveryState::PendingDelivery || stored.decision == ApprovalDecision::Pending) {
          return fail(Error::ApprovalDeliveryStateMismatch);
        }
        if (outcome == DeliveryOutcome::Delivered) {
          next.consumedAtMs = atMs;
        } else {
          next.consumedAtMs.reset();
        }
        break;
      case DeliveryOutcome::Expired:
        // Either open state may expire. A still-Pending decision becomes Expired, with the expiry
        // actor recorded at the same time.
        if (!isOpenDelivery(delivery.state)) return fail(Error::ApprovalDeliveryStateMismatch);
        if (stored.decision == ApprovalDecision::Pending) {
          next.decision = ApprovalDecision::Expired;
          next.actor = std::string(kRuntimeApprovalExpiryActor);
          next.resolvedAtMs = atMs;
        }
        next.consumedAtMs.reset();
        break;
    }
    // The event time and the delivery's updatedAtMs are the same clamped value.
    nextDelivery.state = target;
    nextDelivery.updatedAtMs = atMs;

    if (!validateApproval(next)) return fail(Error::InvalidApproval);
    const auto runAt = findIndex<Run>(state, next.runId);
    if (!runAt) return fail(Error::UnknownRun);
    if (auto recorded = storeApproval(change, position, next, state.runs[*runAt], EventKind::ApprovalResolved,
                                      deliverySummary(outcome), atMs);
        !recorded) {
      return std::unexpected(recorded.error());
    }
    return next;
  });
}

// Expires only open deliveries of this run generation that belong to this session and process, and
// returns how many were expired.
Result<std::uint64_t> expireRuntimeApprovals(const RuntimeSessionContext& context, std::int64_t nowMs) {
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  DurableState& state = *context.state;
  std::uint64_t expired = 0;
  // Each expiry replaces its approval in place, so positions stay valid.
  for (std::size_t i : positionsOfRun<Approval>(state, context.session.runId, context.session.runGeneration)) {
    const Approval& approval = state.approvals[i];
    if (!approval.runtimeDelivery) continue;
    const RuntimeDelivery& delivery = *approval.runtimeDelivery;
    if (delivery.runtimeSessionLinkId != context.session.runtimeSessionId ||
        delivery.processInstanceId != context.session.processInstanceId || !isOpenDelivery(delivery.state)) {
      continue;
    }
    // Copied because recordApprovalDelivery replaces the record these values come from.
    const std::string id = approval.id;
    const std::string digest = delivery.requestPayloadBindingDigest;
    auto recorded = recordApprovalDelivery(state, id, context.session.runtimeSessionId,
                                           context.session.processInstanceId, digest,
                                           DeliveryOutcome::Expired, nowMs);
    if (!recorded) return std::unexpected(recorded.error());
    // Counted only after a successful recording; a failure returns at once, even if earlier ones
    // were already expired.
    ++expired;
  }
  return expired;
}

Result<void> loseRuntimeSessionsOfProcess(DurableState& state, std::string_view processInstanceId,
                                          std::int64_t nowMs) {
  // Every session of the process is lost, or none is.
  return changeState(state, [&](StateChange&) -> Result<void> {
    // Each store replaces its record in place or appends nothing new.
    for (std::size_t i = 0; i < state.runtimeSessions.size(); ++i) {
      // Sessions of other processes, and those already Closed or Lost, are skipped.
      const RuntimeSession& stored = state.runtimeSessions[i];
      if (stored.processInstanceId != processInstanceId) continue;
      if (stored.state == RuntimeSessionState::Closed || stored.state == RuntimeSessionState::Lost) continue;
      RuntimeSession lost = stored;
      // Both lost times use the clamped value, so they never fall before the session's last
      // update.
      const std::int64_t atMs = notBefore(nowMs, stored.updatedAtMs);
      lost.state = RuntimeSessionState::Lost;
      lost.updatedAtMs = atMs;
      lost.lostAtMs = atMs;
      if (auto set = setRuntimeSessionState(state, lost); !set) return fail(set.error());
    }
    return {};
  });
}

// Runs in this order: expire this session's open approvals, mark every session of the process
// Lost, then move the run to Lost.
Result<void> recordProcessLost(const RuntimeSessionContext& context, std::int64_t nowMs) {
  if (auto checked = checkLossPreconditions(context); !checked) return checked;
  return changeState(*context.state, [&](StateChange&) -> Result<void> {
    if (auto expired = expireRuntimeApprovals(context, nowMs); !expired) return fail(expired.error());
    if (auto lost = loseRuntimeSessionsOfProcess(*context.state, context.session.processInstanceId, nowMs); !lost) {
      return lost;
    }
    return moveRunToLost(context, kProcessLostSummary, nowMs);
  });
}

// Like recordProcessLost, but only this session is marked Lost, through publishClientSessionState.
Result<void> loseRuntimeSession(const RuntimeSessionContext& context, std::int64_t nowMs) {
  if (auto checked = checkLossPreconditions(context); !checked) return checked;
  DurableState& state = *context.state;
  return changeState(state, [&](StateChange&) -> Result<void> {
    if (auto expired = expireRuntimeApprovals(context, nowMs); !expired) return fail(expired.error());
    // A session that is already closed or lost has nothing left to lose (and
    // may not step out of its final state).
    const auto at = findIndex<RuntimeSession>(state, context.session.runtimeSessionId);
    const bool finished = at && (state.runtimeSessions[*at].state == RuntimeSessionState::Closed ||
                                 state.runtimeSessions[*at].state == RuntimeSessionState::Lost);
    if (!finished) {
      // If the session record is absent, nowMs is used as is.
      const std::int64_t atMs = at ? notBefore(nowMs, state.runtimeSessions[*at].updatedAtMs) : nowMs;
      auto published = publishClientSessionState(context, RuntimeSessionState::Lost, false, false, atMs);
      if (!published) return fail(published.error());
    }
    // Runs even if the session was already finished. moveRunToLost makes its own checks and leaves
    // a terminal or rebound run alone.
    return moveRunToLost(context, kSessionLostSummary, nowMs);
  });
}

}  // namespace orvex::divida
