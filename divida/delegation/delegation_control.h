// delegation.bind_children and delegation.cancel: the two requests that
// change one existing delegation and answer it with its join and its parent
// run. Binding attaches the child tasks and runs that carry the delegation
// out, once and for good, and moves the delegation straight to the state
// its children give it; cancelling moves it to cancelled. Both judge the
// delegation's join again in the same change and keep one receipt per
// idempotency key: a repeat answers the records as they now stand,
// replayed; binding the same children again under a new key, or cancelling
// a cancelled delegation, also answers replayed.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/delegation/join_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kChildSetBoundSummary = "delegation child set bound";
inline constexpr std::size_t kMaxCancellationReasonBytes = 4096;
inline constexpr std::size_t kMaxBoundChildren = 64;

// The params of each request, in the order of its digest text.
struct DelegationBindChildrenParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string delegationId;
  std::vector<std::string> childTaskIds;
  std::vector<std::string> childRunIds;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::required;
    using P = DelegationBindChildrenParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor), required("protocol_minor", &P::protocolMinor),
        required("delegation_id", &P::delegationId),   required("child_task_ids", &P::childTaskIds),
        required("child_run_ids", &P::childRunIds),    required("idempotency_key", &P::idempotencyKey),
    };
  }
  bool operator==(const DelegationBindChildrenParams&) const = default;
};

struct DelegationCancelParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string delegationId;
  std::string reason;  // checked and hashed, stored nowhere
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::required;
    using P = DelegationCancelParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor), required("protocol_minor", &P::protocolMinor),
        required("delegation_id", &P::delegationId),   required("reason", &P::reason),
        required("idempotency_key", &P::idempotencyKey),
    };
  }
  bool operator==(const DelegationCancelParams&) const = default;
};

std::string delegationBindChildrenDigest(const DelegationBindChildrenParams& params);
std::string delegationCancelDigest(const DelegationCancelParams& params);

struct DelegationChangeResult {
  Delegation delegation;
  std::optional<DelegationJoin> join;
  std::optional<Run> parentRun;
  bool replayed = false;
};

// DurabilityUnavailable, InvalidIdempotencyKey, InvalidDelegationChildren,
// IdempotencyConflict, CorruptStore, UnknownDelegation,
// DelegationChildSetConflict, StoreFull, DelegationTerminalImmutable,
// UnknownTask, UnknownRun, DelegationChildMismatch,
// MissingCredentialBinding, DelegationCredentialMismatch, then the join
// re-evaluation's errors. The state is as it was after any.
Result<DelegationChangeResult> bindDelegationChildren(DurableState& state, const DelegationBindChildrenParams& params,
                                                      std::int64_t nowMs);

// DurabilityUnavailable, InvalidIdempotencyKey, InvalidDelegationCancellation,
// IdempotencyConflict, CorruptStore, then transitionDelegation's errors.
Result<DelegationChangeResult> cancelDelegation(DurableState& state, const DelegationCancelParams& params,
                                                std::int64_t nowMs);

// {"delegation":...,"join":...,"parent_run":...,"replayed":...}, the join
// and the run left out when absent, absent keys left out at every level.
void writeDelegationChangeResult(json::Writer& w, const DelegationChangeResult& result);

}  // namespace orvex::divida
