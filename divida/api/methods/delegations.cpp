/*
 * Serves delegation.submit, delegation.get and delegation.list against durable state. Submit
 * stores the delegation through submitDelegation, then reconciles workflow steps at the request
 * time. Get looks a delegation up by its UUID id. List rejects an explicit null maximum_records
 * before decoding, validates the decoded params, and writes whatever listDelegations returns.
 */
#include "divida/api/methods/delegations.h"

#include "common/uuid.h"
#include "divida/api/params.h"
#include "divida/delegation/delegation_queries.h"
#include "divida/delegation/delegation_submit.h"
#include "divida/orchestration/workflow_steps.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {

ArmResult delegationSubmitArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<DelegationSubmitParams>(request.params);
  if (!params) return armError(params.error());
  DurableState& state = *request.context.state;
  auto submitted = submitDelegation(state, *params, nullptr, request.nowMs);
  if (!submitted) return armError(submitted.error());
  // A failure here is the request's error, yet the delegation stays
  // stored: a repeat of the request replays it.
  if (auto r = reconcileWorkflowSteps(state, request.nowMs); !r) return armError(r.error());
  writeDelegationSubmitResult(result, *submitted);
  return {};
}

ArmResult delegationGetArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<DelegationGetParams>(request.params);
  if (!params) return armError(params.error());
  // An id that is not a UUID answers invalid_parameters before any lookup, so it never yields
  // UnknownDelegation.
  if (!isUuid(params->id)) return armError(kInvalidParameters);
  const Delegation* delegation = findRecord<Delegation>(std::as_const(*request.context.state), params->id);
  // A well-formed id with no stored delegation answers UnknownDelegation.
  if (delegation == nullptr) return armError(Error::UnknownDelegation);
  writeDelegationGetResult(result, *delegation);
  return {};
}

ArmResult delegationListArm(const MethodRequest& request, json::Writer& result) {
  // Only the bound may not be given as null; a null filter filters nothing.
  if (const json::Value* bound = request.params.find("maximum_records"); bound != nullptr && bound->isNull()) {
    return armError(kInvalidParameters);
  }
  auto params = decodeCheckedParams<DelegationListParams>(request.params);
  if (!params) return armError(params.error());
  // Params that decode but fail validation answer invalid_parameters.
  if (!validateDelegationListParams(*params)) return armError(kInvalidParameters);
  writeDelegationListResult(result, listDelegations(*request.context.state, *params));
  return {};
}

}  // namespace orvex::divida
