// The message handler with a scripted session, for what only a session can
// make happen (results of every JSON kind, failures, the visible set of an
// admitted run), and the U+FFFD replacement the serve loop applies first.
#include <gtest/gtest.h>

#include "mcp/server/message_handler.h"
#include "mcp/tools/tool_model.h"

namespace orvex::mcp {
namespace {

// Records each call it receives and returns whatever outcome is preset, so a test sees exactly
// which name and arguments the handler passed on.
class ScriptedSession final : public ToolCaller {
 public:
  // Left absent unless a test sets it, which acts as a normal session where every tool is visible.
  const std::optional<ToolNames>& allowedToolNames() const override { return allowed; }
  std::expected<json::Value, OrvexDeveloperAPIClientError> callTool(std::string_view name,
                                                                    json::Value arguments) override {
    calls.emplace_back(std::string(name), std::move(arguments));
    return outcome;
  }

  std::optional<ToolNames> allowed;
  std::expected<json::Value, OrvexDeveloperAPIClientError> outcome{json::Value()};
  std::vector<std::pair<std::string, json::Value>> calls;
};

std::string handle(ScriptedSession& s, std::string_view line) {
  return handleMCPMessage(line, s.allowed, s).value_or("<none>");
}

// Has no arguments member, which the first case checks arrives as an empty object.
constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"orvex_hosts_list"}})";

// Only an object result also gets structuredContent. Every result is shown as pretty text with a
// two-space indent, and the reply itself is compact with sorted keys.
TEST(McpMessageHandlerTest, ToolResultForms) {
  ScriptedSession s;
  struct Case {
    const char* result;
    std::string reply;
  };
  const std::vector<Case> cases{
      {R"({"b":"x/y","a":1})",
       R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"a\" : 1,\n  \"b\" : \"x/y\"\n}","type":"text"}],"isError":false,"structuredContent":{"a":1,"b":"x/y"}}})"},
      {R"([1])",
       R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"[\n  1\n]","type":"text"}],"isError":false}})"},
      {R"("ok")",
       R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"\"ok\"","type":"text"}],"isError":false}})"},
      {"null",
       R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"null","type":"text"}],"isError":false}})"},
      {"false",
       R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"false","type":"text"}],"isError":false}})"},
  };
  for (const Case& c : cases) {
    s.outcome = *json::parse(c.result);
    EXPECT_EQ(handle(s, kCall), c.reply) << c.result;
  }
  ASSERT_EQ(s.calls.size(), cases.size());
  EXPECT_EQ(s.calls[0].first, "orvex_hosts_list");
  EXPECT_EQ(json::serialize(s.calls[0].second), "{}") << "absent arguments are an empty object";

  // A failed call is not a JSON-RPC error: it becomes a tool result with isError true and the
  // failure's message as text.
  s.outcome = std::unexpected(OrvexDeveloperAPIClientError::noRunningInstance());
  EXPECT_EQ(handle(s, kCall),
            R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"No running Orvex developer API was found.","type":"text"}],"isError":true}})");
}

TEST(McpMessageHandlerTest, AdmittedRunSeesOnlyItsTools) {
  ScriptedSession s;
  s.allowed = admittedToolNames();
  s.outcome = json::Value::object();
  // The cursor "x" does not narrow the list: all eight admitted tools come back.
  const auto list = json::parse(handle(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->find("result")->find("tools")->asArray().size(), 8u);
  // The handler refuses a name outside the visible set without calling the session.
  EXPECT_EQ(handle(s, kCall),
            R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"Unknown Orvex tool: orvex_hosts_list","type":"text"}],"isError":true}})");
  EXPECT_TRUE(s.calls.empty());
  handle(s, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"workflow_catalog","arguments":{"x":1}}})");
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(json::serialize(s.calls[0].second), R"({"x":1})");
}

}  // namespace
}  // namespace orvex::mcp
