// The protocol windows the daemon waits out, as its environment sets them:
// a deployment whose terminals or agents answer slower or faster than the
// defaults assume sets another length, and so does a test that must see
// what happens after a window without sitting through the default one.
//
//   ORVEX_DIVIDA_RESTART_WINDOW_MS        how long a run that was working on
//       a kept terminal when the daemon stopped waits, after the restart,
//       for `run.reattach` before it is lost (default 30000; 1000..3600000)
//   ORVEX_DIVIDA_CANCEL_CONFIRMATION_MS   how long an agent has to confirm
//       a session/cancel before it is ended (default 30000; 1000..3600000)
//   ORVEX_DIVIDA_KEEPALIVE_SECONDS        the event stream's keepalive
//       interval, as `events.subscribe` announces it (default 15; 1..300)
//
// A value is decimal digits only. Start-up reads the variables once, before
// it touches the state directory, and refuses a value that is not a whole
// number within its bounds.
//
// protocolWindowsFrom is pure and thread-safe; start-up puts the windows into
// the daemon's context (applyProtocolWindows, daemon_context.h).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "divida/runs/event_subscription.h"
#include "divida/runtime/acp_process_client.h"

namespace orvex::divida {

// By default a run that was working on a kept terminal when the daemon
// stopped waits this long after the restart for the terminal to be
// reattached.
inline constexpr std::int64_t kRestartReconciliationWindowMs = 30'000;

struct ProtocolWindows {
  std::int64_t restartReconciliationMs = kRestartReconciliationWindowMs;
  std::int64_t cancellationConfirmationMs = kCancellationConfirmationTimeoutMs;
  std::int64_t keepaliveIntervalSeconds = kKeepaliveIntervalMs / 1000;
};

// One variable: its name, the window it sets and that window's bounds.
struct ProtocolWindowSetting {
  std::string_view variable;
  std::int64_t ProtocolWindows::*window;
  std::int64_t min;
  std::int64_t max;
};

inline constexpr ProtocolWindowSetting kProtocolWindowSettings[] = {
    {"ORVEX_DIVIDA_RESTART_WINDOW_MS", &ProtocolWindows::restartReconciliationMs, 1'000, 3'600'000},
    {"ORVEX_DIVIDA_CANCEL_CONFIRMATION_MS", &ProtocolWindows::cancellationConfirmationMs, 1'000, 3'600'000},
    {"ORVEX_DIVIDA_KEEPALIVE_SECONDS", &ProtocolWindows::keepaliveIntervalSeconds, 1, 300},
};

// The windows from `environment` ("NAME=value" entries; the first entry of
// a name counts, as for getenv). A refused value gives the sentence that
// says why, e.g. "ORVEX_DIVIDA_KEEPALIVE_SECONDS must be a whole number
// from 1 to 300".
std::expected<ProtocolWindows, std::string> protocolWindowsFrom(std::span<const std::string> environment);

}  // namespace orvex::divida
