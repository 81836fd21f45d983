// What the executing side's client relays to the coordinating daemon about
// a bound run: the observation stream (runtime.remote.observe), the loss
// of the remote agent (runtime.remote.lost) and the delivery of approval
// decisions (runtime.remote.approval.begin and .report).
//
// Observations are applied exactly once and in order: the bound session
// keeps the sequence and digest of the last applied observation; the next
// sequence is applied through the agent runtime's gate, a resend of the
// last one is acknowledged without effect, anything else is refused as a
// gap (the client may resend what it skipped) or a replay mismatch (it
// may not).
//
// Not thread-safe: serve loop thread, state lock held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/remote/records.h"
#include "divida/records/remote/runtime_observation.h"
#include "divida/records/runs/approval_records.h"
#include "divida/records/runs/records.h"
#include "divida/remote/remote_session.h"
#include "divida/runtime/agent_runtime_context.h"

namespace orvex::divida {

// What the executing side made of an approval decision; declaration order
// is part of the wire form.
enum class ApprovalReportOutcome : std::uint8_t { Delivered, Failed, Expired };

}  // namespace orvex::divida

namespace orvex::records {
template <>
struct EnumNames<divida::ApprovalReportOutcome> {
  static constexpr std::array<std::string_view, 3> names{"delivered", "failed", "expired"};
};
}  // namespace orvex::records

namespace orvex::divida {

// The longest canonical form of an observation the coordinator accepts.
inline constexpr std::size_t kMaxCanonicalObservationBytes = 1'048'576;

struct RemoteObserveResult {
  Run run;
  RuntimeSession session;
  bool replayed = false;
};

struct RemoteRunSession {
  Run run;
  RuntimeSession session;
};

struct RemoteLostParams {
  RemoteSessionParams session;
  std::string reason;
};

struct RemoteApprovalParams {
  std::string approvalId;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string executionBindingDigest;
  std::string requestPayloadBindingDigest;  // report only
  ApprovalReportOutcome outcome = ApprovalReportOutcome::Delivered;  // report only
};

struct RemoteApprovalResult {
  Approval approval;
  RuntimeSession session;
};

// The validity rules an observation must pass before anything else:
// InvalidRemoteExecution, or UnsafeBackendSessionId for the body's backend
// session id.
Result<void> checkRuntimeObservation(const RuntimeObservation& observation);

Result<RemoteObserveResult> handleRemoteObserve(AgentRuntimeContext& context, const RuntimeObservation& observation,
                                                std::int64_t nowMs);

// Loses every session of the bound process and, unless it has ended or
// waits for its user, the run. A closed or lost session changes nothing
// but the run's slot.
Result<RemoteRunSession> handleRemoteLost(AgentRuntimeContext& context, const RemoteLostParams& params,
                                          std::int64_t nowMs);

// The bound session resumes its turn while a decided approval travels to
// the executing side; the approval itself is not changed.
Result<RemoteApprovalResult> handleRemoteApprovalBegin(AgentRuntimeContext& context,
                                                       const RemoteApprovalParams& params, std::int64_t nowMs);
// Records that the executing side delivered the decision, failed to, or
// let it expire.
Result<RemoteApprovalResult> handleRemoteApprovalReport(AgentRuntimeContext& context,
                                                        const RemoteApprovalParams& params, std::int64_t nowMs);

}  // namespace orvex::divida
