// The control connection as a transport: how standard input is cut into
// lines, that a burst of pipelined requests is answered in full and in
// order, how end of input ends the daemon, how a standard output that
// refuses writes ends it with status 1 and one line on standard error, and
// what a pass of pipelined requests answers when its shared commit fails.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {
namespace control_api_transport_test {

namespace fs = std::filesystem;
using ::orvex::e2e::PrintTo;

constexpr std::size_t kMaxLineBytes = 1048576;
constexpr std::string_view kTransportFailed = "orvex-divida: stdio transport failed: ";

std::string hello(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"hello","params":{"protocol_major":1,"protocol_minor":1}})";
}

std::string statusGet(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"status.get","params":{"protocol_major":1,"protocol_minor":1}})";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The echoed id of an answer, as JSON text, and its error code (0 for a result).
struct Answer {
  std::string id;
  long code = 0;
};

Answer answerOf(const std::string& line) {
  auto parsed = json::parse(line);
  if (!parsed || parsed->find("id") == nullptr) {
    ADD_FAILURE() << "not an answer: " << line.substr(0, 200);
    return {};
  }
  Answer a{json::serialize(*parsed->find("id"))};
  if (const json::Value* error = parsed->find("error")) a.code = std::stol(error->find("code")->numberText());
  return a;
}

std::vector<Answer> answersOf(const std::string& out) {
  std::vector<Answer> answers;
  for (const auto& line : lines(out)) answers.push_back(answerOf(line));
  return answers;
}

bool operator==(const Answer& a, const Answer& b) { return a.id == b.id && a.code == b.code; }
void PrintTo(const Answer& a, std::ostream* os) { *os << "{id " << a.id << ", code " << a.code << "}"; }

class ControlTransportE2eTest : public DaemonE2eTest {
 protected:
  ProcessResult serve(std::string input) const {
    ProcessOptions options = daemonOptions(serveArgs("s"));
    options.stdinText = std::move(input);
    return runProcess(std::move(options));
  }
};

TEST_F(ControlTransportE2eTest, OverlongLineIsRefusedWithNullIdAndTheNextLineIsAnswered) {
  // Far more than the kept 1,048,577 bytes, with an id the daemon must not see.
  std::string overlong = R"({"jsonrpc":"2.0","id":99,"method":"hello","params":{"protocol_major":1,"protocol_minor":1}})";
  overlong.resize(3 * kMaxLineBytes, ' ');
  const ProcessResult r = serve(overlong + "\n" + hello("2") + "\n");
  ASSERT_TRUE(r.exited(0)) << describe(r).substr(0, 500);
  EXPECT_EQ(answersOf(r.out), (std::vector<Answer>{{"null", -32600}, {"2", 0}}));
}

TEST_F(ControlTransportE2eTest, TwoRequestsInOneChunkAreAnsweredInOrder) {
  const ProcessResult r = serve(hello("1") + "\n" + statusGet("2") + "\n");
  ASSERT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(answersOf(r.out), (std::vector<Answer>{{"1", 0}, {"2", 0}}));
}

TEST_F(ControlTransportE2eTest, LastLineWithoutLineFeedIsAnswered) {
  const ProcessResult r = serve(hello("1") + "\n" + hello("2"));
  ASSERT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(answersOf(r.out), (std::vector<Answer>{{"1", 0}, {"2", 0}}));
}

TEST_F(ControlTransportE2eTest, UnterminatedCarriageReturnAtEndIsAnEmptyLine) {
  const ProcessResult r = serve(hello("1") + "\n\r");
  ASSERT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(answersOf(r.out), (std::vector<Answer>{{"1", 0}, {"null", -32700}}));
}

TEST_F(ControlTransportE2eTest, LineSplitAcrossWritesIsOneRequest) {
  ProcessOptions options = daemonOptions(serveArgs("s"));
  options.stdinMode = InputMode::Pipe;
  Process daemon(options);
  ASSERT_TRUE(daemon.started());
  const std::string line = hello("\"split\"") + "\r\n";
  const std::size_t half = line.size() / 2;
  // The pauses only make separate reads likely; the answer is the same either way.
  constexpr auto kPause = std::chrono::milliseconds(30);
  ASSERT_TRUE(daemon.writeStdin(line.substr(0, half)));
  std::this_thread::sleep_for(kPause);
  ASSERT_TRUE(daemon.writeStdin(line.substr(half, line.size() - half - 1)));  // up to the carriage return
  std::this_thread::sleep_for(kPause);
  ASSERT_TRUE(daemon.writeStdin("\n"));
  daemon.closeStdin();
  const ProcessResult& r = daemon.wait();
  ASSERT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(answersOf(r.out), (std::vector<Answer>{{"\"split\"", 0}}));
}

TEST_F(ControlTransportE2eTest, DeepNestingIsAParseErrorNotACrash) {
  constexpr std::size_t kDepth = 100000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::string inParams = R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"protocol_major":1,)"
                               R"("protocol_minor":1,"x":)" +
                               std::string(kDepth, '[') + std::string(kDepth, ']') + "}}";
  const ProcessResult r = serve(arrays + "\n" + inParams + "\n" + hello("3") + "\n");
  ASSERT_TRUE(r.exited(0)) << describe(r).substr(0, 500);
  EXPECT_EQ(answersOf(r.out), (std::vector<Answer>{{"null", -32700}, {"null", -32700}, {"3", 0}}));
}

TEST_F(ControlTransportE2eTest, BurstOfTenThousandRequestsIsAnsweredInFullAndInOrder) {
  // Written in one go and closed at once: far more than the response ring
  // and the pipes hold, so the daemon must wait for room, never give up.
  constexpr int kRequests = 10000;
  std::string input;
  std::vector<Answer> expected;
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = std::to_string(i);
    input += (i % 2 == 0 ? hello(id) : statusGet(id)) + "\n";
    expected.push_back({id, 0});
  }
  const ProcessResult r = serve(input);
  ASSERT_TRUE(r.exited(0)) << describe(r).substr(0, 500);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(answersOf(r.out), expected);
}

struct OutputFailureCase {
  const char* name;
  OutputMode stdoutMode;
  std::string errorName;  // empty: any name
};

class OutputFailureTest : public ControlTransportE2eTest, public ::testing::WithParamInterface<OutputFailureCase> {};

TEST_P(OutputFailureTest, EndsWithStatusOneAndTheErrorName) {
  ProcessOptions options = daemonOptions(serveArgs("s"));
  options.stdinText = hello("1") + "\n";
  options.stdoutMode = GetParam().stdoutMode;
  const ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exited(1)) << describe(r);
  if (GetParam().errorName.empty()) {
    EXPECT_TRUE(r.err.starts_with(kTransportFailed)) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  } else {
    EXPECT_EQ(r.err, std::string(kTransportFailed) + GetParam().errorName + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(E2e, OutputFailureTest,
                         ::testing::Values(OutputFailureCase{"ReaderGone", OutputMode::BrokenPipe, "BrokenPipe"},
                                           OutputFailureCase{"FullDevice", OutputMode::DevFull, "NoSpaceLeft"},
                                           OutputFailureCase{"ClosedDescriptor", OutputMode::Closed, ""}),
                         CaseName());

TEST_F(ControlTransportE2eTest, ReaderLeavingEndsTheDaemonWhileItsInputStaysOpen) {
  // bash runs the daemon into `head -n 1`, which leaves after the first
  // answer; the daemon's next answer fails. Its input stays open all along.
  const std::string bash = findProgram("bash");
  ASSERT_FALSE(bash.empty());
  const fs::path out = root() / "out";
  const fs::path err = root() / "err";
  const fs::path status = root() / "status";
  ProcessOptions options;
  options.argv = {bash, "-c",
                  "\"$0\" serve --installation-id \"$1\" --state-dir s 2>\"$2\" | head -n 1 >\"$3\";"
                  " echo \"${PIPESTATUS[0]}\" >\"$4\"",
                  orvex::e2e::builtPath("divida/orvex-divida"), std::string(kInstallationId), err.string(), out.string(), status.string()};
  options.workingDirectory = root().string();
  options.stdinMode = InputMode::Pipe;
  Process pipeline(options);
  ASSERT_TRUE(pipeline.started());
  ASSERT_TRUE(pipeline.writeStdin(hello("1") + "\n"));
  // Once head has printed its line it is gone (or about to be).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!fs::exists(out) || fs::file_size(out) == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(fs::file_size(out), 0u);
  // Answers keep being written until one fails; each request makes one.
  for (int i = 2; i < 200 && pipeline.writeStdin(hello(std::to_string(i)) + "\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fs::exists(status) && fs::file_size(status) > 0) break;
  }
  const ProcessResult& r = pipeline.wait();
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(readFile(status), "1\n");
  EXPECT_EQ(readFile(err), std::string(kTransportFailed) + "BrokenPipe\n");
  const std::string first = readFile(out);
  EXPECT_TRUE(first.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"protocol_major":1,)")) << first;
}

}  // namespace control_api_transport_test
}  // namespace
}  // namespace orvex::e2e

namespace orvex::e2e {
namespace {
namespace control_api_transport_test {

std::uintmax_t journalBytes(const fs::path& stateDir) { return fs::file_size(stateDir / "journal.log"); }

// Pipelined requests whose pass's one commit fails: the daemon runs under a
// file size limit that leaves room for its start-up line but not for the
// line of the pass's submissions (SIGXFSZ ignored, so the append fails with
// EFBIG). The answers are what each request would have got handled alone,
// in order: the first submission the commit's own error; every later
// request "durability_unavailable", malformed params included; hello as
// always. Then the daemon ends as a lost store ends it, and the store loads
// to what was acknowledged before the pass.
struct FailedCommitCase {
  const char* name;
  std::uint64_t submissions;  // each a change of the failed commit
};

class FailedSharedCommitTest : public ControlTransportE2eTest,
                               public ::testing::WithParamInterface<FailedCommitCase> {};

TEST_P(FailedSharedCommitTest, AnswersAsIfEachRequestWereHandledAloneAndEndsTheDaemon) {
  const fs::path stateDir = root() / "s";
  startCleanly("s");
  const std::uintmax_t first = journalBytes(stateDir);
  startCleanly("s");
  const std::uintmax_t started = journalBytes(stateDir);
  // One more start-up line fits; a line that also holds a task, its run and
  // their events does not.
  const std::uintmax_t limit = started + (started - first) + 256;

  std::string chunk;
  std::vector<Answer> expected;
  std::uint64_t id = 1;
  for (; id <= GetParam().submissions; ++id) {
    chunk += submitTaskLine(id, id);
    expected.push_back({std::to_string(id), id == 1 ? -32000 : -32060});
  }
  chunk += requestLine(id, "status.get");
  expected.push_back({std::to_string(id++), -32060});
  chunk += requestLine(id, "task.list", R"("maximum_records":"many")");
  expected.push_back({std::to_string(id++), -32060});
  chunk += hello(std::to_string(id)) + "\n";
  expected.push_back({std::to_string(id++), 0});
  chunk += requestLine(id, "events.list", R"("after_cursor":0)");
  expected.push_back({std::to_string(id++), -32060});
  ASSERT_LT(chunk.size(), std::size_t{PIPE_BUF}) << "the chunk must reach the daemon in one piece";

  const std::string bash = findProgram("bash");
  const std::string prlimit = findProgram("prlimit");
  ASSERT_FALSE(bash.empty() || prlimit.empty());
  ProcessOptions options = daemonOptions(serveArgs("s"));
  options.argv.insert(options.argv.begin(), {bash, "-c", "trap '' XFSZ; exec \"$@\"", "bash", prlimit,
                                             "--fsize=" + std::to_string(limit)});
  options.stdinText = chunk;
  const ProcessResult r = runProcess(std::move(options));
  EXPECT_TRUE(r.exited(1)) << describe(r);
  EXPECT_EQ(r.err, std::string(kTransportFailed) + "DurabilityUnavailable\n");
  EXPECT_EQ(answersOf(r.out), expected);
  for (const std::string& line : lines(r.out)) {
    if (line.find("\"code\":-32060") != std::string::npos) {
      EXPECT_NE(line.find("\"error_code\":\"durability_unavailable\""), std::string::npos) << line;
    }
  }

  // Nothing of the pass was kept: the store loads, without a task, and
  // passes the checker.
  ProcessOptions again = daemonOptions(serveArgs("s"));
  again.stdinText = requestLine(1, "task.list");
  const ProcessResult listed = runProcess(std::move(again));
  ASSERT_TRUE(listed.exited(0)) << describe(listed);
  auto page = json::parse(lines(listed.out).at(0));
  ASSERT_TRUE(page.has_value()) << listed.out;
  const json::Value* tasks = page->find("result") != nullptr ? page->find("result")->find("tasks") : nullptr;
  ASSERT_NE(tasks, nullptr) << listed.out;
  EXPECT_EQ(json::serialize(*tasks), "[]");
  expectValidStore(stateDir);
}

INSTANTIATE_TEST_SUITE_P(E2e, FailedSharedCommitTest,
                         ::testing::Values(FailedCommitCase{"OneSubmission", 1}, FailedCommitCase{"TwoSubmissions", 2}),
                         CaseName());

}  // namespace control_api_transport_test
}  // namespace
}  // namespace orvex::e2e
