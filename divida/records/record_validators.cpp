/*
 * Checks orchestration records before they are accepted: workflow definitions, human-input
 * schemas, orchestration authorities with their grants, approvals with their runtime delivery,
 * runtime messages and pages of execution diagnostics. Each public validator runs its checks in a
 * fixed order and returns an empty Result on success or the first Error it hits, so the order
 * decides which error a record with several faults reports. Helpers in the anonymous namespace
 * each cover one part of a record, and the public validators chain them. The only shared state is
 * the constant table of diagnostic summaries, which diagnosticReasonSummary indexes and
 * validateDiagnosticRecord compares against.
 */
#include "divida/records/record_validators.h"

#include <algorithm>
#include <array>

#include "common/json/value.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "divida/records/text_bounds.h"
#include "divida/base/text_screen.h"
#include "divida/records/usage/diagnostic_validation.h"

namespace orvex::divida {
namespace {

// Only space, tab, LF and CR count; form feed and vertical tab do not, so trimAsciiWhitespace
// leaves them in place.
bool isAsciiWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index of the first step whose id is `id`, if any.
std::optional<std::size_t> findStep(std::span<const WorkflowStep> steps, std::string_view id) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].id == id) return i;
  }
  return std::nullopt;
}

// Takes the whole step list because a dependency must resolve to an earlier step. Example: in [a,
// b depends on a], b is at index 1 and a is found at 0, which passes. If a depended on b, b would
// be found at 1 >= 0 and give WorkflowCycle. A step that depends on itself is found at its own
// index and fails the same way.
Result<void> validateWorkflowStep(std::span<const WorkflowStep> steps, std::size_t index) {
  const WorkflowStep& step = steps[index];
  // These hold for every kind; RunAgent, Approval, Monitor and WaitForEvent add nothing further in
  // the switch below.
  if (step.id.empty() || step.title.empty() || step.maximumAttempts == 0) return fail(Error::InvalidWorkflow);
  switch (step.kind) {
    case StepKind::DelegateToAgent:
      if (!step.destinationAgentId || !step.destinationRoomId || !step.joinPolicy) return fail(Error::InvalidWorkflow);
      break;
    case StepKind::Task:
      if (!step.workspaceId || !step.request) return fail(Error::InvalidWorkflow);
      break;
    default:
      break;
  }
  // Applies to any step carrying a Quorum join policy, not only delegations; an absent joinPolicy
  // compares unequal to Quorum and skips the check.
  if (step.joinPolicy == JoinPolicy::Quorum && step.quorumRequired < 1) return fail(Error::InvalidWorkflow);
  for (const std::string& dependency : step.dependsOn) {
    // Steps are listed so that every dependency comes earlier; that order is
    // what keeps the graph acyclic, so no graph search is needed.
    const auto found = findStep(steps, dependency);
    // An id that names no step is reported as a bad dependency, kept apart from a cycle, which is
    // a dependency on the step itself or a later one.
    if (!found) return fail(Error::InvalidWorkflowDependency);
    if (*found >= index) return fail(Error::WorkflowCycle);
  }
  return {};
}

// The schema must be an object whose "type" is "string" and whose "enum" lists exactly the options
// in the same order; other keys are not examined. Example: options ["yes","no"] pass only with
// enum ["yes","no"], and ["no","yes"] fails.
Result<void> checkSchemaValue(const json::Value& schema, std::span<const std::string> options) {
  if (schema.kind() != json::Value::Kind::Object) return fail(Error::InvalidHumanInputSchema);
  const json::Value* type = schema.find("type");
  if (type == nullptr || type->kind() != json::Value::Kind::String || type->asString() != "string") {
    return fail(Error::InvalidHumanInputSchema);
  }
  const json::Value* values = schema.find("enum");
  if (values == nullptr || values->kind() != json::Value::Kind::Array) return fail(Error::InvalidHumanInputSchema);
  const json::Array& items = values->asArray();
  if (items.size() != options.size()) return fail(Error::InvalidHumanInputSchema);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind() != json::Value::Kind::String || items[i].asString() != options[i]) {
      return fail(Error::InvalidHumanInputSchema);
    }
  }
  return {};
}

// Each grant list is capped at kMaxAuthorityGrants. maximumContextReferences must lie in
// 1..kMaxContextReferences and be at least the number of readable artifacts, so 3 artifact ids
// with a maximum of 2 fail. Parent credential inheritance is allowed only alongside the
// delegateToAgent permission.
Result<void> validateAuthorityBounds(const OrchestrationAuthority& authority) {
  if (authority.schemaVersion != 1 || authority.agentDefinitionRevision < 1 ||
      !isLowercaseHexDigest(authority.policyDigest)) {
    return fail(Error::InvalidEventEnvelope);
  }
  if (authority.readableArtifactIds.size() > kMaxAuthorityGrants ||
      authority.delegationGrants.size() > kMaxAuthorityGrants || authority.workflowGrants.size() > kMaxAuthorityGrants ||
      authority.maximumContextReferences < 1 || authority.maximumContextReferences > kMaxContextReferences ||
      authority.maximumContextReferences < authority.readableArtifactIds.size() ||
      (authority.allowParentCredentialInheritance && !authority.permissions.delegateToAgent)) {
    return fail(Error::InvalidEventEnvelope);
  }
  return {};
}

// Uniqueness is by the (attachment id, revision) pair, so one attachment may be granted at several
// revisions. Each entry is compared only with the entries before it.
Result<void> validateWorkflowGrants(std::span<const WorkflowGrant> grants) {
  for (std::size_t i = 0; i < grants.size(); ++i) {
    if (!isUuid(grants[i].attachmentId)) return fail(Error::InvalidUuid);
    if (grants[i].attachmentRevision < 1) return fail(Error::InvalidEventEnvelope);
    for (std::size_t j = 0; j < i; ++j) {
      if (grants[j].attachmentId == grants[i].attachmentId &&
          grants[j].attachmentRevision == grants[i].attachmentRevision) {
        return fail(Error::InvalidEventEnvelope);
      }
    }
  }
  return {};
}

// Grants are unique by (destination agent, destination room), and each grant's default credential
// snapshot must pass validateCredentialProfileSnapshot.
Result<void> validateDelegationGrants(std::span<const DelegationGrant> grants) {
  for (std::size_t i = 0; i < grants.size(); ++i) {
    if (!isUuid(grants[i].destinationAgentId) || !isUuid(grants[i].destinationRoomId)) return fail(Error::InvalidUuid);
    if (auto r = validateCredentialProfileSnapshot(grants[i].credentialDefault); !r) return r;
    for (std::size_t j = 0; j < i; ++j) {
      if (grants[j].destinationAgentId == grants[i].destinationAgentId &&
          grants[j].destinationRoomId == grants[i].destinationRoomId) {
        return fail(Error::InvalidEventEnvelope);
      }
    }
  }
  return {};
}

Result<void> validateReadableArtifacts(std::span<const std::string> ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!isUuid(ids[i])) return fail(Error::InvalidUuid);
    // ids.first(i) limits the search to the entries before i, so only a repeat is caught and the
    // first occurrence passes.
    if (indexOfString(ids.first(i), ids[i])) return fail(Error::InvalidEventEnvelope);
  }
  return {};
}

// An absent value counts as having no control byte.
bool optionalHasControlByte(const std::optional<std::string>& text) { return text && hasControlByte(*text); }

// Runs before the decision-specific checks in validateApproval, so length and time errors are
// reported first.
Result<void> validateApprovalBoundsAndTimes(const Approval& a) {
  if (!inLength(a.normalizedTarget, 1, kMaxApprovalTargetBytes) ||
      !inLength(a.payloadDigest, 1, kMaxApprovalShortTextBytes) || a.requestedAtMs < 0 ||
      !optionalInLength(a.nonce, kMaxApprovalShortTextBytes) || (a.runGeneration && *a.runGeneration < 1) ||
      !optionalInLength(a.policyDigest, kMaxApprovalShortTextBytes) ||
      !optionalInLength(a.actor, kMaxApprovalActorBytes)) {
    return fail(Error::InvalidEventEnvelope);
  }
  // Resolution and expiry may not come before the request time; an equal time passes.
  if ((a.resolvedAtMs && *a.resolvedAtMs < a.requestedAtMs) || (a.expiresAtMs && *a.expiresAtMs < a.requestedAtMs)) {
    return fail(Error::InvalidEventEnvelope);
  }
  // Consumption is measured from resolution when there is one, otherwise from the request.
  // Example: requested 100, resolved 150, consumed 120 fails; with no resolution, consumed 120
  // passes here.
  if (a.consumedAtMs && *a.consumedAtMs < a.resolvedAtMs.value_or(a.requestedAtMs)) {
    return fail(Error::InvalidEventEnvelope);
  }
  if (hasControlByte(a.normalizedTarget) || hasControlByte(a.payloadDigest) || optionalHasControlByte(a.nonce) ||
      optionalHasControlByte(a.policyDigest) || optionalHasControlByte(a.actor)) {
    return fail(Error::InvalidEventEnvelope);
  }
  return {};
}

// A WorkflowInvocation action and a workflowProposal must appear together. With a proposal, the
// approval must have no runtime delivery, a lowercase hex nonce, a run generation, a policy
// digest, Action scope and an expiry strictly after the request, so requested 100 with expiry 100
// fails.
Result<void> validateApprovalProposal(const Approval& a) {
  if (!a.workflowProposal) {
    if (a.actionKind == ApprovalActionKind::WorkflowInvocation) return fail(Error::InvalidEventEnvelope);
    return {};
  }
  const WorkflowInvocation& proposal = *a.workflowProposal;
  if (!isUuid(proposal.workflowRunId) || !isUuid(proposal.attachmentId)) return fail(Error::InvalidUuid);
  if (auto r = validateMarkerFreeText(proposal.idempotencyKey); !r) return r;
  if (a.actionKind != ApprovalActionKind::WorkflowInvocation || a.runtimeDelivery || !a.nonce || !a.runGeneration ||
      !isLowercaseHexDigest(*a.nonce) || !a.policyDigest || a.scope != ApprovalScope::Action || !a.expiresAtMs ||
      *a.expiresAtMs <= a.requestedAtMs) {
    return fail(Error::InvalidEventEnvelope);
  }
  if (proposal.attachmentRevision < 1 || !isLowercaseHexDigest(proposal.inputDigest)) {
    return fail(Error::InvalidEventEnvelope);
  }
  return {};
}

// Checks that the delivery state agrees with the decision. A pending approval may only be
// AwaitingDecision with no update time. A decided one that is pending delivery, failed or expired
// must be unconsumed and updated no earlier than its resolution. Delivered requires the
// consumption time to equal the update time. A state not listed leaves valid false.
Result<void> validateApprovalDelivery(const Approval& a, const RuntimeDelivery& delivery) {
  if (!isUuid(delivery.runtimeSessionLinkId) || !isUuid(delivery.processInstanceId)) return fail(Error::InvalidUuid);
  if (!a.nonce || !a.runGeneration || !a.policyDigest || !isLowercaseHexDigest(delivery.requestPayloadBindingDigest) ||
      (delivery.updatedAtMs && *delivery.updatedAtMs < a.requestedAtMs)) {
    return fail(Error::InvalidEventEnvelope);
  }
  const bool pending = a.decision == ApprovalDecision::Pending;
  bool valid = false;
  switch (delivery.state) {
    case RuntimeDeliveryState::AwaitingDecision:
      valid = pending && !a.consumedAtMs && !delivery.updatedAtMs;
      break;
    case RuntimeDeliveryState::PendingDelivery:
    case RuntimeDeliveryState::Failed:
    case RuntimeDeliveryState::Expired:
      valid = !pending && a.resolvedAtMs && delivery.updatedAtMs && *delivery.updatedAtMs >= *a.resolvedAtMs &&
              !a.consumedAtMs;
      break;
    case RuntimeDeliveryState::Delivered:
      // Comparing the two optionals also requires consumedAtMs to be present, since updatedAtMs
      // was just checked to be present.
      valid = !pending && delivery.updatedAtMs && a.consumedAtMs == delivery.updatedAtMs;
      break;
  }
  if (!valid) return fail(Error::InvalidEventEnvelope);
  return {};
}

// occurrenceCount must equal the span of source sequences, so first 5 and last 7 need a count of
// 3. countMatches checks the order itself before subtracting, so the subtraction cannot wrap. The
// summary must equal the fixed text for the reason, and the correlation is checked last.
Result<void> validateDiagnosticRecord(const ExecutionDiagnostic& d) {
  const bool countMatches = d.lastSourceSequence >= d.firstSourceSequence &&
                            std::uint64_t{d.occurrenceCount} == d.lastSourceSequence - d.firstSourceSequence + 1;
  if (d.schemaVersion != 1 || d.cursor < 1 || d.firstSourceSequence < 1 || d.lastSourceSequence < d.firstSourceSequence ||
      d.occurrenceCount < 1 || !countMatches || d.diagnosticFields.size() > kMaxDiagnosticFields ||
      !inLength(d.summary, 1, kMaxDiagnosticSummaryBytes) || d.summary != diagnosticReasonSummary(d.reason) ||
      d.firstObservedAtMs > d.lastObservedAtMs || !isUuid(d.sourceId)) {
    return fail(Error::InvalidDiagnostic);
  }
  return validateDiagnosticCorrelation(d.correlation);
}

// Holds one summary per DiagnosticReason in declaration order, indexed by the enum value; the
// static_assert below ties the length to the enum's count.
constexpr std::array<std::string_view, 17> kDiagnosticSummaries{
    "Runtime process started.",
    "Runtime process closed.",
    "Runtime process continuity was lost.",
    "Runtime startup failed.",
    "The selected runtime was unavailable.",
    "A runtime observation gap requires reconciliation.",
    "A runtime observation was replayed idempotently.",
    "A runtime observation was rejected.",
    "A runtime identity fence rejected the operation.",
    "The orchestration manifest was accepted.",
    "The orchestration manifest was rejected.",
    "A compatible runtime pool entry was reused.",
    "A new runtime pool entry was created.",
    "A runtime pool candidate was rejected.",
    "A runtime permission request was approved.",
    "A runtime permission request was denied.",
    "Older execution diagnostics were dropped by retention.",
};
static_assert(kDiagnosticSummaries.size() == records::enumCount<DiagnosticReason>(), "one summary per reason");

}  // namespace

// Both revisions must be nonzero and the provider must be specified. At least one of alias or
// identifier must be present, and whichever texts are present must pass isCleanBoundedText with
// limits of 256, 256 and 128 bytes.
Result<void> validateCredentialProfileSnapshot(const CredentialProfileSnapshot& snapshot) {
  if (!isUuid(snapshot.credentialProfileId)) return fail(Error::InvalidUuid);
  if (snapshot.agentDefinitionRevision == 0 || snapshot.credentialProfileRevision == 0 ||
      (!snapshot.accountAlias && !snapshot.accountIdentifier) || snapshot.providerKind == ProviderKind::Unspecified) {
    return fail(Error::InvalidEventEnvelope);
  }
  if (snapshot.accountAlias && !isCleanBoundedText(*snapshot.accountAlias, 256)) return fail(Error::InvalidEventEnvelope);
  if (snapshot.accountIdentifier && !isCleanBoundedText(*snapshot.accountIdentifier, 256)) {
    return fail(Error::InvalidEventEnvelope);
  }
  if (snapshot.region && !isCleanBoundedText(*snapshot.region, 128)) return fail(Error::InvalidEventEnvelope);
  return {};
}

// After the bounds on the definition itself, steps are checked in list order, and the first
// failing step's error is returned.
Result<void> validateWorkflowDefinition(const WorkflowDefinition& definition) {
  if (definition.steps.empty() || definition.steps.size() > kMaxWorkflowSteps ||
      definition.maximumConcurrentRuns < 1 || definition.maximumConcurrentRuns > kMaxWorkflowConcurrentRuns ||
      definition.timeoutSeconds < 1) {
    return fail(Error::InvalidWorkflow);
  }
  for (std::size_t i = 0; i < definition.steps.size(); ++i) {
    if (auto r = validateWorkflowStep(definition.steps, i); !r) return r;
  }
  return {};
}

// A value limit and duplicate-key rejection apply during parsing, and any parse failure is
// reported as InvalidHumanInputSchema, like a shape mismatch.
Result<void> validateHumanInputSchema(std::string_view schemaJson, std::span<const std::string> options) {
  json::ParseOptions parseOptions;
  parseOptions.valueLimit = kHumanInputSchemaValueLimit;
  parseOptions.rejectDuplicateKeys = true;
  const auto schema = json::parse(schemaJson, parseOptions);
  if (!schema) return fail(Error::InvalidHumanInputSchema);
  return checkSchemaValue(*schema, options);
}

// The agent definition id is checked first, then the bounds, which cap the list sizes before the
// grant loops compare entries pairwise.
Result<void> validateOrchestrationAuthority(const OrchestrationAuthority& authority) {
  if (!isUuid(authority.agentDefinitionId)) return fail(Error::InvalidUuid);
  if (auto r = validateAuthorityBounds(authority); !r) return r;
  if (auto r = validateWorkflowGrants(authority.workflowGrants); !r) return r;
  if (auto r = validateDelegationGrants(authority.delegationGrants); !r) return r;
  return validateReadableArtifacts(authority.readableArtifactIds);
}

Result<void> validateApproval(const Approval& approval) {
  if (!isUuid(approval.id) || !isUuid(approval.runId)) return fail(Error::InvalidUuid);
  if (auto r = validateApprovalBoundsAndTimes(approval); !r) return r;
  if (auto r = validateApprovalProposal(approval); !r) return r;

  // A pending approval may carry no resolution, actor or consumption, while a decided one needs
  // both a resolution time and an actor.
  const bool pending = approval.decision == ApprovalDecision::Pending;
  if (pending && (approval.consumedAtMs || approval.actor || approval.resolvedAtMs)) {
    return fail(Error::InvalidEventEnvelope);
  }
  if (!pending && (!approval.resolvedAtMs || !approval.actor)) return fail(Error::InvalidEventEnvelope);

  if (!approval.runtimeDelivery) {
    // A decided approval without a runtime to deliver to is only complete
    // once it has been consumed.
    if (pending || approval.consumedAtMs) return {};
    return fail(Error::InvalidEventEnvelope);
  }
  return validateApprovalDelivery(approval, *approval.runtimeDelivery);
}

// The message id must be 1..kMaxRuntimeMessageIdBytes with no leading or trailing ASCII
// whitespace: " abc" trims to 3 bytes against 4 and fails. The text must be within its length
// bound, not all whitespace, valid UTF-8 and free of NUL. createdAtMs may equal updatedAtMs but
// not exceed it.
Result<void> validateRuntimeMessage(const RuntimeMessage& message) {
  if (!isUuid(message.runtimeSessionId) || !isUuid(message.runId)) return fail(Error::InvalidUuid);
  if (!inLength(message.runtimeMessageId, 1, kMaxRuntimeMessageIdBytes) || message.runGeneration < 1) {
    return fail(Error::InvalidEventEnvelope);
  }
  if (trimAsciiWhitespace(message.runtimeMessageId).size() != message.runtimeMessageId.size()) {
    return fail(Error::InvalidEventEnvelope);
  }
  if (!inLength(message.text, 1, kMaxRuntimeMessageTextBytes) || message.revisionOrOffset < 1 ||
      trimAsciiWhitespace(message.text).empty()) {
    return fail(Error::InvalidEventEnvelope);
  }
  if (!isValidUtf8(message.text) || message.text.find('\0') != std::string::npos) {
    return fail(Error::InvalidEventEnvelope);
  }
  if (message.createdAtMs < 0 || message.createdAtMs > message.updatedAtMs) return fail(Error::InvalidEventEnvelope);
  if (hasControlByte(message.runtimeMessageId)) return fail(Error::InvalidEventEnvelope);
  return {};
}

// A page may have schema version 0 or 1 and a nonzero nextCursor. On version 1 each record must be
// valid and the cursors must rise strictly and stay below nextCursor: cursors 3 and 5 pass with
// nextCursor 6 but fail with 5.
Result<void> validateExecutionDiagnostics(const ExecutionDiagnosticsPage& page) {
  if (page.schemaVersion > 1 || page.nextCursor == 0 || page.records.size() > kMaxDiagnosticsPageRecords) {
    return fail(Error::InvalidDiagnosticState);
  }
  if (page.schemaVersion == 0) {
    // Only the page of a store that never held a diagnostic predates the
    // versioned form.
    if (page.nextCursor != kFirstDiagnosticCursor || page.droppedCount != 0 || page.coalescedCount != 0 ||
        !page.records.empty()) {
      return fail(Error::InvalidDiagnosticState);
    }
    return {};
  }
  std::uint64_t previousCursor = 0;
  for (const ExecutionDiagnostic& record : page.records) {
    if (auto r = validateDiagnosticRecord(record); !r) return r;
    if (record.cursor <= previousCursor || record.cursor >= page.nextCursor) {
      return fail(Error::InvalidDiagnosticState);
    }
    previousCursor = record.cursor;
  }
  return {};
}

// An out-of-range reason yields an empty view, which no record can match, since
// validateDiagnosticRecord requires a summary of at least one byte.
std::string_view diagnosticReasonSummary(DiagnosticReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  return index < kDiagnosticSummaries.size() ? kDiagnosticSummaries[index] : std::string_view{};
}

// Two absent values are equal; a present value never equals an absent one.
bool optionalStringEql(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// The four-iterator form of std::equal also compares lengths, so a list and its prefix are
// unequal.
bool stringListsEqual(std::span<const std::string> a, std::span<const std::string> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::optional<std::size_t> indexOfString(std::span<const std::string> list, std::string_view text) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return i;
  }
  return std::nullopt;
}

// Returns a copy of the first grant matching both the attachment id and the revision.
std::optional<WorkflowGrant> findWorkflowGrant(std::span<const WorkflowGrant> grants, std::string_view attachmentId,
                                               std::uint64_t attachmentRevision) {
  for (const WorkflowGrant& grant : grants) {
    if (grant.attachmentRevision == attachmentRevision && grant.attachmentId == attachmentId) return grant;
  }
  return std::nullopt;
}

// Returns a view into the caller's text, so the text must outlive the result; all-whitespace input
// yields an empty view.
std::string_view trimAsciiWhitespace(std::string_view text) {
  while (!text.empty() && isAsciiWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace orvex::divida
