// The daemon's periodic background work, driven by the serve loop once per
// cycle (at least every 10 ms while input is idle, and between input
// lines). One pass, under the state lock it takes itself:
//   1. the agent pool: idle processes expired, then each pooled agent read
//      (one line at most), what it reported applied, parked processes taken
//      back, expired permission requests answered, lost processes recorded
//      and dropped from the pool; then, in turn, the agents with more lines
//      waiting are read again until none has or the deadline passes; this
//      step alone stops at the deadline;
//   2. reconciling runs whose restart reconciliation window has passed
//      become lost;
//   3. a store that lost durability, or a wall clock before 1970, ends the
//      pass with an error;
//   4. the orchestration reconciliation pass (orchestration_reconciliation.h):
//      deadlines, cancellations carried down, delegations and workflow
//      steps reconciled, join continuations queued and scheduled;
//   5. new events are flushed to the event subscription.
// A failure tied to one agent or one record ends that agent or skips that
// record for this pass; only DurabilityUnavailable, OutOfMemory and a clock before
// 1970 are returned, and an error ends the serve loop.
//
// Called on the serve loop's thread only (it owns every agent process),
// never with the output lock held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "divida/daemon/daemon_context.h"
#include "divida/base/error.h"
#include "divida/runtime/agent_pool.h"

namespace orvex::divida {

// How long one tick may pump after it starts; the serve loop passes its
// monotonic time plus this as the deadline.
inline constexpr std::uint64_t kServiceTickBudgetMs = 4;
// One read of a pooled agent waits at most this long.
inline constexpr std::int64_t kPoolAgentReadMs = 1;
inline constexpr std::string_view kRestartWindowExpiredSummary =
    "restart reconciliation window expired before terminal reattachment";

// What the serve loop waits on besides its input: the output pipes of the
// pooled agents, so a pass runs as soon as an agent writes, and whether an
// agent already has a whole line buffered (the next pass is then due at
// once). Takes the state lock.
struct AgentWakeSources {
  std::array<int, kMaxPoolEntries + kMaxExecutionRuntimes> fds{};
  std::size_t count = 0;
  bool lineBuffered = false;
};
AgentWakeSources agentWakeSources(DaemonContext& context);

// `deadlineMs` is on the monotonic clock, in milliseconds.
Result<void> serviceTick(DaemonContext& context, std::uint64_t deadlineMs);

}  // namespace orvex::divida
