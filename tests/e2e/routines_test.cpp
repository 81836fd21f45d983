// Routines as a client sees them: a schedule routine stored disabled, then
// enabled with its first due time at the next quarter hour after the
// request, a lower-case time zone refused, and the routine as it was left
// after a restart; the state directory passes the independent checker. An
// event routine fired by an observation, its repeat answered from the
// store without a journal line, and an off-schedule deadline refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/support/process.h"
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

// A one-step workflow (numberedId(301)) offered to routines by workflow
// attachment numberedId(201), each allowing `concurrency` runs at once.
std::string workflowLines(int concurrency = 1) {
  const std::string definition =
      R"({"id":")" + numberedId(301) + R"(","revision":1,"name":"nightly","steps":[{"id":"a","kind":"run_agent",)"
      R"("depends_on":[],"title":"run","maximum_attempts":1}],"maximum_concurrent_runs":)" +
      std::to_string(concurrency) + R"(,"timeout_seconds":60,"updated_at_ms":1000})";
  const std::string attachment =
      R"({"id":")" + numberedId(201) + R"(","revision":1,"agent_definition_id":")" + numberedId(400) +
      R"(","agent_definition_revision":1,"workflow_definition_id":")" + numberedId(301) +
      R"(","workflow_definition_revision":1,"display_name":"Nightly","intent_description":"runs nightly",)"
      R"("trigger_kinds":["routine_attachment"],"invocation_authority":"user_only","input_schema_json":"{}",)"
      R"("input_schema_digest":")" + std::string(64, 'a') +
      R"(","maximum_concurrent_invocations":)" + std::to_string(concurrency) +
      R"(,"timeout_seconds":60,"enabled":true,"created_at_ms":5})";
  return requestLine(2, "workflow.apply", R"("idempotency_key":"w1","record":)" + definition) +
         requestLine(3, "workflow_attachment.apply", R"("idempotency_key":"a1","record":)" + attachment);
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

// Routine numberedId(n) with `triggerPart` (its trigger kind, source and
// catch-up policy), two firings at once, applied and
// enabled under keys of its own.
std::string routineLines(std::uint64_t firstId, std::uint64_t n, std::string_view triggerPart) {
  const std::string record = R"({"id":")" + numberedId(n) +
                             R"(","revision":1,"workflow_attachment_id":")" + numberedId(201) +
                             R"(","workflow_attachment_revision":1,)" + std::string(triggerPart) +
                             R"(,"maximum_concurrent_firings":2,"input_digest":")" + std::string(64, 'b') +
                             R"(","created_at_ms":5})";
  return requestLine(firstId, "routine_attachment.apply",
                     R"("idempotency_key":"apply-)" + std::to_string(n) + R"(","record":)" + record) +
         requestLine(firstId + 1, "routine.enable",
                     R"("routine_attachment_id":")" + numberedId(n) +
                         R"(","routine_attachment_revision":1,"enabled":true,"idempotency_key":"enable-)" +
                         std::to_string(n) + R"(")");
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

}  // namespace
}  // namespace orvex::e2e
