#include "plugins/progress/self_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/posix/unique_fd.h"
#include "plugins/progress/testing/gate_check_stub.h"
#include "plugins/progress/testing/scratch_tree.h"

namespace orvex::progress {
namespace {

using testing::GateCheckStub;
using testing::ScratchTree;

// A self-test run whose fixture folder goes to "tmp" of a scratch tree and
// whose standard output is the file "out" there.
struct Outcome {
  std::expected<void, std::string> result;
  std::string output;
  bool fixturesRemoved = false;
};

Outcome runIn(const ScratchTree& tree, SelfTestSetup setup) {
  const std::filesystem::path tmp = tree.folder("tmp");
  if (setup.temporaryDirectory.empty()) setup.temporaryDirectory = tmp;
  const std::filesystem::path out = tree.path("out");
  Outcome outcome;
  {
    UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    outcome.result = runSelfTest(setup, fd.get());
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  outcome.output = text.str();
  outcome.fixturesRemoved = std::filesystem::is_empty(tmp);
  return outcome;
}

// The fixture collector must read pipelines from their ledger marks alone.
// Given a strict status tool that vouches for every gate, the first
// collection check reports the scope it got instead of passing.
TEST(SelfTest, AStrictStatusToolReachingTheFixturesFailsTheFallbackCheck) {
  ScratchTree tree;
  GateCheckStub stub(tree, "tool");
  stub.answer("sample", "GATES.md: 3 gates\nALL MET (3 met)\n");
  // The script runs on node: a loaded machine may take seconds to start it.
  const Outcome outcome = runIn(tree, SelfTestSetup{{}, stub.environment(), ToolBounds{60'000, 250, kStatusToolBounds.outputLimit}});
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_TRUE(outcome.result.error().starts_with("Self-test failed: fallback totals were {")) << outcome.result.error();
  EXPECT_NE(outcome.result.error().find(R"("authoritative":true)"), std::string::npos) << outcome.result.error();
  EXPECT_EQ(outcome.output, "");
  EXPECT_TRUE(outcome.fixturesRemoved);
  EXPECT_EQ(stub.calls().size(), 1u) << "only the sample pipeline is asked for";
}

// A fixture that cannot be written is no failed check: the run ends with
// the file system's own description.
TEST(SelfTest, AFixtureFolderThatCannotBeMadeEndsTheRunWithTheFileSystemsError) {
  ScratchTree tree;
  const std::filesystem::path notAFolder = tree.write("plain-file", "x");
  const Outcome outcome = runIn(tree, SelfTestSetup{notAFolder, SelfTestSetup{}.fixtureEnvironment});
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_EQ(outcome.output, "");
}

}  // namespace
}  // namespace orvex::progress
