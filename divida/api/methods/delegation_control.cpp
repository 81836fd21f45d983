/*
 * Serves delegation.await, delegation.bind_children and delegation.cancel. Each arm decodes its
 * params and runs the delegation handler against durable state. It then calls syncSchedulerSlot
 * for the delegation's parent run and writes the result. bind_children first sets admission on
 * each child's latest run. An error after the handler returns is answered as an error, although
 * the handler's change to state has already been made.
 */
#include "divida/api/methods/delegation_control.h"

#include "divida/api/params.h"
#include "divida/delegation/delegation_await.h"
#include "divida/delegation/delegation_control.h"
#include "divida/runs/run_scheduling.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {

ArmResult delegationAwaitArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<DelegationAwaitParams>(request.params);
  if (!params) return armError(params.error());
  DurableState& state = *request.context.state;
  auto joined = awaitDelegations(state, *params, request.nowMs);
  if (!joined) return armError(joined.error());
  // The run synced is the join's parent, so the awaiting parent's slot follows its new state.
  if (auto r = syncSchedulerSlot(state, request.context.scheduler, joined->join.parentRunId); !r) {
    return armError(r.error());
  }
  writeDelegationAwaitResult(result, *joined);
  return {};
}

ArmResult delegationBindChildrenArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<DelegationBindChildrenParams>(request.params);
  if (!params) return armError(params.error());
  DurableState& state = *request.context.state;
  auto bound = bindDelegationChildren(state, *params, request.nowMs);
  if (!bound) return armError(bound.error());
  // A child run's slot takes the delegation's room and specialist limit; a
  // child without a slot, or with a finished one, has nothing to take.
  for (const std::string& taskId : bound->delegation.childTaskIds) {
    const Task* task = findRecord<Task>(std::as_const(state), taskId);
    const Run* run = task == nullptr ? nullptr : findRecord<Run>(std::as_const(state), task->latestRunId);
    // A child task that is not stored, or whose latestRunId names no stored run, fails the whole
    // request as a runtime failure.
    if (run == nullptr) return armError(kRuntimeFailure);
    const RunLineage lineage = resolveRunLineage(state, *run);
    // UnknownRun and AlreadyTerminal are tolerated; any other scheduler error ends the request.
    if (auto r = request.context.scheduler.setRunSlotAdmission(run->id, lineage.roomId, lineage.specialistLimit);
        !r && r.error() != Error::UnknownRun && r.error() != Error::AlreadyTerminal) {
      return armError(r.error());
    }
  }
  // The parent is synced only after every child slot has been handled.
  if (auto r = syncSchedulerSlot(state, request.context.scheduler, bound->delegation.parentRunId); !r) {
    return armError(r.error());
  }
  writeDelegationChangeResult(result, *bound);
  return {};
}

ArmResult delegationCancelArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<DelegationCancelParams>(request.params);
  if (!params) return armError(params.error());
  DurableState& state = *request.context.state;
  auto cancelled = cancelDelegation(state, *params, request.nowMs);
  if (!cancelled) return armError(cancelled.error());
  // After a cancel, the parent run's slot is brought in line with the run as it now stands.
  if (auto r = syncSchedulerSlot(state, request.context.scheduler, cancelled->delegation.parentRunId); !r) {
    return armError(r.error());
  }
  writeDelegationChangeResult(result, *cancelled);
  return {};
}

}  // namespace orvex::divida
