// Workflows as a client sees them: an applied definition, its repeat
// answered alike without a write, the list, and the refusals; an attachment
// of the definition, its replay, and the list across a restart; a run
// started through the attachment, its replay, and the run with its step
// runs after the daemon is killed.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/support/process.h"
#include "tests/support/live_daemon.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

// Every definition built in this file uses this one id, and the attachment record names it as its
// workflow definition, so the attachment and start tests rely on definition() keeping it.
constexpr std::string_view kDefinitionId = "00000000-0000-4000-8000-000000000301";

// One step's JSON. `dependsOn` is pasted between the brackets as already-quoted ids: step("b",
// R"("a")") gives "depends_on":["a"], and "" gives an empty list. No quorum_required is sent; the
// daemon's answer adds "quorum_required":0.
std::string step(const std::string& id, const std::string& dependsOn) {
  return R"({"id":")" + id + R"(","kind":"run_agent","depends_on":[)" + dependsOn + R"(],"title":"do )" + id +
         R"(","maximum_attempts":1})";
}

// Steps are joined with commas. The same function also builds the expected answer text, so its
// field order must match the daemon's output order for the string comparison to hold.
std::string definition(const std::vector<std::string>& steps) {
  std::string list;
  for (const std::string& s : steps) list += (list.empty() ? "" : ",") + s;
  return R"({"id":")" + std::string(kDefinitionId) + R"(","revision":1,"name":"build","steps":[)" + list +
         R"(],"maximum_concurrent_runs":1,"timeout_seconds":60,"updated_at_ms":1000})";
}

// Every apply in this file uses the idempotency key "w1", so sending an identical record twice is
// a replay under one key.
std::string applyLine(int id, const std::string& record) {
  return requestLine(id, "workflow.apply", R"("idempotency_key":"w1","record":)" + record);
}

// Lines in the file, counted to see how many records a request appended.
std::size_t lineCount(const std::filesystem::path& path) { return splitLines(readFile(path)).size(); }

// A parse failure is a non-fatal test failure carrying the text, and it returns a default Value so
// the test can go on to its other checks.
json::Value parse(const std::string& text) {
  auto value = json::parse(text, json::ParseOptions{});
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value{};
}

// Each serve() is a whole daemon run: all the input is on stdin and the call waits for the exit.
// The store under root()/"s" persists between calls, so a later call is a restart on the earlier
// state.
class WorkflowsE2eTest : public DaemonE2eTest {
 protected:
  ProcessResult serve(std::string input) const {
    ProcessOptions options = daemonOptions(serveArgs("s"));
    options.stdinText = std::move(input);
    return runProcess(std::move(options));
  }
  std::filesystem::path journal() const { return root() / "s" / "journal.log"; }
};

// The first run only says hello, so `before` counts the journal lines that start-up alone leaves.
TEST_F(WorkflowsE2eTest, ARepeatedApplyAddsOneJournalLineAndTheListShowsOneDefinition) {
  ASSERT_TRUE(serve(requestLine(1, "hello")).exited(0));
  const std::size_t before = lineCount(journal());

  // Two steps where b depends on a.
  const std::string record = definition({step("a", ""), step("b", R"("a")")});
  const ProcessResult r =
      serve(requestLine(1, "hello") + applyLine(2, record) + applyLine(3, record) + requestLine(4, "workflow.list"));
  ASSERT_TRUE(r.exited(0)) << r.err;
  const auto answers = splitLines(r.out);
  ASSERT_EQ(answers.size(), 4u) << r.out;

  // Both applies answer the record as sent, with nothing added.
  EXPECT_EQ(answers[1], R"({"jsonrpc":"2.0","id":2,"result":{"definition":)" +
                            definition({R"({"id":"a","kind":"run_agent","depends_on":[],"title":"do a",)"
                                        R"("maximum_attempts":1,"quorum_required":0})",
                                        R"({"id":"b","kind":"run_agent","depends_on":["a"],"title":"do b",)"
                                        R"("maximum_attempts":1,"quorum_required":0})"}) +
                            "}}");
  // Absent fields are left out of the answer, not written as null.
  EXPECT_EQ(answers[1].find("null"), std::string::npos) << answers[1];
  // From "result" on, the repeat matches the first answer; only the request id before it differs.
  EXPECT_EQ(answers[2].substr(answers[2].find("\"result\"")), answers[1].substr(answers[1].find("\"result\"")));

  const json::Value listAnswer = parse(answers[3]);
  const json::Value& listed = *listAnswer.find("result");
  ASSERT_EQ(listed.find("definitions")->asArray().size(), 1u) << answers[3];
  EXPECT_EQ(listed.find("definitions")->asArray()[0].find("steps")->asArray().size(), 2u);
  // Applying a definition starts no run.
  EXPECT_TRUE(listed.find("runs")->asArray().empty());

  // One line for the first apply; the repeat and the list add nothing.
  EXPECT_EQ(lineCount(journal()), before + 1);
}

// One record has 65 steps. The other repeats step id "a", and its second "a" depends on "a".
TEST_F(WorkflowsE2eTest, AnOversizedOrAmbiguousGraphIsRefusedAsInvalidWorkflow) {
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back(step("s" + std::to_string(i), ""));
  const ProcessResult r = serve(requestLine(1, "hello") + applyLine(2, definition(many)) +
                                applyLine(3, definition({step("a", ""), step("a", R"("a")")})) +
                                requestLine(4, "workflow.list"));
  ASSERT_TRUE(r.exited(0)) << r.err;
  const auto answers = splitLines(r.out);
  ASSERT_EQ(answers.size(), 4u) << r.out;
  // Answers 1 and 2 are the two applies. -32602 is the JSON-RPC invalid-params code, and the data
  // carries the finer error code.
  for (std::size_t i : {1u, 2u}) {
    const json::Value answer = parse(answers[i]);
    const json::Value* error = answer.find("error");
    ASSERT_NE(error, nullptr) << answers[i];
    EXPECT_EQ(error->find("code")->numberText(), "-32602");
    EXPECT_EQ(error->find("data")->find("error_code")->asString(), "invalid_workflow");
  }
  // Neither refused record was stored.
  EXPECT_TRUE(parse(answers[3]).find("result")->find("definitions")->asArray().empty());
}

// Attachment numberedId(1), revision 1, points at kDefinitionId revision 1. It has a 64-character
// digest and the key "a1", and it sends no policy ids.
std::string attachmentParams() {
  const std::string record =
      R"({"id":")" + numberedId(1) + R"(","revision":1,"agent_definition_id":")" + numberedId(400) +
      R"(","agent_definition_revision":1,"workflow_definition_id":")" + std::string(kDefinitionId) +
      R"(","workflow_definition_revision":1,"display_name":"Build","intent_description":"builds",)"
      R"("trigger_kinds":["manual"],"invocation_authority":"user_only","input_schema_json":"{}",)"
      R"("input_schema_digest":")" + std::string(64, 'a') +
      R"(","maximum_concurrent_invocations":1,"timeout_seconds":60,"enabled":true,"created_at_ms":5})";
  return R"("idempotency_key":"a1","record":)" + record;
}

std::string attachmentLine(int id) { return requestLine(id, "workflow_attachment.apply", attachmentParams()); }

// The definition is applied first so that the attachment has something to refer to. The attachment
// is then sent twice under the same key.
TEST_F(WorkflowsE2eTest, AnAttachmentIsStoredOnceReplayedAndListedAfterARestart) {
  const std::string definitionLine = applyLine(2, definition({step("a", "")}));
  const ProcessResult r = serve(requestLine(1, "hello") + definitionLine + attachmentLine(3) + attachmentLine(4));
  ASSERT_TRUE(r.exited(0)) << r.err;
  const auto answers = splitLines(r.out);
  ASSERT_EQ(answers.size(), 4u) << r.out;
  const json::Value stored = parse(answers[2]);
  const json::Value replayed = parse(answers[3]);
  ASSERT_NE(stored.find("result"), nullptr) << answers[2];
  EXPECT_FALSE(stored.find("result")->find("replayed")->asBool());
  ASSERT_NE(replayed.find("result"), nullptr) << answers[3];
  EXPECT_TRUE(replayed.find("result")->find("replayed")->asBool());
  // The journal writes absent policy ids as null; the answer leaves them out.
  EXPECT_EQ(answers[2].find("policy_id"), std::string::npos) << answers[2];
  // The same record in the journal carries the absent id as an explicit null.
  EXPECT_NE(readFile(journal()).find(R"("credential_policy_id":null)"), std::string::npos);

  // A fresh process lists what the previous run stored.
  const ProcessResult again = serve(requestLine(1, "hello") + requestLine(2, "workflow_attachment.list"));
  ASSERT_TRUE(again.exited(0)) << again.err;
  const auto listed = splitLines(again.out);
  ASSERT_EQ(listed.size(), 2u) << again.out;
  const json::Value list = parse(listed[1]);
  ASSERT_EQ(list.find("result")->find("attachments")->asArray().size(), 1u) << listed[1];
  EXPECT_EQ(list.find("result")->find("attachments")->asArray()[0].find("id")->asString(), numberedId(1));
}

// LiveDaemon keeps one process open for several calls. It is then SIGKILLed, so nothing is written
// at shutdown, and serve() restarts on the same store.
TEST_F(WorkflowsE2eTest, AStartedRunAndItsStepRunsSurviveAKill) {
  const std::string startParams =
      R"("idempotency_key":"k1","attachment_id":")" + numberedId(1) + R"(","attachment_revision":1)";
  std::string runId;
  {
    LiveDaemon daemon(liveDaemonOptions(serveArgs((root() / "s").string()), root() / "s.stderr"));
    ASSERT_TRUE(daemon.started());
    ASSERT_EQ(daemon.call("workflow.apply", R"("idempotency_key":"w1","record":)" +
                                                definition({step("a", ""), step("b", R"("a")")}))
                  .errorCode(),
              "ok");
    ASSERT_EQ(daemon.call("workflow_attachment.apply", attachmentParams()).errorCode(), "ok");

    // Only "a" is current because "b" waits on it.
    const Line started = daemon.call("workflow.start", startParams);
    ASSERT_EQ(started.errorCode(), "ok") << started.text;
    const json::Value* run = started.result()->find("run");
    runId = std::string(run->find("id")->asString());
    EXPECT_EQ(run->find("state")->asString(), "running");
    ASSERT_EQ(run->find("current_step_ids")->asArray().size(), 1u);
    EXPECT_EQ(run->find("current_step_ids")->asArray()[0].asString(), "a");
    EXPECT_FALSE(started.result()->find("replayed")->asBool());

    // The same key and attachment give back the same run, marked as replayed.
    const Line again = daemon.call("workflow.start", startParams);
    ASSERT_EQ(again.errorCode(), "ok") << again.text;
    EXPECT_EQ(again.result()->find("run")->find("id")->asString(), runId);
    EXPECT_TRUE(again.result()->find("replayed")->asBool());
    ::kill(daemon.pid(), SIGKILL);
  }

  // This restart must find the run that was stored before the kill.
  const ProcessResult restarted = serve(requestLine(1, "workflow.list"));
  ASSERT_TRUE(restarted.exited(0)) << restarted.err;
  const json::Value list = parse(splitLines(restarted.out).at(0));
  const auto& runs = list.find("result")->find("runs")->asArray();
  ASSERT_EQ(runs.size(), 1u) << restarted.out;
  EXPECT_EQ(runs[0].find("id")->asString(), runId);
  EXPECT_EQ(runs[0].find("state")->asString(), "running");

  // The step runs are in the state the restarted daemon wrote.
  const std::string journalText = readFile(journal());
  // The newest journal line is the document the restarted daemon wrote. The JSON follows the first
  // tab.
  const std::string newest = splitLines(journalText).back();
  const json::Value document = parse(newest.substr(newest.find('\t') + 1));
  const auto& stepRuns = document.find("workflow_step_runs")->asArray();
  ASSERT_EQ(stepRuns.size(), 2u) << newest;
  // Step runs follow definition order: "a" can run now and "b" is blocked on "a".
  for (const auto& [at, stepId, state] : {std::tuple{0, "a", "runnable"}, std::tuple{1, "b", "blocked"}}) {
    EXPECT_EQ(stepRuns[at].find("workflow_run_id")->asString(), runId);
    EXPECT_EQ(stepRuns[at].find("step_id")->asString(), stepId);
    EXPECT_EQ(stepRuns[at].find("state")->asString(), state);
  }
  expectValidStore(root() / "s");
}

}  // namespace
}  // namespace orvex::e2e
