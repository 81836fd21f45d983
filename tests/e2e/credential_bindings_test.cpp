// Credential bindings as a client sees them: a binding applied for a
// submitted run, its replay, the list, a refused record, and the ledger
// after a restart and after the daemon is killed.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/support/process.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

// The run that task.submit derives from the key "k1".
constexpr std::string_view kRunId = "3608f66e-1810-5452-bd87-693400e6c009";
// Every apply in these tests names this one binding, so the replay, the refused record and the
// list all concern the same id.
constexpr std::string_view kBindingId = "00000000-0000-4000-8000-000000000901";

std::string idOf(int n) { return numberedId(static_cast<std::uint64_t>(n)); }

std::string submitLine(int id) {
  // Always sends the key k1, so each submission derives the run kRunId; an apply naming that run
  // must follow this request in the same input.
  return requestLine(id, "task.submit",
                 R"("idempotency_key":"k1","task":{"id":")" + idOf(1) +
                     R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
                     R"("kind":"shared_project","root_path":"/w","generation":1},"title":"t","workspace_id":")" +
                     idOf(1001) +
                     R"(","request":"r","computer":{"kind":"local"},"standing_spec_generation":1,"created_at_ms":1,)"
                     R"("timeout_seconds":60})");
}

std::string applyLine(int id, std::string_view reason = "budget.ok") {
  // The record names task idOf(1), run kRunId and workspace idOf(1001), the ones submitLine sends;
  // only the decision reason code varies between calls.
  const std::string record =
      R"({"id":")" + std::string(kBindingId) + R"(","dimensions":{"credential_profile_id":")" + idOf(500) +
      R"(","credential_profile_revision":1,"account_alias":"team","agent_definition_id":")" + idOf(600) +
      R"(","agent_definition_revision":2,"room_id":")" + idOf(700) + R"(","thread_id":")" + idOf(701) +
      R"(","task_id":")" + idOf(1) + R"(","run_id":")" + std::string(kRunId) + R"(","workspace_id":")" + idOf(1001) +
      R"(","execution_host_id":")" + std::string(kInstallationId) +
      R"(","provider_kind":"anthropic","model":"model-a"},"selection_source":"agent_default",)"
      R"("budget_decision":{"state":"allowed","evidence_kind":"usage_ledger","freshness":"fresh",)"
      R"("observed_at_ms":100,"evaluated_at_ms":200},"decision_reason_code":")" +
      std::string(reason) + R"(","resolved_at_ms":300})";
  // Every call uses the key b1, so a second call with the same record is answered as a replay.
  return requestLine(id, "credential_binding.apply", R"("idempotency_key":"b1","record":)" + record);
}

std::string listLine(int id) { return requestLine(id, "credential_binding.list", ""); }

json::Value parse(const std::string& text) {
  auto value = json::parse(text, json::ParseOptions{});
  // A text that does not parse fails the test without stopping it, shows the text, and yields a
  // default Value.
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value{};
}

class CredentialBindingsE2eTest : public DaemonE2eTest {
 protected:
  // The daemon reads the whole input, answers it and is waited for; the store s is relative to the
  // root, the working directory daemonOptions gives it.
  ProcessResult serve(std::string input) const {
    ProcessOptions options = daemonOptions(serveArgs("s"));
    options.stdinText = std::move(input);
    return runProcess(std::move(options));
  }
  std::filesystem::path store() const { return root() / "s"; }
};

TEST_F(CredentialBindingsE2eTest, AppliedOnceReplayedListedAndKeptAcrossARestart) {
  // Five requests in one input, answered one line each in order: submit, apply, replay, list, and
  // an apply whose reason is a b.
  const ProcessResult first =
      serve(submitLine(1) + applyLine(2) + applyLine(3) + listLine(4) + applyLine(5, "a b"));
  ASSERT_TRUE(first.exited(0)) << first.err;
  const auto answers = splitLines(first.out);
  ASSERT_EQ(answers.size(), 5u) << first.out;

  const json::Value applied = *parse(answers[1]).find("result");
  // Sequence 1 because this is the first binding the fresh store holds.
  EXPECT_EQ(applied.find("binding")->find("ledger_sequence")->numberText(), "1");
  EXPECT_EQ(applied.find("run")->find("credential_binding_id")->asString(), kBindingId);
  EXPECT_FALSE(applied.find("replayed")->asBool());
  // The replay answers the same binding and run.
  EXPECT_EQ(answers[2], replaceOnce(replaceOnce(answers[1], R"("id":2,)", R"("id":3,)"), R"("replayed":false)",
                                    R"("replayed":true)"));

  const json::Value listed = *parse(answers[3]).find("result");
  // The cursor stands at the one binding's sequence, and no next_cursor is given.
  EXPECT_EQ(listed.find("current_cursor")->numberText(), "1");
  EXPECT_EQ(listed.find("next_cursor"), nullptr);
  ASSERT_EQ(listed.find("bindings")->asArray().size(), 1u);
  // The listed binding is written exactly as the apply answer wrote it.
  const std::string bindingText = answers[1].substr(answers[1].find(R"({"schema_version")"),
                                                    answers[1].find(R"(,"run":)") - answers[1].find(R"({"schema_version")"));
  // bindingText runs from the binding's schema_version object up to the run after it; finding it
  // between brackets shows it is the list's only element.
  EXPECT_NE(answers[3].find("[" + bindingText + "]"), std::string::npos) << answers[3];

  // Same key b1 with a record that differs only in its reason code: refused with -32602 and a
  // non-retryable invalid_credential_binding.
  EXPECT_EQ(answers[4], R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid_credential_binding",)"
                        R"("data":{"error_code":"invalid_credential_binding","retryable":false}}})");
  expectValidStore(store());

  // A second daemon on the same store is sent the list with the same id 4, so its answer must
  // equal the first daemon's byte for byte.
  const ProcessResult second = serve(listLine(4));
  ASSERT_TRUE(second.exited(0)) << second.err;
  EXPECT_EQ(splitLines(second.out)[0], answers[3]);
}

TEST_F(CredentialBindingsE2eTest, AnAnsweredBindingSurvivesAKill) {
  ProcessOptions options = daemonOptions(serveArgs("s"));
  // A pipe keeps standard input open, so the daemon cannot reach the end of its input and stop
  // cleanly before the kill.
  options.stdinMode = InputMode::Pipe;
  Process daemon(std::move(options));
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.writeStdin(submitLine(1) + applyLine(2)));
  // Killed as soon as the binding's commit is in the journal.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The binding's idempotency entry in the journal marks the apply as committed; the journal may
  // not exist yet at the first look.
  const auto committed = [&] {
    const auto journal = store() / "journal.log";
    return std::filesystem::exists(journal) &&
           readFile(journal).find(R"("credential_binding_idempotency":[{)") != std::string::npos;
  };
  while (!committed()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the binding was never committed";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(daemon.pid(), SIGKILL);
  // Reaped here so the next daemon does not meet a still-running one on the store.
  daemon.wait();

  // The same apply sent after the restart must be a replay, which shows the idempotency entry was
  // recovered from the journal.
  const ProcessResult after = serve(listLine(1) + applyLine(2));
  ASSERT_TRUE(after.exited(0)) << after.err;
  const auto answers = splitLines(after.out);
  ASSERT_EQ(answers.size(), 2u) << after.out;
  const json::Value listed = *parse(answers[0]).find("result");
  EXPECT_EQ(listed.find("current_cursor")->numberText(), "1");
  ASSERT_EQ(listed.find("bindings")->asArray().size(), 1u);
  EXPECT_EQ(listed.find("bindings")->asArray()[0].find("id")->asString(), kBindingId);
  EXPECT_TRUE(parse(answers[1]).find("result")->find("replayed")->asBool());
  expectValidStore(store());
}

}  // namespace
}  // namespace orvex::e2e
