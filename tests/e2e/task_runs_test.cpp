// Tasks and runs as a client sees them across restarts: task.submit with
// and without a kept terminal, the idempotent replay (also after a
// restart), restart reconciliation of executing runs and the scheduler
// rebuilt from what it left.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/support/process.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

constexpr std::string_view kTerminalA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kTerminalB = "fedcba9876543210fedcba9876543210";

std::string idOf(int n) { return numberedId(static_cast<std::uint64_t>(n)); }

std::string submitLine(int requestId, const std::string& key, int task, std::string_view terminal = {}) {
  std::string params = R"("idempotency_key":")" + key + R"(","task":{"id":")" + idOf(task) +
                     R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
                     R"("kind":"shared_project","root_path":"/w","generation":1},"title":"t","workspace_id":")" +
                     idOf(1000 + task) +
                     R"(","request":"r","computer":{"kind":"local"},"standing_spec_generation":1,"created_at_ms":1,)"
                     R"("timeout_seconds":60})";
  if (!terminal.empty()) params += R"(,"zuza_session_id":")" + std::string(terminal) + "\"";
  return requestLine(static_cast<std::uint64_t>(requestId), "task.submit", params);
}

std::string statusLine(int requestId) { return requestLine(static_cast<std::uint64_t>(requestId), "status.get"); }

json::Value parse(const std::string& text) {
  auto value = json::parse(text, json::ParseOptions{});
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value{};
}

// The document of the journal's newest line.
json::Value newestDocument(const std::filesystem::path& dir) {
  const std::string journal = readFile(dir / "journal.log");
  const auto end = journal.rfind('\n');
  const auto start = journal.rfind('\n', end - 1);
  const std::string line = journal.substr(start == std::string::npos ? 0 : start + 1);
  return parse(line.substr(line.find('\t') + 1, line.size() - line.find('\t') - 2));
}

const json::Value* runById(const json::Value& document, const std::string& id) {
  for (const json::Value& run : document.find("runs")->asArray()) {
    if (run.find("id")->asString() == id) return &run;
  }
  return nullptr;
}

class TaskRunsE2eTest : public DaemonE2eTest {
 protected:
  ProcessResult serve(std::string input) const {
    ProcessOptions options = daemonOptions(serveArgs("s"));
    options.stdinText = std::move(input);
    return runProcess(std::move(options));
  }
  std::filesystem::path store() const { return root() / "s"; }
};

TEST_F(TaskRunsE2eTest, SubmitAndReplayAcrossARestart) {
  const ProcessResult first = serve(submitLine(1, "k1", 1) + submitLine(2, "k1", 1));
  ASSERT_TRUE(first.exited(0)) << first.err;
  const auto answers = splitLines(first.out);
  ASSERT_EQ(answers.size(), 2u) << first.out;
  // The same answer but for the request id.
  EXPECT_EQ(answers[1], replaceOnce(answers[0], R"("id":1,)", R"("id":2,)"));
  const json::Value result = *parse(answers[0]).find("result");
  EXPECT_EQ(result.find("run")->find("id")->asString(), "3608f66e-1810-5452-bd87-693400e6c009");
  EXPECT_EQ(result.find("run")->find("state")->asString(), "queued");
  EXPECT_EQ(result.find("event")->find("summary")->asString(), "task admitted");
  expectValidStore(store());

  // After a restart the key still answers its admission, and nothing new is stored.
  const std::uint64_t version = numberField(readFile(store() / "snapshot.json"), "snapshot_version");
  const ProcessResult second = serve(submitLine(1, "k1", 7));
  ASSERT_TRUE(second.exited(0)) << second.err;
  EXPECT_EQ(splitLines(second.out)[0], answers[0]);
  EXPECT_EQ(numberField(readFile(store() / "snapshot.json"), "snapshot_version"), version);
}

TEST_F(TaskRunsE2eTest, ARestartReconcilesExecutingRunsAndRebuildsTheScheduler) {
  const ProcessResult first =
      serve(submitLine(1, "a", 1, kTerminalA) + submitLine(2, "b", 2, kTerminalB) + submitLine(3, "c", 3));
  ASSERT_TRUE(first.exited(0)) << first.err;
  const auto answers = splitLines(first.out);
  ASSERT_EQ(answers.size(), 3u) << first.out;
  const std::string runA = parse(answers[0]).find("result")->find("run")->find("id")->asString();
  const std::string runB = parse(answers[1]).find("result")->find("run")->find("id")->asString();
  const std::string runC = parse(answers[2]).find("result")->find("run")->find("id")->asString();
  ASSERT_EQ(parse(answers[1]).find("result")->find("run")->find("state")->asString(), "working");

  // Run B loses its terminal identity in the stored state: nothing can
  // reattach it after the restart.
  std::string document = readFile(store() / "snapshot.json");
  const std::string stored = R"("zuza_session_id":")" + std::string(kTerminalB) + "\"";
  const auto runAt = document.find(R"({"id":")" + runB + "\"");
  ASSERT_NE(runAt, std::string::npos);
  document.replace(document.find(stored, runAt), stored.size(), R"("zuza_session_id":null)");
  writeFile(store() / "snapshot.json", document);
  std::filesystem::remove(store() / "journal.log");

  const ProcessResult second = serve(statusLine(9));
  ASSERT_TRUE(second.exited(0)) << second.err;
  const json::Value after = newestDocument(store());
  const json::Value* a = runById(after, runA);
  const json::Value* b = runById(after, runB);
  const json::Value* c = runById(after, runC);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->find("state")->asString(), "reconciling");
  EXPECT_TRUE(a->find("result_summary")->isNull());  // a move that ends nothing records no summary
  EXPECT_EQ(b->find("state")->asString(), "lost");
  EXPECT_EQ(b->find("result_summary")->asString(), "restart found no exact process identity");
  EXPECT_FALSE(b->find("finished_at_ms")->isNull());
  EXPECT_EQ(c->find("state")->asString(), "queued");
  std::vector<std::string> summaries;
  for (const json::Value& e : after.find("events")->asArray()) summaries.push_back(e.find("summary")->asString());
  ASSERT_GE(summaries.size(), 2u);
  EXPECT_EQ(summaries[summaries.size() - 2], "run reconciling");
  EXPECT_EQ(summaries.back(), "run lost");
  const json::Value& lostEvent = after.find("events")->asArray().back();
  EXPECT_EQ(lostEvent.find("kind")->asString(), "state_transition");
  EXPECT_EQ(lostEvent.find("actor")->asString(), "divida");
  EXPECT_TRUE(lostEvent.find("causation_id")->isNull());  // stored events write absent keys as null
  EXPECT_EQ(lostEvent.find("snapshot_version")->numberText(), after.find("snapshot_version")->numberText());
  expectValidStore(store());

  // The scheduler came back from the reconciled runs: the reconciling run
  // holds a place, the queued one waits.
  EXPECT_EQ(splitLines(second.out)[0].find(R"("active_runs":1,"queued_tasks":1,)") != std::string::npos, true)
      << second.out;
}

// SIGKILL at random moments while a client submits: every submission that
// was answered is there after the restart, and no restart needs to set a
// file aside.
TEST_F(TaskRunsE2eTest, AnsweredSubmissionsSurviveKills) {
  constexpr int kKills = 100;
  // Kills land anywhere from start-up to well after one answer: the range
  // is twice what a whole start, one request and the exit take here.
  const auto calibrationStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(serve(statusLine(1)).exited(0));
  const auto wholeRunUs = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - calibrationStart)
                              .count();
  std::mt19937 random(20261214);
  std::uniform_int_distribution<long> delayUs(0, 2 * wholeRunUs);
  std::vector<std::string> answered;
  for (int i = 0; i < kKills; ++i) {
    ProcessOptions options = daemonOptions(serveArgs("s"));
    options.stdinMode = InputMode::Pipe;
    Process daemon(std::move(options));
    ASSERT_TRUE(daemon.started());
    // One submission per start keeps the queue below its bound of 100.
    ASSERT_TRUE(daemon.writeStdin(submitLine(1, "crash-" + std::to_string(i), i + 1)));
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    ::kill(daemon.pid(), SIGKILL);
    const ProcessResult& r = daemon.wait();
    EXPECT_EQ(r.err.find("quarantined"), std::string::npos) << r.err;
    if (r.out.find(R"("result":{"task")") != std::string::npos) answered.push_back(idOf(i + 1));
  }
  const ProcessResult check = serve(R"({"jsonrpc":"2.0","id":1,"method":"task.list","params":{"protocol_major":1,)"
                                    R"("protocol_minor":1,"maximum_records":1000}})" "\n");
  ASSERT_TRUE(check.exited(0)) << check.err;
  for (const std::string& id : answered) EXPECT_NE(check.out.find(id), std::string::npos) << id;
  expectValidStore(store());
  // Some kills must have landed after the answer, some before it.
  EXPECT_GT(answered.size(), 0u);
  EXPECT_LT(answered.size(), static_cast<std::size_t>(kKills));
  std::printf("answered before the kill: %zu of %d\n", answered.size(), kKills);
}

}  // namespace
}  // namespace orvex::e2e
