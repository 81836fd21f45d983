/*
 * Builds an orchestration receipt from its parts and appends it to the durable state's receipt
 * list, either directly or staged through a StateChange. Both overloads check the list's size
 * before adding anything, so a full list gets StoreFull and is left unchanged.
 */
#include "divida/state/receipts.h"

#include <string>
#include <utility>

namespace orvex::divida {
namespace {

// Copies every view into an owned string, so the receipt does not depend on the caller's buffers;
// fields not set here keep their defaults.
OrchestrationReceipt receiptOf(std::string_view key, OrchestrationReceiptKind kind, std::string_view entityId,
                               std::optional<std::uint64_t> entityRevision, std::string_view requestDigest) {
  OrchestrationReceipt receipt;
  receipt.key = std::string(key);
  receipt.kind = kind;
  receipt.entityId = std::string(entityId);
  receipt.entityRevision = entityRevision;
  receipt.requestDigest = std::string(requestDigest);
  return receipt;
}

}  // namespace

Result<void> appendOrchestrationReceipt(DurableState& state, std::string_view key, OrchestrationReceiptKind kind,
                                        std::string_view entityId, std::optional<std::uint64_t> entityRevision,
                                        std::string_view requestDigest) {
  // With the check before the push, the list stops at exactly kMaxOrchestrationReceipts entries.
  if (state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts) return fail(Error::StoreFull);
  state.orchestrationReceipts.push_back(receiptOf(key, kind, entityId, entityRevision, requestDigest));
  return {};
}

Result<void> appendOrchestrationReceipt(StateChange& change, std::string_view key, OrchestrationReceiptKind kind,
                                        std::string_view entityId, std::optional<std::uint64_t> entityRevision,
                                        std::string_view requestDigest) {
  DurableState& state = change.state();
  if (state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts) return fail(Error::StoreFull);
  change.append(state.orchestrationReceipts, receiptOf(key, kind, entityId, entityRevision, requestDigest));
  return {};
}

}  // namespace orvex::divida
