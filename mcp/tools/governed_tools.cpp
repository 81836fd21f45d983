// The eight governed tools of an admitted run. Their calls are not
// interpreted here: every one goes as `orchestration/runtime/call` with the
// params {"call": {<tool name>: <arguments as given>}}, and the daemon
// behind the host's relay validates it against the run.
#include "mcp/tools/tool_model.h"

namespace orvex::mcp {
namespace {

using schema::flag;
using schema::integer;
using schema::text;
using schema::texts;
using schema::typed;

// These bounds appear only in the advertised schemas. The arguments are forwarded as given, so
// nothing in this process enforces them.
constexpr std::int64_t kCatalogRecordsMax = 100;
constexpr std::int64_t kQuorumMax = 64;
constexpr std::int64_t kOptionsMax = 16;
constexpr std::int64_t kOptionLength = 1024;
constexpr std::int64_t kTargetPathLength = 4096;
// 64 × 1024 × 1024 = 67,108,864 bytes, the largest byte_size a published artifact may declare.
constexpr std::int64_t kArtifactBytesMax = 64 * 1024 * 1024;
constexpr std::int64_t kShortTextLength = 256;

// Sets a minimum only, with no maximum and no default; it is used for revisions, deadlines and
// expiry times.
json::Value atLeast(std::int64_t minimum) {
  return typed("integer", {{"minimum", integer(minimum)}});
}
json::Value described(const char* type, const char* description) {
  return typed(type, {{"description", text(description)}});
}
// Shared by delegate_to_agent and await_delegations, so both tools advertise the same four join
// policies.
json::Value joinPolicy() {
  return typed("string", {{"enum", texts({"all", "any", "quorum", "fire_and_forget"})}});
}
// Ranges from 0 to 64 and defaults to 0.
json::Value quorumRequired() {
  return typed("integer",
               {{"minimum", integer(0)}, {"maximum", integer(kQuorumMax)}, {"default", integer(0)}});
}
// A nested object always has its `required` key, unlike objectSchema.
json::Value nestedObject(json::Object properties, const std::vector<std::string>& required) {
  // additionalProperties false means the advertised schema lists every key an inner object may
  // have.
  return json::Value::object({{"type", text("object")},
                              {"properties", json::Value::object(std::move(properties))},
                              {"required", texts(required)},
                              {"additionalProperties", flag(false)}});
}

// The route's capability string must equal kRuntimeCallCapability, because callTool refuses any
// admitted call whose route asks for another. The empty key table means no renaming. Giving the
// tool's own name as the orchestration call makes translateToolCall wrap the arguments under that
// name.
OrvexMCPTool governed(const char* name, const char* title, const char* description,
                      json::Value inputSchema) {
  return OrvexMCPTool{name, title, description, std::move(inputSchema),
                      OrvexMCPToolRoute{"orchestration/runtime/call", "orchestration.runtime.call",
                                        {}, std::string(name)}};
}

// Shared by workflow_propose and workflow_start: both need the attachment, a revision of at least
// 1, inputs and an idempotency key.
json::Value workflowInvocationSchema() {
  return objectSchema(
      {{"attachment_id", uuidStringSchema("Exact workflow attachment UUID.")},
       {"attachment_revision", atLeast(1)},
       {"inputs", described("object", "Inputs validated against the attachment schema.")},
       {"idempotency_key", idempotencyKeySchema()}},
      {"attachment_id", "attachment_revision", "inputs", "idempotency_key"});
}

}  // namespace

// Eight entries, all built through governed, so every one carries the runtime route.
const ToolList& admittedRunTools() {
  // Notable limits: workflow_catalog's maximum_records runs from 1 to 100 and defaults to 100. A
  // delegation's destination needs both agent_id and room_id. Human-input options number from 1 to
  // 16, must be unique and may each be up to 1024 characters. An artifact reference needs only its
  // kind, and a digest must be 64 lowercase hex characters. Artifact metadata needs a title of at
  // most 256 characters. The list of required keys differs from tool to tool, but each tool
  // requires idempotency_key.
  static const ToolList tools{
      governed("workflow_catalog", "List Authorized Workflows",
               "List the bounded exact workflow attachments authorized for this run.",
               objectSchema({{"maximum_records",
                              typed("integer", {{"minimum", integer(1)},
                                                {"maximum", integer(kCatalogRecordsMax)},
                                                {"default", integer(kCatalogRecordsMax)}})}},
                            {})),
      governed("workflow_propose", "Propose Authorized Workflow",
               "Propose one exact workflow attachment revision for durable user approval through "
               "divida.",
               workflowInvocationSchema()),
      governed("workflow_start", "Start Authorized Workflow",
               "Request one exact authorized workflow attachment revision through divida.",
               workflowInvocationSchema()),
      governed(
          "delegate_to_agent", "Delegate to Authorized Agent",
          "Request one bounded specialist delegation. Divida validates the destination, "
          "artifacts, credentials, workspace, depth, and policy ceiling.",
          objectSchema(
              {{"destination",
                nestedObject({{"agent_id", uuidStringSchema("Requested destination agent UUID.")},
                              {"room_id", uuidStringSchema("Requested destination room UUID.")}},
                             {"agent_id", "room_id"})},
               {"brief", boundedStringSchema("Bounded specialist objective.")},
               {"acceptance_criteria", boundedStringArraySchema()},
               {"artifacts", uuidArraySchema(0)},
               {"parent_summary", boundedStringSchema("Optional compact parent context.")},
               {"constraints", boundedStringArraySchema()},
               {"requested_output_contract", boundedStringSchema("Optional bounded output contract.")},
               {"join_policy", joinPolicy()},
               {"quorum_required", quorumRequired()},
               {"deadline_ms", atLeast(0)},
               {"idempotency_key", idempotencyKeySchema()}},
              {"destination", "brief", "join_policy", "idempotency_key"})),
      governed("await_delegations", "Await Delegations",
               "Create one durable subscription-backed delegation join; this is not a polling "
               "operation.",
               objectSchema({{"ids", uuidArraySchema(1)},
                             {"join_policy", joinPolicy()},
                             {"quorum_required", quorumRequired()},
                             {"deadline_ms", atLeast(0)},
                             {"idempotency_key", idempotencyKeySchema()}},
                            {"ids", "join_policy", "idempotency_key"})),
      governed(
          "request_human_input", "Request Human Input",
          "Create one typed, durable human-input request bound to this exact run generation and "
          "runtime session.",
          objectSchema(
              {{"schema", described("object", "Bounded JSON response schema.")},
               {"prompt", boundedStringSchema("Question shown to the human.")},
               {"options",
                typed("array", {{"items", typed("string", {{"maxLength", integer(kOptionLength)}})},
                                {"minItems", integer(1)},
                                {"maxItems", integer(kOptionsMax)},
                                {"uniqueItems", flag(true)}})},
               {"expires_at_ms", atLeast(0)},
               {"idempotency_key", idempotencyKeySchema()}},
              {"schema", "prompt", "options", "idempotency_key"})),
      governed(
          "publish_artifact", "Publish Run Artifact",
          "Publish bounded artifact evidence under this exact run; divida remains the artifact "
          "authority.",
          objectSchema(
              {{"reference",
                nestedObject(
                    {{"kind", typed("string", {{"enum", texts({"summary", "file", "git_diff",
                                                               "test_result", "log_excerpt",
                                                               "link"})}})},
                     {"target_path", typed("string", {{"maxLength", integer(kTargetPathLength)}})},
                     {"byte_size", typed("integer", {{"minimum", integer(0)},
                                                     {"maximum", integer(kArtifactBytesMax)}})},
                     {"digest", typed("string", {{"pattern", text("^[0-9a-f]{64}$")}})}},
                    {"kind"})},
               {"metadata",
                nestedObject(
                    {{"title", typed("string", {{"maxLength", integer(kShortTextLength)}})},
                     {"summary", boundedStringSchema("Optional artifact summary.")},
                     {"content_type", typed("string", {{"maxLength", integer(kShortTextLength)}})}},
                    {"title"})},
               {"idempotency_key", idempotencyKeySchema()}},
              {"reference", "metadata", "idempotency_key"})),
      governed("report_checkpoint", "Report Run Checkpoint",
               "Record one bounded durable checkpoint and explicit next action for this run.",
               objectSchema({{"summary", boundedStringSchema("Completed work and current state.")},
                             {"next_action", boundedStringSchema("The next concrete action.")},
                             {"artifacts", uuidArraySchema(0)},
                             {"idempotency_key", idempotencyKeySchema()}},
                            {"summary", "next_action", "idempotency_key"})),
  };
  // The same static list is returned on every call, so references to it stay valid for the life of
  // the process.
  return tools;
}

}  // namespace orvex::mcp
