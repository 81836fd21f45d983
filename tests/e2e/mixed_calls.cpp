#include "tests/e2e/mixed_calls.h"

#include <algorithm>
#include <chrono>

#include "common/uuid.h"
#include "divida/base/ids.h"
#include "tests/e2e/mixed_call_breaks.h"
#include "tests/support/daemon_line.h"

namespace orvex::e2e::mixed {

// The table: each kind of call and how often it comes. The deck holds each
// kind `weight` times, shuffled, so every kind comes once a deck.
const std::vector<MixedCalls::Kind>& MixedCalls::kinds() {
  static const std::vector<Kind> table = {
      // Tasks, runs and approvals, whose records the orchestration refers to.
      {"task.submit", 2, &MixedCalls::taskSubmit},
      {"task.cancel", 1, &MixedCalls::taskCancel},
      {"task.retry", 1, &MixedCalls::taskRetry},
      {"run.reattach", 1, &MixedCalls::runReattach},
      {"run.complete", 2, &MixedCalls::runComplete},
      {"approval.resolve", 2, &MixedCalls::approvalResolve},
      // Workflows, routines, crews, triggers and handoffs.
      {"workflow.apply", 2, &MixedCalls::workflowApply},
      {"workflow.list", 1, &MixedCalls::workflowList},
      {"workflow_attachment.apply", 2, &MixedCalls::workflowAttachmentApply},
      {"workflow_attachment.list", 1, &MixedCalls::workflowAttachmentList},
      {"workflow.start", 3, &MixedCalls::workflowStart},
      {"routine_attachment.apply", 2, &MixedCalls::routineAttachmentApply},
      {"routine.enable", 2, &MixedCalls::routineEnable},
      {"routine.disable", 1, &MixedCalls::routineDisable},
      {"routine.observe", 3, &MixedCalls::routineObserve},
      {"routine.catch_up", 2, &MixedCalls::routineCatchUp},
      {"routine.list", 1, &MixedCalls::routineList},
      {"crew.apply", 1, &MixedCalls::crewApply},
      {"crew.list", 1, &MixedCalls::crewList},
      {"trigger.apply", 1, &MixedCalls::triggerApply},
      {"trigger.list", 1, &MixedCalls::triggerList},
      {"handoff.submit", 1, &MixedCalls::handoffSubmit},
      {"handoff.resolve", 1, &MixedCalls::handoffResolve},
      // Delegations, joins, human input and the governed tools.
      {"delegation.submit", 4, &MixedCalls::delegationSubmit},
      {"delegation.get", 1, &MixedCalls::delegationGet},
      {"delegation.list", 1, &MixedCalls::delegationList},
      {"delegation.await", 3, &MixedCalls::delegationAwait},
      {"delegation.bind_children", 2, &MixedCalls::bindChildren},
      {"delegation.cancel", 2, &MixedCalls::delegationCancel},
      {"human_input.resolve", 3, &MixedCalls::humanInputResolve},
      {"runtime.orchestration.manifest", 1, &MixedCalls::orchestrationManifest},
      {"runtime.orchestration.call", 16, &MixedCalls::orchestrationCall},
      // Usage, credential bindings and diagnostics.
      {"usage.report", 3, &MixedCalls::usageReport},
      {"usage.query", 1, &MixedCalls::usageQuery},
      {"credential_binding.apply", 2, &MixedCalls::credentialBindingApply},
      {"credential_binding.list", 1, &MixedCalls::credentialBindingList},
      {"runtime.diagnostics.list", 1, &MixedCalls::diagnosticsList},
      // A run admitted and bound in the middle of a batch, and bad lines.
      {"admission", 2, &MixedCalls::admitRun},
      {"malformed", 2, &MixedCalls::malformed},
  };
  return table;
}

MixedCalls::MixedCalls(std::uint64_t seed, StoredRecords stored, std::string installationId)
    : rng_(seed), stored_(std::move(stored)), installationId_(std::move(installationId)) {
  // Ids nobody made.
  for (std::uint64_t n = 0; n < 3; ++n) {
    stored_.tasks.push_back(numberedId(900 + n));
    stored_.runs.push_back(numberedId(950 + n));
    stored_.delegations.push_back(numberedId(970 + n));
    stored_.workflowRuns.push_back({numberedId(975 + n), kDelegatingDefinition, 1, false});
  }
}

std::int64_t MixedCalls::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Mostly keys of the family's own in this batch, which replay; some of an
// earlier batch, which replay after a restart; some shared by every
// family, which conflict.
std::string MixedCalls::key(std::string_view family) {
  if (oneIn(10)) return "m" + std::to_string(below(4));
  const std::size_t batch = oneIn(6) ? below(static_cast<std::size_t>(batch_) + 1) : static_cast<std::size_t>(batch_);
  return std::string(family) + "-" + std::to_string(batch) + "-" + std::to_string(below(kKeysPerBatch));
}

std::string MixedCalls::digest() { return std::string(64, "0af"[below(3)]); }

std::string MixedCalls::terminal(const std::string& run) {
  const auto kept = stored_.terminalOfRun.find(run);
  return kept != stored_.terminalOfRun.end() && !oneIn(6) ? kept->second : std::string(32, 'c');
}

Call MixedCalls::next() {
  if (!queued_.empty()) {
    auto make = std::move(queued_.front());
    queued_.pop_front();
    return make();
  }
  if (deck_.empty()) {
    for (std::size_t i = 0; i < kinds().size(); ++i) deck_.insert(deck_.end(), kinds()[i].weight, i);
    std::shuffle(deck_.begin(), deck_.end(), rng_);
  }
  const Kind& kind = kinds()[deck_.back()];
  deck_.pop_back();
  Call call = (this->*kind.build)();
  // Admissions are made whole; their calls break nothing on purpose.
  if (kind.build != &MixedCalls::admitRun && drawn_[call.tally]++ % kBreakEvery == 1) {
    call.params = breakParams(call.params, rng_);
    call.broken = true;
  }
  return call;
}

std::vector<std::string> MixedCalls::tallyNames() {
  std::vector<std::string> names;
  for (const Kind& kind : kinds()) {
    if (kind.build == &MixedCalls::orchestrationCall) {
      for (std::string_view tool : kTools) names.push_back("runtime.orchestration.call/" + std::string(tool));
    } else if (kind.build != &MixedCalls::admitRun && kind.build != &MixedCalls::malformed) {
      names.emplace_back(kind.tally);
    }
  }
  return names;
}

void MixedCalls::beginBatch(int batch) {
  batch_ = batch;
  queue([this] {
    return Call{"runtime.capabilities", "{}",
                [this](const json::Value& result) { policyDigest_ = textOf(&result, "policy_digest"); }};
  });
  queue([this] {
    return Call{"runtime.orchestration.manifest", "{}", [this](const json::Value& result) { manifest_ = result; }};
  });
  // The workflows every batch builds on, each revision under a key of its
  // own: the delegating one anew in every batch, the agent-step one and
  // its routines in the first and replayed in the later ones.
  const auto apply = [this](std::string method, std::string applyKey, std::string record) {
    queue([method = std::move(method), applyKey = std::move(applyKey), record = std::move(record)] {
      return Call{method, obj({{"idempotency_key", q(applyKey)}, {"record", record}})};
    });
  };
  const std::uint64_t revision = delegatingRevision();
  const std::string delegatingKey = "base-" + std::to_string(revision);
  apply("workflow.apply", delegatingKey, workflowDefinition(kDelegatingDefinition, revision, StepShape::Delegating, 4));
  const std::vector<std::string> everyTrigger = {"manual", "api", "routine_attachment"};
  apply("workflow_attachment.apply", delegatingKey,
        workflowAttachment({kDelegatingAttachment, revision, kDelegatingDefinition, revision, everyTrigger,
                            "agent_may_invoke", 4, true}));
  apply("workflow.apply", "base-agent-step", workflowDefinition(kAgentStepDefinition, 1, StepShape::AgentStep, 4));
  apply("workflow_attachment.apply", "base-agent-step",
        workflowAttachment(
            {kAgentStepAttachment, 1, kAgentStepDefinition, 1, everyTrigger, "agent_may_invoke", 4, true}));
  // A routine of each trigger kind on the agent-step workflow, enabled.
  static const std::vector<RoutineShape> kRoutines = {
      {numberedId(325), 1, kAgentStepAttachment, 1, "schedule", "skip", 2},
      {numberedId(326), 1, kAgentStepAttachment, 1, "event", "skip", 2},
      {numberedId(327), 1, kAgentStepAttachment, 1, "monitor", "skip", 2}};
  for (const RoutineShape& r : kRoutines) {
    if (batch > 0 && !oneIn(kRoutines.size())) continue;
    apply("routine_attachment.apply", "base-" + r.id, routineAttachment(r));
    queue([this, r] {
      return enableRoutine({r.id, r.revision, std::string(r.triggerKind), std::string(r.catchUpPolicy)});
    });
  }
  // The starting store's parent back in its kept terminal, so that it
  // works again and may delegate and await.
  queue([this] {
    const std::string& parent = stored_.parent.runId;
    return Call{"run.reattach", obj({{"run_id", q(parent)}, {"zuza_session_id", q(stored_.terminalOfRun[parent])}})};
  });
  // A delegating workflow run through its attachment and one by its
  // definition, each with a run of its own task that may delegate for it,
  // and one run that serves no workflow.
  queue([this, batch, revision] {
    return startWorkflow(true, kDelegatingAttachment, revision, "open-attachment-" + std::to_string(batch));
  });
  queue([this, batch, revision] {
    return startWorkflow(false, kDelegatingDefinition, revision, "open-definition-" + std::to_string(batch));
  });
  queue([this] {
    // The newest of each: older ones may have ended.
    for (auto byAttachment : {true, false}) {
      const auto it = std::ranges::find_if(
          stored_.workflowRuns.rbegin(), stored_.workflowRuns.rend(), [&](const WorkflowRunRef& w) {
            return w.byAttachment == byAttachment && w.definitionId == kDelegatingDefinition;
          });
      if (it != stored_.workflowRuns.rend()) queueAdmission(*it);
    }
    queueAdmission(std::nullopt);
    return next();
  });
}

void MixedCalls::queueAdmission(std::optional<WorkflowRunRef> workflowRun) {
  const std::size_t at = admitted_.size();
  AdmittedRun run;
  run.k = at;
  run.workflowRun = std::move(workflowRun);
  run.runId = nameBasedUuid("admit-" + std::to_string(at), divida::kNsRun);
  admitted_.push_back(run);
  stored_.tasks.push_back(run.taskId());
  stored_.runs.push_back(run.runId);
  const std::optional<std::string> crew = !crews_.empty() && oneIn(4) ? std::optional(pick(crews_)) : std::nullopt;
  queue([this, at, crew] {
    return Call{"task.submit",
                admitted_[at].submitParams(
                    policyDigest_, {{kDelegatingAttachment, delegatingRevision()}, {kAgentStepAttachment, 1}}, crew)};
  });
  queue([this, at] { return Call{"credential_binding.apply", admitted_[at].bindingParams()}; });
  queue([this, at] {
    return Call{"runtime.remote.bind", admitted_[at].bindParams(installationId_, policyDigest_),
                [this, at](const json::Value& result) {
                  admitted_[at].bindingDigest = textOf(&result, "execution_binding_digest");
                }};
  });
  queue([this, at] {
    return Call{"runtime.remote.attach", admitted_[at].attachParams(textOf(&manifest_, "manifest_digest")),
                [this, at](const json::Value&) { admitted_[at].liveInBatch = batch_; }};
  });
  // A client carries out a step of the run's workflow for it.
  if (admitted_[at].workflowRun) queue([this, at] { return delegationFor(admitted_[at]); });
}

Call MixedCalls::admitRun() {
  queueAdmission(oneIn(3) ? std::nullopt : std::optional(pickWorkflowRun()));
  auto make = std::move(queued_.front());
  queued_.pop_front();
  return make();
}

const AdmittedRun* MixedCalls::pickAdmitted(bool liveOnly) {
  std::vector<const AdmittedRun*> live, working;
  for (const AdmittedRun& run : admitted_) {
    if (run.liveInBatch != batch_) continue;
    live.push_back(&run);
    if (!run.waiting) working.push_back(&run);
  }
  if (liveOnly && !working.empty() && !oneIn(4)) return pick(working);
  if (liveOnly && !live.empty()) return pick(live);
  return admitted_.empty() ? nullptr : &admitted_[below(admitted_.size())];
}

void MixedCalls::markWaiting(const std::string& runId) {
  for (AdmittedRun& run : admitted_) {
    if (run.runId == runId) run.waiting = true;
  }
}

}  // namespace orvex::e2e::mixed
