// The commands that act on a task or run after submission: cancelling a
// task's latest run, retrying a task with a new run generation, reattaching
// a run to its kept terminal after a restart, and recording how a
// terminal-bound agent finished its run. Each validates first and leaves
// the state as it was when it refuses; run moves go through transitionRun
// except the cancellation, which writes the run and task states itself.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/records/fields.h"
#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/records/runs/records.h"
#include "divida/runs/scheduler.h"
#include "divida/runs/task_submission.h"

namespace orvex::divida {

inline constexpr std::size_t kMaxCompletionSummaryBytes = 4096;
inline constexpr std::size_t kMaxTerminalResponseBytes = 16384;
inline constexpr std::size_t kMaxRunsForRetry = 4096;
inline constexpr std::string_view kRetryQueuedSummary = "new run generation queued";
inline constexpr std::string_view kCancellationIntentSummary = "cancellation intent persisted";
inline constexpr std::string_view kCancelledByParentSummary = "cancelled by canonical parent request";
inline constexpr std::string_view kTerminalReattachedSummary = "coding-agent terminal reattached after restart";

// How a terminal-bound agent says its run ended. Declaration order is part
// of the format.
enum class RunOutcome : std::uint8_t { Succeeded, Failed, Cancelled };

}  // namespace orvex::divida

namespace orvex::records {
template <>
struct EnumNames<divida::RunOutcome> {
  static constexpr std::array<std::string_view, 3> names{"succeeded", "failed", "cancelled"};
};
}  // namespace orvex::records

namespace orvex::divida {

RunState runStateForOutcome(RunOutcome outcome);

// The runtime session id under which a kept terminal's messages are
// recorded: its 32 hex digits grouped 8-4-4-4-12 with hyphens.
std::string terminalRuntimeSessionId(std::string_view zuzaSessionId);

// Finishes the run's slot when it is still queued; leaves any other slot,
// and a missing one, alone.
void dropQueuedSlot(Scheduler& scheduler, std::string_view runId);

// Cancels task `taskId`'s latest run: a run that never started (queued,
// admitted, waiting_on_delegation) ends cancelled at once together with its
// task, any other live run becomes cancelling. What the run waits on is
// settled with it: its pending human input request is cancelled, its
// pending delegation join cancelled (a satisfied one's continuation, not
// yet queued, failed), and its open delegations that go with it are
// cancelled. One "cancellation" event,
// one commit. DurabilityUnavailable, UnknownTask, UnknownRun,
// AlreadyTerminal, then the errors of emitEvent and commitState; the
// records are as they were after a failure before the commit. Returns the
// run after the change.
Result<Run> cancelLatestRun(DurableState& state, std::string_view taskId, std::int64_t nowMs);

// A new run generation of a task whose latest run has ended, keyed by
// `idempotencyKey`: a key seen before (by task.submit or task.retry)
// answers that admission's task and run, marked replayed, and changes
// nothing. The new run is queued; the caller gives it its scheduler slot.
Result<TaskAdmissionResult> retryTask(DurableState& state, std::string_view taskId, std::string_view idempotencyKey,
                                      std::int64_t nowMs);

// Binds a reconciling run back to kept terminal `zuzaSessionId` (working
// again); a working run with that terminal is answered unchanged.
Result<Run> reattachRunTerminal(DurableState& state, std::string_view runId, std::string_view zuzaSessionId,
                                std::int64_t nowMs);

struct RunCompletion {
  std::string runId;
  std::string zuzaSessionId;
  RunOutcome outcome = RunOutcome::Succeeded;
  std::string summary;
  std::optional<std::string> terminalResponse;  // only with outcome succeeded
};

// Moves the run to the outcome's state and finishes its scheduler slot; a
// terminal response is recorded as the run's final message in the
// terminal's runtime session in the same commit. A repeat of an applied
// completion is answered with the run unchanged.
Result<Run> completeRun(DurableState& state, Scheduler& scheduler, const RunCompletion& completion,
                        std::int64_t nowMs);

}  // namespace orvex::divida
