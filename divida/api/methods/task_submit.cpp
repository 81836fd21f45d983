/*
 * Serves task.submit in a fixed order. It validates the idempotency key, answers a stored
 * admission for that key as a replay, then checks queue capacity and the submission. With a zuza
 * session id it also checks the scheduler's admission of a candidate slot, all before admitTask
 * changes state. After admission the run gets its scheduler slot and, with a session id, its
 * terminal attached. A failed attach goes through failTerminalAttach before the error is answered.
 */
#include "divida/api/methods/task_submit.h"

#include <optional>
#include <string>
#include <tuple>

#include "divida/api/methods/task_submit_params.h"
#include "divida/base/text_screen.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/task_submission.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Borrows the text without copying; the view is valid only while the optional it came from is
// alive and unchanged.
std::optional<std::string_view> viewOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

ArmResult taskSubmitArm(const MethodRequest& request, json::Writer& result) {
  auto params = readTaskSubmitParams(request.params);
  if (!params) return armError(params.error());
  // Every idempotency key passes the same screen before anything is looked up under it.
  if (auto r = validateIdempotencyKey(params->idempotencyKey); !r) return armError(r.error());

  DurableState& state = *request.context.state;
  Scheduler& scheduler = request.context.scheduler;
  // A replay is answered before the capacity check, so resubmitting a known key succeeds even when
  // the queue is full.
  if (auto replay = replayTaskAdmission(state, params->idempotencyKey)) {
    writeTaskSubmitResult(result, *replay);
    return {};
  }
  if (!scheduler.hasQueueCapacity()) return armError(Error::QueueFull);
  const SubmittedTask& task = params->task;
  if (auto r = validateTaskSubmission(state, request.context.defaultPolicyDigest, task); !r) {
    return armError(r.error());
  }
  // Without a session id no candidate slot is checked up front; only insertSchedulerSlot below can
  // then refuse the run.
  if (params->zuzaSessionId) {
    const SchedulerSlot candidate = buildSubmissionSlot(state, task.id, task.workspaceId, viewOf(task.parentRunId),
                                                        viewOf(task.crewId), viewOf(task.workflowRunId));
    if (auto r = scheduler.checkAdmission(candidate); !r) return armError(r.error());
  }

  TaskSubmission submission{params->idempotencyKey, task, params->zuzaSessionId};
  auto admitted = admitTask(state, submission, request.nowMs);
  if (!admitted) return armError(admitted.error());
  const auto runAt = findIndex<Run>(state, admitted->run.id);
  if (!runAt) return armError(Error::CorruptStore);
  if (auto r = scheduler.insertSchedulerSlot(buildRunView(state, state.runs[*runAt])); !r) {
    return armError(r.error());
  }
  if (params->zuzaSessionId) {
    auto attached = attachAgentTerminal(state, scheduler, admitted->run.id, *params->zuzaSessionId, request.nowMs);
    if (!attached) {
      // The admission already stands, so failTerminalAttach acts on the admitted run before the
      // attach error is answered.
      failTerminalAttach(state, scheduler, admitted->run.id, request.nowMs);
      return armError(attached.error());
    }
    admitted->run = std::move(*attached);
  }
  // The task is reread from the state, since the slot insertion and the attach ran against it
  // after admitTask returned.
  if (auto taskAt = findIndex<Task>(state, task.id)) admitted->task = state.tasks[*taskAt];
  writeTaskSubmitResult(result, *admitted);
  return {};
}

}  // namespace orvex::divida
