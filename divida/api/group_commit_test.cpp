// The serve loop's shared commit, end to end through serveStdio over a real
// store with a slow disk: every journal sync waits, so an answer or push
// that left before its commit would be seen leaving while the journal on
// disk does not hold it yet. Each frame written to standard output is
// checked against the journal's newest line at that moment.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "divida/api/error_map.h"
#include "divida/api/serve_stdio.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/daemon/daemon_context.h"
#include "divida/daemon/runtime_config.h"
#include "divida/runs/event_subscription.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {

using testing::canonicalId;
using testing::FaultyIo;
using testing::IoOp;

constexpr auto kSlowSync = std::chrono::milliseconds(20);
constexpr std::size_t kSubmits = 24;

std::string readAll(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// The number after the first `"key":` in `text`, if any.
std::optional<std::uint64_t> numberAfter(std::string_view text, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return std::stoull(std::string(text.substr(at + needle.size(), 20)));
}

// What left on standard output, and every frame that left before the commit
// it depends on.
struct Written {
  std::vector<std::string> frames;
  std::vector<std::string> early;
  std::vector<std::string> late;  // pushes that left after a later commit than the next
};

// A disk whose journal syncs are slow (and can fail), and a standard output
// that judges each frame against the journal as it is when the frame leaves.
class SlowDiskIo : public FaultyIo {
 public:
  explicit SlowDiskIo(std::string journalPath) : journalPath_(std::move(journalPath)) {
    fault = [this](IoOp op, const std::string& path) -> std::optional<Error> {
      if (op != IoOp::Fsync || path != journalPath_) return std::nullopt;
      std::this_thread::sleep_for(kSlowSync);
      if (failSyncs) return Error::InputOutput;
      return std::nullopt;
    };
  }

  Result<void> writeStdoutParts(std::span<const std::string_view> parts) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string journal = readAll(journalPath_);
      const std::string newest = journal.empty() ? std::string() : testing::newestDocument(journal);
      const std::uint64_t durable = newest.empty() ? 0 : numberAfter(newest, "snapshot_version").value_or(0);
      for (std::string_view part : parts) {
        if (part == "\n") continue;
        const std::string frame(part);
        written_.frames.push_back(frame);
        if (frame.find("events/push") != std::string::npos) {
          ++pushes_;
          if (numberAfter(frame, "snapshot_version").value_or(0) + 1 < durable) written_.late.push_back(frame);
        }
        if (frame.find("\"result\"") != std::string::npos || frame.find("\"error\"") != std::string::npos) ++answered_;
        if (!leftInTime(frame, newest, durable)) written_.early.push_back(frame);
      }
    }
    pushed_.notify_all();
    return FaultyIo::writeStdoutParts(parts);
  }

  // Standard input ends only once `pushesBeforeEnd` pushes have left (or a
  // few seconds have passed): the loop stops writing stream frames at the
  // end of input. Until then its end is not there to read, as a client that
  // keeps its input open would have it.
  Result<bool> waitStdinReadable(std::uint64_t timeoutMs, std::span<const int> alsoWakeOn) override {
    if (!conversation.empty()) {
      std::unique_lock<std::mutex> lock(mutex_);
      return pushed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return conversationReadable(); });
    }
    if (scriptedStdinAtEnd()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!endSeenAt_) endSeenAt_ = std::chrono::steady_clock::now();
      const bool late = std::chrono::steady_clock::now() - *endSeenAt_ > std::chrono::seconds(10);
      if (!late &&
          !pushed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pushes_ >= pushesBeforeEnd; })) {
        return false;
      }
    }
    return FaultyIo::waitStdinReadable(timeoutMs, alsoWakeOn);
  }

  Result<std::size_t> readStdin(std::span<char> buffer) override {
    if (!conversation.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!conversationReadable()) return fail(Error::WouldBlock);
      if (sent_ == conversation.size()) return 0;
      const std::string& line = conversation[sent_++];
      if (line.size() > buffer.size()) return fail(Error::Unexpected);
      std::copy(line.begin(), line.end(), buffer.begin());
      return line.size();
    }
    auto n = FaultyIo::readStdin(buffer);
    if (n && *n == 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      pushed_.wait_for(lock, std::chrono::seconds(10), [&] { return pushes_ >= pushesBeforeEnd; });
    }
    return n;
  }

  Written written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

  bool failSyncs = false;
  std::size_t pushesBeforeEnd = 0;
  // When set, standard input is these lines, each offered only once every
  // line before it has been answered: a client that waits for each answer.
  std::vector<std::string> conversation;

 private:
  // The next line (or the end) may be read: the last one was answered, and
  // the end comes only once the pushes waited for have left.
  bool conversationReadable() const {
    if (answered_ < sent_) return false;
    return sent_ < conversation.size() || pushes_ >= pushesBeforeEnd;
  }

  // A push of an event, or a snapshot, newer than the journal's newest
  // line, or a successful admission the journal does not hold, left early.
  static bool leftInTime(const std::string& frame, const std::string& newest, std::uint64_t durable) {
    if (frame.find("\"method\":\"events/push\"") != std::string::npos) {
      return numberAfter(frame, "snapshot_version").value_or(UINT64_MAX) <= durable;
    }
    if (frame.find("\"id\":\"snap\",\"result\"") != std::string::npos) {
      return numberAfter(frame, "snapshot_version").value_or(UINT64_MAX) <= durable;
    }
    const auto submit = frame.find("\"id\":\"s");
    if (submit != std::string::npos && std::isdigit(static_cast<unsigned char>(frame[submit + 7])) &&
        frame.find("\"result\"") != std::string::npos) {
      const std::size_t n = std::stoul(frame.substr(submit + 7));
      return newest.find("\"id\":\"" + canonicalId(n) + "\"") != std::string::npos;
    }
    return true;
  }

  std::string journalPath_;
  std::mutex mutex_;
  std::condition_variable pushed_;
  std::size_t pushes_ = 0;
  std::size_t answered_ = 0;
  std::size_t sent_ = 0;
  std::optional<std::chrono::steady_clock::time_point> endSeenAt_;
  Written written_;
};

std::string request(std::string_view id, std::string_view method, const std::string& params = "") {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","method":")" + std::string(method) +
         R"(","params":{"protocol_major":1,"protocol_minor":1)" + (params.empty() ? "" : "," + params) + "}}\n";
}

// hello, a subscription from the start, `submits` admissions in one burst
// (several reads' worth), and a snapshot behind them.
std::string burst(std::size_t submits = kSubmits) {
  std::string input = request("h", "hello") + request("sub", "events.subscribe", R"("after_cursor":0)");
  for (std::size_t n = 1; n <= submits; ++n) {
    input += request("s" + std::to_string(n), "task.submit",
                     R"("idempotency_key":"k)" + std::to_string(n) + R"(","task":)" + testing::submittedTaskJson(n));
  }
  return input + request("snap", "state.snapshot");
}

class GroupCommit : public ::testing::Test {
 protected:
  GroupCommit() : io_(dir_.path() + "/journal.log"), state_(io_) {
    state_.installationId = testing::kTestInstallationId;
    state_.streamEpoch = "00000000-0000-4000-8000-000000000000";
    if (!attachStore(state_, dir_.path())) throw std::runtime_error("attachStore failed");
    io_.fixedWallClockMs = testing::kDispatchNowMs;
    context_.io = &io_;
    context_.state = &state_;
    context_.defaultPolicyDigest = std::string(64, 'd');
  }

  Result<void> serve(std::string input) {
    io_.scriptedStdin = std::move(input);
    RuntimeConfiguration config;
    config.installationId = testing::kTestInstallationId;
    config.context = &context_;
    config.capabilities = allCapabilities();
    return serveStdio(io_, config);
  }

  // The answers to `id` among the frames, in the order they left.
  static std::vector<std::string> answersTo(const Written& w, const std::string& id) {
    std::vector<std::string> answers;
    for (const std::string& frame : w.frames) {
      if (frame.find("\"id\":\"" + id + "\"") != std::string::npos) answers.push_back(frame);
    }
    return answers;
  }
  // Where the answer to `id` left among the frames.
  static std::size_t positionOf(const Written& w, const std::string& id) {
    for (std::size_t i = 0; i < w.frames.size(); ++i) {
      if (w.frames[i].find("\"id\":\"" + id + "\"") != std::string::npos) return i;
    }
    return w.frames.size();
  }

  testing::TempDir dir_;
  SlowDiskIo io_;
  DurableState state_;
  DaemonContext context_;
};

TEST_F(GroupCommit, NoAnswerOrPushLeavesBeforeItsCommitAndABurstSharesCommits) {
  io_.pushesBeforeEnd = kSubmits;
  const auto served = serve(burst());
  ASSERT_TRUE(served.has_value()) << errorName(served.error());
  const Written w = io_.written();
  EXPECT_TRUE(w.early.empty()) << w.early.size() << " frames left before their commit, the first: " << w.early[0];

  // Every answer once, in request order, each admission a success.
  std::size_t previous = positionOf(w, "sub");
  for (std::size_t n = 1; n <= kSubmits; ++n) {
    const std::string id = "s" + std::to_string(n);
    const auto answers = answersTo(w, id);
    ASSERT_EQ(answers.size(), 1u) << id;
    EXPECT_NE(answers[0].find("\"result\""), std::string::npos) << answers[0];
    const std::size_t at = positionOf(w, id);
    EXPECT_GT(at, previous) << id;
    previous = at;
  }
  ASSERT_EQ(answersTo(w, "snap").size(), 1u);
  EXPECT_GT(positionOf(w, "snap"), previous);

  // Every event pushed once, in order: at least one per admission.
  std::vector<std::uint64_t> pushed;
  for (const std::string& frame : w.frames) {
    if (frame.find("events/push") != std::string::npos) pushed.push_back(*numberAfter(frame, "sequence"));
  }
  ASSERT_GE(pushed.size(), kSubmits);
  for (std::size_t i = 0; i < pushed.size(); ++i) EXPECT_EQ(pushed[i], i + 1);

  // The admissions shared their commit.
  const std::size_t commits = testing::lineCount(readAll(dir_.path() + "/journal.log"));
  EXPECT_GE(commits, 1u);
  // Everything the client had written was read into one pass: one commit.
  EXPECT_EQ(commits, 1u) << "the burst was not committed together";
  EXPECT_EQ(state_.snapshotVersion, commits);
  EXPECT_FALSE(state_.commitPending);
}

// More admissions than half the event outbox holds: a pass ends once the
// outbox is half full, and the next takes requests again only after it has
// drained, so the burst still shares a few commits rather than taking one
// per admission at the edge of the bound.
TEST_F(GroupCommit, ABurstBeyondTheStreamBoundStillSharesCommits) {
  // Within the scheduler's 100 queued tasks, so that each is admitted.
  constexpr std::size_t kManySubmits = 3 * kStreamPauseFrames;
  io_.pushesBeforeEnd = kManySubmits;
  const auto served = serve(burst(kManySubmits));
  ASSERT_TRUE(served.has_value()) << errorName(served.error());
  const Written w = io_.written();
  EXPECT_TRUE(w.early.empty()) << w.early.size() << " frames left before their commit";
  for (std::size_t n = 1; n <= kManySubmits; ++n) {
    const auto answers = answersTo(w, "s" + std::to_string(n));
    ASSERT_EQ(answers.size(), 1u) << n;
    EXPECT_NE(answers[0].find("\"result\""), std::string::npos) << answers[0];
  }
  const std::size_t commits = testing::lineCount(readAll(dir_.path() + "/journal.log"));
  EXPECT_LE(commits, 2 * kManySubmits / kStreamPauseFrames) << "the burst was committed nearly one admission at a time";
}

// A client that sends each request once the last is answered: every pass
// is one admission and its commit. A pass's pushes leave right after its
// commit, not behind the commits of the passes after it (the next pass's
// commit holds the state lock for as long as the slow disk takes).
TEST_F(GroupCommit, APassesPushesLeaveBeforeTheCommitAfterTheNext) {
  const std::string script = burst();
  for (std::size_t at = 0; at < script.size();) {
    const std::size_t end = script.find('\n', at) + 1;
    io_.conversation.push_back(script.substr(at, end - at));
    at = end;
  }
  io_.pushesBeforeEnd = kSubmits;
  const auto served = serve("");
  ASSERT_TRUE(served.has_value()) << errorName(served.error());
  const Written w = io_.written();
  EXPECT_TRUE(w.early.empty()) << w.early.size() << " frames left before their commit";
  ASSERT_EQ(answersTo(w, "snap").size(), 1u);
  EXPECT_GE(testing::lineCount(readAll(dir_.path() + "/journal.log")), kSubmits) << "the requests were not one per pass";
  std::size_t pushes = 0;
  for (const std::string& frame : w.frames) pushes += frame.find("events/push") != std::string::npos ? 1 : 0;
  ASSERT_GE(pushes, kSubmits);
  EXPECT_TRUE(w.late.empty()) << w.late.size() << " of " << pushes
                              << " pushes left after a later commit than the next, the first: " << w.late[0];
}

// The burst's one commit fails: each answer is what its request would have
// got alone, in order. The first admission's change met the failure; every
// later admission then finds durability lost, and `state.snapshot`, a
// method the daemon does not have, is refused as it always is.
TEST_F(GroupCommit, AFailedSharedCommitAnswersNoSuccessAndPushesNothing) {
  io_.failSyncs = true;
  (void)serve(burst());
  const Written w = io_.written();
  EXPECT_TRUE(state_.durabilityLost);
  for (const std::string& frame : w.frames) EXPECT_EQ(frame.find("events/push"), std::string::npos) << frame;
  for (std::size_t n = 1; n <= kSubmits; ++n) {
    const std::string id = "s" + std::to_string(n);
    const auto answers = answersTo(w, id);
    ASSERT_EQ(answers.size(), 1u) << id;
    const Error expected = n == 1 ? Error::InputOutput : Error::DurabilityUnavailable;
    EXPECT_EQ(answers[0], rpcErrorFor(RequestId(id), expected)) << id;
  }
  const auto refused = answersTo(w, "snap");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("\"code\":-32601"), std::string::npos) << refused[0];
}

}  // namespace
}  // namespace orvex::divida
