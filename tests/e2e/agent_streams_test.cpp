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

std::string wholeMessage() {
  std::string text;
  for (std::size_t i = 0; i < kChunks; ++i) text += std::to_string(i) + ";";
  return text;
}

// One run's message as the pushes show it.
struct FollowedMessage {
  std::string text = {};
  std::size_t chunks = 0;  // met so far; the next must be "<chunks>;"
};

struct StreamsCase {
  const char* name;
  std::size_t storedTasks;
};

class AgentStreamsE2eTest : public DaemonE2eTest, public ::testing::WithParamInterface<StreamsCase> {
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
};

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
  std::vector<std::uint64_t> starts;
  for (const RetriedRun& run : runs) {
    starts.push_back(daemon->request("runtime.acp.start", run.startParams(root().string(), prompt)));
  }
  for (const std::uint64_t id : starts) {
    const Line started = daemon->answer(id);
    ASSERT_NE(started.result(), nullptr) << started.text << "\n" << daemon->stderrText();
  }
  std::set<std::string> ended;
  while (ended.size() < runs.size()) {
    const Line* end = daemon->nextFrame([&](const Line& f) {
      const json::Value* run = pushedChange(f, "run_upsert");
      return run != nullptr && runAt.contains(textOf(run, "id")) && !ended.contains(textOf(run, "id")) &&
             isTerminalRunState(textOf(run, "state"));
    });
    ASSERT_NE(end, nullptr) << "not every run ended";
    ended.insert(textOf(pushedChange(*end, "run_upsert"), "id"));
  }
  daemon->drain(std::chrono::milliseconds(300));

  std::uint64_t sequence = cursor;
  std::vector<FollowedMessage> messages(runs.size());
  for (const Line& frame : daemon->frames()) {
    if (frame.method() == "events/keepalive") continue;
    ASSERT_EQ(frame.method(), "events/push") << frame.text;
    EXPECT_EQ(numberOf(frame.params()->find("event"), "sequence"), std::to_string(++sequence)) << "events in sequence";
    const json::Value* message = pushedChange(frame, "runtime_message_upsert");
    const auto k = message != nullptr ? runAt.find(textOf(message, "run_id")) : runAt.end();
    if (k == runAt.end()) continue;
    FollowedMessage& followed = messages[k->second];
    const std::string text = textOf(message, "text");
    ASSERT_EQ(text.substr(0, followed.text.size()), followed.text) << "run " << k->second << ": a message only grows";
    // What the push adds must be the run's next chunks, whole.
    std::string expected;
    for (std::size_t i = followed.chunks; expected.size() < text.size() - followed.text.size(); ++i) {
      expected += std::to_string(i) + ";";
    }
    ASSERT_EQ(text.substr(followed.text.size()), expected) << "run " << k->second << " after " << followed.chunks
                                                           << " chunks";
    followed.chunks += static_cast<std::size_t>(std::count(expected.begin(), expected.end(), ';'));
    followed.text = text;
  }
  for (std::size_t k = 0; k < runs.size(); ++k) {
    EXPECT_EQ(messages[k].chunks, kChunks) << "run " << k << ": chunks pushed";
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

}  // namespace
}  // namespace orvex::e2e
