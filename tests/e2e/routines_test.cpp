// Routines as a client sees them: a schedule routine stored disabled, then
// enabled with its first due time at the next quarter hour after the
// request, a lower-case time zone refused, and the routine as it was left
// after a restart; the state directory passes the independent checker. An
// event routine fired by an observation, its repeat answered from the
// store without a journal line, and an off-schedule deadline refused. A
// monitor routine held to its interval.
//
// Schedule routines firing by themselves, with the daemon's wall clock set
// by libfaketime (Debian's faketime): each catch-up policy after the daemon
// was stopped and started again an hour later, and daemons killed with
// SIGKILL at random moments while routines fire, after which no firing the
// client was told of is lost and no occurrence fired twice. The kill rounds
// print their seed; ORVEX_ROUTINE_KILL_SEED=<n> replays its choices (the
// kill moments still depend on the machine's speed).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/civil_calendar.h"
#include "common/json/value.h"
#include "common/posix/child_process.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/support/process.h"
#include "tests/support/live_daemon.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

constexpr std::int64_t kQuarterHourMs = 15 * 60'000;

std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json::Value parse(const std::string& text) {
  auto value = json::parse(text, json::ParseOptions{});
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value{};
}

std::int64_t integerOf(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  EXPECT_NE(v, nullptr) << key;
  return v == nullptr ? -1 : std::stoll(std::string(v->numberText()));
}

// One-step workflow definition numberedId(n), `concurrency` runs at once.
std::string definitionRecord(std::uint64_t n, int concurrency) {
  return R"({"id":")" + numberedId(n) + R"(","revision":1,"name":"nightly","steps":[{"id":"a","kind":"run_agent",)"
         R"("depends_on":[],"title":"run","maximum_attempts":1}],"maximum_concurrent_runs":)" +
         std::to_string(concurrency) + R"(,"timeout_seconds":60,"updated_at_ms":1000})";
}

// Workflow attachment numberedId(n) offering definition numberedId(definition)
// to routines, `concurrency` invocations at once.
std::string offeringRecord(std::uint64_t n, std::uint64_t definition, int concurrency) {
  return R"({"id":")" + numberedId(n) + R"(","revision":1,"agent_definition_id":")" + numberedId(400) +
         R"(","agent_definition_revision":1,"workflow_definition_id":")" + numberedId(definition) +
         R"(","workflow_definition_revision":1,"display_name":"Nightly","intent_description":"runs nightly",)"
         R"("trigger_kinds":["routine_attachment"],"invocation_authority":"user_only","input_schema_json":"{}",)"
         R"("input_schema_digest":")" + std::string(64, 'a') +
         R"(","maximum_concurrent_invocations":)" + std::to_string(concurrency) +
         R"(,"timeout_seconds":60,"enabled":true,"created_at_ms":5})";
}

// A one-step workflow (numberedId(301)) offered to routines by workflow
// attachment numberedId(201), each allowing `concurrency` runs at once.
std::string workflowLines(int concurrency = 1) {
  return requestLine(2, "workflow.apply", R"("idempotency_key":"w1","record":)" + definitionRecord(301, concurrency)) +
         requestLine(3, "workflow_attachment.apply",
                     R"("idempotency_key":"a1","record":)" + offeringRecord(201, 301, concurrency));
}

std::string routineApplyLine(std::uint64_t id, std::string_view key, std::uint64_t revision, std::string_view zone) {
  const std::string record =
      R"({"id":")" + numberedId(1) + R"(","revision":)" + std::to_string(revision) +
      R"(,"workflow_attachment_id":")" + numberedId(201) +
      R"(","workflow_attachment_revision":1,"trigger_kind":"schedule","schedule":{"expression":"*/15 * * * *",)"
      R"("time_zone_identifier":")" + std::string(zone) +
      R"(","deterministic_jitter_seconds":0},"catch_up_policy":"skip","input_digest":")" + std::string(64, 'b') +
      R"(","created_at_ms":5})";
  return requestLine(id, "routine_attachment.apply",
                     R"("idempotency_key":")" + std::string(key) + R"(","record":)" + record);
}

std::string enableLine(std::uint64_t id) {
  return requestLine(id, "routine.enable",
                     R"("routine_attachment_id":")" + numberedId(1) +
                         R"(","routine_attachment_revision":1,"enabled":true,"idempotency_key":"e1")");
}

// Routine numberedId(n) on workflow attachment numberedId(offering) with
// `triggerPart` (its trigger kind, source and catch-up policy), `firings`
// firings at once.
std::string routineRecord(std::uint64_t n, std::string_view triggerPart, int firings = 2,
                          std::uint64_t offering = 201) {
  return R"({"id":")" + numberedId(n) + R"(","revision":1,"workflow_attachment_id":")" + numberedId(offering) +
         R"(","workflow_attachment_revision":1,)" + std::string(triggerPart) +
         R"(,"maximum_concurrent_firings":)" + std::to_string(firings) + R"(,"input_digest":")" +
         std::string(64, 'b') + R"(","created_at_ms":5})";
}

std::string enableParams(std::uint64_t n) {
  return R"("routine_attachment_id":")" + numberedId(n) +
         R"(","routine_attachment_revision":1,"enabled":true,"idempotency_key":"enable-)" + std::to_string(n) + R"(")";
}

// Routine numberedId(n) with `triggerPart` (its trigger kind, source and
// catch-up policy), two firings at once, applied and
// enabled under keys of its own.
std::string routineLines(std::uint64_t firstId, std::uint64_t n, std::string_view triggerPart) {
  return requestLine(firstId, "routine_attachment.apply",
                     R"("idempotency_key":"apply-)" + std::to_string(n) + R"(","record":)" +
                         routineRecord(n, triggerPart)) +
         requestLine(firstId + 1, "routine.enable", enableParams(n));
}

std::string observeLine(std::uint64_t id, std::uint64_t n, std::string_view sourceKey, std::int64_t at,
                        std::string_view extra, std::string_view key) {
  return requestLine(id, "routine.observe",
                     R"("routine_attachment_id":")" + numberedId(n) + R"(","routine_attachment_revision":1,)"
                     R"("source_key":")" + std::string(sourceKey) + R"(","observed_at_ms":)" + std::to_string(at) +
                         std::string(extra) + R"(,"idempotency_key":")" + std::string(key) + R"(")");
}

std::size_t journalLineCount(const std::filesystem::path& stateDir) {
  std::ifstream in(stateDir / "journal.log");
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

class RoutinesE2eTest : public DaemonE2eTest {
 protected:
  ProcessResult serve(std::string input, const std::string& stateDir = "s") const {
    ProcessOptions options = daemonOptions(serveArgs(stateDir));
    options.stdinText = std::move(input);
    return runProcess(std::move(options));
  }
};

TEST_F(RoutinesE2eTest, AScheduleRoutineIsStoredDisabledEnabledForTheNextQuarterHourAndKeptAcrossARestart) {
  const std::int64_t before = wallClockMs();
  const ProcessResult r = serve(requestLine(1, "hello") + workflowLines() + routineApplyLine(4, "r1", 1, "UTC") +
                                enableLine(5) + routineApplyLine(6, "r2", 2, "utc"));
  const std::int64_t after = wallClockMs();
  ASSERT_TRUE(r.exited(0)) << r.err;
  const auto answers = splitLines(r.out);
  ASSERT_EQ(answers.size(), 6u) << r.out;
  for (std::size_t i : {1u, 2u}) ASSERT_NE(parse(answers[i]).find("result"), nullptr) << answers[i];

  const json::Value applied = parse(answers[3]);
  ASSERT_NE(applied.find("result"), nullptr) << answers[3];
  const json::Value& appliedState = *applied.find("result")->find("state");
  EXPECT_FALSE(appliedState.find("enabled")->asBool());
  EXPECT_EQ(integerOf(appliedState, "generation"), 1);
  EXPECT_EQ(appliedState.find("next_due_at_ms"), nullptr) << answers[3];
  EXPECT_FALSE(applied.find("result")->find("replayed")->asBool());

  const json::Value enabled = parse(answers[4]);
  ASSERT_NE(enabled.find("result"), nullptr) << answers[4];
  const json::Value& state = *enabled.find("result")->find("state");
  EXPECT_TRUE(state.find("enabled")->asBool());
  EXPECT_EQ(integerOf(state, "generation"), 2);
  // updated_at_ms is the request time the due time was computed from.
  const std::int64_t requestTime = integerOf(state, "updated_at_ms");
  EXPECT_GE(requestTime, before);
  EXPECT_LE(requestTime, after);
  const std::int64_t due = integerOf(state, "next_due_at_ms");
  EXPECT_EQ(due, (requestTime / kQuarterHourMs + 1) * kQuarterHourMs) << "request time " << requestTime;

  const json::Value refused = parse(answers[5]);
  ASSERT_NE(refused.find("error"), nullptr) << answers[5];
  EXPECT_EQ(refused.find("error")->find("code")->numberText(), "-32602");
  EXPECT_EQ(refused.find("error")->find("data")->find("error_code")->asString(), "invalid_parameters");

  expectValidStore(root() / "s");

  // After a restart: the one revision, its state as enable left it, and the
  // enable's key answering that state again.
  const ProcessResult again =
      serve(requestLine(1, "hello") + requestLine(2, "routine.list") + enableLine(3));
  ASSERT_TRUE(again.exited(0)) << again.err;
  const auto listed = splitLines(again.out);
  ASSERT_EQ(listed.size(), 3u) << again.out;
  const json::Value list = parse(listed[1]);
  ASSERT_NE(list.find("result"), nullptr) << listed[1];
  ASSERT_EQ(list.find("result")->find("attachments")->asArray().size(), 1u) << listed[1];
  ASSERT_EQ(list.find("result")->find("states")->asArray().size(), 1u) << listed[1];
  EXPECT_TRUE(list.find("result")->find("firings")->asArray().empty());
  const json::Value& kept = list.find("result")->find("states")->asArray()[0];
  EXPECT_TRUE(kept.find("enabled")->asBool());
  EXPECT_EQ(integerOf(kept, "generation"), 2);
  EXPECT_EQ(integerOf(kept, "next_due_at_ms"), due);
  const json::Value replayed = parse(listed[2]);
  ASSERT_NE(replayed.find("result"), nullptr) << listed[2];
  EXPECT_TRUE(replayed.find("result")->find("replayed")->asBool());
  EXPECT_EQ(integerOf(*replayed.find("result")->find("state"), "next_due_at_ms"), due);
}

// An event routine fires one workflow run per occurrence; the same line
// again answers the same firing and writes nothing; a schedule routine
// refuses a next due time its schedule cannot produce.
TEST_F(RoutinesE2eTest, AnObservedEventFiresOnceAndAnOffScheduleDeadlineIsRefused) {
  const std::string event = R"("trigger_kind":"event","event":{"event_kind":"push"},"catch_up_policy":"skip")";
  const std::string schedule =
      R"("trigger_kind":"schedule","schedule":{"expression":"*/15 * * * *","time_zone_identifier":"UTC"},)"
      R"("catch_up_policy":"bounded","maximum_catch_up_firings":3)";
  const std::int64_t now = wallClockMs();
  const std::int64_t quarter = now - now % kQuarterHourMs;
  const std::string push = R"(,"event_kind":"push")";
  const ProcessResult first =
      serve(requestLine(1, "hello") + workflowLines(4) + routineLines(4, 2, event) + routineLines(6, 3, schedule) +
            observeLine(8, 2, "evt-1", now, push, "o1"));
  ASSERT_TRUE(first.exited(0)) << first.err;
  const auto answers = splitLines(first.out);
  ASSERT_EQ(answers.size(), 8u) << first.out;
  const json::Value fired = parse(answers[7]);
  ASSERT_NE(fired.find("result"), nullptr) << answers[7];
  const json::Value& result = *fired.find("result");
  EXPECT_EQ(result.find("firing")->find("state")->asString(), "started");
  EXPECT_EQ(result.find("workflow_run")->find("state")->asString(), "running");
  EXPECT_FALSE(result.find("replayed")->asBool());
  const std::string firingId(result.find("firing")->find("id")->asString());
  // A copy of the store restarted with nothing to do: what a start-up
  // writes by itself.
  std::filesystem::copy(root() / "s", root() / "idle", std::filesystem::copy_options::recursive);
  ASSERT_TRUE(serve(requestLine(1, "hello"), "idle").exited(0));

  const std::string offSchedule = R"(,"scheduled_at_ms":)" + std::to_string(quarter) + R"(,"next_due_at_ms":)" +
                                  std::to_string(quarter + kQuarterHourMs + 1);
  const ProcessResult again = serve(requestLine(1, "hello") + observeLine(2, 2, "evt-1", now, push, "o1") +
                                    observeLine(3, 3, "schedule:" + std::to_string(quarter), quarter, offSchedule, "o2"));
  ASSERT_TRUE(again.exited(0)) << again.err;
  const auto repeated = splitLines(again.out);
  ASSERT_EQ(repeated.size(), 3u) << again.out;
  const json::Value replay = parse(repeated[1]);
  ASSERT_NE(replay.find("result"), nullptr) << repeated[1];
  EXPECT_TRUE(replay.find("result")->find("replayed")->asBool());
  EXPECT_EQ(replay.find("result")->find("firing")->find("id")->asString(), firingId);
  const json::Value refused = parse(repeated[2]);
  ASSERT_NE(refused.find("error"), nullptr) << repeated[2];
  EXPECT_EQ(refused.find("error")->find("data")->find("error_code")->asString(), "invalid_parameters");
  EXPECT_EQ(journalLineCount(root() / "s"), journalLineCount(root() / "idle"));

  expectValidStore(root() / "s");
}

// A monitor routine fires at most once per interval: an observation one
// millisecond early is refused, one exactly an interval later fires, and
// each firing moves the next due time to its observation plus the interval.
TEST_F(RoutinesE2eTest, AMonitorRoutineFiresOncePerInterval) {
  const std::string monitor =
      R"("trigger_kind":"monitor","monitor":{"provider":"ci","subject":"main","minimum_interval_seconds":60},)"
      R"("catch_up_policy":"skip")";
  const std::int64_t first = wallClockMs() - 3 * 60'000;
  const std::string report = R"(,"monitor_provider":"ci","monitor_subject":"main")";
  const ProcessResult r =
      serve(requestLine(1, "hello") + workflowLines(4) + routineLines(4, 2, monitor) +
            observeLine(6, 2, "m1", first, report, "o1") + observeLine(7, 2, "m2", first + 59'999, report, "o2") +
            observeLine(8, 2, "m3", first + 60'000, report, "o3"));
  ASSERT_TRUE(r.exited(0)) << r.err;
  const auto answers = splitLines(r.out);
  ASSERT_EQ(answers.size(), 8u) << r.out;
  const json::Value fired = parse(answers[5]);
  ASSERT_NE(fired.find("result"), nullptr) << answers[5];
  EXPECT_EQ(integerOf(*fired.find("result")->find("state"), "next_due_at_ms"), first + 60'000);
  const json::Value early = parse(answers[6]);
  ASSERT_NE(early.find("error"), nullptr) << answers[6];
  EXPECT_EQ(early.find("error")->find("data")->find("error_code")->asString(), "invalid_parameters");
  const json::Value next = parse(answers[7]);
  ASSERT_NE(next.find("result"), nullptr) << answers[7];
  EXPECT_EQ(integerOf(*next.find("result")->find("state"), "next_due_at_ms"), first + 120'000);
  EXPECT_EQ(next.find("result")->find("firing")->find("source_key")->asString(), "m3");
  expectValidStore(root() / "s");
}

#ifdef ORVEX_LIBFAKETIME
constexpr std::string_view kLibFakeTime = ORVEX_LIBFAKETIME;
#else
constexpr std::string_view kLibFakeTime;
#endif

constexpr std::int64_t kMinuteMs = 60'000;
// 2024-05-06 10:00 UTC.
constexpr std::int64_t k1000 = 1'714'989'600'000;

// "@YYYY-MM-DD hh:mm:ss" of `ms` (whole seconds, UTC): libfaketime's
// start-at form, read in the zone TZ names.
std::string startAtText(std::int64_t ms) {
  const std::int64_t day = ms / kMsPerDay;
  const std::int64_t second = ms % kMsPerDay / 1000;
  const CivilDate date = civilFromDays(day);
  char text[64];
  std::snprintf(text, sizeof text, "@%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(date.year),
                date.month, date.day, static_cast<long long>(second / 3600), static_cast<long long>(second / 60 % 60),
                static_cast<long long>(second % 60));
  return text;
}

// The environment of a daemon whose wall clock starts at `startAtMs` and
// runs on from there. libfaketime moves the monotonic clock by the same
// offset, so every wait keeps its length (leaving monotonic alone makes its
// absolute-deadline sleeps fail); FAKETIME is read once at start, and no
// timestamp file is used, so libfaketime's cache never matters.
//
// A daemon built with AddressSanitizer refuses to start when a preloaded
// library comes before its runtime; libfaketime only wraps the clock calls,
// so that order check is turned off (any other options are kept).
std::vector<std::string> fakeClock(std::int64_t startAtMs) {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = given != nullptr && *given != '\0' ? std::string(given) + ":" : std::string();
  asanOptions += "verify_asan_link_order=0";
  return environmentWith({{"LD_PRELOAD", std::string(kLibFakeTime)},
                          {"FAKETIME", startAtText(startAtMs)},
                          {"TZ", "UTC"},
                          {"ASAN_OPTIONS", asanOptions}});
}

std::string applyParams(std::string_view key, const std::string& record) {
  return R"("idempotency_key":")" + std::string(key) + R"(","record":)" + record;
}

std::string scheduleTrigger(std::string_view expression, std::string_view policy) {
  return R"("trigger_kind":"schedule","schedule":{"expression":")" + std::string(expression) +
         R"(","time_zone_identifier":"UTC"},"catch_up_policy":")" + std::string(policy) +
         R"(","maximum_catch_up_firings":3)";
}

const json::Value& only(const json::Value& list, std::string_view kind) {
  static const json::Value kNone;
  const json::Value* records = list.find(kind);
  return records == nullptr ? kNone : *records;
}

class RoutineScheduleE2eTest : public RoutinesE2eTest {
 protected:
  void SetUp() override {
    RoutinesE2eTest::SetUp();
    if (kLibFakeTime.empty()) GTEST_SKIP() << "libfaketime was not found when building (scripts/setup --tests)";
  }

  std::unique_ptr<LiveDaemon> startAt(std::int64_t ms) {
    LiveDaemonOptions options = liveDaemonOptions(serveArgs((root() / "s").string()), root() / "stderr.txt");
    options.environment = fakeClock(ms);
    return std::make_unique<LiveDaemon>(std::move(options));
  }

  // Definition 300 + n and workflow attachment 200 + n, four runs at once.
  void offerWorkflow(LiveDaemon& daemon, std::uint64_t n) {
    daemon.resultOf("workflow.apply", applyParams("w" + std::to_string(n), definitionRecord(300 + n, 4)));
    daemon.resultOf("workflow_attachment.apply",
                    applyParams("a" + std::to_string(n), offeringRecord(200 + n, 300 + n, 4)));
  }

  void addRoutine(LiveDaemon& daemon, std::uint64_t n, const std::string& trigger, int firings, std::uint64_t offering) {
    daemon.resultOf("routine_attachment.apply",
                    applyParams("r" + std::to_string(n), routineRecord(n, trigger, firings, offering)));
    daemon.resultOf("routine.enable", enableParams(n));
  }

  // routine.list, asked again until `ready` holds of it (a tick has run);
  // a failure when it never does.
  json::Value listWhen(LiveDaemon& daemon, const std::function<bool(const json::Value&)>& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    json::Value list = daemon.resultOf("routine.list");
    while (!ready(list) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      list = daemon.resultOf("routine.list");
    }
    EXPECT_TRUE(ready(list)) << "the routines never caught up";
    return list;
  }
};

// "*/15" enabled at 09:50 (first due 10:00); the daemon is stopped and
// started again at 11:07, five occurrences later (10:00 to 11:00).
TEST_F(RoutineScheduleE2eTest, AfterAnHourDownEachPolicyFiresItsShareOfTheMissedQuarterHours) {
  struct Case {
    const char* policy;
    std::vector<std::int64_t> fired;
  };
  constexpr std::int64_t kQuarter = 15 * kMinuteMs;
  const std::vector<Case> cases = {
      {"skip", {}},
      {"run_once", {k1000 + 4 * kQuarter}},
      {"bounded", {k1000 + 2 * kQuarter, k1000 + 3 * kQuarter, k1000 + 4 * kQuarter}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].policy);
    const std::uint64_t n = 1 + i;
    {
      auto daemon = startAt(k1000 - 10 * kMinuteMs);
      if (i == 0) offerWorkflow(*daemon, 1);
      addRoutine(*daemon, n, scheduleTrigger("*/15 * * * *", cases[i].policy), 3, 201);
      ASSERT_EQ(daemon->finish(), 0) << readFile(root() / "stderr.txt");
    }
    auto daemon = startAt(k1000 + 67 * kMinuteMs);
    const auto caughtUp = [&](const json::Value& list) {
      for (const json::Value& state : only(list, "states").asArray()) {
        if (state.find("routine_attachment_id")->asString() == numberedId(n)) {
          return state.find("last_scheduled_at_ms") != nullptr;
        }
      }
      return false;
    };
    const json::Value list = listWhen(*daemon, caughtUp);
    std::vector<std::int64_t> fired;
    for (const json::Value& firing : only(list, "firings").asArray()) {
      if (firing.find("routine_attachment_id")->asString() != numberedId(n)) continue;
      EXPECT_EQ(firing.find("state")->asString(), "started");
      fired.push_back(integerOf(firing, "scheduled_at_ms"));
    }
    EXPECT_EQ(fired, cases[i].fired);
    for (const json::Value& state : only(list, "states").asArray()) {
      if (state.find("routine_attachment_id")->asString() != numberedId(n)) continue;
      EXPECT_EQ(integerOf(state, "last_scheduled_at_ms"), k1000 + 4 * kQuarter);
      EXPECT_EQ(integerOf(state, "next_due_at_ms"), k1000 + 5 * kQuarter);
    }
    ASSERT_EQ(daemon->finish(), 0) << readFile(root() / "stderr.txt");
    expectValidStore(root() / "s");
  }
}

std::uint64_t killSeed() {
  if (const char* given = std::getenv("ORVEX_ROUTINE_KILL_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

// Six every-minute routines (run_once, four firings at once, each on its
// own workflow of four runs). Each round starts the daemon two to four
// minutes later than the last, so every routine is due at once, and kills
// it with SIGKILL at a random moment: before it has read anything, or while
// the client reads the store and the event stream. The next start must
// hold every firing the stream announced, at most one firing per
// occurrence, one workflow run per firing, and a cursor that names a
// firing.
TEST_F(RoutineScheduleE2eTest, KillsWhileRoutinesFireNeitherLoseNorDoubleAFiring) {
  constexpr std::uint64_t kRoutines = 6;
  constexpr int kRounds = 10;
  const std::uint64_t seed = killSeed();
  std::cout << "routine kill seed " << seed << " (ORVEX_ROUTINE_KILL_SEED=" << seed << " replays it)\n";
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  std::int64_t clock = k1000 + 30'000;
  {
    auto daemon = startAt(clock);
    for (std::uint64_t k = 1; k <= kRoutines; ++k) {
      offerWorkflow(*daemon, 10 + k);
      addRoutine(*daemon, k, scheduleTrigger("* * * * *", "run_once"), 4, 210 + k);
    }
    ASSERT_EQ(daemon->finish(), 0) << readFile(root() / "stderr.txt");
  }

  std::set<std::string> announced;  // firing ids the event stream told of
  const auto check = [&](LiveDaemon& daemon) {
    const json::Value list = daemon.resultOf("routine.list");
    std::map<std::string, std::set<std::string>> keys;  // per routine
    std::set<std::string> firingIds;
    std::size_t firings = 0;
    for (const json::Value& firing : only(list, "firings").asArray()) {
      ++firings;
      firingIds.insert(firing.find("id")->asString());
      const std::string key = firing.find("source_key")->asString();
      EXPECT_TRUE(keys[firing.find("routine_attachment_id")->asString()].insert(key).second)
          << "fired twice: " << key;
      EXPECT_EQ(integerOf(firing, "scheduled_at_ms") % kMinuteMs, 0) << key;
    }
    for (const std::string& id : announced) EXPECT_EQ(firingIds.count(id), 1u) << "announced and lost: " << id;
    for (const json::Value& state : only(list, "states").asArray()) {
      if (const json::Value* last = state.find("last_source_key")) {
        EXPECT_EQ(keys[state.find("routine_attachment_id")->asString()].count(last->asString()), 1u)
            << "the cursor names no firing: " << last->asString();
      }
    }
    const json::Value runs = daemon.resultOf("workflow.list");
    EXPECT_EQ(only(runs, "runs").asArray().size(), firings);
    return firings;
  };

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    clock += static_cast<std::int64_t>(2 + rng() % 3) * kMinuteMs;
    auto daemon = startAt(clock);
    if (rng() % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30'000));
    } else {
      check(*daemon);
      daemon->call("events.subscribe", R"("after_cursor":0)");
      daemon->drain(std::chrono::milliseconds(rng() % 60));
      for (const Line& frame : daemon->frames()) {
        if (frame.method() != "events/push") continue;
        const json::Value& event = *frame.params()->find("event");
        if (event.find("kind")->asString() == "routine_fired" && event.find("correlation_id") != nullptr) {
          announced.insert(event.find("correlation_id")->asString());
        }
      }
    }
    daemon->kill();
    daemon->finish();
  }

  auto daemon = startAt(clock + kMinuteMs);
  const std::size_t firings = check(*daemon);
  EXPECT_FALSE(announced.empty()) << "no round saw a firing announced";
  EXPECT_GE(firings, kRoutines);
  ASSERT_EQ(daemon->finish(), 0) << readFile(root() / "stderr.txt");
  expectValidStore(root() / "s");
}

}  // namespace
}  // namespace orvex::e2e
