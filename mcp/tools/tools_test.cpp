// The catalog's shape and the argument translations. The exact schemas are
// checked against a catalog written from the tool tables by the SDK client
// suite; here: positions, builders' edge cases and every translation rule.
#include <gtest/gtest.h>

#include <set>

#include "mcp/devapi/wire_json.h"
#include "mcp/session/tool_session.h"
#include "mcp/tools/application_tools.h"
#include "mcp/tools/tool_model.h"

namespace orvex::mcp {
namespace {

// The parse result is dereferenced without a check, so every literal passed here must be valid
// JSON.
json::Value parsed(const char* text) { return *json::parse(text); }

// The checked indices mark the boundaries of the three parts: 0 is the first application tool, 5
// and 27 are the first and last orchestration tools, and 28 to 35 are the governed tools.
TEST(McpCatalogTest, PositionsAndParts) {
  const ToolList& all = toolCatalog();
  ASSERT_EQ(all.size(), 36u);
  EXPECT_EQ(all[0].name, "orvex_hosts_list");
  EXPECT_EQ(all[5].name, "orvex_tasks_list");
  EXPECT_EQ(all[27].name, "orvex_workflow_run_get");
  EXPECT_EQ(all[28].name, "workflow_catalog");
  EXPECT_EQ(all[35].name, "report_checkpoint");
  std::set<std::string> names;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(names.insert(all[i].name).second) << all[i].name;
    // A route is present exactly for indices 5 and above; the five application tools at 0 to 4
    // have none.
    EXPECT_EQ(all[i].route.has_value(), i >= 5) << all[i].name;
    // Each governed tool names its own call, shares one runtime capability and renames no
    // arguments.
    if (i >= 28) {
      EXPECT_EQ(all[i].route->orchestrationCall, all[i].name);
      EXPECT_EQ(all[i].route->capability, kRuntimeCallCapability);
      EXPECT_TRUE(all[i].route->argumentKeys.empty());
    } else if (i >= 5) {
      EXPECT_FALSE(all[i].route->orchestrationCall);
    }
    // The list entry holds these four keys and nothing of the route.
    const json::Value entry = listEntry(all[i]);
    // Exactly four members confirms that nothing from the route leaks into the list entry.
    EXPECT_EQ(entry.asObject().size(), 4u);
  }
  EXPECT_EQ(admittedToolNames().size(), 8u);
  // Name lookup is case-sensitive, so a capitalised spelling of an existing tool finds nothing.
  EXPECT_EQ(findTool("Orvex_Hosts_List"), nullptr);
}

// `compactJson` writes keys in sorted order, so the expected strings are alphabetical whatever
// order the builders set members in.
TEST(McpCatalogTest, SchemaBuilders) {
  EXPECT_EQ(compactJson(objectSchema({}, {})),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(compactJson(uuidArraySchema(0)),
            R"({"items":{"description":"Canonical UUID.","pattern":"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$","type":"string"},"maxItems":64,"minItems":0,"type":"array","uniqueItems":true})");
  EXPECT_EQ(compactJson(idempotencyKeySchema()), R"({"maxLength":256,"minLength":1,"type":"string"})");
  EXPECT_EQ(compactJson(boundedStringArraySchema()),
            R"({"items":{"maxLength":16384,"type":"string"},"maxItems":64,"type":"array","uniqueItems":true})");
}

TEST(McpTranslationTest, ApplicationToolArguments) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* params;
  };
  // Snake-case keys become camelCase, and unknown keys such as `x` survive. When both `hostId` and
  // `host_id` are sent, the renamed `host_id` value `"new"` wins. `orvex_hosts_list` renames
  // nothing, so its `host_id` stays as sent.
  const std::vector<Case> cases{
      {"orvex_session_stop", R"({"host_id":"H","session_id":"S","force":true})",
       R"({"force":true,"hostId":"H","sessionId":"S"})"},
      {"orvex_workspace_spawn", R"({"directory":"/d"})", R"({"directory":"/d"})"},
      {"orvex_workspace_spawn", R"({"parent_id":"P","create_worktree":false,"x":1})",
       R"({"createWorktree":false,"parentId":"P","x":1})"},
      {"orvex_sessions_list", R"({"hostId":"old"})", R"({"hostId":"old"})"},
      {"orvex_sessions_list", R"({"hostId":"old","host_id":"new"})", R"({"hostId":"new"})"},
      {"orvex_sessions_list", R"({})", R"({})"},
      {"orvex_hosts_list", R"({"host_id":"H"})", R"({"host_id":"H"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compactJson(appToolArguments(c.tool, parsed(c.arguments))), c.params) << c.tool;
  }
  EXPECT_EQ(appToolRoutes().size(), 5u);
  EXPECT_EQ(appToolRoutes().at("orvex_session_stop").capability, "sessions.manage");
}

TEST(McpTranslationTest, RoutedToolCalls) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* method;
    const char* capability;
    const char* params;
  };
  // The crews list has no workspace filter, so `workspace_id` passes unrenamed while
  // `after_cursor` still becomes `afterCursor`. Governed tools all use method
  // `orchestration/runtime/call` and nest their arguments, unchanged, under `call.<tool name>`.
  const std::vector<Case> cases{
      {"orvex_tasks_list", R"({"after_cursor":"c","limit":10,"workspace_id":"W"})",
       "orchestration/tasks/list", "orchestration.tasks.read",
       R"({"afterCursor":"c","limit":10,"workspaceId":"W"})"},
      {"orvex_tasks_list", R"({})", "orchestration/tasks/list", "orchestration.tasks.read", R"({})"},
      {"orvex_crews_list", R"({"workspace_id":"W","after_cursor":1})", "orchestration/crews/list",
       "orchestration.crews.read", R"({"afterCursor":1,"workspace_id":"W"})"},
      {"orvex_task_retry", R"({"task_id":"T","idempotency_key":"K"})", "orchestration/tasks/retry",
       "orchestration.tasks.control", R"({"idempotencyKey":"K","taskId":"T"})"},
      {"orvex_workflow_start", R"({"definition_id":"D","definition_revision":3,"run_id":"R","idempotency_key":"K"})",
       "orchestration/workflows/start", "orchestration.workflows.start",
       R"({"definitionId":"D","definitionRevision":3,"idempotencyKey":"K","runId":"R"})"},
      {"orvex_run_acknowledge", R"({"run_id":"R","workspace_id":"W"})", "orchestration/runs/acknowledge",
       "orchestration.runs.acknowledge", R"({"runId":"R","workspaceId":"W"})"},
      {"workflow_catalog", R"({})", "orchestration/runtime/call", "orchestration.runtime.call",
       R"({"call":{"workflow_catalog":{}}})"},
      {"await_delegations", R"({"ids":["a"],"quorum_required":65})", "orchestration/runtime/call",
       "orchestration.runtime.call", R"({"call":{"await_delegations":{"ids":["a"],"quorum_required":65}}})"},
  };
  for (const Case& c : cases) {
    auto call = translateToolCall(c.tool, parsed(c.arguments));
    ASSERT_TRUE(call) << c.tool;
    EXPECT_EQ(call->method, c.method);
    EXPECT_EQ(call->capability, c.capability);
    EXPECT_EQ(compactJson(call->params), c.params) << c.tool;
  }
  // An application tool has no route and an unknown name has no tool, so both return no call.
  EXPECT_FALSE(translateToolCall("orvex_hosts_list", parsed("{}"))) << "no route";
  EXPECT_FALSE(translateToolCall("nothing", parsed("{}")));
}

}  // namespace
}  // namespace orvex::mcp
