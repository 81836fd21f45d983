// The task and run commands as a client sees them through the built daemon:
// a terminal-bound run completed with its terminal response (and the
// repeat and the conflicting repeat), a retry and its replay after a
// restart, a cancellation, and a run reattached to its terminal after a
// restart. Every store left behind passes the independent checker.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/support/process.h"
#include "tests/support/daemon_line.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

constexpr std::string_view kTerminalA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kTerminalB = "fedcba9876543210fedcba9876543210";

std::string idOf(int n) { return numberedId(static_cast<std::uint64_t>(n)); }

std::string submitLine(int id, const std::string& key, int task, std::string_view terminal) {
  return requestLine(id, "task.submit",
                 R"("idempotency_key":")" + key + R"(","task":{"id":")" + idOf(task) +
                     R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
                     R"("kind":"shared_project","root_path":"/w","generation":1},"title":"t","workspace_id":")" +
                     idOf(1000 + task) +
                     R"(","request":"r","computer":{"kind":"local"},"standing_spec_generation":1,"created_at_ms":1,)"
                     R"("timeout_seconds":60},"zuza_session_id":")" +
                     std::string(terminal) + "\"");
}

json::Value parse(const std::string& text) {
  auto value = json::parse(text, json::ParseOptions{});
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value{};
}

std::string errorCodeOf(const std::string& line) { return Line{line, parse(line)}.errorCode(); }

// A text field of the answered run, or the error code when there is none.
std::string runField(const std::string& line, std::string_view key) {
  const json::Value v = parse(line);
  const json::Value* result = v.find("result");
  if (result == nullptr || result->find("run") == nullptr) return "error " + errorCodeOf(line);
  return std::string(result->find("run")->find(key)->asString());
}

class TaskCommandsE2eTest : public DaemonE2eTest {
 protected:
  std::vector<std::string> serve(std::string input) const {
    ProcessOptions options = daemonOptions(serveArgs("s"));
    options.stdinText = std::move(input);
    const ProcessResult r = runProcess(std::move(options));
    EXPECT_TRUE(r.exited(0)) << r.err;
    return splitLines(r.out);
  }
  std::filesystem::path store() const { return root() / "s"; }
};

TEST_F(TaskCommandsE2eTest, CompleteRetryAndCancelAcrossARestart) {
  const std::string done = R"("outcome":"succeeded","summary":"ok","terminal_response":"done")";
  // The run's terminal is attached while this daemon runs: after a restart
  // the run would wait for its reattachment first.
  const std::string runId = "3608f66e-1810-5452-bd87-693400e6c009";
  const std::string completeParams =
      R"("run_id":")" + runId + R"(","zuza_session_id":")" + std::string(kTerminalA) + "\",";
  auto answers = serve(submitLine(1, "k1", 1, kTerminalA) +
                      requestLine(2, "task.retry", R"("task_id":")" + idOf(1) + R"(","idempotency_key":"r0")") +
                      requestLine(3, "run.complete", completeParams + done) +
                      requestLine(4, "run.complete", completeParams + done) +
                      requestLine(5, "run.complete",
                              completeParams + R"("outcome":"succeeded","summary":"ok","terminal_response":"other")") +
                      requestLine(6, "snapshot.get", ""));
  ASSERT_EQ(answers.size(), 6u);
  ASSERT_EQ(runField(answers[0], "id"), runId);
  EXPECT_EQ(errorCodeOf(answers[1]), "runtime_session_busy");  // its run has not ended
  answers.erase(answers.begin(), answers.begin() + 2);
  EXPECT_EQ(runField(answers[0], "state"), "succeeded");
  EXPECT_EQ(runField(answers[1], "state"), "succeeded");
  EXPECT_EQ(parse(answers[1]).find("result")->find("run")->find("last_activity_at_ms")->numberText(),
            parse(answers[0]).find("result")->find("run")->find("last_activity_at_ms")->numberText());
  EXPECT_EQ(errorCodeOf(answers[2]), "runtime_message_conflict");
  EXPECT_NE(answers[3].find(R"("runtime_session_id":"01234567-89ab-cdef-0123-456789abcdef")"), std::string::npos)
      << answers[3];
  EXPECT_NE(answers[3].find(R"("text":"done")"), std::string::npos) << answers[3];
  expectValidStore(store());

  const std::string retry = requestLine(1, "task.retry", R"("task_id":")" + idOf(1) + R"(","idempotency_key":"r1")");
  auto second = serve(retry);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(runField(second[0], "state"), "queued");
  EXPECT_EQ(parse(second[0]).find("result")->find("run")->find("generation")->numberText(), "2");
  EXPECT_EQ(second[0].find(R"("event")"), std::string::npos);
  expectValidStore(store());

  // After a restart the key answers its first result; then the new run is cancelled.
  auto third = serve(retry + requestLine(2, "task.cancel", R"("task_id":")" + idOf(1) + R"(","reason":"enough")") +
                      requestLine(3, "task.cancel", R"("task_id":")" + idOf(1) + R"(","reason":"enough")"));
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[0], second[0]);
  const json::Value cancelled = parse(third[1]);
  EXPECT_EQ(cancelled.find("result")->find("task")->find("state")->asString(), "cancelled");
  EXPECT_EQ(errorCodeOf(third[2]), "runtime_failure");  // already terminal
  expectValidStore(store());
}

TEST_F(TaskCommandsE2eTest, ARestartedRunIsReattachedToItsTerminal) {
  auto first = serve(submitLine(1, "k2", 2, kTerminalB));
  ASSERT_EQ(first.size(), 1u);
  const std::string runId = runField(first[0], "id");
  const std::string params = R"("run_id":")" + runId + R"(","zuza_session_id":")";
  // The restart found the run executing: it waits in reconciling for its terminal.
  auto second = serve(requestLine(1, "run.reattach", params + std::string(kTerminalA) + "\"") +
                      requestLine(2, "run.reattach", params + std::string(kTerminalB) + "\"") +
                      requestLine(3, "run.reattach", params + std::string(kTerminalB) + "\""));
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(errorCodeOf(second[0]), "run_identity_mismatch");
  EXPECT_EQ(runField(second[1], "state"), "working");
  EXPECT_EQ(second[2], replaceOnce(second[1], R"("id":2,)", R"("id":3,)"));
  expectValidStore(store());
}

}  // namespace
}  // namespace orvex::e2e
