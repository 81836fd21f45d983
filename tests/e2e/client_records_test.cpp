// Crews, triggers and handoffs as a client sees them through the built
// daemon: stored, answered as sent, announced once per apply, refused with
// their own error codes, and kept across a restart.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/support/process.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

// Builds raw JSON-RPC apply requests for trigger, crew and handoff records and feeds them as one
// stdin stream to a single serve run of the daemon over store `s`. Each answer line is then
// compared as an exact string. Records refer to one another through fixed ids from `numberedId`,
// and accepted answers echo the record text byte for byte, so the builders also serve as the
// expected text. A second serve over the same store lists what the first one kept.
std::string idOf(int n) { return numberedId(static_cast<std::uint64_t>(n)); }

std::string trigger() {
  return R"({"id":")" + idOf(1) + R"(","workspace_id":")" + idOf(100) +
         R"(","kind":"heartbeat","enabled":true,"timeout_seconds":60,"maximum_concurrent_runs":1,)"
         R"("context_policy":"fresh","heartbeat":{"interval_seconds":30,"deterministic_jitter_seconds":5},)"
         R"("created_at_ms":1000,"updated_at_ms":2000})";
}

// `depth` fills `maximum_child_depth`: 2 is refused as invalid_crew, while 0 is accepted.
std::string crew(int depth) {
  return R"({"id":")" + idOf(2) + R"(","name":"builders","member_workspace_ids":[")" + idOf(101) +
         R"("],"maximum_concurrent_runs":2,"maximum_child_depth":)" + std::to_string(depth) +
         R"(,"exchange_budget":10,"policy_profile_id":")" + idOf(102) + R"(","enabled":true,"updated_at_ms":3000})";
}

// Only `delivery_state` varies, so the same handoff is submitted twice and then resolved.
std::string handoff(std::string_view deliveryState) {
  return R"({"id":")" + idOf(3) + R"(","parent_run_id":")" + idOf(4) + R"(","source_workspace_id":")" + idOf(100) +
         R"(","destination_workspace_id":")" + idOf(101) +
         R"(","brief":"carry on","artifact_ids":[],"environment_sharing":"reference","disposition":"offered",)"
         R"("delivery_id":"d1","delivery_state":")" +
         std::string(deliveryState) + R"(","created_at_ms":5000})";
}

// Every apply carries the same idempotency key `k`, yet the repeated trigger apply is still
// answered and announced again.
std::string apply(int id, std::string_view method, const std::string& record) {
  return requestLine(static_cast<std::uint64_t>(id), method, R"("idempotency_key":"k","record":)" + record);
}

std::string result(int id, std::string_view key, const std::string& record) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{")" + std::string(key) + R"(":)" + record +
         "}}";
}

// In these expectations `error_code` repeats the message text and `retryable` is always false.
std::string error(int id, int code, std::string_view name) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + std::string(name) + R"(","data":{"error_code":")" + std::string(name) +
         R"(","retryable":false}}})";
}

class ClientRecordsE2eTest : public DaemonE2eTest {
 protected:
  ProcessResult serve(std::string input) const {
    ProcessOptions options = daemonOptions(serveArgs("s"));
    options.stdinText = std::move(input);
    return runProcess(std::move(options));
  }
};

TEST_F(ClientRecordsE2eTest, StoredAnsweredRefusedAndKept) {
  // Eight requests in one process, so each apply is checked against the records stored by the ones
  // before it.
  const ProcessResult first = serve(
      apply(1, "trigger.apply", trigger()) + apply(2, "trigger.apply", trigger()) +
      apply(3, "crew.apply", crew(2)) + apply(4, "crew.apply", crew(0)) +
      apply(5, "handoff.submit", handoff("delivered")) + apply(6, "handoff.submit", handoff("pending")) +
      apply(7, "handoff.resolve", handoff("acknowledged")) + requestLine(8, "events.list", R"("after_cursor":0)"));
  ASSERT_TRUE(first.exited(0)) << first.err;
  const auto answers = splitLines(first.out);
  ASSERT_EQ(answers.size(), 8u) << first.out;
  EXPECT_EQ(answers[0], result(1, "trigger", trigger()));
  EXPECT_EQ(answers[1], result(2, "trigger", trigger()));
  EXPECT_EQ(answers[2], error(3, -32602, "invalid_crew"));
  EXPECT_EQ(answers[3], result(4, "crew", crew(0)));
  EXPECT_EQ(answers[4], result(5, "handoff", handoff("delivered")));
  // A pending resubmission of a handoff already delivered gets its own code, -32053.
  EXPECT_EQ(answers[5], error(6, -32053, "handoff_binding_mismatch"));
  EXPECT_EQ(answers[6], result(7, "handoff", handoff("acknowledged")));

  // One event per accepted apply, the repeated trigger included.
  auto events = json::parse(answers[7], json::ParseOptions{});
  ASSERT_TRUE(events) << answers[7];
  std::vector<std::string> summaries;
  for (const json::Value& event : events->find("result")->find("events")->asArray()) {
    summaries.emplace_back(event.find("summary")->asString());
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{"trigger definition updated", "trigger definition updated",
                                                 "crew definition updated", "handoff record updated",
                                                 "handoff record updated"}));
  // The store on disk must stay valid after a mix of accepted and refused applies.
  expectValidStore(root() / "s");

  // A fresh serve over store `s`, so these lists can come only from what the first run wrote.
  const ProcessResult second = serve(requestLine(1, "trigger.list") + requestLine(2, "crew.list"));
  ASSERT_TRUE(second.exited(0)) << second.err;
  const auto listed = splitLines(second.out);
  ASSERT_EQ(listed.size(), 2u) << second.out;
  EXPECT_EQ(listed[0], R"({"jsonrpc":"2.0","id":1,"result":{"triggers":[)" + trigger() + "]}}");
  // Only `crew(0)` is listed because `crew(2)` was refused.
  EXPECT_EQ(listed[1], R"({"jsonrpc":"2.0","id":2,"result":{"crews":[)" + crew(0) + "]}}");
}

}  // namespace
}  // namespace orvex::e2e
