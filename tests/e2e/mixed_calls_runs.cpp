// The generator's calls of tasks and runs, usage, credential bindings and
// diagnostics, and lines that are not what any method takes.
#include <iterator>

#include "common/uuid.h"
#include "divida/base/ids.h"
#include "tests/e2e/mixed_calls.h"

namespace orvex::e2e::mixed {
namespace {

// A terminal kept for the n-th submitted task: 32 hex digits.
std::string terminalOf(std::size_t n) {
  std::string digits = std::to_string(n);
  return std::string(32 - digits.size(), 'c') + digits;
}

}  // namespace

Call MixedCalls::taskSubmit() {
  const std::string submitKey = key("task");
  const std::size_t n = 900 + below(3);
  // The run a first submission of this key makes, for later calls.
  const std::string run = nameBasedUuid(submitKey, divida::kNsRun);
  stored_.runs.push_back(run);
  stored_.terminalOfRun.emplace(run, terminalOf(n));
  std::string task = taskRecord(numberedId(n), numberedId(1000 + n), obj({{"kind", q("local")}}));
  // A workflow run or crew the task serves, stored or not.
  if (oneIn(4)) task = withMember(task, "workflow_run_id", q(pickWorkflowRun().id));
  if (!crews_.empty() && oneIn(4)) task = withMember(task, "crew_id", q(pick(crews_)));
  return Call{"task.submit",
              obj({{"idempotency_key", q(submitKey)}, {"task", task}, {"zuza_session_id", q(terminalOf(n))}})};
}

Call MixedCalls::taskCancel() {
  return Call{"task.cancel", obj({{"task_id", q(pick(stored_.tasks))}, {"reason", q("stop")}})};
}

Call MixedCalls::taskRetry() {
  return Call{"task.retry", obj({{"task_id", q(pick(stored_.tasks))}, {"idempotency_key", q(key("retry"))}})};
}

// Most often a run that works in a kept terminal.
std::string MixedCalls::pickRunWithTerminal() {
  if (stored_.terminalOfRun.empty() || oneIn(4)) return pick(stored_.runs);
  auto it = stored_.terminalOfRun.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(below(stored_.terminalOfRun.size())));
  return it->first;
}

Call MixedCalls::runReattach() {
  const std::string run = pickRunWithTerminal();
  return Call{"run.reattach", obj({{"run_id", q(run)}, {"zuza_session_id", q(terminal(run))}})};
}

Call MixedCalls::runComplete() {
  static const std::vector<std::string_view> kOutcomes = {"succeeded", "failed", "cancelled", "lost"};
  const std::string run = pickRunWithTerminal();
  return Call{"run.complete", obj({{"run_id", q(run)},
                                   {"zuza_session_id", q(terminal(run))},
                                   {"outcome", q(pick(kOutcomes))},
                                   {"summary", q("done")}})};
}

Call MixedCalls::usageReport() {
  const AdmittedRun* run = pickAdmitted(false);
  const std::string binding = run != nullptr ? run->bindingId() : numberedId(4999);
  const std::string runId = run != nullptr && !oneIn(8) ? run->runId : pick(stored_.runs);
  if (oneIn(8)) {
    // Two reports whose derived ids are the same bytes: the key and the
    // source id run together alike. The second must be refused.
    const std::string fact = usageFact(binding, runId, "meter", "e", 1);
    queue([binding, runId] {
      return Call{"usage.report", obj({{"idempotency_key", q("k")},
                                       {"fact", usageFact(binding, runId, "x" + binding + "meter", "e", 1)}})};
    });
    return Call{"usage.report", obj({{"idempotency_key", q("k" + binding + "x")}, {"fact", fact}})};
  }
  return Call{"usage.report", obj({{"idempotency_key", q(key("usage"))},
                                   {"fact", usageFact(binding, runId, oneIn(3) ? "meter-2" : "meter",
                                                      "e" + std::to_string(below(4)), 1 + below(3))}})};
}

// A page of `method`'s records: after a cursor, of a size (0 is refused),
// of one run (in a filter object when `nestedFilter`), or the first.
Call MixedCalls::pagedQuery(std::string_view method, bool nestedFilter) {
  const AdmittedRun* run = pickAdmitted(false);
  const std::string runFilter = obj({{"run_id", q(run != nullptr ? run->runId : pick(stored_.runs))}});
  switch (below(4)) {
    case 0: return Call{std::string(method), obj({{"after_cursor", std::to_string(below(4))}})};
    case 1: return Call{std::string(method), obj({{"maximum_records", std::to_string(below(3))}})};
    case 2: return Call{std::string(method), nestedFilter ? obj({{"filter", runFilter}}) : runFilter};
    default: return Call{std::string(method)};
  }
}

Call MixedCalls::usageQuery() { return pagedQuery("usage.query", true); }

Call MixedCalls::credentialBindingApply() {
  // A further binding of an admitted run, or of a run it does not fit.
  const AdmittedRun* run = pickAdmitted(false);
  const std::string task = run != nullptr ? run->taskId() : pick(stored_.tasks);
  const std::string runId = run != nullptr && !oneIn(6) ? run->runId : pick(stored_.runs);
  const std::string workspace = run != nullptr ? run->workspaceId() : numberedId(1900);
  return Call{"credential_binding.apply",
              obj({{"idempotency_key", q(key("binding"))},
                   {"record", credentialBinding(numberedId(4500 + below(4)), task, runId, workspace,
                                                run != nullptr ? run->workflowRun : std::nullopt)}})};
}

Call MixedCalls::credentialBindingList() { return pagedQuery("credential_binding.list", false); }

Call MixedCalls::diagnosticsList() { return pagedQuery("runtime.diagnostics.list", false); }

Call MixedCalls::malformed() {
  static const std::vector<std::string> kMethods = {
      "delegation.submit", "delegation.await", "task.cancel",  "human_input.resolve", "workflow.start",
      "run.complete",      "routine.observe",  "usage.report", "routine.catch_up",    "runtime.orchestration.call"};
  static const std::vector<std::string> kMembers = {R"({"idempotency_key":5})", R"({"task_id":"x"})",
                                                    R"({"delegation_ids":[],"idempotency_key":""})",
                                                    R"({"run_id":null})", R"({"call":{},"fence":{}})"};
  Call call(pick(kMethods), pick(kMembers));
  call.broken = true;
  return call;
}

}  // namespace orvex::e2e::mixed
