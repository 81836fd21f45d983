// Event emission: stamping, sequences, the snapshot version of the next
// commit, the log's compaction at its count and byte bounds, and refusals
// that leave the log and the sequence alone.
#include "divida/state/event_emission.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/records/record_writer.h"
#include "divida/base/io.h"

namespace orvex::divida {
namespace {
namespace event_emission_test {

constexpr std::string_view kInstallation = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr std::string_view kEpoch = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";
constexpr std::string_view kTaskId = "11111111-1111-4111-8111-111111111111";

class EventEmission : public ::testing::Test {
 protected:
  EventEmission() {
    state.installationId = std::string(kInstallation);
    state.streamEpoch = std::string(kEpoch);
    state.snapshotVersion = 41;
  }

  static EventInput taskInput(std::int64_t at) {
    Task task;
    task.id = std::string(kTaskId);
    task.workspaceId = "33333333-3333-4333-8333-333333333333";
    task.latestRunId = "22222222-2222-4222-8222-222222222222";
    task.createdAtMs = at;
    task.admittedAtMs = at;
    EventInput input;
    input.createdAtMs = at;
    input.summary = "task admitted";
    input.taskId = std::string(kTaskId);
    input.changes.push_back(EventChange{task});
    return input;
  }

  PosixIo io;
  DurableState state{io};
};

TEST_F(EventEmission, StampsTheEventWithTheStateAndTheNextCommit) {
  ASSERT_TRUE(emitEvent(state, taskInput(1000)));
  ASSERT_TRUE(emitEvent(state, taskInput(1001)));
  ASSERT_EQ(state.events.size(), 2u);
  const Event& first = state.events[0];
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.runId, kNilUuid);
  EXPECT_EQ(first.sourceId, kInstallation);
  EXPECT_EQ(first.streamEpoch, kEpoch);
  EXPECT_EQ(first.snapshotVersion, 42u);
  EXPECT_EQ(first.schemaVersion, 1u);
  EXPECT_EQ(first.actor, "divida");
  EXPECT_EQ(first.occurredAtMs, first.createdAtMs);
  // Two events before one commit: consecutive sequences, one snapshot version.
  EXPECT_EQ(state.events[1].sequence, 2u);
  EXPECT_EQ(state.events[1].snapshotVersion, 42u);
  EXPECT_EQ(state.nextEventSequence, 3u);
}

TEST_F(EventEmission, StoredAndApiFormsDifferOnlyInAbsentKeys) {
  ASSERT_TRUE(emitEvent(state, taskInput(5)));
  const Event& event = state.events[0];
  const std::string stored = records::toJson(event);
  const std::string api = records::toJson(event, records::AbsentKeys::Omitted);
  EXPECT_NE(stored.find(R"("workspace_id":null)"), std::string::npos);
  EXPECT_NE(stored.find(R"("completed_at_ms":null)"), std::string::npos);  // inside the task payload
  EXPECT_EQ(api.find("workspace_id\":null"), std::string::npos);
  EXPECT_EQ(api.find("null"), std::string::npos);
  EXPECT_NE(api.find(R"("task_id":"11111111-1111-4111-8111-111111111111")"), std::string::npos);
}

TEST_F(EventEmission, AFullLogDropsItsOlderHalfAndKeepsCounting) {
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(kEventRetentionBound) + 1; ++i) {
    ASSERT_TRUE(emitEvent(state, taskInput(i)));
  }
  ASSERT_EQ(state.events.size(), kEventRetentionBound / 2 + 1);
  EXPECT_EQ(state.events.front().sequence, kEventRetentionBound / 2 + 1);
  EXPECT_EQ(state.events.back().sequence, kEventRetentionBound + 1);
  ASSERT_TRUE(emitEvent(state, taskInput(0)));
  EXPECT_EQ(state.events.back().sequence, kEventRetentionBound + 2);
  for (std::size_t i = 1; i < state.events.size(); ++i) {
    ASSERT_EQ(state.events[i].sequence, state.events[i - 1].sequence + 1);
  }
}

TEST_F(EventEmission, TinyBoundsStillMakeRoom) {
  for (const std::uint64_t bound : {1u, 2u, 3u, 127u}) {
    SCOPED_TRACE(bound);
    PosixIo otherIo;
    DurableState small{otherIo};
    small.installationId = std::string(kInstallation);
    small.streamEpoch = std::string(kEpoch);
    small.eventRetentionBound = bound;
    for (std::uint64_t i = 0; i <= bound; ++i) ASSERT_TRUE(emitEvent(small, taskInput(0)));
    const std::uint64_t drop = bound / 2 == 0 ? 1 : bound / 2;
    EXPECT_EQ(small.events.size(), bound - drop + 1);
    EXPECT_EQ(small.events.back().sequence, bound + 1);
  }
}

// The bytes of the event list as the document writes it, counted here
// independently of the emitter's tally.
std::uint64_t writtenListBytes(const std::vector<Event>& events) {
  std::uint64_t bytes = 0;
  for (const Event& event : events) bytes += records::toJson(event).size() + 1;
  return bytes;
}

// Events that grow like a streamed reply's (each a little longer than the
// last), under a byte bound small enough to be passed many times: the log
// never passes the bound, a drop leaves it within half, only the oldest go,
// and drops happen only when the new event would not fit.
TEST_F(EventEmission, TheLogStaysWithinItsByteBoundDroppingTheOldest) {
  constexpr std::uint64_t kBound = 256 * 1024;
  state.eventByteBound = kBound;
  std::size_t drops = 0;
  for (std::int64_t i = 0; i < 600; ++i) {
    EventInput input = taskInput(i);
    input.summary = std::string(static_cast<std::size_t>(50 + (i % 200) * 20), 'm');
    const std::uint64_t before = writtenListBytes(state.events);
    const std::uint64_t firstBefore = state.events.empty() ? 1 : state.events.front().sequence;
    ASSERT_TRUE(emitEvent(state, input));
    const std::uint64_t after = writtenListBytes(state.events);
    const std::uint64_t added = records::toJson(state.events.back()).size() + 1;
    ASSERT_LE(after, kBound) << i;
    if (before + added > kBound) {
      ++drops;
      EXPECT_LE(after, kBound / 2) << i;
      EXPECT_GT(state.events.front().sequence, firstBefore) << i;
    } else {
      EXPECT_EQ(state.events.front().sequence, firstBefore) << i << ": dropped events that fitted";
    }
    EXPECT_EQ(state.events.back().sequence, static_cast<std::uint64_t>(i) + 1);
    ASSERT_EQ(state.events.back().sequence - state.events.front().sequence + 1, state.events.size());
  }
  EXPECT_GE(drops, 3u) << "the bound was not reached often enough to show anything";
}

// The tally behind the byte bound follows a log it did not build: one
// loaded over the bound (an older daemon's store) is cut on the next
// append, and one whose newest events were taken back is not overcounted.
TEST_F(EventEmission, TheByteBoundHoldsForALogItDidNotBuild) {
  constexpr std::uint64_t kBound = 64 * 1024;
  PosixIo otherIo;
  DurableState built{otherIo};
  built.installationId = std::string(kInstallation);
  built.streamEpoch = std::string(kEpoch);
  for (std::int64_t i = 0; i < 100; ++i) {
    EventInput input = taskInput(i);
    input.summary = std::string(1000, 'x');
    ASSERT_TRUE(emitEvent(built, input));
  }
  ASSERT_GT(writtenListBytes(built.events), 2 * kBound);

  state.eventByteBound = kBound;
  state.events = built.events;  // as the loader installs them
  state.nextEventSequence = built.nextEventSequence;
  ASSERT_TRUE(emitEvent(state, taskInput(100)));
  EXPECT_LE(writtenListBytes(state.events), kBound / 2);
  EXPECT_EQ(state.events.back().sequence, 101u);

  // Taken back as a failed change takes back its events, then appended to.
  const std::size_t kept = state.events.size();
  ASSERT_TRUE(emitEvent(state, taskInput(101)));
  ASSERT_TRUE(emitEvent(state, taskInput(102)));
  state.events.resize(kept);
  state.nextEventSequence = 102;
  for (std::int64_t i = 0; i < 200; ++i) {
    EventInput input = taskInput(i);
    input.summary = std::string(700, 'y');
    ASSERT_TRUE(emitEvent(state, input));
    ASSERT_LE(writtenListBytes(state.events), kBound) << i;
  }
  EXPECT_EQ(state.eventBytes.total, writtenListBytes(state.events));
}

TEST_F(EventEmission, RefusalsLeaveTheLogAndSequenceAsTheyWere) {
  ASSERT_TRUE(emitEvent(state, taskInput(1)));
  const auto before = state.events;

  struct Case {
    std::string_view what;
    std::uint64_t nextSequence;
    std::uint64_t snapshotVersion;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const Case c : {Case{"sequence exhausted", kMax, 41}, Case{"snapshot version exhausted", 2, kMax}}) {
    SCOPED_TRACE(c.what);
    state.nextEventSequence = c.nextSequence;
    state.snapshotVersion = c.snapshotVersion;
    auto r = emitEvent(state, taskInput(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::StoreFull);
    EXPECT_EQ(state.events, before);
    EXPECT_EQ(state.nextEventSequence, c.nextSequence);
  }
}

}  // namespace event_emission_test
}  // namespace
}  // namespace orvex::divida
