/*
 * Implements the task and run command arms on the durable state, the scheduler and, when one is
 * set, the agent pool. Cancel and complete both end by reconciling orchestration, so delegations
 * and joins under the run move within the same request. Retry checks queue capacity before
 * retryTask changes anything, then makes sure the run has a scheduler slot. It uses the result's
 * replayed flag to tell a repeat of a known key from a fresh retry. Reattach and complete check
 * the zuza session id form themselves after decoding.
 */
#include "divida/api/methods/task_commands.h"

#include <optional>
#include <string>
#include <tuple>

#include "common/records/record_writer.h"
#include "divida/api/params.h"
#include "divida/base/text_screen.h"
#include "divida/daemon/orchestration_reconciliation.h"
#include "divida/delegation/delegation_lifecycle.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/task_commands.h"
#include "divida/runtime/agent_pool.h"
#include "divida/runtime/run_cancellation.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

struct TaskCancelParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string taskId;
  std::string reason;  // required, never recorded

  static constexpr auto fields() {
    using records::required;
    using P = TaskCancelParams;
    return records::FieldTable{required("protocol_major", &P::protocolMajor), required("protocol_minor", &P::protocolMinor),
                      required("task_id", &P::taskId), required("reason", &P::reason)};
  }
  bool operator==(const TaskCancelParams&) const = default;
};

struct TaskRetryParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string taskId;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::required;
    using P = TaskRetryParams;
    return records::FieldTable{required("protocol_major", &P::protocolMajor), required("protocol_minor", &P::protocolMinor),
                      required("task_id", &P::taskId), required("idempotency_key", &P::idempotencyKey)};
  }
  bool operator==(const TaskRetryParams&) const = default;
};

struct RunReattachParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string runId;
  std::string zuzaSessionId;

  static constexpr auto fields() {
    using records::required;
    using P = RunReattachParams;
    return records::FieldTable{required("protocol_major", &P::protocolMajor), required("protocol_minor", &P::protocolMinor),
                      required("run_id", &P::runId), required("zuza_session_id", &P::zuzaSessionId)};
  }
  bool operator==(const RunReattachParams&) const = default;
};

struct RunCompleteParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string runId;
  std::string zuzaSessionId;
  RunOutcome outcome = RunOutcome::Succeeded;
  std::string summary;
  // Allowed only with a Succeeded outcome; runCompleteArm enforces that.
  std::optional<std::string> terminalResponse;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = RunCompleteParams;
    return records::FieldTable{required("protocol_major", &P::protocolMajor),
                      required("protocol_minor", &P::protocolMinor),
                      required("run_id", &P::runId),
                      required("zuza_session_id", &P::zuzaSessionId),
                      required("outcome", &P::outcome),
                      required("summary", &P::summary),
                      defaulted("terminal_response", &P::terminalResponse)};
  }
  bool operator==(const RunCompleteParams&) const = default;
};

// Refuses empty text as well as text over max; size counts bytes, not characters.
bool hasLength(std::string_view text, std::size_t max) { return !text.empty() && text.size() <= max; }

}  // namespace

ArmResult taskCancelArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<TaskCancelParams>(request.params);
  if (!params) return armError(params.error());
  DurableState& state = *request.context.state;
  // Two outcomes of the cascade are acted on below: Cancelled drops the queued scheduler slot, and
  // Cancelling marks the run's runtime session.
  auto run = cascadeRunCancellation(state, params->taskId, request.nowMs);
  if (!run) return armError(run.error());
  if (run->state == RunState::Cancelled) dropQueuedSlot(request.context.scheduler, run->id);
  // The agent executing the run is told to stop. Whatever comes of that,
  // the cancellation is already durable, so it never changes the answer.
  if (request.context.agentPool != nullptr) {
    (void)cancelRunExecution(*request.context.agentPool, state, request.context.scheduler, run->id, request.nowMs);
  }
  if (run->state == RunState::Cancelling) {
    if (auto r = markRuntimeSessionCancelling(state, *run, request.nowMs); !r) return armError(r.error());
  }
  // What hangs below the run (its delegations' child runs, their joins)
  // follows at once rather than at the next tick.
  if (auto r = reconcileOrchestration(request.context, request.nowMs); !r) return armError(r.error());
  // The task is read back after reconciliation so the answer shows every change above. A missing
  // task answers kNotFound even though the cancellation already stands.
  const auto taskAt = findIndex<Task>(state, params->taskId);
  if (!taskAt) return armError(kNotFound);
  writeRecordResult(result, "task", state.tasks[*taskAt]);
  return {};
}

ArmResult taskRetryArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<TaskRetryParams>(request.params);
  if (!params) return armError(params.error());
  DurableState& state = *request.context.state;
  Scheduler& scheduler = request.context.scheduler;
  // A new generation needs a place in the queue; it is checked before
  // anything changes, so a full queue leaves no run without a slot.
  if (findRecord<TaskAdmission>(state, params->idempotencyKey) == nullptr && !scheduler.hasQueueCapacity() &&
      validateIdempotencyKey(params->idempotencyKey)) {
    // Only a key with no stored admission and a valid form hits the full-queue refusal. A known
    // key still replays, and a malformed key is left for retryTask to refuse.
    return armError(Error::QueueFull);
  }
  auto retried = retryTask(state, params->taskId, params->idempotencyKey, request.nowMs);
  if (!retried) return armError(retried.error());
  // A replayed run still queued but without a slot (the daemon restarted,
  // or the slot insertion failed) gets its slot now.
  const bool needsSlot = !retried->replayed || (retried->run.state == RunState::Queued &&
                                                scheduler.find(retried->run.id) == nullptr);
  // Example: a fresh retry (replayed false) always needs a slot. A replay needs one only if its
  // run is still Queued and the scheduler has no entry for it.
  if (needsSlot) {
    const auto runAt = findIndex<Run>(state, retried->run.id);
    // A run that retryTask just returned is expected in the state; its absence is answered as
    // CorruptStore.
    if (!runAt) return armError(Error::CorruptStore);
    if (auto r = scheduler.insertSchedulerSlot(buildRunView(state, state.runs[*runAt])); !r) {
      return armError(r.error());
    }
  }
  // A retried child run brings its delegation back in line with its
  // children (a failed child run that runs again makes it running).
  if (!retried->replayed) {
    // Only fresh retries reconcile; a replay changed no delegation state.
    if (auto r = reconcileDelegationStates(state, request.nowMs); !r) return armError(r.error());
  }
  // The event is cleared before writing, so the retry answer never carries one.
  retried->event.reset();
  writeTaskSubmitResult(result, *retried);
  return {};
}

ArmResult runReattachArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<RunReattachParams>(request.params, kInvalidParameters);
  if (!params) return armError(params.error());
  // The session id form is checked only after decoding, and it fails as kInvalidParameters too.
  if (!isZuzaSessionId(params->zuzaSessionId)) return armError(kInvalidParameters);
  auto run = reattachRunTerminal(*request.context.state, params->runId, params->zuzaSessionId, request.nowMs);
  if (!run) return armError(run.error());
  writeRecordResult(result, "run", *run);
  return {};
}

ArmResult runCompleteArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<RunCompleteParams>(request.params, kInvalidParameters);
  if (!params) return armError(params.error());
  if (!isZuzaSessionId(params->zuzaSessionId) || !hasLength(params->summary, kMaxCompletionSummaryBytes)) {
    return armError(kInvalidParameters);
  }
  // A terminal response needs outcome Succeeded and must be non-empty within
  // kMaxTerminalResponseBytes. Example: a failed outcome with any terminal_response is refused.
  if (params->terminalResponse && (params->outcome != RunOutcome::Succeeded ||
                                   !hasLength(*params->terminalResponse, kMaxTerminalResponseBytes))) {
    return armError(kInvalidParameters);
  }
  RunCompletion completion{std::move(params->runId), std::move(params->zuzaSessionId), params->outcome,
                           std::move(params->summary), std::move(params->terminalResponse)};
  auto run = completeRun(*request.context.state, request.context.scheduler, completion, request.nowMs);
  if (!run) return armError(run.error());
  // A finished child run moves its delegation and that delegation's join.
  if (auto r = reconcileOrchestration(request.context, request.nowMs); !r) return armError(r.error());
  writeRecordResult(result, "run", *run);
  return {};
}

}  // namespace orvex::divida
