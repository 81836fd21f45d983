// runtime.orchestration.call through the built daemon, beside status.get in
// the same run. status.get reads next to nothing, so its round trip is the
// request path's floor; a catalog call adds the call's checks (fence,
// binding, manifest verdict, authority, arguments) and a small answer; a
// repeated checkpoint adds the receipt look-up; a new checkpoint adds its
// effect: an artifact, a receipt and an event, and the commit of the whole
// state, which grows by one artifact per request.
//
// The run is a remote host's run bound and attached through the control
// API, so its session is live without an agent process.
//
// On one store, in one run, each a median and p90 of 200 requests sent one
// after another (each answer read before the next request is written).
//
// Run by hand: build/default/bench/orchestration_call_bench

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/request_round_trips.h"
#include "common/json/value.h"
#include "tests/support/build_paths.h"
#include "tests/support/piped_child.h"
#include "tests/support/request_line.h"
#include "tests/support/scratch_dir.h"

namespace {

using orvex::e2e::numberedId;

// The same installation id is given to the daemon on its command line and used as the remote
// binding's coordinator_id, so the two agree.
constexpr std::string_view kInstallationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Each row of the table sends this many requests, and its median and p90 are taken over them.
constexpr std::size_t kRequests = 200;
// These ids recur across the task, the credential binding, the remote binding and the fence, so
// each request names the same host, source, epoch, session, process and agent.
const std::string kHost = numberedId(800);
const std::string kSource = numberedId(801);
const std::string kEpoch = numberedId(802);
const std::string kSession = numberedId(301);
const std::string kProcess = numberedId(401);
const std::string kAgent = numberedId(600);

// One request; its answer's result, or null (the refusal is printed).
orvex::json::Value resultOf(orvex::e2e::PipedChild& daemon, std::uint64_t id, std::string_view method,
                            const std::string& params) {
  // A failed write, or no answer line, gives a null Value. Callers test for null, or for an empty
  // text() of it, to stop admission.
  if (!daemon.send(orvex::e2e::requestLine(id, method, params)) || !daemon.readLines(1)) return {};
  auto parsed = orvex::json::parse(daemon.bulkText());
  // An answer that does not parse or has no "result" member counts as a refusal. That covers an
  // error answer, and its raw line goes to stderr.
  const orvex::json::Value* result = parsed ? parsed->find("result") : nullptr;
  if (result == nullptr) {
    std::fprintf(stderr, "%.*s refused: %s", static_cast<int>(method.size()), method.data(), daemon.bulkText().c_str());
    return {};
  }
  return *result;
}

// Gives an empty string when the key is missing or not a string, so callers can treat emptiness as
// failure.
std::string text(const orvex::json::Value& v, std::string_view key) {
  const orvex::json::Value* member = v.find(key);
  return member != nullptr && member->kind() == orvex::json::Value::Kind::String ? std::string(member->asString()) : std::string();
}

// The run and its live session; the fence of its calls, or empty.
std::string admitRun(orvex::e2e::PipedChild& daemon) {
  // The policy digest from the capabilities answer is repeated in the task, in its orchestration
  // authority and in the remote binding. Without it nothing is admitted.
  const std::string policy = text(resultOf(daemon, 1, "runtime.capabilities", ""), "policy_digest");
  if (policy.empty()) return {};
  // The task's computer is the remote host kHost. Its authority grants both tools timed below,
  // under the same agent and revision that the binding and credential record name.
  const orvex::json::Value submitted = resultOf(
      daemon, 2, "task.submit",
      R"("idempotency_key":"k1","task":{"id":")" + numberedId(1) +
          R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222","kind":"shared_project",)"
          R"("root_path":"/w","generation":1},"title":"t","workspace_id":")" +
          numberedId(1001) + R"(","request":"r","computer":{"kind":"remote_host","remote_host_id":")" + kHost +
          R"("},"standing_spec_generation":1,"created_at_ms":1,"timeout_seconds":3600,"policy_digest":")" + policy +
          R"(","orchestration_authority":{"agent_definition_id":")" + kAgent + R"(","agent_definition_revision":2,)"
          R"("policy_digest":")" + policy +
          R"(","permissions":{"workflow_catalog":true,"report_checkpoint":true}}})");
  // The submit answer's run object carries the run id. Every later step and the fence use it.
  const orvex::json::Value* run = submitted.find("run");
  if (run == nullptr) return {};
  const std::string runId = text(*run, "id");
  // Only whether this answer is null matters. Its dimensions repeat the agent, task, run,
  // workspace, host and session ids used in the binding.
  if (resultOf(daemon, 3, "credential_binding.apply",
               R"("idempotency_key":"b1","record":{"id":")" + numberedId(901) +
                   R"(","dimensions":{"credential_profile_id":")" + numberedId(500) +
                   R"(","credential_profile_revision":1,"account_alias":"team","agent_definition_id":")" + kAgent +
                   R"(","agent_definition_revision":2,"room_id":")" + numberedId(700) + R"(","thread_id":")" +
                   numberedId(701) + R"(","task_id":")" + numberedId(1) + R"(","run_id":")" + runId +
                   R"(","workspace_id":")" + numberedId(1001) + R"(","execution_host_id":")" + kHost +
                   R"(","runtime_session_link_id":")" + kSession +
                   R"(","provider_kind":"anthropic"},"selection_source":"agent_default",)"
                   R"("budget_decision":{"state":"allowed","evidence_kind":"usage_ledger","freshness":"fresh",)"
                   R"("observed_at_ms":100,"evaluated_at_ms":200},"decision_reason_code":"budget.ok","resolved_at_ms":300})")
          .isNull()) {
    return {};
  }
  // The binding ties run generation 1 to the session, process, source and epoch. The
  // execution_binding_digest of its answer becomes part of the fence.
  const orvex::json::Value bound = resultOf(
      daemon, 4, "runtime.remote.bind",
      R"("binding":{"coordinator_id":")" + std::string(kInstallationId) + R"(","execution_source_id":")" + kSource +
          R"(","execution_epoch":")" + kEpoch + R"(","execution_host_id":")" + kHost + R"(","run_id":")" + runId +
          R"(","run_generation":1,"runtime_session_id":")" + kSession + R"(","process_instance_id":")" + kProcess +
          R"(","backend_id":"scripted","agent_definition_id":")" + kAgent +
          R"(","agent_definition_revision":2,"credential_profile_id":")" + numberedId(500) +
          R"(","credential_profile_revision":1,"policy_digest":")" + policy +
          R"(","acp_protocol_version":1,"terminal_mode":"zuza_owned"})");
  const std::string digest = text(bound, "execution_binding_digest");
  if (digest.empty()) return {};
  // The manifest is read before attach so that its digest can be reported in the capability
  // snapshot. If the member is missing, text() leaves the digest empty.
  const orvex::json::Value manifest = resultOf(daemon, 5, "runtime.orchestration.manifest", "");
  // The fence is kept as bare members without braces so the attach parameters can append their own
  // members after it. It is wrapped in braces only when returned.
  const std::string fence = R"("run_id":")" + runId + R"(","run_generation":1,"runtime_session_id":")" + kSession +
                            R"(","process_instance_id":")" + kProcess + R"(","execution_source_id":")" + kSource +
                            R"(","execution_epoch":")" + kEpoch + R"(","execution_binding_digest":")" + digest + "\"";
  if (resultOf(daemon, 6, "runtime.remote.attach",
               fence + R"(,"backend_session_id":"backend-1","capability_snapshot":{"executable_version":"1.0",)"
                       R"("protocol_version":1,"sessions":true,"supports_resume":false,"supports_close":true,)"
                       R"("structured_messages":true,"plans":false,"tools":true,"permissions":true,"usage":false,)"
                       R"("cancellation":true,"terminal_mode":"zuza_owned","credential_scope":"process",)"
                       R"("multiplexing":false,"orchestration_manifest":{"manifest_version":1,"manifest_digest":")" +
                       text(manifest, "manifest_digest") + "\"}}")
          .isNull()) {
    return {};
  }
  // Returned as an object, ready to be placed as the "fence" value of each call.
  return "{" + fence + "}";
}

// The manifest expectation of one tool, as the manifest lists it.
std::string expectation(orvex::e2e::PipedChild& daemon, std::string_view tool) {
  // The manifest is fetched again for each tool, and both fetches use request id 7.
  const orvex::json::Value manifest = resultOf(daemon, 7, "runtime.orchestration.manifest", "");
  const orvex::json::Value* tools = manifest.find("tools");
  if (tools == nullptr) return {};
  // Entries are walked until one has the tool's name. No match gives an empty string, which main
  // reports as a failure to admit the run.
  for (const orvex::json::Value& t : tools->asArray()) {
    if (text(t, "name") != tool) continue;
    std::string capabilities;
    // Each required capability has its last underscore turned into a dot. For example,
    // "workflow_catalog" becomes "workflow.catalog", and the names are joined as a quoted,
    // comma-separated list.
    for (const orvex::json::Value& c : t.find("required_capabilities")->asArray()) {
      std::string name(c.asString());
      name[name.rfind('_')] = '.';
      capabilities += (capabilities.empty() ? "\"" : ",\"") + name + "\"";
    }
    // The expectation sent with each call. Its byte limits are copied as number text, so they keep
    // the manifest's exact spelling.
    return R"({"tool_name":")" + std::string(tool) + R"(","tool_digest":")" + text(t, "tool_digest") +
           R"(","maximum_input_bytes":)" + std::string(t.find("maximum_input_bytes")->numberText()) +
           R"(,"maximum_output_bytes":)" + std::string(t.find("maximum_output_bytes")->numberText()) +
           R"(,"capabilities":[)" + capabilities + R"(],"manifest_digest":")" + text(manifest, "manifest_digest") +
           R"(","manifest_version":1})";
  }
  return {};
}

}  // namespace

int main() {
  // The daemon's state directory lives under this scratch folder, so each run starts on a fresh
  // store.
  orvex::e2e::ScratchDir scratch("orchestration-call-bench");
  if (!scratch.ok()) return 1;
  orvex::e2e::PipedChild daemon({.argv = {orvex::e2e::builtPath("divida/orvex-divida"), "serve", "--installation-id",
                                          std::string(kInstallationId), "--state-dir", scratch.dir() + "/state"}});
  if (!daemon.started()) return 1;
  // Admission and both manifest look-ups finish before any timing, so none of their requests count
  // in the table.
  const std::string fence = admitRun(daemon);
  const std::string catalog = expectation(daemon, "workflow_catalog");
  const std::string checkpoint = expectation(daemon, "report_checkpoint");
  if (fence.empty() || catalog.empty() || checkpoint.empty()) {
    std::fprintf(stderr, "cannot admit the run\n");
    return 1;
  }
  // Parameters of runtime.orchestration.call: the tool call, the fence from admission and that
  // tool's manifest expectation.
  const auto callOf = [&](const std::string& call, const std::string& manifest) {
    return R"("call":)" + call + R"(,"fence":)" + fence + R"(,"manifest":)" + manifest;
  };
  // Checkpoint calls differ only in their idempotency key.
  const auto checkpointWithKey = [&](const std::string& key) {
    return callOf(R"({"report_checkpoint":{"summary":"step done","idempotency_key":")" + key + "\"}}", checkpoint);
  };

  struct Row {
    const char* name;
    std::string_view method;
    std::function<std::string(std::size_t)> params;
  };
  // Row order matters. status.get comes first and sets the floor. The repeated row always sends
  // key c0 and runs after the new-checkpoint row, whose keys are "c" followed by the index that
  // measureRoundTrips passes.
  const std::vector<Row> rows = {
      {"status.get", "status.get", [](std::size_t) { return std::string(); }},
      {"catalog call", "runtime.orchestration.call",
       [&](std::size_t) { return callOf(R"({"workflow_catalog":{}})", catalog); }},
      {"new checkpoint", "runtime.orchestration.call",
       [&](std::size_t i) { return checkpointWithKey("c" + std::to_string(i)); }},
      {"repeated checkpoint", "runtime.orchestration.call", [&](std::size_t) { return checkpointWithKey("c0"); }},
  };
  std::printf("%-20s %12s %12s %12s %14s\n", "request", "p50 us", "p90 us", "answer B", "p50 - floor us");
  // -1 marks that no floor is set yet. The first row's median becomes the floor, so status.get
  // prints 0 in the last column. For example, a catalog median of 180 µs against a 120 µs floor
  // prints 60.0.
  double floor = -1;
  for (const Row& row : rows) {
    const orvex::bench::RoundTrips f = orvex::bench::measureRoundTrips(daemon, row.method, kRequests, row.params);
    // A median of zero or less is taken as a failed measurement, and it ends the whole run rather
    // than printing a partial table.
    if (f.medianUs <= 0) {
      std::fprintf(stderr, "measurement failed: %s\n", row.name);
      return 1;
    }
    // Only the first row sets the floor, because later rows see floor at zero or above.
    if (floor < 0) floor = f.medianUs;
    std::printf("%-20s %12.1f %12.1f %12zu %14.1f\n", row.name, f.medianUs, f.p90Us, f.answerBytes,
                f.medianUs - floor);
  }
  // Every row was measured and printed.
  return 0;
}
