// The orchestration tool table's self-check catches every kind of edit made
// without recomputing the compiled digests; the exact-name look-ups refuse
// near misses. The digests themselves are checked against an independent
// computation through the manifest method (divida/api/orchestration_test.cpp).
#include "divida/delegation/orchestration_tools.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvex::divida {
namespace {

using Table = std::array<OrchestrationTool, kOrchestrationToolCount>;

// The manifest must build from the compiled table, and each entry must sit at the index of its own
// kind and list orchestration_v1 first.
TEST(OrchestrationTools, CompiledTableMatchesItsDigests) {
  EXPECT_TRUE(buildOrchestrationManifest());
  for (std::size_t i = 0; i < kOrchestrationTools.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kOrchestrationTools[i].tool), i);
    EXPECT_EQ(kOrchestrationTools[i].capabilities[0], OrchestrationCapability::OrchestrationV1);
  }
}

// Each case edits a fresh copy of the compiled table but keeps the compiled digests, so the
// self-check must refuse it with InvalidManifestCatalog.
TEST(OrchestrationTools, AnyEditWithoutNewDigestsFailsTheCheck) {
  // Stable storage for texts the edits put into the table.
  static const std::string upperDigest = [] {
    std::string d(kOrchestrationTools[0].schemaDigest);
    // Only the first character changes, to 'A', so this digest differs from the compiled one in
    // that one place.
    d[0] = 'A';
    return d;
  }();
  // Dropping the first character leaves a digest one character shorter than the compiled one.
  static const std::string shortDigest(kOrchestrationTools[0].toolDigest.substr(1));
  static const std::string otherManifest = [] {
    std::string d(kOrchestrationManifestDigest);
    // Index 63 is the last character read, so the manifest digest must be at least 64 characters
    // long; '0' and '1' swap, so the text always changes.
    d[63] = d[63] == '0' ? '1' : '0';
    return d;
  }();
  struct Case {
    const char* name;
    std::function<void(Table&)> edit;
    // Every case but the last keeps the compiled manifest digest.
    std::string_view manifestDigest = kOrchestrationManifestDigest;
  };
  // The bounds are one off the table's own: await_delegations takes 16384 input bytes and
  // delegate_to_agent gives 1048576 output bytes.
  const std::vector<Case> cases = {
      {"input bound", [](Table& t) { t[4].maximumInputBytes = 16385; }},
      {"output bound", [](Table& t) { t[3].maximumOutputBytes = 1048575; }},
      {"zero bound", [](Table& t) { t[0].maximumInputBytes = 0; }},
      {"capability", [](Table& t) { t[5].capabilities[1] = OrchestrationCapability::ArtifactPublish; }},
      {"capability twice", [](Table& t) { t[2].capabilities[1] = OrchestrationCapability::OrchestrationV1; }},
      {"name differs from kind", [](Table& t) { t[7].name = "report_checkpoints"; }},
      {"kind repeated", [](Table& t) { t[1] = t[0]; }},
      {"order", [](Table& t) { std::swap(t[1], t[2]); }},
      {"upper-case digest", [](Table& t) { t[0].schemaDigest = upperDigest; }},
      {"short digest", [](Table& t) { t[0].toolDigest = shortDigest; }},
      {"schema digest of another tool", [](Table& t) { t[1].schemaDigest = t[2].schemaDigest; }},
      {"manifest digest", [](Table&) {}, otherManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the compiled table again, so edits never add up.
    Table table = kOrchestrationTools;
    c.edit(table);
    const auto checked = checkOrchestrationToolTable(table, c.manifestDigest);
    // ASSERT ends the whole test at the first case the check accepts, so error() is never read on
    // success.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), Error::InvalidManifestCatalog);
  }
}

TEST(OrchestrationTools, LookUpsTakeExactNamesOnly) {
  EXPECT_EQ(parseOrchestrationCapability("human_input.request"), OrchestrationCapability::HumanInputRequest);
  EXPECT_EQ(parseOrchestrationCapability("orchestration.v1"), OrchestrationCapability::OrchestrationV1);
  // An underscore in place of the dot, a capital letter, a trailing space and the empty text are
  // all refused.
  for (std::string_view refused : {"human_input_request", "Human_input.request", "human_input.request ", ""}) {
    EXPECT_EQ(parseOrchestrationCapability(refused), std::nullopt) << refused;
  }
  const OrchestrationTool* found = findOrchestrationTool("report_checkpoint");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->tool, OrchestrationToolKind::ReportCheckpoint);
  EXPECT_EQ(findOrchestrationTool("delegate_to_agent")->maximumOutputBytes, 1048576u);
  // A trailing extra letter, the empty text and a capital letter are all refused.
  for (std::string_view refused : {"report_checkpointx", "", "Report_checkpoint"}) {
    EXPECT_EQ(findOrchestrationTool(refused), nullptr) << refused;
  }
}

}  // namespace
}  // namespace orvex::divida
