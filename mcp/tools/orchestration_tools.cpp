// The 23 orchestration tools: thin pass-throughs to the developer API's
// durable orchestration state. Every property schema is written out in
// full; identifiers here are plain strings, and keys carry maxLength 256
// without a minimum.
#include "mcp/tools/tool_model.h"

namespace orvex::mcp {
namespace {

using schema::integer;
using schema::text;
using schema::texts;
using schema::typed;

// Both bounds are only advertised in each list tool's `limit` property; nothing in this file
// clamps or checks a limit a caller sends.
constexpr std::int64_t kPageLimitMax = 200;
constexpr std::int64_t kPageLimitDefault = 50;

// A bare string schema with no length bound, used for the identifiers such as `task_id`, `run_id`
// and `approval_id`.
json::Value plainString() { return typed("string"); }
json::Value describedString(const char* description) {
  return typed("string", {{"description", text(description)}});
}
// Produces a string schema with only `maxLength`: for example `limitedString(256)` serialises as
// `{"maxLength":256,"type":"string"}`, because objects go out with sorted keys.
json::Value limitedString(std::int64_t maxLength) {
  return typed("string", {{"maxLength", integer(maxLength)}});
}
// Restricts a string to the listed words; for example `oneOf({"succeeded", "failed"})` gives
// `{"enum":["succeeded","failed"],"type":"string"}`.
json::Value oneOf(const std::vector<std::string>& values) {
  return typed("string", {{"enum", texts(values)}});
}
// Ties every idempotency key in this table to the header's shared bound, so changing
// `kIdempotencyKeyMaxLength` moves all of them together.
json::Value keyString() { return limitedString(kIdempotencyKeyMaxLength); }

// The page properties, and the workspace filter five list tools add.
json::Object pageProperties(bool workspaceFilter) {
  // The cursor schema's `type` is an array, so a caller may send either `"c"` or `1`, and both
  // reach the API unchanged apart from the key rename. `limit` takes 1 to 200 and states 50 as its
  // default.
  json::Object properties{
      {"after_cursor", json::Value::object({{"type", texts({"integer", "string"})},
                                            {"description", text("Opaque continuation cursor.")}})},
      {"limit", typed("integer", {{"minimum", integer(1)},
                                  {"maximum", integer(kPageLimitMax)},
                                  {"default", integer(kPageLimitDefault)}})},
  };
  // The filter is only ever an optional property: list tools pass an empty required list to
  // `objectSchema`, so `{}` is a valid call.
  if (workspaceFilter) {
    properties.emplace_back("workspace_id", describedString("Optional workspace UUID."));
  }
  return properties;
}

// A missing `orchestrationCall` marks these as plain routed tools, whose arguments become the
// params directly rather than being wrapped under `call`. With no `keys` given, every argument
// keeps its own name.
OrvexMCPToolRoute route(const char* method, const char* capability,
                        std::vector<std::pair<std::string, std::string>> keys = {}) {
  return OrvexMCPToolRoute{method, capability, std::move(keys), std::nullopt};
}

// The only key renamed here is `after_cursor` to `afterCursor`, plus `workspace_id` when the
// filter is on; `limit` has no entry and keeps its name. For example
// `{"after_cursor":"c","limit":10,"workspace_id":"W"}` becomes
// `{"afterCursor":"c","limit":10,"workspaceId":"W"}`.
OrvexMCPTool listTool(const char* name, const char* title, const char* description,
                      const char* method, const char* capability, bool workspaceFilter) {
  std::vector<std::pair<std::string, std::string>> keys{{"after_cursor", "afterCursor"}};
  // Without the filter there is no rename for `workspace_id`. If a caller sends one anyway,
  // translation passes it through under its own name, as the crews case in the test shows.
  if (workspaceFilter) keys.emplace_back("workspace_id", "workspaceId");
  return OrvexMCPTool{name, title, description, objectSchema(pageProperties(workspaceFilter), {}),
                      route(method, capability, std::move(keys))};
}

// A single required `id` with no rename, so the API receives `{"id": ...}` exactly as sent.
OrvexMCPTool itemTool(const char* name, const char* title, const char* description,
                      const char* method, const char* capability) {
  return OrvexMCPTool{name, title, description, objectSchema({{"id", plainString()}}, {"id"}),
                      route(method, capability)};
}

}  // namespace

const ToolList& orchestrationTools() {
  // Table order fixes catalog positions 5 to 27, which the catalog test checks at both ends. Any
  // argument not named in a route's key list, such as `title`, `request`, `reason`, `outcome`,
  // `summary`, `nonce`, `decision` and `actor`, reaches the API under its MCP name. On
  // `orvex_run_complete`, only `run_id` is renamed, and only the listed required properties must
  // be present.
  static const ToolList tools{
      listTool("orvex_tasks_list", "List Orvex Tasks", "List one bounded page of durable Orvex tasks.",
               "orchestration/tasks/list", "orchestration.tasks.read", true),
      itemTool("orvex_task_get", "Get Orvex Task", "Inspect one exact durable Orvex task.",
               "orchestration/tasks/get", "orchestration.tasks.read"),
      {"orvex_task_submit", "Submit Orvex Task",
       "Submit one bounded task and bind it to the current Orvex terminal.",
       objectSchema(
           {
               {"workspace_id", describedString("Exact lowercase workspace UUID.")},
               {"title", limitedString(256)},
               {"request", limitedString(65'536)},
               {"environment_kind", oneOf({"shared_project", "managed_worktree"})},
               {"timeout_seconds", typed("integer", {{"minimum", integer(1)},
                                                     {"maximum", integer(86'400)},
                                                     {"default", integer(3600)}})},
               {"idempotency_key", keyString()},
           },
           {"workspace_id", "title", "request", "environment_kind", "idempotency_key"}),
       route("orchestration/tasks/submit", "orchestration.tasks.submit",
             {{"workspace_id", "workspaceId"},
              {"environment_kind", "environmentKind"},
              {"timeout_seconds", "timeoutSeconds"},
              {"idempotency_key", "idempotencyKey"}})},
      {"orvex_task_cancel", "Cancel Orvex Task", "Cancel one exact durable task.",
       objectSchema({{"task_id", plainString()}, {"reason", limitedString(1024)}}, {"task_id"}),
       route("orchestration/tasks/cancel", "orchestration.tasks.control", {{"task_id", "taskId"}})},
      {"orvex_task_retry", "Retry Orvex Task", "Retry one exact terminal task as a new run.",
       objectSchema({{"task_id", plainString()}, {"idempotency_key", keyString()}},
                    {"task_id", "idempotency_key"}),
       route("orchestration/tasks/retry", "orchestration.tasks.control",
             {{"task_id", "taskId"}, {"idempotency_key", "idempotencyKey"}})},
      listTool("orvex_runs_list", "List Orvex Runs", "List one bounded page of Orvex run attempts.",
               "orchestration/runs/list", "orchestration.runs.read", true),
      itemTool("orvex_run_get", "Get Orvex Run", "Inspect one exact Orvex run attempt.",
               "orchestration/runs/get", "orchestration.runs.read"),
      {"orvex_run_complete", "Complete Orvex Run",
       "Report success or failure for the run attached to this terminal.",
       objectSchema({{"run_id", plainString()},
                     {"outcome", oneOf({"succeeded", "failed"})},
                     {"summary", limitedString(4096)}},
                    {"run_id", "outcome", "summary"}),
       route("orchestration/runs/complete", "orchestration.runs.complete", {{"run_id", "runId"}})},
      {"orvex_run_acknowledge", "Acknowledge Orvex Run",
       "Acknowledge attention for one exact run and workspace.",
       objectSchema({{"run_id", plainString()}, {"workspace_id", plainString()}},
                    {"run_id", "workspace_id"}),
       route("orchestration/runs/acknowledge", "orchestration.runs.acknowledge",
             {{"run_id", "runId"}, {"workspace_id", "workspaceId"}})},
      listTool("orvex_approvals_list", "List Orvex Approvals",
               "List one bounded page of exact approval requests.", "orchestration/approvals/list",
               "orchestration.approvals.read", true),
      itemTool("orvex_approval_get", "Get Orvex Approval", "Inspect one exact approval request.",
               "orchestration/approvals/get", "orchestration.approvals.read"),
      {"orvex_approval_resolve", "Resolve Orvex Approval",
       "Approve or deny one exact nonce-bound request.",
       objectSchema({{"approval_id", plainString()},
                     {"nonce", limitedString(512)},
                     {"run_generation", typed("integer", {{"minimum", integer(1)}})},
                     {"payload_digest", limitedString(512)},
                     {"decision", oneOf({"approved", "denied"})},
                     {"actor", limitedString(128)}},
                    {"approval_id", "nonce", "run_generation", "payload_digest", "decision",
                     "actor"}),
       route("orchestration/approvals/resolve", "orchestration.approvals.resolve",
             {{"approval_id", "approvalId"},
              {"run_generation", "runGeneration"},
              {"payload_digest", "payloadDigest"}})},
      listTool("orvex_artifacts_list", "List Orvex Artifacts", "List bounded artifact metadata.",
               "orchestration/artifacts/list", "orchestration.artifacts.read", true),
      itemTool("orvex_artifact_inspect", "Inspect Orvex Artifact",
               "Inspect one artifact's metadata and bounded preview.",
               "orchestration/artifacts/inspect", "orchestration.artifacts.read"),
      listTool("orvex_triggers_list", "List Orvex Triggers", "List one bounded page of trigger state.",
               "orchestration/triggers/list", "orchestration.triggers.read", true),
      itemTool("orvex_trigger_get", "Get Orvex Trigger", "Inspect one exact trigger.",
               "orchestration/triggers/get", "orchestration.triggers.read"),
      listTool("orvex_crews_list", "List Orvex Crews", "List one bounded page of crew definitions.",
               "orchestration/crews/list", "orchestration.crews.read", false),
      itemTool("orvex_crew_get", "Get Orvex Crew", "Inspect one exact crew.",
               "orchestration/crews/get", "orchestration.crews.read"),
      listTool("orvex_workflows_list", "List Orvex Workflows",
               "List one bounded page of declarative workflows.", "orchestration/workflows/list",
               "orchestration.workflows.read", false),
      itemTool("orvex_workflow_get", "Get Orvex Workflow", "Inspect one exact workflow definition.",
               "orchestration/workflows/get", "orchestration.workflows.read"),
      {"orvex_workflow_start", "Start Orvex Workflow", "Start one exact immutable workflow revision.",
       objectSchema({{"definition_id", plainString()},
                     {"definition_revision", typed("integer", {{"minimum", integer(1)}})},
                     {"run_id", plainString()},
                     {"idempotency_key", keyString()}},
                    {"definition_id", "definition_revision", "run_id", "idempotency_key"}),
       route("orchestration/workflows/start", "orchestration.workflows.start",
             {{"definition_id", "definitionId"},
              {"definition_revision", "definitionRevision"},
              {"run_id", "runId"},
              {"idempotency_key", "idempotencyKey"}})},
      listTool("orvex_workflow_runs_list", "List Orvex Workflow Runs",
               "List one bounded page of workflow runs.", "orchestration/workflow-runs/list",
               "orchestration.workflows.read", false),
      itemTool("orvex_workflow_run_get", "Get Orvex Workflow Run", "Inspect one exact workflow run.",
               "orchestration/workflow-runs/get", "orchestration.workflows.read"),
  };
  // The reference points at a function-local static, so it stays valid for the life of the
  // program; `toolCatalog` copies from it once.
  return tools;
}

}  // namespace orvex::mcp
