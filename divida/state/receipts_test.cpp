/*
 * Checks the direct append overload: the list's bound, and that appends keep their order and their
 * fields, including a repeated key.
 */
#include "divida/state/receipts.h"

#include <gtest/gtest.h>

#include "divida/state/testing/faulty_io.h"

namespace orvex::divida {
namespace {

TEST(OrchestrationReceipts, BoundHoldsAndAFullListIsUnchanged) {
  testing::FaultyIo io;
  DurableState state(io);
  // Keys run from k0 up to one below the bound, and each revision is its index.
  for (std::size_t i = 0; i < kMaxOrchestrationReceipts; ++i) {
    ASSERT_TRUE(appendOrchestrationReceipt(state, "k" + std::to_string(i), OrchestrationReceiptKind{}, "e",
                                           std::uint64_t{i}, "d"));
  }
  EXPECT_EQ(appendOrchestrationReceipt(state, "over", OrchestrationReceiptKind{}, "e", std::nullopt, "d").error(),
            Error::StoreFull);
  EXPECT_EQ(state.orchestrationReceipts.size(), kMaxOrchestrationReceipts);
  // The last accepted key is k16383, so the bound here is 16384, and the refused append did not
  // replace it.
  EXPECT_EQ(state.orchestrationReceipts.back().key, "k16383");
}

TEST(OrchestrationReceipts, KeepsEveryAppendInOrderWithTheGivenFields) {
  testing::FaultyIo io;
  DurableState state(io);
  const auto kind = static_cast<OrchestrationReceiptKind>(7);
  // Both appends use the key same, and neither is refused, since keys are not checked.
  ASSERT_TRUE(appendOrchestrationReceipt(state, "same", kind, "", std::nullopt, std::string(64, 'a')));
  ASSERT_TRUE(appendOrchestrationReceipt(state, "same", kind, "entity", std::uint64_t{3}, std::string(64, 'b')));
  ASSERT_EQ(state.orchestrationReceipts.size(), 2u);
  const auto& first = state.orchestrationReceipts[0];
  EXPECT_EQ(first.entityId, "");
  EXPECT_FALSE(first.entityRevision.has_value());
  // receiptOf never sets this field, so it stays empty.
  EXPECT_FALSE(first.workflowProposalReceipt.has_value());
  EXPECT_EQ(first.kind, kind);
  EXPECT_EQ(state.orchestrationReceipts[1].entityRevision, 3u);
  EXPECT_EQ(state.orchestrationReceipts[1].requestDigest, std::string(64, 'b'));
}

}  // namespace
}  // namespace orvex::divida
