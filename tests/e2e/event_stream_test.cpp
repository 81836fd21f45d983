// The event stream as a client of the built daemon sees it, over the
// daemon's real standard input and output while it runs: one push per new
// event in sequence order, each after the response of the request that
// caused it, also under a thousand pipelined requests; checkpoints for what
// a workspace filter leaves out; a keepalive one interval after subscribing
// (an interval the daemon is given, shorter than the default 15 s); and a
// resync when a replay does not fit the subscriber's outbox.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "common/posix/child_process.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/live_daemon.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

// Longest wait for anything the daemon must do; a failure, never a pace.
constexpr std::chrono::seconds kMustHappen{120};
const std::string kWatched = "44444444-4444-4444-8444-444444444444";

std::string idOf(int n) { return numberedId(static_cast<std::uint64_t>(n)); }

std::string submitLine(int requestId, int task, const std::string& workspace) {
  return requestLine(
      static_cast<std::uint64_t>(requestId), "task.submit",
      R"("idempotency_key":"k)" + std::to_string(task) + R"(","task":{"id":")" + idOf(task) +
          R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
          R"("kind":"shared_project","root_path":"/w","generation":1},"title":"t","workspace_id":")" + workspace +
          R"(","request":"r","computer":{"kind":"local"},"standing_spec_generation":1,"created_at_ms":1,)"
          R"("timeout_seconds":60})");
}
std::string submitLine(int requestId, int task) { return submitLine(requestId, task, idOf(1000 + task)); }

std::string subscribeLine(int requestId, std::uint64_t afterCursor, const std::string& extra = "") {
  return requestLine(static_cast<std::uint64_t>(requestId), "events.subscribe",
                     R"("after_cursor":)" + std::to_string(afterCursor) + extra);
}

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t number(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  EXPECT_NE(v, nullptr) << key;
  return v == nullptr ? 0 : std::stoull(v->numberText());
}

class EventStreamE2eTest : public DaemonE2eTest {
 protected:
  // With `settings` ("NAME", "value") added to the test's environment.
  std::unique_ptr<LiveDaemon> startDaemon(const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    LiveDaemonOptions options = liveDaemonOptions(serveArgs((root() / "s").string()), root() / "stderr.txt");
    if (!settings.empty()) options.environment = environmentWith(settings);
    return std::make_unique<LiveDaemon>(std::move(options));
  }
  // Fails the test with the daemon's standard error unless it ended cleanly.
  void expectCleanEnd(LiveDaemon& daemon) {
    EXPECT_EQ(daemon.finish(), 0) << readFile(root() / "stderr.txt");
  }
};

TEST_F(EventStreamE2eTest, PipelinedSubmitsArePushedOnceEachInOrderAfterTheirResponses) {
  constexpr int kRequests = 1000;
  auto daemon = startDaemon();
  std::string input = subscribeLine(0, 0);
  for (int n = 1; n <= kRequests; ++n) input += submitLine(n, n);
  // The client writes everything at once and reads as the answers come.
  std::thread writer([&] { EXPECT_TRUE(daemon->send(input)); });

  std::vector<Line> lines;
  std::map<std::uint64_t, std::size_t> admittedAt;  // event sequence -> line of the response that caused it
  std::size_t responses = 0;
  std::size_t pushes = 0;
  const auto deadline = Clock::now() + kMustHappen;
  while (responses < kRequests + 1 || pushes < admittedAt.size()) {
    auto line = daemon->next(deadline);
    if (!line) break;
    if (line->isResponse()) {
      EXPECT_EQ(line->id(), responses) << "responses in request order";
      ++responses;
      if (const json::Value* result = line->result(); result && result->find("event")) {
        admittedAt[number(*result->find("event"), "sequence")] = lines.size();
      }
    } else if (line->method() == "events/push") {
      const std::uint64_t sequence = number(*line->params()->find("event"), "sequence");
      EXPECT_EQ(sequence, ++pushes) << "pushes once each, in sequence order";
      const auto cause = admittedAt.find(sequence);
      EXPECT_NE(cause, admittedAt.end()) << "push " << sequence << " before the response that caused it";
    } else {
      // Keepalives may come on a slow machine; nothing else may.
      EXPECT_EQ(line->method(), "events/keepalive") << line->text;
    }
    lines.push_back(std::move(*line));
  }
  writer.join();
  EXPECT_EQ(responses, kRequests + 1u);
  // The scheduler's queue takes 100 tasks; the others are refused and emit nothing.
  EXPECT_EQ(admittedAt.size(), 100u);
  EXPECT_EQ(pushes, admittedAt.size());
  ASSERT_FALSE(admittedAt.empty());
  EXPECT_EQ(admittedAt.rbegin()->first, admittedAt.size());
  expectCleanEnd(*daemon);
}

TEST_F(EventStreamE2eTest, WorkspaceFilterSendsCheckpointsForWhatItLeavesOut) {
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon->send(submitLine(1, 1) + submitLine(2, 2)));
  daemon->response(2);
  auto isFrame = [](const Line& l) { return !l.isResponse(); };
  // Events 1 and 2 are of other workspaces: the replay is one checkpoint.
  ASSERT_TRUE(daemon->send(subscribeLine(3, 0, R"(,"workspace_ids":[")" + kWatched + "\"]")));
  auto lines = daemon->until(isFrame);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id(), 3u);
  ASSERT_EQ(lines[1].method(), "events/checkpoint");
  const json::Value& replayed = *lines[1].params();
  EXPECT_EQ(replayed.find("subscription_id")->asString(), "event-stream-1");
  EXPECT_EQ(number(replayed, "after_cursor"), 0u);
  EXPECT_EQ(number(replayed, "through_cursor"), 2u);
  EXPECT_EQ(number(replayed, "current_cursor"), 2u);
  EXPECT_FALSE(replayed.find("ephemeral")->asBool());

  // An event of the watched workspace is pushed.
  ASSERT_TRUE(daemon->send(submitLine(4, 3, kWatched)));
  lines = daemon->until(isFrame);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id(), 4u);
  ASSERT_EQ(lines[1].method(), "events/push");
  EXPECT_EQ(number(*lines[1].params()->find("event"), "sequence"), 3u);
  EXPECT_EQ(lines[1].params()->find("event")->find("workspace_id")->asString(), kWatched);

  // Another workspace's event, live: a checkpoint that starts where the push ended.
  ASSERT_TRUE(daemon->send(submitLine(5, 4)));
  lines = daemon->until(isFrame);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id(), 5u);
  ASSERT_EQ(lines[1].method(), "events/checkpoint");
  EXPECT_EQ(number(*lines[1].params(), "after_cursor"), 3u);
  EXPECT_EQ(number(*lines[1].params(), "through_cursor"), 4u);
  EXPECT_EQ(number(*lines[1].params(), "current_cursor"), 4u);
  expectCleanEnd(*daemon);
}

TEST_F(EventStreamE2eTest, KeepaliveOneIntervalAfterSubscribingNotPostponedByPushes) {
  // The interval the daemon is given, and the one it keeps when not told.
  constexpr std::int64_t kIntervalMs = 4000;
  constexpr std::int64_t kDefaultIntervalMs = 15000;
  auto daemon = startDaemon({{"ORVEX_DIVIDA_KEEPALIVE_SECONDS", std::to_string(kIntervalMs / 1000)}});
  const std::int64_t sentMs = wallMs();
  const auto sent = Clock::now();
  ASSERT_TRUE(daemon->send(subscribeLine(1, 0)));
  const Line subscribed = daemon->response(1);
  ASSERT_NE(subscribed.result(), nullptr) << subscribed.text;
  EXPECT_EQ(number(*subscribed.result(), "keepalive_interval_seconds"), static_cast<std::uint64_t>(kIntervalMs / 1000));
  // A push about a quarter of the interval in.
  std::this_thread::sleep_until(sent + std::chrono::milliseconds(kIntervalMs / 4));
  ASSERT_TRUE(daemon->send(submitLine(2, 1)));
  auto lines = daemon->until([](const Line& l) { return l.method() == "events/push"; });
  ASSERT_FALSE(lines.empty());
  const std::uint64_t pushedAt = number(*lines.back().params()->find("event"), "occurred_at_ms");

  lines = daemon->until([](const Line& l) { return l.method() == "events/keepalive"; });
  ASSERT_EQ(lines.size(), 1u) << "nothing else in between";
  const auto waited = Clock::now() - sent;
  const json::Value& params = *lines.back().params();
  const std::int64_t emittedAt = static_cast<std::int64_t>(number(params, "emitted_at_ms"));
  EXPECT_GE(waited, std::chrono::milliseconds(kIntervalMs - 100));
  EXPECT_GE(emittedAt - sentMs, kIntervalMs);
  EXPECT_LT(emittedAt - sentMs, kDefaultIntervalMs) << "the interval set, not the default";
  // Counted from the subscription, not from the push after it.
  EXPECT_LT(emittedAt - static_cast<std::int64_t>(pushedAt), kIntervalMs);
  EXPECT_EQ(params.find("subscription_id")->asString(), "event-stream-1");
  EXPECT_EQ(number(params, "current_cursor"), 1u);
  EXPECT_EQ(number(params, "minimum_available_cursor"), 0u);
  expectCleanEnd(*daemon);
}

TEST_F(EventStreamE2eTest, AReplayThatOverflowsTheOutboxAsksToResyncAndTheClientResumes) {
  constexpr int kEvents = 70;  // more than the 64 frames the outbox holds
  {
    std::string input;
    for (int n = 1; n <= kEvents; ++n) input += submitLine(n, n);
    ProcessOptions options = daemonOptions(serveArgs("s"));
    options.stdinText = input;
    const ProcessResult r = runProcess(options);
    ASSERT_TRUE(r.exited(0)) << describe(r);
  }
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon->send(subscribeLine(1, 0)));
  auto lines = daemon->until([](const Line& l) { return l.method() == "events/resyncRequired"; });
  ASSERT_EQ(lines.size(), 2u) << "the answer, then the resync alone";
  EXPECT_EQ(number(*lines[0].result(), "current_cursor"), static_cast<std::uint64_t>(kEvents));
  const json::Value& resync = *lines[1].params();
  EXPECT_EQ(resync.find("reason")->asString(), "subscriber_overflow");
  EXPECT_EQ(number(resync, "requested_after_cursor"), 0u);
  EXPECT_EQ(number(resync, "current_cursor"), static_cast<std::uint64_t>(kEvents));
  EXPECT_EQ(resync.find("subscription_id")->asString(), "event-stream-1");

  // The client pages through the log and subscribes again where it ends.
  ASSERT_TRUE(daemon->send(requestLine(2, "events.list", R"("after_cursor":0)")));
  const Line page = daemon->response(2);
  ASSERT_NE(page.result(), nullptr) << page.text;
  EXPECT_EQ(page.result()->find("events")->asArray().size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(number(*page.result(), "next_cursor"), static_cast<std::uint64_t>(kEvents));
  ASSERT_TRUE(daemon->send(subscribeLine(3, kEvents) + submitLine(4, kEvents + 1)));
  lines = daemon->until([](const Line& l) { return l.method() == "events/push"; });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].result()->find("subscription_id")->asString(), "event-stream-2");
  EXPECT_EQ(lines[1].id(), 4u);
  EXPECT_EQ(lines[2].params()->find("subscription_id")->asString(), "event-stream-2");
  EXPECT_EQ(number(*lines[2].params()->find("event"), "sequence"), kEvents + 1u);
  expectCleanEnd(*daemon);
}

}  // namespace
}  // namespace orvex::e2e
