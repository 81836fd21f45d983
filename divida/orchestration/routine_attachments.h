// Routine attachment revisions as clients store and read them: storing a
// revision, always disabled, together with its routine state under an
// idempotency key (a repeat of the key or of the stored revision answers the
// stored one as replayed, an older revision or other content under a stored
// revision is refused), and the list of revisions, states and firings.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/orchestration/routine_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kRoutineAttachmentAddedSummary = "routine attachment added disabled";

// Records of each kind per routine.list answer; there is no cursor.
inline constexpr std::uint32_t kDefaultRoutineListPage = 100;
inline constexpr std::uint32_t kMaxRoutineListPage = 100;

// SHA-256 (lowercase hex) of the compact text with absent keys left out:
// every field takes part, created_at_ms included.
std::string digestRoutineAttachment(const RoutineAttachment& attachment);

struct RoutineAttachmentApplyResult {
  RoutineAttachment attachment;
  RoutineState state;
  bool replayed = false;
};

// Stores `record` with a new disabled state (generation 1), a receipt for
// `idempotencyKey` and one event, or answers the stored revision and its
// state as replayed: for a key already used for this content (nothing
// changes), or for the content of the latest stored revision under a new
// key (the key's receipt is added and committed, no event). The workflow
// attachment revision it names must exist and offer routine attachments;
// whether it is enabled does not matter here. DurabilityUnavailable,
// InvalidIdempotencyKey, the record check's errors, UnknownWorkflowAttachment,
// WorkflowTriggerDenied, IdempotencyConflict, CorruptStore,
// StaleRoutineAttachmentRevision, RoutineAttachmentRevisionConflict,
// StoreFull, OutOfMemory, or the commit's error. Any failure before the
// commit leaves the state as it was.
Result<RoutineAttachmentApplyResult> applyRoutineAttachment(DurableState& state, std::string_view idempotencyKey,
                                                            const RoutineAttachment& record, std::int64_t nowMs);

// {"attachment":...,"state":...,"replayed":...}, absent keys left out.
void writeRoutineAttachmentResult(json::Writer& w, const RoutineAttachmentApplyResult& result);

// The params of routine.list: the protocol pair, how many of each kind to
// answer, and an optional routine attachment id to filter on.
struct RoutineListQuery {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::uint32_t maximumRecords = kDefaultRoutineListPage;
  std::optional<std::string> routineAttachmentId;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using Q = RoutineListQuery;
    return records::FieldTable{
        required("protocol_major", &Q::protocolMajor),
        required("protocol_minor", &Q::protocolMinor),
        defaulted("maximum_records", &Q::maximumRecords),
        defaulted("routine_attachment_id", &Q::routineAttachmentId),
    };
  }
  bool operator==(const RoutineListQuery&) const = default;
};

// maximum_records within 1..kMaxRoutineListPage and the filter, when given,
// a canonical id. The protocol pair is the caller's.
bool validateRoutineListQuery(const RoutineListQuery& query);

// {"attachments":[...],"states":[...],"firings":[...]}: each list in stored
// order, filtered on the routine attachment id when one is given, and cut at
// maximum_records on its own; absent keys left out.
void writeRoutineListResult(json::Writer& w, const StateSections& state, const RoutineListQuery& query);

}  // namespace orvex::divida
