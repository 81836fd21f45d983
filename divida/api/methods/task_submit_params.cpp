/*
 * Reads task.submit params: decodes and checks them, then refuses a given terminal session id
 * whose form isZuzaSessionId rejects, as invalid parameters.
 */
#include "divida/api/methods/task_submit_params.h"

#include "divida/api/params.h"

namespace orvex::divida {

std::expected<TaskSubmitParams, RpcCode> readTaskSubmitParams(const json::Value& params) {
  auto record = decodeCheckedParams<TaskSubmitParams>(params);
  if (!record) return record;
  if (record->zuzaSessionId && !isZuzaSessionId(*record->zuzaSessionId)) return std::unexpected(kInvalidParameters);
  return record;
}

}  // namespace orvex::divida
