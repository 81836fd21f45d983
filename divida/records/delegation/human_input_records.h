// The human input request record: a question with a short, fixed list of
// answers that a run put to a person, and how it ended (answered, cancelled
// or expired). The run waits for the user while the request is pending.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/records/fields.h"

namespace orvex::divida {

// Declaration order is stored. Every state but Pending is final.
enum class HumanInputState : std::uint8_t { Pending, Answered, Cancelled, Expired };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::HumanInputState> {
  static constexpr std::array<std::string_view, 4> names{"pending", "answered", "cancelled", "expired"};
};

}  // namespace orvex::records

namespace orvex::divida {

// schema_json holds a JSON document as text; the record never parses it.
// The answer (selected option, actor, continuation run) is present only
// once the request is answered.
struct HumanInputRequest {
  std::string id;
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string policyDigest;
  std::string schemaJson;
  std::string schemaDigest;
  std::string prompt;
  std::vector<std::string> options;
  std::string payloadDigest;
  HumanInputState state = HumanInputState::Pending;
  std::optional<std::string> selectedOption;
  std::optional<std::string> actor;
  std::int64_t requestedAtMs = 0;
  std::optional<std::int64_t> resolvedAtMs;
  std::optional<std::int64_t> expiresAtMs;
  std::optional<std::string> continuationRunId;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using H = HumanInputRequest;
    return records::FieldTable{
        required("id", &H::id),
        required("run_id", &H::runId),
        required("run_generation", &H::runGeneration),
        required("runtime_session_id", &H::runtimeSessionId),
        required("process_instance_id", &H::processInstanceId),
        required("policy_digest", &H::policyDigest),
        required("schema_json", &H::schemaJson),
        required("schema_digest", &H::schemaDigest),
        required("prompt", &H::prompt),
        required("options", &H::options),
        required("payload_digest", &H::payloadDigest),
        required("state", &H::state),
        defaulted("selected_option", &H::selectedOption),
        defaulted("actor", &H::actor),
        required("requested_at_ms", &H::requestedAtMs),
        defaulted("resolved_at_ms", &H::resolvedAtMs),
        defaulted("expires_at_ms", &H::expiresAtMs),
        defaulted("continuation_run_id", &H::continuationRunId),
    };
  }
  bool operator==(const HumanInputRequest&) const = default;
};

}  // namespace orvex::divida
