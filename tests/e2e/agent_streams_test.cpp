// Several agents streaming into the built daemon at once, on a small store
// and on a full one (2,048 finished tasks, the most a store holds; four of
// them run again through task.retry). Each run's agent is the SDK agent of
// tests/peers, streaming paced chunks "0;" "1;" ... while one subscriber
// reads from before the starts:
//   - the pushes are the events in sequence, none missing or repeated;
//   - every chunk of every run reaches the subscriber once and in order:
//     each message push extends the run's message by whole chunks, the next
//     ones of that run;
//   - every run ends succeeded with its whole message, finalized.
// The daemon may put several chunks into one event; the chunks themselves
// must all arrive. The store left behind passes the independent checker.
//
// Then long replies, round after round on one daemon: the event log, which
// holds each chunk's event with the whole message so far, keeps within its
// byte bound, so the stored document stays small while the stream stays
// whole for a subscriber that follows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/finished_store.h"
#include "tests/support/live_daemon.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;
using ::orvex::e2e::PrintTo;

// Longest wait for any one line; a failure, never a pace. Today each chunk
// is a commit of the whole state, slow on a full store under a sanitizer.
constexpr std::chrono::seconds kMustHappen{600};
constexpr std::size_t kAgents = 4;  // the daemon's default limit of active runs
constexpr std::size_t kChunks = 100;
constexpr int kPaceMs = 10;
// From the starts to the agents' first chunk.
constexpr std::chrono::seconds kStartMargin{4};

const fs::path kPeers = fs::path(orvex::e2e::sourcePath("tests/peers"));

bool isTerminalRunState(std::string_view state) {
  for (std::string_view t : {"succeeded", "failed", "cancelled", "interrupted", "timed_out", "rejected", "lost"}) {
    if (state == t) return true;
  }
  return false;
}

// The first change of an events/push that holds `kind`, or null.
const json::Value* pushedChange(const Line& frame, std::string_view kind) {
  const json::Value* event = frame.params() != nullptr ? frame.params()->find("event") : nullptr;
  for (const json::Value& change : arrayOf(event, "changes")) {
    if (const json::Value* v = change.find(kind)) return v;
  }
  return nullptr;
}

std::string wholeMessage(std::size_t chunks = kChunks) {
  std::string text;
  for (std::size_t i = 0; i < chunks; ++i) text += std::to_string(i) + ";";
  return text;
}

// One run's message as the pushes show it.
struct FollowedMessage {
  std::string text = {};
  std::size_t chunks = 0;  // met so far; the next must be "<chunks>;"
};

// Follows the stream's pushes from a cursor: each must be the next event,
// and a message push must extend its run's message by its next whole
// chunks "<i>;".
class StreamFollower {
 public:
  explicit StreamFollower(std::uint64_t cursor) : sequence_(cursor) {}

  void follow(const Line& frame, const std::map<std::string, std::size_t>& runAt) {
    if (frame.method() == "events/keepalive") return;
    ASSERT_EQ(frame.method(), "events/push") << frame.text.substr(0, 300);
    EXPECT_EQ(numberOf(frame.params()->find("event"), "sequence"), std::to_string(++sequence_))
        << "events in sequence";
    const json::Value* message = pushedChange(frame, "runtime_message_upsert");
    const auto k = message != nullptr ? runAt.find(textOf(message, "run_id")) : runAt.end();
    if (k == runAt.end()) return;
    FollowedMessage& followed = messages_[k->second];
    const std::string text = textOf(message, "text");
    ASSERT_EQ(text.substr(0, followed.text.size()), followed.text) << "run " << k->second << ": a message only grows";
    std::string expected;
    for (std::size_t i = followed.chunks; expected.size() < text.size() - followed.text.size(); ++i) {
      expected += std::to_string(i) + ";";
    }
    ASSERT_EQ(text.substr(followed.text.size()), expected) << "run " << k->second << " after " << followed.chunks
                                                           << " chunks";
    followed.chunks += static_cast<std::size_t>(std::count(expected.begin(), expected.end(), ';'));
    followed.text = text;
  }

  std::size_t chunksOf(std::size_t run) { return messages_[run].chunks; }

 private:
  std::uint64_t sequence_;
  std::map<std::size_t, FollowedMessage> messages_;
};

struct StreamsCase {
  const char* name;
  std::size_t storedTasks;
};

class AgentStreamsFixture : public DaemonE2eTest {
 protected:
  void SetUp() override {
    DaemonE2eTest::SetUp();
    ASSERT_TRUE(fs::exists(kPeers / "node_modules" / "@agentclientprotocol" / "sdk"))
        << "the SDK agent's node packages are missing: run scripts/setup";
    ASSERT_FALSE(findProgram("node").empty()) << "node is not on PATH";
  }

  std::unique_ptr<LiveDaemon> startDaemon(const fs::path& stateDir) {
    std::vector<std::string> args = serveArgs(stateDir.string());
    args.insert(args.end(), {"--acp-executable", (kPeers / "sdk-agent.mjs").string(), "--acp-backend", "fake-acp"});
    LiveDaemonOptions options = liveDaemonOptions(std::move(args), root() / "daemon.stderr");
    options.mustAnswerWithin = kMustHappen;
    return std::make_unique<LiveDaemon>(std::move(options));
  }

  // Starts each run's agent with `prompt`, every start written before the
  // first answer is read, and waits until every run has ended.
  void startAndAwaitEnds(LiveDaemon& daemon, const std::vector<RetriedRun>& runs, const std::string& prompt) {
    std::vector<std::uint64_t> starts;
    for (const RetriedRun& run : runs) {
      starts.push_back(daemon.request("runtime.acp.start", run.startParams(root().string(), prompt)));
    }
    for (const std::uint64_t id : starts) {
      const Line started = daemon.answer(id);
      ASSERT_NE(started.result(), nullptr) << started.text << "\n" << daemon.stderrText();
    }
    std::set<std::string> pending;
    for (const RetriedRun& run : runs) pending.insert(run.runId);
    while (!pending.empty()) {
      const Line* end = daemon.nextFrame([&](const Line& f) {
        const json::Value* run = pushedChange(f, "run_upsert");
        return run != nullptr && pending.contains(textOf(run, "id")) && isTerminalRunState(textOf(run, "state"));
      });
      ASSERT_NE(end, nullptr) << "not every run ended\n" << daemon.stderrText();
      pending.erase(textOf(pushedChange(*end, "run_upsert"), "id"));
    }
  }
};

class AgentStreamsE2eTest : public AgentStreamsFixture, public ::testing::WithParamInterface<StreamsCase> {};

TEST_P(AgentStreamsE2eTest, EveryChunkOfEveryRunReachesTheSubscriberOnceInOrder) {
  const fs::path stateDir = root() / "s";
  const auto built = buildFinishedTaskStore(stateDir.string(), kInstallationId, GetParam().storedTasks);
  ASSERT_TRUE(built.has_value()) << built.error();
  auto daemon = startDaemon(stateDir);

  std::vector<RetriedRun> runs;
  std::map<std::string, std::size_t> runAt;
  for (std::size_t i = 0; i < kAgents; ++i) {
    RetriedRun run{i};
    const json::Value retried = daemon->resultOf("task.retry", run.retryParams());
    run.runId = textOf(retried.find("run"), "id");
    ASSERT_FALSE(run.runId.empty()) << json::serialize(retried);
    ASSERT_FALSE(daemon->resultOf("credential_binding.apply", run.bindingParams(kInstallationId)).isNull());
    runAt[run.runId] = i;
    runs.push_back(std::move(run));
  }
  const json::Value before = daemon->resultOf("snapshot.get", R"("maximum_records":1)");
  const std::uint64_t cursor = std::stoull(numberOf(&before, "next_event_cursor"));
  ASSERT_FALSE(daemon->resultOf("events.subscribe", R"("after_cursor":)" + std::to_string(cursor)).isNull());
  daemon->forget();

  // All four starts are written before the first answer is read, and the
  // agents wait for one moment to begin, so that they stream together
  // (unless starting them takes longer than that: then each begins at once).
  const auto begin = std::chrono::system_clock::now() + kStartMargin;
  const std::string prompt =
      "pace:" + std::to_string(kChunks) + ":" + std::to_string(kPaceMs) + ":at:" +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(begin.time_since_epoch()).count());
  startAndAwaitEnds(*daemon, runs, prompt);
  if (HasFatalFailure()) return;
  daemon->drain(std::chrono::milliseconds(300));

  StreamFollower follower(cursor);
  for (const Line& frame : daemon->frames()) {
    follower.follow(frame, runAt);
    if (HasFatalFailure()) return;
  }
  for (std::size_t k = 0; k < runs.size(); ++k) {
    EXPECT_EQ(follower.chunksOf(k), kChunks) << "run " << k << ": chunks pushed";
  }

  // Each run succeeded with its whole message, finalized.
  const json::Value after =
      daemon->resultOf("snapshot.get", R"("maximum_records":)" + std::to_string(2 * kAgents));
  for (const RetriedRun& run : runs) {
    EXPECT_EQ(textOf(withField(arrayOf(&after, "runs"), "id", run.runId), "state"), "succeeded") << run.runId;
    std::vector<const json::Value*> replies;
    for (const json::Value& m : arrayOf(&after, "runtime_messages")) {
      if (textOf(&m, "run_id") == run.runId) replies.push_back(&m);
    }
    ASSERT_EQ(replies.size(), 1u) << "one reply, streamed into one message: " << run.runId;
    EXPECT_EQ(textOf(replies[0], "text"), wholeMessage());
    EXPECT_TRUE(flagOf(replies[0], "finalized"));
  }
  EXPECT_EQ(daemon->finish(), 0) << daemon->stderrText();
  expectValidStore(stateDir);
}

INSTANTIATE_TEST_SUITE_P(Stores, AgentStreamsE2eTest,
                         ::testing::Values(StreamsCase{"small_store", 10}, StreamsCase{"full_store", 2048}),
                         CaseName{});

// Sixteen replies of 1,000 chunks, four agents at a time, each as fast as
// the agent can send. A reply's events hold about 2.5 MB (each carries the
// message so far, up to 3.9 KB), so the stream adds about 40 MB of events,
// far past the log's byte bound, while the count bound (16,384 events) is
// not reached: without the byte bound the document would pass 32 MiB.
constexpr std::size_t kLongReplyChunks = 1000;
constexpr std::size_t kLongReplyRounds = 4;
constexpr std::uintmax_t kMaxStoredDocumentBytes = 32 * 1024 * 1024;
constexpr std::uint64_t kEventCountBound = 16384;

class LongRepliesE2eTest : public AgentStreamsFixture {};

TEST_F(LongRepliesE2eTest, TheEventLogStaysWithinItsBytesAndTheStreamStaysWhole) {
  const fs::path stateDir = root() / "s";
  const auto built = buildFinishedTaskStore(stateDir.string(), kInstallationId, kAgents * kLongReplyRounds);
  ASSERT_TRUE(built.has_value()) << built.error();
  auto daemon = startDaemon(stateDir);
  const json::Value before = daemon->resultOf("snapshot.get", R"("maximum_records":1)");
  const std::uint64_t cursor = std::stoull(numberOf(&before, "next_event_cursor"));
  ASSERT_FALSE(daemon->resultOf("events.subscribe", R"("after_cursor":)" + std::to_string(cursor)).isNull());

  StreamFollower follower(cursor);
  std::map<std::string, std::size_t> runAt;
  std::vector<RetriedRun> runs;
  const std::string prompt = "stream:" + std::to_string(kLongReplyChunks);
  for (std::size_t round = 0; round < kLongReplyRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<RetriedRun> batch;
    for (std::size_t i = round * kAgents; i < (round + 1) * kAgents; ++i) {
      RetriedRun run{i};
      run.runId = textOf(daemon->resultOf("task.retry", run.retryParams()).find("run"), "id");
      ASSERT_FALSE(run.runId.empty());
      ASSERT_FALSE(daemon->resultOf("credential_binding.apply", run.bindingParams(kInstallationId)).isNull());
      runAt[run.runId] = i;
      batch.push_back(run);
    }
    startAndAwaitEnds(*daemon, batch, prompt);
    if (HasFatalFailure()) return;
    // Each agent's session is closed, as a client does once its run is
    // over, so the next round's agents find the pool free.
    for (const RetriedRun& run : batch) {
      ASSERT_FALSE(daemon->resultOf("runtime.acp.close", run.closeParams()).isNull());
    }
    // The frames so far, followed and let go: the stream is long.
    for (const Line& frame : daemon->frames()) {
      follower.follow(frame, runAt);
      if (HasFatalFailure()) return;
    }
    daemon->forget();
    EXPECT_LT(fs::file_size(stateDir / "snapshot.json"), kMaxStoredDocumentBytes);
    runs.insert(runs.end(), batch.begin(), batch.end());
  }
  daemon->drain(std::chrono::milliseconds(300));
  for (const Line& frame : daemon->frames()) follower.follow(frame, runAt);
  daemon->forget();
  for (const RetriedRun& run : runs) {
    EXPECT_EQ(follower.chunksOf(run.i), kLongReplyChunks) << "run " << run.i << ": chunks pushed";
  }

  // Every run succeeded with its whole message, finalized.
  const json::Value after = daemon->resultOf("snapshot.get", R"("maximum_records":1000)");
  for (const RetriedRun& run : runs) {
    EXPECT_EQ(textOf(withField(arrayOf(&after, "runs"), "id", run.runId), "state"), "succeeded") << run.runId;
    const json::Value* reply = withField(arrayOf(&after, "runtime_messages"), "run_id", run.runId);
    EXPECT_EQ(textOf(reply, "text"), wholeMessage(kLongReplyChunks)) << run.runId;
    EXPECT_TRUE(flagOf(reply, "finalized")) << run.runId;
  }

  // A client that comes back with the cursor it first had finds it behind
  // what the log keeps.
  const std::uint64_t again = daemon->request("events.subscribe", R"("after_cursor":)" + std::to_string(cursor));
  ASSERT_NE(daemon->answer(again).result(), nullptr);
  const Line* resync = daemon->nextFrame([](const Line& f) { return f.method() == "events/resyncRequired"; });
  ASSERT_NE(resync, nullptr);
  EXPECT_EQ(textOf(resync->params(), "reason"), "cursor_expired") << resync->text;
  // The count bound alone would have kept every event of the stream: the
  // bytes made the log drop them.
  EXPECT_LT(std::stoull(numberOf(resync->params(), "current_cursor")) - cursor, kEventCountBound) << resync->text;

  EXPECT_EQ(daemon->finish(), 0) << daemon->stderrText();
  EXPECT_LT(fs::file_size(stateDir / "snapshot.json"), kMaxStoredDocumentBytes);
  auto restarted = startDaemon(stateDir);
  EXPECT_FALSE(restarted->resultOf("status.get").isNull());
  EXPECT_EQ(restarted->finish(), 0) << restarted->stderrText();
  expectValidStore(stateDir);
}

}  // namespace
}  // namespace orvex::e2e
