#include "divida/api/serve_stdio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "divida/api/envelope.h"
#include "divida/state/testing/faulty_io.h"

namespace orvex::divida {
namespace {

using testing::FaultyIo;

// Input arrives in reads of at most this many bytes.
constexpr std::size_t kChunk = 8192;

std::string hello(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"hello","params":{"protocol_major":1,"protocol_minor":1}})";
}

// The ids echoed by the answers in `out`, in order.
std::vector<std::string> echoedIds(const std::string& out) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    const auto at = line.find("\"id\":");
    const auto stop = line.find(',', at);
    ids.push_back(at == std::string::npos ? "?" : line.substr(at + 5, stop - at - 5));
    if (end == std::string::npos) {
      ids.push_back("<no line feed>");
      break;
    }
    start = end + 1;
  }
  return ids;
}

class ServeStdioTest : public ::testing::Test {
 protected:
  Result<void> serve(std::string input) {
    io_.scriptedStdin = std::move(input);
    RuntimeConfiguration config;
    config.installationId = "123e4567-e89b-42d3-a456-426614174000";
    config.capabilities = allCapabilities();
    return serveStdio(io_, config);
  }

  FaultyIo io_;
};

TEST_F(ServeStdioTest, LinesAreCutAtLineFeedsAcrossReads) {
  // The first line's carriage return ends one read and its line feed
  // starts the next; a line straddles the next read boundary too.
  std::string first = hello("1");
  first.resize(kChunk - 1, ' ');
  std::string second = hello("2");
  second.resize(kChunk + 100, ' ');
  const auto served = serve(first + "\r\n" + second + "\n" + hello("3"));
  ASSERT_TRUE(served.has_value()) << errorName(served.error());
  EXPECT_EQ(echoedIds(io_.capturedStdout), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(ServeStdioTest, TooLongLineIsCutAtTheLimitWhereverTheReadsEnd) {
  // A refused line ending in a carriage return right at the limit, and
  // one whose line feed comes long after it: both refused, the next line
  // served, and a final line of just a carriage return is an empty line.
  std::string atLimit = hello("1");
  atLimit.resize(kMaxControlMessageBytes, ' ');
  std::string far = hello("2");
  far.resize(2 * kMaxControlMessageBytes + 3, ' ');
  const auto served = serve(atLimit + "\r\n" + far + "\n" + atLimit + "\n\r");
  ASSERT_TRUE(served.has_value()) << errorName(served.error());
  EXPECT_EQ(echoedIds(io_.capturedStdout), (std::vector<std::string>{"null", "null", "1", "null"}));
}

TEST_F(ServeStdioTest, WriteFailureEndsTheLoopWithItsErrorAndDetachesInput) {
  io_.stdoutFault = Error::BrokenPipe;
  std::string input;
  for (int i = 0; i < 1000; ++i) input += hello(std::to_string(i)) + "\n";
  const auto served = serve(input);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), Error::BrokenPipe);
  EXPECT_TRUE(io_.stdinDetached);
}

TEST_F(ServeStdioTest, NoInputIsACleanEnd) {
  const auto served = serve("");
  EXPECT_TRUE(served.has_value());
  EXPECT_EQ(io_.capturedStdout, "");
}

}  // namespace
}  // namespace orvex::divida
