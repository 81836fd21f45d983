// The event subscription on an in-memory event log: cursors, the resync
// decisions, the flush with its filters and checkpoints, the outbox bounds,
// keepalives and the subscription id counter.
#include "divida/runs/event_subscription.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "divida/state/testing/faulty_io.h"
#include "divida/records/event_records.h"

namespace orvex::divida {
namespace {

// Tests the event subscription against an in-memory DurableState that the fixture fills with
// consecutive events, checking the frames it queues by parsing the JSON text in sub.outbox.
// openEventSubscription either replays the log past the requested cursor or queues a single
// resync. writeEventsPush then sends later events, and folds filtered-out stretches into
// checkpoints. takeSubscriptionFrame removes frames the way the output side would and moves
// requestedCursor forward. queueKeepaliveIfDue adds keepalives on a fixed interval counted from
// subscribing. Each test gets a fresh io, state and sub, and the parameterised suites reuse that
// fixture with tables of cases.
constexpr std::string_view kInstallation = "123e4567-e89b-42d3-a456-426614174000";
constexpr std::string_view kOtherInstallation = "9b2f0c1e-5d4a-4e8b-b1c2-0123456789ab";
constexpr std::string_view kEpoch = "00000000-0000-4000-8000-000000000000";
constexpr std::string_view kOtherEpoch = "00000000-0000-4000-8000-000000000001";
const std::string kWorkspaceA = "aaaaaaaa-0000-4000-8000-000000000000";
const std::string kWorkspaceB = "bbbbbbbb-0000-4000-8000-000000000000";
const std::string kRoomA = "aaaaaaaa-1111-4000-8000-000000000000";
const std::string kRoomB = "bbbbbbbb-1111-4000-8000-000000000000";
// Every subscribe passes this as the current time, so keepalive deadlines are counted from it:
// lastKeepaliveMs equals it until a keepalive falls due.
constexpr std::int64_t kSubscribedAtMs = 1700000000000;

// A parse failure is recorded against the offending text and a default Value is returned, so the
// test goes on to report its other mismatches.
json::Value parse(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value{};
}

// Reads the number through its text with stoull, so values as large as uint64 max compare exactly.
// A missing key fails the test and yields 0.
std::uint64_t number(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  EXPECT_NE(v, nullptr) << key;
  return v == nullptr ? 0 : std::stoull(v->numberText());
}

// Names the cases of a parameterised test after their `name` field.
struct CaseName {
  // Works for any parameter struct with a `name` field. gtest accepts only letters, digits and
  // underscores in such names, so the case names are written as CamelCase identifiers.
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return info.param.name;
  }
};

// What a test reads off one queued frame.
struct Seen {
  FrameKind kind;
  std::string method;
  // The parsed `params` object, so tests can read single fields with find and number.
  json::Value params;
};

class EventSubscriptionTest : public ::testing::Test {
 protected:
  // Frames report these values as source_id, stream_epoch and, for keepalives and resyncs,
  // snapshot_version. Tests that change them after subscribing simulate a change of identity.
  EventSubscriptionTest() : state(io) {
    state.installationId = kInstallation;
    state.streamEpoch = kEpoch;
    state.snapshotVersion = 7;
  }

  // Appends the next event, in `workspace` and `room` when given.
  void addEvent(std::optional<std::string> workspace = std::nullopt, std::optional<std::string> room = std::nullopt) {
    // The sequence is taken from nextEventSequence and the counter is then incremented, so a fresh
    // log numbers its events from 1, as the filter cases show. Event n gets snapshotVersion 100+n
    // and occurredAtMs 5000+n, so event 6 reports 106 and 5006 when a checkpoint ends on it.
    Event e;
    e.sequence = state.nextEventSequence++;
    e.runId = "00000000-0000-0000-0000-000000000000";
    e.summary = "event " + std::to_string(e.sequence);
    e.schemaVersion = 1;
    e.sourceId = kInstallation;
    e.streamEpoch = kEpoch;
    e.snapshotVersion = 100 + e.sequence;
    e.occurredAtMs = 5000 + static_cast<std::int64_t>(e.sequence);
    e.createdAtMs = e.occurredAtMs;
    e.workspaceId = std::move(workspace);
    e.roomId = std::move(room);
    state.events.push_back(std::move(e));
  }
  // All n events share one workspace and have no room.
  void addEvents(int n, const std::optional<std::string>& workspace = std::nullopt) {
    for (int i = 0; i < n; ++i) addEvent(workspace);
  }

  OpenedSubscription subscribe(SubscribeRequest request) {
    return openEventSubscription(sub, state, request, kSubscribedAtMs);
  }
  // Empty workspace or room lists mean no filter on that field, as the "None" filter case shows.
  OpenedSubscription subscribeAfter(std::uint64_t cursor) { return subscribe(after(cursor)); }
  static SubscribeRequest after(std::uint64_t cursor, std::vector<std::string> workspaces = {},
                                std::vector<std::string> rooms = {}) {
    SubscribeRequest r;
    r.afterCursor = cursor;
    r.workspaceIds = std::move(workspaces);
    r.roomIds = std::move(rooms);
    return r;
  }

  // Every queued frame, oldest first, left in place.
  std::vector<Seen> queued() const {
    // Parses every frame without removing it, so one test can inspect the same outbox several
    // times.
    std::vector<Seen> out;
    for (const OutboundFrame& f : sub.outbox.frames) {
      const json::Value v = parse(f.text);
      out.push_back({f.kind, v.find("method")->asString(), *v.find("params")});
    }
    return out;
  }
  // The sequences of the queued pushes, in queue order.
  std::vector<std::uint64_t> pushedSequences() const {
    std::vector<std::uint64_t> out;
    for (const Seen& s : queued()) {
      // Only Push frames count here. Checkpoints, keepalives and resyncs are skipped.
      if (s.kind == FrameKind::Push) out.push_back(number(*s.params.find("event"), "sequence"));
    }
    return out;
  }
  std::size_t queuedBytes() const {
    // Recomputed from the frame texts, so tests can check that the running outbox.bytes stays in
    // step through merges, replacements and overflow.
    std::size_t n = 0;
    for (const OutboundFrame& f : sub.outbox.frames) n += f.text.size();
    return n;
  }
  // The one queued frame, which must be a resync: its params.
  json::Value onlyResync() const {
    // Also requires that the subscription was deactivated by the resync.
    const auto frames = queued();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1) return {};
    EXPECT_EQ(frames[0].kind, FrameKind::Resync);
    EXPECT_EQ(frames[0].method, "events/resyncRequired");
    EXPECT_FALSE(sub.active);
    return frames[0].params;
  }
  void drain() {
    // Stands in for the output thread: it takes frames until none is left, and each take moves
    // requestedCursor.
    while (takeSubscriptionFrame(sub)) {
    }
  }

  // Declared before state because state is built from it, and members are constructed in
  // declaration order.
  testing::FaultyIo io;
  DurableState state;
  EventSubscription sub;
};

// current follows nextEventSequence - 1, which is 10 after ten events. minimumAvailable is the
// sequence just before the oldest retained event: 0 for a full log and 5 once events 1..5 are
// erased. With an empty log both cursors equal current.
TEST_F(EventSubscriptionTest, CursorsFollowTheLog) {
  EXPECT_EQ(eventCursors(state).current, 0u);
  EXPECT_EQ(eventCursors(state).minimumAvailable, 0u);
  addEvents(10);
  EXPECT_EQ(eventCursors(state).current, 10u);
  EXPECT_EQ(eventCursors(state).minimumAvailable, 0u);
  // Compacted: the oldest retained event is 6.
  state.events.erase(state.events.begin(), state.events.begin() + 5);
  EXPECT_EQ(eventCursors(state).minimumAvailable, 5u);
  // Everything gone: both cursors are the current one.
  state.events.clear();
  EXPECT_EQ(eventCursors(state).current, 10u);
  EXPECT_EQ(eventCursors(state).minimumAvailable, 10u);
  state.nextEventSequence = 0;
  EXPECT_EQ(eventCursors(state).current, 0u);
}

// The counter goes up on every subscribe and is kept across clears. eventSubscriptionIdEquals
// compares whole ids, so "event-stream-30" does not match "event-stream-3". Starting from max-1,
// the next id is max; the one after wraps past 0 and comes out as 1.
TEST_F(EventSubscriptionTest, IdsCountEverySubscribeAndSkipZeroOnWrapAround) {
  EXPECT_EQ(subscribeAfter(0).subscriptionId, "event-stream-1");
  EXPECT_EQ(subscribeAfter(0).subscriptionId, "event-stream-2");
  clearEventSubscription(sub);
  EXPECT_FALSE(eventSubscriptionIdEquals(sub, "event-stream-2"));
  EXPECT_EQ(subscribeAfter(0).subscriptionId, "event-stream-3");
  EXPECT_TRUE(eventSubscriptionIdEquals(sub, "event-stream-3"));
  EXPECT_FALSE(eventSubscriptionIdEquals(sub, "event-stream-30"));
  sub.idCounter = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(subscribeAfter(0).subscriptionId, "event-stream-18446744073709551615");
  EXPECT_EQ(subscribeAfter(0).subscriptionId, "event-stream-1");
}

TEST_F(EventSubscriptionTest, ClearForgetsTheSubscriptionButNotTheCounter) {
  addEvents(3);
  SubscribeRequest request = after(0, {kWorkspaceA}, {kRoomA});
  request.includeEphemeral = true;
  subscribe(request);
  // A hand-queued frame with a matching byte count, so clear has a non-empty outbox to reset.
  sub.outbox.frames.push_back({"x", FrameKind::Push, 0, 1});
  sub.outbox.bytes += 1;
  clearEventSubscription(sub);
  EXPECT_TRUE(sub.subscriptionId.empty());
  EXPECT_TRUE(sub.workspaceFilter.empty());
  EXPECT_TRUE(sub.roomFilter.empty());
  EXPECT_FALSE(sub.active);
  EXPECT_FALSE(sub.includeEphemeral);
  EXPECT_TRUE(sub.outbox.frames.empty());
  EXPECT_EQ(sub.outbox.bytes, 0u);
  EXPECT_EQ(sub.idCounter, 1u);
  // Without an id nothing can be queued for it, not even a resync.
  writeResyncRequired(sub, state, ResyncReason::CursorAhead, 0);
  EXPECT_TRUE(sub.outbox.frames.empty());
}

struct OpenCase {
  const char* name;
  std::uint64_t after;
  std::optional<std::string> installationId;
  std::optional<std::string> sourceId;
  std::optional<std::string> streamEpoch;
  // Identity fields left empty mean the request does not name them.
  std::optional<std::string> reason;  // absent: a replay
};

class OpenDecisionTest : public EventSubscriptionTest, public ::testing::WithParamInterface<OpenCase> {};

// A log of events 4..9 (cursors: minimum 3, current 9).
TEST_P(OpenDecisionTest, DecidesResyncInOrder) {
  const OpenCase& c = GetParam();
  // Nine events with the first three erased leave events 4..9, so the minimum cursor is 3 and the
  // current cursor is 9.
  addEvents(9);
  state.events.erase(state.events.begin(), state.events.begin() + 3);
  SubscribeRequest request = after(c.after);
  request.installationId = c.installationId;
  request.sourceId = c.sourceId;
  request.streamEpoch = c.streamEpoch;
  const auto opened = subscribe(request);
  // The answer reports the log as it was, whatever follows it.
  EXPECT_EQ(opened.cursors.minimumAvailable, 3u);
  EXPECT_EQ(opened.cursors.current, 9u);
  EXPECT_EQ(opened.snapshotVersion, 7u);
  if (!c.reason) {
    EXPECT_TRUE(sub.active);
    std::vector<std::uint64_t> expected;
    // A replay pushes every event after the requested cursor. After 3 that is 4..9; at 9 it is
    // nothing.
    for (std::uint64_t s = c.after + 1; s <= 9; ++s) expected.push_back(s);
    EXPECT_EQ(pushedSequences(), expected);
    EXPECT_EQ(sub.cursor, 9u);
    EXPECT_EQ(sub.requestedCursor, c.after);  // moves only when frames are taken
    return;
  }
  const json::Value params = onlyResync();
  EXPECT_EQ(params.find("reason")->asString(), *c.reason);
  EXPECT_EQ(number(params, "requested_after_cursor"), c.after);
  EXPECT_EQ(number(params, "minimum_available_cursor"), 3u);
  EXPECT_EQ(number(params, "current_cursor"), 9u);
  EXPECT_EQ(params.find("subscription_id")->asString(), opened.subscriptionId);
}

// Owned copies are needed because string_view converts to std::string only explicitly, so it
// cannot initialise OpenCase's optional<string> fields in a brace list.
const std::string kOther(kOtherInstallation);
const std::string kOurs(kInstallation);
const std::string kOtherEpochText(kOtherEpoch);
const std::string kEpochText(kEpoch);

// The cases fix the order of the checks. A foreign installation or source comes first, even with
// cursor 0, which is below the minimum. A changed epoch comes next, even with cursor 50, which is
// above current. Only then are cursors checked: below 3 is cursor_expired, above 9 is
// cursor_ahead, and exactly 3 still replays.
INSTANTIATE_TEST_SUITE_P(
    Subscribe, OpenDecisionTest,
    ::testing::Values(OpenCase{"ReplayFromMinimum", 3, {}, {}, {}, {}},
                      OpenCase{"ReplayFromTheMiddleNamingOurIdentity", 6, kOurs, kOurs, kEpochText, {}},
                      OpenCase{"AtCurrentQueuesNothing", 9, {}, {}, {}, {}},
                      OpenCase{"BelowMinimum", 2, {}, {}, {}, "cursor_expired"},
                      OpenCase{"AboveCurrent", 10, {}, {}, {}, "cursor_ahead"},
                      OpenCase{"OtherInstallationWinsOverCursor", 0, kOther, {}, {}, "source_changed"},
                      OpenCase{"OtherSourceWinsOverEpoch", 5, {}, kOther, kOtherEpochText, "source_changed"},
                      OpenCase{"OtherEpochWinsOverCursor", 50, {}, {}, kOtherEpochText, "stream_epoch_changed"}),
    CaseName());

TEST_F(EventSubscriptionTest, FramesCarryTheirFieldsInOrder) {
  // Event 1 is in workspace B and fails the filter, so it becomes a checkpoint through 1 that
  // carries event 1's snapshot version 101 and time 5001. Event 2 is then pushed, and current is
  // 2.
  addEvent(kWorkspaceB);
  addEvent(kWorkspaceA);
  subscribe(after(0, {kWorkspaceA}));
  ASSERT_EQ(sub.outbox.frames.size(), 2u);
  EXPECT_EQ(sub.outbox.frames[0].text,
            R"({"jsonrpc":"2.0","method":"events/checkpoint","params":{"subscription_id":"event-stream-1",)"
            R"("source_id":"123e4567-e89b-42d3-a456-426614174000","stream_epoch":"00000000-0000-4000-8000-000000000000",)"
            R"("after_cursor":0,"through_cursor":1,"current_cursor":2,"snapshot_version":101,"emitted_at_ms":5001,)"
            R"("ephemeral":false}})");
  const std::string push = sub.outbox.frames[1].text;
  const std::string prefix =
      R"({"jsonrpc":"2.0","method":"events/push","params":{"subscription_id":"event-stream-1",)"
      R"("source_id":"123e4567-e89b-42d3-a456-426614174000","stream_epoch":"00000000-0000-4000-8000-000000000000",)"
      R"("event":{"sequence":2,"run_id":"00000000-0000-0000-0000-000000000000",)";
  EXPECT_EQ(push.substr(0, prefix.size()), prefix);
  // The event in its API form: absent keys are left out.
  EXPECT_EQ(push.find("null"), std::string::npos) << push;

  // Due at exactly one interval after subscribing. The emitted time 1700000015000 shows the
  // interval is 15000 ms here, and the keepalive carries state's snapshot version 7 rather than an
  // event's.
  queueKeepaliveIfDue(sub, state, kSubscribedAtMs + kKeepaliveIntervalMs);
  EXPECT_EQ(sub.outbox.frames.back().text,
            R"({"jsonrpc":"2.0","method":"events/keepalive","params":{"subscription_id":"event-stream-1",)"
            R"("source_id":"123e4567-e89b-42d3-a456-426614174000","stream_epoch":"00000000-0000-4000-8000-000000000000",)"
            R"("minimum_available_cursor":0,"current_cursor":2,"snapshot_version":7,"emitted_at_ms":1700000015000}})");

  // Unlike the other frames, the resync puts reason and requested_after_cursor before the source
  // identity.
  writeResyncRequired(sub, state, ResyncReason::SubscriberOverflow, 1);
  EXPECT_EQ(sub.outbox.frames.back().text,
            R"({"jsonrpc":"2.0","method":"events/resyncRequired","params":{"subscription_id":"event-stream-1",)"
            R"("reason":"subscriber_overflow","requested_after_cursor":1,)"
            R"("source_id":"123e4567-e89b-42d3-a456-426614174000","stream_epoch":"00000000-0000-4000-8000-000000000000",)"
            R"("minimum_available_cursor":0,"current_cursor":2,"snapshot_version":7}})");
}

// Subscribing at the current cursor queues nothing. Each writeEventsPush sends only events past
// sub.cursor and moves the cursor to the last one sent. A call with nothing new still returns true
// and adds no frame.
TEST_F(EventSubscriptionTest, EachFlushPushesOnlyTheNewEvents) {
  addEvents(2);
  subscribeAfter(2);
  EXPECT_TRUE(sub.outbox.frames.empty());
  addEvent();
  ASSERT_TRUE(writeEventsPush(sub, state));
  EXPECT_EQ(pushedSequences(), std::vector<std::uint64_t>{3});
  ASSERT_TRUE(writeEventsPush(sub, state));  // nothing new: nothing more
  addEvents(2);
  ASSERT_TRUE(writeEventsPush(sub, state));
  EXPECT_EQ(pushedSequences(), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(sub.cursor, 5u);
}

// Events 5 and 6 fail the filter and become one checkpoint from 4 through 6, ahead of the push of
// 7. current_cursor is the log's current at flush time, which is 7.
TEST_F(EventSubscriptionTest, FilteredStretchBecomesOneCheckpointBeforeTheNextPush) {
  addEvents(4, kWorkspaceA);
  subscribe(after(4, {kWorkspaceA}));
  addEvent(kWorkspaceB);  // 5
  addEvent(kWorkspaceB);  // 6
  addEvent(kWorkspaceA);  // 7
  ASSERT_TRUE(writeEventsPush(sub, state));
  const auto frames = queued();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, FrameKind::Checkpoint);
  EXPECT_EQ(number(frames[0].params, "after_cursor"), 4u);
  EXPECT_EQ(number(frames[0].params, "through_cursor"), 6u);
  EXPECT_EQ(number(frames[0].params, "current_cursor"), 7u);
  EXPECT_EQ(number(frames[0].params, "snapshot_version"), 106u);  // of event 6, the last one skipped
  EXPECT_EQ(number(frames[0].params, "emitted_at_ms"), 5006u);
  EXPECT_EQ(frames[1].kind, FrameKind::Push);
  EXPECT_EQ(number(*frames[1].params.find("event"), "sequence"), 7u);
}

// The first flush queues a checkpoint through 2. The second flush extends that same queued
// checkpoint through 3 instead of adding a frame, and outbox.bytes follows the new text length.
TEST_F(EventSubscriptionTest, TrailingCheckpointMergesWithTheNextStretchWhileQueued) {
  subscribe(after(0, {kWorkspaceA}));
  addEvent(kWorkspaceB);
  addEvent(kWorkspaceB);
  ASSERT_TRUE(writeEventsPush(sub, state));
  addEvent(kWorkspaceB);
  ASSERT_TRUE(writeEventsPush(sub, state));
  auto frames = queued();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(number(frames[0].params, "after_cursor"), 0u);
  EXPECT_EQ(number(frames[0].params, "through_cursor"), 3u);
  EXPECT_EQ(number(frames[0].params, "current_cursor"), 3u);
  EXPECT_EQ(sub.outbox.bytes, queuedBytes());

  // Once taken, the next stretch starts a checkpoint of its own.
  ASSERT_TRUE(takeSubscriptionFrame(sub));
  // Taking the checkpoint moves requestedCursor to its through_cursor, and a checkpoint that has
  // been taken can no longer be extended.
  EXPECT_EQ(sub.requestedCursor, 3u);
  addEvent(kWorkspaceB);
  addEvent(kWorkspaceA);
  ASSERT_TRUE(writeEventsPush(sub, state));
  frames = queued();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(number(frames[0].params, "after_cursor"), 3u);
  EXPECT_EQ(number(frames[0].params, "through_cursor"), 4u);
  EXPECT_EQ(frames[1].kind, FrameKind::Push);
}

struct FilterCase {
  const char* name;
  std::vector<std::string> workspaces;
  std::vector<std::string> rooms;
  std::vector<std::uint64_t> pushed;
};

class FilterTest : public EventSubscriptionTest, public ::testing::WithParamInterface<FilterCase> {};

// Events: 1 (A, room A), 2 (A, room B), 3 (B, room A), 4 (no workspace, room A), 5 (A, no room).
TEST_P(FilterTest, BothFiltersMustPass) {
  addEvent(kWorkspaceA, kRoomA);
  addEvent(kWorkspaceA, kRoomB);
  addEvent(kWorkspaceB, kRoomA);
  addEvent(std::nullopt, kRoomA);
  addEvent(kWorkspaceA, std::nullopt);
  subscribe(after(0, GetParam().workspaces, GetParam().rooms));
  EXPECT_EQ(pushedSequences(), GetParam().pushed);
  // Whatever was left out is covered by checkpoints: every sequence is accounted for once.
  std::uint64_t through = 0;
  for (const Seen& s : queued()) {
    if (s.kind == FrameKind::Checkpoint) {
      // Each checkpoint starts where the previous frame ended, so no sequence is skipped or
      // counted twice, and the walk must end at 5.
      EXPECT_EQ(number(s.params, "after_cursor"), through);
      through = number(s.params, "through_cursor");
    } else {
      through = number(*s.params.find("event"), "sequence");
    }
  }
  EXPECT_EQ(through, 5u);
}

INSTANTIATE_TEST_SUITE_P(Flush, FilterTest,
                         ::testing::Values(FilterCase{"None", {}, {}, {1, 2, 3, 4, 5}},
                                           FilterCase{"Workspace", {kWorkspaceA}, {}, {1, 2, 5}},
                                           FilterCase{"Room", {}, {kRoomA}, {1, 3, 4}},
                                           FilterCase{"Both", {kWorkspaceA}, {kRoomA}, {1}},
                                           FilterCase{"EitherOfTwo", {kWorkspaceB, kWorkspaceA}, {}, {1, 2, 3, 5}},
                                           FilterCase{"NothingPasses", {"cccccccc-0000-4000-8000-000000000000"}, {}, {}}),
                         CaseName());

TEST_F(EventSubscriptionTest, AGapInTheLogIsAnExpiredCursor) {
  addEvents(2);
  subscribeAfter(2);
  addEvents(3);
  // Erasing index 3 removes event 4 from events 1..5. The flush meets sequence 5 where it expects
  // 4 and asks for a resync from requested cursor 2, since nothing was taken.
  state.events.erase(state.events.begin() + 3);  // event 4 lost
  ASSERT_TRUE(writeEventsPush(sub, state));
  const json::Value params = onlyResync();
  EXPECT_EQ(params.find("reason")->asString(), "cursor_expired");
  EXPECT_EQ(number(params, "requested_after_cursor"), 2u);
}

TEST_F(EventSubscriptionTest, ALogThatEndsShortOfTheCurrentCursorIsAnExpiredCursor) {
  addEvents(3);
  subscribeAfter(3);
  // The log ends at 3 while the current cursor is 5. The missing tail counts as expired, just like
  // a hole.
  state.nextEventSequence = 6;  // events 4 and 5 never reached the log
  ASSERT_TRUE(writeEventsPush(sub, state));
  EXPECT_EQ(onlyResync().find("reason")->asString(), "cursor_expired");
}

TEST_F(EventSubscriptionTest, CursorOvertakenByCompactionIsExpired) {
  addEvents(3);
  subscribeAfter(3);
  addEvents(3);
  // After the erase, minimumAvailable is 4 while the subscriber's cursor is still 3, so the flush
  // reports cursor_expired at 3.
  state.events.erase(state.events.begin(), state.events.begin() + 4);  // oldest is now 5
  ASSERT_TRUE(writeEventsPush(sub, state));
  const json::Value params = onlyResync();
  EXPECT_EQ(params.find("reason")->asString(), "cursor_expired");
  EXPECT_EQ(number(params, "requested_after_cursor"), 3u);
}

// Identity is checked again on each flush. The resync reports the last cursor taken, not the last
// one queued: the replay after 1 queued events 2..4, but only event 2 was taken.
TEST_F(EventSubscriptionTest, ChangedIdentityAfterSubscribingReportsTheRequestedCursor) {
  addEvents(4);
  subscribeAfter(1);
  ASSERT_TRUE(takeSubscriptionFrame(sub));  // event 2 taken: the requested cursor is 2
  state.streamEpoch = kOtherEpoch;
  ASSERT_TRUE(writeEventsPush(sub, state));
  json::Value params = onlyResync();
  EXPECT_EQ(params.find("reason")->asString(), "stream_epoch_changed");
  EXPECT_EQ(number(params, "requested_after_cursor"), 2u);

  state.streamEpoch = kEpoch;
  // The epoch is restored before resubscribing; otherwise the new subscription would hit the epoch
  // check before the installation check.
  subscribeAfter(4);
  state.installationId = kOtherInstallation;
  ASSERT_TRUE(writeEventsPush(sub, state));
  params = onlyResync();
  EXPECT_EQ(params.find("reason")->asString(), "source_changed");
  EXPECT_EQ(number(params, "requested_after_cursor"), 4u);
}

TEST_F(EventSubscriptionTest, NothingIsPushedWhileDurabilityIsLostOrWhileInactive) {
  addEvents(1);
  subscribeAfter(1);
  // While durability is lost the flush succeeds but sends nothing and leaves the cursor where it
  // was.
  state.durabilityLost = true;
  addEvent();
  ASSERT_TRUE(writeEventsPush(sub, state));
  EXPECT_TRUE(sub.outbox.frames.empty());
  EXPECT_EQ(sub.cursor, 1u);

  state.durabilityLost = false;
  // The resync deactivates the subscription. Afterwards, neither flushes nor keepalives queue
  // anything, however late it is.
  writeResyncRequired(sub, state, ResyncReason::CursorAhead, 1);
  drain();
  addEvent();
  ASSERT_TRUE(writeEventsPush(sub, state));
  EXPECT_TRUE(sub.outbox.frames.empty());
  queueKeepaliveIfDue(sub, state, kSubscribedAtMs + 10 * kKeepaliveIntervalMs);
  EXPECT_TRUE(sub.outbox.frames.empty());
}

// The outbox holds at most 64 frames. The 65th push overflows, and the queued replay is replaced
// by a single subscriber_overflow resync at requested cursor 0.
TEST_F(EventSubscriptionTest, TheSixtyFifthFrameOverflowsAndLeavesOnlyTheResync) {
  addEvents(65);
  subscribeAfter(0);
  const json::Value params = onlyResync();
  EXPECT_EQ(params.find("reason")->asString(), "subscriber_overflow");
  EXPECT_EQ(number(params, "requested_after_cursor"), 0u);
  EXPECT_EQ(sub.outbox.bytes, queuedBytes());
}

TEST_F(EventSubscriptionTest, SixtyFourFramesFit) {
  addEvents(64);
  subscribeAfter(0);
  EXPECT_EQ(sub.outbox.frames.size(), 64u);
  EXPECT_TRUE(sub.active);
  EXPECT_EQ(sub.outbox.bytes, queuedBytes());
}

// Ten pushes are queued and four are taken, so requestedCursor is 4. Six queued frames plus sixty
// new ones exceed 64, and the resync reports 4.
TEST_F(EventSubscriptionTest, OverflowReportsWhatTheOutputThreadLastTook) {
  addEvents(10);
  subscribeAfter(0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(takeSubscriptionFrame(sub));
  addEvents(60);  // 6 queued + 60 new > 64
  ASSERT_TRUE(writeEventsPush(sub, state));
  EXPECT_EQ(number(onlyResync(), "requested_after_cursor"), 4u);
}

// Frames of a chosen size, queued straight into an active subscription.
class OutboxBoundsTest : public EventSubscriptionTest {
 protected:
  // Subscribing on an empty log leaves the subscription active with an empty outbox, ready for
  // hand-made frames.
  void SetUp() override { subscribeAfter(0); }
  bool enqueue(std::size_t bytes, FrameKind kind = FrameKind::Push) {
    // The text is filler of the requested length, so each frame's byte size is exactly `bytes`.
    return enqueueSubscriptionFrame(sub, state, OutboundFrame{std::string(bytes, 'x'), kind, 0, 0});
  }
};

// The byte budget is inclusive: filling it exactly succeeds, and one byte more overflows.
TEST_F(OutboxBoundsTest, BytesUpToTheBudgetFitAndOneMoreOverflows) {
  ASSERT_TRUE(enqueue(kMaxOutboxBytes - 100));
  ASSERT_TRUE(enqueue(100));
  EXPECT_EQ(sub.outbox.bytes, kMaxOutboxBytes);
  EXPECT_FALSE(enqueue(1));
  EXPECT_EQ(onlyResync().find("reason")->asString(), "subscriber_overflow");
}

// The per-frame limit applies on its own, even with the whole byte budget free.
TEST_F(OutboxBoundsTest, AFrameOverTheFrameLimitOverflowsEvenWhenEmpty) {
  EXPECT_FALSE(enqueue(kMaxStreamFrameBytes + 1));
  EXPECT_EQ(onlyResync().find("reason")->asString(), "subscriber_overflow");
}

// The queue is two keepalives, 61 pushes and a resync: 64 frames of 10 bytes. The 65th frame drops
// both keepalives, leaving 62 frames, adds itself for 63, and leaves 630 bytes. The queued resync
// frame is kept.
TEST_F(OutboxBoundsTest, KeepalivesAreGivenUpAllAtOnceToMakeRoom) {
  ASSERT_TRUE(enqueue(10, FrameKind::Keepalive));
  for (int i = 0; i < 61; ++i) ASSERT_TRUE(enqueue(10));
  ASSERT_TRUE(enqueue(10, FrameKind::Keepalive));
  ASSERT_TRUE(enqueue(10, FrameKind::Resync));
  ASSERT_EQ(sub.outbox.frames.size(), 64u);
  ASSERT_TRUE(enqueue(10));
  EXPECT_EQ(sub.outbox.frames.size(), 63u);
  for (const OutboundFrame& f : sub.outbox.frames) EXPECT_NE(f.kind, FrameKind::Keepalive);
  EXPECT_EQ(sub.outbox.bytes, 630u);
  // With no keepalive left to give up, the next one overflows.
  ASSERT_TRUE(enqueue(10));
  EXPECT_FALSE(enqueue(10));
  EXPECT_FALSE(sub.active);
}

// A keepalive is due once now minus lastKeepaliveMs reaches the interval. Pushes sent in between
// do not reset that timer.
TEST_F(EventSubscriptionTest, KeepaliveEveryIntervalFromSubscribingWhateverElseWasSent) {
  subscribeAfter(0);
  const std::int64_t t0 = kSubscribedAtMs;
  queueKeepaliveIfDue(sub, state, t0 + kKeepaliveIntervalMs - 1);
  EXPECT_TRUE(sub.outbox.frames.empty());
  // Traffic does not postpone it.
  addEvent();
  ASSERT_TRUE(writeEventsPush(sub, state));
  drain();
  queueKeepaliveIfDue(sub, state, t0 + kKeepaliveIntervalMs);
  ASSERT_EQ(sub.outbox.frames.size(), 1u);
  EXPECT_EQ(number(queued()[0].params, "emitted_at_ms"), static_cast<std::uint64_t>(t0 + kKeepaliveIntervalMs));
  drain();
  // The next counts from this one.
  queueKeepaliveIfDue(sub, state, t0 + 2 * kKeepaliveIntervalMs - 1);
  EXPECT_TRUE(sub.outbox.frames.empty());
  queueKeepaliveIfDue(sub, state, t0 + 2 * kKeepaliveIntervalMs + 3);
  EXPECT_EQ(sub.outbox.frames.size(), 1u);
}

// When a keepalive falls due while an older one is still queued, the older one is removed and the
// new one goes to the back. That puts it after the push, with the current cursor as of now, which
// is 1.
TEST_F(EventSubscriptionTest, ANewerKeepaliveReplacesAQueuedOne) {
  subscribeAfter(0);
  queueKeepaliveIfDue(sub, state, kSubscribedAtMs + kKeepaliveIntervalMs);
  addEvent();
  ASSERT_TRUE(writeEventsPush(sub, state));
  queueKeepaliveIfDue(sub, state, kSubscribedAtMs + 2 * kKeepaliveIntervalMs);
  const auto frames = queued();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, FrameKind::Push);
  EXPECT_EQ(frames[1].kind, FrameKind::Keepalive);
  EXPECT_EQ(number(frames[1].params, "emitted_at_ms"),
            static_cast<std::uint64_t>(kSubscribedAtMs + 2 * kKeepaliveIntervalMs));
  EXPECT_EQ(number(frames[1].params, "current_cursor"), 1u);
  EXPECT_EQ(sub.outbox.bytes, queuedBytes());
}

// A clock earlier than the last keepalive queues nothing and leaves lastKeepaliveMs unchanged.
// Both int64 extremes are handled: the minimum queues nothing and the maximum queues one.
TEST_F(EventSubscriptionTest, AClockThatWentBackDoesNotCount) {
  subscribeAfter(0);
  queueKeepaliveIfDue(sub, state, kSubscribedAtMs - 10 * kKeepaliveIntervalMs);
  EXPECT_TRUE(sub.outbox.frames.empty());
  EXPECT_EQ(sub.lastKeepaliveMs, kSubscribedAtMs);
  queueKeepaliveIfDue(sub, state, std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(sub.outbox.frames.empty());
  queueKeepaliveIfDue(sub, state, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(sub.outbox.frames.size(), 1u);
}

// With the outbox full, a due keepalive is dropped without an overflow. lastKeepaliveMs still
// advances, so the next one waits a full interval.
TEST_F(EventSubscriptionTest, AKeepaliveThatDoesNotFitIsDroppedQuietly) {
  addEvents(64);
  subscribeAfter(0);
  ASSERT_EQ(sub.outbox.frames.size(), 64u);
  queueKeepaliveIfDue(sub, state, kSubscribedAtMs + kKeepaliveIntervalMs);
  EXPECT_EQ(sub.outbox.frames.size(), 64u);
  EXPECT_TRUE(sub.active);
  EXPECT_EQ(sub.outbox.frames.back().kind, FrameKind::Push);
  EXPECT_EQ(sub.lastKeepaliveMs, kSubscribedAtMs + kKeepaliveIntervalMs);
}

// Resubscribing discards the old outbox and its byte count. Later pushes carry the new id,
// event-stream-2.
TEST_F(EventSubscriptionTest, ANewSubscriptionDropsTheFramesOfTheOldOne) {
  addEvents(3);
  subscribeAfter(0);
  ASSERT_EQ(sub.outbox.frames.size(), 3u);
  subscribeAfter(3);
  EXPECT_TRUE(sub.outbox.frames.empty());
  EXPECT_EQ(sub.outbox.bytes, 0u);
  addEvent();
  ASSERT_TRUE(writeEventsPush(sub, state));
  const auto frames = queued();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].params.find("subscription_id")->asString(), "event-stream-2");
}

TEST_F(EventSubscriptionTest, AnEventTooLargeToSendIsAnOverflowAtTheRequestedCursor) {
  addEvents(2);
  subscribeAfter(0);
  // Taking the push of event 1 makes the requested cursor 1.
  ASSERT_TRUE(takeSubscriptionFrame(sub));
  addEvent();
  // A summary of kMaxStreamFrameBytes characters, plus the JSON around it, makes the push frame
  // larger than the frame limit.
  state.events.back().summary = std::string(kMaxStreamFrameBytes, 's');
  flushEventSubscription(sub, state);
  const json::Value params = onlyResync();
  EXPECT_EQ(params.find("reason")->asString(), "subscriber_overflow");
  EXPECT_EQ(number(params, "requested_after_cursor"), 1u);
}

}  // namespace
}  // namespace orvex::divida
