// Argument rules of the session-starting commands, the connect banner, and
// kill's handling of every answer a keeper can give, against a scripted
// keeper listening on the session socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "zuza/client/kill_command.h"
#include "common/posix/unique_fd.h"
#include "zuza/client/session_start_commands.h"
#include "zuza/client/spawn_options.h"
#include "zuza/core/frame.h"
#include "zuza/core/session_dir.h"
#include "zuza/core/testing/temp_dir.h"

namespace orvex::zuza {
namespace {

// Each case gives the arguments, whether restricted parsing is used, and the expected error or
// success; restricted parsing refuses --cmd and --workspace-id as unknown.
TEST(SpawnOptions, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    bool restricted;
    std::optional<Error> error;
  };
  const std::string ws = "0123abcd-0000-4000-8000-00000000000a";
  const std::string rs = "0123abcd-0000-4000-8000-00000000000b";
  const std::vector<Case> cases = {
      {{}, false, std::nullopt},
      {{"--cols", "+120", "--rows", "4_0", "--cmd", "--cwd", "--dir", "/x"}, false, std::nullopt},
      {{"--cols", "0"}, false, Error::InvalidOptionValue},
      {{"--cols", "65536"}, false, Error::InvalidOptionValue},
      {{"--rows", "-1"}, false, Error::InvalidOptionValue},
      {{"--cols", "x"}, false, Error::InvalidOptionValue},
      {{"--cols"}, false, Error::MissingOptionValue},
      {{"--cols", "100", "--cols", "90"}, false, Error::DuplicateOption},
      {{"--dir", "relative/path"}, false, Error::InvalidDirectory},
      {{"--dir", ""}, false, Error::InvalidDirectory},
      {{"extra"}, false, Error::UnknownOption},
      {{"--force", "x"}, false, Error::UnknownOption},
      {{"--cmd", ""}, false, Error::InvalidOptionValue},
      {{"--cwd", ""}, false, Error::InvalidOptionValue},
      {{"--workspace-id", ws}, false, Error::InvalidOptionValue},
      {{"--agent-kind", "a"}, false, Error::InvalidOptionValue},
      {{"--workspace-id", ws, "--replica-id", rs, "--lease-generation", "0"}, false, std::nullopt},
      {{"--workspace-id", ws, "--replica-id", rs, "--lease-generation", "18446744073709551616"}, false,
       Error::InvalidOptionValue},
      {{"--workspace-id", ws, "--replica-id", rs, "--lease-generation", "1", "--agent-kind", "has space"}, false,
       Error::InvalidOptionValue},
      {{"--cols", "132", "--rows", "43", "--dir", "/d"}, true, std::nullopt},
      {{"--cmd", "/bin/sh"}, true, Error::UnknownOption},
      {{"--workspace-id", ws}, true, Error::UnknownOption},
  };
  // Errors are compared by name, so a failing case must fail with exactly the listed error.
  for (const Case& c : cases) {
    auto r = parseSpawnOptions(c.args, c.restricted);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.args);
      EXPECT_EQ(errorName(r.error()), errorName(*c.error)) << ::testing::PrintToString(c.args);
    } else {
      EXPECT_TRUE(r.has_value()) << ::testing::PrintToString(c.args);
    }
  }
  // The second case is parsed again to check its values: "+120" gives 120, "4_0" gives 40, and
  // "--cwd" is taken as the value of --cmd, so cwd stays empty.
  auto parsed = parseSpawnOptions(cases[1].args, false);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->cols, 120);
  EXPECT_EQ(parsed->rows, 40);
  EXPECT_EQ(parsed->cmd, "--cwd");  // a value is taken as it is
  EXPECT_EQ(parsed->cwd, "");
}

// The banner shows the first eight characters of the id, and the full id in the reattach command,
// and ends with CR LF.
TEST(ConnectBanner, Bytes) {
  EXPECT_EQ(connectBanner("0123456789abcdef0123456789abcdef"),
            "\x1b[2m[orvex] persistent shell 01234567 \xe2\x80\x94 ssh disconnect won't kill it; reattach with "
            "`orvex-zuza attach 0123456789abcdef0123456789abcdef`\x1b[0m\r\n");
}

TEST(RandomSessionId, ValidAndDistinct) {
  auto a = randomSessionId();
  auto b = randomSessionId();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isValidSessionId(*a));
  EXPECT_TRUE(isValidSessionId(*b));
  EXPECT_NE(*a, *b);
}

// Runs `body` with standard error going to a file; returns what was written.
std::string captureStderr(const std::function<void()>& body) {
  char name[] = "/tmp/zuza-err-XXXXXX";
  const UniqueFd file(::mkstemp(name));
  const int fd = file.get();
  ::unlink(name);
  {
    // The name is already unlinked, so the file lives only through fd; standard error is saved
    // with dup so it can be restored once body returns.
    const UniqueFd saved(::dup(STDERR_FILENO));
    ::dup2(fd, STDERR_FILENO);
    body();
    ::dup2(saved.get(), STDERR_FILENO);
  }
  // The dup2'd descriptor shares fd's file offset, which sits at the end after body wrote, hence
  // the seek back to 0 before reading.
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// A keeper stand-in on the session socket: it lets the liveness probe pass,
// reads the request of the real connection and answers with `answer`.
class ScriptedKeeper {
 public:
  using Answer = std::function<void(int fd, const std::string& request)>;

  // Binds and listens before starting the serving thread, so a client can connect as soon as the
  // constructor returns.
  ScriptedKeeper(const std::string& id, Answer answer) : answer_(std::move(answer)) {
    path_ = *sessionPath(id);
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path_.begin(), path_.end(), addr.sun_path);
    ::unlink(path_.c_str());
    // A socket file left at the path is removed first, since bind fails on an existing path.
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedKeeper() {
    stop();
    ::unlink(path_.c_str());
  }
  // The last request received; the keeper stops serving first, so that the
  // serving thread has made its last write before the caller reads.
  const std::string& request() {
    stop();
    return request_;
  }

 private:
  void stop() {
    // The joinable check lets stop run twice, from request and again from the destructor.
    if (!thread_.joinable()) return;
    ::shutdown(listener_.get(), SHUT_RDWR);
    // On Linux, shutting down the listener makes the blocked accept4 fail, so serve returns and
    // the join ends.
    thread_.join();
  }

  void serve() {
    for (;;) {
      // Each connection is closed when client leaves scope at the end of the iteration; this close
      // is what ends the keeper's side in each case.
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) return;
      std::string request;
      char buf[64];
      // The probe closes without a byte; the real connection sends 12.
      while (request.size() < 12) {
        const ssize_t n = ::read(client.get(), buf, sizeof buf);
        // A read of 0 or an error stops reading, so the liveness probe yields an empty request and
        // gets no answer.
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      if (request.empty()) continue;
      // Written on the serving thread; request reads it only after the join.
      request_ = request;
      // The answer runs with the connection still open; returning from it closes the connection.
      answer_(client.get(), request);
    }
  }

  Answer answer_;
  std::string path_;
  UniqueFd listener_;
  std::thread thread_;
  std::string request_;
};

void send(int fd, FrameType type, std::string_view payload = {}) {
  ASSERT_TRUE(writeFrame(fd, type,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
}

// Each case scripts the keeper's answer and checks the exit status, the exact standard-error text
// and the bytes cmdKill sent.
TEST(KillCommand, AnswersOfTheKeeper) {
  testing::processSessionDir();
  const std::string id = "0000000000000000000000000000c0de";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    ScriptedKeeper::Answer answer;
    int status;
    std::string message;  // after "session <id>"
    std::string request;
  };
  // Each expected request is a 6-byte hello frame plus a 6-byte shutdown frame, the 12 bytes that
  // serve waits for; graceful and forced differ only in the last byte.
  const std::string hello("\x00\x00\x00\x02\x08\x01", 6);
  const std::string graceful = hello + std::string("\x00\x00\x00\x02\x0c\x00", 6);
  const std::string forced = hello + std::string("\x00\x00\x00\x02\x0c\x01", 6);
  // silence sleeps 1300 ms, past the 1000 ms acknowledgement timeout; closed returns at once, so
  // the connection closes unanswered; torn writes two bytes and closes; forced_still_live acks but
  // keeps listening, so every liveness probe succeeds.
  const std::vector<Case> cases = {
      {"ack", {id}, [](int fd, const std::string&) { send(fd, FrameType::ShutdownAck); }, 0, "", graceful},
      {"silence",
       {id},
       [](int, const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(1300)); },
       1,
       ": keeper does not support socket-controlled shutdown\n",
       graceful},
      {"closed", {id}, [](int, const std::string&) {}, 1, ": keeper closed before shutdown acknowledgement\n",
       graceful},
      {"mismatch",
       {id},
       [](int fd, const std::string&) { send(fd, FrameType::VersionMismatch, "\x02"); },
       1,
       ": protocol mismatch (keeper v2, client v1)\n",
       graceful},
      {"other", {id}, [](int fd, const std::string&) { send(fd, FrameType::Pong); }, 1,
       ": unexpected shutdown response\n", graceful},
      {"torn",
       {id},
       [](int fd, const std::string&) { ASSERT_EQ(::write(fd, "\x00\x00", 2), 2); },
       1,
       ": invalid shutdown acknowledgement: UnexpectedEof\n",
       graceful},
      {"forced_still_live",
       {id, "--force"},
       [](int fd, const std::string&) { send(fd, FrameType::ShutdownAck); },
       1,
       ": did not stop after forced shutdown\n",
       forced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh keeper for each case; its destructor at the end of the iteration removes the socket
    // path.
    ScriptedKeeper keeper(id, c.answer);
    Result<int> result = 0;
    const std::string err = captureStderr([&] { result = cmdKill(c.args); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.status);
    // An empty expected message means nothing may be written to standard error.
    EXPECT_EQ(err, c.message.empty() ? "" : "session " + id + c.message);
    // All 12 bytes are compared, so the mode byte sent for --force is checked too.
    EXPECT_EQ(keeper.request(), c.request);
  }
  // With the last keeper destroyed and its socket file removed, no socket is live, so kill reports
  // not running without connecting.
  Result<int> result = 0;
  const std::string err = captureStderr([&] { result = cmdKill(std::vector<std::string>{id}); });
  EXPECT_EQ(result.value(), 1);
  EXPECT_EQ(err, "session " + id + ": not running\n");
}

}  // namespace
}  // namespace orvex::zuza
