// A governed tool call as runtime.orchestration.call receives it: the call
// object (exactly one member, named by the tool, holding that tool's
// argument object), the execution fence that ties it to a launched run, the
// caller's expectation of the manifest, and the replay-only flag.
//
// Decoding here is shape only: keys in any order, unknown keys skipped, a
// key twice or a value of the wrong type refused. The bounds each argument
// must meet are checked afterwards against the calling run, in the order
// the call checks give them. The canonical form of a call is what its input
// bound is measured on.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/base/record_reader.h"
#include "divida/delegation/orchestration_tools.h"
#include "divida/records/delegation/delegation_records.h"
#include "divida/records/runs/artifact_records.h"

namespace orvex::divida {

// workflow_catalog lists this many workflows when the caller names no number.
inline constexpr std::uint32_t kDefaultCatalogRecords = 100;

struct WorkflowCatalogArgs {
  std::uint32_t maximumRecords = kDefaultCatalogRecords;

  static constexpr auto fields() {
    return records::FieldTable{records::defaulted("maximum_records", &WorkflowCatalogArgs::maximumRecords)};
  }
  bool operator==(const WorkflowCatalogArgs&) const = default;
};

// workflow_propose and workflow_start take the same arguments.
struct WorkflowInvocationArgs {
  std::string attachmentId;
  std::uint64_t attachmentRevision = 0;
  std::string inputJson;  // a JSON text carried as a string, not parsed here
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::required;
    using A = WorkflowInvocationArgs;
    return records::FieldTable{
        required("attachment_id", &A::attachmentId),
        required("attachment_revision", &A::attachmentRevision),
        required("input_json", &A::inputJson),
        required("idempotency_key", &A::idempotencyKey),
    };
  }
  bool operator==(const WorkflowInvocationArgs&) const = default;
};

struct DelegateToAgentArgs {
  std::string destinationAgentId;
  std::string destinationRoomId;
  DelegationContext context;
  JoinPolicy joinPolicy = JoinPolicy::All;
  std::uint32_t quorumRequired = 0;
  CancellationPolicy cancellationPolicy = CancellationPolicy::Cancel;
  CredentialPolicy credentialPolicy = CredentialPolicy::DestinationDefault;
  std::optional<std::int64_t> deadlineMs;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using A = DelegateToAgentArgs;
    return records::FieldTable{
        required("destination_agent_id", &A::destinationAgentId),
        required("destination_room_id", &A::destinationRoomId),
        required("context", &A::context),
        required("join_policy", &A::joinPolicy),
        defaulted("quorum_required", &A::quorumRequired),
        required("cancellation_policy", &A::cancellationPolicy),
        defaulted("credential_policy", &A::credentialPolicy),
        defaulted("deadline_ms", &A::deadlineMs),
        required("idempotency_key", &A::idempotencyKey),
    };
  }
  bool operator==(const DelegateToAgentArgs&) const = default;
};

struct AwaitDelegationsArgs {
  std::vector<std::string> delegationIds;
  JoinPolicy joinPolicy = JoinPolicy::All;
  std::uint32_t quorumRequired = 0;
  std::optional<std::int64_t> deadlineMs;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using A = AwaitDelegationsArgs;
    return records::FieldTable{
        required("delegation_ids", &A::delegationIds),
        required("join_policy", &A::joinPolicy),
        defaulted("quorum_required", &A::quorumRequired),
        defaulted("deadline_ms", &A::deadlineMs),
        required("idempotency_key", &A::idempotencyKey),
    };
  }
  bool operator==(const AwaitDelegationsArgs&) const = default;
};

struct RequestHumanInputArgs {
  std::string schemaJson;  // a JSON text carried as a string
  std::string prompt;
  std::vector<std::string> options;
  std::optional<std::int64_t> expiresAtMs;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using A = RequestHumanInputArgs;
    return records::FieldTable{
        required("schema_json", &A::schemaJson),
        required("prompt", &A::prompt),
        required("options", &A::options),
        defaulted("expires_at_ms", &A::expiresAtMs),
        required("idempotency_key", &A::idempotencyKey),
    };
  }
  bool operator==(const RequestHumanInputArgs&) const = default;
};

struct PublishArtifactArgs {
  ArtifactKind kind = ArtifactKind::Summary;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> targetPath;
  std::optional<std::string> contentType;
  std::optional<std::uint64_t> byteSize;
  std::optional<std::string> digest;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using A = PublishArtifactArgs;
    return records::FieldTable{
        required("kind", &A::kind),
        required("title", &A::title),
        defaulted("summary", &A::summary),
        defaulted("target_path", &A::targetPath),
        defaulted("content_type", &A::contentType),
        defaulted("byte_size", &A::byteSize),
        defaulted("digest", &A::digest),
        required("idempotency_key", &A::idempotencyKey),
    };
  }
  bool operator==(const PublishArtifactArgs&) const = default;
};

struct ReportCheckpointArgs {
  std::string summary;
  std::vector<std::string> artifactIds;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using A = ReportCheckpointArgs;
    return records::FieldTable{
        required("summary", &A::summary),
        defaulted("artifact_ids", &A::artifactIds),
        required("idempotency_key", &A::idempotencyKey),
    };
  }
  bool operator==(const ReportCheckpointArgs&) const = default;
};

using OrchestrationToolArgs = std::variant<WorkflowCatalogArgs, WorkflowInvocationArgs, DelegateToAgentArgs,
                                           AwaitDelegationsArgs, RequestHumanInputArgs, PublishArtifactArgs,
                                           ReportCheckpointArgs>;

// The kind is kept beside the arguments because the two workflow tools
// share one argument type.
struct OrchestrationToolCall {
  OrchestrationToolKind tool = OrchestrationToolKind::WorkflowCatalog;
  OrchestrationToolArgs args;

  bool operator==(const OrchestrationToolCall&) const = default;
};

// The launched run the call is made from. The three execution members name
// a remote execution binding and are set together or not at all; that, and
// the shape of each id, is checked with the fence, not here.
struct ExecutionFence {
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::optional<std::string> executionSourceId;
  std::optional<std::string> executionEpoch;
  std::optional<std::string> executionBindingDigest;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using F = ExecutionFence;
    return records::FieldTable{
        required("run_id", &F::runId),
        required("run_generation", &F::runGeneration),
        required("runtime_session_id", &F::runtimeSessionId),
        required("process_instance_id", &F::processInstanceId),
        defaulted("execution_source_id", &F::executionSourceId),
        defaulted("execution_epoch", &F::executionEpoch),
        defaulted("execution_binding_digest", &F::executionBindingDigest),
    };
  }
  bool operator==(const ExecutionFence&) const = default;
};

// What the caller believes about the tool and the manifest. Given, it
// names all seven members; not given, it is the empty expectation, which
// the manifest check refuses.
struct ManifestExpectation {
  std::string toolName;
  std::string toolDigest;
  std::uint64_t maximumInputBytes = 0;
  std::uint64_t maximumOutputBytes = 0;
  std::vector<std::string> capabilities;  // dotted names
  std::string manifestDigest;
  std::uint32_t manifestVersion = 0;

  static constexpr auto fields() {
    using records::required;
    using M = ManifestExpectation;
    return records::FieldTable{
        required("tool_name", &M::toolName),
        required("tool_digest", &M::toolDigest),
        required("maximum_input_bytes", &M::maximumInputBytes),
        required("maximum_output_bytes", &M::maximumOutputBytes),
        required("capabilities", &M::capabilities),
        required("manifest_digest", &M::manifestDigest),
        required("manifest_version", &M::manifestVersion),
    };
  }
  bool operator==(const ManifestExpectation&) const = default;
};

struct OrchestrationCallParams {
  OrchestrationToolCall call;
  ExecutionFence fence;
  ManifestExpectation manifest;
  bool replayOnly = false;
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = OrchestrationCallParams;
    return records::FieldTable{
        required("call", &P::call),
        required("fence", &P::fence),
        defaulted("manifest", &P::manifest),
        defaulted("replay_only", &P::replayOnly),
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
    };
  }
  bool operator==(const OrchestrationCallParams&) const = default;
};

// Reads the call object: '{', one key naming a tool (UnknownField for any
// other), that tool's argument object, '}'. An empty object is MissingField,
// a second member UnexpectedToken. Found by the record reader for the
// `call` member of the params.
template <json::TokenSource S>
Result<void> readJson(S& tokens, OrchestrationToolCall& out) {
  auto open = tokens.next();
  if (!open) return fail(fromJsonError(open.error()));
  if (open->kind != json::TokenKind::BeginObject) return fail(Error::UnexpectedToken);
  auto key = tokens.next();
  if (!key) return fail(fromJsonError(key.error()));
  if (key->kind == json::TokenKind::EndObject) return fail(Error::MissingField);
  const auto kind = parseOrchestrationToolKind(key->text);
  if (!kind) return fail(Error::UnknownField);
  out.tool = *kind;
  Result<void> read;
  const auto readArgs = [&]<typename A>(std::in_place_type_t<A>) {
    read = readRecordInto(tokens, out.args.template emplace<A>());
  };
  switch (*kind) {
    using enum OrchestrationToolKind;
    case WorkflowCatalog: readArgs(std::in_place_type<WorkflowCatalogArgs>); break;
    case WorkflowPropose:
    case WorkflowStart: readArgs(std::in_place_type<WorkflowInvocationArgs>); break;
    case DelegateToAgent: readArgs(std::in_place_type<DelegateToAgentArgs>); break;
    case AwaitDelegations: readArgs(std::in_place_type<AwaitDelegationsArgs>); break;
    case RequestHumanInput: readArgs(std::in_place_type<RequestHumanInputArgs>); break;
    case PublishArtifact: readArgs(std::in_place_type<PublishArtifactArgs>); break;
    case ReportCheckpoint: readArgs(std::in_place_type<ReportCheckpointArgs>); break;
  }
  if (!read) return read;
  auto close = tokens.next();
  if (!close) return fail(fromJsonError(close.error()));
  if (close->kind != json::TokenKind::EndObject) return fail(Error::UnexpectedToken);
  return {};
}

// The params of runtime.orchestration.call read from a JSON text by the
// same rules as from a parsed request (what the decoder fuzz target drives).
Result<OrchestrationCallParams> readOrchestrationCallParams(std::string_view text);

// {"<tool>":{<arguments in table order, absent members left out>}}, texts
// with their bytes unchanged.
void writeCanonicalToolCall(json::Writer& w, const OrchestrationToolCall& call);
// The length of the canonical form: the call's input size.
std::size_t canonicalToolCallSize(const OrchestrationToolCall& call);

// Success for a list of canonical ids none of which repeats (the empty list
// included); otherwise InvalidToolArguments.
Result<void> validateToolUuidList(std::span<const std::string> ids);

}  // namespace orvex::divida
