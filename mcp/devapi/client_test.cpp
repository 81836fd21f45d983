// The developer API client's record reader over a real socket pair: every
// received byte is searched for a line feed once, and a reply already
// waiting is still taken when the call's deadline has passed.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>

#include "common/posix/clock.h"
#include "common/posix/retrying_calls.h"
#include "mcp/devapi/client.h"

namespace orvex::mcp {

struct DeveloperAPIClientTestAccess {
  static std::unique_ptr<OrvexDeveloperAPIClient> over(UniqueFd fd) {
    return std::unique_ptr<OrvexDeveloperAPIClient>(new OrvexDeveloperAPIClient(std::move(fd), kDefaultHostTimeoutMs));
  }
  static std::expected<std::string, OrvexDeveloperAPIClientError> next(OrvexDeveloperAPIClient& client,
                                                                       std::int64_t deadlineMs, bool& late) {
    return client.nextRecord(deadlineMs, late);
  }
  static std::uint64_t searched(const OrvexDeveloperAPIClient& client) { return client.lines_.searchedBytes(); }
};

namespace {

using Access = DeveloperAPIClientTestAccess;

// A record, or the description of the failure.
std::string outcome(const std::expected<std::string, OrvexDeveloperAPIClientError>& record) {
  return record ? *record : "error: " + record.error().description();
}

// Sends everything; false once the reading end is gone (no SIGPIPE).
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = sendRetry(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A client reading one end of a socket pair; the test writes the other.
struct ClientOverPair {
  ClientOverPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    client = Access::over(UniqueFd(ends[0]));
    host = UniqueFd(ends[1]);
  }
  std::unique_ptr<OrvexDeveloperAPIClient> client;
  UniqueFd host;
};

const std::string kTimedOut = "error: read: " + std::string(::strerror(ETIMEDOUT));

TEST(McpClientRecordReaderTest, AfterTheDeadlineAReplyAlreadyWaitingIsStillTaken) {
  struct Case {
    std::string waiting;
    bool closed;  // the host has also closed its end
    std::string expected;
  };
  const Case cases[] = {
      {"{\"id\":1}\n", false, "{\"id\":1}"},
      {"\r\n\n{\"id\":2}\r\n", false, "{\"id\":2}"},
      {"{\"id\":3", false, kTimedOut},  // one receive takes it, and it completes nothing
      {"", false, kTimedOut},
      {"", true, "error: Orvex closed the connection."},
  };
  for (const Case& c : cases) {
    ClientOverPair pair;
    ASSERT_TRUE(sendAll(pair.host.get(), c.waiting));
    if (c.closed) pair.host.reset();
    bool late = false;
    EXPECT_EQ(outcome(Access::next(*pair.client, monotonicMs() - 1, late)), c.expected) << c.waiting;
  }

  // The late receive completes a record begun earlier, and is taken once a
  // call: later records of the same call wait for the next call.
  ClientOverPair pair;
  ASSERT_TRUE(sendAll(pair.host.get(), "{\"a\":1}\n{\"b\""));
  bool late = false;
  EXPECT_EQ(outcome(Access::next(*pair.client, monotonicMs() + 60'000, late)), "{\"a\":1}");
  ASSERT_TRUE(sendAll(pair.host.get(), ":2}\n"));
  EXPECT_EQ(outcome(Access::next(*pair.client, monotonicMs(), late)), "{\"b\":2}");
  ASSERT_TRUE(sendAll(pair.host.get(), "{\"c\":3}\n"));
  EXPECT_EQ(outcome(Access::next(*pair.client, monotonicMs(), late)), kTimedOut);
  bool nextCall = false;
  EXPECT_EQ(outcome(Access::next(*pair.client, monotonicMs(), nextCall)), "{\"c\":3}");
}

TEST(McpClientRecordReaderTest, EachReceivedByteIsSearchedOnce) {
  // A long record sent in small pieces, one too long for the bound, and a
  // short one after it, which the reader still reaches. The one too long
  // fails each call that receives more of it past the bound, so how often
  // depends on how the pieces arrive.
  constexpr std::size_t kPieceBytes = 64;
  const std::string longRecord = "{\"a\":\"" + std::string(256 * 1024, 'x') + "\"}";
  const std::string tooLong(kMaxRecordBytes + kReadChunkBytes, 'y');
  const std::string sent = longRecord + "\n" + tooLong + "\n{}\n";
  ClientOverPair pair;
  std::thread host([&] {
    std::string_view rest(sent);
    while (!rest.empty()) {
      const std::string_view piece = rest.substr(0, kPieceBytes);
      if (!sendAll(pair.host.get(), piece)) return;
      rest.remove_prefix(piece.size());
    }
  });
  bool late = false;
  const std::int64_t deadline = monotonicMs() + 60'000;
  EXPECT_EQ(outcome(Access::next(*pair.client, deadline, late)), longRecord);
  const std::string tooLarge = "error: JSON-RPC record exceeds the 4 MiB limit.";
  std::string next = outcome(Access::next(*pair.client, deadline, late));
  EXPECT_EQ(next, tooLarge);
  for (std::size_t calls = 0; next == tooLarge && calls < tooLong.size(); ++calls) {
    next = outcome(Access::next(*pair.client, deadline, late));
  }
  EXPECT_EQ(next, "{}");
  EXPECT_LE(Access::searched(*pair.client), sent.size());
  pair.client.reset();  // frees a host still sending after a failed read
  host.join();
}

}  // namespace
}  // namespace orvex::mcp
