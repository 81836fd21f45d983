/*
 * Exercises ExecutionSource through a fixture that starts every test with a freshly made source
 * and an open subscription. The Binding helper plays the part of a pushing runtime: it owns a
 * session id, a digest and an event counter, and the PushIdentity it builds only views them. The
 * tests parse frames back as JSON and read the event's sequence, so they can check the per-binding
 * numbering and the source's cursor separately. They also cover the order of the subscribe checks,
 * unsubscribing, both queue bounds and dropping one binding's frames.
 */
#include "divida/execution/execution_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/value.h"
#include "divida/state/testing/faulty_io.h"

namespace orvex::divida {
namespace {

constexpr std::string_view kSource = "123e4567-e89b-42d3-a456-426614174000";
constexpr std::string_view kEpoch = "9c1ccb38-f672-4e24-b5e7-4d2e7f4f271c";

struct Binding {
  std::string session;
  std::uint64_t next = 1;
  std::string digest = std::string(64, 'a');  // the identity only views it
  PushIdentity identity() {
    // The identity points at next, so every successful push raises this Binding's counter; the
    // session and digest are views, so the Binding must outlive each push call.
    return PushIdentity{kSource, "run", 1, session, "process", digest, &next};
  }
};

ObservationBody chunk(std::string text) {
  ObservationBody o;
  o.kind = ObservationKind::AgentMessage;
  o.backendSessionId = "s";
  o.text = std::move(text);
  return o;
}

std::uint64_t eventSequence(const std::string& frame) {
  const json::Value v = json::parse(frame).value();
  // This reads params.event.sequence from the serialised frame, which is the binding's number and
  // not the source's frame number.
  return std::stoull(v.find("params")->find("event")->find("sequence")->numberText());
}

class ExecutionSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty request has afterCursor 0, which matches a fresh source's cursor of 0, and it names
    // no source or epoch, so those checks are skipped.
    auto opened = openExecutionSubscription(source, io, {});
    ASSERT_TRUE(opened.has_value());
    subscription = opened->subscriptionId;
  }
  testing::FaultyIo io;
  ExecutionSource source = makeExecutionSource(std::string(kSource), std::string(kEpoch));
  std::string subscription;
};

TEST_F(ExecutionSourceTest, EachBindingNumbersItsEventsFromOneWhileTheCursorCountsEveryFrame) {
  Binding a{"session-a"}, b{"session-b"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(writeExecutionPush(source, a.identity(), chunk("a"), 5).has_value());
    ASSERT_TRUE(writeExecutionPush(source, b.identity(), chunk("b"), 5).has_value());
  }
  // Three rounds of two bindings queue six frames, so the cursor counts all six.
  EXPECT_EQ(source.cursor(), 6u);
  std::vector<std::uint64_t> seen;
  while (auto frame = takeExecutionFrame(source)) seen.push_back(eventSequence(*frame));
  // Interleaved pushes a, b, a, b, a, b each take their binding's next number, which gives 1, 1,
  // 2, 2, 3, 3.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(source.queuedBytes, 0u);
}

TEST_F(ExecutionSourceTest, SubscribeChecksInOrder) {
  struct Case {
    const char* name;
    bool closeFirst;
    ExecutionSubscribeRequest request;
    Error error;
  };
  // The cases run in turn against one source, and each later case passes the checks that failed
  // earlier ones, which pins the order: active, then cursor, then source, then epoch. "other
  // source" names kEpoch as the source id, and "other epoch" names the right source but kSource as
  // the epoch.
  const std::vector<Case> cases = {
      {"already active", false, {}, Error::ExecutionSubscriptionActive},
      {"cursor ahead", true, {1, std::nullopt, std::nullopt}, Error::ExecutionCursorUnavailable},
      {"other source", true, {0, std::string(kEpoch), std::nullopt}, Error::ExecutionSourceChanged},
      {"other epoch", true, {0, std::string(kSource), std::string(kSource)}, Error::ExecutionEpochChanged},
  };
  for (const Case& c : cases) {
    if (c.closeFirst && source.active) {
      ASSERT_TRUE(closeExecutionSubscription(source, subscription).has_value());
    }
    auto opened = openExecutionSubscription(source, io, c.request);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
  auto opened = openExecutionSubscription(source, io, {0, std::string(kSource), std::string(kEpoch)});
  ASSERT_TRUE(opened.has_value());
}

TEST_F(ExecutionSourceTest, UnsubscribeDropsTheQueueKeepsTheCursorAndRefusesLaterPushes) {
  Binding a{"session-a"};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(writeExecutionPush(source, a.identity(), chunk("x"), 5).has_value());
  // A well-formed but unknown id is refused and leaves the open subscription in place.
  EXPECT_EQ(closeExecutionSubscription(source, std::string(36, 'f')).error(), Error::UnknownExecutionSubscription);
  ASSERT_TRUE(closeExecutionSubscription(source, subscription).has_value());
  EXPECT_TRUE(source.queue.empty());
  EXPECT_EQ(writeExecutionPush(source, a.identity(), chunk("x"), 5).error(), Error::ExecutionSubscriptionRequired);
  // Five pushes left the cursor at 5 even though the queue was dropped, so resuming after 4 is
  // refused.
  EXPECT_EQ(openExecutionSubscription(source, io, {4, std::nullopt, std::nullopt}).error(),
            Error::ExecutionCursorUnavailable);
  auto opened = openExecutionSubscription(source, io, {5, std::nullopt, std::nullopt});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->cursor, 5u);
  ASSERT_TRUE(writeExecutionPush(source, a.identity(), chunk("x"), 5).has_value());
  // Frame numbering carries on from 6 across the resubscription, while the binding's counter is
  // separate.
  EXPECT_EQ(source.queue.back().sequence, 6u);
}

TEST_F(ExecutionSourceTest, AFullQueueRefusesWithoutMovingAnyCounterAndDrains) {
  Binding a{"session-a"};
  for (std::size_t i = 0; i < kMaxExecutionQueueFrames; ++i) {
    ASSERT_TRUE(writeExecutionPush(source, a.identity(), chunk("x"), 5).has_value());
  }
  EXPECT_EQ(writeExecutionPush(source, a.identity(), chunk("x"), 5).error(), Error::ExecutionNotificationOverflow);
  // The 64 accepted pushes raised the binding counter to 65, and the refused push left it there.
  EXPECT_EQ(a.next, kMaxExecutionQueueFrames + 1);
  EXPECT_EQ(source.cursor(), kMaxExecutionQueueFrames);
  EXPECT_TRUE(executionQueueWillDrain(source));
  ASSERT_TRUE(takeExecutionFrame(source).has_value());
  // Taking a single frame frees a slot, so the same push now fits.
  EXPECT_TRUE(writeExecutionPush(source, a.identity(), chunk("x"), 5).has_value());

  // By bytes: a frame over the queue's byte bound never fits, even alone.
  while (takeExecutionFrame(source)) {
  }
  // A text of exactly the queue's byte bound plus its JSON envelope exceeds the room even in an
  // empty queue.
  EXPECT_EQ(writeExecutionPush(source, a.identity(), chunk(std::string(kMaxExecutionQueueBytes, 'y')), 5).error(),
            Error::ExecutionNotificationOverflow);
  // With the queue empty nothing will drain, so a caller learns that retrying this push cannot
  // succeed.
  EXPECT_FALSE(executionQueueWillDrain(source));
}

TEST_F(ExecutionSourceTest, DroppingOneBindingsFramesKeepsTheOthers) {
  Binding a{"session-a"}, b{"session-b"};
  ASSERT_TRUE(writeExecutionPush(source, a.identity(), chunk("a"), 5).has_value());
  ASSERT_TRUE(writeExecutionPush(source, b.identity(), chunk("b"), 5).has_value());
  ASSERT_TRUE(writeExecutionPush(source, a.identity(), chunk("a"), 5).has_value());
  EXPECT_EQ(dropExecutionFramesOf(source, "session-a"), 2u);
  ASSERT_EQ(source.queue.size(), 1u);
  EXPECT_EQ(source.queue.front().runtimeSessionId, "session-b");
  EXPECT_EQ(source.queuedBytes, source.queue.front().text.size());
  // The dropped frames 1 and 3 leave the cursor at 3, so the next frame is still numbered 4.
  EXPECT_EQ(source.cursor(), 3u) << "frame numbers are not reused";
}

}  // namespace
}  // namespace orvex::divida
