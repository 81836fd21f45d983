#include "divida/api/methods/client_records.h"

#include <span>
#include <string>
#include <string_view>

#include "common/records/record_writer.h"
#include "divida/api/params.h"
#include "divida/orchestration/client_records.h"
#include "divida/records/event_validation.h"
#include "divida/records/orchestration/client_record_validation.h"

namespace orvex::divida {
namespace {

// A record that fails its check is answered with these, whatever the reason.
inline constexpr RpcCode kInvalidCrew{-32602, "invalid_crew"};
inline constexpr RpcCode kInvalidTrigger{-32602, "invalid_trigger"};
inline constexpr RpcCode kInvalidHandoff{-32602, "invalid_handoff"};

// Decodes, checks and stores the record, then answers {"<key>": record}
// with the record as sent (absent keys left out).
template <class Record>
ArmResult applyRecord(const MethodRequest& request, json::Writer& result, bool (*valid)(const Record&),
                      RpcCode invalid, Result<void> (*apply)(DurableState&, const Record&), std::string_view key) {
  auto params = decodeCheckedParams<RecordApplyParams<Record>>(request.params);
  if (!params) return armError(params.error());
  // Ids that the record's event could not carry are as invalid as a
  // broken limit: the stored state must load again.
  if (!valid(params->record) || !validateEventPayload(EventChange{params->record})) return armError(invalid);
  if (auto applied = apply(*request.context.state, params->record); !applied) return armError(applied.error());
  result.beginObject();
  result.key(key);
  records::writeRecord(result, params->record, records::AbsentKeys::Omitted);
  result.endObject();
  return {};
}

// {"<key>":[...]}, the newest stored records.
template <class Record>
ArmResult listRecords(const MethodRequest& request, json::Writer& result, std::span<const Record> stored,
                      std::string_view key) {
  auto params = decodeCheckedParams<ProtocolParams>(request.params);
  if (!params) return armError(params.error());
  writeNewestRecords(result, key, stored, kMaxListedClientRecords);
  return {};
}

}  // namespace

ArmResult crewApplyArm(const MethodRequest& request, json::Writer& result) {
  return applyRecord<Crew>(request, result, crewWithinLimits, kInvalidCrew, applyCrew, "crew");
}

ArmResult crewListArm(const MethodRequest& request, json::Writer& result) {
  return listRecords<Crew>(request, result, request.context.state->crews, "crews");
}

ArmResult triggerApplyArm(const MethodRequest& request, json::Writer& result) {
  return applyRecord<Trigger>(request, result, validateTrigger, kInvalidTrigger, applyTrigger, "trigger");
}

ArmResult triggerListArm(const MethodRequest& request, json::Writer& result) {
  return listRecords<Trigger>(request, result, request.context.state->triggers, "triggers");
}

ArmResult handoffApplyArm(const MethodRequest& request, json::Writer& result) {
  return applyRecord<Handoff>(request, result, validateHandoff, kInvalidHandoff, applyHandoff, "handoff");
}

}  // namespace orvex::divida
