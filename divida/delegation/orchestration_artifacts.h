// Artifacts an agent records about its own run through the governed tools:
// publish_artifact (any kind, described by the agent) and report_checkpoint
// (a short progress summary). Both store one new artifact named by the
// call's idempotency key, with one orchestration receipt and one event in
// the same change; a repeat of the key with the same request answers the
// stored artifact as replayed, another request under the key is refused.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/event_records.h"
#include "divida/records/runs/artifact_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

// Bounds of what an agent may describe.
inline constexpr std::size_t kMaxArtifactTitleBytes = 256;
inline constexpr std::size_t kMaxArtifactSummaryBytes = 16384;
inline constexpr std::size_t kMaxArtifactTargetPathBytes = 4096;
inline constexpr std::size_t kMaxArtifactContentTypeBytes = 256;
inline constexpr std::uint64_t kMaxArtifactByteSize = 67108864;
inline constexpr std::size_t kMaxReferencedArtifacts = 64;

// Field order is the order of the request digest's text.
struct OrchestrationArtifactRequest {
  std::string runId;
  std::uint64_t runGeneration = 0;
  ArtifactKind kind = ArtifactKind::Summary;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> targetPath;
  std::optional<std::string> contentType;
  std::optional<std::uint64_t> byteSize;
  std::optional<std::string> digest;
  // Hashed into the request, not stored with the artifact.
  std::vector<std::string> referencedArtifactIds;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using R = OrchestrationArtifactRequest;
    return records::FieldTable{
        required("run_id", &R::runId),
        required("run_generation", &R::runGeneration),
        required("kind", &R::kind),
        required("title", &R::title),
        defaulted("summary", &R::summary),
        defaulted("target_path", &R::targetPath),
        defaulted("content_type", &R::contentType),
        defaulted("byte_size", &R::byteSize),
        defaulted("digest", &R::digest),
        required("referenced_artifact_ids", &R::referencedArtifactIds),
        required("idempotency_key", &R::idempotencyKey),
    };
  }
  bool operator==(const OrchestrationArtifactRequest&) const = default;
};

// Which tool publishes: the receipt kind its key is kept under, the
// namespace its artifact id is derived in, and the kind of its event.
struct ArtifactPublisher {
  OrchestrationReceiptKind receiptKind;
  std::string_view idNamespace;
  EventKind eventKind;
};
extern const ArtifactPublisher kPublishArtifactTool;
extern const ArtifactPublisher kReportCheckpointTool;

// Whether the request's own fields keep their bounds and the kind has the
// members it needs (summary and log_excerpt a summary; file, git_diff and
// test_result a byte size, target path and digest; link a target path).
bool artifactRequestFieldsValid(const OrchestrationArtifactRequest& request);

// SHA-256 (64 lowercase hex digits) of the request's compact JSON, absent
// members left out.
std::string orchestrationArtifactRequestDigest(const OrchestrationArtifactRequest& request);

struct PublishedArtifact {
  Artifact artifact;
  bool replayed = false;
};

// Stores the artifact at `nowMs`, staged onto the state's open change (or
// one of its own). DurabilityUnavailable, InvalidIdempotencyKey,
// InvalidOrchestrationArtifact, CorruptStore (a malformed referenced id
// list), UnknownArtifact, IdempotencyConflict, CorruptStore (a receipt
// naming no artifact), UnknownRun, StaleRunGeneration,
// TerminalRunImmutable, StoreFull, ArtifactIdentityConflict or the event
// validator's errors; any failure leaves the state as it was.
Result<PublishedArtifact> publishOrchestrationArtifact(DurableState& state, const OrchestrationArtifactRequest& request,
                                                       const ArtifactPublisher& publisher, std::int64_t nowMs);

}  // namespace orvex::divida
