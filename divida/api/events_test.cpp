// events.list, events.subscribe and events.unsubscribe through the
// dispatcher over a real store: their checks, results and resync answers,
// the subscription id sequence, and the flush that follows every request.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "divida/api/dispatcher.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/state/event_emission.h"
#include "divida/runs/event_subscription.h"

namespace orvex::divida {
namespace {

constexpr std::int64_t kNowMs = 1700000000123;
// Every request carries protocol version 1.1. ListRefusals, SubscribeChecks and the unsubscribe
// test each show that minor version 2 is refused.
constexpr std::string_view kProtocol = R"("protocol_major":1,"protocol_minor":1)";
// A well-formed lowercase id that differs from both the store's source id and its stream epoch, as
// they appear in the expected responses below.
const std::string kOtherId = "9b2f0c1e-5d4a-4e8b-b1c2-0123456789ab";

using testing::idOf;

// Reads the member's number text with stoull. A missing member records a failure and yields 0, so
// the test goes on to compare the remaining members.
std::uint64_t number(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  EXPECT_NE(v, nullptr) << key;
  return v == nullptr ? 0 : std::stoull(v->numberText());
}

class EventMethods : public ::testing::Test {
 protected:
  // The fixed clock makes the keepalive stamp of a new subscription equal kNowMs. The context
  // borrows the fixture's io and state, so `f` must outlive `context`.
  EventMethods() {
    f.io.fixedWallClockMs = kNowMs;
    context.io = &f.io;
    context.state = f.state.get();
  }

  // The response line of `method` with params `{<protocol>,<members>}`.
  std::string call(std::string_view method, const std::string& members) {
    // For example, members `"after_cursor":2` give
    // `{"protocol_major":1,"protocol_minor":1,"after_cursor":2}`. Empty members give only the
    // protocol pair.
    std::string params = "{" + std::string(kProtocol);
    if (!members.empty()) params += "," + members;
    params += "}";
    return callRaw(method, params);
  }
  std::string callRaw(std::string_view method, const std::string& params) {
    auto parsed = json::parse(params);
    EXPECT_TRUE(parsed) << params;
    // The request id is always 1, which is why the expected responses carry `"id":1`. Params that
    // fail to parse are recorded and an empty value is dispatched in their place.
    auto response = dispatchLocked(context, RequestId{std::int64_t{1}}, method, parsed ? *parsed : json::Value{});
    EXPECT_TRUE(response);
    return response ? *response : std::string();
  }
  static json::Value resultOf(const std::string& response) {
    auto value = json::parse(response);
    const json::Value* result = value ? value->find("result") : nullptr;
    EXPECT_NE(result, nullptr) << response;
    return result ? *result : json::Value{};
  }
  // answerCode gives "ok" for a result response, which the tests compare against for accepted
  // calls.
  static std::string errorCodeOf(const std::string& response) {
    auto value = json::parse(response);
    return testing::answerCode(value ? *value : json::Value{});
  }

  // Appends `n` events straight to the log, event i in workspace idOf(i),
  // as an emitting operation would leave them.
  void emit(std::size_t n) {
    // Sequences come from nextEventSequence, so on a fresh store the first emit(2) gives 1 and 2.
    // Nothing is pushed here; the events reach a subscriber only through the flush that ends the
    // next request.
    for (std::size_t i = 0; i < n; ++i) {
      Event e;
      e.sequence = state().nextEventSequence++;
      e.runId = std::string(kNilUuid);
      e.summary = "e";
      e.schemaVersion = 1;
      e.sourceId = state().installationId;
      e.streamEpoch = state().streamEpoch;
      e.snapshotVersion = state().snapshotVersion + 1;
      e.createdAtMs = e.occurredAtMs = kNowMs;
      // Each event's workspace follows its sequence, so a filter on idOf(2) selects only event 2.
      e.workspaceId = idOf(e.sequence);
      state().events.push_back(std::move(e));
    }
  }

  // Resync frames are skipped; each push frame is identified by the cursor it carries through.
  std::vector<std::uint64_t> pushedSequences() const {
    std::vector<std::uint64_t> out;
    for (const OutboundFrame& frame : context.eventSubscription.outbox.frames) {
      if (frame.kind == FrameKind::Push) out.push_back(frame.throughCursor);
    }
    return out;
  }

  DurableState& state() { return *f.state; }

  testing::StoreFixture f;
  DaemonContext context;
};

// In resync cases nextCursor is also the expected requested_after_cursor, because the answer
// echoes after_cursor.
struct ListCase {
  const char* name;
  std::string members;
  std::vector<std::uint64_t> events;  // the page's sequences
  std::uint64_t nextCursor;
  std::string resync;  // empty: none
};

class EventsList : public EventMethods, public ::testing::WithParamInterface<ListCase> {};

// A log of events 3..6 after compaction: minimum available cursor 2, current cursor 6.
TEST_P(EventsList, PagesOrAsksToResync) {
  // Six events and then the two oldest dropped leaves 3..6. The minimum available cursor is
  // therefore 2, one below the oldest kept sequence, and the current cursor is 6.
  emit(6);
  state().events.erase(state().events.begin(), state().events.begin() + 2);
  const ListCase& c = GetParam();
  const std::string response = call("events.list", c.members);
  const json::Value result = resultOf(response);
  std::vector<std::uint64_t> sequences;
  for (const json::Value& e : result.find("events")->asArray()) sequences.push_back(number(e, "sequence"));
  EXPECT_EQ(sequences, c.events);
  EXPECT_EQ(number(result, "next_cursor"), c.nextCursor);
  EXPECT_EQ(number(result, "minimum_available_cursor"), 2u);
  EXPECT_EQ(number(result, "current_cursor"), 6u);
  const json::Value* resync = result.find("resync_required");
  if (c.resync.empty()) {
    EXPECT_EQ(resync, nullptr) << response;
    return;
  }
  ASSERT_NE(resync, nullptr) << response;
  EXPECT_EQ(resync->find("reason")->asString(), c.resync);
  EXPECT_EQ(number(*resync, "requested_after_cursor"), c.nextCursor);
  EXPECT_EQ(number(*resync, "current_cursor"), 6u);
}

// Traces over the 3..6 log. after 3 with a limit of 2 gives 4 and 5, next cursor 5. after 7 is
// ahead of 6, and after 1 is below the minimum of 2. With after 99 and a foreign source, the
// foreign source is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Cursors, EventsList,
    ::testing::Values(
        ListCase{"FromMinimum", R"("after_cursor":2)", {3, 4, 5, 6}, 6, ""},
        ListCase{"BoundedPage", R"("after_cursor":3,"maximum_records":2)", {4, 5}, 5, ""},
        ListCase{"AtCurrent", R"("after_cursor":6)", {}, 6, ""},
        ListCase{"OneAboveCurrent", R"("after_cursor":7)", {}, 7, "cursor_ahead"},
        ListCase{"BelowMinimum", R"("after_cursor":1)", {}, 1, "cursor_expired"},
        ListCase{"OurIdentityNamed",
                 R"("after_cursor":5,"source_id":"123e4567-e89b-42d3-a456-426614174000",)"
                 R"("stream_epoch":"00000000-0000-4000-8000-000000000000")",
                 {6}, 6, ""},
        ListCase{"OtherSourceWinsOverACursorOutOfRange",
                 R"("after_cursor":99,"source_id":"9b2f0c1e-5d4a-4e8b-b1c2-0123456789ab")", {}, 99, "source_changed"},
        ListCase{"OtherEpoch", R"("after_cursor":2,"stream_epoch":"9b2f0c1e-5d4a-4e8b-b1c2-0123456789ab")", {}, 2,
                 "stream_epoch_changed"},
        // The workspace id is checked, but the page is the same without it.
        ListCase{"WorkspaceDoesNotNarrow", R"("after_cursor":4,"workspace_id":"9b2f0c1e-5d4a-4e8b-b1c2-0123456789ab")",
                 {5, 6}, 6, ""},
        ListCase{"NullWorkspaceIsAbsent", R"("after_cursor":4,"workspace_id":null)", {5, 6}, 6, ""}),
    [](const ::testing::TestParamInfo<ListCase>& param) { return std::string(param.param.name); });

// Limits of 0 and 501 are refused, and a null limit is refused even though a null workspace counts
// as absent. An uppercase source id, a malformed epoch, a negative cursor and a missing
// after_cursor are refused too.
TEST_F(EventMethods, ListRefusals) {
  emit(1);
  for (const char* members : {
           R"("after_cursor":0,"maximum_records":0)",
           R"("after_cursor":0,"maximum_records":501)",
           R"("after_cursor":0,"maximum_records":null)",
           R"("after_cursor":0,"workspace_id":"not-a-uuid")",
           R"("after_cursor":0,"source_id":"123E4567-E89B-42D3-A456-426614174000")",
           R"("after_cursor":0,"stream_epoch":"x")",
           R"("after_cursor":-1)",
           R"("maximum_records":5)",
       }) {
    EXPECT_EQ(errorCodeOf(call("events.list", members)), "invalid_parameters") << members;
  }
  EXPECT_EQ(errorCodeOf(callRaw("events.list", R"({"protocol_major":1,"protocol_minor":2,"after_cursor":0})")),
            "invalid_parameters");
}

// With no limit, 501 events yield a page of 500 ending at cursor 500. Cursor and limit given as
// strings are accepted, and after "500" only event 501 is left.
TEST_F(EventMethods, ListWithoutALimitReturnsFiveHundred) {
  emit(501);
  const json::Value result = resultOf(call("events.list", R"("after_cursor":0)"));
  EXPECT_EQ(result.find("events")->asArray().size(), 500u);
  EXPECT_EQ(number(result, "next_cursor"), 500u);
  EXPECT_EQ(resultOf(call("events.list", R"("after_cursor":"500","maximum_records":"5")")).find("events")->asArray().size(), 1u);
}

// On an empty store both cursors are 0, so after 3 is ahead. The exact text fixes the key order,
// and the resync object repeats the identity, cursors and snapshot version.
TEST_F(EventMethods, ListResultKeysInOrder) {
  state().snapshotVersion = 4;
  const std::string response = call("events.list", R"("after_cursor":3)");
  EXPECT_EQ(response,
            R"({"jsonrpc":"2.0","id":1,"result":{"next_cursor":3,"events":[],"event_schema_version":1,)"
            R"("source_id":"123e4567-e89b-42d3-a456-426614174000","stream_epoch":"00000000-0000-4000-8000-000000000000",)"
            R"("minimum_available_cursor":0,"current_cursor":0,"snapshot_version":4,"resync_required":{)"
            R"("reason":"cursor_ahead","requested_after_cursor":3,"source_id":"123e4567-e89b-42d3-a456-426614174000",)"
            R"("stream_epoch":"00000000-0000-4000-8000-000000000000","minimum_available_cursor":0,"current_cursor":0,)"
            R"("snapshot_version":4}}})");
}

// The answer is compared alone, so the replay of events 1 and 2 sits queued in the outbox rather
// than in the answer. The keepalive stamp is taken from the fixed clock.
TEST_F(EventMethods, SubscribeAnswersThenReplays) {
  emit(2);
  state().snapshotVersion = 9;
  EXPECT_EQ(call("events.subscribe", R"("after_cursor":0)"),
            R"({"jsonrpc":"2.0","id":1,"result":{"subscription_id":"event-stream-1",)"
            R"("source_id":"123e4567-e89b-42d3-a456-426614174000","stream_epoch":"00000000-0000-4000-8000-000000000000",)"
            R"("minimum_available_cursor":0,"current_cursor":2,"snapshot_version":9,"keepalive_interval_seconds":15}})");
  EXPECT_EQ(pushedSequences(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(context.eventSubscription.lastKeepaliveMs, kNowMs);
}

// Event 2 lies after cursor 1, yet the epoch mismatch leaves exactly one frame, a resync, and no
// push, while the subscription id is still handed out.
TEST_F(EventMethods, SubscribeWithAMismatchStillAnswersAndQueuesOnlyTheResync) {
  emit(2);
  const json::Value result = resultOf(call("events.subscribe", R"("after_cursor":1,"stream_epoch":")" + kOtherId + "\""));
  EXPECT_EQ(result.find("subscription_id")->asString(), "event-stream-1");
  ASSERT_EQ(context.eventSubscription.outbox.frames.size(), 1u);
  EXPECT_EQ(context.eventSubscription.outbox.frames[0].kind, FrameKind::Resync);
  EXPECT_NE(context.eventSubscription.outbox.frames[0].text.find(R"("reason":"stream_epoch_changed")"),
            std::string::npos);
  // Inactive, yet its id still closes it.
  EXPECT_EQ(call("events.unsubscribe", R"("subscription_id":"event-stream-1")"),
            R"({"jsonrpc":"2.0","id":1,"result":{"cancelled":true}})");
}

// For n = 2 this yields `["<idOf(from)>","<idOf(from+1)>"]`.
std::string idList(std::size_t n, std::size_t from = 0) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + idOf(from + i) + "\"";
  return out + "]";
}

// Up to 64 workspace or room ids are accepted and 65 are refused. Ids must be lowercase. An
// installation_id must match a source_id given alongside it, while a foreign source_id alone is
// answered. include_ephemeral must be a boolean, and after_cursor is required and may not be null.
TEST_F(EventMethods, SubscribeChecks) {
  const std::string ours = "\"123e4567-e89b-42d3-a456-426614174000\"";
  struct Case {
    std::string members;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"("after_cursor":0,"workspace_ids":)" + idList(64), true},
      {R"("after_cursor":0,"workspace_ids":)" + idList(65), false},
      {R"("after_cursor":0,"room_ids":)" + idList(64), true},
      {R"("after_cursor":0,"room_ids":)" + idList(65), false},
      {R"("after_cursor":0,"room_ids":["ABCDEF00-0000-4000-8000-000000000000"])", false},
      {R"("after_cursor":0,"workspace_ids":null,"room_ids":[])", true},
      {R"("after_cursor":0,"installation_id":)" + ours + R"(,"source_id":)" + ours, true},
      {R"("after_cursor":0,"installation_id":)" + ours + R"(,"source_id":")" + kOtherId + "\"", false},
      {R"("after_cursor":0,"source_id":")" + kOtherId + "\"", true},  // answered, then told to resync
      {R"("after_cursor":0,"stream_epoch":"00000000-0000-4000-8000-00000000000A")", false},
      {R"("after_cursor":0,"include_ephemeral":true)", true},
      {R"("after_cursor":0,"include_ephemeral":"true")", false},
      {R"("after_cursor":0,"include_ephemeral":null)", false},
      {R"("after_cursor":null)", false},
      {R"("include_ephemeral":false)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorCodeOf(call("events.subscribe", c.members)), c.accepted ? "ok" : "invalid_parameters")
        << c.members;
  }
  EXPECT_EQ(errorCodeOf(callRaw("events.subscribe", R"({"protocol_major":1,"protocol_minor":2,"after_cursor":0})")),
            "invalid_parameters");
}

// Empty filter arrays pass both events. After the second subscription the outbox holds only event
// 2, so the frames queued for the first subscription are gone and the workspace filter is applied.
TEST_F(EventMethods, EmptyFiltersPassEverything) {
  emit(2);
  call("events.subscribe", R"("after_cursor":0,"workspace_ids":[],"room_ids":[])");
  EXPECT_EQ(pushedSequences(), (std::vector<std::uint64_t>{1, 2}));
  call("events.subscribe", R"("after_cursor":0,"workspace_ids":[")" + idOf(2) + "\"]");
  EXPECT_EQ(pushedSequences(), std::vector<std::uint64_t>{2});
}

// Ids count up across subscriptions and are never reused after an unsubscribe. Only the current id
// closes the subscription; an older or already closed id is not_found.
TEST_F(EventMethods, SubscriptionIdsCountUpAndUnsubscribeClosesOnlyTheCurrentOne) {
  auto idOfAnswer = [&](const std::string& response) { return resultOf(response).find("subscription_id")->asString(); };
  auto unsubscribe = [&](const std::string& id) {
    return errorCodeOf(call("events.unsubscribe", R"("subscription_id":")" + id + "\""));
  };
  EXPECT_EQ(unsubscribe("event-stream-1"), "not_found");
  EXPECT_EQ(idOfAnswer(call("events.subscribe", R"("after_cursor":0)")), "event-stream-1");
  EXPECT_EQ(idOfAnswer(call("events.subscribe", R"("after_cursor":0)")), "event-stream-2");
  EXPECT_EQ(unsubscribe("event-stream-1"), "not_found");
  EXPECT_EQ(unsubscribe("event-stream-2"), "ok");
  EXPECT_EQ(unsubscribe("event-stream-2"), "not_found");
  EXPECT_FALSE(context.eventSubscription.active);
  EXPECT_EQ(idOfAnswer(call("events.subscribe", R"("after_cursor":0)")), "event-stream-3");

  // The id format is checked before any lookup. A space, 129 characters, an empty id or a missing
  // id is refused, while 128 characters pass the check and then are not found. None of these
  // refusals closes event-stream-3.
  EXPECT_EQ(unsubscribe("event stream"), "invalid_parameters");
  EXPECT_EQ(unsubscribe(std::string(129, 'a')), "invalid_parameters");
  EXPECT_EQ(unsubscribe(std::string(128, 'a')), "not_found");
  EXPECT_EQ(unsubscribe(""), "invalid_parameters");
  EXPECT_EQ(errorCodeOf(call("events.unsubscribe", "")), "invalid_parameters");
  EXPECT_EQ(errorCodeOf(callRaw("events.unsubscribe",
                                R"({"protocol_major":1,"protocol_minor":2,"subscription_id":"event-stream-3"})")),
            "invalid_parameters");
  EXPECT_TRUE(context.eventSubscription.active);
}

// The events appended outside any request are pushed after a refused list and again after an
// unknown method, so the flush does not depend on the request succeeding.
TEST_F(EventMethods, EveryRequestEndsWithAFlushWhateverItsAnswer) {
  call("events.subscribe", R"("after_cursor":0)");
  emit(1);  // as if appended by something other than a request
  EXPECT_EQ(errorCodeOf(call("events.list", R"("after_cursor":0,"maximum_records":0)")), "invalid_parameters");
  EXPECT_EQ(pushedSequences(), std::vector<std::uint64_t>{1});
  emit(1);
  EXPECT_EQ(errorCodeOf(call("no.such.method", "")), "method_not_found");
  EXPECT_EQ(pushedSequences(), (std::vector<std::uint64_t>{1, 2}));
}

// With durability lost, the list is refused, and even event 1, emitted before the request, is not
// pushed. The fresh subscription had queued nothing, so the outbox stays empty.
TEST_F(EventMethods, NothingIsPushedOnceDurabilityIsLost) {
  call("events.subscribe", R"("after_cursor":0)");
  emit(1);
  state().durabilityLost = true;
  EXPECT_EQ(errorCodeOf(call("events.list", R"("after_cursor":0)")), "durability_unavailable");
  EXPECT_TRUE(context.eventSubscription.outbox.frames.empty());
}

}  // namespace
}  // namespace orvex::divida
