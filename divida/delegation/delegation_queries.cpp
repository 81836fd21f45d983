/*
 * Checks list parameters, picks the delegations and joins that match them, and writes get and list
 * results as JSON. listDelegations returns pointers into the given state sections, so a listing
 * must be written before those sections change.
 */
#include "divida/delegation/delegation_queries.h"

#include "common/records/record_writer.h"
#include "common/uuid.h"

namespace orvex::divida {

bool validateDelegationListParams(const DelegationListParams& params) {
  // The record limit must lie from 1 up to kMaxDelegationListRecords; an optional id filter, when
  // given, must be a UUID.
  return params.maximumRecords >= 1 && params.maximumRecords <= kMaxDelegationListRecords &&
         (!params.parentRunId || isUuid(*params.parentRunId)) &&
         (!params.destinationRoomId || isUuid(*params.destinationRoomId));
}

DelegationListing listDelegations(const StateSections& state, const DelegationListParams& params) {
  DelegationListing out;
  for (const Delegation& d : state.delegations) {
    // Each list is capped on its own at maximumRecords, taking the first matches in stored order.
    if (out.delegations.size() == params.maximumRecords) break;
    if (params.parentRunId && d.parentRunId != *params.parentRunId) continue;
    if (params.destinationRoomId && d.destinationRoomId != *params.destinationRoomId) continue;
    if (params.state && d.state != *params.state) continue;
    out.delegations.push_back(&d);
  }
  // Joins are filtered by parent run only; the room and state filters do not apply to them.
  for (const DelegationJoin& j : state.delegationJoins) {
    if (out.joins.size() == params.maximumRecords) break;
    if (params.parentRunId && j.parentRunId != *params.parentRunId) continue;
    out.joins.push_back(&j);
  }
  return out;
}

void writeDelegationGetResult(json::Writer& w, const Delegation& delegation) {
  w.beginObject();
  w.key("delegation");
  // Fields the record does not hold are left out of the object.
  records::writeRecord(w, delegation, records::AbsentKeys::Omitted);
  w.endObject();
}

void writeDelegationListResult(json::Writer& w, const DelegationListing& listing) {
  w.beginObject();
  w.key("delegations");
  w.beginArray();
  for (const Delegation* d : listing.delegations) records::writeRecord(w, *d, records::AbsentKeys::Omitted);
  w.endArray();
  w.key("joins");
  w.beginArray();
  for (const DelegationJoin* j : listing.joins) records::writeRecord(w, *j, records::AbsentKeys::Omitted);
  w.endArray();
  w.endObject();
}

}  // namespace orvex::divida
