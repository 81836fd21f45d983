#include "divida/state/receipts.h"


namespace orvex::divida {

Result<void> appendOrchestrationReceipt(DurableState& state, std::string_view key, OrchestrationReceiptKind kind,
                                        std::string_view entityId, std::optional<std::uint64_t> entityRevision,
                                        std::string_view requestDigest) {
  if (state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts) return fail(Error::StoreFull);
  OrchestrationReceipt receipt;
  receipt.key = std::string(key);
  receipt.kind = kind;
  receipt.entityId = std::string(entityId);
  receipt.entityRevision = entityRevision;
  receipt.requestDigest = std::string(requestDigest);
  state.orchestrationReceipts.push_back(std::move(receipt));
  return {};
}

}  // namespace orvex::divida
