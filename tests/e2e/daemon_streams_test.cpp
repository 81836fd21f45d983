// The daemon with its standard streams closed or pointing somewhere that
// refuses writes. A text that cannot be written ends the daemon with status
// 1; a broken pipe is an error, never a SIGPIPE death; and a closed standard
// descriptor never makes the daemon read or write its store files through
// that number.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/daemon_fixture.h"

namespace orvex::e2e {
namespace {
namespace daemon_streams_test {

namespace fs = std::filesystem;
using ::orvex::e2e::PrintTo;

const std::string kId(kInstallationId);

struct UnwritableCase {
  const char* name;
  std::vector<std::string> args;
  OutputMode stdoutMode = OutputMode::Capture;
  OutputMode stderrMode = OutputMode::Capture;
};

// Version text, usage text and fatal reports that cannot be written.
class UnwritableStreamTest : public DaemonE2eTest, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableStreamTest, EndsWithStatusOne) {
  const UnwritableCase& c = GetParam();
  ProcessOptions options = daemonOptions(c.args);
  options.stdoutMode = c.stdoutMode;
  options.stderrMode = c.stderrMode;
  const ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exited(1)) << describe(r);
  if (c.stdoutMode == OutputMode::Capture) {
    EXPECT_EQ(r.out, "");
  }
}

const std::vector<std::string> kUsageError = {"serve"};
const std::vector<std::string> kBadId = {"serve", "--installation-id", "123E4567-E89B-42D3-A456-426614174000"};

INSTANTIATE_TEST_SUITE_P(
    E2e, UnwritableStreamTest,
    ::testing::Values(
        UnwritableCase{"VersionToClosedStdout", {"--version"}, OutputMode::Closed},
        UnwritableCase{"VersionToBrokenPipe", {"--version"}, OutputMode::BrokenPipe},
        UnwritableCase{"VersionToFullDevice", {"--version"}, OutputMode::DevFull},
        UnwritableCase{"UsageToClosedStderr", kUsageError, OutputMode::Capture, OutputMode::Closed},
        UnwritableCase{"UsageToBrokenPipe", kUsageError, OutputMode::Capture, OutputMode::BrokenPipe},
        UnwritableCase{"UsageToFullDevice", kUsageError, OutputMode::Capture, OutputMode::DevFull},
        UnwritableCase{"BadIdToClosedStderr", kBadId, OutputMode::Capture, OutputMode::Closed},
        UnwritableCase{"BadIdToFullDevice", kBadId, OutputMode::Capture, OutputMode::DevFull}),
    CaseName());

TEST_F(DaemonE2eTest, StoreFailureReportToClosedStderrEndsWithStatusOne) {
  writeFile(root() / "f", "plain file\n");
  ProcessOptions options = daemonOptions(serveArgs("f/s"));
  options.stderrMode = OutputMode::Closed;
  const ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exited(1)) << describe(r);
  EXPECT_EQ(readFile(root() / "f"), "plain file\n");
}

// A store whose journal must be quarantined, so start-up has a notice to write.
class NoticeStreamE2eTest : public DaemonE2eTest {
 protected:
  void SetUp() override {
    DaemonE2eTest::SetUp();
    startCleanly("s");
    snapshot_ = readFile(root() / "s" / "snapshot.json");
    appendFile(root() / "s" / "journal.log", "junk\n");
  }
  std::string snapshot_;
};

TEST_F(NoticeStreamE2eTest, NoticeToFullDeviceEndsWithStatusOne) {
  ProcessOptions options = daemonOptions(serveArgs("s"));
  options.stderrMode = OutputMode::DevFull;
  const ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exited(1)) << describe(r);
  EXPECT_EQ(readFile(root() / "s" / "writer.lock"), "");
  EXPECT_EQ(readFile(root() / "s" / "snapshot.json"), snapshot_);
}

// With descriptor 2 closed, the first file the daemon opens gets number 2;
// the notice must fail to be written, not land in that file.
TEST_F(NoticeStreamE2eTest, NoticeToClosedStderrEndsWithStatusOneAndWritesNoStoreFile) {
  ProcessOptions options = daemonOptions(serveArgs("s"));
  options.stderrMode = OutputMode::Closed;
  const ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exited(1)) << describe(r);
  EXPECT_EQ(readFile(root() / "s" / "writer.lock"), "");
  EXPECT_EQ(readFile(root() / "s" / "snapshot.json"), snapshot_);
}

// With descriptor 0 closed, the first file the daemon opens would get that
// number and the serve loop would take the file for its client. A closed
// standard input is an empty conversation instead: the daemon ends cleanly,
// and no store file is read or written through a standard descriptor.
struct ClosedInputCase {
  const char* name;
  OutputMode stdoutMode;
  OutputMode stderrMode;
};

class ClosedStdinTest : public DaemonE2eTest, public ::testing::WithParamInterface<ClosedInputCase> {};

TEST_P(ClosedStdinTest, IsTheEndOfInputAndLeavesTheStoreIntact) {
  startCleanly("s");
  const std::string journal = readFile(root() / "s" / "journal.log");
  ProcessOptions options = daemonOptions(serveArgs("s"));
  options.stdinMode = InputMode::Closed;
  options.stdoutMode = GetParam().stdoutMode;
  options.stderrMode = GetParam().stderrMode;
  const ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(root() / "s" / "journal.log"), journal);
  expectValidStore(root() / "s");
}

INSTANTIATE_TEST_SUITE_P(E2e, ClosedStdinTest,
                         ::testing::Values(ClosedInputCase{"OthersOpen", OutputMode::Capture, OutputMode::Capture},
                                           ClosedInputCase{"AllClosed", OutputMode::Closed, OutputMode::Closed}),
                         CaseName());

TEST_F(DaemonE2eTest, ClosedStdoutIsHarmlessWhileNothingIsAnswered) {
  ProcessOptions options = daemonOptions(serveArgs("s"));
  options.stdinMode = InputMode::DevNull;
  options.stdoutMode = OutputMode::Closed;
  const ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err, "");
  expectValidStore(root() / "s");
}

}  // namespace daemon_streams_test
}  // namespace
}  // namespace orvex::e2e
