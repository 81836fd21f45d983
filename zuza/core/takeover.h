// Portable takeover metadata: the six values (workspace, replica, lease
// generation; optionally migration, agent kind, adapter) under which a
// session runs, their validation, the comparison both `ensure` and the
// keeper use, the takeover request and rejection encodings, the keeper's
// answer to a request, and the client side of the exchange with its
// messages. All functions but the exchange are pure; all are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuza/core/error.h"
#include "zuza/core/fd.h"
#include "zuza/core/frame.h"

namespace orvex::zuza {

// agent_kind and adapter_id are 1 to 128 characters of the name set.
inline constexpr size_t kMaxTakeoverNameLength = 128;
inline constexpr uint8_t kTakeoverFormatVersion = 1;
// How long the client waits for the keeper's answer to a request.
inline constexpr int kTakeoverAnswerTimeoutMs = 2000;

// An empty text is an absent field.
struct PortableMetadata {
  std::string workspace_id;
  std::string replica_id;
  std::optional<uint64_t> lease_generation;
  std::string migration_id;
  std::string agent_kind;
  std::string adapter_id;

  bool empty() const;
  bool operator==(const PortableMetadata&) const = default;
};

// 36 characters, "-" at 8, 13, 18 and 23, lowercase hex digits elsewhere:
// the one canonical id rule (isUuid).
bool isCanonicalUuid(std::string_view text);
// 1 to 128 characters of A-Z a-z 0-9 + - . _
bool isTakeoverName(std::string_view text);

// IncompleteLeaseMetadata, InvalidWorkspaceId, InvalidReplicaId,
// InvalidMigrationId, InvalidAgentKind or InvalidAdapterId; the first failing
// rule decides.
Result<void> validatePortableMetadata(const PortableMetadata& metadata);

enum class TakeoverOutcomeKind { None, Match, Missing, Mismatch, MetadataStale, RequestStale };

struct TakeoverOutcome {
  TakeoverOutcomeKind kind = TakeoverOutcomeKind::Match;
  std::string_view field;  // Missing, Mismatch: the field's metadata key
  // MetadataStale: expected (requested), observed (recorded).
  // RequestStale: expected (recorded), received (requested).
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const TakeoverOutcome&) const = default;
};

// nullopt when the field passes.
std::optional<TakeoverOutcome> comparePortableField(std::string_view field, std::string_view requested,
                                                    std::string_view recorded);
TakeoverOutcome comparePortableMetadata(const PortableMetadata& requested, const PortableMetadata& recorded);

// The payload of a portable_takeover frame. ValueTooLong for an agent kind
// or adapter id over 255 bytes (validation already limits them to 128).
Result<std::vector<uint8_t>> encodeTakeoverRequest(const PortableMetadata& metadata);
// nullopt for a malformed request (version, presence bits, short field,
// trailing bytes). The result is not validated.
std::optional<PortableMetadata> decodeTakeoverRequest(std::span<const uint8_t> payload);

enum class RejectionReason : uint8_t {
  Missing = 1,
  Mismatch = 2,
  MetadataStale = 3,
  RequestStale = 4,
  Malformed = 5,
};

struct TakeoverRejection {
  RejectionReason reason = RejectionReason::Malformed;
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const TakeoverRejection&) const = default;
};

std::vector<uint8_t> encodeTakeoverRejection(const TakeoverRejection& rejection);
// nullopt unless the payload is 1 byte with reason 1, 2 or 5, or 17 bytes
// with reason 3 or 4.
std::optional<TakeoverRejection> decodeTakeoverRejection(std::span<const uint8_t> payload);

// The keeper's answer to one request: takeover_accepted with an empty
// payload, or takeover_rejected with its payload.
struct TakeoverAnswer {
  FrameType type = FrameType::TakeoverAccepted;
  std::vector<uint8_t> payload;
};
TakeoverAnswer answerTakeoverRequest(std::span<const uint8_t> request, const PortableMetadata& own);

// The client's message for a rejection ("orvex-zuza: portable_metadata_...")
// and the error it fails with.
std::string takeoverRejectionMessage(const TakeoverRejection& rejection);
Error takeoverRejectionError(RejectionReason reason);

// The client side of the exchange, right after hello, for non-empty
// metadata: validates, sends the request, waits up to 2000 ms for the
// answer, and returns nothing when accepted. Every failure closes `socket`;
// messages go to `messageFd` (standard error).
Result<void> clientTakeoverExchange(UniqueFd& socket, const PortableMetadata& metadata,
                                    int messageFd = 2);

// The errors of the exchange that end `ensure` with exit code 3 and end a
// reconnection series at once.
bool isTakeoverRefusal(Error error);

// The recorded-metadata check of `ensure`: nullopt when the options match
// the session's recorded metadata (nullopt `recorded`: the session has no
// record), else the "ensure: ..." message to print before exiting with 3.
std::optional<std::string> ensureRecordedMetadataRefusal(const PortableMetadata& requested,
                                                         const std::optional<PortableMetadata>& recorded);

}  // namespace orvex::zuza
