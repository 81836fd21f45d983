// The params of task.submit: the protocol pair, the idempotency key, the
// submitted task and the terminal session the first run may be bound to,
// read by the daemon's request rules.
//
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "common/records/fields.h"
#include "divida/api/error_map.h"
#include "divida/runs/task_submission.h"

namespace orvex::divida {

struct TaskSubmitParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string idempotencyKey;
  SubmittedTask task;
  std::optional<std::string> zuzaSessionId;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = TaskSubmitParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("idempotency_key", &P::idempotencyKey),
        required("task", &P::task),
        defaulted("zuza_session_id", &P::zuzaSessionId),
    };
  }
  bool operator==(const TaskSubmitParams&) const = default;
};

// Decodes the params and checks the protocol pair, then the form of a given
// terminal session id; every fault is -32602 "invalid_parameters" but a
// protocol pair outside the supported one (-32001).
std::expected<TaskSubmitParams, RpcCode> readTaskSubmitParams(const json::Value& params);

}  // namespace orvex::divida
