/*
 * Serves credential_binding.apply and credential_binding.list. Apply checks the record and stores
 * it with its idempotency key and the request time. It then pushes the room and specialist limit
 * of the run's lineage into that run's scheduler slot before writing the result. List decodes and
 * checks a query, then writes one page of the ledger with the cursor state holds at answer time.
 */
#include "divida/api/methods/credential_bindings.h"

#include <string>
#include <tuple>

#include "divida/api/params.h"
#include "divida/runs/run_scheduling.h"
#include "divida/usage/credential_binding_methods.h"
#include "divida/records/usage/credential_binding_validation.h"

namespace orvex::divida {
namespace {

// A record that fails its check is answered with this, whatever the reason.
inline constexpr RpcCode kInvalidCredentialBinding{-32602, "invalid_credential_binding"};

using CredentialBindingApplyParams = RecordApplyParams<CredentialBinding>;

}  // namespace

ArmResult credentialBindingApplyArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<CredentialBindingApplyParams>(request.params);
  if (!params) return armError(params.error());
  // Any failed check answers the one invalid_credential_binding code.
  if (!validateCredentialBinding(params->record, false)) return armError(kInvalidCredentialBinding);

  DurableState& state = *request.context.state;
  auto applied = applyCredentialBinding(state, params->idempotencyKey, params->record, request.nowMs);
  if (!applied) return armError(applied.error());

  // The binding may change the run's delegation limits; a run without a
  // slot, or with a finished one, has nothing to refresh.
  const RunLineage lineage = resolveRunLineage(state, applied->run);
  // UnknownRun and AlreadyTerminal still let the arm succeed. Any other scheduler error fails the
  // request, but the binding has already been stored.
  if (auto r = request.context.scheduler.setRunSlotAdmission(applied->run.id, lineage.roomId,
                                                             lineage.specialistLimit);
      !r && r.error() != Error::UnknownRun && r.error() != Error::AlreadyTerminal) {
    return armError(r.error());
  }
  writeCredentialBindingApplyResult(result, *applied);
  return {};
}

ArmResult credentialBindingListArm(const MethodRequest& request, json::Writer& result) {
  auto query = decodeCheckedParams<CredentialBindingQuery>(request.params, kInvalidParameters);
  if (!query) return armError(query.error());
  // A query that decodes but fails its check is answered with invalid_parameters.
  if (!validateCredentialBindingQuery(*query)) return armError(kInvalidParameters);
  const DurableState& state = *request.context.state;
  const CredentialBindingPage page = queryCredentialBindings(state.credentialBindings, *query);
  writeCredentialBindingListResult(result, page, currentCredentialBindingCursor(state));
  return {};
}

}  // namespace orvex::divida
