/*
 * Turns each routine method request into a call on one routine orchestration function. Each arm
 * decodes typed params and passes the durable state and the request's time to that function. A
 * failure becomes an arm error; otherwise the arm writes the function's result. routine.enable and
 * routine.disable share one helper that checks the `enabled` member against the method.
 * routine.list only reads: it validates the query and writes straight from the state.
 */
#include "divida/api/methods/routines.h"

#include "divida/api/params.h"
#include "divida/orchestration/routine_attachments.h"
#include "divida/orchestration/routine_catch_up.h"
#include "divida/orchestration/routine_enablement.h"
#include "divida/orchestration/routine_observation.h"

namespace orvex::divida {
namespace {

// The method name, not the `enabled` member, says which switch is meant: a
// routine.enable that carries false is refused, never taken as a disable.
ArmResult setEnabledArm(const MethodRequest& request, json::Writer& result, bool methodEnables) {
  // The second argument, as in routine.list, makes every decode or check failure answer
  // kInvalidParameters instead of the decoder's own error.
  auto params = decodeCheckedParams<RoutineEnablementParams>(request.params, kInvalidParameters);
  if (!params) return armError(params.error());
  // Example: routine.disable (methodEnables false) carrying enabled true is refused here, before
  // setRoutineEnabled touches the state.
  if (params->enabled != methodEnables) return armError(kInvalidParameters);
  auto changed = setRoutineEnabled(*request.context.state, *params, request.nowMs);
  if (!changed) return armError(changed.error());
  writeRoutineStateResult(result, *changed);
  return {};
}

}  // namespace

ArmResult routineAttachmentApplyArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<RecordApplyParams<RoutineAttachment>>(request.params);
  if (!params) return armError(params.error());
  // The record goes on exactly as decoded; this arm adds no checks beyond the decoder's.
  auto applied = applyRoutineAttachment(*request.context.state, params->idempotencyKey, params->record, request.nowMs);
  if (!applied) return armError(applied.error());
  writeRoutineAttachmentResult(result, *applied);
  return {};
}

ArmResult routineEnableArm(const MethodRequest& request, json::Writer& result) {
  return setEnabledArm(request, result, true);
}

ArmResult routineDisableArm(const MethodRequest& request, json::Writer& result) {
  return setEnabledArm(request, result, false);
}

ArmResult routineObserveArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<RoutineObserveParams>(request.params);
  if (!params) return armError(params.error());
  // Tags this observation as client-sourced for observeRoutine.
  auto observed = observeRoutine(*request.context.state, *params, request.nowMs, ObservationSource::Client);
  if (!observed) return armError(observed.error());
  writeRoutineObserveResult(result, *observed);
  return {};
}

ArmResult routineCatchUpArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<RoutineCatchUpParams>(request.params);
  if (!params) return armError(params.error());
  auto caughtUp = catchUpRoutineSchedule(*request.context.state, *params, request.nowMs);
  if (!caughtUp) return armError(caughtUp.error());
  writeRoutineCatchUpResult(result, *caughtUp);
  return {};
}

ArmResult routineListArm(const MethodRequest& request, json::Writer& result) {
  // This list answers every bad params, an unsupported protocol included,
  // as invalid_parameters.
  auto query = decodeCheckedParams<RoutineListQuery>(request.params, kInvalidParameters);
  if (!query) return armError(query.error());
  // A query that decodes but fails validateRoutineListQuery is refused as well, so
  // writeRoutineListResult only ever sees a validated query.
  if (!validateRoutineListQuery(*query)) return armError(kInvalidParameters);
  writeRoutineListResult(result, *request.context.state, *query);
  return {};
}

}  // namespace orvex::divida
