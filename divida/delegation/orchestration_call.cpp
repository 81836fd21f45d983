/*
 * Handles one orchestration tool call from an agent. It checks the shape of the execution fence,
 * binds the fence to a live run, the runtime session serving it and the run's authority, and
 * judges the caller's manifest expectation against the served manifest. It then checks the run
 * state, the authority's bounds and the tool's arguments before any effect. Each tool is carried
 * out by the operation that owns it, and its result is written as one JSON object. The bound
 * records are copied first because effects change the lists they live in. The result is copied out
 * only if it fits the output bound together with its envelope.
 */
#include "divida/delegation/orchestration_call.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/records/record_writer.h"
#include "common/text_checks.h"
#include "common/uuid.h"
#include "divida/base/text_screen.h"
#include "divida/delegation/delegation_await.h"
#include "divida/delegation/delegation_submit.h"
#include "divida/delegation/human_input.h"
#include "divida/delegation/orchestration_artifacts.h"
#include "divida/delegation/workflow_catalog.h"
#include "divida/delegation/workflow_proposals.h"
#include "divida/orchestration/workflow_start.h"
#include "divida/orchestration/workflow_steps.h"
#include "divida/records/delegation/delegation_validation.h"
#include "divida/records/orchestration/invocation_actor.h"
#include "divida/records/record_validators.h"
#include "divida/runs/run_scheduling.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {

namespace {

// manifestVerdictName indexes this table by the ManifestVerdict value, so the order of names must
// follow the enum's values exactly.
constexpr std::array<std::string_view, 20> kVerdictNames{
    "compatible",
    "manifest_malformed",
    "manifest_version_older",
    "manifest_version_newer",
    "manifest_digest_mismatch",
    "runtime_manifest_unavailable",
    "runtime_manifest_version_mismatch",
    "runtime_manifest_digest_mismatch",
    "missing_tool",
    "unknown_tool",
    "tool_identity_mismatch",
    "tool_digest_mismatch",
    "missing_capability",
    "unknown_capability",
    "capability_set_mismatch",
    "input_bound_mismatch",
    "input_too_large",
    "output_bound_mismatch",
    "output_too_large",
    "runtime_capability_missing",
};

// What a caller may name in one expectation, and how long one name may be.
constexpr std::size_t kMaxExpectedCapabilities = 8;
// A capability name longer than this is judged an unknown capability rather than a malformed
// expectation. A tool name longer than kMaxToolNameBytes makes the whole expectation malformed.
constexpr std::size_t kMaxCapabilityNameBytes = 64;
constexpr std::size_t kMaxToolNameBytes = 64;
// Bounds of an authority the call is checked under.
constexpr std::size_t kMaxAuthorityGrants = 64;
constexpr std::size_t kMaxReadableArtifacts = 64;
// Upper limit for an authority's maximumContextReferences; authorityWithinBounds also refuses
// zero.
constexpr std::uint32_t kMaxContextReferences = 64;
// Bounds of the arguments that have no owner of their own here.
constexpr std::uint32_t kMaxCatalogRecords = 100;
// Bounds inputJson for workflow_propose and workflow_start; an empty input is refused as well.
constexpr std::size_t kMaxToolInputJsonBytes = 65536;
// An await names between 1 and 64 delegations.
constexpr std::size_t kMaxAwaitedDelegations = 64;
constexpr std::size_t kMaxHumanInputSchemaBytes = 65536;
constexpr std::size_t kMaxHumanInputPromptBytes = 16384;
// A human input request offers 1 to 16 options, each at most kMaxHumanInputOptionBytes and none
// repeated.
constexpr std::size_t kMaxHumanInputOptions = 16;
constexpr std::size_t kMaxHumanInputOptionBytes = 1024;

// The tool's own argument record, for the kinds that take it.
template <class Args>
const Args& argsOf(const OrchestrationToolCall& call) {
  // std::get throws std::bad_variant_access when args hold a different alternative. Callers reach
  // this only under the case for the matching tool.
  return std::get<Args>(call.args);
}

// Maps each tool to its own flag in the authority's permissions. A tool value outside the cases
// falls through to false and is denied.
bool permitted(const OrchestrationPermissions& p, OrchestrationToolKind tool) {
  switch (tool) {
    using enum OrchestrationToolKind;
    case WorkflowCatalog: return p.workflowCatalog;
    case WorkflowPropose: return p.workflowPropose;
    case WorkflowStart: return p.workflowStart;
    case DelegateToAgent: return p.delegateToAgent;
    case AwaitDelegations: return p.awaitDelegations;
    case RequestHumanInput: return p.requestHumanInput;
    case PublishArtifact: return p.publishArtifact;
    case ReportCheckpoint: return p.reportCheckpoint;
  }
  return false;
}

// The artifact ids the call itself references.
std::span<const std::string> referencedIds(const OrchestrationToolCall& call) {
  // Only delegate_to_agent (through its context's artifact ids) and report_checkpoint reference
  // artifacts. Every other tool gives an empty span, which adds nothing to the readable set.
  if (const auto* delegate = std::get_if<DelegateToAgentArgs>(&call.args)) return delegate->context.artifactIds;
  if (const auto* checkpoint = std::get_if<ReportCheckpointArgs>(&call.args)) return checkpoint->artifactIds;
  return {};
}

bool contains(std::span<const std::string> list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool isActiveSession(RuntimeSessionState state) {
  using enum RuntimeSessionState;
  // A session in any other state cannot carry a tool call.
  return state == Ready || state == Running || state == RequiresAction || state == Idle;
}

// The records the fence names, once it has been found to name them.
struct BoundCall {
  // References into the state. handleOrchestrationCall points them at local copies before any
  // effect runs.
  const Run& run;
  const RuntimeSession& session;
  const OrchestrationAuthority& authority;
};

std::expected<void, CallRefusal> checkFenceShape(const ExecutionFence& f) {
  // Run, session and process instance ids must all be canonical UUIDs.
  if (!isUuid(f.runId) || !isUuid(f.runtimeSessionId) || !isUuid(f.processInstanceId)) {
    return std::unexpected(kInvalidOrchestrationFence);
  }
  // The three execution fields come as a set: all absent or all present and well formed. A fence
  // with a source id and an epoch but no digest counts 2 and is refused, as is runGeneration 0.
  const int executionFields = int{f.executionSourceId.has_value()} + int{f.executionEpoch.has_value()} +
                              int{f.executionBindingDigest.has_value()};
  if (f.runGeneration == 0 || (executionFields != 0 && executionFields != 3)) {
    return std::unexpected(kInvalidOrchestrationFence);
  }
  if (executionFields == 3 &&
      (!isUuid(*f.executionSourceId) || !isUuid(*f.executionEpoch) || !isDigestHex(*f.executionBindingDigest))) {
    return std::unexpected(kInvalidOrchestrationFence);
  }
  return {};
}

// The run, its session and its authority, when the fence names a live run
// of this daemon and the session that serves it under a credential binding
// of that session.
std::expected<BoundCall, CallRefusal> bindCall(const OrchestrationCallContext& context, const ExecutionFence& f) {
  const DurableState& state = context.state;
  // Every failed check returns this same refusal, so the answer never says which part of the
  // binding failed.
  const auto denied = std::unexpected(kOrchestrationBindingDenied);
  const Run* run = findRecord<Run>(state, f.runId);
  if (run == nullptr || run->generation != f.runGeneration || isTerminalRunState(run->state)) return denied;
  const RuntimeSession* session = findRecord<RuntimeSession>(state, f.runtimeSessionId);
  // The session must belong to this run at the fence's generation and carry a 36-character process
  // instance id equal to the fence's.
  if (session == nullptr || session->runId != run->id || session->runGeneration != f.runGeneration ||
      session->processInstanceId.size() != 36 || session->processInstanceId != f.processInstanceId) {
    return denied;
  }
  if (!isActiveSession(session->state)) return denied;
  // The manifest judgment later dereferences the capability snapshot, so a session without one, or
  // without its tools, is denied here.
  if (!session->capabilitySnapshot || !session->capabilitySnapshot->tools) return denied;
  if (session->executionSourceId) {
    // A session bound to a remote execution: the fence must name that binding.
    if (f.executionSourceId != session->executionSourceId || f.executionEpoch != session->executionEpoch ||
        f.executionBindingDigest != session->executionBindingDigest) {
      return denied;
    }
  } else {
    // A session without an execution source needs the liveAgent callback and a live agent matching
    // run, generation and process instance. A fence that names an execution source for such a
    // session is refused.
    if (f.executionSourceId || !context.liveAgent) return denied;
    const auto live = context.liveAgent(session->id);
    if (!live || live->runId != run->id || live->runGeneration != f.runGeneration ||
        live->processInstanceId != session->processInstanceId) {
      return denied;
    }
  }
  // The authority is revalidated on every call and must carry the daemon's current policy digest,
  // so a change of policy denies calls made under an older authority.
  if (!run->orchestrationAuthority || !validateOrchestrationAuthority(*run->orchestrationAuthority)) return denied;
  const OrchestrationAuthority& authority = *run->orchestrationAuthority;
  if (authority.policyDigest != context.policyDigest || !run->credentialBindingId) return denied;
  const CredentialBinding* binding = findRecord<CredentialBinding>(state, *run->credentialBindingId);
  // A binding without a runtime session link compares as an empty string and so never matches the
  // session's id. The binding must also name the authority's agent definition and revision.
  if (binding == nullptr || binding->dimensions.runtimeSessionLinkId.value_or("") != session->id ||
      binding->dimensions.agentDefinitionId != authority.agentDefinitionId ||
      binding->dimensions.agentDefinitionRevision != authority.agentDefinitionRevision) {
    return denied;
  }
  return BoundCall{*run, *session, authority};
}

bool mayCallInState(RunState state, OrchestrationToolKind tool) {
  // Working allows every tool. A run waiting on delegations may only call await_delegations, and
  // one waiting for the user may only call request_human_input; every other state refuses all
  // tools.
  switch (state) {
    case RunState::Working: return true;
    case RunState::WaitingOnDelegation: return tool == OrchestrationToolKind::AwaitDelegations;
    case RunState::WaitingForUser: return tool == OrchestrationToolKind::RequestHumanInput;
    default: return false;
  }
}

// The authority's readable artifacts, then those the call names that the
// run produced itself, while there is room under the context bound.
std::vector<std::string> readableArtifacts(const DurableState& state, const BoundCall& bound,
                                           const OrchestrationToolCall& call) {
  // Starts from the authority's list. A referenced id is added only when it is not already listed,
  // names an artifact of this run, and the list is still below maximumContextReferences. For
  // example, with a maximum of 2 and an authority listing 2 ids, no run artifact is added, and
  // allReadable later denies a call that names one.
  std::vector<std::string> readable = bound.authority.readableArtifactIds;
  for (const std::string& id : referencedIds(call)) {
    if (contains(readable, id)) continue;
    const Artifact* artifact = findRecord<Artifact>(state, id);
    if (artifact != nullptr && artifact->runId == bound.run.id &&
        readable.size() < bound.authority.maximumContextReferences) {
      readable.push_back(id);
    }
  }
  return readable;
}

bool authorityWithinBounds(const BoundCall& bound, std::uint64_t runGeneration,
                           std::span<const std::string> readable) {
  const OrchestrationAuthority& a = bound.authority;
  // The authority's shape is checked again here because the readable list now holds ids added from
  // the call, and those are bounded by 64 as well.
  if (!isUuid(bound.run.id) || !isUuid(bound.session.id) || !isUuid(a.agentDefinitionId)) return false;
  if (runGeneration == 0 || a.agentDefinitionRevision == 0 || !isDigestHex(a.policyDigest)) return false;
  if (a.workflowGrants.size() > kMaxAuthorityGrants || a.delegationGrants.size() > kMaxAuthorityGrants ||
      readable.size() > kMaxReadableArtifacts || a.maximumContextReferences == 0 ||
      a.maximumContextReferences > kMaxContextReferences) {
    return false;
  }
  // Workflow grants must be unique by attachment id and revision together; the same attachment at
  // two revisions is allowed.
  for (std::size_t i = 0; i < a.workflowGrants.size(); ++i) {
    const WorkflowGrant& g = a.workflowGrants[i];
    if (!isUuid(g.attachmentId) || g.attachmentRevision == 0) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (a.workflowGrants[j].attachmentId == g.attachmentId &&
          a.workflowGrants[j].attachmentRevision == g.attachmentRevision) {
        return false;
      }
    }
  }
  // Delegation grants must be unique by destination agent and room, and each must carry a valid
  // default credential profile.
  for (std::size_t i = 0; i < a.delegationGrants.size(); ++i) {
    const DelegationGrant& g = a.delegationGrants[i];
    if (!isUuid(g.destinationAgentId) || !isUuid(g.destinationRoomId) ||
        !validateCredentialProfileSnapshot(g.credentialDefault)) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (a.delegationGrants[j].destinationAgentId == g.destinationAgentId &&
          a.delegationGrants[j].destinationRoomId == g.destinationRoomId) {
        return false;
      }
    }
  }
  return static_cast<bool>(validateToolUuidList(readable));
}

bool isToolKey(std::string_view key) { return static_cast<bool>(validateIdempotencyKey(key)); }

bool quorumFits(JoinPolicy policy, std::uint32_t quorum, std::size_t members) {
  // The quorum counts only under the Quorum policy, where it must lie in 1..members; every other
  // policy needs it to be 0. For example, Quorum with quorum 3 over 2 members fails, and quorum 2
  // passes.
  if (policy == JoinPolicy::Quorum) return quorum != 0 && quorum <= members;
  return quorum == 0;
}

using ArgumentVerdict = std::expected<void, CallRefusal>;
const auto kBadArguments = std::unexpected(kInvalidOrchestrationArguments);
const auto kDenied = std::unexpected(kOrchestrationToolDenied);

ArgumentVerdict checkWorkflowInvocation(const OrchestrationAuthority& authority, OrchestrationToolKind tool,
                                        const WorkflowInvocationArgs& a) {
  if (!isUuid(a.attachmentId) || !isToolKey(a.idempotencyKey) || a.attachmentRevision == 0 ||
      a.inputJson.empty() || a.inputJson.size() > kMaxToolInputJsonBytes) {
    return kBadArguments;
  }
  // A grant must match both the attachment id and the revision. AgentMayInvoke allows both
  // workflow tools; AgentMayPropose allows only workflow_propose.
  const auto grant = std::find_if(authority.workflowGrants.begin(), authority.workflowGrants.end(), [&](const auto& g) {
    return g.attachmentId == a.attachmentId && g.attachmentRevision == a.attachmentRevision;
  });
  if (grant == authority.workflowGrants.end()) return kDenied;
  const bool allowed = grant->authority == InvocationAuthority::AgentMayInvoke ||
                       (tool == OrchestrationToolKind::WorkflowPropose &&
                        grant->authority == InvocationAuthority::AgentMayPropose);
  if (!allowed) return kDenied;
  return {};
}

ArgumentVerdict checkDelegation(const OrchestrationAuthority& authority, std::span<const std::string> readable,
                                const DelegateToAgentArgs& a) {
  if (!isUuid(a.destinationAgentId) || !isUuid(a.destinationRoomId) || !isToolKey(a.idempotencyKey) ||
      !validateDelegationContext(a.context)) {
    return kBadArguments;
  }
  // Malformed arguments are refused before grants are consulted. After a grant matches, the
  // artifact count, parent-credential inheritance, quorum and readability are checked in turn.
  if (authority.delegationGrants.empty()) return kDenied;
  const bool granted = std::any_of(authority.delegationGrants.begin(), authority.delegationGrants.end(), [&](const auto& g) {
    return g.destinationAgentId == a.destinationAgentId && g.destinationRoomId == a.destinationRoomId;
  });
  if (!granted) return kDenied;
  if (a.context.artifactIds.size() > authority.maximumContextReferences) return kBadArguments;
  if (a.credentialPolicy == CredentialPolicy::InheritParent && !authority.allowParentCredentialInheritance) {
    return kBadArguments;
  }
  // The member count is not known when the delegation is submitted, so the quorum is checked only
  // against the largest uint32. That reduces the check to nonzero under Quorum and zero otherwise.
  if (!quorumFits(a.joinPolicy, a.quorumRequired, std::numeric_limits<std::uint32_t>::max())) return kBadArguments;
  if (!allReadable(readable, a.context.artifactIds)) return kDenied;
  return {};
}

ArgumentVerdict checkAwait(const AwaitDelegationsArgs& a) {
  // Here the quorum is checked against the number of named delegations, so Quorum with 2 over 3
  // ids passes and 4 over 3 fails.
  if (!isToolKey(a.idempotencyKey) || a.delegationIds.empty() || a.delegationIds.size() > kMaxAwaitedDelegations ||
      !quorumFits(a.joinPolicy, a.quorumRequired, a.delegationIds.size()) || !validateToolUuidList(a.delegationIds)) {
    return kBadArguments;
  }
  return {};
}

ArgumentVerdict checkHumanInput(const RequestHumanInputArgs& a) {
  if (!isToolKey(a.idempotencyKey) || !isMarkerFreeText(a.schemaJson, kMaxHumanInputSchemaBytes, true) ||
      !isMarkerFreeText(a.prompt, kMaxHumanInputPromptBytes, true) || a.options.empty() ||
      a.options.size() > kMaxHumanInputOptions || (a.expiresAtMs && *a.expiresAtMs < 0)) {
    return kBadArguments;
  }
  // Each option is compared with all earlier ones, so repeats are refused; 16 options take at most
  // 120 comparisons.
  for (std::size_t i = 0; i < a.options.size(); ++i) {
    if (!isMarkerFreeText(a.options[i], kMaxHumanInputOptionBytes, false)) return kBadArguments;
    if (std::find(a.options.begin(), a.options.begin() + static_cast<std::ptrdiff_t>(i), a.options[i]) !=
        a.options.begin() + static_cast<std::ptrdiff_t>(i)) {
      return kBadArguments;
    }
  }
  return {};
}

// The request publish_artifact hands on; its field checks are the
// artifact request's own (the run id and generation come from the fence
// and were checked with it).
OrchestrationArtifactRequest publishRequest(const BoundCall& bound, std::uint64_t generation,
                                            const PublishArtifactArgs& a) {
  // Aggregate initialization follows the field order of OrchestrationArtifactRequest. The empty
  // braces fill referencedArtifactIds, so a published artifact references nothing.
  return OrchestrationArtifactRequest{bound.run.id, generation, a.kind,      a.title,  a.summary,     a.targetPath,
                                      a.contentType, a.byteSize, a.digest, {},       a.idempotencyKey};
}

// The checkpoint is a summary artifact with a fixed title.
constexpr std::string_view kCheckpointTitle = "Agent checkpoint";
constexpr std::string_view kCheckpointContentType = "text/plain";

OrchestrationArtifactRequest checkpointRequest(const BoundCall& bound, std::uint64_t generation,
                                               const ReportCheckpointArgs& a) {
  // Only these members are set, so target path, byte size and digest stay absent, as a Summary
  // needs none of them. The checkpoint's artifact ids become the request's references and so enter
  // its digest.
  OrchestrationArtifactRequest r;
  r.runId = bound.run.id;
  r.runGeneration = generation;
  r.kind = ArtifactKind::Summary;
  r.title = std::string(kCheckpointTitle);
  r.summary = a.summary;
  r.contentType = std::string(kCheckpointContentType);
  r.referencedArtifactIds = a.artifactIds;
  r.idempotencyKey = a.idempotencyKey;
  return r;
}

ArgumentVerdict checkArguments(const BoundCall& bound, std::uint64_t generation, std::span<const std::string> readable,
                               const OrchestrationToolCall& call) {
  const OrchestrationAuthority& authority = bound.authority;
  // The permission flag is checked before any argument, so a tool the authority does not permit is
  // denied even when its arguments are malformed.
  if (!permitted(authority.permissions, call.tool)) return kDenied;
  switch (call.tool) {
    using enum OrchestrationToolKind;
    case WorkflowCatalog: {
      const std::uint32_t n = argsOf<WorkflowCatalogArgs>(call).maximumRecords;
      // The catalog asks for between 1 and 100 records.
      return n >= 1 && n <= kMaxCatalogRecords ? ArgumentVerdict{} : kBadArguments;
    }
    case WorkflowPropose:
    case WorkflowStart: return checkWorkflowInvocation(authority, call.tool, argsOf<WorkflowInvocationArgs>(call));
    case DelegateToAgent: return checkDelegation(authority, readable, argsOf<DelegateToAgentArgs>(call));
    case AwaitDelegations: return checkAwait(argsOf<AwaitDelegationsArgs>(call));
    case RequestHumanInput: return checkHumanInput(argsOf<RequestHumanInputArgs>(call));
    case PublishArtifact: {
      const auto& a = argsOf<PublishArtifactArgs>(call);
      // The request is built exactly as carryOut will build it, so its field checks fail the call
      // before any effect.
      if (!isToolKey(a.idempotencyKey) || !artifactRequestFieldsValid(publishRequest(bound, generation, a))) {
        return kBadArguments;
      }
      return {};
    }
    case ReportCheckpoint: {
      const auto& a = argsOf<ReportCheckpointArgs>(call);
      // The summary shares the artifact summary bound. The referenced ids must be well formed,
      // within the context bound and readable, which includes this run's own artifacts added by
      // readableArtifacts.
      if (!isToolKey(a.idempotencyKey) || !isMarkerFreeText(a.summary, kMaxArtifactSummaryBytes, true) ||
          a.artifactIds.size() > authority.maximumContextReferences || !validateToolUuidList(a.artifactIds)) {
        return kBadArguments;
      }
      if (!allReadable(readable, a.artifactIds)) return kDenied;
      return {};
    }
  }
  // Reached only for a tool value outside the enum's cases.
  return kBadArguments;
}

// Only the tools whose effect is an operation with a receipt of its own
// kind may be repeated with replay_only.
bool hasReplayableReceipt(const DurableState& state, const OrchestrationToolCall& call) {
  // A receipt counts only when its kind matches the tool, so a key that another tool used does not
  // allow replay_only.
  const auto receiptOf = [&](std::string_view key, OrchestrationReceiptKind kind) {
    const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, key);
    return receipt != nullptr && receipt->kind == kind;
  };
  switch (call.tool) {
    using enum OrchestrationToolKind;
    case WorkflowPropose:
      return receiptOf(argsOf<WorkflowInvocationArgs>(call).idempotencyKey, OrchestrationReceiptKind::WorkflowProposal);
    case WorkflowStart:
      return receiptOf(argsOf<WorkflowInvocationArgs>(call).idempotencyKey, OrchestrationReceiptKind::WorkflowStart);
    case DelegateToAgent:
      return receiptOf(argsOf<DelegateToAgentArgs>(call).idempotencyKey, OrchestrationReceiptKind::Delegation);
    // The catalog, await, human input and artifact tools never have a replayable receipt here, so
    // replay_only always refuses them.
    default: return false;
  }
}

// {"tool":"<tool>","<key>":<record>,"replayed":<replayed>}
template <records::Record R>
void writeToolResult(json::Writer& w, OrchestrationToolKind tool, std::string_view key, const R& record,
                     bool replayed) {
  // The tool's name is written first, then the record under the caller's key with absent members
  // left out, then the replay flag.
  w.beginObject();
  w.key("tool");
  w.quoted(orchestrationToolName(tool));
  w.key(key);
  records::writeRecord(w, record, records::AbsentKeys::Omitted);
  w.key("replayed");
  w.boolean(replayed);
  w.endObject();
}

using Effect = std::expected<void, CallFailure>;

Effect catalogEffect(const DurableState& state, const OrchestrationAuthority& authority, std::uint32_t maximum,
                     json::Writer& w) {
  // Attachments are listed in the order of the authority's grants, stopping once maximum entries
  // are collected.
  std::vector<WorkflowCatalogEntry> entries;
  for (const WorkflowGrant& grant : authority.workflowGrants) {
    if (entries.size() >= maximum) break;
    const WorkflowAttachment* attachment =
        findRecord<WorkflowAttachment>(state, grant.attachmentId, grant.attachmentRevision);
    // A grant whose attachment revision is not stored fails the whole call as a corrupt store
    // instead of being skipped.
    if (attachment == nullptr) return std::unexpected(kOrchestrationCorruptStore);
    entries.push_back(catalogEntryOf(*attachment));
  }
  writeWorkflowCatalogResult(w, entries);
  return {};
}

// The agent's start: attachment, revision, input and key from the call;
// the protocol the tool path speaks.
WorkflowStartRequest startRequestOf(const WorkflowInvocationArgs& a) {
  WorkflowStartRequest request;
  // Propose and start both build their request through this function, so they send the same
  // protocol version and fields.
  request.protocolMajor = 1;
  request.protocolMinor = 1;
  request.attachmentId = a.attachmentId;
  request.attachmentRevision = a.attachmentRevision;
  request.inputJson = a.inputJson;
  request.idempotencyKey = a.idempotencyKey;
  return request;
}

InvocationActor agentActorOf(const BoundCall& bound, std::uint64_t generation) {
  // The actor names the authority's agent definition and the calling run at the fence's
  // generation, with the Api trigger kind.
  return InvocationActor{InvocationActorKind::AttachedAgent,
                         bound.authority.agentDefinitionId,
                         bound.authority.agentDefinitionRevision,
                         bound.run.id,
                         generation,
                         WorkflowTriggerKind::Api,
                         false};
}

Effect publishEffect(DurableState& state, OrchestrationToolKind tool, const OrchestrationArtifactRequest& request,
                     const ArtifactPublisher& publisher, std::int64_t nowMs, json::Writer& w) {
  // New and replayed artifacts are written the same way; only the replayed flag tells them apart.
  auto published = publishOrchestrationArtifact(state, request, publisher, nowMs);
  if (!published) return std::unexpected(published.error());
  writeToolResult(w, tool, "artifact", published->artifact, published->replayed);
  return {};
}

// The delegation is submitted as the run's own agent, from the room and
// thread its credential binding was issued for, then the workflow's steps
// take it up.
Effect delegateEffect(DurableState& state, const BoundCall& bound, std::uint64_t generation,
                      const DelegateToAgentArgs& a, std::int64_t nowMs, json::Writer& w) {
  // Without a workflow run the step is nullopt and the delegation is submitted without one.
  // Otherwise exactly one current step of the workflow must match.
  auto step = matchDelegationWorkflowStep(state, bound.run.workflowRunId, a);
  if (!step) return std::unexpected(step.error());
  // The binding was checked against the session before any effect.
  const CredentialBinding* binding = findRecord<CredentialBinding>(std::as_const(state), *bound.run.credentialBindingId);
  // bindCall found this binding, so its absence here is reported as a corrupt store.
  if (binding == nullptr) return std::unexpected(kOrchestrationCorruptStore);
  DelegationSubmitParams params;
  params.protocolMajor = 1;
  params.protocolMinor = 1;
  params.sourceRoomId = binding->dimensions.roomId;
  params.sourceThreadId = binding->dimensions.threadId;
  params.destinationRoomId = a.destinationRoomId;
  params.destinationAgentId = a.destinationAgentId;
  params.parentTaskId = bound.run.taskId;
  params.parentRunId = bound.run.id;
  params.parentRunGeneration = generation;
  params.workflowRunId = bound.run.workflowRunId;
  params.workflowStepId = std::move(*step);
  params.context = a.context;
  params.joinPolicy = a.joinPolicy;
  params.quorumRequired = a.quorumRequired;
  params.cancellationPolicy = a.cancellationPolicy;
  params.credentialPolicy = a.credentialPolicy;
  params.deadlineMs = a.deadlineMs;
  params.idempotencyKey = a.idempotencyKey;
  // The agent definition from the authority is passed to submitDelegation as the caller.
  const DelegationCallerAuthority caller{bound.authority.agentDefinitionId};
  auto submitted = submitDelegation(state, params, &caller, nowMs);
  if (!submitted) return std::unexpected(submitted.error());
  // Workflow steps are reconciled after every submit, replays included, and a failure there fails
  // the call.
  if (auto steps = reconcileWorkflowSteps(state, nowMs); !steps) return std::unexpected(steps.error());
  writeToolResult(w, OrchestrationToolKind::DelegateToAgent, "delegation", submitted->delegation,
                  submitted->replayed);
  return {};
}

// The join is recorded first; the scheduler's slot and the parking of a
// local agent follow, and a repeat of the call tries them again.
Effect awaitEffect(OrchestrationCallContext& context, const BoundCall& bound, std::uint64_t generation,
                   const AwaitDelegationsArgs& a, std::int64_t nowMs, json::Writer& w) {
  DelegationAwaitParams params;
  params.protocolMajor = 1;
  params.protocolMinor = 1;
  params.parentRunId = bound.run.id;
  params.parentRunGeneration = generation;
  params.delegationIds = a.delegationIds;
  params.joinPolicy = a.joinPolicy;
  params.quorumRequired = a.quorumRequired;
  params.deadlineMs = a.deadlineMs;
  params.idempotencyKey = a.idempotencyKey;
  auto joined = awaitDelegations(context.state, params, nowMs);
  if (!joined) return std::unexpected(joined.error());
  // Without a scheduler, slot syncing is skipped.
  if (context.scheduler != nullptr) {
    if (auto r = syncSchedulerSlot(context.state, *context.scheduler, bound.run.id); !r) {
      return std::unexpected(r.error());
    }
  }
  // Only a pending join parks the agent, and only for a session without an execution source. A
  // missing parkAgent callback is refused as binding denied.
  if (joined->join.outcome == JoinOutcome::Pending && !bound.session.executionSourceId) {
    if (!context.parkAgent) return std::unexpected(kOrchestrationBindingDenied);
    if (auto parked = context.parkAgent(bound.session.id); !parked) return parked;
  }
  writeToolResult(w, OrchestrationToolKind::AwaitDelegations, "join", joined->join, joined->replayed);
  return {};
}

// Whether the response line, its envelope and the result written so far,
// is longer than the tool's output bound.
bool overOutputBound(const OrchestrationCallParams& params, std::size_t envelopeBytes, json::Writer& w) {
  // envelopeBytes is what the response line adds around the result. For example, a 100-byte
  // envelope with a 950-byte result exceeds a 1000-byte bound.
  return envelopeBytes + w.out().size() > params.manifest.maximumOutputBytes;
}

// The request is asked through the run's own session under its authority.
// An answer too long for the tool's bound is refused before the run waits
// for a user who could never be told what to answer: the request is taken
// back with everything it changed.
Effect humanInputEffect(OrchestrationCallContext& context, const BoundCall& bound,
                        const OrchestrationCallParams& params, std::size_t envelopeBytes, std::int64_t nowMs,
                        json::Writer& w) {
  const RequestHumanInputArgs& a = argsOf<RequestHumanInputArgs>(params.call);
  HumanInputCall call;
  call.runId = bound.run.id;
  // The fence's generation is the run's own, since bindCall matched the two.
  call.runGeneration = params.fence.runGeneration;
  call.runtimeSessionId = bound.session.id;
  call.processInstanceId = bound.session.processInstanceId;
  call.policyDigest = bound.authority.policyDigest;
  call.schemaJson = a.schemaJson;
  call.prompt = a.prompt;
  call.options = a.options;
  call.expiresAtMs = a.expiresAtMs;
  call.idempotencyKey = a.idempotencyKey;
  // The bound is checked on the result just written, inside the change. The failing result stays
  // in w, but handleOrchestrationCall returns the error and never copies it to the caller.
  return withChange(context.state, [&](StateChange&) -> Effect {
    auto requested = requestHumanInput(context.state, call, nowMs);
    if (!requested) return std::unexpected(requested.error());
    writeToolResult(w, OrchestrationToolKind::RequestHumanInput, "request", requested->request,
                    requested->replayed);
    if (overOutputBound(params, envelopeBytes, w)) return std::unexpected(verdictRefusal(ManifestVerdict::OutputTooLarge));
    return {};
  });
}

// The tool carried out by the operation that owns its effect.
// `bound` is copied by the caller: the operations change the lists its
// references point into.
Effect carryOut(OrchestrationCallContext& context, const BoundCall& bound, const OrchestrationCallParams& params,
                std::size_t envelopeBytes, std::int64_t nowMs, json::Writer& w) {
  DurableState& state = context.state;
  const OrchestrationToolCall& call = params.call;
  const std::uint64_t generation = params.fence.runGeneration;
  // Every tool that changes state runs through the operation that owns its effect, which is also
  // what answers a repeat of its key.
  switch (call.tool) {
    using enum OrchestrationToolKind;
    case WorkflowCatalog:
      return catalogEffect(state, bound.authority, argsOf<WorkflowCatalogArgs>(call).maximumRecords, w);
    case WorkflowPropose: {
      // The result is written under "receipt" for a proposal and under "run" for a start.
      auto proposed = proposeWorkflowInvocation(state, startRequestOf(argsOf<WorkflowInvocationArgs>(call)),
                                                agentActorOf(bound, generation), nowMs);
      if (!proposed) return std::unexpected(proposed.error());
      writeToolResult(w, call.tool, "receipt", proposed->proposal, proposed->replayed);
      return {};
    }
    case WorkflowStart: {
      auto started = startWorkflowRun(state, startRequestOf(argsOf<WorkflowInvocationArgs>(call)),
                                      agentActorOf(bound, generation), nowMs);
      if (!started) return std::unexpected(started.error());
      writeToolResult(w, call.tool, "run", started->run, started->replayed);
      return {};
    }
    case PublishArtifact:
      return publishEffect(state, call.tool, publishRequest(bound, generation, argsOf<PublishArtifactArgs>(call)),
                           kPublishArtifactTool, nowMs, w);
    case ReportCheckpoint:
      return publishEffect(state, call.tool,
                           checkpointRequest(bound, generation, argsOf<ReportCheckpointArgs>(call)),
                           kReportCheckpointTool, nowMs, w);
    case DelegateToAgent: return delegateEffect(state, bound, generation, argsOf<DelegateToAgentArgs>(call), nowMs, w);
    case AwaitDelegations:
      return awaitEffect(context, bound, generation, argsOf<AwaitDelegationsArgs>(call), nowMs, w);
    case RequestHumanInput: return humanInputEffect(context, bound, params, envelopeBytes, nowMs, w);
  }
  // Reached only for a tool value outside the enum's cases.
  return std::unexpected(kOrchestrationToolUnavailable);
}

}  // namespace

std::expected<std::optional<std::string>, CallFailure> matchDelegationWorkflowStep(
    const DurableState& state, const std::optional<std::string>& workflowRunId, const DelegateToAgentArgs& args) {
  // When the run has no workflow, nullopt tells the caller to submit without a step.
  if (!workflowRunId) return std::nullopt;
  const WorkflowRun* workflowRun = findRecord<WorkflowRun>(state, *workflowRunId);
  if (workflowRun == nullptr) return std::unexpected(Error::UnknownWorkflowRun);
  const WorkflowDefinition* definition =
      findRecord<WorkflowDefinition>(state, workflowRun->definitionId, workflowRun->definitionRevision);
  if (definition == nullptr) return std::unexpected(Error::UnknownWorkflowDefinition);
  std::optional<std::string> matched;
  // Each current step id is paired with the definition's DelegateToAgent steps that match
  // destination agent, room, quorum and join policy. A second match anywhere is ambiguous, and no
  // match is an unknown step. For example, two current steps that delegate to the same agent and
  // room with equal join settings are refused as ambiguous.
  for (const std::string& current : workflowRun->currentStepIds) {
    for (const WorkflowStep& step : definition->steps) {
      if (step.id != current || step.kind != StepKind::DelegateToAgent) continue;
      if (step.destinationAgentId != args.destinationAgentId || step.destinationRoomId != args.destinationRoomId ||
          step.quorumRequired != args.quorumRequired || step.joinPolicy != args.joinPolicy) {
        continue;
      }
      if (matched) return std::unexpected(kAmbiguousWorkflowStep);
      matched = step.id;
    }
  }
  if (!matched) return std::unexpected(Error::UnknownWorkflowStep);
  return matched;
}

std::string_view manifestVerdictName(ManifestVerdict verdict) {
  // The table is indexed directly by the enum value.
  return kVerdictNames[static_cast<std::size_t>(verdict)];
}

ManifestVerdict judgeManifestExpectation(const ManifestExpectation& e, const CapabilitySnapshot& snapshot,
                                         OrchestrationToolKind tool, std::size_t inputBytes) {
  using enum ManifestVerdict;
  // The order of checks fixes which verdict a caller sees when several apply: a malformed
  // expectation first, then the served manifest, then the expectation's version and digest, then
  // tool, capabilities and byte bounds.
  if (!isDigestHex(e.manifestDigest) || e.toolName.size() > kMaxToolNameBytes || !isDigestHex(e.toolDigest) ||
      e.capabilities.size() > kMaxExpectedCapabilities) {
    return ManifestMalformed;
  }
  const auto& served = snapshot.orchestrationManifest;
  if (!served || served->manifestVersion == 0 || !isDigestHex(served->manifestDigest)) {
    return RuntimeManifestUnavailable;
  }
  // The served manifest must equal this build's version and digest before the caller's expectation
  // is compared with them.
  if (served->manifestVersion != kOrchestrationManifestVersion) return RuntimeManifestVersionMismatch;
  if (served->manifestDigest != kOrchestrationManifestDigest) return RuntimeManifestDigestMismatch;
  if (e.manifestVersion < kOrchestrationManifestVersion) return ManifestVersionOlder;
  if (e.manifestVersion > kOrchestrationManifestVersion) return ManifestVersionNewer;
  if (e.manifestDigest != kOrchestrationManifestDigest) return ManifestDigestMismatch;

  if (e.toolName.empty()) return MissingTool;
  const OrchestrationTool* entry = findOrchestrationTool(e.toolName);
  if (entry == nullptr) return UnknownTool;
  if (entry->tool != tool) return ToolIdentityMismatch;
  if (e.toolDigest != entry->toolDigest) return ToolDigestMismatch;

  std::vector<OrchestrationCapability> named;
  for (const std::string& name : e.capabilities) {
    // An empty or over-long capability name counts as unknown without parsing, and a repeated name
    // is a set mismatch.
    const auto capability = name.empty() || name.size() > kMaxCapabilityNameBytes
                                ? std::nullopt
                                : parseOrchestrationCapability(name);
    if (!capability) return UnknownCapability;
    if (std::find(named.begin(), named.end(), *capability) != named.end()) return CapabilitySetMismatch;
    named.push_back(*capability);
  }
  // Every capability the tool requires must be named. HumanInputRequest also needs the snapshot to
  // carry permissions.
  for (OrchestrationCapability required : entry->capabilities) {
    if (std::find(named.begin(), named.end(), required) == named.end()) return MissingCapability;
    if (required == OrchestrationCapability::HumanInputRequest && !snapshot.permissions) {
      return RuntimeCapabilityMissing;
    }
  }
  // The counts must also be equal, which refuses names beyond the tool's required set.
  if (named.size() != entry->capabilities.size()) return CapabilitySetMismatch;

  // The input bound must equal the tool's, and the call's size must fit within it. The output
  // bound only has to equal the tool's, because the output is measured after the effect.
  if (e.maximumInputBytes != entry->maximumInputBytes) return InputBoundMismatch;
  if (inputBytes > e.maximumInputBytes) return InputTooLarge;
  if (e.maximumOutputBytes != entry->maximumOutputBytes) return OutputBoundMismatch;
  return Compatible;
}

bool allReadable(std::span<const std::string> readable, std::span<const std::string> ids) {
  // An empty id list is always readable.
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return contains(readable, id); });
}

std::expected<void, CallFailure> handleOrchestrationCall(OrchestrationCallContext& context,
                                                         const OrchestrationCallParams& params,
                                                         std::size_t envelopeBytes, std::int64_t nowMs,
                                                         json::Writer& result) {
  const DurableState& state = context.state;
  // Shape is checked before any lookup, so a malformed fence is reported as invalid rather than as
  // binding denied.
  if (auto shape = checkFenceShape(params.fence); !shape) return std::unexpected(shape.error());
  auto found = bindCall(context, params.fence);
  if (!found) return std::unexpected(found.error());
  // Copies: the effect below changes the lists these records live in.
  const Run run = found->run;
  const RuntimeSession session = found->session;
  const OrchestrationAuthority authority = found->authority;
  const BoundCall bound{run, session, authority};

  // The call's canonical size is what the manifest's input bound is judged against.
  const std::size_t inputBytes = canonicalToolCallSize(params.call);
  const ManifestVerdict verdict =
      judgeManifestExpectation(params.manifest, *session.capabilitySnapshot, params.call.tool, inputBytes);
  if (verdict != ManifestVerdict::Compatible) return std::unexpected(verdictRefusal(verdict));

  // Run state is checked after the manifest, so a mismatched manifest is reported even when the
  // run could not take the call.
  if (!mayCallInState(run.state, params.call.tool)) return std::unexpected(kOrchestrationBindingDenied);
  const std::vector<std::string> readable = readableArtifacts(state, bound, params.call);
  if (!authorityWithinBounds(bound, params.fence.runGeneration, readable)) {
    return std::unexpected(kInvalidOrchestrationArguments);
  }
  if (auto arguments = checkArguments(bound, params.fence.runGeneration, readable, params.call); !arguments) {
    return std::unexpected(arguments.error());
  }
  // A replay_only call passes only when a receipt of the tool's own kind already exists under its
  // key, and then it carries out the effect like any other call.
  if (params.replayOnly && !hasReplayableReceipt(state, params.call)) {
    return std::unexpected(kOrchestrationRolloutDisabled);
  }

  // The answer is measured as the whole line it becomes; one too long is
  // refused, the effect staying committed (a repeat meets the same bound).
  std::string text;
  json::Writer w(text);
  // When the effect fails, nothing is written to result.
  if (auto done = carryOut(context, bound, params, envelopeBytes, nowMs, w); !done) return done;
  if (overOutputBound(params, envelopeBytes, w)) {
    return std::unexpected(verdictRefusal(ManifestVerdict::OutputTooLarge));
  }
  // Only a result that fits the bound is copied to the caller's writer, as raw JSON.
  result.raw(text);
  return {};
}

}  // namespace orvex::divida
