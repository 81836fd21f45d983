/*
 * Drives a coordinator daemon C and an executor daemon E through a remote run by sending
 * hand-built JSON params and copying E's pushes over to C. open() must run first, because it
 * records the policy digest and the subscription, source and epoch ids. executionBinding,
 * identityMembers and take() all use those values later. begin() then chains submit, credential
 * binding, remote bind, start and attach, and each step feeds ids from the previous answer into
 * the next. Pushes collect in queued_ through take(), fed both by frames E kept during calls
 * (collect) and by lines read while waiting (nextPush), and relayUntil passes them one at a time
 * to observe().
 */
#include "tests/support/remote_relay.h"

#include <utility>

#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

// Widens the small offsets used below to the unsigned value numberedId takes.
std::string idOf(int n) { return numberedId(static_cast<std::uint64_t>(n)); }

}  // namespace

// Builds a JSON string value and serializes it, so the text comes out quoted the way the
// serializer writes strings. It is used wherever free text (cwd, prompt, reason) is spliced into
// hand-built params.
std::string jsonQuoted(std::string_view text) { return json::serialize(json::Value::string(std::string(text))); }

// The offsets keep one run's ids of different kinds apart. For example, run 3 gets task ...003,
// workspace ...1003, credential binding ...903, session ...2003 and process ...3003.
std::string RemoteRun::taskId() const { return idOf(n); }
// The same 1000 + n offset that submitTaskLine uses for its workspace.
std::string RemoteRun::workspaceId() const { return idOf(1000 + n); }
std::string RemoteRun::credentialBindingId() const { return idOf(900 + n); }
std::string RemoteRun::sessionId() const { return idOf(2000 + n); }
std::string RemoteRun::processId() const { return idOf(3000 + n); }

// Only pointers are kept, so both daemons must outlive the relay, or C must be replaced through
// setCoordinator.
RemoteRelay::RemoteRelay(LiveDaemon& coordinator, LiveDaemon& executor, RelayIdentity identity)
    : coordinator_(&coordinator), executor_(&executor), identity_(std::move(identity)) {}

std::string RemoteRelay::open() {
  // Both daemons must report the same non-empty policy_digest. An empty digest on C fails even if
  // E's is empty too, because the digest is embedded in every execution binding built later.
  const json::Value capabilities = coordinator_->resultOf("runtime.capabilities", "");
  policyDigest_ = textOf(&capabilities, "policy_digest");
  const json::Value executorCapabilities = executor_->resultOf("runtime.capabilities", "");
  if (policyDigest_.empty() || policyDigest_ != textOf(&executorCapabilities, "policy_digest")) {
    return "the two daemons' policy digests differ (same --acp-executable?)";
  }
  // The subscription makes E send runtime/executionPush notifications tagged with subscription_id,
  // and take() filters on that tag.
  const json::Value subscribed = executor_->resultOf("runtime.execution.subscribe", "");
  subscriptionId_ = textOf(&subscribed, "subscription_id");
  sourceId_ = textOf(&subscribed, "source_id");
  streamEpoch_ = textOf(&subscribed, "stream_epoch");
  // All three ids are required: source and epoch go into every binding and identity, and the
  // subscription id selects pushes. On failure the whole answer is returned so it can be read.
  if (subscriptionId_.empty() || sourceId_.empty() || streamEpoch_.empty()) {
    return "runtime.execution.subscribe: " + json::serialize(subscribed);
  }
  // An empty string means success, the same convention begin() uses.
  return {};
}

std::string RemoteRelay::submitParams(const RemoteRun& run) const {
  // Same task shape as submitTaskLine, but the computer is remote_host with E's host id and the
  // timeout is 600 seconds.
  return R"("idempotency_key":"k)" + std::to_string(run.n) + R"(","task":{"id":")" + run.taskId() +
         R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
         R"("kind":"shared_project","root_path":"/w","generation":1},"title":"t","workspace_id":")" +
         run.workspaceId() + R"(","request":"r","computer":{"kind":"remote_host","remote_host_id":")" +
         identity_.hostId + R"("},"standing_spec_generation":1,"created_at_ms":1,"timeout_seconds":600})";
}

// Each run its own thread, so that bindings never share an agent process.
std::string RemoteRelay::credentialBindingParams(const RemoteRun& run) const {
  // This reads runId, so it only makes sense after task.submit has set it. The profile (500),
  // agent definition (600) and room (700) ids are shared by every run, and their revisions 1 and 2
  // match the ones executionBinding sends.
  return R"("idempotency_key":"b)" + std::to_string(run.n) + R"(","record":{"id":")" + run.credentialBindingId() +
         R"(","dimensions":{"credential_profile_id":")" + idOf(500) +
         R"(","credential_profile_revision":1,"account_alias":"team","agent_definition_id":")" + idOf(600) +
         R"(","agent_definition_revision":2,"room_id":")" + idOf(700) + R"(","thread_id":")" + idOf(7000 + run.n) +
         R"(","task_id":")" + run.taskId() + R"(","run_id":")" + run.runId + R"(","workspace_id":")" +
         run.workspaceId() + R"(","execution_host_id":")" + identity_.hostId + R"(","runtime_session_link_id":")" +
         run.sessionId() +
         R"(","provider_kind":"anthropic","model":"model-a"},"selection_source":"agent_default",)"
         R"("budget_decision":{"state":"allowed","evidence_kind":"usage_ledger","freshness":"fresh",)"
         R"("observed_at_ms":100,"evaluated_at_ms":200},"decision_reason_code":"budget.ok","resolved_at_ms":300})";
}

std::string RemoteRelay::executionBinding(const RemoteRun& run) const {
  // Needs open() to have filled the source id, epoch and policy digest, and needs a runId. begin()
  // sends this exact text to both C and E, so the digest C returns for it is the one E is handed.
  return R"({"run_id":")" + run.runId + R"(","run_generation":1,"runtime_session_id":")" + run.sessionId() +
         R"(","process_instance_id":")" + run.processId() + R"(","execution_source_id":")" + sourceId_ +
         R"(","execution_epoch":")" + streamEpoch_ + R"(","coordinator_id":")" + identity_.coordinatorId +
         R"(","execution_host_id":")" + identity_.hostId +
         R"(","backend_id":"fake-acp","acp_protocol_version":1,"terminal_mode":"opaque","agent_definition_id":")" +
         idOf(600) + R"(","agent_definition_revision":2,"credential_profile_id":")" + idOf(500) +
         R"(","credential_profile_revision":1,"provider_account_identifier":null,"policy_digest":")" + policyDigest_ +
         R"(","workspace_access":"writable"})";
}

std::string RemoteRelay::identityMembers(const RemoteRun& run) const {
  // Returns members with no braces, ready to splice between other members. It carries the digest
  // from runtime.remote.bind, so it is valid only for a run that got past that step in begin().
  return R"("run_id":")" + run.runId + R"(","run_generation":1,"runtime_session_id":")" + run.sessionId() +
         R"(","process_instance_id":")" + run.processId() + R"(","execution_source_id":")" + sourceId_ +
         R"(","execution_epoch":")" + streamEpoch_ + R"(","execution_binding_digest":")" + run.bindingDigest + "\"";
}

std::string RemoteRelay::begin(RemoteRun& run, std::string_view cwd, std::string_view prompt) {
  // Each step below needs ids from the one before it, so the order cannot change. The first
  // failure returns the failing method's name and raw answer.
  const Line submitted = coordinator_->call("task.submit", submitParams(run));
  if (submitted.result() == nullptr) return "task.submit: " + submitted.text;
  // The run id comes from the answer's run object, and every later param refers to it.
  run.runId = textOf(submitted.result()->find("run"), "id");
  const Line bound = coordinator_->call("credential_binding.apply", credentialBindingParams(run));
  if (bound.result() == nullptr) return "credential_binding.apply: " + bound.text;

  // Built once and stored, so the bind on C and the start on E send identical text.
  run.bindingJson = executionBinding(run);
  const Line remoteBound = coordinator_->call("runtime.remote.bind", R"("binding":)" + run.bindingJson);
  if (remoteBound.result() == nullptr) return "runtime.remote.bind: " + remoteBound.text;
  // This digest goes to E's start and into every identityMembers.
  run.bindingDigest = textOf(remoteBound.result(), "execution_binding_digest");

  const Line started = executor_->call(
      "runtime.execution.start", R"("binding":)" + run.bindingJson + R"(,"execution_binding_digest":")" +
                                     run.bindingDigest + R"(","cwd":)" + jsonQuoted(cwd) +
                                     R"(,"initial_prompt":)" + jsonQuoted(prompt));
  // Runs before the result check, so pushes E sent while answering the start are queued even when
  // the start fails.
  collect();
  if (started.result() == nullptr) return "runtime.execution.start: " + started.text;
  const json::Value* session = started.result()->find("session");
  run.backendSessionId = textOf(session, "backend_session_id");
  const json::Value* snapshot = session != nullptr ? session->find("capability_snapshot") : nullptr;
  // Attach needs the capability snapshot, so its absence fails here with E's full answer.
  if (snapshot == nullptr) return "runtime.execution.start answered no capability_snapshot: " + started.text;

  // Pushes that came before the attach wait in the queue: C refuses them
  // until the session is attached.
  const Line attached =
      coordinator_->call("runtime.remote.attach", identityMembers(run) + R"(,"backend_session_id":)" +
                                                      jsonQuoted(run.backendSessionId) +
                                                      R"(,"capability_snapshot":)" + json::serialize(*snapshot));
  // After a successful attach, the run's queued pushes can be relayed to C.
  if (attached.result() == nullptr) return "runtime.remote.attach: " + attached.text;
  return {};
}

void RemoteRelay::take(const Line& line) {
  // Only executionPush notifications of this relay's own subscription that carry an event are
  // queued. Answers, keepalives and other subscriptions' pushes are dropped.
  if (line.method() != "runtime/executionPush") return;
  const json::Value* params = line.params();
  if (textOf(params, "subscription_id") != subscriptionId_) return;
  if (const json::Value* event = params->find("event")) queued_.push_back(*event);
}

void RemoteRelay::collect() {
  // forget() clears the kept frames after they are drained, so a later collect cannot queue them
  // twice.
  for (const Line& line : executor_->frames()) take(line);
  executor_->forget();
}

std::optional<json::Value> RemoteRelay::nextPush(std::chrono::milliseconds wait) {
  // Queued pushes are served first, in arrival order. New lines from E are read only when the
  // queue is empty, and any non-push line read here is consumed.
  collect();
  // The deadline is fixed once, so a stream of skipped keepalives cannot stretch the total wait
  // past `wait`.
  const auto deadline = Clock::now() + wait;
  while (queued_.empty()) {
    auto line = executor_->next(deadline);
    if (!line) return std::nullopt;
    take(*line);
  }
  json::Value event = std::move(queued_.front());
  queued_.pop_front();
  return event;
}

Line RemoteRelay::observe(const json::Value& event) {
  // The event is sent as serialized, unchanged from E's push.
  return coordinator_->call("runtime.remote.observe", R"("event":)" + json::serialize(event));
}

std::size_t RemoteRelay::relayUntil(const std::function<bool(const Line&)>& done, std::chrono::milliseconds wait,
                                    std::string& failure) {
  // Counts only observes that C accepted. For example, if the third push is refused, this returns
  // 2 with failure set.
  std::size_t relayed = 0;
  while (true) {
    auto event = nextPush(wait);
    if (!event) {
      failure = "no push from the executor within the wait, after " + std::to_string(relayed) + " relayed";
      return relayed;
    }
    const Line answer = observe(*event);
    if (answer.result() == nullptr) {
      failure = "runtime.remote.observe refused " + json::serialize(*event) + ": " + answer.text;
      return relayed;
    }
    ++relayed;
    // `done` is checked after each accepted observe, so the push that satisfies it is included in
    // the count.
    if (done(answer)) return relayed;
  }
}

Line RemoteRelay::lost(const RemoteRun& run, std::string_view reason) {
  // Uses the same identity members as attach, so the run must have passed runtime.remote.bind.
  return coordinator_->call("runtime.remote.lost", identityMembers(run) + R"(,"reason":)" + jsonQuoted(reason));
}

}  // namespace orvex::e2e
