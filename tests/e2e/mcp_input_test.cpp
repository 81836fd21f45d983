// What orvex-mcp answers to every kind of MCP input line, good and bad, in
// one process each time, so that every case also shows the process goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/mcp_fixture.h"

namespace orvex::e2e {
namespace {

// 4 MiB, 4 * 1024 * 1024 bytes: the longest input line that is still handled.
constexpr std::size_t kLineLimit = 4'194'304;
// A line that is not JSON, or is JSON but not an object or array, gets this reply with a null id.
const std::string kParseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
const std::string kPong1 = R"({"id":1,"jsonrpc":"2.0","result":{}})";

// Builds an expected error line in the serializer's member order: error, id, jsonrpc. The message
// is inserted unescaped, so only plain messages belong here.
std::string error(std::string_view id, int code, std::string_view message) {
  return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + std::string(message) +
         "\"},\"id\":" + std::string(id) + ",\"jsonrpc\":\"2.0\"}";
}

// A ping line of exactly `size` bytes (without its line feed), padded in
// params; `filler` repeats inside the padding.
std::string pingOfSize(std::size_t size, std::string_view id, std::string_view filler = "x") {
  // The line is head + pad + tail, so the pad length is size minus the two fixed parts. A longer
  // id makes the head longer and the pad shorter.
  const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) +
                           ",\"method\":\"ping\",\"params\":{\"pad\":\"";
  const std::string tail = "\"}}";
  std::string pad;
  while (pad.size() + filler.size() <= size - head.size() - tail.size()) pad += filler;
  // Whole fillers may fall short of the length, e.g. with a multi-byte filler. Topping up with 'x'
  // keeps the total exactly `size`.
  pad.append(size - head.size() - tail.size() - pad.size(), 'x');
  return head + pad + tail;
}

// Adds only expectReplies. Because that helper ends with a ping of id 1, the cases use other ids
// so the final reply stays distinguishable.
class McpInputTest : public McpFixture {
 protected:
  // Runs the lines (each given with its own ending) and expects exactly
  // `replies`, then a final ping answered: the process went on.
  void expectReplies(const std::vector<std::string>& lines, const std::vector<std::string>& replies) {
    std::string input;
    for (const std::string& l : lines) input += l;
    input += request("1", "ping");
    const ProcessResult r = runMcp(input);
    ASSERT_TRUE(r.exited(0)) << describe(r);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> expected = replies;
    expected.push_back(kPong1);
    EXPECT_EQ(replyLines(r.out), expected);
  }
};

// Lines without an id get no reply when they are well formed: resources/list,
// notifications/initialized even with id 12, notifications/cancelled and tools/list. The empty
// line and the scalars 42 and "text" are parse errors. Arrays, including [] and [1,2], are invalid
// requests with a null id. A malformed line without an id is still answered, with id null. A null,
// string or 1.5e0 id is echoed as written. Method names are case-sensitive. A trailing CR is
// ignored.
TEST_F(McpInputTest, EnvelopeAnswers) {
  expectReplies(
      {
          "\n",
          "not json\n",
          "42\n",
          "\"text\"\n",
          "[1,2]\n",
          "[]\n",
          R"({"jsonrpc":"2.0","id":7,"method":5})" "\n",
          R"({"jsonrpc":"2.0","method":5})" "\n",
          R"({"jsonrpc":"1.0","id":8,"method":"ping"})" "\n",
          R"({"id":9,"method":"ping"})" "\n",
          R"({"jsonrpc":"2.0","id":10})" "\n",
          R"({"jsonrpc":"2.0","id":11,"method":"resources/list"})" "\n",
          R"({"jsonrpc":"2.0","method":"resources/list"})" "\n",
          R"({"jsonrpc":"2.0","id":12,"method":"notifications/initialized"})" "\n",
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})" "\n",
          R"({"jsonrpc":"2.0","method":"tools/list"})" "\n",
          R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n",
          R"({"jsonrpc":"2.0","id":"abc","method":"ping"})" "\n",
          R"({"jsonrpc":"2.0","id":1.5e0,"method":"ping"})" "\n",
          R"({"jsonrpc":"2.0","id":13,"method":"PING"})" "\n",
          R"({"jsonrpc":"2.0","id":14,"method":"ping"})" "\r\n",
      },
      {
          kParseError,
          kParseError,
          kParseError,
          kParseError,
          error("null", -32600, "Invalid Request"),
          error("null", -32600, "Invalid Request"),
          error("7", -32600, "Invalid Request"),
          error("null", -32600, "Invalid Request"),
          error("8", -32600, "Invalid Request"),
          error("9", -32600, "Invalid Request"),
          error("10", -32600, "Invalid Request"),
          error("11", -32601, "Method not found"),
          R"({"id":null,"jsonrpc":"2.0","result":{}})",
          R"({"id":"abc","jsonrpc":"2.0","result":{}})",
          R"({"id":1.5e0,"jsonrpc":"2.0","result":{}})",
          error("13", -32601, "Method not found"),
          R"({"id":14,"jsonrpc":"2.0","result":{}})",
      });
}

// Missing, array or nameless params, a non-string name, and null or array arguments are protocol
// errors (-32602). An unknown tool name, matched case-sensitively, is instead a tool result
// flagged isError.
TEST_F(McpInputTest, ToolsCallParamsChecks) {
  expectReplies(
      {
          request("2", "tools/call"),
          request("3", "tools/call", "[]"),
          request("4", "tools/call", R"({"arguments":{}})"),
          request("5", "tools/call", R"({"name":5})"),
          request("6", "tools/call", R"({"name":"orvex_hosts_list","arguments":null})"),
          request("7", "tools/call", R"({"name":"orvex_hosts_list","arguments":[]})"),
          request("8", "tools/call", R"({"name":"ORVEX_HOSTS_LIST"})"),
      },
      {
          error("2", -32602, "Invalid params"),
          error("3", -32602, "Invalid params"),
          error("4", -32602, "Invalid params"),
          error("5", -32602, "Invalid params"),
          error("6", -32602, "Invalid params"),
          error("7", -32602, "Invalid params"),
          R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown Orvex tool: ORVEX_HOSTS_LIST","type":"text"}],"isError":true}})",
      });
}

// A requested version the server knows is echoed back. Anything else, whether a newer date, a
// number, no member, array params or no params, gets 2025-06-18.
TEST_F(McpInputTest, ProtocolVersionNegotiation) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
      {R"({"protocolVersion":20250326})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {R"([])", "2025-06-18"},
      {"", "2025-06-18"},
  };
  for (const auto& [params, version] : cases) {
    const ProcessResult r = runMcp(request("1", "initialize", params));
    ASSERT_TRUE(r.exited(0)) << describe(r);
    const json::Value reply = parseJson(r.out);
    const json::Value* result = reply.find("result");
    ASSERT_NE(result, nullptr) << r.out;
    EXPECT_EQ(result->find("protocolVersion")->asString(), version) << params;
    EXPECT_EQ(json::serialize(*result->find("capabilities")), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(json::serialize(*result->find("serverInfo")),
              R"({"name":"orvex","title":"Orvex","version":"1.0.0"})");
    // Only the start of the instructions is pinned, so their wording can change without breaking
    // this test.
    EXPECT_EQ(result->find("instructions")->asString().substr(0, 17), "Use Orvex tools w");
  }
}

// Invalid bytes become U+FFFD (EF BF BD) before the line is parsed, so they change strings but
// never make a line unparseable. The reply carries the replaced text.
TEST_F(McpInputTest, InvalidUtf8IsReplacedBeforeHandling) {
  expectReplies(
      {
          // The method becomes "ping" and U+FFFD: an unknown method.
          "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\xff\"}\n",
          // A truncated sequence in the id comes back as one U+FFFD.
          "{\"jsonrpc\":\"2.0\",\"id\":\"a\xe2\x82\",\"method\":\"ping\"}\n",
          // Outside any string it still makes no JSON.
          "\xc0\xaf\n",
      },
      {
          error("2", -32601, "Method not found"),
          "{\"id\":\"a\xef\xbf\xbd\",\"jsonrpc\":\"2.0\",\"result\":{}}",
          kParseError,
      });
}

TEST_F(McpInputTest, LineLengthBound) {
  expectReplies(
      {
          pingOfSize(kLineLimit, "2") + "\n",
          pingOfSize(kLineLimit + 1, "3") + "\n",
          // Within the bound as bytes, but each invalid byte becomes three.
          pingOfSize(kLineLimit - 2, "4", "\xff") + "\n",
          // The bound holds after the carriage return is taken off.
          pingOfSize(kLineLimit, "5") + "\r\n",
          pingOfSize(3 * kLineLimit, "6") + "\n",
      },
      {
          R"({"id":2,"jsonrpc":"2.0","result":{}})",
          R"({"id":5,"jsonrpc":"2.0","result":{}})",
      });
}

// The ping object is one level, so 511 brackets in params make 512 levels and are accepted. 512
// brackets make 513 and are a parse error, as are 100,000 bare or inside an object.
TEST_F(McpInputTest, NestingBound) {
  const std::string deep100k = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deepParams = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\",\"params\":" +
                                 std::string(511, '[') + std::string(511, ']') + "}";
  const std::string tooDeepParams = "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"params\":" +
                                    std::string(512, '[') + std::string(512, ']') + "}";
  expectReplies({deep100k + "\n", "{\"a\":" + deep100k + "}\n", deepParams + "\n", tooDeepParams + "\n"},
                {kParseError, kParseError, R"({"id":2,"jsonrpc":"2.0","result":{}})", kParseError});
}

// The final line lacks its line feed yet is answered, so end of input ends a line too.
TEST_F(McpInputTest, LastLineWithoutLineFeedIsHandled) {
  const ProcessResult r = runMcp(request("1", "ping") + R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  ASSERT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(replyLines(r.out),
            (std::vector<std::string>{kPong1, R"({"id":2,"jsonrpc":"2.0","result":{}})"}));
}

}  // namespace
}  // namespace orvex::e2e
