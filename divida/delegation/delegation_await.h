// delegation.await: a working parent run says it waits on a set of its
// delegations, counted by one join policy. The join is created with the
// outcome of its first evaluation (members past a deadline expire first):
// while it is pending the parent waits on delegation; one impossible at
// once fails the parent; one already satisfied or fire-and-forget leaves it
// working. One receipt per idempotency key: a repeat answers the join as it
// now stands, replayed; another request under the key is refused.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/delegation/join_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

// The params of delegation.await, in the order of its digest text.
struct DelegationAwaitParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string parentRunId;
  std::uint64_t parentRunGeneration = 0;
  std::vector<std::string> delegationIds;
  JoinPolicy joinPolicy = JoinPolicy::All;
  std::uint32_t quorumRequired = 0;
  std::optional<std::int64_t> deadlineMs;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = DelegationAwaitParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("parent_run_id", &P::parentRunId),
        required("parent_run_generation", &P::parentRunGeneration),
        required("delegation_ids", &P::delegationIds),
        required("join_policy", &P::joinPolicy),
        defaulted("quorum_required", &P::quorumRequired),
        defaulted("deadline_ms", &P::deadlineMs),
        required("idempotency_key", &P::idempotencyKey),
    };
  }
  bool operator==(const DelegationAwaitParams&) const = default;
};

// The event of a new join says its first outcome.
std::string_view joinCreatedSummary(JoinOutcome outcome);

// SHA-256 (lowercase hex) of the params' compact text, a null deadline
// left out.
std::string delegationAwaitDigest(const DelegationAwaitParams& params);

struct DelegationAwaitResult {
  DelegationJoin join;
  bool replayed = false;
};

// DurabilityUnavailable, InvalidIdempotencyKey, InvalidDelegationJoin,
// IdempotencyConflict, CorruptStore, UnknownRun, StaleRunGeneration,
// InvalidDelegationParentState (the parent is not working), StoreFull,
// DelegationAlreadyJoined, UnknownDelegation, DelegationParentMismatch,
// DelegationJoinPolicyMismatch, DelegationJoinIdentityConflict, the
// evaluation's and the summary's errors. The state is as it was after any.
Result<DelegationAwaitResult> awaitDelegations(DurableState& state, const DelegationAwaitParams& params,
                                               std::int64_t nowMs);

// {"join":...,"replayed":...}, absent keys left out.
void writeDelegationAwaitResult(json::Writer& w, const DelegationAwaitResult& result);

}  // namespace orvex::divida
