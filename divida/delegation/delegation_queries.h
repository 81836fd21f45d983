// The read-only delegation queries: one delegation by id, and the
// delegations that pass optional filters together with the joins of a
// parent run (or of the whole state), each list the oldest first and cut
// at a bound. Nothing is changed, no receipt, no event.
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
#include "divida/records/delegation/delegation_records.h"
#include "divida/records/delegation/join_records.h"
#include "divida/state/state_sections.h"

namespace orvex::divida {

// The most records of each kind one list answers, and its default. The
// list has no cursor: later matches cannot be reached.
inline constexpr std::uint32_t kMaxDelegationListRecords = 100;

struct DelegationGetParams {
  std::string id;
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;

  static constexpr auto fields() {
    using records::required;
    using P = DelegationGetParams;
    return records::FieldTable{
        required("id", &P::id),
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
    };
  }
  bool operator==(const DelegationGetParams&) const = default;
};

// A filter given as null filters nothing. maximum_records given as null is
// refused by the method, not here.
struct DelegationListParams {
  std::optional<std::string> parentRunId;
  std::optional<std::string> destinationRoomId;
  std::optional<DelegationState> state;
  std::uint32_t maximumRecords = kMaxDelegationListRecords;
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = DelegationListParams;
    return records::FieldTable{
        defaulted("parent_run_id", &P::parentRunId),
        defaulted("destination_room_id", &P::destinationRoomId),
        defaulted("state", &P::state),
        defaulted("maximum_records", &P::maximumRecords),
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
    };
  }
  bool operator==(const DelegationListParams&) const = default;
};

// Whether the list's bound and id filters hold (InvalidParameters-worthy
// otherwise): maximum_records 1 to 100, each given id canonical.
bool validateDelegationListParams(const DelegationListParams& params);

// The selection, pointers into `state`'s lists: valid until they change.
struct DelegationListing {
  std::vector<const Delegation*> delegations;
  std::vector<const DelegationJoin*> joins;
};

// The first maximum_records delegations passing every given filter, and
// the first maximum_records joins of the parent run filter (every join
// without one): the state and room filters never apply to joins.
DelegationListing listDelegations(const StateSections& state, const DelegationListParams& params);

// {"delegation":...}
void writeDelegationGetResult(json::Writer& w, const Delegation& delegation);
// {"delegations":[...],"joins":[...]}, absent keys left out.
void writeDelegationListResult(json::Writer& w, const DelegationListing& listing);

}  // namespace orvex::divida
