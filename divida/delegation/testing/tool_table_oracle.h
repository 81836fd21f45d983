// The orchestration tool table as Python data, for tests that recompute the
// manifest's digests independently of the daemon's code: one tuple per tool
// in table order (name, manifest capability name, dotted capability name,
// input bound, output bound, signature text); every tool also needs
// orchestration_v1. Test-only.
#pragma once

namespace orvex::divida::testing {

inline constexpr const char* kToolTableOracle = R"PY(
tools = [
  ("workflow_catalog", "workflow_read", "workflow.read", 4096, 524288, "workflow_catalog:v1{maximum_records:u32}"),
  ("workflow_propose", "workflow_propose", "workflow.propose", 131072, 131072, "workflow_propose:v1{attachment_id:uuid,attachment_revision:u64,input_json:json,idempotency_key:text}"),
  ("workflow_start", "workflow_invoke", "workflow.invoke", 131072, 131072, "workflow_start:v1{attachment_id:uuid,attachment_revision:u64,input_json:json,idempotency_key:text}"),
  ("delegate_to_agent", "delegation_create", "delegation.create", 524288, 1048576, "delegate_to_agent:v1{destination_agent_id:uuid,destination_room_id:uuid,context:delegation_context,join_policy:enum,quorum_required:u32,cancellation_policy:enum,credential_policy:enum,deadline_ms:i64?,idempotency_key:text}"),
  ("await_delegations", "delegation_await", "delegation.await", 16384, 131072, "await_delegations:v1{delegation_ids:[uuid],join_policy:enum,quorum_required:u32,deadline_ms:i64?,idempotency_key:text}"),
  ("request_human_input", "human_input_request", "human_input.request", 131072, 131072, "request_human_input:v1{schema_json:json,prompt:text,options:[text],expires_at_ms:i64?,idempotency_key:text}"),
  ("publish_artifact", "artifact_publish", "artifact.publish", 131072, 131072, "publish_artifact:v1{kind:enum,title:text,summary:text?,target_path:text?,content_type:text?,byte_size:u64?,digest:sha256?,idempotency_key:text}"),
  ("report_checkpoint", "checkpoint_report", "checkpoint.report", 131072, 131072, "report_checkpoint:v1{summary:text,artifact_ids:[uuid],idempotency_key:text}"),
]
)PY";

}  // namespace orvex::divida::testing
