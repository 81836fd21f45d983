// The delegation join record: 1 to 64 delegations of one parent run whose
// outcome decides when the waiting parent may go on, with the members found
// terminal and successful at the last evaluation and the continuation a
// satisfied join asks for.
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
#include "divida/records/delegation/delegation_records.h"

namespace orvex::divida {

// Declaration order is stored. Only Pending is unsettled.
enum class JoinOutcome : std::uint8_t { Pending, Satisfied, Impossible, FireAndForget, Cancelled };

// Where the continuation run of a satisfied join stands; every other
// outcome keeps NotRequired.
enum class ContinuationState : std::uint8_t { NotRequired, Pending, Delivered, Queued, Failed };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::JoinOutcome> {
  static constexpr std::array<std::string_view, 5> names{"pending", "satisfied", "impossible", "fire_and_forget",
                                                         "cancelled"};
};

template <>
struct EnumNames<divida::ContinuationState> {
  static constexpr std::array<std::string_view, 5> names{"not_required", "pending", "delivered", "queued",
                                                         "failed"};
};

}  // namespace orvex::records

namespace orvex::divida {

struct DelegationJoin {
  std::string id;
  std::string parentRunId;
  std::uint64_t parentRunGeneration = 0;
  std::vector<std::string> delegationIds;
  JoinPolicy policy = JoinPolicy::All;
  std::uint32_t quorumRequired = 0;
  std::vector<std::string> terminalDelegationIds;
  std::vector<std::string> successfulDelegationIds;
  std::optional<std::int64_t> deadlineMs;
  JoinOutcome outcome = JoinOutcome::Pending;
  std::string continuationId;
  ContinuationState continuationState = ContinuationState::NotRequired;
  std::optional<std::string> continuationRunId;
  std::optional<std::string> resultSummary;
  std::optional<std::int64_t> completedAtMs;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using J = DelegationJoin;
    return records::FieldTable{
        required("id", &J::id),
        required("parent_run_id", &J::parentRunId),
        required("parent_run_generation", &J::parentRunGeneration),
        required("delegation_ids", &J::delegationIds),
        required("policy", &J::policy),
        defaulted("quorum_required", &J::quorumRequired),
        defaulted("terminal_delegation_ids", &J::terminalDelegationIds),
        defaulted("successful_delegation_ids", &J::successfulDelegationIds),
        defaulted("deadline_ms", &J::deadlineMs),
        required("outcome", &J::outcome),
        required("continuation_id", &J::continuationId),
        defaulted("continuation_state", &J::continuationState),
        defaulted("continuation_run_id", &J::continuationRunId),
        defaulted("result_summary", &J::resultSummary),
        defaulted("completed_at_ms", &J::completedAtMs),
    };
  }
  bool operator==(const DelegationJoin&) const = default;
};

}  // namespace orvex::divida
