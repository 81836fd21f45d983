// orvex-mcp in a run the daemon admitted: the runtime variables name the
// runtime socket and its capability; only the eight governed tools exist
// and their calls travel on one kept connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/mcp_fixture.h"

namespace orvex::e2e {
namespace {

// The tool names tools/list must return, in this order: the test compares the names as a whole
// vector, so an extra tool, a missing one or a different order all fail.
const std::vector<std::string> kGoverned{"workflow_catalog",    "workflow_propose",  "workflow_start",
                                         "delegate_to_agent",   "await_delegations", "request_human_input",
                                         "publish_artifact",    "report_checkpoint"};

class McpAdmittedTest : public McpFixture {};

// All six requests go on standard input at once and six replies come back. The host sees only
// three requests, though: the hello and the two governed calls. orvex-mcp answers the two unknown
// names itself.
TEST_F(McpAdmittedTest, ListsOnlyGovernedToolsAndCallsOnTheKeptConnection) {
  StandInHost& host = startHost({.runtime = true});
  const std::string input =
      request("1", "initialize") + request("2", "tools/list") +
      toolCall("3", "workflow_catalog") +
      toolCall("4", "report_checkpoint", R"({"summary":"s","next_action":"n","idempotency_key":"k"})") +
      toolCall("5", "orvex_tasks_list") + toolCall("6", "orvex_hosts_list");
  const ProcessResult r = runMcp(input, admittedEnv(host));
  ASSERT_TRUE(r.exited(0)) << describe(r);
  const std::vector<std::string> replies = replyLines(r.out);
  ASSERT_EQ(replies.size(), 6u) << r.out;

  const json::Value init = parseJson(replies[0]);
  // Only the first 39 characters of the instructions are compared, so the rest of the text may
  // change freely.
  EXPECT_EQ(init.find("result")->find("instructions")->asString().substr(0, 39),
            "Use only the governed Orvex orchestrati");
  std::vector<std::string> listed;
  const json::Value list = parseJson(replies[1]);
  for (const json::Value& tool : list.find("result")->find("tools")->asArray()) {
    listed.push_back(tool.find("name")->asString());
  }
  EXPECT_EQ(listed, kGoverned);

  const json::Value catalog = parseJson(replies[2]);
  EXPECT_EQ(toolOutcome(catalog), "ok") << replies[2];
  EXPECT_EQ(toolText(parseJson(replies[4])), "Unknown Orvex tool: orvex_tasks_list");
  EXPECT_EQ(toolText(parseJson(replies[5])), "Unknown Orvex tool: orvex_hosts_list");

  // All three host requests carry connection 1, which shows the calls share one kept connection.
  // Their ids 1, 2 and 3 are orvex-mcp's own, not the client's 3 and 4, and the hello comes first
  // with the capability as its token.
  const std::vector<json::Value> requests = host.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(json::serialize(requests[0]),
            R"({"connection":1,"id":1,"method":"api/hello","params":{"capabilities":["orchestration.runtime.call"],"token":")" +
                std::string(kCapability) + "\"}}");
  EXPECT_EQ(json::serialize(requests[1]),
            R"({"connection":1,"id":2,"method":"orchestration/runtime/call","params":{"call":{"workflow_catalog":{}}}})");
  // The checkpoint arguments come nested under the tool's name, with their keys sorted rather than
  // in the order the call sent them.
  EXPECT_EQ(json::serialize(requests[2]),
            R"({"connection":1,"id":3,"method":"orchestration/runtime/call","params":{"call":{"report_checkpoint":{"idempotency_key":"k","next_action":"n","summary":"s"}}}})");
}

// The first host expects a different token, so the hello gets error -32001 and orvex-mcp exits 1
// without answering the waiting ping. The second host runs as another user, and its socket is
// refused before anything is sent, as the empty request log shows.
TEST_F(McpAdmittedTest, RefusedOrForeignRuntimeSocketEndsStartUp) {
  StandInHost& wrongToken = startHost({.runtime = true, .runtimeToken = std::string(64, 'f')});
  const ProcessResult refused = runMcp(request("1", "ping"), admittedEnv(wrongToken));
  EXPECT_TRUE(refused.exited(1)) << describe(refused);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "orvex-mcp: Orvex API error -32001: unauthorized\n");

  StandInHost& foreign = startHost({.runtime = true, .asNobody = true});
  const ProcessResult other = runMcp(request("1", "ping"), admittedEnv(foreign));
  EXPECT_TRUE(other.exited(1)) << describe(other);
  EXPECT_EQ(other.err,
            "orvex-mcp: Invalid Orvex discovery metadata: socket peer is owned by a different user\n");
  EXPECT_TRUE(foreign.requests().empty()) << "the capability must never reach another user";
}

// The host's slow answer outlasts the 2000 ms limit, so the first call fails with a read timeout.
// The second reply must hold delegation_ids, which is the second call's own answer. Had the first
// call's late answer been taken as the second's reply, that text would be missing.
TEST_F(McpAdmittedTest, LateAnswerOfATimedOutCallIsSkipped) {
  StandInHost& host = startHost(
      {.runtime = true, .behave = {"orchestration/runtime/call=slow:3000"}, .once = true});
  const ProcessResult r = runMcp(toolCall("1", "workflow_catalog") +
                                     toolCall("2", "await_delegations", R"({"ids":[]})"),
                                 [&] {
                                   auto env = admittedEnv(host);
                                   env.push_back("ORVEX_MCP_HOST_TIMEOUT_MS=2000");
                                   return env;
                                 }());
  ASSERT_TRUE(r.exited(0)) << describe(r);
  const std::vector<std::string> replies = replyLines(r.out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(toolText(parseJson(replies[0])), "read: Connection timed out");
  const json::Value second = parseJson(replies[1]);
  EXPECT_EQ(toolOutcome(second), "ok") << replies[1];
  // The relay's answer for the second call, not the first's late one.
  EXPECT_NE(toolText(second).find("delegation_ids"), std::string::npos) << replies[1];
}

// The host closes the runtime connection in the middle of the first call. The later tool call
// fails as well, while the local ping still gets its empty result and the run exits 0.
TEST_F(McpAdmittedTest, LostRuntimeConnectionFailsEveryLaterCall) {
  StandInHost& host = startHost(
      {.runtime = true, .behave = {"orchestration/runtime/call=close-mid"}, .once = true});
  const ProcessResult r = runMcp(toolCall("1", "workflow_catalog") + toolCall("2", "workflow_catalog") +
                                     request("99", "ping"),
                                 admittedEnv(host));
  ASSERT_TRUE(r.exited(0)) << describe(r);
  const std::vector<std::string> replies = replyLines(r.out);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(toolText(parseJson(replies[0])), "Orvex closed the connection.");
  EXPECT_EQ(toolOutcome(parseJson(replies[1])), "failed");
  EXPECT_EQ(replies[2], R"({"id":99,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
}  // namespace orvex::e2e
