#include "divida/api/dispatcher.h"

#include <mutex>
#include <new>

#include "common/json/writer.h"
#include "divida/api/error_map.h"
#include "divida/api/method_table.h"
#include "divida/runs/event_subscription.h"
#include "divida/state/state_change.h"

namespace orvex::divida {

namespace {

// Moves the events this request appended into the event subscription's
// outbox and, when that fails, tells the subscriber to resynchronise
// ("subscriber_overflow"). Runs after every request, answered or refused,
// and never changes its response; the output thread writes the frames
// only once the response is out.
void pushRequestEvents(DaemonContext& context) {
  if (context.state != nullptr) flushEventSubscription(context.eventSubscription, *context.state);
}

}  // namespace

Result<std::string> answerWithArm(MethodArm arm, const MethodRequest& request, const RequestId& id,
                                  bool* succeeded) {
  if (succeeded != nullptr) *succeeded = false;
  std::string out;
  json::Writer w(out);
  beginResponse(w, id);
  w.key("result");
  if (auto answered = arm(request, w); !answered) return writeRpcError(id, answered.error());
  w.endObject();
  if (out.size() > kMaxResponseBytes) return writeRpcError(id, kResourceLimit);
  if (succeeded != nullptr) *succeeded = true;
  return out;
}

Result<std::string> dispatchMethod(DaemonContext& context, const RequestId& id, std::string_view method,
                                   const json::Value& params, std::int64_t nowMs, bool* succeeded) {
  if (succeeded != nullptr) *succeeded = false;
  const auto answer = [&]() -> Result<std::string> {
    if (!lookupMethod(method)) return writeRpcError(id, kMethodNotFound);
    // Once a commit has failed nothing may be answered from a state that
    // can no longer be made durable; checked before any params are read.
    if (context.state != nullptr && context.state->durabilityLost) return writeRpcError(id, kDurabilityUnavailable);
    const MethodArm arm = findMethodArm(method);
    if (arm == nullptr) return writeRpcError(id, kMethodNotFound);
    return answerWithArm(arm, MethodRequest{context, params, nowMs}, id, succeeded);
  };
  // The request is one change of the state: whatever its handlers install
  // is written (or joins the pass's shared commit) once it is answered, and
  // running out of memory anywhere in it takes all of it back.
  if (context.state == nullptr) return answer();
  return withChange(*context.state, [&](StateChange& change) -> Result<std::string> {
    auto answered = answer();
    if (!answered || !change.needsWrite()) return answered;
    // The answer stands only once its change is written (or waits for the
    // pass's shared commit): a failed write answers with its error instead.
    if (auto committed = change.commit(); !committed) {
      if (succeeded != nullptr) *succeeded = false;
      return writeRpcError(id, rpcCodeFor(committed.error()));
    }
    return answered;
  });
}

Result<DispatchedAnswer> dispatchRequest(DaemonContext& context, const RequestId& id, std::string_view method,
                                         const json::Value& params) {
  std::lock_guard<std::mutex> lock(context.stateLock);
  const std::int64_t nowMs = context.io->wallClockMs();
  const DurableState* state = context.state;
  DispatchedAnswer answer;
  answer.settlement.durabilityChecked = state != nullptr && lookupMethod(method);
  answer.settlement.sawPendingChange = state != nullptr && state->commitPending;
  const std::uint64_t changesBefore = state != nullptr ? state->sharedChanges : 0;
  auto response = dispatchMethod(context, id, method, params, nowMs, nullptr);
  pushRequestEvents(context);
  if (!response) return fail(response.error());
  answer.response = std::move(*response);
  answer.awaitsCommit = state != nullptr && state->commitPending;
  answer.settlement.ownChange = state != nullptr && state->sharedChanges != changesBefore;
  return answer;
}

Result<std::string> dispatchLocked(DaemonContext& context, const RequestId& id, std::string_view method,
                                   const json::Value& params) {
  auto answer = dispatchRequest(context, id, method, params);
  if (!answer) return fail(answer.error());
  return std::move(answer->response);
}

}  // namespace orvex::divida
