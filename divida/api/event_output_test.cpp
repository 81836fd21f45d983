// The output thread's event-stream side, with a real thread and requests
// handled as the serve loop would: a request's response before the frames
// it caused, keepalives on a fixed period from subscribing, nothing of the
// stream written after the end of input, streams shut down when writing
// fails, and the serve loop held back while the event outbox is crowded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json/value.h"
#include "divida/api/control_session.h"
#include "divida/api/envelope.h"
#include "divida/api/serve_stdio.h"
#include "divida/state/store.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/event_subscription.h"

namespace orvex::divida {
namespace {

constexpr std::int64_t kStartMs = 1700000000000;
// How long a test waits for something that must happen; a failure, never a pace.
constexpr std::chrono::seconds kMustHappen{30};

// FaultyIo whose wall clock the test moves while the output thread reads
// it. When asked, reading the clock on any thread but the test's takes a
// moment: the output thread reads it after it has found no request in
// progress and before it takes the state lock, so a request may begin in
// between.
class ClockIo : public testing::FaultyIo {
 public:
  std::atomic<std::int64_t> nowMs{kStartMs};
  std::atomic<int> slowElsewhereUs{0};
  std::atomic<std::thread::id> fastThread{std::this_thread::get_id()};

  std::int64_t wallClockMs() override {
    if (const int us = slowElsewhereUs.load(); us > 0 && std::this_thread::get_id() != fastThread.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    return nowMs.load();
  }
};

// A ClockIo for the whole serve loop: standard input is the script, then
// stays open with nothing to read until the test ends it; the event frames
// written are counted as they go.
class HeldInputIo : public ClockIo {
 public:
  std::string script;
  std::atomic<bool> endInput{false};
  std::atomic<std::size_t> pushes{0};
  std::atomic<std::size_t> resyncs{0};

  Result<bool> waitStdinReadable(std::uint64_t timeoutMs, std::span<const int>) override {
    if (offset_ < script.size() || endInput.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(timeoutMs, 1)));
    return false;
  }
  Result<std::size_t> readStdin(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), script.size() - offset_);
    std::copy_n(script.data() + offset_, n, buffer.data());
    offset_ += n;
    return n;
  }
  Result<void> writeStdoutParts(std::span<const std::string_view> parts) override {
    for (std::string_view part : parts) {
      if (part.find(R"("method":"events/push")") != std::string_view::npos) ++pushes;
      if (part.find(R"("method":"events/resyncRequired")") != std::string_view::npos) ++resyncs;
    }
    return FaultyIo::writeStdoutParts(parts);
  }

 private:
  std::size_t offset_ = 0;  // the serve loop's thread only
};

using testing::idOf;

std::string submitLine(std::size_t n) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(n) +
         R"(,"method":"task.submit","params":{"protocol_major":1,"protocol_minor":1,"idempotency_key":"k)" +
         std::to_string(n) + R"(","task":{"id":")" + idOf(n) +
         R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
         R"("kind":"shared_project","root_path":"/w","generation":1},"title":"t","workspace_id":")" +
         idOf(1000 + n) +
         R"(","request":"r","computer":{"kind":"local"},"standing_spec_generation":1,"created_at_ms":1,)"
         R"("timeout_seconds":60}}})";
}

constexpr std::string_view kSubscribeLine =
    R"({"jsonrpc":"2.0","id":0,"method":"events.subscribe","params":{"protocol_major":1,"protocol_minor":1,"after_cursor":0}})";

std::vector<json::Value> parseLines(const std::string& text) {
  std::vector<json::Value> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    auto value = json::parse(text.substr(start, end - start));
    EXPECT_TRUE(value) << text.substr(start, end - start);
    if (value) out.push_back(std::move(*value));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string methodOf(const json::Value& line) {
  const json::Value* m = line.find("method");
  return m == nullptr ? "response" : m->asString();
}

std::uint64_t numberMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  EXPECT_NE(v, nullptr) << key;
  return v == nullptr ? 0 : std::stoull(v->numberText());
}

class EventOutputTest : public ::testing::Test {
 protected:
  EventOutputTest() : state_(io_) {
    // Standard input is scripted, so that a failing output thread puts
    // nothing over the test process's own descriptor 0.
    io_.scriptedStdin = "";
    state_.installationId = testing::kTestInstallationId;
    state_.streamEpoch = "00000000-0000-4000-8000-000000000000";
    if (!attachStore(state_, dir_.path())) throw std::runtime_error("attachStore failed");
    context_.io = &io_;
    context_.state = &state_;
    context_.defaultPolicyDigest = std::string(64, 'd');
    RuntimeConfiguration config;
    config.installationId = testing::kTestInstallationId;
    config.context = &context_;
    config.capabilities = allCapabilities();
    session_.emplace(io_, config);
  }
  ~EventOutputTest() override {
    if (thread_) {
      stopControlSession(*session_);
      joinOutputThread(*thread_);
    }
  }

  void start() {
    auto thread = startOutputThread(*session_);
    ASSERT_TRUE(thread.has_value());
    thread_ = *thread;
  }
  // Ends the thread once it has taken `frames` stream frames; what it wrote.
  std::string finishAfter(std::uint64_t frames) {
    waitFor([&] { return streamFramesTaken() >= frames; });
    stopControlSession(*session_);
    joinOutputThread(*thread_);
    thread_.reset();
    closeControlSessionOutput(*session_);
    return io_.capturedStdout;
  }
  void handle(std::string_view line) { ASSERT_TRUE(handleControlMessage(*session_, line)); }
  // As the serve loop takes a line: only once the event outbox has room.
  void handlePaced(std::string_view line) {
    for (;;) {
      auto room = waitForStreamRoom(*session_, 10);
      ASSERT_TRUE(room.has_value());
      if (*room) break;
    }
    handle(line);
  }
  std::uint64_t streamFramesTaken() {
    std::lock_guard<std::mutex> lock(session_->outputLock);
    return session_->streamFramesTaken;
  }
  static void waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
    while (!condition()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Appends an event straight to the log, as a service tick might.
  void appendEvent() {
    std::lock_guard<std::mutex> lock(context_.stateLock);
    Event e;
    e.sequence = state_.nextEventSequence++;
    e.runId = "00000000-0000-0000-0000-000000000000";
    e.summary = "tick";
    state_.events.push_back(std::move(e));
  }

  ClockIo io_;
  testing::TempDir dir_;
  DurableState state_;
  DaemonContext context_;
  std::optional<ControlSession> session_;
  std::optional<OutputThread> thread_;
};

// Requests sent back to back, and requests each sent once the last push
// has been taken, so that a request begins while the idle thread looks
// for frames.
class ResponseOrderTest : public EventOutputTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResponseOrderTest, EachResponseComesBeforeThePushesOfItsRequest) {
  const bool lockstep = GetParam();
  io_.slowElsewhereUs = 500;
  start();
  handle(kSubscribeLine);
  constexpr std::size_t kRequests = 100;  // the queue's limit: every one is admitted
  for (std::size_t n = 1; n <= kRequests; ++n) {
    handlePaced(submitLine(n));
    if (lockstep) waitFor([&] { return streamFramesTaken() >= n; });
  }
  const auto lines = parseLines(finishAfter(kRequests));
  ASSERT_EQ(lines.size(), 1 + 2 * kRequests);
  EXPECT_EQ(methodOf(lines[0]), "response");
  std::vector<bool> answered(kRequests + 1, false);
  std::uint64_t lastPushed = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (methodOf(lines[i]) == "response") {
      const auto id = numberMember(lines[i], "id");
      ASSERT_EQ(lines[i].find("error"), nullptr);
      answered[id] = true;
      continue;
    }
    ASSERT_EQ(methodOf(lines[i]), "events/push");
    const json::Value& event = *lines[i].find("params")->find("event");
    EXPECT_EQ(numberMember(event, "sequence"), ++lastPushed);
    // Task n's admission is event n; request n admitted it.
    EXPECT_TRUE(answered[lastPushed]) << "push " << lastPushed << " before its response";
  }
  EXPECT_EQ(lastPushed, kRequests);
}

INSTANTIATE_TEST_SUITE_P(Pacing, ResponseOrderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Lockstep" : "BackToBack"; });

TEST_F(EventOutputTest, KeepaliveFifteenSecondsAfterSubscribingWhateverWasPushedMeanwhile) {
  start();
  handle(kSubscribeLine);
  io_.nowMs = kStartMs + 10000;
  handle(submitLine(1));
  waitFor([&] { return streamFramesTaken() == 1; });
  io_.nowMs = kStartMs + 15000;
  const auto lines = parseLines(finishAfter(2));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(methodOf(lines[2]), "events/push");
  ASSERT_EQ(methodOf(lines[3]), "events/keepalive");
  const json::Value& params = *lines[3].find("params");
  EXPECT_EQ(numberMember(params, "emitted_at_ms"), static_cast<std::uint64_t>(kStartMs + 15000));
  EXPECT_EQ(numberMember(params, "current_cursor"), 1u);
  EXPECT_EQ(params.find("subscription_id")->asString(), "event-stream-1");
}

TEST_F(EventOutputTest, EventsAppendedOutsideRequestsAreFlushedByTheThread) {
  start();
  handle(kSubscribeLine);
  appendEvent();
  appendEvent();
  const auto lines = parseLines(finishAfter(2));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(numberMember(*lines[2].find("params")->find("event"), "sequence"), 2u);
}

TEST_F(EventOutputTest, AfterTheEndOfInputResponsesAreWrittenButStreamFramesAreNot) {
  appendEvent();
  appendEvent();
  handle(kSubscribeLine);  // its replay waits in the outbox
  stopControlSession(*session_);
  subscriptionWriterMain(*session_);  // as the thread would, from here on
  const auto lines = parseLines(io_.capturedStdout);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(methodOf(lines[0]), "response");
  std::lock_guard<std::mutex> lock(context_.stateLock);
  EXPECT_TRUE(context_.eventSubscription.outbox.frames.empty());
  EXPECT_TRUE(context_.eventSubscription.subscriptionId.empty());
}

TEST_F(EventOutputTest, AWriteFailureShutsTheEventStreamDown) {
  io_.stdoutFault = Error::BrokenPipe;
  start();
  handle(kSubscribeLine);
  waitFor([&] { return readControlSessionFlags(*session_).has_value(); });
  joinOutputThread(*thread_);
  thread_.reset();
  EXPECT_EQ(readControlSessionFlags(*session_), Error::BrokenPipe);
  std::lock_guard<std::mutex> lock(context_.stateLock);
  EXPECT_TRUE(context_.eventSubscription.subscriptionId.empty());
  EXPECT_FALSE(context_.eventSubscription.active);
}

TEST_F(EventOutputTest, TheServeLoopWaitsWhileTheOutboxIsMoreThanHalfFull) {
  for (std::size_t i = 0; i < kStreamPauseFrames + 1; ++i) appendEvent();
  handle(kSubscribeLine);
  std::array<std::string, kResponseRingSlots> batch;
  ASSERT_EQ(takeResponses(*session_, batch), 1u);
  responsesWritten(*session_);
  auto room = waitForStreamRoom(*session_, 1);
  ASSERT_TRUE(room.has_value());
  EXPECT_FALSE(*room);
  // The output thread takes frames and so releases the wait.
  start();
  waitFor([&] {
    auto r = waitForStreamRoom(*session_, 1);
    return r.has_value() && *r;
  });
  EXPECT_GE(streamFramesTaken(), 1u);
}

}  // namespace
}  // namespace orvex::divida

namespace orvex::divida {
namespace {

// The serve loop takes no further request while the outbox is crowded, so
// an output thread slower than the requests loses nothing.
TEST(ServeLoopPacing, ASlowStreamHoldsRequestsBackInsteadOfOverflowing) {
  HeldInputIo io;
  io.slowElsewhereUs = 3000;  // each look of the output thread for a frame
  testing::TempDir dir;
  DurableState state(io);
  state.installationId = testing::kTestInstallationId;
  state.streamEpoch = "00000000-0000-4000-8000-000000000000";
  ASSERT_TRUE(attachStore(state, dir.path()));
  DaemonContext context;
  context.io = &io;
  context.state = &state;
  context.defaultPolicyDigest = std::string(64, 'd');
  RuntimeConfiguration config;
  config.installationId = testing::kTestInstallationId;
  config.context = &context;
  config.capabilities = allCapabilities();

  constexpr std::size_t kRequests = 100;
  io.script = std::string(kSubscribeLine) + "\n";
  for (std::size_t n = 1; n <= kRequests; ++n) io.script += submitLine(n) + "\n";
  Result<void> served;
  std::thread serve([&] {
    io.fastThread = std::this_thread::get_id();
    served = serveStdio(io, config);
  });
  const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
  while (io.pushes.load() < kRequests && io.resyncs.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  io.endInput = true;
  serve.join();
  EXPECT_TRUE(served.has_value());
  EXPECT_EQ(io.resyncs.load(), 0u);
  EXPECT_EQ(io.pushes.load(), kRequests);
}

}  // namespace
}  // namespace orvex::divida
