// Daemon-side identifiers and digests whose exact input bytes are stored
// and recomputed at load: the id checks with the daemon's error values,
// random ids drawn through Io, and the digests over JSON string forms and
// runtime message texts. The text rule and name-based ids are common/uuid.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/uuid.h"
#include "divida/base/error.h"
#include "divida/base/io.h"

namespace orvex::divida {

// Namespace texts of name-based ids (hashed before the name).
inline constexpr std::string_view kNsMemoryEventStream = "memory-event-stream";
inline constexpr std::string_view kNsRun = "run";
inline constexpr std::string_view kNsCommand = "command";
inline constexpr std::string_view kNsRetry = "retry";
inline constexpr std::string_view kNsWorkflowRun = "workflow-run";
inline constexpr std::string_view kNsRoutineFiring = "routine-firing";
inline constexpr std::string_view kNsRoutineWorkflowRun = "routine-workflow-run";
inline constexpr std::string_view kNsWorkflowProposalRun = "workflow-proposal-run";
inline constexpr std::string_view kNsWorkflowProposalApproval = "workflow-proposal-approval";
inline constexpr std::string_view kNsDelegation = "delegation";
inline constexpr std::string_view kNsDelegationDestinationThread = "delegation-destination-thread";
inline constexpr std::string_view kNsDelegationJoin = "delegation-join";
inline constexpr std::string_view kNsDelegationContinuation = "delegation-continuation";
inline constexpr std::string_view kNsDelegationContinuationRun = "delegation-continuation-run";
inline constexpr std::string_view kNsHumanInputContinuationRun = "human-input-continuation-run";
inline constexpr std::string_view kNsOrchestrationHumanInput = "orchestration-human-input";
inline constexpr std::string_view kNsOrchestrationArtifact = "orchestration-artifact";
inline constexpr std::string_view kNsOrchestrationCheckpoint = "orchestration-checkpoint";
inline constexpr std::string_view kNsUsageRecord = "divida-usage-record-v1";

// InvalidUuid unless `text` is a canonical id.
Result<void> isLowercaseUuid(std::string_view text);
// InvalidCanonicalId unless `text` is a canonical id.
Result<void> validateCanonicalId(std::string_view text);

// A random version 4 id from 16 bytes of the Io's random source.
std::string newUuidV4(Io& io);

// SHA-256 of the text's JSON string form (quotes included; the byte-array
// form when the text is not valid UTF-8).
Result<std::string> canonicalJsonDigest(std::string_view text);

// SHA-256 of {"schema_json":..,"prompt":..,"options":[..],"expires_at_ms":N},
// the last member left out when there is no expiry.
Result<std::string> humanInputRequestDigest(std::string_view schemaJson, std::string_view prompt,
                                            std::span<const std::string> options,
                                            std::optional<std::int64_t> expiresAtMs);

// "divida-runtime-message-mutation-v1", 0x01 (upsert) or 0x00 (append),
// u64 little-endian payload length, payload.
std::string runtimeMessageMutationDigest(bool upsert, std::string_view payload);
// "divida-runtime-message-materialized-v1", u64 little-endian length, text.
std::string runtimeMessageMaterializedDigest(std::string_view text);

}  // namespace orvex::divida
