// The execution pump: once per service tick, each execution runtime's agent
// is read, its overdue cancellation and permission deliveries expire, and
// what it reported is relayed to the execution subscription. Permission
// requests reach the coordinating side only when the launch's policy could
// allow them; the others are refused on the spot. A runtime whose agent is
// gone, or whose relay failed, pushes one loss notice and leaves the table.
//
// The relay stops while the outbound queue is full and goes on in a later
// tick, so a burst larger than the queue is delayed, never lost.
//
// Not thread-safe: serve loop thread, state lock held.
#pragma once

#include <cstddef>

#include "divida/base/io.h"
#include "divida/execution/execution_runtime.h"

namespace orvex::divida {

// Lines read from one agent in one tick, at most.
inline constexpr std::size_t kMaxExecutionLinesPerTick = 64;
// Observations left waiting on a runtime's session beyond which its agent
// is not read further this tick (the relay is behind).
inline constexpr std::size_t kMaxExecutionBacklog = 128;
// How long one tick waits for an agent's lines, at most.
inline constexpr std::int64_t kExecutionReadMs = 2;

inline constexpr std::string_view kLossPumpFailed = "runtime_execution_pump_failed";
inline constexpr std::string_view kLossCancellationExpiryFailed = "runtime_cancellation_expiry_failed";
inline constexpr std::string_view kLossRelayFailed = "runtime_observation_relay_failed";
inline constexpr std::string_view kLossPromptResponseFailed = "runtime_prompt_response_failed";
inline constexpr std::string_view kLossPermissionExpiryFailed = "runtime_permission_expiry_failed";
inline constexpr std::string_view kLossPermissionDeliveryExpired = "runtime_permission_delivery_expired";
inline constexpr std::string_view kLossProcessLost = "runtime_process_lost";

void pumpExecutionRuntimes(ExecutionRuntimeTable& table, Io& io);

}  // namespace orvex::divida
