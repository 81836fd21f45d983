/*
 * Validates, compares and serializes the metadata a client presents when it takes over a session
 * from a live keeper, and runs both ends of that exchange. clientTakeoverExchange validates the
 * metadata, encodes it with encodeTakeoverRequest, sends it as a PortableTakeover frame and then
 * waits for a single answer frame. answerTakeoverRequest builds the keeper's answer to such a
 * payload: it decodes and validates the payload, compares it with the keeper's own metadata
 * through comparePortableMetadata, and encodes any refusal with encodeTakeoverRejection. The same
 * comparison backs ensureRecordedMetadataRefusal. Nothing here keeps state between calls.
 */
#include "zuza/core/takeover.h"

#include <poll.h>

#include <cerrno>

#include "common/posix/retrying_calls.h"
#include "common/uuid.h"
#include "zuza/core/decimal.h"

namespace orvex::zuza {
namespace {

// Presence bits of the request's second byte, one per optional field, listed in the order the
// fields are written and read.
constexpr uint8_t kHasWorkspace = 0x01;
constexpr uint8_t kHasReplica = 0x02;
constexpr uint8_t kHasLease = 0x04;
constexpr uint8_t kHasMigration = 0x08;
constexpr uint8_t kHasAgentKind = 0x10;
constexpr uint8_t kHasAdapter = 0x20;
// The first unused bit: a presence byte at or above it has bit 6 or 7 set and is rejected.
constexpr uint8_t kPresenceLimit = 0x40;
// A length-prefixed name carries at most this many bytes.
constexpr size_t kMaxPrefixedLength = 255;

// The takeover name set; isTakeoverName requires every character to be in it.
bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

// Forward-only cursor over a request payload. pos_ only grows by amounts already checked against
// the remaining size, so it never passes data_.size() and the subtractions in the checks cannot
// wrap. A failed read leaves the cursor where it was, except prefixed, which has already consumed
// its length byte. The decoder gives up on any failure, so that partial advance is never observed.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool text(size_t n, std::string& out) {
    if (data_.size() - pos_ < n) return false;
    out.assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool u8(uint8_t& out) {
    if (pos_ >= data_.size()) return false;
    out = data_[pos_++];
    return true;
  }
  bool u64(uint64_t& out) {
    if (data_.size() - pos_ < 8) return false;
    out = getU64(data_.data() + pos_);
    pos_ += 8;
    return true;
  }
  // A one-byte length followed by that many bytes, so at most 255; a length of 0 yields an empty
  // string.
  bool prefixed(std::string& out) {
    uint8_t n = 0;
    return u8(n) && text(n, out);
  }
  // Lets the decoder reject trailing bytes after the last present field.
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

void appendText(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

// Tests lease_generation for presence, not value: a lease of 0 makes the metadata non-empty.
bool PortableMetadata::empty() const {
  return workspace_id.empty() && replica_id.empty() && !lease_generation && migration_id.empty() &&
         agent_kind.empty() && adapter_id.empty();
}

bool isCanonicalUuid(std::string_view text) { return isUuid(text); }

bool isTakeoverName(std::string_view text) {
  if (text.empty() || text.size() > kMaxTakeoverNameLength) return false;
  for (char c : text) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

// Either all six fields are absent, or workspace, replica and lease are all present and the other
// three are optional; a lease of 0 counts as present. Checks run in a fixed order and the first
// failure is returned, so metadata with both a bad workspace and a bad replica reports
// InvalidWorkspaceId.
Result<void> validatePortableMetadata(const PortableMetadata& m) {
  if (m.workspace_id.empty() && m.replica_id.empty()) {
    if (m.lease_generation || !m.migration_id.empty() || !m.agent_kind.empty() || !m.adapter_id.empty()) {
      return fail(Error::IncompleteLeaseMetadata);
    }
    return {};
  }
  // Reached when only one of workspace and replica is set, or both are set without a lease.
  if (m.workspace_id.empty() || m.replica_id.empty() || !m.lease_generation) {
    return fail(Error::IncompleteLeaseMetadata);
  }
  if (!isCanonicalUuid(m.workspace_id)) return fail(Error::InvalidWorkspaceId);
  if (!isCanonicalUuid(m.replica_id)) return fail(Error::InvalidReplicaId);
  if (!m.migration_id.empty() && !isCanonicalUuid(m.migration_id)) return fail(Error::InvalidMigrationId);
  if (!m.agent_kind.empty() && !isTakeoverName(m.agent_kind)) return fail(Error::InvalidAgentKind);
  if (!m.adapter_id.empty() && !isTakeoverName(m.adapter_id)) return fail(Error::InvalidAdapterId);
  return {};
}

// Rules for one text field. An absent requested value passes whatever is recorded, so the recorded
// side may hold extra fields. A requested value needs an equal recorded one: absent gives Missing
// and different gives Mismatch.
std::optional<TakeoverOutcome> comparePortableField(std::string_view field, std::string_view requested,
                                                    std::string_view recorded) {
  if (requested.empty()) return std::nullopt;
  if (recorded.empty()) return TakeoverOutcome{TakeoverOutcomeKind::Missing, field, 0, 0};
  if (requested == recorded) return std::nullopt;
  return TakeoverOutcome{TakeoverOutcomeKind::Mismatch, field, 0, 0};
}

// Compares field by field in a fixed order and returns the first failure, so a workspace mismatch
// hides a stale lease. Returns None only for an empty request, and Match when no requested field
// fails.
TakeoverOutcome comparePortableMetadata(const PortableMetadata& requested, const PortableMetadata& recorded) {
  if (requested.empty()) return TakeoverOutcome{TakeoverOutcomeKind::None, {}, 0, 0};
  if (auto f = comparePortableField("workspace_id", requested.workspace_id, recorded.workspace_id)) return *f;
  if (auto f = comparePortableField("replica_id", requested.replica_id, recorded.replica_id)) return *f;
  // Generations are compared by size, and first is always the larger. Requested 7 against recorded
  // 5 gives MetadataStale{7, 5}; requested 5 against recorded 7 gives RequestStale{7, 5}.
  if (requested.lease_generation) {
    if (!recorded.lease_generation) return TakeoverOutcome{TakeoverOutcomeKind::Missing, "lease_generation", 0, 0};
    uint64_t want = *requested.lease_generation;
    uint64_t have = *recorded.lease_generation;
    if (have < want) return TakeoverOutcome{TakeoverOutcomeKind::MetadataStale, {}, want, have};
    if (have > want) return TakeoverOutcome{TakeoverOutcomeKind::RequestStale, {}, have, want};
  }
  if (auto f = comparePortableField("migration_id", requested.migration_id, recorded.migration_id)) return *f;
  if (auto f = comparePortableField("agent_kind", requested.agent_kind, recorded.agent_kind)) return *f;
  if (auto f = comparePortableField("adapter_id", requested.adapter_id, recorded.adapter_id)) return *f;
  return TakeoverOutcome{TakeoverOutcomeKind::Match, {}, 0, 0};
}

// Layout: a version byte, a presence byte, then each present field in bit order. The three ids are
// raw text with no length, the lease is eight bytes from putU64, and agent kind and adapter id
// each follow a one-byte length. The decoder reads each id at the fixed kUuidTextLength, which
// validated metadata satisfies.
Result<std::vector<uint8_t>> encodeTakeoverRequest(const PortableMetadata& m) {
  // A one-byte length prefix cannot express more than 255 bytes, so longer names are refused
  // instead of truncated.
  if (m.agent_kind.size() > kMaxPrefixedLength || m.adapter_id.size() > kMaxPrefixedLength) {
    return fail(Error::ValueTooLong);
  }
  uint8_t presence = 0;
  if (!m.workspace_id.empty()) presence |= kHasWorkspace;
  if (!m.replica_id.empty()) presence |= kHasReplica;
  if (m.lease_generation) presence |= kHasLease;
  if (!m.migration_id.empty()) presence |= kHasMigration;
  if (!m.agent_kind.empty()) presence |= kHasAgentKind;
  if (!m.adapter_id.empty()) presence |= kHasAdapter;
  std::vector<uint8_t> out{kTakeoverFormatVersion, presence};
  if (presence & kHasWorkspace) appendText(out, m.workspace_id);
  if (presence & kHasReplica) appendText(out, m.replica_id);
  if (presence & kHasLease) putU64(out, *m.lease_generation);
  if (presence & kHasMigration) appendText(out, m.migration_id);
  if (presence & kHasAgentKind) {
    out.push_back(static_cast<uint8_t>(m.agent_kind.size()));
    appendText(out, m.agent_kind);
  }
  if (presence & kHasAdapter) {
    out.push_back(static_cast<uint8_t>(m.adapter_id.size()));
    appendText(out, m.adapter_id);
  }
  return out;
}

// Checks structure only: the version, known presence bits, enough bytes for each present field and
// no bytes left over. A payload of just {1, 0} decodes to empty metadata. Content rules are left
// to validatePortableMetadata.
std::optional<PortableMetadata> decodeTakeoverRequest(std::span<const uint8_t> payload) {
  Reader r(payload);
  uint8_t version = 0;
  uint8_t presence = 0;
  if (!r.u8(version) || version != kTakeoverFormatVersion) return std::nullopt;
  if (!r.u8(presence) || presence >= kPresenceLimit) return std::nullopt;
  PortableMetadata m;
  if ((presence & kHasWorkspace) && !r.text(kUuidTextLength, m.workspace_id)) return std::nullopt;
  if ((presence & kHasReplica) && !r.text(kUuidTextLength, m.replica_id)) return std::nullopt;
  if (presence & kHasLease) {
    uint64_t lease = 0;
    if (!r.u64(lease)) return std::nullopt;
    m.lease_generation = lease;
  }
  if ((presence & kHasMigration) && !r.text(kUuidTextLength, m.migration_id)) return std::nullopt;
  if ((presence & kHasAgentKind) && !r.prefixed(m.agent_kind)) return std::nullopt;
  if ((presence & kHasAdapter) && !r.prefixed(m.adapter_id)) return std::nullopt;
  if (!r.atEnd()) return std::nullopt;
  return m;
}

// One reason byte; for the two stale reasons it is followed by first and second as eight bytes
// each, giving 1 or 17 bytes in all.
std::vector<uint8_t> encodeTakeoverRejection(const TakeoverRejection& rejection) {
  std::vector<uint8_t> out{static_cast<uint8_t>(rejection.reason)};
  if (rejection.reason == RejectionReason::MetadataStale || rejection.reason == RejectionReason::RequestStale) {
    putU64(out, rejection.first);
    putU64(out, rejection.second);
  }
  return out;
}

// Accepts exactly the shapes encodeTakeoverRejection produces, where the byte values are the
// RejectionReason numbers. Reasons 1, 2 and 5 stand alone; 3 and 4 carry two numbers at offsets 1
// and 9. Any other length or reason, including 0 and values above 5, yields nullopt.
std::optional<TakeoverRejection> decodeTakeoverRejection(std::span<const uint8_t> payload) {
  if (payload.size() == 1 && (payload[0] == 1 || payload[0] == 2 || payload[0] == 5)) {
    return TakeoverRejection{static_cast<RejectionReason>(payload[0]), 0, 0};
  }
  if (payload.size() == 17 && (payload[0] == 3 || payload[0] == 4)) {
    return TakeoverRejection{static_cast<RejectionReason>(payload[0]), getU64(payload.data() + 1),
                             getU64(payload.data() + 9)};
  }
  return std::nullopt;
}

// Decoding and validation failures both answer Malformed. An empty request compares as None and is
// refused as Missing, the same as an absent field. The stale outcomes pass their generations
// through unchanged.
TakeoverAnswer answerTakeoverRequest(std::span<const uint8_t> request, const PortableMetadata& own) {
  auto reject = [](TakeoverRejection r) {
    return TakeoverAnswer{FrameType::TakeoverRejected, encodeTakeoverRejection(r)};
  };
  auto decoded = decodeTakeoverRequest(request);
  if (!decoded || !validatePortableMetadata(*decoded)) return reject({RejectionReason::Malformed, 0, 0});
  TakeoverOutcome outcome = comparePortableMetadata(*decoded, own);
  switch (outcome.kind) {
    case TakeoverOutcomeKind::Match: return TakeoverAnswer{FrameType::TakeoverAccepted, {}};
    case TakeoverOutcomeKind::None:
    case TakeoverOutcomeKind::Missing: return reject({RejectionReason::Missing, 0, 0});
    case TakeoverOutcomeKind::Mismatch: return reject({RejectionReason::Mismatch, 0, 0});
    case TakeoverOutcomeKind::MetadataStale:
      return reject({RejectionReason::MetadataStale, outcome.first, outcome.second});
    case TakeoverOutcomeKind::RequestStale:
      return reject({RejectionReason::RequestStale, outcome.first, outcome.second});
  }
  // Reached only for a kind value outside the enumerators.
  return reject({RejectionReason::Malformed, 0, 0});
}

// Each reason gets its own line for the message stream. The stale lines label which side each
// number came from, following the first/second convention of comparePortableMetadata.
std::string takeoverRejectionMessage(const TakeoverRejection& r) {
  switch (r.reason) {
    case RejectionReason::Missing: return "orvex-zuza: portable_metadata_missing\n";
    case RejectionReason::Mismatch: return "orvex-zuza: portable_metadata_mismatch\n";
    case RejectionReason::MetadataStale:
      return "orvex-zuza: portable_metadata_stale expected_generation=" + formatUnsigned(r.first) +
             " observed_generation=" + formatUnsigned(r.second) + "\n";
    case RejectionReason::RequestStale:
      return "orvex-zuza: portable_request_stale expected_generation=" + formatUnsigned(r.first) +
             " received_generation=" + formatUnsigned(r.second) + "\n";
    case RejectionReason::Malformed: return "orvex-zuza: portable_metadata_malformed\n";
  }
  // For a reason value outside the enumerators.
  return "orvex-zuza: portable_metadata_malformed\n";
}

Error takeoverRejectionError(RejectionReason reason) {
  switch (reason) {
    case RejectionReason::Missing: return Error::PortableMetadataMissing;
    case RejectionReason::Mismatch: return Error::PortableMetadataMismatch;
    case RejectionReason::MetadataStale: return Error::StalePortableKeeper;
    case RejectionReason::RequestStale: return Error::StalePortableRequest;
    case RejectionReason::Malformed: return Error::PortableMetadataMalformed;
  }
  return Error::PortableMetadataMalformed;
}

// Every exit except acceptance goes through failWith, so the socket is still open after a call
// only on success.
Result<void> clientTakeoverExchange(UniqueFd& socket, const PortableMetadata& metadata, int messageFd) {
  // Writes the message if there is one, ignoring a write failure, then closes the socket before
  // returning the error.
  auto failWith = [&](Error e, std::string_view message = {}) -> Result<void> {
    if (!message.empty()) (void)writeAll(messageFd, message);
    socket.reset();
    return fail(e);
  };
  // Invalid metadata fails before anything is written to the socket.
  if (auto ok = validatePortableMetadata(metadata); !ok) return failWith(ok.error());
  auto request = encodeTakeoverRequest(metadata);
  if (!request) return failWith(request.error());
  if (auto ok = writeFrame(socket.get(), FrameType::PortableTakeover, *request); !ok) return failWith(ok.error());

  pollfd entry{socket.get(), POLLIN, 0};
  // A keeper that stays silent until the timeout yields PortableMetadataUnsupported with its
  // message, not a connection error.
  const int n = pollRetry(&entry, 1, kTakeoverAnswerTimeoutMs);
  // errno is read right after the failed poll, before any other call could change it.
  if (n < 0) return failWith(errno == ENOMEM ? Error::SystemResources : Error::Unexpected);
  if (n == 0) {
    return failWith(Error::PortableMetadataUnsupported,
                    "orvex-zuza: portable takeover metadata is unsupported by the live keeper\n");
  }
  // A null frame inside a successful result means the keeper closed the connection without
  // answering.
  auto frame = readFrame(socket.get());
  if (!frame) return failWith(frame.error());
  if (!*frame) return failWith(Error::PortableTakeoverClosed);
  switch (static_cast<FrameType>((*frame)->type)) {
    // Any payload on an accepted frame is ignored.
    case FrameType::TakeoverAccepted: return {};
    case FrameType::VersionMismatch: return failWith(Error::IncompatibleVersion);
    case FrameType::TakeoverRejected: {
      auto rejection = decodeTakeoverRejection((*frame)->payload);
      if (!rejection) {
        return failWith(Error::InvalidPortableTakeoverRejection,
                        "orvex-zuza: live keeper returned malformed portable takeover rejection\n");
      }
      return failWith(takeoverRejectionError(rejection->reason), takeoverRejectionMessage(*rejection));
    }
    // Any other frame type is treated as an unexpected answer.
    default: return failWith(Error::UnexpectedPortableTakeoverResponse);
  }
}

// Covers the keeper's refusals and an unusable or missing answer. Validation errors,
// IncompatibleVersion, PortableTakeoverClosed and I/O errors return false.
bool isTakeoverRefusal(Error error) {
  switch (error) {
    case Error::PortableMetadataUnsupported:
    case Error::InvalidPortableTakeoverRejection:
    case Error::StalePortableKeeper:
    case Error::StalePortableRequest:
    case Error::PortableMetadataMissing:
    case Error::PortableMetadataMismatch:
    case Error::PortableMetadataMalformed:
    case Error::UnexpectedPortableTakeoverResponse: return true;
    default: return false;
  }
}

// Unlike the keeper's answer, the message names the failing field. A session with no record is
// reported as Missing with the field session_metadata.
std::optional<std::string> ensureRecordedMetadataRefusal(const PortableMetadata& requested,
                                                         const std::optional<PortableMetadata>& recorded) {
  if (requested.empty()) return std::nullopt;
  TakeoverOutcome outcome = recorded ? comparePortableMetadata(requested, *recorded)
                                     : TakeoverOutcome{TakeoverOutcomeKind::Missing, "session_metadata", 0, 0};
  switch (outcome.kind) {
    case TakeoverOutcomeKind::Match: return std::nullopt;
    // Cannot occur here, because comparePortableMetadata returns None only for an empty request,
    // and that case returned above.
    case TakeoverOutcomeKind::None: return std::nullopt;
    case TakeoverOutcomeKind::Missing:
      return "ensure: portable_metadata_missing field=" + std::string(outcome.field) + "\n";
    case TakeoverOutcomeKind::Mismatch:
      return "ensure: portable_metadata_mismatch field=" + std::string(outcome.field) + "\n";
    case TakeoverOutcomeKind::MetadataStale:
      return "ensure: portable_metadata_stale expected_generation=" + formatUnsigned(outcome.first) +
             " observed_generation=" + formatUnsigned(outcome.second) + "\n";
    case TakeoverOutcomeKind::RequestStale:
      return "ensure: portable_request_stale expected_generation=" + formatUnsigned(outcome.first) +
             " received_generation=" + formatUnsigned(outcome.second) + "\n";
  }
  return std::nullopt;
}

}  // namespace orvex::zuza
