/*
 * Serves approval.resolve. The arm decodes the eight listed fields and resolves the approval in
 * durable state with the bindings the client presents. When the resolved approval is marked for
 * runtime delivery and the context holds an agent pool, it hands the decision to the agent. It
 * answers {"approval": record} with the record that results. Decoding and resolution errors become
 * the arm's error; a failed delivery never does.
 */
#include "divida/api/methods/approvals.h"

#include <string>
#include <tuple>
#include <utility>

#include "common/records/record_writer.h"
#include "divida/api/params.h"
#include "divida/runs/approval_resolution.h"
#include "divida/runtime/approval_delivery.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The wire form of the request, with all eight fields listed as required; decision holds Pending
// only until decoding fills it.
struct ApprovalResolveRequest {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string approvalId;
  ApprovalDecision decision = ApprovalDecision::Pending;
  std::string actor;
  std::string nonce;
  std::uint64_t runGeneration = 0;
  std::string payloadDigest;

  static constexpr auto fields() {
    using records::required;
    using P = ApprovalResolveRequest;
    return records::FieldTable{required("protocol_major", &P::protocolMajor),
                      required("protocol_minor", &P::protocolMinor),
                      required("approval_id", &P::approvalId),
                      required("decision", &P::decision),
                      required("actor", &P::actor),
                      required("nonce", &P::nonce),
                      required("run_generation", &P::runGeneration),
                      required("payload_digest", &P::payloadDigest)};
  }
  bool operator==(const ApprovalResolveRequest&) const = default;
};

}  // namespace

ArmResult approvalResolveArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<ApprovalResolveRequest>(request.params);
  if (!params) return armError(params.error());
  DaemonContext& context = request.context;
  DurableState& state = *context.state;
  // The strings are moved out of params, which is not read again after this.
  const ApprovalResolveParams resolve{std::move(params->approvalId), params->decision, std::move(params->nonce),
                                      std::move(params->actor),      params->runGeneration,
                                      std::move(params->payloadDigest)};
  // Resolution is timed by the request's time and uses the context's default policy digest.
  auto resolved = resolveApprovalRequest(state, resolve, context.defaultPolicyDigest, request.nowMs);
  if (!resolved) return armError(resolved.error());

  Approval answer = std::move(*resolved);
  // Delivery is tried only when both conditions hold; otherwise the resolved record is answered
  // unchanged.
  if (answer.runtimeDelivery && context.agentPool) {
    auto delivered = deliverApprovalDecision(*context.agentPool, state, context.scheduler, answer.id, request.nowMs);
    if (delivered) {
      answer = std::move(*delivered);
    } else if (const auto at = findIndex<Approval>(state, answer.id)) {
      answer = state.approvals[*at];
    }
  }
  result.beginObject();
  result.key("approval");
  records::writeRecord(result, answer, records::AbsentKeys::Omitted);
  result.endObject();
  return {};
}

}  // namespace orvex::divida
