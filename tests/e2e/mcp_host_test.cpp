// orvex-mcp against the stand-in host: how tool calls are routed to the
// developer API (one connection per call, one capability per hello,
// renamed arguments, the terminal binding), what a misbehaving host makes
// of a call, and that a host of another user never sees a byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/mcp_fixture.h"

namespace orvex::e2e {
namespace {

// The exact line orvex-mcp writes for a ping with id 99. Tests send that ping last so that an
// exact match shows the process kept serving after the calls before it.
const std::string kPong = R"({"id":99,"jsonrpc":"2.0","result":{}})";

// Expected JSON in these tests is written in the member order this serializer produces, e.g.
// force, hostId, sessionId. Comparing compact text therefore checks both the content and that
// order.
std::string compact(const json::Value& v) { return json::serialize(v); }

// The JSON of a record's member, or "<absent>".
std::string member(const json::Value& record, std::string_view key) {
  // find yields null for a missing member. Turning that into "<absent>" makes a missing member a
  // readable EXPECT_EQ mismatch instead of a null dereference.
  const json::Value* v = record.find(key);
  return v != nullptr ? compact(*v) : "<absent>";
}

class McpHostTest : public McpFixture {};

// All cases run in one orvex-mcp process. The host's connection numbers can then show that each
// tool call opens its own connection and no connection is reused.
TEST_F(McpHostTest, EachToolFamilyRoutesWithItsOwnCapability) {
  StandInHost& host = startHost();
  struct Case {
    std::string tool;
    std::string arguments;
    std::string capability;
    std::string method;
    std::string params;
  };
  // Each case gives the tool's arguments, the one capability the hello must ask for, and the
  // method and params the host must receive. Snake_case arguments are renamed to camelCase. With
  // both "hostId":"old" and "host_id":"new", the renamed key wins ("new"). orvex_crews_list keeps
  // workspace_id, and unknown members pass through. A forged zuzaSessionId is replaced by the
  // shell id. A governed tool is wrapped as {"call":{tool: arguments}}.
  const std::vector<Case> cases{
      {"orvex_session_stop", R"({"host_id":"H","session_id":"S","force":true})", "sessions.manage",
       "sessions/stop", R"({"force":true,"hostId":"H","sessionId":"S"})"},
      {"orvex_workspace_spawn", R"({"directory":"/w"})", "workspaces.manage", "workspaces/spawn",
       R"({"directory":"/w"})"},
      {"orvex_sessions_list", R"({"hostId":"old","host_id":"new"})", "sessions.read", "sessions/list",
       R"({"hostId":"new"})"},
      {"orvex_hosts_list", R"({"anything":1})", "hosts.read", "hosts/list", R"({"anything":1})"},
      {"orvex_tasks_list", R"({"after_cursor":42,"limit":10,"workspace_id":"W"})",
       "orchestration.tasks.read", "orchestration/tasks/list",
       R"({"afterCursor":42,"limit":10,"workspaceId":"W"})"},
      {"orvex_crews_list", R"({"workspace_id":"W"})", "orchestration.crews.read",
       "orchestration/crews/list", R"({"workspace_id":"W"})"},
      {"orvex_workflow_runs_list", "{}", "orchestration.workflows.read",
       "orchestration/workflow-runs/list", "{}"},
      {"orvex_task_get", R"({"id":"X"})", "orchestration.tasks.read", "orchestration/tasks/get",
       R"({"id":"X"})"},
      {"orvex_approval_resolve", R"({"approval_id":"A","run_generation":2,"decision":"approved"})",
       "orchestration.approvals.resolve", "orchestration/approvals/resolve",
       R"({"approvalId":"A","decision":"approved","runGeneration":2})"},
      {"orvex_task_submit", R"({"workspace_id":"W","title":"t","zuzaSessionId":"forged"})",
       "orchestration.tasks.submit", "orchestration/tasks/submit",
       R"({"title":"t","workspaceId":"W","zuzaSessionId":")" + std::string(kShellId) + "\"}"},
      {"orvex_run_complete", R"({"run_id":"R","outcome":"succeeded","summary":"ok"})",
       "orchestration.runs.complete", "orchestration/runs/complete",
       R"({"outcome":"succeeded","runId":"R","summary":"ok","zuzaSessionId":")" + std::string(kShellId) + "\"}"},
      // A governed tool in a normal session goes the same way, on its own
      // connection.
      {"report_checkpoint", R"({"summary":"s","next_action":"n","quorum_required":65})",
       "orchestration.runtime.call", "orchestration/runtime/call",
       R"({"call":{"report_checkpoint":{"next_action":"n","quorum_required":65,"summary":"s"}}})"},
  };
  // Call ids run 1..N as strings, so reply i carries id i+1.
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    input += toolCall(std::to_string(i + 1), cases[i].tool, cases[i].arguments);
  }
  // ORVEX_SHELL_ID is set to kShellId because the submit and complete cases expect it as their
  // zuzaSessionId.
  const ProcessResult r = runMcp(input, {stateDirOf(host), "ORVEX_SHELL_ID=" + std::string(kShellId)});
  ASSERT_TRUE(r.exited(0)) << describe(r);
  const std::vector<std::string> replies = replyLines(r.out);
  ASSERT_EQ(replies.size(), cases.size());
  const std::vector<json::Value> requests = host.requests();
  // Every tool call costs the host exactly two requests, the hello and then the call itself.
  ASSERT_EQ(requests.size(), 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Records follow connection order, so case i's hello sits at 2i and its call at 2i+1.
    const json::Value& hello = requests[2 * i];
    const json::Value& call = requests[2 * i + 1];
    // Connections are numbered from 1, so the i-th call must be on connection i+1. This holds only
    // if every call gets a fresh connection.
    EXPECT_EQ(member(hello, "connection"), std::to_string(i + 1)) << c.tool;
    EXPECT_EQ(member(call, "connection"), std::to_string(i + 1)) << c.tool;
    // Request ids restart on each connection: the hello is always 1 and the call always 2.
    EXPECT_EQ(member(hello, "id"), "1");
    EXPECT_EQ(member(call, "id"), "2");
    EXPECT_EQ(member(hello, "method"), "\"api/hello\"");
    // The hello asks for exactly one capability, the one the tool's family needs, never a union of
    // them.
    EXPECT_EQ(member(*hello.find("params"), "capabilities"), "[\"" + c.capability + "\"]") << c.tool;
    EXPECT_EQ(member(call, "method"), "\"" + c.method + "\"") << c.tool;
    EXPECT_EQ(member(call, "params"), c.params) << c.tool;

    // The host echoes {method, params}: the tool result carries it as
    // structured content and as indented text that parses back to it.
    const json::Value reply = parseJson(replies[i]);
    EXPECT_EQ(member(reply, "id"), std::to_string(i + 1));
    EXPECT_EQ(toolOutcome(reply), "ok") << replies[i];
    const json::Value* structured = reply.find("result")->find("structuredContent");
    ASSERT_NE(structured, nullptr) << replies[i];
    // The host echoes {method, params}, so the structured content can be rebuilt from the case.
    EXPECT_EQ(compact(*structured), R"({"method":")" + c.method + R"(","params":)" + c.params + "}");
    EXPECT_EQ(parseJson(toolText(reply)), *structured);
    // The text is the same value pretty-printed, so it parses back to the structured content yet
    // spans several lines.
    EXPECT_NE(toolText(reply).find('\n'), std::string::npos) << "indented";
  }
}

// Four shell ids are rejected: unset, 31 characters (one short), 32 characters ending in uppercase
// 'A', and empty. Both task-tracking tools fail with the same text each time.
TEST_F(McpHostTest, TaskTrackingNeedsAValidTerminalAndOpensNoConnection) {
  StandInHost& host = startHost();
  const std::string expected =
      "Invalid Orvex response: task tracking requires an agent launched in an Orvex terminal";
  const std::vector<std::vector<std::string>> envs{
      {stateDirOf(host)},
      {stateDirOf(host), "ORVEX_SHELL_ID=" + std::string(kShellId.substr(1))},
      {stateDirOf(host), "ORVEX_SHELL_ID=" + std::string(31, 'a') + "A"},
      {stateDirOf(host), "ORVEX_SHELL_ID="},
  };
  for (const auto& env : envs) {
    const ProcessResult r = runMcp(toolCall("1", "orvex_task_submit", R"({"title":"t"})") +
                                       toolCall("2", "orvex_run_complete"),
                                   env);
    ASSERT_TRUE(r.exited(0)) << describe(r);
    const std::vector<std::string> replies = replyLines(r.out);
    ASSERT_EQ(replies.size(), 2u) << r.out;
    for (const std::string& line : replies) {
      const json::Value reply = parseJson(line);
      EXPECT_EQ(toolOutcome(reply), "failed");
      EXPECT_EQ(toolText(reply), expected);
    }
  }
  // The host logs connection events as well as requests. An empty record therefore shows the shell
  // id check happens before any connection is attempted.
  EXPECT_TRUE(host.records().empty()) << "no connection may be opened";
}

// Only hosts/list misbehaves. The second call, orvex_workspaces_list, and the final ping show that
// one bad exchange affects neither later calls nor the serving loop.
TEST_F(McpHostTest, MisbehavingHostFailsTheCallAndServingGoesOn) {
  struct Case {
    std::string behaviour;
    bool failed;
    std::string text;
    bool structured;
  };
  // Each case gives whether the first call is flagged isError, its exact text, and whether
  // structuredContent is present. An error reply becomes "Orvex API error code: message", with
  // data appended in parentheses when present. "noise" still succeeds with the echoed result.
  const std::vector<Case> cases{
      {"hang", true, "read: Connection timed out", false},
      {"close-mid", true, "Orvex closed the connection.", false},
      {"garbage", true,
       "The JSON reader refused the data: it is not a JSON object or array, is malformed, or is "
       "nested too deeply.",
       false},
      {"huge", true, "JSON-RPC record exceeds the 4 MiB limit.", false},
      {"wrong-id", true, "Invalid Orvex response: response ID did not match request", false},
      {"no-result", true, "Invalid Orvex response: missing result or error", false},
      {"error", true, R"(Orvex API error -32010: denied by stand-in ({"why":"test"}))", false},
      {"error-bare", true, "Orvex API error -32603: Unknown error", false},
      {"noise", false, "{\n  \"method\" : \"hosts/list\",\n  \"params\" : {}\n}", true},
      // A scalar or list result is a success, without structured content.
      {"result-null", false, "null", false},
      {"result-string", false, "\"done\"", false},
      {"result-number", false, "42", false},
      {"result-array", false, "[\n  1,\n  2\n]", false},
  };
  for (const Case& c : cases) {
    // A fresh host per case gives each behaviour its own folder, because startHost numbers the
    // folders.
    StandInHost& host = startHost({.behave = {"hosts/list=" + c.behaviour}});
    const ProcessResult r = runMcp(toolCall("1", "orvex_hosts_list") +
                                       toolCall("2", "orvex_workspaces_list") + request("99", "ping"),
                                   {stateDirOf(host),
                                    // Short only where the host hangs: the
                                    // others must not race a busy machine.
                                    c.behaviour == "hang" ? "ORVEX_MCP_HOST_TIMEOUT_MS=500"
                                                          : "ORVEX_MCP_HOST_TIMEOUT_MS=60000"});
    ASSERT_TRUE(r.exited(0)) << describe(r);
    // Host failures must be reported inside the tool result, never on standard error.
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> replies = replyLines(r.out);
    ASSERT_EQ(replies.size(), 3u) << c.behaviour << "\n" << r.out.substr(0, 500);
    const json::Value first = parseJson(replies[0]);
    EXPECT_EQ(toolOutcome(first), c.failed ? "failed" : "ok") << c.behaviour;
    EXPECT_EQ(toolText(first), c.text) << c.behaviour;
    // Only an object result is given structuredContent. The scalar and array cases show the text
    // alone.
    EXPECT_EQ(first.find("result")->find("structuredContent") != nullptr, c.structured) << c.behaviour;
    // The next call has its own connection and succeeds.
    const json::Value second = parseJson(replies[1]);
    EXPECT_EQ(toolOutcome(second), "ok") << c.behaviour << ": " << replies[1];
    EXPECT_EQ(replies[2], kPong);
  }
}

// Truncating the token file to 10 bytes leaves a token the host does not hold. The host refuses
// the hello with -32001, and that comes back as the tool's text.
TEST_F(McpHostTest, RefusedHelloFailsTheCall) {
  StandInHost& host = startHost();
  // Another token in the file than the one the host holds.
  ASSERT_EQ(::truncate((host.dir() + "/token").c_str(), 10), 0);
  const ProcessResult r = runMcp(toolCall("1", "orvex_hosts_list"), {stateDirOf(host)});
  ASSERT_TRUE(r.exited(0)) << describe(r);
  // Only one line is written here, so the whole output parses as that reply.
  EXPECT_EQ(toolText(parseJson(r.out)), "Orvex API error -32001: unauthorized");
}

// A host running as uid/gid 65534 is not the test user. The client checks the socket peer's owner
// before writing anything.
TEST_F(McpHostTest, HostOfAnotherUserIsRefusedBeforeAnyByte) {
  StandInHost& host = startHost({.asNobody = true});
  const std::string refused =
      "Invalid Orvex discovery metadata: socket peer is owned by a different user";
  const ProcessResult call = runMcp(toolCall("1", "orvex_hosts_list") + request("99", "ping"),
                                    {stateDirOf(host)});
  ASSERT_TRUE(call.exited(0)) << describe(call);
  const std::vector<std::string> replies = replyLines(call.out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(toolText(parseJson(replies[0])), refused);
  EXPECT_EQ(replies[1], kPong);

  // In --ping mode the same refusal is a process failure instead: exit status 1 and the message on
  // standard error, prefixed "orvex-mcp: ".
  const ProcessResult ping = runMcp("", {stateDirOf(host)}, {"--ping"});
  EXPECT_TRUE(ping.exited(1)) << describe(ping);
  EXPECT_EQ(ping.err, "orvex-mcp: " + refused + "\n");

  // The host saw not one request (its record of the connections themselves
  // may trail, since the client hangs up at once).
  EXPECT_TRUE(host.requests().empty());
}

// The first host the fixture starts lives in dir()/h0. Pointing discovery there before and after
// starting it shows nothing is cached between runs.
TEST_F(McpHostTest, DiscoveryFollowsTheHostAcrossCalls) {
  // No instance for the first call, one for the second: nothing is cached.
  const std::string stateDir = dir() + "/h0";
  const std::string first = toolCall("1", "orvex_hosts_list");
  const ProcessResult before = runMcp(first, {"ORVEX_STATE_DIR=" + stateDir});
  EXPECT_EQ(toolText(parseJson(before.out)), "No running Orvex developer API was found.");
  StandInHost& host = startHost();
  // Guards the assumption above: if startHost chose another folder, the second run would not test
  // discovery at all.
  ASSERT_EQ(host.dir(), stateDir);
  const ProcessResult after = runMcp(first, {"ORVEX_STATE_DIR=" + stateDir});
  EXPECT_EQ(toolOutcome(parseJson(after.out)), "ok") << after.out;
}

}  // namespace
}  // namespace orvex::e2e
