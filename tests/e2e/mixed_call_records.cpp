/*
 * Builds the JSON texts of test records and requests by joining strings. q quotes a text through
 * the JSON writer, obj and arr join value texts that are already encoded, withMember appends a
 * member to an encoded object, and membersOf strips the outer braces. The record builders nest
 * these helpers with fixed field values and ids from numberedId ranges. AdmittedRun's methods
 * compose the submit, binding, bind and attach params of one run from ids derived from its k. The
 * answer to bind fills bindingDigest, which fence and attachParams then carry, so bind must be
 * answered before a fence is complete.
 */
#include "tests/e2e/mixed_call_records.h"

#include "common/json/writer.h"

namespace orvex::e2e::mixed {

// Quoting goes through json::appendQuoted, so any escaping follows that writer. obj uses this for
// keys only; values are passed in already encoded.
std::string q(std::string_view text) {
  std::string out;
  json::appendQuoted(out, text);
  return out;
}

// Keys are quoted but values are inserted verbatim, so each value must already be JSON: q("x") for
// a text, "1" for a number, another obj for an object. Once anything follows "{", out.size()
// exceeds 1, which is how the first member escapes a leading comma. Example:
// {{"a","1"},{"b",q("x")}} gives {"a":1,"b":"x"}. An empty list gives "{}". Members keep their
// given order, and a repeated key is written twice.
std::string obj(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    out += q(key) + ":" + value;
  }
  return out + "}";
}

// Uses the same size test as obj to place commas. Items are inserted verbatim, and an empty vector
// gives "[]".
std::string arr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + "]";
}

// Quotes each item and then joins them, so {"a","b"} becomes ["a","b"].
std::string texts(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& item : items) quoted.push_back(q(item));
  return arr(quoted);
}

// Drops the closing brace, appends the member, and closes the object again. A comma is added only
// when something besides "{" is left. So "{}" becomes {"k":v}, and {"a":1} becomes {"a":1,"k":v}.
// The object must end in "}", and pop_back needs a non-empty string.
std::string withMember(std::string object, std::string_view key, std::string_view value) {
  object.pop_back();
  return object + (object.size() > 1 ? "," : "") + q(key) + ":" + std::string(value) + "}";
}

// Cuts off the first and last character without checking that they are braces. {"a":1} gives
// "a":1, and "{}" or anything shorter gives an empty text.
std::string membersOf(std::string_view object) {
  return object.size() < 2 ? std::string() : std::string(object.substr(1, object.size() - 2));
}

// A workflow definition whose steps depend on shape. Delegating has a delegate step followed by an
// approval that depends on it. AgentStep has a single run_agent step "a". RepeatedStepIds has two
// run_agent steps that both use the id "a" and differ only in title.
std::string workflowDefinition(const std::string& id, std::uint64_t revision, StepShape shape,
                               std::uint32_t concurrentRuns) {
  std::string steps;
  switch (shape) {
    // The review step's depends_on is built from kDelegateStep, the same constant as this step's
    // id. Renaming either one keeps the dependency intact.
    case StepShape::Delegating:
      steps = arr({obj({{"id", q(kDelegateStep)},
                        {"kind", q("delegate_to_agent")},
                        {"depends_on", "[]"},
                        {"title", q("hand over")},
                        {"maximum_attempts", "1"},
                        {"destination_agent_id", q(kDelegate)},
                        {"destination_room_id", q(kDelegateRoom)},
                        {"join_policy", q("all")}}),
                   obj({{"id", q("review")},
                        {"kind", q("approval")},
                        {"depends_on", texts({std::string(kDelegateStep)})},
                        {"title", q("review")},
                        {"maximum_attempts", "1"}})});
      break;
    case StepShape::AgentStep:
      steps = arr({obj({{"id", q("a")},
                        {"kind", q("run_agent")},
                        {"depends_on", "[]"},
                        {"title", q("do a")},
                        {"maximum_attempts", "1"}})});
      break;
    case StepShape::RepeatedStepIds:
      steps = arr({obj({{"id", q("a")},
                        {"kind", q("run_agent")},
                        {"depends_on", "[]"},
                        {"title", q("do a")},
                        {"maximum_attempts", "1"}}),
                   obj({{"id", q("a")},
                        {"kind", q("run_agent")},
                        {"depends_on", "[]"},
                        {"title", q("do a again")},
                        {"maximum_attempts", "1"}})});
      break;
  }
  // revision and concurrentRuns are written as bare JSON numbers. Timeout and update time are
  // fixed.
  return obj({{"id", q(id)},
              {"revision", std::to_string(revision)},
              {"name", q("flow")},
              {"steps", steps},
              {"maximum_concurrent_runs", std::to_string(concurrentRuns)},
              {"timeout_seconds", "3600"},
              {"updated_at_ms", "1000"}});
}

// The attachment always offers the definition to kAgent at agent revision 2, the same agent and
// revision that submitParams and bindParams name. Its delegate and room lists hold only kDelegate
// and kDelegateRoom, the destination of submitParams' delegation grant. The schema digest is a
// fixed 64-character text. enabled becomes a JSON literal, not a quoted text.
std::string workflowAttachment(const AttachmentShape& a) {
  return obj({{"id", q(a.id)},
              {"revision", std::to_string(a.revision)},
              {"agent_definition_id", q(kAgent)},
              {"agent_definition_revision", "2"},
              {"workflow_definition_id", q(a.definitionId)},
              {"workflow_definition_revision", std::to_string(a.definitionRevision)},
              {"display_name", q("Flow")},
              {"intent_description", q("runs the flow")},
              {"trigger_kinds", texts(a.triggerKinds)},
              {"invocation_authority", q(a.authority)},
              {"input_schema_json", q("{}")},
              {"input_schema_digest", q(std::string(64, 'a'))},
              {"maximum_concurrent_invocations", std::to_string(a.concurrentInvocations)},
              {"timeout_seconds", "3600"},
              {"allowed_delegate_agent_ids", texts({kDelegate})},
              {"allowed_destination_room_ids", texts({kDelegateRoom})},
              {"enabled", a.enabled ? "true" : "false"},
              {"created_at_ms", "5"}});
}

// The source member's key is the trigger kind itself. "schedule" gets an every-minute UTC
// expression, and "monitor" gets provider ci, subject main, and a 60-second minimum interval. Any
// other kind gets {"event_kind":"push"}. For example, "event" yields
// "event":{"event_kind":"push"}.
std::string routineAttachment(const RoutineShape& r) {
  std::string source;
  if (r.triggerKind == "schedule") {
    source = obj({{"expression", q(kEveryMinute)}, {"time_zone_identifier", q("UTC")}});
  } else if (r.triggerKind == "monitor") {
    source = obj({{"provider", q("ci")}, {"subject", q("main")}, {"minimum_interval_seconds", "60"}});
  } else {
    source = obj({{"event_kind", q("push")}});
  }
  return obj({{"id", q(r.id)},
              {"revision", std::to_string(r.revision)},
              {"workflow_attachment_id", q(r.attachmentId)},
              {"workflow_attachment_revision", std::to_string(r.attachmentRevision)},
              {"trigger_kind", q(r.triggerKind)},
              {r.triggerKind, source},
              {"catch_up_policy", q(r.catchUpPolicy)},
              {"maximum_catch_up_firings", "3"},
              {"maximum_concurrent_firings", std::to_string(r.concurrentFirings)},
              {"input_digest", q(std::string(64, 'b'))},
              {"created_at_ms", "5"}});
}

// computer is inserted verbatim, so it must be a JSON object text. Every task gets the same
// environment id, kind and root path.
std::string taskRecord(const std::string& id, const std::string& workspace, const std::string& computer) {
  return obj({{"id", q(id)},
              {"origin", q("manual")},
              {"environment", obj({{"id", q("22222222-2222-4222-8222-222222222222")},
                                   {"kind", q("shared_project")},
                                   {"root_path", q("/w")},
                                   {"generation", "1"}})},
              {"title", q("t")},
              {"workspace_id", q(workspace)},
              {"request", q("r")},
              {"computer", computer},
              {"standing_spec_generation", "1"},
              {"created_at_ms", "1"},
              {"timeout_seconds", "60"}});
}

// Member workspaces are written as a list of texts. Child depth 0, exchange budget 10 and policy
// profile numberedId(102) are fixed.
std::string crew(const std::string& id, const std::vector<std::string>& workspaces, std::uint32_t concurrentRuns) {
  return obj({{"id", q(id)},
              {"name", q("builders")},
              {"member_workspace_ids", texts(workspaces)},
              {"maximum_concurrent_runs", std::to_string(concurrentRuns)},
              {"maximum_child_depth", "0"},
              {"exchange_budget", "10"},
              {"policy_profile_id", q(numberedId(102))},
              {"enabled", "true"},
              {"updated_at_ms", "3000"}});
}

// The kind-specific settings go under a member named after the kind: a 15-minute coalescing
// schedule, or webhook endpoint "hook-1". Any other kind falls back to a member named "heartbeat"
// with a 30-second interval and 5 seconds of jitter. The "kind" member still holds the given text.
std::string trigger(const std::string& id, const std::string& workspace, std::string_view kind) {
  std::string part = "heartbeat";
  std::string value = obj({{"interval_seconds", "30"}, {"deterministic_jitter_seconds", "5"}});
  if (kind == "schedule") {
    part = "schedule";
    value = obj({{"expression", q("*/15 * * * *")},
                 {"time_zone_identifier", q("UTC")},
                 {"missed_fire_policy", q("coalesce")},
                 {"deterministic_jitter_seconds", "0"}});
  } else if (kind == "webhook") {
    part = "webhook";
    value = obj({{"endpoint_id", q("hook-1")}});
  }
  return obj({{"id", q(id)},
              {"workspace_id", q(workspace)},
              {"kind", q(kind)},
              {"enabled", "true"},
              {"timeout_seconds", "60"},
              {"maximum_concurrent_runs", "1"},
              {"context_policy", q("fresh")},
              {part, value},
              {"created_at_ms", "1000"},
              {"updated_at_ms", "2000"}});
}

// Source and destination workspaces are fixed at numberedId(100) and numberedId(101). Only the id,
// parent run, disposition and delivery state vary.
std::string handoff(const std::string& id, const std::string& parentRun, std::string_view disposition,
                    std::string_view deliveryState) {
  return obj({{"id", q(id)},
              {"parent_run_id", q(parentRun)},
              {"source_workspace_id", q(numberedId(100))},
              {"destination_workspace_id", q(numberedId(101))},
              {"brief", q("carry on")},
              {"artifact_ids", "[]"},
              {"environment_sharing", q("reference")},
              {"disposition", q(disposition)},
              {"delivery_id", q("d1")},
              {"delivery_state", q(deliveryState)},
              {"created_at_ms", "5000"}});
}

// One workflow grant is built per (attachment, revision) pair, in the given order, each with
// authority agent_may_invoke. All eight permissions are set true.
std::string AdmittedRun::submitParams(std::string_view policyDigest,
                                      const std::vector<std::pair<std::string, std::uint64_t>>& grantedAttachments,
                                      const std::optional<std::string>& crewId) const {
  std::vector<std::string> grants;
  for (const auto& [attachment, revision] : grantedAttachments) {
    grants.push_back(obj({{"attachment_id", q(attachment)},
                          {"attachment_revision", std::to_string(revision)},
                          {"authority", q("agent_may_invoke")}}));
  }
  const std::string permissions = obj({{"workflow_catalog", "true"},
                                       {"workflow_propose", "true"},
                                       {"workflow_start", "true"},
                                       {"delegate_to_agent", "true"},
                                       {"await_delegations", "true"},
                                       {"request_human_input", "true"},
                                       {"publish_artifact", "true"},
                                       {"report_checkpoint", "true"}});
  const std::string delegationGrant = obj({{"destination_agent_id", q(kDelegate)},
                                           {"destination_room_id", q(kDelegateRoom)},
                                           {"credential_default", obj({{"agent_definition_revision", "1"},
                                                                       {"credential_profile_id", q(numberedId(551))},
                                                                       {"credential_profile_revision", "1"},
                                                                       {"account_alias", q("team")},
                                                                       {"provider_kind", q("anthropic")}})}});
  const std::string authority = obj({{"agent_definition_id", q(kAgent)},
                                     {"agent_definition_revision", "2"},
                                     {"policy_digest", q(policyDigest)},
                                     {"permissions", permissions},
                                     {"workflow_grants", arr(grants)},
                                     {"delegation_grants", arr({delegationGrant})}});
  // A workspace holds one run: each run has its own.
  std::string task =
      taskRecord(taskId(), workspaceId(), obj({{"kind", q("remote_host")}, {"remote_host_id", q(kHost)}}));
  // policy_digest and the authority are appended after taskRecord's own members. workflow_run_id
  // and crew_id are added only when present, so an absent workflow run or crew omits the member
  // rather than writing null.
  task = withMember(withMember(task, "policy_digest", q(policyDigest)), "orchestration_authority", authority);
  if (workflowRun) task = withMember(task, "workflow_run_id", q(workflowRun->id));
  if (crewId) task = withMember(task, "crew_id", q(*crewId));
  // The key "admit-k" is distinct for each run. Sending the same run's params again reuses the
  // key.
  return obj({{"idempotency_key", q("admit-" + std::to_string(k))}, {"task", task}});
}

// The binding's dimensions tie it to kProfile revision 1, kAgent revision 2, the fixed room and
// thread, kHost, and the given task, run and workspace. The budget decision is a fixed "allowed"
// with fixed timestamps.
std::string credentialBinding(const std::string& bindingId, const std::string& task, const std::string& run,
                              const std::string& workspace, const std::optional<WorkflowRunRef>& workflowRun,
                              const std::optional<std::string>& sessionLink) {
  std::string dimensions = obj({{"credential_profile_id", q(kProfile)},
                                {"credential_profile_revision", "1"},
                                {"account_alias", q("team")},
                                {"agent_definition_id", q(kAgent)},
                                {"agent_definition_revision", "2"},
                                {"room_id", q(kRoom)},
                                {"thread_id", q(kThread)},
                                {"task_id", q(task)},
                                {"run_id", q(run)},
                                {"workspace_id", q(workspace)},
                                {"execution_host_id", q(kHost)},
                                {"provider_kind", q("anthropic")}});
  if (workflowRun) {
    // A run's binding names the workflow run its task serves, with the
    // definition revision that run runs.
    dimensions = withMember(dimensions, "workflow_definition_id", q(workflowRun->definitionId));
    dimensions =
        withMember(dimensions, "workflow_definition_revision", std::to_string(workflowRun->definitionRevision));
    dimensions = withMember(dimensions, "workflow_run_id", q(workflowRun->id));
  }
  // Added only when sessionLink is given. bindingParams always passes the run's session id here.
  if (sessionLink) dimensions = withMember(dimensions, "runtime_session_link_id", q(*sessionLink));
  return obj({{"id", q(bindingId)},
              {"dimensions", dimensions},
              {"selection_source", q("agent_default")},
              {"budget_decision", obj({{"state", q("allowed")},
                                       {"evidence_kind", q("usage_ledger")},
                                       {"freshness", q("fresh")},
                                       {"observed_at_ms", "100"},
                                       {"evaluated_at_ms", "200"}})},
              {"decision_reason_code", q("budget.ok")},
              {"resolved_at_ms", "300"}});
}

std::string AdmittedRun::bindingParams() const {
  // The binding links the run to its runtime session, so that a governed
  // call from the session finds the run's binding.
  return obj({{"idempotency_key", q("admit-binding-" + std::to_string(k))},
              {"record", credentialBinding(bindingId(), taskId(), runId, workspaceId(), workflowRun, sessionId())}});
}

// Declares run generation 1 and the run's k-derived session and process ids. The same agent,
// profile and policyDigest appear in submitParams and the binding record. The caller stores the
// answer's execution_binding_digest in bindingDigest.
std::string AdmittedRun::bindParams(std::string_view installationId, std::string_view policyDigest) const {
  return obj({{"binding", obj({{"coordinator_id", q(installationId)},
                               {"execution_source_id", q(kSource)},
                               {"execution_epoch", q(kEpoch)},
                               {"execution_host_id", q(kHost)},
                               {"run_id", q(runId)},
                               {"run_generation", "1"},
                               {"runtime_session_id", q(sessionId())},
                               {"process_instance_id", q(processId())},
                               {"backend_id", q("scripted")},
                               {"agent_definition_id", q(kAgent)},
                               {"agent_definition_revision", "2"},
                               {"credential_profile_id", q(kProfile)},
                               {"credential_profile_revision", "1"},
                               {"policy_digest", q(policyDigest)},
                               {"acp_protocol_version", "1"},
                               {"terminal_mode", q("zuza_owned")}})}});
}

// Carries the same session, process, source and epoch ids as bindParams. The
// execution_binding_digest is whatever bindingDigest currently holds.
std::string AdmittedRun::fence() const {
  return obj({{"run_id", q(runId)},
              {"run_generation", "1"},
              {"runtime_session_id", q(sessionId())},
              {"process_instance_id", q(processId())},
              {"execution_source_id", q(kSource)},
              {"execution_epoch", q(kEpoch)},
              {"execution_binding_digest", q(bindingDigest)}});
}

// Puts the fence members first, then backend_session_id "backend-k", then the capability snapshot.
// The snapshot's orchestration manifest names manifest version 1 and the digest passed in.
std::string AdmittedRun::attachParams(std::string_view manifestDigest) const {
  const std::string snapshot =
      obj({{"executable_version", q("1.0")},
           {"protocol_version", "1"},
           {"sessions", "true"},
           {"supports_resume", "false"},
           {"supports_close", "true"},
           {"structured_messages", "true"},
           {"plans", "false"},
           {"tools", "true"},
           {"permissions", "true"},
           {"usage", "false"},
           {"cancellation", "true"},
           {"terminal_mode", q("zuza_owned")},
           {"credential_scope", q("process")},
           {"multiplexing", "false"},
           {"orchestration_manifest", obj({{"manifest_version", "1"}, {"manifest_digest", q(manifestDigest)}})}});
  // The two withMember calls run inside out, so backend_session_id is appended before
  // capability_snapshot.
  return withMember(withMember(fence(), "backend_session_id", q("backend-" + std::to_string(k))), "capability_snapshot",
                    snapshot);
}

// Reports a single provider-reported, incremental observation of input_tokens only. sourceId and
// eventId identify the event the fact comes from.
std::string usageFact(const std::string& binding, const std::string& run, std::string_view sourceId,
                      std::string_view eventId, std::uint64_t tokens) {
  return obj(
      {{"credential_binding_id", q(binding)},
       {"run_id", q(run)},
       {"source", obj({{"source_id", q(sourceId)}, {"event_id", q(eventId)}, {"update_mode", q("incremental")}})},
       {"measurement_kind", q("provider_reported")},
       {"observed_at_ms", "5"},
       {"observation", obj({{"input_tokens", std::to_string(tokens)}})}});
}

}  // namespace orvex::e2e::mixed
