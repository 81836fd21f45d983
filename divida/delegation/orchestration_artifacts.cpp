/*
 * Validates an agent's artifact request, hashes it into a request digest, and stores it as an
 * artifact with one orchestration receipt and one event in a single state change. The two
 * publisher constants choose the receipt kind, id namespace and event kind, so one body serves
 * both publish_artifact and report_checkpoint. publishOrchestrationArtifact runs every
 * request-only check before it consults the receipt, so a malformed repeat is refused rather than
 * replayed. A receipt under the key answers the stored artifact only when both kind and digest
 * match. Run, generation, terminal state and capacity are checked only for a new publish.
 */
#include "divida/delegation/orchestration_artifacts.h"

#include <string>

#include "common/json/writer.h"
#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "common/text_checks.h"
#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/base/text_screen.h"
#include "divida/state/receipts.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {

// A key already used by one tool finds a receipt of the other kind and is refused as
// IdempotencyConflict, so the differing id namespaces never give one key two artifacts.
const ArtifactPublisher kPublishArtifactTool{OrchestrationReceiptKind::OrchestrationArtifact, kNsOrchestrationArtifact,
                                             EventKind::ArtifactPublished};
const ArtifactPublisher kReportCheckpointTool{OrchestrationReceiptKind::OrchestrationCheckpoint,
                                              kNsOrchestrationCheckpoint, EventKind::Checkpoint};

namespace {

// An absent optional always passes. A present one is judged by isMarkerFreeText with the given
// byte bound and line-break flag.
bool optionalTextValid(const std::optional<std::string>& text, std::size_t max, bool lineBreaks) {
  return !text || isMarkerFreeText(*text, max, lineBreaks);
}

// Only a missing required member fails; extra members pass, so a Summary that also carries a
// digest is accepted. The trailing false covers a kind value outside the listed cases.
bool kindHasItsMembers(const OrchestrationArtifactRequest& r) {
  switch (r.kind) {
    case ArtifactKind::Summary:
    case ArtifactKind::LogExcerpt: return r.summary.has_value();
    case ArtifactKind::File:
    case ArtifactKind::GitDiff:
    case ArtifactKind::TestResult: return r.byteSize && r.targetPath && r.digest;
    case ArtifactKind::Link: return r.targetPath.has_value();
  }
  return false;
}

// At most kMaxReferencedArtifacts canonical ids, none repeated.
bool referencedIdsWellFormed(const std::vector<std::string>& ids) {
  // Each id is compared with all earlier ones, which is quadratic but bounded: 64 ids take at most
  // 2016 comparisons.
  if (ids.size() > kMaxReferencedArtifacts) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!isUuid(ids[i])) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (ids[j] == ids[i]) return false;
    }
  }
  return true;
}

}  // namespace

bool artifactRequestFieldsValid(const OrchestrationArtifactRequest& r) {
  // runGeneration 0 is refused. byteSize is compared unsigned against the bound, so 67108864
  // passes and 67108865 fails.
  return isUuid(r.runId) && r.runGeneration != 0 && isMarkerFreeText(r.title, kMaxArtifactTitleBytes, false) &&
         optionalTextValid(r.summary, kMaxArtifactSummaryBytes, true) &&
         optionalTextValid(r.targetPath, kMaxArtifactTargetPathBytes, false) &&
         optionalTextValid(r.contentType, kMaxArtifactContentTypeBytes, false) &&
         (!r.byteSize || *r.byteSize <= kMaxArtifactByteSize) && (!r.digest || isDigestHex(*r.digest)) &&
         kindHasItsMembers(r);
}

std::string orchestrationArtifactRequestDigest(const OrchestrationArtifactRequest& request) {
  std::string text;
  json::Writer w(text);
  // Fields are written in the field table's order, with absent optionals left out.
  // referencedArtifactIds is part of the text, so two publishes under one key that differ only in
  // references conflict.
  records::writeRecord(w, request, records::AbsentKeys::Omitted);
  return sha256Hex(text);
}

Result<PublishedArtifact> publishOrchestrationArtifact(DurableState& state, const OrchestrationArtifactRequest& request,
                                                       const ArtifactPublisher& publisher, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<PublishedArtifact> {
    // All the request-only checks come before the receipt lookup, so a repeat whose fields are now
    // invalid fails instead of replaying.
    if (auto r = validateIdempotencyKey(request.idempotencyKey); !r) return fail(r.error());
    if (!artifactRequestFieldsValid(request)) return fail(Error::InvalidOrchestrationArtifact);
    if (!referencedIdsWellFormed(request.referencedArtifactIds)) return fail(Error::CorruptStore);
    // Each referenced id must name a stored artifact at call time, and this is checked again on a
    // replay.
    for (const std::string& id : request.referencedArtifactIds) {
      if (findRecord<Artifact>(state, id) == nullptr) return fail(Error::UnknownArtifact);
    }

    const std::string digest = orchestrationArtifactRequestDigest(request);
    // Replay path: the same key, publisher kind and digest return the stored artifact with
    // replayed true and stage nothing. Run state is not checked here, so a replay succeeds even
    // after the run has ended.
    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, request.idempotencyKey)) {
      if (receipt->kind != publisher.receiptKind || receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      const Artifact* stored = findRecord<Artifact>(state, receipt->entityId);
      if (stored == nullptr) return fail(Error::CorruptStore);
      return PublishedArtifact{*stored, true};
    }

    const Run* run = findRecord<Run>(state, request.runId);
    if (run == nullptr) return fail(Error::UnknownRun);
    if (run->generation != request.runGeneration) return fail(Error::StaleRunGeneration);
    if (isTerminalRunState(run->state)) return fail(Error::TerminalRunImmutable);
    // Capacity is checked only on the way to a new record, so a full store still answers replays.
    if (state.artifacts.size() >= kMaxArtifacts || state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts) {
      return fail(Error::StoreFull);
    }
    // The id is derived from the key and namespace, so a retry yields the same id. Finding that id
    // already stored without a receipt for the key is refused rather than overwritten.
    std::string id = nameBasedUuid(request.idempotencyKey, publisher.idNamespace);
    if (findRecord<Artifact>(state, id) != nullptr) return fail(Error::ArtifactIdentityConflict);

    Artifact artifact;
    artifact.id = std::move(id);
    artifact.runId = run->id;
    artifact.kind = request.kind;
    artifact.title = request.title;
    artifact.summary = request.summary;
    artifact.targetPath = request.targetPath;
    artifact.contentType = request.contentType;
    artifact.byteSize = request.byteSize;
    artifact.digest = request.digest;
    artifact.createdAtMs = nowMs;
    // The event below is the only one this body stages, so it takes the
    // next sequence.
    artifact.producingEventSequence = state.nextEventSequence;
    artifact.availability = ArtifactAvailability::Available;

    // The event text is the summary when present and the title otherwise. The event carries the
    // artifact itself as its change.
    EventInput& event =
        change.eventFor(*run, publisher.eventKind, artifact.summary ? *artifact.summary : artifact.title, nowMs);
    event.artifactId = artifact.id;
    event.correlationId = artifact.id;
    event.causationId = run->id;
    event.changes.push_back(EventChange{artifact});
    change.append(state.artifacts, artifact);
    // The receipt pairs the key with the artifact id and the request digest that later repeats are
    // compared against.
    if (auto r = appendOrchestrationReceipt(change, request.idempotencyKey, publisher.receiptKind, artifact.id,
                                            std::nullopt, digest);
        !r) {
      return fail(r.error());
    }
    if (auto r = change.install(); !r) return fail(r.error());
    // replayed false marks a fresh publish; the artifact is moved out because this body is
    // finished with it.
    return PublishedArtifact{std::move(artifact), false};
  });
}

}  // namespace orvex::divida
