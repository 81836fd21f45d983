// Method arms: each method's own part of a request, between the
// dispatcher's common steps. An arm decodes its params (params.h), makes the
// method's checks, calls the owning subsystem's handler and writes the result
// value; the dispatcher has already taken the state lock, read the clock,
// checked the method and the store's durability, and it wraps what the arm
// writes in the response envelope.
//
// Adding a method means writing its arm and adding one entry to the arm
// table (arm_table.cpp).
//
// Arms run on the serve loop's thread with the state lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/records/record_writer.h"
#include "divida/api/error_map.h"
#include "divida/daemon/daemon_context.h"
#include "divida/base/error.h"

namespace orvex::divida {

struct MethodRequest {
  DaemonContext& context;
  const json::Value& params;  // an object (the envelope has checked)
  std::int64_t nowMs;         // the request time, read once
};

// Success: the arm has written exactly one JSON value, the result, into the
// writer it was given. Failure: the error to answer; whatever the arm wrote
// is dropped.
using ArmResult = std::expected<void, RpcCode>;
using MethodArm = ArmResult (*)(const MethodRequest& request, json::Writer& result);

// A handler's named error, answered through the error code map.
inline std::unexpected<RpcCode> armError(Error error) { return std::unexpected(rpcCodeFor(error)); }

// A result of one record under its name ({"task": {...}}), its absent
// optional members left out.
template <typename R>
void writeRecordResult(json::Writer& w, std::string_view key, const R& record) {
  w.beginObject();
  w.key(key);
  records::writeRecord(w, record, records::AbsentKeys::Omitted);
  w.endObject();
}
// A code the arm decides itself (its own checks, its method-specific texts).
inline std::unexpected<RpcCode> armError(RpcCode code) { return std::unexpected(code); }

struct ArmEntry {
  std::string_view method;
  MethodArm arm;
};

// Every method that has an arm.
std::span<const ArmEntry> methodArms();

// The arm of `method` by exact name, or nullptr when no arm takes it.
MethodArm findMethodArm(std::string_view method);

}  // namespace orvex::divida
