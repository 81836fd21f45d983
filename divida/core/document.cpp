/*
 * Serializes the durable state as one JSON object by pairing each value, in turn, with the next
 * name from kDocumentKeys. The loader looks keys up in that same table, so the order of calls here
 * must match the table's order.
 */
#include "divida/core/document.h"

#include <cassert>

#include "common/json/writer.h"
#include "common/records/record_writer.h"

namespace orvex::divida {

void writeStateDocument(const DurableState& state, std::uint64_t snapshotVersion, std::string& out) {
  using records::writeValue;
  json::Writer w(out);
  // keyIndex advances once per key() call, so the Nth value written lands under kDocumentKeys[N].
  // Adding a value without adding its name shifts every later key.
  std::size_t keyIndex = 0;
  // Keys come from kDocumentKeys so the order lives in one place.
  auto key = [&] { w.key(kDocumentKeys[keyIndex++]); };

  w.beginObject();
  key(); w.uinteger(kStoreSchemaMajor);
  key(); w.text(state.installationId);
  // The version comes from the caller rather than from the state.
  key(); w.uinteger(snapshotVersion);
  key(); w.uinteger(state.nextEventSequence);
  key(); writeValue(w, state.tasks);
  key(); writeValue(w, state.runs);
  key(); writeValue(w, state.events);
  key(); writeValue(w, state.approvals);
  key(); writeValue(w, state.artifacts);
  key(); writeValue(w, state.triggers);
  key(); writeValue(w, state.handoffs);
  key(); writeValue(w, state.crews);
  key(); writeValue(w, state.workflowDefinitions);
  key(); writeValue(w, state.workflowRuns);
  key(); writeValue(w, state.workflowAttachments);
  key(); writeValue(w, state.workflowStepRuns);
  key(); writeValue(w, state.routineAttachments);
  key(); writeValue(w, state.routineStates);
  key(); writeValue(w, state.routineFirings);
  key(); writeValue(w, state.delegations);
  key(); writeValue(w, state.delegationJoins);
  key(); writeValue(w, state.humanInputRequests);
  key(); writeValue(w, state.runtimeSessions);
  key(); writeValue(w, state.runtimeMessages);
  key(); writeValue(w, state.runtimeMessageMutations);
  key(); writeValue(w, state.executionDiagnostics);
  key(); writeValue(w, state.idempotency);
  key(); writeValue(w, state.orchestrationReceipts);
  key(); w.uinteger(state.nextCredentialBindingSequence);
  key(); w.uinteger(state.nextUsageSequence);
  key(); writeValue(w, state.credentialBindings);
  key(); writeValue(w, state.usageRecords);
  key(); writeValue(w, state.credentialBindingIdempotency);
  key(); writeValue(w, state.usageIdempotency);
  // The constant is written, not a state field. A loader that sees a larger value refuses the
  // document; one that sees a smaller value resets the event stream.
  key(); w.uinteger(kEventSchemaVersion);
  key(); w.text(state.streamEpoch);
  w.endObject();
  // Holds only when exactly 36 values were written, one per table entry. In debug builds it fires
  // if a key() call is added or dropped without the table changing.
  assert(keyIndex == kDocumentKeys.size());
}

}  // namespace orvex::divida
