/*
 * Tests runGitToFile against a shell script named git that SetUp places first on PATH, so each
 * test chooses the fake's behaviour with script(). The fixture also creates a scratch folder for
 * the output file, and TearDown restores PATH. The Baseline test checks the JSON form of
 * encodeBaseline and which inputs decodeBaseline accepts.
 */
#include "agent-hook/session_diff.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent-hook/testing/temp_dir.h"
#include "common/posix/clock.h"

namespace orvex::hook {
namespace {

using testing::TempDir;

// A `git` first on the search path that stands in for a hung or chatty git.
class FakeGit : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
    std::optional<ScratchFolder> made = ScratchFolder::create();
    ASSERT_TRUE(made.has_value());
    scratch_.emplace(std::move(*made));
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  void script(const std::string& body) {
    const std::string file = dir_.write("git", "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }
  GitContext context(std::int64_t limitMs) { return GitContext{&*scratch_, limitMs}; }

  TempDir dir_;
  std::string oldPath_;
  std::optional<ScratchFolder> scratch_;
};

TEST_F(FakeGit, HungGitIsStoppedAtItsTimeLimit) {
  script("echo started; exec sleep 100");
  const std::int64_t start = monotonicMs();
  // A 300 ms limit against a 100 s sleep: the run fails, so status stays -1 and the echoed
  // "started" is never read back.
  const GitOutput out = runGitToFile({"status"}, dir_.path(), {}, 100, context(300));
  EXPECT_EQ(out.status, -1);
  EXPECT_EQ(out.output, "");
  EXPECT_LT(monotonicMs() - start, 10'000);
}

TEST_F(FakeGit, OutputReadToItsLimitWithArgumentsAndEnvironment) {
  script("printf '%s|%s|' \"$*\" \"$GIT_INDEX_FILE\"; yes x | tr -d '\\n' | head -c 5000; exit 3");
  const GitOutput out = runGitToFile({"a b", "c"}, dir_.path(), {{"GIT_INDEX_FILE", "/i"}}, 12, context(10'000));
  EXPECT_EQ(out.status, 3);
  // Limit 12 means 13 bytes are read: the 9 bytes of "a b c|/i|" and then 4 x's. The arguments
  // reach git as given, and exit 3 comes back as the status.
  EXPECT_EQ(out.output, "a b c|/i|xxxx");  // limit + 1 bytes
  // Nothing of the run is left in the scratch folder.
  EXPECT_EQ(::rmdir(scratch_->path().c_str()), 0);
  ::mkdir(scratch_->path().c_str(), 0700);
}

TEST_F(FakeGit, NoGitOnThePath) {
  ::setenv("PATH", dir_.path().c_str(), 1);  // holds no git yet
  EXPECT_EQ(runGitToFile({"status"}, dir_.path(), {}, 10, context(1000)).status, -1);
}

TEST(Baseline, CompactFormAndReading) {
  // The writer escapes quotes and writes no spaces; decoding accepts any member order and needs
  // both members as texts.
  EXPECT_EQ(encodeBaseline({"/r/\"q\"", "abc"}), R"({"repositoryRoot":"/r/\"q\"","tree":"abc"})");
  ASSERT_TRUE(decodeBaseline(R"({"tree":"t","repositoryRoot":"/r"})").has_value());
  EXPECT_FALSE(decodeBaseline(R"({"tree":"t"})").has_value());
  EXPECT_FALSE(decodeBaseline(R"({"tree":1,"repositoryRoot":"/r"})").has_value());
}

}  // namespace
}  // namespace orvex::hook
