// An agent's permission requests on their way to a person and back: the
// binding that ties a request to its run, runtime session and process (and
// to the exact bytes of its parameters), the approval stored for it, the
// answer written back to the agent, the record of whether that answer was
// delivered, and what happens to waiting deliveries, runtime sessions and
// the run when an agent process or one of its sessions is lost.
//
// Operations on a ProcessClient require its owner thread; the others work
// on the durable state. Not thread-safe: serve loop thread, state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/records/remote/runtime_observation.h"
#include "divida/records/runs/approval_records.h"
#include "divida/runtime/acp_process_client.h"
#include "divida/runtime/runtime_session_context.h"

namespace orvex::divida {

inline constexpr std::int64_t kRuntimeApprovalLifetimeMs = 300'000;
inline constexpr std::string_view kRuntimeApprovalExpiryActor = "divida-runtime-approval-expiry";

enum class PermissionAnswer : std::uint8_t { Allow, Reject, Cancel };
enum class DeliveryOutcome : std::uint8_t { Delivered, Failed, Expired };

struct PermissionBinding {
  std::string bindingId;      // lowercase name-based UUID
  std::string bindingDigest;  // 64 lowercase hex digits
};

struct AnsweredPermission {
  std::string bindingId;
  std::string bindingDigest;
  std::optional<std::string> optionDigest;  // absent when no option was chosen
  PermissionAnswer answer = PermissionAnswer::Cancel;
};

// approved -> allow, denied -> reject, cancelled and expired -> cancel.
PermissionAnswer permissionAnswerFor(ApprovalDecision decision);

// The approval's normalized target for an action kind, or none.
std::optional<std::string_view> normalizedTargetFor(ApprovalActionKind kind);
// Whether the launch policy flags allow an action kind.
bool policyAllowsAction(ApprovalActionKind kind, bool filesystemWrite, bool externalMutation);

// The binding of one permission request: its digest hashes the identity,
// the backend session, the request id (an integer and a text of the same
// digits differ) and the digest of the request's params; its id is a
// name-based UUID of the digest. PermissionRequestMissingId (an observation
// with both ids uses the integer), PermissionBindingMissing.
Result<PermissionBinding> permissionBindingId(const AgentSessionIdentity& identity, const ObservationBody& observation);
Result<PermissionBinding> permissionBindingIdForContext(const RuntimeSessionContext& context,
                                                        const ObservationBody& observation);

// On the client (owner thread). A record is bound once (a repeat with the
// same binding succeeds) and answered once; an answer that cannot be
// written leaves it unanswered. Allow picks the first allow_once option and
// never allow_always; reject picks reject_once, then reject_always, then
// answers "cancelled".
PermissionRequestRecord* findPermissionRecord(ProcessClient& client, const AcpRequestId& requestId);
Result<void> bindPermissionRequest(ProcessClient& client, const AcpRequestId& requestId, std::string_view bindingId,
                                   std::string_view bindingDigest);
Result<AnsweredPermission> answerPermissionRequest(ProcessClient& client, std::string_view bindingId,
                                                   PermissionAnswer answer);
Result<void> cancelSessionPermissionRequests(ProcessClient& client, std::string_view backendSessionId);
Result<std::string> writePermissionReply(const AcpRequestId& requestId, std::optional<std::string_view> optionId,
                                         bool selected);

// On the state. requestRuntimeApproval: whether an approval was stored (an
// approval with the binding's id already there is success, not stored).
// recordApprovalDelivery: an outcome equal to the delivery's state returns
// the approval unchanged; the time stored is raised to the delivery's last
// change and the decision's time when the clock went back, so
// ApprovalTimestampRegression is never returned. Each change appends one
// event and commits; a refusal changes nothing.
Result<bool> requestRuntimeApproval(const RuntimeSessionContext& context, const ObservationBody& observation,
                                    std::int64_t nowMs);
Result<Approval> recordApprovalDelivery(DurableState& state, std::string_view approvalId,
                                        std::string_view runtimeSessionId, std::string_view processInstanceId,
                                        std::string_view bindingDigest, DeliveryOutcome outcome, std::int64_t nowMs);
Result<std::uint64_t> expireRuntimeApprovals(const RuntimeSessionContext& context, std::int64_t nowMs);
Result<void> loseRuntimeSessionsOfProcess(DurableState& state, std::string_view processInstanceId,
                                          std::int64_t nowMs);
Result<void> recordProcessLost(const RuntimeSessionContext& context, std::int64_t nowMs);
Result<void> loseRuntimeSession(const RuntimeSessionContext& context, std::int64_t nowMs);

}  // namespace orvex::divida
