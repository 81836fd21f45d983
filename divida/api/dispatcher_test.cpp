/*
 * Exercises the dispatcher directly over a real store in a temporary directory, with the wall
 * clock fixed, so none of the envelope's earlier checks stand in front of it. The fixture parses
 * params text and calls dispatchLocked, which reaches method look-up, the durability latch, each
 * arm's own params decoding and the response envelope. The tests cover how status.get counts
 * scheduler slots and routing by exact name, including agreement between the method table and the
 * arms. They also cover the second protocol check, refusal once durability is lost, one clock read
 * and one lock hold per request, and the replacement of an oversized answer.
 */
#include "divida/api/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "divida/api/method_table.h"
#include "divida/state/store.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {

using testing::IoOp;
using testing::StoreFixture;

// Fixed wall-clock time that the fixture's io answers; it reappears verbatim as generated_at_ms in
// the expected status results.
constexpr std::int64_t kNowMs = 1700000000123;

// Expected dispatcher error line: the message repeats the error code, and retryable is false in
// every case these tests build.
std::string errorResponse(const std::string& id, std::int32_t code, const std::string& errorCode) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         errorCode + R"(","data":{"error_code":")" + errorCode + R"(","retryable":false}}})";
}

// Expected status.get answer on an empty scheduler at kNowMs; the id text goes in unquoted, so a
// string id must be passed with its quotes.
std::string idleStatus(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"result":{"active_runs":0,"queued_tasks":0,"cold_starts":0,"pressure":"idle","generated_at_ms":1700000000123}})";
}

// A daemon context over a real store in a temporary directory, with the
// wall clock fixed.
class Dispatcher : public ::testing::Test {
 protected:
  // Only io and state are wired; the scheduler stays default-constructed unless a test replaces
  // it.
  Dispatcher() {
    f.io.fixedWallClockMs = kNowMs;
    context.io = &f.io;
    context.state = f.state.get();
  }

  std::string dispatch(std::string_view method, std::string_view paramsText, RequestId id = std::int64_t{1}) {
    // Params are parsed with duplicate keys rejected, as the envelope parses request lines.
    auto params = json::parse(paramsText, json::ParseOptions{.rejectDuplicateKeys = true});
    EXPECT_TRUE(params) << paramsText;
    if (!params) return {};
    // dispatchLocked takes the state lock itself, so the fixture must not hold it when calling.
    auto response = dispatchLocked(context, id, method, *params);
    EXPECT_TRUE(response) << method;
    return response ? *response : std::string();
  }

  StoreFixture f;
  DaemonContext context;
};

// Minor 0 is older than the minor the runtime announces (1 in hello), and is still accepted.
constexpr std::string_view kProtocolMinor0 = R"({"protocol_major":1,"protocol_minor":0})";

// Adds count slots in one state. Each id ends in the scheduler's current slot count as twelve
// digits, so ids stay unique across calls on one scheduler; the 36-byte id plus its terminator
// fills the 37-byte buffer.
void addSlots(Scheduler& s, std::size_t count, SchedulerSlotState state, bool coldStart = false) {
  for (std::size_t i = 0; i < count; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", s.slots().size());
    SchedulerSlot slot;
    slot.runId = SlotId::from(std::string_view(id, 36));
    slot.workspaceId = slot.runId;
    slot.coldStart = coldStart;
    // ASSERT_TRUE inside a helper returns only from addSlots; the calling test carries on.
    ASSERT_TRUE(s.insertSchedulerSlotInState(slot, state));
  }
}

TEST_F(Dispatcher, StatusGetCountsTheSchedulerSlots) {
  struct Case {
    const char* name;
    std::function<void(Scheduler&)> setup;
    const char* status;
  };
  using enum SchedulerSlotState;
  // Per these cases, Admitted and Started slots are active, Queued slots are queued, cold starts
  // count only among Admitted slots, and pressure is idle at zero active, nominal below the limit
  // and saturated at it.
  const Case cases[] = {
      {"no slots", [](Scheduler&) {}, R"({"active_runs":0,"queued_tasks":0,"cold_starts":0,"pressure":"idle")"},
      {"queued only", [](Scheduler& s) { addSlots(s, 100, Queued, true); },
       R"({"active_runs":0,"queued_tasks":100,"cold_starts":0,"pressure":"idle")"},
      {"one started", [](Scheduler& s) { addSlots(s, 1, Started); },
       R"({"active_runs":1,"queued_tasks":0,"cold_starts":0,"pressure":"nominal")"},
      {"three active, many queued",
       [](Scheduler& s) {
         addSlots(s, 3, Admitted);
         addSlots(s, 100, Queued);
       },
       R"({"active_runs":3,"queued_tasks":100,"cold_starts":0,"pressure":"nominal")"},
      {"four active, cold starts among the admitted only",
       [](Scheduler& s) {
         // Worked case: 2+1 admitted and 1 started make 4 active, which saturates under default
         // limits; only the 2 cold admitted slots count as cold starts, not the cold started,
         // queued, blocked or finished ones.
         addSlots(s, 2, Admitted, true);
         addSlots(s, 1, Admitted, false);
         addSlots(s, 1, Started, true);
         addSlots(s, 5, Queued, true);
         addSlots(s, 2, Blocked, true);
         addSlots(s, 3, Finished, true);
       },
       R"({"active_runs":4,"queued_tasks":5,"cold_starts":2,"pressure":"saturated")"},
      {"blocked and finished count nowhere",
       [](Scheduler& s) {
         addSlots(s, 4, Blocked, true);
         addSlots(s, 4, Finished, true);
       },
       R"({"active_runs":0,"queued_tasks":0,"cold_starts":0,"pressure":"idle")"},
      {"the limit is the scheduler's",
       [](Scheduler& s) {
         // With the limit lowered to 2, two started slots already saturate, so pressure follows
         // the scheduler's own limits.
         s.limits.maxActiveRuns = 2;
         addSlots(s, 2, Started);
       },
       R"({"active_runs":2,"queued_tasks":0,"cold_starts":0,"pressure":"saturated")"},
  };
  for (const Case& c : cases) {
    // A fresh scheduler for each case, so slots from the previous case do not carry over.
    context.scheduler = Scheduler{};
    c.setup(context.scheduler);
    EXPECT_EQ(dispatch("status.get", kProtocolMinor0),
              std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + c.status + R"(,"generated_at_ms":1700000000123}})")
        << c.name;
  }
}

TEST_F(Dispatcher, RequestsOfOneSession) {
  EXPECT_EQ(dispatch("status.get", kProtocolMinor0, std::int64_t{1}), idleStatus("1"));
  // Method names are case sensitive; the request after the refused one is answered normally.
  EXPECT_EQ(dispatch("Status.get", "{}", std::int64_t{2}), errorResponse("2", -32601, "method_not_found"));
  // Minor 1 and an extra unknown member pass status.get's decoding.
  EXPECT_EQ(dispatch("status.get", R"({"protocol_major":1,"protocol_minor":1,"x":[1,{"y":null}]})", std::int64_t{3}),
            idleStatus("3"));
  // A string id is echoed with its quotes, a null id as null.
  EXPECT_EQ(dispatch("status.get", kProtocolMinor0, std::string("status-1")), idleStatus(R"("status-1")"));
  EXPECT_EQ(dispatch("status.get", kProtocolMinor0, nullptr), idleStatus("null"));
}

TEST_F(Dispatcher, MethodsAreRoutedByExactName) {
  // Near misses, the empty name and hello are all not found here: hello is answered by the
  // envelope, never by the dispatcher.
  for (std::string_view method : {"nope", "", "status.get ", "status.ge", "status.gett", "hello"}) {
    EXPECT_EQ(dispatch(method, kProtocolMinor0), errorResponse("1", -32601, "method_not_found")) << method;
  }
  // Every arm answers a method of the table: an arm under any other name
  // would be unreachable. Every method of the table has its arm: one
  // without would answer method_not_found although the table offers it.
  for (const ArmEntry& entry : methodArms()) EXPECT_TRUE(lookupMethod(entry.method)) << entry.method;
  for (const MethodEntry& method : kMethodTable) {
    EXPECT_TRUE(std::ranges::any_of(methodArms(), [&](const ArmEntry& entry) { return entry.method == method.name; }))
        << method.name;
  }
}

TEST_F(Dispatcher, ProtocolPairCheckedAgainAfterDecoding) {
  const std::string incompatible = errorResponse("1", -32001, "incompatible_protocol");
  const std::string invalid = errorResponse("1", -32602, "invalid_parameters");
  // The dispatcher checks the protocol pair again and answers the same -32001 the envelope uses,
  // both for a minor above the supported one and for another major.
  EXPECT_EQ(dispatch("status.get", R"({"protocol_major":1,"protocol_minor":2})"), incompatible);
  EXPECT_EQ(dispatch("status.get", R"({"protocol_major":2,"protocol_minor":0})"), incompatible);
  // The arm's decoding takes these numbers given as strings, unlike readProtocolPair, which
  // refuses them.
  EXPECT_EQ(dispatch("status.get", R"({"protocol_major":"1","protocol_minor":"1"})"), idleStatus("1"));
  // A missing, negative or fractional minor and a params value that is not an object are invalid
  // parameters.
  EXPECT_EQ(dispatch("status.get", R"({"protocol_major":1})"), invalid);
  EXPECT_EQ(dispatch("status.get", R"({"protocol_major":1,"protocol_minor":-1})"), invalid);
  EXPECT_EQ(dispatch("status.get", R"({"protocol_major":1,"protocol_minor":0.5})"), invalid);
  EXPECT_EQ(dispatch("status.get", "[]"), invalid);
}

TEST_F(Dispatcher, LostDurabilityRefusesEveryMethodBeforeItsParams) {
  // One successful commit first, then a commit whose journal fsync fails, which sets the
  // durabilityLost latch.
  ASSERT_TRUE(commitState(*f.state));
  f.io.failOn(IoOp::Fsync, "/journal.log", Error::InputOutput);
  ASSERT_FALSE(commitState(*f.state));
  ASSERT_TRUE(f.state->durabilityLost);
  // With the fault cleared, only the latch explains the refusals that follow.
  f.io.fault = nullptr;

  const std::string unavailable = errorResponse("1", -32060, "durability_unavailable");
  EXPECT_EQ(dispatch("status.get", kProtocolMinor0), unavailable);
  // Malformed, incompatible and null params are all refused by the latch, which comes before any
  // decoding.
  EXPECT_EQ(dispatch("status.get", R"({"protocol_major":"x"})"), unavailable);
  EXPECT_EQ(dispatch("status.get", R"({"protocol_major":1,"protocol_minor":9})"), unavailable);
  EXPECT_EQ(dispatch("status.get", "null"), unavailable);
  // Every method of the table is refused even with params that are not an object.
  for (const MethodEntry& entry : kMethodTable) EXPECT_EQ(dispatch(entry.name, "[]"), unavailable) << entry.name;
  // A name outside the method table is still not found.
  EXPECT_EQ(dispatch("Status.get", kProtocolMinor0), errorResponse("1", -32601, "method_not_found"));
}

// Counts wall-clock reads and answers a different time for each.
class CountingClockIo : public testing::FaultyIo {
 public:
  // The first read answers 1001, which the expected result shows as generated_at_ms.
  std::int64_t wallClockMs() override { return 1000 + ++reads; }
  int reads = 0;
};

TEST_F(Dispatcher, TheClockIsReadOncePerRequest) {
  CountingClockIo io;
  context.io = &io;
  EXPECT_EQ(dispatch("status.get", kProtocolMinor0),
            R"({"jsonrpc":"2.0","id":1,"result":{"active_runs":0,"queued_tasks":0,"cold_starts":0,)"
            R"("pressure":"idle","generated_at_ms":1001}})");
  EXPECT_EQ(io.reads, 1);
  // A method that is not found still costs one read, so the clock is read before the method
  // look-up.
  dispatch("Status.get", kProtocolMinor0);
  EXPECT_EQ(io.reads, 2);
}

TEST_F(Dispatcher, TheStateLockIsHeldForTheRequest) {
  // The test holds the state lock, so the request thread has to block inside dispatchLocked.
  std::unique_lock<std::mutex> held(context.stateLock);
  std::atomic<bool> answered = false;
  const json::Value params = *json::parse(kProtocolMinor0);
  std::thread request([&] {
    auto response = dispatchLocked(context, std::int64_t{1}, "status.get", params);
    answered = response.has_value();
  });
  // After 50 ms the request must still be waiting; it can finish only once the lock is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered);
  held.unlock();
  request.join();
  EXPECT_TRUE(answered);
  // Released again once answered.
  EXPECT_TRUE(context.stateLock.try_lock());
  context.stateLock.unlock();
}

// An arm whose result is a string of the requested length.
std::size_t resultLength = 0;
// MethodArm gets only the request and the writer, so the wanted length comes through the
// namespace-scope resultLength.
ArmResult longResultArm(const MethodRequest&, json::Writer& result) {
  result.quoted(std::string(resultLength, 'x'));
  return {};
}

TEST_F(Dispatcher, AnAnswerOverTheFrameLimitIsReplaced) {
  const json::Value params = json::Value::object();
  auto answerOfLength = [&](std::size_t length) {
    resultLength = length;
    return answerWithArm(longResultArm, MethodRequest{context, params, kNowMs}, RequestId{std::int64_t{1}});
  };
  // The envelope is measured around an empty string result: for id 1 the compact line
  // {"jsonrpc":"2.0","id":1,"result":""} is 36 bytes, so the string at the limit holds
  // kMaxResponseBytes minus 36 bytes.
  const std::size_t envelopeBytes = answerOfLength(0)->size();
  auto atLimit = answerOfLength(kMaxResponseBytes - envelopeBytes);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->size(), kMaxResponseBytes);
  // One byte more, and the whole answer becomes a resource_limit error carrying the request's id.
  EXPECT_EQ(*answerOfLength(kMaxResponseBytes - envelopeBytes + 1), errorResponse("1", -32021, "resource_limit"));
}

}  // namespace
}  // namespace orvex::divida
