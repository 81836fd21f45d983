/*
 * Serves three control-API methods over the usage ledger and the execution diagnostics. Each one
 * decodes its params, checks them, then writes one result object into the writer. usage.report
 * checks the fact's rules before recordUsageFact touches the durable state, so a rejected fact
 * changes nothing. usage.query and runtime.diagnostics.list only read the state. Every failure
 * returns through armError before anything is written to the result.
 */
#include "divida/api/methods/usage.h"

#include "divida/api/params.h"
#include "divida/records/usage/usage_validation.h"
#include "divida/usage/diagnostics_queries.h"
#include "divida/usage/usage_ingestion.h"
#include "divida/usage/usage_queries.h"

namespace orvex::divida {
namespace {

// A fact that decodes but breaks a rule is answered with this, whatever
// the rule.
inline constexpr RpcCode kInvalidUsageFact{-32602, "invalid_usage_fact"};

}  // namespace

ArmResult usageReportArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<UsageReportParams>(request.params);
  if (!params) return armError(params.error());
  if (!validateUsageFact(params->fact)) return armError(kInvalidUsageFact);
  UsageFactRequest fact{params->idempotencyKey, params->fact, params->protocolMajor, params->protocolMinor};
  // An error from recording passes to the caller unchanged; on success the recorded outcome is
  // written, not the params.
  auto recorded = recordUsageFact(*request.context.state, fact, request.nowMs);
  if (!recorded) return armError(recorded.error());
  writeUsageReportResult(result, *recorded);
  return {};
}

ArmResult usageQueryArm(const MethodRequest& request, json::Writer& result) {
  // Like credential_binding.list, a wrong protocol pair is a bad params
  // object here, not an incompatible client.
  auto query = decodeCheckedParams<UsageQuery>(request.params, kInvalidParameters);
  if (!query) return armError(query.error());
  if (!validateUsageQuery(*query)) return armError(kInvalidParameters);
  const DurableState& state = *request.context.state;
  // The cursor is read from the whole state, not from the filtered page.
  writeUsageQueryResult(result, queryUsageRecords(state.usageRecords, *query), currentUsageCursor(state));
  return {};
}

ArmResult runtimeDiagnosticsListArm(const MethodRequest& request, json::Writer& result) {
  // Strict decoding here, unlike the checked decoding of the other two arms; an error from
  // collecting the page is answered as it is.
  auto query = decodeStrictParams<DiagnosticsQuery>(request.params);
  if (!query) return armError(query.error());
  auto page = collectRuntimeDiagnostics(request.context.state->executionDiagnostics, *query);
  if (!page) return armError(page.error());
  writeDiagnosticsPage(result, *page);
  return {};
}

}  // namespace orvex::divida
