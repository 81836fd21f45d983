// The generator's calls of delegations, joins, human input, approvals and
// the governed tools of admitted runs.
#include <algorithm>

#include "common/uuid.h"
#include "divida/base/ids.h"
#include "tests/e2e/mixed_calls.h"
#include "tests/support/daemon_line.h"

namespace orvex::e2e::mixed {
namespace {

// The three cancellation policies a delegation may carry; pick draws one uniformly, so each comes
// up about one time in three.
const std::vector<std::string_view> kCancellationPolicies = {"cancel", "detach", "finish"};

// Values passed to obj are JSON text, so strings go through q while numbers, null and nested
// objects go in as they are.
std::string contextOf(std::string_view objective, const std::string& digest) {
  return obj({{"objective", q(objective)}, {"digest", q(digest)}});
}

}  // namespace

// A quorum of up to `members`, or sometimes none at all.
std::string MixedCalls::joinPolicy(std::size_t members) {
  // Returns a bare member fragment rather than an object, so callers splice it inside their own
  // braces after membersOf. Each case comes up one time in four, and the quorum is drawn from 0 to
  // `members` inclusive: with members = 2 it is 0, 1 or 2.
  switch (below(4)) {
    case 0: return R"("join_policy":"any")";
    case 1: return R"("join_policy":"quorum","quorum_required":)" + std::to_string(below(members + 1));
    case 2: return R"("join_policy":"fire_and_forget")";
    default: return R"("join_policy":"all")";
  }
}

// A client that delegates for a run most often awaits the delegation for
// it next.
std::function<void(const json::Value&)> MixedCalls::learnDelegation(const std::string& parent) {
  // The lambda captures this, so the generator must outlive every call it hands out. A learned id
  // goes to delegations_, with its parent for later awaits, and to stored_.delegations, so get,
  // cancel and the fallback picks can name it too.
  return [this, parent](const json::Value& result) {
    const std::string id = textOf(result.find("delegation"), "id");
    // An answer without a delegation id, such as one that carried none, teaches nothing and queues
    // no await.
    if (id.empty()) return;
    delegations_.push_back({id, parent});
    stored_.delegations.push_back(id);
    // Two times in three the await of this one delegation is queued, under the parent the call
    // named.
    if (!oneIn(3)) queue([this, parent, id] { return awaitOf(parent, {id}); });
  };
}

Call MixedCalls::delegationSubmit() {
  const AdmittedRun* run = pickAdmitted(true);
  // With a run live in this batch, two submits in three go through it; the rest, and every submit
  // before the first admission, use the starting store's parent.
  if (run != nullptr && !oneIn(3)) return delegationFor(*run);
  // For the starting store's working parent, or a run it did not expect.
  const WaitingParent& p = stored_.parent;
  // One time in four the parent is any stored run, which has offered nothing and need not be
  // waiting.
  const std::string parent = oneIn(4) ? pick(stored_.runs) : p.runId;
  // joinPolicy yields a member and not an object, so the object is unwrapped by membersOf and
  // rebuilt by hand; the quorum is capped at 2.
  std::string params = "{" +
                       membersOf(obj({{"source_room_id", q(p.sourceRoom)},
                                      {"source_thread_id", q(p.sourceThread)},
                                      {"destination_room_id", q(p.destinationRoom)},
                                      {"destination_agent_id", q(p.destinationAgent)},
                                      {"parent_run_id", q(parent)},
                                      {"parent_run_generation", generation()},
                                      {"context", contextOf("o", digest())}})) +
                       "," + joinPolicy(2) + "}";
  params = withMember(params, "cancellation_policy", q(pick(kCancellationPolicies)));
  // One submit in four carries a deadline, half the time 1, which lies long in the past.
  if (oneIn(4)) params = withMember(params, "deadline_ms", oneIn(2) ? "1" : "4102444800000");
  // The key is drawn from the "delegation" family of this batch, so keys repeat and some submits
  // replay an earlier one. The answer is learned under the parent actually named, stored run or
  // not.
  return Call{"delegation.submit", withMember(params, "idempotency_key", q(key("delegation"))),
              learnDelegation(parent)};
}

// For an admitted run: a step of the workflow run its task serves, most
// often the delegating step, which a run started by its definition must
// refuse; now and then no step, or another workflow run.
Call MixedCalls::delegationFor(const AdmittedRun& run) {
  // Rooms, thread and delegate are the fixed ones of the records header, not the waiting parent's;
  // one submit in eight names generation 2.
  std::string params = obj({{"source_room_id", q(kRoom)},
                            {"source_thread_id", q(kThread)},
                            {"destination_room_id", q(kDelegateRoom)},
                            {"destination_agent_id", q(kDelegate)},
                            {"parent_run_id", q(run.runId)},
                            {"parent_run_generation", oneIn(8) ? "2" : "1"},
                            {"context", contextOf("build it", digest())},
                            {"join_policy", q(oneIn(5) ? "any" : "all")},
                            {"cancellation_policy", q(pick(kCancellationPolicies))}});
  // The run's own workflow run if it serves one; one time in six any stored workflow run instead,
  // even for a run that serves none.
  std::optional<std::string> workflowRun;
  if (run.workflowRun) workflowRun = run.workflowRun->id;
  if (oneIn(6)) workflowRun = pickWorkflowRun().id;
  // Five times in six a workflow run that was chosen is named; without one, no step is named
  // either.
  if (workflowRun && !oneIn(6)) {
    params = withMember(params, "workflow_run_id", q(*workflowRun));
    // The delegating step fills three of six places, so it is drawn half the time; the other three
    // are other step ids.
    static const std::vector<std::string_view> kSteps = {kDelegateStep, kDelegateStep, kDelegateStep,
                                                         "review",      "a",           "none"};
    // Three times in four a step is named, leaving a workflow run with no step.
    if (!oneIn(4)) params = withMember(params, "workflow_step_id", q(pick(kSteps)));
  }
  return Call{"delegation.submit", withMember(params, "idempotency_key", q(key("delegation"))),
              learnDelegation(run.runId)};
}

// Any delegation of the store or learned since, including cancelled or finished ones.
Call MixedCalls::delegationGet() { return Call{"delegation.get", obj({{"id", q(pick(stored_.delegations))}})}; }

Call MixedCalls::delegationList() {
  // Four shapes, each one time in four: by parent, by state, with a record limit, or unfiltered.
  switch (below(4)) {
    case 0: return Call{"delegation.list", obj({{"parent_run_id", q(pick(stored_.runs))}})};
    case 1: return Call{"delegation.list", obj({{"state", q(oneIn(2) ? "offered" : "cancelled")}})};
    // A limit of 0, 1 or 2 records.
    case 2: return Call{"delegation.list", obj({{"maximum_records", std::to_string(below(3))}})};
    default: return Call{"delegation.list"};
  }
}

Call MixedCalls::delegationAwait() {
  std::string parent;
  std::vector<std::string> ids;
  const AdmittedRun* run = pickAdmitted(true);
  // Half the time when a run is live; before any admission or otherwise, the waiting parent's
  // branch.
  if (run != nullptr && oneIn(2)) {
    // An admitted run's own delegations, each once.
    parent = run->runId;
    for (const DelegationSeen& d : delegations_) {
      // Each of the run's learned delegations is kept with chance two in three, so the list may
      // come out empty.
      if (d.parentRunId == parent && !oneIn(3)) ids.push_back(d.id);
    }
  } else {
    // Mostly the waiting parent's own delegations, each once, sometimes any.
    const WaitingParent& p = stored_.parent;
    parent = oneIn(4) ? pick(stored_.runs) : p.runId;
    // Starts at a random index and steps by 1 or 2, taking each index at most once: with three
    // delegations, start 1 and a step of 2 take only index 1, a step of 1 takes 1 and 2.
    for (std::size_t k = below(p.delegations.size()); k < p.delegations.size(); k += 1 + below(2)) {
      // One in six is swapped for any known delegation, which may repeat another id or belong to
      // another parent.
      ids.push_back(oneIn(6) ? pick(stored_.delegations) : p.delegations[k]);
    }
  }
  // An empty list always gets one id; one time in eight an extra one is added, possibly a
  // duplicate.
  if (ids.empty() || oneIn(8)) ids.push_back(pick(stored_.delegations));
  return awaitOf(parent, ids);
}

// Two times in three the join is "all"; otherwise joinPolicy draws one with a quorum of up to the
// number of ids.
Call MixedCalls::awaitOf(const std::string& parent, const std::vector<std::string>& ids) {
  // Most delegations join "all"; a join must take their policy.
  std::string params =
      "{" +
      membersOf(obj(
          {{"parent_run_id", q(parent)}, {"parent_run_generation", generation()}, {"delegation_ids", texts(ids)}})) +
      "," + (oneIn(3) ? joinPolicy(ids.size()) : std::string(R"("join_policy":"all")")) + "}";
  // Only a successful await marks the parent waiting; the parent is captured by value because the
  // call may run after this frame has gone.
  return Call{"delegation.await", withMember(params, "idempotency_key", q(key("await"))),
              [this, parent](const json::Value&) { markWaiting(parent); }};
}

Call MixedCalls::bindChildren() {
  // Mostly a delegation's own child, sometimes any task and run.
  const WaitingParent& p = stored_.parent;
  // One index serves the delegation, task and run alike, relying on WaitingParent holding one of
  // each per delegation.
  const std::size_t k = below(p.delegations.size());
  // Two times in three the child task and run are the delegation's own; else any stored task and
  // run.
  const bool own = !oneIn(3);
  return Call{"delegation.bind_children",
              obj({{"delegation_id", q(oneIn(4) ? pick(stored_.delegations) : p.delegations[k])},
                   {"child_task_ids", texts({own ? p.childTasks[k] : pick(stored_.tasks)})},
                   {"child_run_ids", texts({own ? p.childRuns[k] : pick(stored_.runs)})},
                   {"idempotency_key", q(key("bind"))}})};
}

// Any known delegation with a fixed reason; keys repeat within the batch, so some cancels replay
// earlier ones.
Call MixedCalls::delegationCancel() {
  return Call{"delegation.cancel", obj({{"delegation_id", q(pick(stored_.delegations))},
                                        {"reason", q("not needed")},
                                        {"idempotency_key", q(key("cancel"))}})};
}

// A question an admitted run asked, answered as asked or not quite.
Call MixedCalls::answerQuestion(const QuestionSeen& h) {
  // Generation, digest and option are each wrong independently one time in eight; "maybe" is never
  // among the options a question learns.
  return Call{"human_input.resolve", obj({{"request_id", q(h.id)},
                                          {"run_generation", oneIn(8) ? "2" : h.generation},
                                          {"payload_digest", q(oneIn(8) ? digest() : h.digest)},
                                          {"selected_option", q(oneIn(8) ? "maybe" : pick(h.options))},
                                          {"actor", q("operator")}})};
}

Call MixedCalls::humanInputResolve() {
  // Two times in three once a question has been seen; the latest is taken two times in three when
  // asked in this batch, otherwise any seen, including those whose run a restart lost.
  if (!questions_.empty() && !oneIn(3)) {
    // Most often one of this batch, whose run still waits for it.
    return answerQuestion(questions_.back().batch == batch_ && !oneIn(3) ? questions_.back() : pick(questions_));
  }
  // Otherwise a request of the starting store, with a fresh digest that its payload need not
  // match.
  return Call{"human_input.resolve", obj({{"request_id", q(pick(stored_.humanInputs))},
                                          {"run_generation", generation()},
                                          {"payload_digest", q(digest())},
                                          {"selected_option", q("yes")},
                                          {"actor", q("operator")}})};
}

// A workflow proposal of an admitted run, read back with approval.get.
Call MixedCalls::resolveProposal(const ProposalSeen& p) {
  // Nonce and digest come from the approval.get answer, so only the generation (one time in eight)
  // and the coin-flip decision vary.
  return Call{"approval.resolve", obj({{"approval_id", q(p.approvalId)},
                                       {"decision", q(oneIn(2) ? "approved" : "denied")},
                                       {"actor", q("operator")},
                                       {"nonce", q(p.nonce)},
                                       {"run_generation", oneIn(8) ? "2" : p.generation},
                                       {"payload_digest", q(p.digest)}})};
}

Call MixedCalls::approvalResolve() {
  // Same choice as for questions: two times in three once a proposal is seen, the newest of this
  // batch favoured.
  if (!proposals_.empty() && !oneIn(3)) {
    // Most often one of this batch, whose run may still be working.
    return resolveProposal(proposals_.back().batch == batch_ && !oneIn(3) ? proposals_.back() : pick(proposals_));
  }
  // A stored approval with a fresh digest as nonce and as payload digest, unrelated to its own.
  return Call{"approval.resolve", obj({{"approval_id", q(pick(stored_.approvals))},
                                       {"decision", q(oneIn(2) ? "approved" : "denied")},
                                       {"actor", q("operator")},
                                       {"nonce", q(digest())},
                                       {"run_generation", generation()},
                                       {"payload_digest", q(digest())}})};
}

// No params and no learn function; this builder reads nothing from the answer.
Call MixedCalls::orchestrationManifest() { return Call{"runtime.orchestration.manifest"}; }

// What the host expects of `tool`, from the manifest the daemon served.
std::string MixedCalls::manifestExpectation(std::string_view tool) {
  // Before a manifest has been learned, or for a tool it lacks, the entry is null: capabilities
  // stay empty and both sizes fall back to "0".
  const json::Value* entry = withField(arrayOf(&manifest_, "tools"), "name", tool);
  std::vector<std::string> capabilities;
  if (entry != nullptr) {
    for (const json::Value& c : arrayOf(entry, "required_capabilities")) {
      // The manifest names "artifact_publish" what a call names "artifact.publish".
      std::string name = c.kind() == json::Value::Kind::String ? c.asString() : std::string();
      // Only the last underscore is replaced: "artifact_publish" becomes "artifact.publish",
      // "a_b_c" becomes "a_b.c"; a name without one is kept, and a non-string entry becomes an
      // empty name.
      if (const auto cut = name.rfind('_'); cut != std::string::npos) name[cut] = '.';
      capabilities.push_back(name);
    }
  }
  const auto number = [&](std::string_view k) {
    const std::string n = numberOf(entry, k);
    return n.empty() ? std::string("0") : n;
  };
  // manifest_version is always "1", whatever the served manifest says.
  return obj({{"tool_name", q(tool)},
              {"tool_digest", q(textOf(entry, "tool_digest"))},
              {"maximum_input_bytes", number("maximum_input_bytes")},
              {"maximum_output_bytes", number("maximum_output_bytes")},
              {"capabilities", texts(capabilities)},
              {"manifest_digest", q(textOf(&manifest_, "manifest_digest"))},
              {"manifest_version", "1"}});
}

std::string MixedCalls::toolArgs(std::string_view tool, const AdmittedRun* caller) {
  // The key family is the tool's name, so each tool's idempotency keys repeat within a batch.
  const std::string toolKey = q(key(tool));
  if (tool == "workflow_catalog") {
    // One time in three a limit is sent: a quarter of those 0, the rest 1 to 100.
    return oneIn(3) ? obj({{"maximum_records", std::to_string(below(4) == 0 ? 0 : 1 + below(100))}}) : "{}";
  }
  if (tool == "workflow_propose" || tool == "workflow_start") {
    // The run's grants, or a revision it was not granted.
    const bool delegating = !oneIn(3);
    const std::uint64_t revision = delegating ? delegatingRevision() : 1;
    return obj({{"attachment_id", q(delegating ? kDelegatingAttachment : kAgentStepAttachment)},
                {"attachment_revision", std::to_string(oneIn(6) ? revision + 1 : revision)},
                {"input_json", q(R"({"v":1})")},
                {"idempotency_key", toolKey}});
  }
  if (tool == "delegate_to_agent") {
    // One time in six the waiting parent's destination agent is named instead of the fixed
    // delegate, in the fixed delegate room.
    return obj({{"destination_agent_id", q(oneIn(6) ? stored_.parent.destinationAgent : kDelegate)},
                {"destination_room_id", q(kDelegateRoom)},
                {"context", contextOf("check it", digest())},
                {"join_policy", q(oneIn(5) ? "any" : "all")},
                {"cancellation_policy", q("cancel")},
                {"idempotency_key", toolKey}});
  }
  if (tool == "await_delegations") {
    std::vector<std::string> ids;
    for (const DelegationSeen& d : delegations_) {
      // Only the caller's learned delegations count, each kept two times in three; without a
      // caller none do, and the fallback supplies any stored id.
      if (caller != nullptr && d.parentRunId == caller->runId && !oneIn(3)) ids.push_back(d.id);
    }
    if (ids.empty()) ids.push_back(pick(stored_.delegations));
    // No parent is named here, unlike awaitOf; the fence carries the caller.
    return "{" + membersOf(obj({{"delegation_ids", texts(ids)}})) + "," +
           (oneIn(3) ? joinPolicy(ids.size()) : std::string(R"("join_policy":"all")")) + R"(,"idempotency_key":)" +
           toolKey + "}";
  }
  if (tool == "request_human_input") {
    // One time in eight the options repeat "yes".
    std::string args = obj(
        {{"schema_json", q(R"({"type":"string","enum":["yes","no"]})")},
         {"prompt", q("merge now?")},
         {"options", texts(oneIn(8) ? std::vector<std::string>{"yes", "yes"} : std::vector<std::string>{"yes", "no"})},
         {"idempotency_key", toolKey}});
    // Some expire within the batch or before the next start, some have
    // expired already.
    switch (below(4)) {
      case 0: return withMember(args, "expires_at_ms", std::to_string(nowMs() + 1500));
      case 1: return withMember(args, "expires_at_ms", std::to_string(nowMs() - 1000));
      case 2: return withMember(args, "expires_at_ms", std::to_string(nowMs() + 3'600'000));
      default: return args;
    }
  }
  if (tool == "publish_artifact") {
    return obj({{"kind", q("link")},
                {"title", q("Build log")},
                {"target_path", q("https://ci.example/1")},
                {"idempotency_key", toolKey}});
  }
  // Any other tool, which among kTools is only report_checkpoint, gets a summary.
  std::string args = obj({{"summary", q("step done")}, {"idempotency_key", toolKey}});
  // The run's own artifacts, which it may name without a grant, or any.
  std::vector<std::string> own;
  for (const auto& [run, artifact] : artifacts_) {
    if (caller != nullptr && run == caller->runId) own.push_back(artifact);
  }
  // Half the time when the caller has artifacts, one of its own; then one time in six any run's,
  // which may not be the caller's.
  if (!own.empty() && oneIn(2)) return withMember(args, "artifact_ids", texts({pick(own)}));
  if (!artifacts_.empty() && oneIn(6)) return withMember(args, "artifact_ids", texts({pick(artifacts_).second}));
  return args;
}

// What an answered tool call leaves for later calls, and what the agent
// or its user most often does next: await the delegation, answer the
// question, decide the proposal.
void MixedCalls::learnToolResult(std::string_view tool, std::optional<std::size_t> caller, const json::Value& result) {
  // Empty when the call came from a starting-store run rather than an admitted one.
  const std::string callerRun = caller ? admitted_[*caller].runId : std::string();
  if (tool == "workflow_start") {
    // The "run" member may be absent; learnWorkflowRun is then handed null.
    learnWorkflowRun(result.find("run"));
  } else if (tool == "workflow_propose") {
    const std::string approval = textOf(result.find("receipt"), "proposal_id");
    // The approval is read back first, because resolving needs the nonce, digest and generation
    // only approval.get returns.
    queue([this, approval] {
      return Call{"approval.get", obj({{"id", q(approval)}}), [this](const json::Value& got) {
                    const json::Value* a = got.find("approval");
                    proposals_.push_back({textOf(a, "id"), textOf(a, "nonce"), textOf(a, "payload_digest"),
                                          numberOf(a, "run_generation"), batch_});
                    // Two times in three the decision is queued, a copy of the record captured
                    // since proposals_ may grow before it runs.
                    if (!oneIn(3)) queue([this, p = proposals_.back()] { return resolveProposal(p); });
                  }};
    });
  } else if (tool == "delegate_to_agent") {
    const std::string id = textOf(result.find("delegation"), "id");
    if (id.empty()) return;
    delegations_.push_back({id, callerRun});
    stored_.delegations.push_back(id);
    // Only an admitted caller, two times in three, awaits its new delegation through the governed
    // tool with a plain "all" join.
    if (caller && !oneIn(3)) {
      const std::string args = obj({{"delegation_ids", texts({id})},
                                    {"join_policy", q("all")},
                                    {"idempotency_key", q(key("await_delegations"))}});
      queue([this, caller, args] { return toolCall("await_delegations", caller, args); });
    }
  } else if (tool == "await_delegations") {
    markWaiting(callerRun);
  } else if (tool == "request_human_input") {
    markWaiting(callerRun);
    const json::Value* r = result.find("request");
    QuestionSeen h{textOf(r, "id"), numberOf(r, "run_generation"), textOf(r, "payload_digest"), {}, batch_};
    for (const json::Value& o : arrayOf(r, "options")) {
      if (o.kind() == json::Value::Kind::String) h.options.push_back(o.asString());
    }
    // A question whose answer lists no string options still gets "yes", so pick in answerQuestion
    // never draws from an empty list.
    if (h.options.empty()) h.options.emplace_back("yes");
    questions_.push_back(h);
    stored_.humanInputs.push_back(h.id);
    if (!oneIn(3)) queue([this, h] { return answerQuestion(h); });
  } else if (tool == "publish_artifact" || tool == "report_checkpoint") {
    // Checkpoints and artifacts are both kept under the caller's run, which is empty without a
    // caller.
    artifacts_.emplace_back(callerRun, textOf(result.find("artifact"), "id"));
  }
}

// A governed call from an admitted run whose session is live in this
// batch (most often), from one of an earlier batch, or with a fence or
// manifest expectation that is not quite the run's.
Call MixedCalls::orchestrationCall() {
  // An emptied deck is refilled and shuffled with rng_, so each tool is drawn once in every eight
  // governed calls, in an order fixed by the seed.
  if (toolDeck_.empty()) {
    for (std::size_t i = 0; i < kTools.size(); ++i) toolDeck_.push_back(i);
    std::shuffle(toolDeck_.begin(), toolDeck_.end(), rng_);
  }
  const std::string_view tool = kTools[toolDeck_.back()];
  toolDeck_.pop_back();
  // Seven times in eight only a run live in this batch; else any admitted run, or none before the
  // first admission.
  const AdmittedRun* run = pickAdmitted(!oneIn(8));
  // An index rather than the pointer is kept, since admitted_ may grow and reallocate before
  // queued follow-ups run.
  const std::optional<std::size_t> caller =
      run != nullptr ? std::optional(static_cast<std::size_t>(run - admitted_.data())) : std::nullopt;
  return toolCall(tool, caller, toolArgs(tool, run));
}

Call MixedCalls::toolCall(std::string_view tool, std::optional<std::size_t> caller, const std::string& args) {
  // Without a caller the fence names a stored run and session, a process id made by numberedId,
  // and null execution fields.
  std::string fence = caller ? admitted_[*caller].fence()
                             : obj({{"run_id", q(pick(stored_.runs))},
                                    {"run_generation", "1"},
                                    {"runtime_session_id", q(pick(stored_.sessions))},
                                    {"process_instance_id", q(numberedId(990))},
                                    {"execution_source_id", "null"},
                                    {"execution_epoch", "null"},
                                    {"execution_binding_digest", "null"}});
  // One time in ten generation 1 becomes 2; the fence must hold the text "run_generation":1
  // exactly as written, or std::string::replace throws std::out_of_range.
  if (oneIn(10)) {
    const std::string generationOne = R"("run_generation":1)";
    fence.replace(fence.find(generationOne), generationOne.size(), R"("run_generation":2)");
  }
  // One time in twelve the manifest expectation is for a random tool, the same one one time in
  // eight.
  const std::string_view expected = oneIn(12) ? kTools[below(kTools.size())] : tool;
  const std::string params =
      obj({{"call", obj({{tool, args}})}, {"fence", fence}, {"manifest", manifestExpectation(expected)}});
  Call call("runtime.orchestration.call", params,
            [this, tool, caller](const json::Value& result) { learnToolResult(tool, caller, result); });
  // Answers are counted per tool, as "runtime.orchestration.call/" followed by the tool name.
  call.tally += "/" + std::string(tool);
  return call;
}

}  // namespace orvex::e2e::mixed
