// Test support: a small whole-state document that passes every load check,
// with at least one record of each kind the checks tie together, so that a
// test can break it in one field and watch the verdict flip.
//
// The state: a parent run (task T1) that delegated to an agent; its child
// task and run with their credential bindings; the satisfied join of that
// delegation and the continuation run it queued; a run (task T4) whose
// workflow proposal waits for approval, with its workflow run, step runs
// and receipt; a routine (attachment, state, firing) that started a second
// workflow run through the same workflow attachment; a run (task T3) whose
// human input request was answered, with its continuation run; runtime
// sessions, one runtime message with its mutation record, a usage record,
// an artifact, an approval bound to a runtime delivery and receipts of
// several kinds. Digests and derived ids are computed, never copied.
//
// Test-only; stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/state/document.h"
#include "divida/state/durable_state.h"
#include "divida/base/ids.h"
#include "divida/base/io.h"
#include "divida/state/state_document.h"
#include "divida/records/usage/credential_binding_validation.h"
#include "divida/records/usage/usage_validation.h"

namespace orvex::divida::testing {

// The same id fills the document's installationId and the executionHostId of every binding's
// dimensions, so a test that changes one of them makes the two disagree.
inline constexpr std::string_view kOrchestrationInstallationId = "123e4567-e89b-42d3-a456-426614174000";

// Positions of the named records in their lists.
namespace at {
// Indexes into d.tasks. The list is filled as T1, T2, T4, T3, so kProposerTask (2) holds task T4
// and kAskerTask (3) holds task T3.
inline constexpr std::size_t kParentTask = 0, kChildTask = 1, kProposerTask = 2, kAskerTask = 3;
// Indexes into d.runs, in the order of the initializer that fills the list: parent, join
// continuation, child, proposer, asker, answer continuation.
inline constexpr std::size_t kParentRun = 0, kJoinContinuationRun = 1, kChildRun = 2, kProposerRun = 3,
                             kAskerRun = 4, kAnswerContinuationRun = 5;
// The parent's binding is pushed first and the child's second, so the ledger sequences 1 and 2
// follow these positions.
inline constexpr std::size_t kParentBinding = 0, kChildBinding = 1;
// The proposal's workflow run comes first and the routine's second, as listed in d.workflowRuns.
inline constexpr std::size_t kProposedWorkflowRun = 0, kRoutineWorkflowRun = 1;
// The workflow proposal approval precedes the process-execution approval that carries the runtime
// delivery.
inline constexpr std::size_t kProposalApproval = 0, kDeliveryApproval = 1;
// The session of the parent run is pushed before the asker's; addHumanInput reads the asker's
// session by this position.
inline constexpr std::size_t kParentSession = 0, kAskerSession = 1;
// The proposal receipt is pushed before addDelegation, addHumanInput and the receipt lambda run,
// so it keeps position 0.
inline constexpr std::size_t kProposalReceipt = 0;
}  // namespace at

// A canonical id from an 8-hex-digit tag, a small number and the copy of
// the state it belongs to (see validOrchestrationState).
inline std::string orchestrationId(std::string_view tag, std::uint64_t n = 0, std::uint32_t unit = 0) {
  // Lowercase digits, so the ids come out in canonical lowercase form.
  static constexpr char kHex[] = "0123456789abcdef";
  // The tag must be exactly 8 characters. The fixed indexes below assume a 36-character result,
  // with version nibble 4 and variant nibble 8 fixed.
  std::string id = std::string(tag) + "-0000-4000-8000-000000000000";
  // Writes the low 12 hex digits of n into the last group, least significant digit last. Higher
  // bits of n are dropped.
  for (std::size_t i = 0; i < 12; ++i, n >>= 4) id[35 - i] = kHex[n & 0xF];
  // Writes the low 4 hex digits of unit into the second group, at indexes 9 to 12. For example,
  // orchestrationId("7a500000", 3, 2) gives "7a500000-0002-4000-8000-000000000003".
  for (std::size_t i = 0; i < 4; ++i, unit >>= 4) id[12 - i] = kHex[unit & 0xF];
  return id;
}

// A key of the state's copy `unit`: the key itself in copy 0.
inline std::string orchestrationKey(std::string_view key, std::uint32_t unit) {
  // For example, orchestrationKey("usage-1", 2) gives "usage-1-u2". Copy 0 keeps the bare key, so
  // a single-copy state uses the plain names.
  return unit == 0 ? std::string(key) : std::string(key) + "-u" + std::to_string(unit);
}

namespace detail {

// Every timestamp is in milliseconds. Their offsets from this base set the order of events, for
// example binding resolved (+900), session created (+1100), message (+1150).
inline constexpr std::int64_t kT0 = 1765706550000;  // every time is kT0 + a few seconds

// Gives a 64-character string of one repeated digit, which has the shape of a SHA-256 hex digest.
// It is used for digests the fixture does not recompute from other fields.
inline std::string hexDigest(char digit) { return std::string(64, digit); }

// The profile does not depend on the copy number: every copy shares this credentialProfileId. Its
// agentDefinitionRevision 5 matches the revision that childDimensions gives the destination agent.
inline CredentialProfileSnapshot destinationProfile() {
  CredentialProfileSnapshot p;
  p.agentDefinitionRevision = 5;
  p.credentialProfileId = orchestrationId("c0ffee00", 2);
  p.credentialProfileRevision = 2;
  p.accountAlias = "team-build";
  p.accountIdentifier = "123456789012";
  p.providerKind = ProviderKind::Anthropic;
  p.region = "eu-central-1";
  return p;
}

// unit must stay the first member. The designated initializer sets it, and the later default
// initializers run in declaration order and read it. The key varies per copy, while the three
// digests are the same in every copy.
struct Ids {
  std::uint32_t unit = 0;
  std::string agentParent = orchestrationId("a9e00000", 1, unit);
  std::string agentDestination = orchestrationId("a9e00000", 2, unit);
  std::string sourceRoom = orchestrationId("200a0000", 1, unit);
  std::string destinationRoom = orchestrationId("200a0000", 2, unit);
  std::string sourceThread = orchestrationId("7ead0000", 1, unit);
  std::string destinationThread = orchestrationId("7ead0000", 2, unit);
  std::string workspace = orchestrationId("3a3a3a3a", 1, unit);
  std::string environment = orchestrationId("e0e0e0e0", 1, unit);
  std::string definition = orchestrationId("def00000", 1, unit);
  std::string attachment = orchestrationId("a77a0000", 1, unit);
  std::string artifact = orchestrationId("a2710000", 1, unit);
  std::string delegation = orchestrationId("de1e0000", 1, unit);
  std::string join = orchestrationId("1011e000", 1, unit);
  std::string joinContinuation = orchestrationId("c0e70000", 1, unit);
  std::string request = orchestrationId("4e9e5700", 1, unit);
  std::string routine = orchestrationId("40a70000", 1, unit);
  std::string firing = orchestrationId("f1e10000", 1, unit);
  std::string proposalKey = orchestrationKey("propose-ship-release", unit);
  std::string policyDigest = hexDigest('7');
  std::string workflowInputDigest = hexDigest('1');
};

// Every run that carries an authority gets an identical copy from here. The grants name attachment
// revision 1, the destination agent and room with the destination profile, and the published
// artifact, matching the records built later.
inline OrchestrationAuthority authority(const Ids& ids) {
  OrchestrationAuthority a;
  a.agentDefinitionId = ids.agentParent;
  a.agentDefinitionRevision = 3;
  a.policyDigest = ids.policyDigest;
  a.permissions.workflowCatalog = true;
  a.permissions.workflowPropose = true;
  a.permissions.workflowStart = true;
  a.permissions.delegateToAgent = true;
  a.permissions.awaitDelegations = true;
  a.permissions.requestHumanInput = true;
  a.workflowGrants.push_back({ids.attachment, 1, InvocationAuthority::AgentMayInvoke});
  a.delegationGrants.push_back({ids.agentDestination, ids.destinationRoom, destinationProfile()});
  a.readableArtifactIds.push_back(ids.artifact);
  a.maximumContextReferences = 8;
  return a;
}

// latestRunId must name the task's newest run. Admission is one millisecond after creation, so
// both precede every run's creation at kT0 + 1000.
inline Task task(const std::string& id, const std::string& latestRunId, TaskState state) {
  Task t;
  t.id = id;
  t.workspaceId = orchestrationId("3a3a3a3a", 1);
  t.state = state;
  t.latestRunId = latestRunId;
  t.createdAtMs = kT0;
  t.admittedAtMs = kT0 + 1;
  return t;
}

// Runs start at attempt and generation 1. The continuation runs raise both to 2 after this call.
inline Run run(const Ids& ids, const std::string& id, const std::string& taskId, RunState state) {
  Run r;
  r.id = id;
  r.taskId = taskId;
  r.workspaceId = ids.workspace;
  r.attempt = 1;
  r.generation = 1;
  r.state = state;
  r.environmentId = ids.environment;
  r.environmentGeneration = 1;
  r.createdAtMs = kT0 + 1000;
  r.lastActivityAtMs = kT0 + 2000;
  return r;
}

// The run's dimensions with the given profile, agent, room and thread.
inline BindingDimensions dimensions(const Run& run, const CredentialProfileSnapshot& profile,
                                    const std::string& agent, std::uint64_t agentRevision,
                                    const std::string& room, const std::string& thread) {
  // Copies parentRunId, taskId, runId and workspaceId from the run, so the run must be complete
  // before this is called. The child's parentRunId is set before its binding is built for this
  // reason.
  BindingDimensions d;
  d.credentialProfileId = profile.credentialProfileId;
  d.credentialProfileRevision = profile.credentialProfileRevision;
  d.accountAlias = profile.accountAlias;
  d.accountIdentifier = profile.accountIdentifier;
  d.agentDefinitionId = agent;
  d.agentDefinitionRevision = agentRevision;
  d.roomId = room;
  d.threadId = thread;
  d.taskId = run.taskId;
  d.runId = run.id;
  d.parentRunId = run.parentRunId;
  d.workspaceId = run.workspaceId;
  d.executionHostId = std::string(kOrchestrationInstallationId);
  d.providerKind = profile.providerKind;
  d.region = profile.region;
  return d;
}

// The budget was observed at +890 and evaluated at +900, and resolution is stamped at the
// evaluation time. The sequence passed in sets the binding's place in the ledger.
inline CredentialBinding binding(std::uint64_t sequence, const std::string& id, BindingDimensions dims) {
  CredentialBinding b;
  b.ledgerSequence = sequence;
  b.id = id;
  b.dimensions = std::move(dims);
  b.selectionSource = SelectionSource::AgentDefault;
  b.budgetDecision.state = BudgetState::Allowed;
  b.budgetDecision.evidenceKind = BudgetEvidence::UsageLedger;
  b.budgetDecision.freshness = BudgetFreshness::Fresh;
  b.budgetDecision.observedAtMs = kT0 + 890;
  b.budgetDecision.evaluatedAtMs = kT0 + 900;
  b.decisionReasonCode = "within_budget";
  b.resolvedAtMs = kT0 + 900;
  return b;
}

// Defines two steps, with review depending on delegate. The proposal's step runs are created one
// per step in this order, and the routine's run has only delegate current.
inline WorkflowDefinition definition(const Ids& ids) {
  WorkflowDefinition d;
  d.id = ids.definition;
  d.revision = 1;
  d.name = "Ship a release";
  WorkflowStep delegate;
  delegate.id = "delegate";
  delegate.kind = StepKind::DelegateToAgent;
  delegate.title = "Build and test";
  delegate.maximumAttempts = 1;
  delegate.destinationAgentId = ids.agentDestination;
  delegate.destinationRoomId = ids.destinationRoom;
  delegate.joinPolicy = JoinPolicy::All;
  WorkflowStep review;
  review.id = "review";
  review.kind = StepKind::Approval;
  review.dependsOn = {"delegate"};
  review.title = "Review";
  review.maximumAttempts = 1;
  d.steps = {delegate, review};
  d.maximumConcurrentRuns = 1;
  d.timeoutSeconds = 3600;
  d.updatedAtMs = kT0;
  return d;
}

// The agent revision 3 and the definition revision 1 match the authority's grant and the workflow
// runs. RoutineAttachment is among the trigger kinds because the routine below starts a run
// through this attachment.
inline WorkflowAttachment attachment(const Ids& ids) {
  WorkflowAttachment a;
  a.id = ids.attachment;
  a.revision = 1;
  a.agentDefinitionId = ids.agentParent;
  a.agentDefinitionRevision = 3;
  a.workflowDefinitionId = ids.definition;
  a.workflowDefinitionRevision = 1;
  a.displayName = "Ship a release";
  a.intentDescription = "When the user asks to ship a reviewed change";
  a.triggerKinds = {WorkflowTriggerKind::Manual, WorkflowTriggerKind::RoutineAttachment};
  a.invocationAuthority = InvocationAuthority::AgentMayInvoke;
  a.inputSchemaJson = R"({"type":"object"})";
  a.inputSchemaDigest = hexDigest('9');
  a.maximumConcurrentInvocations = 2;
  a.timeoutSeconds = 3600;
  a.allowedDelegateAgentIds = {ids.agentDestination};
  a.allowedDestinationRoomIds = {ids.destinationRoom};
  a.maximumDelegationDepth = 2;
  a.maximumSpecialistConcurrency = 4;
  a.enabled = true;
  a.createdAtMs = kT0;
  return a;
}

// runGeneration is copied from the run, so a session reflects the generation the run had when the
// session was built.
inline RuntimeSession session(const std::string& id, const Run& run, const std::string& process) {
  RuntimeSession s;
  s.id = id;
  s.runId = run.id;
  s.runGeneration = run.generation;
  s.processInstanceId = process;
  s.backendId = "acp-local";
  s.poolKeyDigest = hexDigest('5');
  s.state = RuntimeSessionState::Idle;
  s.createdAtMs = kT0 + 1100;
  s.updatedAtMs = kT0 + 1200;
  return s;
}

// A delegation of `parent`, bound by `parentBinding`, from the parent agent
// to the destination agent and room under the workflow attachment, with its
// context, the destination's default profile and the given child (task and
// run); running since kT0 + 1500.
inline Delegation delegation(const Ids& ids, const Run& parent, const CredentialBinding& parentBinding,
                             std::string id, std::string destinationThread, const std::string& childTaskId,
                             const std::string& childRunId) {
  // Depth 1 with a single ancestor, the parent agent. The single child task and run are the ones
  // the child binding's delegationId points back to.
  Delegation g;
  g.id = std::move(id);
  g.sourceRoomId = ids.sourceRoom;
  g.sourceThreadId = ids.sourceThread;
  g.destinationRoomId = ids.destinationRoom;
  g.destinationThreadId = std::move(destinationThread);
  g.sourceAgentId = ids.agentParent;
  g.destinationAgentId = ids.agentDestination;
  g.parentTaskId = parent.taskId;
  g.parentRunId = parent.id;
  g.parentRunGeneration = parent.generation;
  g.depth = 1;
  g.ancestorAgentIds = {ids.agentParent};
  g.parentCredentialBindingId = parentBinding.id;
  g.authorityAttachmentId = ids.attachment;
  g.authorityAttachmentRevision = 1;
  g.specialistConcurrencyLimit = 4;
  g.childTaskIds = {childTaskId};
  g.childRunIds = {childRunId};
  g.context.objective = "Run the integration suite against the release build.";
  g.context.digest = hexDigest('3');
  g.joinPolicy = JoinPolicy::All;
  g.destinationCredentialDefault = destinationProfile();
  g.state = DelegationState::Running;
  g.createdAtMs = kT0 + 1500;
  return g;
}

// The profile the parent agent runs under: its own, beside the
// destination's default.
inline CredentialProfileSnapshot sourceProfile(const Ids& ids) {
  // Only the profile id, which varies per copy, and the agent revision 3 differ from the
  // destination default. The revision 3 is the one the authority and attachment give the parent
  // agent.
  CredentialProfileSnapshot p = destinationProfile();
  p.credentialProfileId = orchestrationId("c0ffee00", 1, ids.unit);
  p.agentDefinitionRevision = 3;
  return p;
}

// The binding dimensions of a run of the parent agent, in the source room
// and thread.
inline BindingDimensions parentDimensions(const Ids& ids, const Run& run) {
  // The revision 3 matches the parent agent's revision in the authority, and the source room and
  // thread match the delegation's source side.
  return dimensions(run, sourceProfile(ids), ids.agentParent, 3, ids.sourceRoom, ids.sourceThread);
}

// The binding dimensions of the child `run` of `delegationId`, whose work
// goes on in `destinationThread`.
inline BindingDimensions childDimensions(const Ids& ids, const Run& run, const std::string& delegationId,
                                         const std::string& destinationThread) {
  // The destination agent's revision 5 matches destinationProfile's agentDefinitionRevision.
  BindingDimensions d = dimensions(run, destinationProfile(), ids.agentDestination, 5, ids.destinationRoom,
                                   destinationThread);
  // Set after the shared fields, because dimensions() knows nothing of delegations. Only the
  // child's binding carries a delegationId.
  d.delegationId = delegationId;
  return d;
}

// The sections that the delegation, its child and its join make.
inline void addDelegation(StateDocument& d, const Ids& ids) {
  // Reads tasks, runs and bindings by position, so it must run after those lists are filled.
  Run& parent = d.runs[at::kParentRun];
  const CredentialBinding& parentBinding = d.credentialBindings[at::kParentBinding];
  Delegation g = delegation(ids, parent, parentBinding, ids.delegation, ids.destinationThread,
                            d.tasks[at::kChildTask].id, d.runs[at::kChildRun].id);
  // Overrides the Running state that delegation() sets. Completion at +5000 falls after the child
  // run finished at +4900.
  g.state = DelegationState::Completed;
  g.completedAtMs = kT0 + 5000;
  d.delegations.push_back(g);

  DelegationJoin j;
  j.id = ids.join;
  j.parentRunId = parent.id;
  j.parentRunGeneration = parent.generation;
  j.delegationIds = {g.id};
  // The only delegation is both terminal and successful, which is what the Satisfied outcome and
  // the queued continuation go with.
  j.terminalDelegationIds = {g.id};
  j.successfulDelegationIds = {g.id};
  j.outcome = JoinOutcome::Satisfied;
  j.continuationId = ids.joinContinuation;
  j.continuationState = ContinuationState::Queued;
  // This run's id is the name-based uuid of ids.joinContinuation, the same id stored as
  // continuationId two lines up.
  j.continuationRunId = d.runs[at::kJoinContinuationRun].id;
  j.resultSummary = "The delegated build passed.";
  j.completedAtMs = kT0 + 5001;
  d.delegationJoins.push_back(j);
}

inline void addHumanInput(StateDocument& d, const Ids& ids) {
  // Reads the asker's session by position, so the runtime sessions must be pushed before this is
  // called.
  const Run& asker = d.runs[at::kAskerRun];
  HumanInputRequest h;
  h.id = ids.request;
  h.runId = asker.id;
  h.runGeneration = asker.generation;
  h.runtimeSessionId = d.runtimeSessions[at::kAskerSession].id;
  h.processInstanceId = d.runtimeSessions[at::kAskerSession].processInstanceId;
  h.policyDigest = ids.policyDigest;
  h.schemaJson = R"({"type":"string","enum":["merge","wait"]})";
  h.prompt = "CI is green. Merge now or wait for the nightly run?";
  h.options = {"merge", "wait"};
  h.state = HumanInputState::Answered;
  h.selectedOption = "merge";
  h.actor = "operator";
  h.requestedAtMs = kT0 + 1300;
  h.resolvedAtMs = kT0 + 1400;
  h.expiresAtMs = kT0 + 100000;
  h.continuationRunId = d.runs[at::kAnswerContinuationRun].id;
  // Computed from the stored schema text. A test that edits schemaJson without recomputing leaves
  // this digest stale.
  h.schemaDigest = *canonicalJsonDigest(h.schemaJson);
  // Covers schema, prompt, options and expiry only. A change to selectedOption, actor or the
  // request times leaves it valid.
  h.payloadDigest = *humanInputRequestDigest(h.schemaJson, h.prompt, h.options, h.expiresAtMs);
  d.humanInputRequests.push_back(h);
}

}  // namespace detail

// The payload digest of a workflow proposal approval.
inline std::string proposalApprovalPayloadDigest(const Run& run, const WorkflowInvocation& proposal);

// `unit` numbers a copy whose ids and keys differ from every other copy's,
// so that copies can be put side by side in one state.
inline StateDocument validOrchestrationState(std::uint32_t unit = 0) {
  using namespace detail;
  // The designated initializer sets unit before Ids' other members compute their ids from it.
  const Ids ids{.unit = unit};
  // The lambda binds the copy number, so every id made here differs between copies.
  const auto id = [unit](std::string_view tag, std::uint64_t n = 0) { return orchestrationId(tag, n, unit); };
  const auto key = [unit](std::string_view k) { return orchestrationKey(k, unit); };
  StateDocument d;
  d.schemaMajor = 1;
  d.installationId = std::string(kOrchestrationInstallationId);
  d.snapshotVersion = 1;
  d.nextEventSequence = 1;
  d.executionDiagnostics = ExecutionDiagnosticsPage{};  // schema 1, no records

  // Both continuation run ids are derived from the join continuation id and the request id. The
  // join and the answered request name exactly these runs.
  const std::string joinContinuationRunId = nameBasedUuid(ids.joinContinuation, kNsDelegationContinuationRun);
  const std::string answerContinuationRunId = nameBasedUuid(ids.request, kNsHumanInputContinuationRun);
  const std::string parentRunId = id("0a0a0000", 1);
  const std::string childRunId = id("0c0c0000", 1);
  const std::string proposerRunId = id("0b0b0000", 1);
  const std::string askerRunId = id("0d0d0000", 1);
  // The ids are numbered by task name, while the list below stores them in the order T1, T2, T4,
  // T3.
  const std::string t1 = id("7a500000", 1), t2 = id("7a500000", 2),
                    t4 = id("7a500000", 4), t3 = id("7a500000", 3);

  // Each task points at its newest run. T1 points at its join continuation, T2 at the succeeded
  // child, T4 at the proposer, and T3 at the answer continuation.
  d.tasks = {task(t1, joinContinuationRunId, TaskState::Active), task(t2, childRunId, TaskState::Succeeded),
             task(t4, proposerRunId, TaskState::Active), task(t3, answerContinuationRunId, TaskState::Active)};

  Run parent = run(ids, parentRunId, t1, RunState::Interrupted);
  parent.orchestrationAuthority = authority(ids);
  // The binding pushed later is built with exactly this id.
  parent.credentialBindingId = id("b1d00000", 1);
  Run joinContinuation = run(ids, joinContinuationRunId, t1, RunState::Queued);
  joinContinuation.orchestrationAuthority = authority(ids);
  // Raised from 1 because this run continues the parent run named by continuationOfRunId.
  joinContinuation.generation = 2;
  joinContinuation.attempt = 2;
  joinContinuation.continuationKind = ContinuationKind::DelegationJoin;
  joinContinuation.continuationId = ids.joinContinuation;
  joinContinuation.continuationOfRunId = parentRunId;
  // Equals the join's resultSummary set in addDelegation.
  joinContinuation.continuationInputSummary = "The delegated build passed.";
  // Created at +6000, after the join completed at +5001.
  joinContinuation.createdAtMs = kT0 + 6000;
  Run child = run(ids, childRunId, t2, RunState::Succeeded);
  // Set before the child's binding is built, so the binding's parentRunId is filled from it.
  child.parentRunId = parentRunId;
  child.credentialBindingId = id("b1d00000", 2);
  child.finishedAtMs = kT0 + 4900;
  // Waits for the proposal approval, whose runId is this run's id.
  Run proposer = run(ids, proposerRunId, t4, RunState::WaitingForApproval);
  proposer.orchestrationAuthority = authority(ids);
  Run asker = run(ids, askerRunId, t3, RunState::Interrupted);
  asker.orchestrationAuthority = authority(ids);
  asker.resultSummary = "The user chose: merge";
  Run answer = run(ids, answerContinuationRunId, t3, RunState::Queued);
  answer.orchestrationAuthority = authority(ids);
  answer.generation = 2;
  answer.attempt = 2;
  answer.continuationKind = ContinuationKind::HumanInput;
  answer.continuationId = ids.request;
  answer.continuationOfRunId = askerRunId;
  // Copies the asker's summary so the continuation input and the asker's result agree.
  answer.continuationInputSummary = asker.resultSummary;
  // Created at +1500, after the request was answered at +1400.
  answer.createdAtMs = kT0 + 1500;
  // The order here must match the positions in namespace at.
  d.runs = {parent, joinContinuation, child, proposer, asker, answer};

  // Credential bindings of the parent (the source's own profile) and of the
  // child (the destination's default profile), with their replay entries.
  d.credentialBindings.push_back(binding(1, *parent.credentialBindingId, parentDimensions(ids, parent)));
  d.credentialBindings.push_back(
      binding(2, *child.credentialBindingId, childDimensions(ids, child, ids.delegation, ids.destinationThread)));
  for (std::size_t i = 0; i < d.credentialBindings.size(); ++i) {
    // Gives keys "bind-1" and "bind-2" in copy 0, each paired with the report digest computed from
    // its binding.
    d.credentialBindingIdempotency.push_back({key("bind-" + std::to_string(i + 1)), d.credentialBindings[i].id,
                                              *credentialBindingReportDigest(d.credentialBindings[i])});
  }
  // One past the last sequence used (2).
  d.nextCredentialBindingSequence = 3;

  // One usage report against the parent's binding.
  UsageRecord u;
  u.ledgerSequence = 1;
  u.credentialBindingId = d.credentialBindings[at::kParentBinding].id;
  u.source.sourceId = "acp-local";
  u.source.eventId = "evt-1";
  u.source.updateMode = UsageUpdateMode::Incremental;
  u.measurementKind = MeasurementKind::AcpReported;
  u.observedAtMs = kT0 + 1600;
  u.recordedAtMs = kT0 + 1601;
  // Copied from the binding, so the record's dimensions match the binding the checks tie it to.
  u.dimensions = d.credentialBindings[at::kParentBinding].dimensions;
  u.observed.inputTokens = 1200;
  u.observed.outputTokens = 300;
  // The only report for this binding, so its delta equals the observed totals.
  u.delta = u.observed;
  // The fact is taken from the filled record. Both the derived id and the report digest come from
  // it, so any later change to the record needs resealLedgers.
  const UsageFact fact = usageFactOfRecord(u);
  u.id = deriveUsageRecordId(key("usage-1"), fact);
  d.usageIdempotency.push_back({key("usage-1"), u.id, *usageReportDigest(fact)});
  d.usageRecords.push_back(u);
  // One past the only usage sequence used.
  d.nextUsageSequence = 2;

  // Fields follow the aggregate order of Artifact. The id is the one the authority lists as
  // readable and the publish receipt names, and the producing run is the parent.
  d.artifacts.push_back(Artifact{ids.artifact, parentRunId, ArtifactKind::Summary, "Build report", {}, {}, {}, {},
                                 {}, {}, kT0 + 2000, 1, ArtifactAvailability::Available});

  d.workflowDefinitions.push_back(definition(ids));
  d.workflowAttachments.push_back(attachment(ids));

  // The proposal: its workflow run waits for approval with every step blocked.
  WorkflowRun proposed;
  // Derived from the proposal key, which the approval below also uses with another namespace. The
  // receipt key ties the three together.
  proposed.id = nameBasedUuid(ids.proposalKey, kNsWorkflowProposalRun);
  proposed.definitionId = ids.definition;
  proposed.definitionRevision = 1;
  proposed.state = WorkflowRunState::WaitingForApproval;
  proposed.createdAtMs = kT0 + 3000;
  proposed.attachmentId = ids.attachment;
  proposed.attachmentRevision = 1;
  proposed.invokingActorId = ids.agentParent;
  proposed.invokingRunId = proposerRunId;
  // Equals the input digest in the approval's workflow invocation.
  proposed.inputDigest = ids.workflowInputDigest;

  // The routine's workflow run, started by its firing.
  RoutineAttachment routine;
  routine.id = ids.routine;
  routine.revision = 1;
  routine.workflowAttachmentId = ids.attachment;
  routine.workflowAttachmentRevision = 1;
  routine.triggerKind = RoutineTriggerKind::Event;
  routine.event = RoutineEventTrigger{"ci.pipeline_succeeded", std::nullopt};
  routine.catchUpPolicy = CatchUpPolicy::Skip;
  routine.inputJson = R"({"branch":"main"})";
  // Computed from inputJson, and reused as the started workflow run's input digest.
  routine.inputDigest = *canonicalJsonDigest(routine.inputJson);
  routine.createdAtMs = kT0;
  WorkflowRun started;
  started.id = id("f1e1d000", 1);
  started.definitionId = ids.definition;
  started.definitionRevision = 1;
  started.state = WorkflowRunState::Running;
  started.currentStepIds = {"delegate"};
  // Created at +3500, after the firing observed at +3400 that started it.
  started.createdAtMs = kT0 + 3500;
  started.attachmentId = ids.attachment;
  started.attachmentRevision = 1;
  started.invokingActorId = ids.routine;
  started.inputDigest = routine.inputDigest;
  d.workflowRuns = {proposed, started};
  for (const auto& step : d.workflowDefinitions[0].steps) {
    // One Blocked step run per definition step, all at attempt 1.
    d.workflowStepRuns.push_back({proposed.id, step.id, 1, StepRunState::Blocked, {}, {}, kT0 + 3000});
  }
  // Only the delegate step runs, matching currentStepIds.
  d.workflowStepRuns.push_back({started.id, "delegate", 1, StepRunState::Running, {}, {}, kT0 + 3600});
  d.routineAttachments.push_back(routine);
  // The source key "pipeline-42" and the time +3400 recur in the firing below.
  d.routineStates.push_back({ids.routine, 1, true, 1, "pipeline-42", std::nullopt, std::nullopt, kT0 + 3400});
  RoutineFiring firing;
  firing.id = ids.firing;
  firing.routineAttachmentId = ids.routine;
  firing.routineAttachmentRevision = 1;
  firing.sourceKey = "pipeline-42";
  firing.observedAtMs = kT0 + 3400;
  firing.observationDigest = detail::hexDigest('4');
  // Links the firing to the run it started, and that run's invokingActorId is this routine.
  firing.workflowRunId = started.id;
  firing.state = RoutineFiringState::Started;
  firing.createdAtMs = kT0 + 3400;
  d.routineFirings.push_back(firing);

  // Sessions are built from finished Run values, so they copy generation 1.
  d.runtimeSessions.push_back(session(id("5e550000", 1), parent, id("9a0c0000", 1)));
  d.runtimeSessions.push_back(session(id("5e550000", 2), asker, id("9a0c0000", 2)));

  RuntimeMessage m;
  m.runtimeSessionId = d.runtimeSessions[at::kParentSession].id;
  m.runId = parentRunId;
  m.runGeneration = 1;
  m.runtimeMessageId = "msg-1";
  m.revisionOrOffset = 1;
  m.text = "Delegating the build to the build agent.";
  m.createdAtMs = kT0 + 1150;
  m.updatedAtMs = kT0 + 1150;
  d.runtimeMessages.push_back(m);
  // Both digests are computed from the message text, so a test that edits m.text must recompute
  // them.
  d.runtimeMessageMutations.push_back({m.runtimeSessionId, m.runtimeMessageId, 1, RuntimeMessageMutationKind::Upsert,
                                       runtimeMessageMutationDigest(true, m.text),
                                       runtimeMessageMaterializedDigest(m.text), 1});

  Approval proposal;
  // Same proposal key as the workflow run id, under the approval namespace.
  proposal.id = nameBasedUuid(ids.proposalKey, kNsWorkflowProposalApproval);
  proposal.runId = proposerRunId;
  proposal.actionKind = ApprovalActionKind::WorkflowInvocation;
  proposal.normalizedTarget = "workflow:" + ids.attachment;
  proposal.nonce = detail::hexDigest('8');
  proposal.runGeneration = 1;
  proposal.policyDigest = ids.policyDigest;
  proposal.scope = ApprovalScope::Action;
  proposal.requestedAtMs = kT0 + 3000;
  // Expires 3,600,000 ms after the request, one hour.
  proposal.expiresAtMs = kT0 + 3000 + 3600000;
  proposal.workflowProposal =
      WorkflowInvocation{proposed.id, ids.attachment, 1, ids.workflowInputDigest, ids.proposalKey};
  // Needs proposer's authority and the filled invocation. The function is declared above because
  // its definition follows this one.
  proposal.payloadDigest = proposalApprovalPayloadDigest(proposer, *proposal.workflowProposal);
  Approval delivery;
  delivery.id = id("a9900000", 2);
  delivery.runId = parentRunId;
  delivery.actionKind = ApprovalActionKind::ProcessExecution;
  delivery.normalizedTarget = "make test";
  delivery.payloadDigest = detail::hexDigest('6');
  delivery.nonce = "n-1";
  delivery.runGeneration = 1;
  delivery.policyDigest = ids.policyDigest;
  delivery.requestedAtMs = kT0 + 1200;
  // Names the parent session and its process, matching the parent run that the approval belongs
  // to.
  delivery.runtimeDelivery = RuntimeDelivery{d.runtimeSessions[at::kParentSession].id,
                                             d.runtimeSessions[at::kParentSession].processInstanceId,
                                             detail::hexDigest('2'), RuntimeDeliveryState::AwaitingDecision,
                                             std::nullopt};
  d.approvals = {proposal, delivery};

  OrchestrationReceipt proposalReceipt;
  proposalReceipt.key = ids.proposalKey;
  proposalReceipt.kind = OrchestrationReceiptKind::WorkflowProposal;
  proposalReceipt.entityId = proposal.id;
  proposalReceipt.requestDigest = detail::hexDigest('a');
  // Repeats the approval id, the workflow run, the proposer, attachment revision 1 and the
  // approval's request and expiry times.
  proposalReceipt.workflowProposalReceipt =
      WorkflowProposal{proposal.id,  proposed.id, proposerRunId, ids.attachment, 1, proposal.requestedAtMs,
                       *proposal.expiresAtMs};
  d.orchestrationReceipts.push_back(proposalReceipt);

  // Called after runs, tasks and bindings exist, and addHumanInput after the sessions, since both
  // read records by position.
  addDelegation(d, ids);
  addHumanInput(d, ids);

  // Each receipt shares the same repeated-digit request digest and no proposal payload. A revision
  // is given only for the attachment and the routine state.
  const auto receipt = [&](std::string receiptKey, OrchestrationReceiptKind kind, std::string entity,
                           std::optional<std::uint64_t> revision) {
    d.orchestrationReceipts.push_back({std::move(receiptKey), kind, std::move(entity), revision, detail::hexDigest('b'),
                                       std::nullopt});
  };
  receipt(key("attach-1"), OrchestrationReceiptKind::WorkflowAttachment, ids.attachment, 1);
  receipt(key("start-1"), OrchestrationReceiptKind::WorkflowStart, started.id, std::nullopt);
  receipt(key("routine-1"), OrchestrationReceiptKind::RoutineState, ids.routine, 1);
  receipt(key("fire-1"), OrchestrationReceiptKind::RoutineFiring, ids.firing, std::nullopt);
  receipt(key("delegate-1"), OrchestrationReceiptKind::Delegation, ids.delegation, std::nullopt);
  receipt(key("join-1"), OrchestrationReceiptKind::DelegationJoin, ids.join, std::nullopt);
  receipt(key("question-1"), OrchestrationReceiptKind::OrchestrationHumanInput, ids.request, std::nullopt);
  receipt(key("publish-1"), OrchestrationReceiptKind::OrchestrationArtifact, ids.artifact, std::nullopt);
  return d;
}

// Builds the JSON text by concatenation in a fixed key order and hashes it with sha256Hex. The run
// must carry an orchestration authority, since its policy digest is read. With the proposer, the
// text begins {"parent_run_id":"<proposer id>","parent_run_generation":1,.
inline std::string proposalApprovalPayloadDigest(const Run& run, const WorkflowInvocation& proposal) {
  std::string text = R"({"parent_run_id":")" + run.id + R"(","parent_run_generation":)" +
                     std::to_string(run.generation) + R"(,"policy_digest":")" +
                     run.orchestrationAuthority->policyDigest + R"(","proposal":{"workflow_run_id":")" +
                     proposal.workflowRunId + R"(","attachment_id":")" + proposal.attachmentId +
                     R"(","attachment_revision":)" + std::to_string(proposal.attachmentRevision) +
                     R"(,"input_digest":")" + proposal.inputDigest + R"(","idempotency_key":")" +
                     proposal.idempotencyKey + R"("}})";
  return sha256Hex(text);
}

// After a test changed a binding or a usage record: every usage record
// takes its binding's dimensions again, and the report digests and derived
// usage ids are computed anew, so that only the change under test differs.
inline void resealLedgers(StateDocument& d) {
  // Each record takes the dimensions of the binding whose id it names. A record with no matching
  // binding keeps its own.
  for (auto& u : d.usageRecords) {
    for (const auto& b : d.credentialBindings) {
      if (b.id == u.credentialBindingId) u.dimensions = b.dimensions;
    }
  }
  for (auto& r : d.credentialBindingIdempotency) {
    for (const auto& b : d.credentialBindings) {
      // Each replay entry gets the digest of the binding it names.
      if (b.id == r.bindingId) r.reportDigest = *credentialBindingReportDigest(b);
    }
  }
  // Pairs replay entries and usage records by position, up to the shorter list, so entry i must
  // belong to record i. The id and digest are derived again from the fact of the current record.
  for (std::size_t i = 0; i < d.usageIdempotency.size() && i < d.usageRecords.size(); ++i) {
    const UsageFact fact = usageFactOfRecord(d.usageRecords[i]);
    d.usageRecords[i].id = deriveUsageRecordId(d.usageIdempotency[i].key, fact);
    d.usageIdempotency[i].usageRecordId = d.usageRecords[i].id;
    d.usageIdempotency[i].reportDigest = *usageReportDigest(fact);
  }
}

// Applies `change` to the authority of every run that has one: the runs of
// a task must keep identical authorities.
template <typename Change>
void changeEveryAuthority(StateDocument& d, Change change) {
  for (auto& r : d.runs) {
    // Runs without an authority, such as the child, are skipped.
    if (r.orchestrationAuthority) change(*r.orchestrationAuthority);
  }
}

// The document a commit of `d` would write.
inline std::string documentText(const StateDocument& d) {
  PosixIo io;
  DurableState state(io);
  // Copies the sections through the StateSections base. The scalar fields outside the sections are
  // set one by one below.
  static_cast<StateSections&>(state) = d;
  state.installationId = d.installationId;
  state.nextEventSequence = d.nextEventSequence;
  state.nextCredentialBindingSequence = d.nextCredentialBindingSequence;
  state.nextUsageSequence = d.nextUsageSequence;
  state.streamEpoch = d.streamEpoch;
  std::string out;
  // The snapshot version comes from the document. The text is written into out and returned.
  writeStateDocument(state, d.snapshotVersion, out);
  return out;
}

}  // namespace orvex::divida::testing
