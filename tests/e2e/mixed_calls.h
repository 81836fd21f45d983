// The seeded generator of the mixed-call restart test: the calls a client
// (and the agents of the runs it admits) may send, valid and broken, drawn
// from one table of call kinds. Each kind builds a well-formed call from
// what the store holds (the records of the starting store, those earlier
// answers named, ids nobody made and keys shared between methods); one call
// of each kind in kBreakEvery, from its second on, is then broken in one
// place (mixed_call_breaks.h), so that every kind sent twice was sent
// broken too.
//
// Each batch opens with the calls that make the rest reachable: the
// daemon's policy and manifest, the workflows and routines every batch
// builds on, a workflow run started through an attachment and one started
// by its definition, and runs admitted on a remote host whose sessions are
// bound and attached (so that their governed tool calls reach their
// effects), two of them serving those workflow runs, whose delegating step
// the client then delegates. Answered calls often queue what a client,
// agent or user does next, built from the answer: a delegation is awaited,
// a question answered, a proposal's approval read and decided, an applied
// routine enabled.
//
// One thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/mixed_call_records.h"

namespace orvex::e2e::mixed {

inline constexpr std::size_t kBreakEvery = 4;
// Keys a family draws from in one batch.
inline constexpr std::size_t kKeysPerBatch = 8;

// The starting store's working parent run with its offered delegations,
// whose child tasks and runs exist already.
struct WaitingParent {
  std::string runId = {}, sourceRoom = {}, sourceThread = {}, destinationRoom = {}, destinationAgent = {};
  std::vector<std::string> delegations = {}, childTasks = {}, childRuns = {};  // one each per delegation
};

// The records of the starting store that calls may name.
struct StoredRecords {
  std::vector<std::string> tasks, runs, delegations, humanInputs, approvals, attachments, definitions, sessions;
  std::vector<WorkflowRunRef> workflowRuns;
  std::map<std::string, std::string> terminalOfRun;
  WaitingParent parent;
  std::string routine;  // an event routine
};

// The governed tools, as runtime.orchestration.call names them.
inline constexpr std::array<std::string_view, 8> kTools = {
    "workflow_catalog",  "workflow_propose",    "workflow_start",   "delegate_to_agent",
    "await_delegations", "request_human_input", "publish_artifact", "report_checkpoint"};

// One request: the method, its params object, and the name its answers
// are counted under (the method, or the method and the governed tool).
struct Call {
  explicit Call(std::string m, std::string p = "{}", std::function<void(const json::Value&)> learn = {})
      : method(std::move(m)), params(std::move(p)), tally(method), onResult(std::move(learn)) {}

  std::string method;
  std::string params;
  std::string tally;
  bool broken = false;
  // Told the result of a call that succeeded.
  std::function<void(const json::Value& result)> onResult;
};

class MixedCalls {
 public:
  MixedCalls(std::uint64_t seed, StoredRecords stored, std::string installationId);

  // Queues the calls a batch opens with.
  void beginBatch(int batch);
  Call next();
  // Every call kind's tally name, for a report of what was not reached.
  static std::vector<std::string> tallyNames();

 private:
  using Builder = Call (MixedCalls::*)();
  struct Kind {
    std::string_view tally;
    unsigned weight;
    Builder build;
  };
  static const std::vector<Kind>& kinds();

  // Drawing.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool oneIn(std::size_t n) { return below(n) == 0; }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }
  std::string key(std::string_view family);
  std::string digest();
  std::string generation() { return oneIn(5) ? "2" : "1"; }
  std::int64_t nowMs() const;
  // The revision of the delegating workflow and its attachment this batch
  // applies.
  std::uint64_t delegatingRevision() const { return static_cast<std::uint64_t>(batch_) + 1; }

  void queue(std::function<Call()> make) { queued_.push_back(std::move(make)); }
  void queueAdmission(std::optional<WorkflowRunRef> workflowRun);
  // An admitted run, live in this batch if `liveOnly` and there is one;
  // null before the first admission.
  const AdmittedRun* pickAdmitted(bool liveOnly);
  // The run now waits on a join or a question.
  void markWaiting(const std::string& runId);
  const WorkflowRunRef& pickWorkflowRun() { return pick(stored_.workflowRuns); }
  std::string terminal(const std::string& run);
  std::string pickRunWithTerminal();

  // One builder per call kind, in the order of the table.
  Call taskSubmit();
  Call taskCancel();
  Call taskRetry();
  Call runReattach();
  Call runComplete();
  Call approvalResolve();
  Call workflowApply();
  Call workflowList();
  Call workflowAttachmentApply();
  Call workflowAttachmentList();
  Call workflowStart();
  Call routineAttachmentApply();
  Call routineEnable();
  Call routineDisable();
  Call routineObserve();
  Call routineCatchUp();
  Call routineList();
  Call crewApply();
  Call crewList();
  Call triggerApply();
  Call triggerList();
  Call handoffSubmit();
  Call handoffResolve();
  Call delegationSubmit();
  Call delegationGet();
  Call delegationList();
  Call delegationAwait();
  Call bindChildren();
  Call delegationCancel();
  Call humanInputResolve();
  Call orchestrationManifest();
  Call orchestrationCall();
  Call usageReport();
  Call usageQuery();
  Call credentialBindingApply();
  Call credentialBindingList();
  Call diagnosticsList();
  Call admitRun();
  Call malformed();

  // The builders' shared pieces.
  Call startWorkflow(bool byAttachment, const std::string& id, std::uint64_t revision, std::string startKey);
  void learnWorkflowRun(const json::Value* run);
  Call routineEnablement(std::string_view method, bool enable);
  std::string joinPolicy(std::size_t members);
  std::string toolArgs(std::string_view tool, const AdmittedRun* caller);
  std::string manifestExpectation(std::string_view tool);
  // A governed call from the admitted run at `caller` (none: a run and
  // session of the starting store).
  Call toolCall(std::string_view tool, std::optional<std::size_t> caller, const std::string& args);
  void learnToolResult(std::string_view tool, std::optional<std::size_t> caller, const json::Value& result);
  Call awaitOf(const std::string& parent, const std::vector<std::string>& ids);
  Call delegationFor(const AdmittedRun& run);
  std::function<void(const json::Value&)> learnDelegation(const std::string& parent);
  Call pagedQuery(std::string_view method, bool nestedFilter);

  // What answers taught: records to name in later calls.
  struct RoutineSeen {
    std::string id;
    std::uint64_t revision = 1;
    std::string kind, policy;
  };
  struct DelegationSeen {
    std::string id, parentRunId;
  };
  struct QuestionSeen {
    std::string id, generation, digest;
    std::vector<std::string> options;
    int batch = 0;  // its run is lost after a restart
  };
  struct ProposalSeen {
    std::string approvalId, nonce, digest, generation;
    int batch = 0;  // its run is lost after a restart
  };
  // A routine applied, or one of the starting store or nobody's; of
  // `kind` when one of that kind was applied.
  RoutineSeen pickRoutine(std::string_view kind = {});
  Call enableRoutine(const RoutineSeen& r);
  Call answerQuestion(const QuestionSeen& h);
  Call resolveProposal(const ProposalSeen& p);

  std::mt19937_64 rng_;
  StoredRecords stored_;
  std::string installationId_;
  std::deque<std::function<Call()>> queued_;
  std::vector<std::size_t> deck_;             // positions in kinds(), drawn from the back
  std::vector<std::size_t> toolDeck_;         // positions in kTools, likewise
  std::map<std::string, std::size_t> drawn_;  // calls made of each tally name
  int batch_ = 0;

  // Learned from answers.
  std::string policyDigest_;
  json::Value manifest_;
  std::vector<AdmittedRun> admitted_;
  std::vector<RoutineSeen> routines_;
  std::vector<DelegationSeen> delegations_;
  std::vector<QuestionSeen> questions_;
  std::vector<ProposalSeen> proposals_;
  std::vector<std::pair<std::string, std::string>> artifacts_;  // run, artifact
  std::vector<std::string> crews_;
};

}  // namespace orvex::e2e::mixed
