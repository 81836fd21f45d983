// Event validation: the envelope's rule order, then one table per family of
// change kinds, each starting from a payload that passes and breaking it in
// one or two fields. Every verdict goes through validateEventRecord with
// the payload as the event's only change.
#include "divida/records/event_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "divida/records/testing/valid_records.h"

namespace orvex::divida {
namespace {

using testing::digest;
using testing::expectVerdicts;
using testing::id;
using testing::kShortId;
using testing::kUpperCaseId;
using testing::Mutation;
using testing::verdict;

// gtest's Test::Run hides the record type inside test bodies.
using RunRecord = Run;

// A minimal envelope that passes, with a host status change that check(HostStatus) always accepts.
// Each case therefore fails only through its own mutation.
Event envelope() {
  Event e;
  e.sequence = 1;
  e.runId = id(1);
  e.kind = EventKind::StateTransition;
  // The two times must be equal for the envelope to pass.
  e.createdAtMs = 1700000000000;
  e.occurredAtMs = 1700000000000;
  e.summary = "run started";
  // For the base to pass, this must equal kEventSchemaVersion, as the single-field "actor of 128"
  // case expecting ok shows. A value of 0 would skip the envelope altogether.
  e.schemaVersion = 1;
  e.sourceId = id(2);
  e.streamEpoch = id(3);
  e.snapshotVersion = 1;
  // The fixed values here don't matter; the host status case near the end of IdOnlyKinds shows any
  // host status passes.
  e.changes = {EventChange{HostStatus{1, 0, 0, "nominal", 5}}};
  return e;
}

template <typename Payload>
Result<void> checkAsChange(const Payload& payload) {
  // Starts from the passing envelope, so only the payload's own check can fail.
  Event e = envelope();
  // The change list is replaced rather than appended to, which drops the host status and leaves
  // the payload as the only change.
  e.changes = {EventChange{payload}};
  return validateEventRecord(e);
}

// Table runner for one payload type.
template <typename Payload>
void expectChangeVerdicts(const Payload& valid, const std::vector<Mutation<Payload>>& cases) {
  // Uses checkAsChange as the checker, so every verdict in the payload tables comes through
  // validateEventRecord.
  expectVerdicts(valid, cases, [](const Payload& p) { return checkAsChange(p); });
}

// Cases that break two fields at once show which rule runs first.
TEST(EventEnvelopeValidation, RuleOrder) {
  using E = Event;
  const std::vector<Mutation<E>> cases = {
      {"upper-case run id", [](E& e) { e.runId = kUpperCaseId; }, "InvalidUuid"},
      {"version 0 with nothing else checked",
       [](E& e) {
         // With version 0 only the run id is checked. No changes, sequence 0, an empty source,
         // unequal times and a 500-byte actor all pass together.
         e.schemaVersion = 0;
         e.changes.clear();
         e.sequence = 0;
         e.sourceId.clear();
         e.occurredAtMs = 1;
         e.actor = std::string(500, 'a');
       },
       "ok"},
      {"version 0 with an upper-case run id",
       [](E& e) {
         // The run id check runs before the version 0 shortcut, so this still fails.
         e.schemaVersion = 0;
         e.changes.clear();
         e.runId = kUpperCaseId;
       },
       "InvalidUuid"},
      {"version 2", [](E& e) { e.schemaVersion = 2; }, "InvalidEventEnvelope"},
      {"sequence 0", [](E& e) { e.sequence = 0; }, "InvalidEventEnvelope"},
      {"snapshot version 0", [](E& e) { e.snapshotVersion = 0; }, "InvalidEventEnvelope"},
      {"empty source", [](E& e) { e.sourceId.clear(); }, "InvalidEventEnvelope"},
      {"empty epoch", [](E& e) { e.streamEpoch.clear(); }, "InvalidEventEnvelope"},
      {"occurred 1 ms after creation", [](E& e) { e.occurredAtMs += 1; }, "InvalidEventEnvelope"},
      {"no changes", [](E& e) { e.changes.clear(); }, "InvalidEventEnvelope"},
      // Times and the change list before the source and epoch ids.
      {"times before the source id",
       [](E& e) {
         // Unequal times fail as InvalidEventEnvelope before the source id's shape is tested. That
         // shape test alone would give InvalidUuid.
         e.occurredAtMs += 1;
         e.sourceId = kShortId;
       },
       "InvalidEventEnvelope"},
      {"short source id", [](E& e) { e.sourceId = kShortId; }, "InvalidUuid"},
      {"upper-case epoch", [](E& e) { e.streamEpoch = kUpperCaseId; }, "InvalidUuid"},
      {"task id of 35", [](E& e) { e.taskId = kShortId; }, "InvalidUuid"},
      {"empty delegation id", [](E& e) { e.delegationId = ""; }, "InvalidUuid"},
      {"upper-case handoff id", [](E& e) { e.handoffId = kUpperCaseId; }, "InvalidUuid"},
      {"every optional id present",
       [](E& e) {
         // Fills all ten optional ids that the envelope loops over, to show that present canonical
         // ids pass.
         e.workspaceId = e.roomId = e.threadId = e.taskId = e.artifactId = id(10);
         e.approvalId = e.childRunId = e.triggerId = e.handoffId = e.delegationId = id(11);
       },
       "ok"},
      {"actor of 128", [](E& e) { e.actor = std::string(128, 'a'); }, "ok"},
      {"actor of 129", [](E& e) { e.actor = std::string(129, 'a'); }, "InvalidEventEnvelope"},
      {"empty actor", [](E& e) { e.actor = ""; }, "InvalidEventEnvelope"},
      {"correlation of 256", [](E& e) { e.correlationId = std::string(256, 'c'); }, "ok"},
      {"correlation of 257", [](E& e) { e.correlationId = std::string(257, 'c'); }, "InvalidEventEnvelope"},
      {"empty causation", [](E& e) { e.causationId = ""; }, "InvalidEventEnvelope"},
      {"a 35-character task id wins over a long actor",
       [](E& e) {
         // The optional ids are checked before the actor's length, so InvalidUuid wins over the
         // 129-byte actor.
         e.taskId = kShortId;
         e.actor = std::string(129, 'a');
       },
       "InvalidUuid"},
      {"envelope before changes",
       [](E& e) {
         // An envelope failure stops before any change is visited, even a change that would fail
         // with InvalidUuid.
         e.actor = std::string(129, 'a');
         e.changes = {EventChange{EntityRef{EntityKind::Task, kShortId}}};
       },
       "InvalidEventEnvelope"},
      {"the first failing change decides",
       [](E& e) {
         // The second change's message id ends in a line feed and fails as InvalidEventEnvelope.
         // The third change's InvalidUuid is never reached because the loop stops there.
         RuntimeMessageRef ref{id(1), "msg\n"};
         e.changes = {EventChange{HostStatus{}}, EventChange{ref},
                      EventChange{EntityRef{EntityKind::Task, kShortId}}};
       },
       "InvalidEventEnvelope"},
      {"a later change is still checked",
       [](E& e) {
         // Appended after the passing host status, so the loop must go past a passing change to
         // find this failure.
         e.changes.push_back(EventChange{EntityRef{EntityKind::Task, kShortId}});
       },
       "InvalidUuid"},
  };
  // Calls validateEventRecord directly, because these mutations change the event rather than a
  // payload.
  expectVerdicts(envelope(), cases, validateEventRecord);
}

// The kinds whose payload check is only about the ids it carries.
TEST(EventChangeValidation, IdOnlyKinds) {
  // Only the three ids are checked for tasks. An empty resultSummary passes.
  Task task;
  task.id = id(20);
  task.workspaceId = id(21);
  task.latestRunId = id(22);
  expectChangeVerdicts<Task>(task, {
      {"short task id", [](Task& t) { t.id = kShortId; }, "InvalidUuid"},
      {"upper-case latest run", [](Task& t) { t.latestRunId = kUpperCaseId; }, "InvalidUuid"},
      {"anything else is not looked at", [](Task& t) { t.resultSummary = ""; }, "ok"},
  });

  // An empty run id fails the uuid check just like a malformed one.
  Artifact artifact;
  artifact.id = id(23);
  artifact.runId = id(24);
  expectChangeVerdicts<Artifact>(artifact, {{"empty run id", [](Artifact& a) { a.runId.clear(); }, "InvalidUuid"}});

  Trigger trigger;
  trigger.id = id(25);
  trigger.workspaceId = id(26);
  expectChangeVerdicts<Trigger>(trigger,
                                {{"short workspace", [](Trigger& t) { t.workspaceId = kShortId; }, "InvalidUuid"}});

  // Only the four handoff ids are looked at, so a child run id of "x" passes.
  Handoff handoff;
  handoff.id = id(27);
  handoff.parentRunId = id(28);
  handoff.sourceWorkspaceId = id(29);
  handoff.destinationWorkspaceId = id(30);
  expectChangeVerdicts<Handoff>(handoff, {
      {"upper-case destination", [](Handoff& h) { h.destinationWorkspaceId = kUpperCaseId; }, "InvalidUuid"},
      {"child ids are not looked at", [](Handoff& h) { h.childRunId = "x"; }, "ok"},
  });

  // The coordinator is left out because it is optional. Breaking the second member shows that
  // every entry is walked.
  Crew crew;
  crew.id = id(31);
  crew.memberWorkspaceIds = {id(32), id(33)};
  crew.policyProfileId = id(34);
  expectChangeVerdicts<Crew>(crew, {
      {"bad coordinator", [](Crew& c) { c.coordinatorWorkspaceId = kShortId; }, "InvalidUuid"},
      {"bad second member", [](Crew& c) { c.memberWorkspaceIds[1] = kUpperCaseId; }, "InvalidUuid"},
      {"bad policy profile", [](Crew& c) { c.policyProfileId = ""; }, "InvalidUuid"},
  });

  // Only the id is checked. A timeoutSeconds of 0 passes here because the definition's rules live
  // in its own validator.
  WorkflowDefinition definition;
  definition.id = id(35);
  expectChangeVerdicts<WorkflowDefinition>(definition, {
      {"short id", [](WorkflowDefinition& d) { d.id = kShortId; }, "InvalidUuid"},
      // The definition's own rules belong to its validator, not to events.
      {"steps are not looked at", [](WorkflowDefinition& d) { d.timeoutSeconds = 0; }, "ok"},
  });

  // Only the workflow run's id and definition id are checked.
  WorkflowRun workflowRun;
  workflowRun.id = id(36);
  workflowRun.definitionId = id(37);
  expectChangeVerdicts<WorkflowRun>(workflowRun, {
      {"upper-case definition", [](WorkflowRun& w) { w.definitionId = kUpperCaseId; }, "InvalidUuid"},
  });

  // An entity reference is valid whenever its entity id is canonical, whatever its kind.
  expectChangeVerdicts<EntityRef>(EntityRef{EntityKind::Approval, id(38)}, {
      {"short entity id", [](EntityRef& r) { r.entityId = kShortId; }, "InvalidUuid"},
  });

  // Zero counts, a negative value and a control byte in the text still pass, because
  // check(HostStatus) never fails.
  EXPECT_EQ(verdict(checkAsChange(HostStatus{0, 0, 0, "any text at all \x01", -1})), "ok");
}

// Leaves computer at its default. The cases show that default is Local with no host id: setting
// only the host id fails, and setting only the kind to RemoteHost fails.
RunRecord validRun() {
  RunRecord run;
  run.id = id(40);
  run.taskId = id(41);
  run.workspaceId = id(42);
  run.environmentId = id(43);
  return run;
}

// Sets all four continuation fields so the all-or-nothing count reaches 4. Cases then remove or
// break one of them.
void makeContinuation(RunRecord& r) {
  r.continuationKind = ContinuationKind::HumanInput;
  r.continuationId = id(44);
  r.continuationOfRunId = id(45);
  r.continuationInputSummary = "answer: yes";
}

TEST(EventChangeValidation, RunRules) {
  using R = RunRecord;
  expectChangeVerdicts<R>(validRun(), {
      {"upper-case task id", [](R& r) { r.taskId = kUpperCaseId; }, "InvalidUuid"},
      {"local with a remote host", [](R& r) { r.computer.remoteHostId = id(46); }, "InvalidComputer"},
      {"remote without a host", [](R& r) { r.computer.kind = ComputerKind::RemoteHost; }, "InvalidComputer"},
      {"remote with a short host id",
       [](R& r) { r.computer = Computer{ComputerKind::RemoteHost, kShortId}; }, "InvalidUuid"},
      {"remote with a host", [](R& r) { r.computer = Computer{ComputerKind::RemoteHost, id(46)}; }, "ok"},
      // The computer before the environment id.
      {"computer before environment",
       [](R& r) {
         // Both the computer and the environment id are broken. InvalidComputer shows that the
         // computer switch runs first.
         r.computer.remoteHostId = id(46);
         r.environmentId = kShortId;
       },
       "InvalidComputer"},
      {"bad environment id", [](R& r) { r.environmentId = kShortId; }, "InvalidUuid"},
      {"a complete continuation", makeContinuation, "ok"},
      {"continuation id without kind",
       [](R& r) {
         // Dropping the kind leaves 3 of 4 fields, which fails as InvalidEventEnvelope before any
         // id is looked at.
         makeContinuation(r);
         r.continuationKind.reset();
       },
       "InvalidEventEnvelope"},
      {"continuation without summary",
       [](R& r) {
         makeContinuation(r);
         r.continuationInputSummary.reset();
       },
       "InvalidEventEnvelope"},
      {"continuation of a short run id",
       [](R& r) {
         // With all four fields present the id shapes are checked, so a bad continued run id gives
         // InvalidUuid.
         makeContinuation(r);
         r.continuationOfRunId = kShortId;
       },
       "InvalidUuid"},
      {"empty continuation summary",
       [](R& r) {
         // A present summary must be at least one byte.
         makeContinuation(r);
         r.continuationInputSummary = "";
       },
       "InvalidEventEnvelope"},
      {"continuation summary of 16,385",
       [](R& r) {
         makeContinuation(r);
         // 16,385 bytes is over kMaxContinuationSummaryBytes.
         r.continuationInputSummary = std::string(16385, 's');
       },
       "InvalidEventEnvelope"},
      {"a valid authority", [](R& r) { r.orchestrationAuthority = testing::validAuthority(); }, "ok"},
      {"the authority's own error",
       [](R& r) {
         // Breaking an entry inside the authority surfaces the authority validator's own
         // InvalidUuid.
         r.orchestrationAuthority = testing::validAuthority();
         r.orchestrationAuthority->readableArtifactIds[0] = kUpperCaseId;
       },
       "InvalidUuid"},
      {"the authority's envelope error",
       [](R& r) {
         // Schema version 0 makes the authority validator fail with InvalidEventEnvelope.
         r.orchestrationAuthority = testing::validAuthority();
         r.orchestrationAuthority->schemaVersion = 0;
       },
       "InvalidEventEnvelope"},
      {"bad credential binding id", [](R& r) { r.credentialBindingId = kUpperCaseId; }, "InvalidUuid"},
      // Authority before the binding id.
      {"authority before binding id",
       [](R& r) {
         // The authority's failure wins over the bad binding id, because the authority is checked
         // first.
         r.orchestrationAuthority = testing::validAuthority();
         r.orchestrationAuthority->agentDefinitionRevision = 0;
         r.credentialBindingId = kUpperCaseId;
       },
       "InvalidEventEnvelope"},
  });
}

// Every revision and count is at its minimum of 1, with one trigger kind and one entry in each
// allow list. Each case pushes one field past its bound.
WorkflowAttachment validAttachment() {
  WorkflowAttachment a;
  a.id = id(50);
  a.revision = 1;
  a.agentDefinitionId = id(51);
  a.agentDefinitionRevision = 1;
  a.workflowDefinitionId = id(52);
  a.workflowDefinitionRevision = 1;
  a.displayName = "Review";
  a.intentDescription = "Review a change";
  a.triggerKinds = {WorkflowTriggerKind::Manual};
  a.inputSchemaJson = "{}";
  a.inputSchemaDigest = digest();
  a.maximumConcurrentInvocations = 1;
  a.timeoutSeconds = 60;
  a.allowedDelegateAgentIds = {id(53)};
  a.allowedDestinationRoomIds = {id(54)};
  return a;
}

TEST(EventChangeValidation, WorkflowAndRoutineRules) {
  using A = WorkflowAttachment;
  expectChangeVerdicts<A>(validAttachment(), {
      {"short workflow definition id", [](A& a) { a.workflowDefinitionId = kShortId; }, "InvalidUuid"},
      {"revision 0", [](A& a) { a.revision = 0; }, "InvalidEventEnvelope"},
      {"display name of 257", [](A& a) { a.displayName = std::string(257, 'n'); }, "InvalidEventEnvelope"},
      {"no trigger kinds", [](A& a) { a.triggerKinds.clear(); }, "InvalidEventEnvelope"},
      {"empty input schema", [](A& a) { a.inputSchemaJson.clear(); }, "InvalidEventEnvelope"},
      {"schema digest of 63", [](A& a) { a.inputSchemaDigest.pop_back(); }, "InvalidEventEnvelope"},
      {"no timeout", [](A& a) { a.timeoutSeconds = 0; }, "InvalidEventEnvelope"},
      {"65 delegate agents",
       [](A& a) { a.allowedDelegateAgentIds.assign(65, id(53)); }, "InvalidEventEnvelope"},
      {"bad delegate agent", [](A& a) { a.allowedDelegateAgentIds[0] = kUpperCaseId; }, "InvalidUuid"},
      {"bad destination room", [](A& a) { a.allowedDestinationRoomIds[0] = kShortId; }, "InvalidUuid"},
      // Counts before list entries.
      {"counts before entries",
       [](A& a) {
         // A bad delegate id and a zero concurrency limit together give InvalidEventEnvelope,
         // because the bounds block runs before the list entries are walked.
         a.allowedDelegateAgentIds[0] = kUpperCaseId;
         a.maximumConcurrentInvocations = 0;
       },
       "InvalidEventEnvelope"},
  });

  // One task and one delegation. The cases show a 256-byte step id passes.
  WorkflowStepRun stepRun;
  stepRun.workflowRunId = id(55);
  stepRun.stepId = "build";
  stepRun.attempt = 1;
  stepRun.taskIds = {id(56)};
  stepRun.delegationIds = {id(57)};
  using S = WorkflowStepRun;
  expectChangeVerdicts<S>(stepRun, {
      {"bad workflow run", [](S& s) { s.workflowRunId = kShortId; }, "InvalidUuid"},
      {"empty step id", [](S& s) { s.stepId.clear(); }, "InvalidEventEnvelope"},
      {"step id of 256", [](S& s) { s.stepId = std::string(256, 's'); }, "ok"},
      {"attempt 0", [](S& s) { s.attempt = 0; }, "InvalidEventEnvelope"},
      {"65 tasks", [](S& s) { s.taskIds.assign(65, id(56)); }, "InvalidEventEnvelope"},
      {"bad delegation id", [](S& s) { s.delegationIds[0] = kUpperCaseId; }, "InvalidUuid"},
      {"counts before entries",
       [](S& s) {
         // The set-size bound on delegations wins over the upper-case task id.
         s.taskIds[0] = kUpperCaseId;
         s.delegationIds.assign(65, id(57));
       },
       "InvalidEventEnvelope"},
  });

  // Catch-up firings, concurrent firings and input text are left at their defaults. Those defaults
  // must pass, since single-field cases such as "32 catch-up firings" expect ok.
  RoutineAttachment routine;
  routine.id = id(60);
  routine.revision = 1;
  routine.workflowAttachmentId = id(61);
  routine.workflowAttachmentRevision = 1;
  routine.inputDigest = digest();
  using RA = RoutineAttachment;
  expectChangeVerdicts<RA>(routine, {
      {"bad workflow attachment", [](RA& r) { r.workflowAttachmentId = kUpperCaseId; }, "InvalidUuid"},
      {"attachment revision 0", [](RA& r) { r.workflowAttachmentRevision = 0; }, "InvalidEventEnvelope"},
      {"32 catch-up firings", [](RA& r) { r.maximumCatchUpFirings = 32; }, "ok"},
      {"33 catch-up firings", [](RA& r) { r.maximumCatchUpFirings = 33; }, "InvalidEventEnvelope"},
      {"no concurrent firings", [](RA& r) { r.maximumConcurrentFirings = 0; }, "InvalidEventEnvelope"},
      {"empty input", [](RA& r) { r.inputJson.clear(); }, "InvalidEventEnvelope"},
      {"input of 65,537", [](RA& r) { r.inputJson = std::string(65537, ' '); }, "InvalidEventEnvelope"},
      {"input digest in upper case", [](RA& r) { r.inputDigest = digest('A'); }, "InvalidEventEnvelope"},
  });

  // The attachment revision and the generation sit at their minimum of 1.
  RoutineState state;
  state.routineAttachmentId = id(62);
  state.routineAttachmentRevision = 1;
  state.generation = 1;
  expectChangeVerdicts<RoutineState>(state, {
      {"bad attachment", [](RoutineState& s) { s.routineAttachmentId = kShortId; }, "InvalidUuid"},
      {"generation 0", [](RoutineState& s) { s.generation = 0; }, "InvalidEventEnvelope"},
  });

  // observedAtMs keeps its default, which must be non-negative for the base to pass.
  RoutineFiring firing;
  firing.id = id(63);
  firing.routineAttachmentId = id(64);
  firing.routineAttachmentRevision = 1;
  firing.sourceKey = "2026-01-01T00:00";
  firing.observationDigest = digest();
  using F = RoutineFiring;
  expectChangeVerdicts<F>(firing, {
      {"bad id", [](F& f) { f.id = kUpperCaseId; }, "InvalidUuid"},
      {"negative observation time", [](F& f) { f.observedAtMs = -1; }, "InvalidEventEnvelope"},
      {"source key of 257", [](F& f) { f.sourceKey = std::string(257, 'k'); }, "InvalidEventEnvelope"},
      {"observation digest of 65", [](F& f) { f.observationDigest += "a"; }, "InvalidEventEnvelope"},
      {"bad workflow run", [](F& f) { f.workflowRunId = kShortId; }, "InvalidUuid"},
      {"digest before workflow run",
       [](F& f) {
         // Both fields are broken. The digest failure in the bounds block comes before the
         // optional workflow run id check.
         f.workflowRunId = kShortId;
         f.observationDigest.clear();
       },
       "InvalidEventEnvelope"},
  });
}

// Every required id is set, and the list sizes, objective and digest are within bounds. The
// credential snapshot comes from the shared testing helpers and passes its own validator.
Delegation validDelegation() {
  Delegation d;
  d.id = id(70);
  d.sourceRoomId = id(71);
  d.sourceThreadId = id(72);
  d.destinationRoomId = id(73);
  d.destinationThreadId = id(74);
  d.destinationAgentId = id(75);
  d.parentRunId = id(76);
  d.parentRunGeneration = 1;
  d.childTaskIds = {id(77)};
  d.childRunIds = {id(78)};
  d.context.objective = "Fix the build";
  d.context.digest = digest();
  d.destinationCredentialDefault = testing::validProfileSnapshot();
  return d;
}

// The outcome fields are left unset, so they must default to Pending and NotRequired. That is the
// only consistent shape with no summary, completion time or continuation run.
DelegationJoin pendingJoin() {
  DelegationJoin j;
  j.id = id(80);
  j.parentRunId = id(81);
  j.parentRunGeneration = 1;
  j.delegationIds = {id(82), id(83)};
  j.continuationId = id(84);
  return j;
}

// Every settled outcome requires a summary and a completion time, so both are set along with the
// chosen outcome and continuation state.
void settle(DelegationJoin& j, JoinOutcome outcome, ContinuationState state) {
  j.outcome = outcome;
  j.continuationState = state;
  j.resultSummary = "done";
  j.completedAtMs = 5;
}

TEST(EventChangeValidation, DelegationRules) {
  using D = Delegation;
  expectChangeVerdicts<D>(validDelegation(), {
      {"bad destination thread", [](D& d) { d.destinationThreadId = kShortId; }, "InvalidUuid"},
      {"bad parent run", [](D& d) { d.parentRunId = kUpperCaseId; }, "InvalidUuid"},
      {"bad optional source agent", [](D& d) { d.sourceAgentId = kShortId; }, "InvalidUuid"},
      {"the snapshot's own error",
       [](D& d) { d.destinationCredentialDefault.providerKind = ProviderKind::Unspecified; },
       "InvalidEventEnvelope"},
      {"upper-case profile id with zero revisions",
       [](D& d) {
         // Both the id and the revision are broken. InvalidUuid shows the snapshot validator
         // reports the id first.
         d.destinationCredentialDefault.credentialProfileId = kUpperCaseId;
         d.destinationCredentialDefault.credentialProfileRevision = 0;
       },
       "InvalidUuid"},
      {"parent generation 0", [](D& d) { d.parentRunGeneration = 0; }, "InvalidEventEnvelope"},
      {"65 child runs", [](D& d) { d.childRunIds.assign(65, id(78)); }, "InvalidEventEnvelope"},
      {"empty objective", [](D& d) { d.context.objective.clear(); }, "InvalidEventEnvelope"},
      {"context digest of 63", [](D& d) { d.context.digest.pop_back(); }, "InvalidEventEnvelope"},
      {"bad child task", [](D& d) { d.childTaskIds[0] = kShortId; }, "InvalidUuid"},
      // The snapshot before the bounds.
      {"snapshot before bounds",
       [](D& d) {
         // A snapshot id error beats a parent generation of 0, because the snapshot is checked
         // before the bounds.
         d.destinationCredentialDefault.credentialProfileId = kShortId;
         d.parentRunGeneration = 0;
       },
       "InvalidUuid"},
  });

  using J = DelegationJoin;
  // Covers the id and size rules first, then the consistency table, one outcome and continuation
  // state at a time.
  expectChangeVerdicts<J>(pendingJoin(), {
      {"bad continuation id", [](J& j) { j.continuationId = kShortId; }, "InvalidUuid"},
      {"no delegations", [](J& j) { j.delegationIds.clear(); }, "InvalidEventEnvelope"},
      {"more terminal than delegations",
       [](J& j) { j.terminalDelegationIds = {id(82), id(83), id(85)}; }, "InvalidEventEnvelope"},
      {"bad successful id", [](J& j) { j.successfulDelegationIds = {kUpperCaseId}; }, "InvalidUuid"},
      {"bad continuation run", [](J& j) { j.continuationRunId = kShortId; }, "InvalidUuid"},
      {"empty result summary", [](J& j) { j.resultSummary = ""; }, "InvalidEventEnvelope"},
      {"pending with a summary", [](J& j) { j.resultSummary = "x"; }, "InvalidEventEnvelope"},
      {"pending with continuation pending",
       [](J& j) { j.continuationState = ContinuationState::Pending; }, "InvalidEventEnvelope"},
      {"impossible", [](J& j) { settle(j, JoinOutcome::Impossible, ContinuationState::NotRequired); }, "ok"},
      {"fire and forget", [](J& j) { settle(j, JoinOutcome::FireAndForget, ContinuationState::NotRequired); },
       "ok"},
      {"cancelled without completion time",
       [](J& j) {
         // A cancelled join needs a completion time, so removing it fails the shape check.
         settle(j, JoinOutcome::Cancelled, ContinuationState::NotRequired);
         j.completedAtMs.reset();
       },
       "InvalidEventEnvelope"},
      {"satisfied, continuation not required",
       [](J& j) { settle(j, JoinOutcome::Satisfied, ContinuationState::NotRequired); }, "InvalidEventEnvelope"},
      {"satisfied, continuation delivered",
       [](J& j) { settle(j, JoinOutcome::Satisfied, ContinuationState::Delivered); }, "ok"},
      {"satisfied, queued without run",
       [](J& j) { settle(j, JoinOutcome::Satisfied, ContinuationState::Queued); }, "InvalidEventEnvelope"},
      {"satisfied, queued with run",
       [](J& j) {
         // Queued is the only continuation state that carries a continuation run id.
         settle(j, JoinOutcome::Satisfied, ContinuationState::Queued);
         j.continuationRunId = id(86);
       },
       "ok"},
      {"satisfied, pending with run",
       [](J& j) {
         // A canonical run id with a Pending continuation still fails the shape rule.
         settle(j, JoinOutcome::Satisfied, ContinuationState::Pending);
         j.continuationRunId = id(86);
       },
       "InvalidEventEnvelope"},
  });
}

// Running state, with no lost time, no execution binding and no capability snapshot. The pool key
// digest must be 64 lowercase hex characters for the base to pass.
RuntimeSession validSession() {
  RuntimeSession s;
  s.id = id(90);
  s.runId = id(91);
  s.runGeneration = 1;
  s.processInstanceId = id(92);
  s.backendId = "acp";
  s.poolKeyDigest = digest();
  s.state = RuntimeSessionState::Running;
  return s;
}

// Sets all four binding fields but leaves the cursor at 0 with no observation digest, which is the
// consistent pairing before any observation.
void bindExecution(RuntimeSession& s) {
  s.executionSourceId = id(93);
  s.executionEpoch = id(94);
  s.executionBindingDigest = digest('b');
  s.executionWorkspaceAccess = WorkspaceAccess::Writable;
}

// The session and the snapshot agree on protocol 1, and the snapshot copies the session's terminal
// mode. tools is set because a manifest requires it.
void addCapabilities(RuntimeSession& s) {
  s.negotiatedProtocolVersion = 1;
  CapabilitySnapshot c;
  c.executableVersion = "agent 1.2.3";
  c.protocolVersion = 1;
  c.terminalMode = s.terminalMode;
  c.tools = true;
  c.orchestrationManifest = ManifestRef{1, digest('d')};
  s.capabilitySnapshot = c;
}

TEST(EventChangeValidation, RuntimeSessionRules) {
  using S = RuntimeSession;
  expectChangeVerdicts<S>(validSession(), {
      {"bad process instance", [](S& s) { s.processInstanceId = kShortId; }, "InvalidUuid"},
      {"generation 0", [](S& s) { s.runGeneration = 0; }, "InvalidEventEnvelope"},
      {"backend id of 65", [](S& s) { s.backendId = std::string(65, 'b'); }, "InvalidEventEnvelope"},
      {"pool key digest of 63", [](S& s) { s.poolKeyDigest.pop_back(); }, "InvalidEventEnvelope"},
      {"empty backend session", [](S& s) { s.backendSessionId = ""; }, "InvalidEventEnvelope"},
      {"protocol 3", [](S& s) { s.negotiatedProtocolVersion = 3; }, "InvalidEventEnvelope"},
      {"lost without a time", [](S& s) { s.state = RuntimeSessionState::Lost; }, "InvalidEventEnvelope"},
      {"idle with a lost time",
       [](S& s) {
         // A lost time is only allowed in the Lost state.
         s.state = RuntimeSessionState::Idle;
         s.lostAtMs = 5;
       },
       "InvalidEventEnvelope"},
      {"lost with a time",
       [](S& s) {
         s.state = RuntimeSessionState::Lost;
         s.lostAtMs = 5;
       },
       "ok"},
      {"a complete execution binding", bindExecution, "ok"},
      {"binding without workspace access",
       [](S& s) {
         // Three of the four binding fields fail the all-or-nothing count.
         bindExecution(s);
         s.executionWorkspaceAccess.reset();
       },
       "InvalidEventEnvelope"},
      {"cursor without binding", [](S& s) { s.executionCursor = 1; }, "InvalidEventEnvelope"},
      {"cursor without an observation digest",
       [](S& s) {
         // With a binding, a non-zero cursor needs a last observation digest.
         bindExecution(s);
         s.executionCursor = 3;
       },
       "InvalidEventEnvelope"},
      {"cursor with an observation digest",
       [](S& s) {
         // Cursor and digest present together form the accepted pairing.
         bindExecution(s);
         s.executionCursor = 3;
         s.executionLastObservationDigest = digest('c');
       },
       "ok"},
      {"upper-case execution epoch",
       [](S& s) {
         // Once all four binding fields are present, the source and epoch must be canonical ids.
         bindExecution(s);
         s.executionEpoch = kUpperCaseId;
       },
       "InvalidUuid"},
      {"binding digest of 63",
       [](S& s) {
         // The binding digest must pass the lowercase hex digest check, which 63 characters fail.
         bindExecution(s);
         s.executionBindingDigest->pop_back();
       },
       "InvalidEventEnvelope"},
      {"capabilities agreeing with the session", addCapabilities, "ok"},
      {"capabilities without a negotiated protocol",
       [](S& s) {
         // A snapshot needs a negotiated protocol on its session.
         addCapabilities(s);
         s.negotiatedProtocolVersion.reset();
       },
       "InvalidEventEnvelope"},
      {"capabilities of another protocol",
       [](S& s) {
         // The session now says 2 while the snapshot still says 1, so they disagree.
         addCapabilities(s);
         s.negotiatedProtocolVersion = 2;
       },
       "InvalidEventEnvelope"},
      {"capabilities of another terminal mode",
       [](S& s) {
         // The snapshot's terminal mode must match the session's.
         addCapabilities(s);
         s.capabilitySnapshot->terminalMode = TerminalMode::Opaque;
       },
       "InvalidEventEnvelope"},
      {"manifest without tools",
       [](S& s) {
         // A manifest without tools is refused.
         addCapabilities(s);
         s.capabilitySnapshot->tools = false;
       },
       "InvalidEventEnvelope"},
      {"manifest version 0",
       [](S& s) {
         // A manifest version below 1 is refused.
         addCapabilities(s);
         s.capabilitySnapshot->orchestrationManifest->manifestVersion = 0;
       },
       "InvalidEventEnvelope"},
      {"manifest digest not hex",
       [](S& s) {
         // 'm' is not a hex digit, so the manifest digest fails the lowercase hex check.
         addCapabilities(s);
         s.capabilitySnapshot->orchestrationManifest->manifestDigest = digest('m');
       },
       "InvalidEventEnvelope"},
      {"executable version holding a marker",
       [](S& s) {
         // The executable version may not contain a credential marker.
         addCapabilities(s);
         s.capabilitySnapshot->executableVersion = "v1 Bearer x";
       },
       "InvalidEventEnvelope"},
      {"executable version with a control byte",
       [](S& s) {
         // An escape byte is a control byte and fails.
         addCapabilities(s);
         s.capabilitySnapshot->executableVersion = "v1\x1b";
       },
       "InvalidEventEnvelope"},
      {"backend session with a trailing line feed", [](S& s) { s.backendSessionId = "sess\n"; },
       "InvalidEventEnvelope"},
      {"backend session holding a marker", [](S& s) { s.backendSessionId = "AKIA123"; }, "InvalidEventEnvelope"},
      {"backend session with inner spaces", [](S& s) { s.backendSessionId = "a b"; }, "ok"},
      {"pool key digest of 64 non-hex bytes", [](S& s) { s.poolKeyDigest = std::string(64, 'z'); },
       "InvalidEventEnvelope"},
      // The binding ids are checked before the pool key's hex.
      {"binding ids before the pool key's digits",
       [](S& s) {
         // The execution binding is checked before the pool key's digits, so the short source id's
         // InvalidUuid wins.
         bindExecution(s);
         s.executionSourceId = kShortId;
         s.poolKeyDigest = std::string(64, 'z');
       },
       "InvalidUuid"},
  });

  using M = RuntimeMessageRef;
  // The message id is free text bounded by 512 bytes, per the cases, and only the session id must
  // be canonical.
  expectChangeVerdicts<M>(M{id(95), "msg-1"}, {
      {"bad session", [](M& m) { m.runtimeSessionId = kUpperCaseId; }, "InvalidUuid"},
      {"message id need not be an id", [](M& m) { m.runtimeMessageId = "agent message 7"; }, "ok"},
      {"message id of 512", [](M& m) { m.runtimeMessageId = std::string(512, 'm'); }, "ok"},
      {"message id of 513", [](M& m) { m.runtimeMessageId = std::string(513, 'm'); }, "InvalidEventEnvelope"},
      {"empty message id", [](M& m) { m.runtimeMessageId.clear(); }, "InvalidEventEnvelope"},
      {"ending with a line feed", [](M& m) { m.runtimeMessageId = "msg\n"; }, "InvalidEventEnvelope"},
      {"starting with a tab", [](M& m) { m.runtimeMessageId = "\tmsg"; }, "InvalidEventEnvelope"},
      {"holding a NUL", [](M& m) { m.runtimeMessageId = std::string("m\0g", 3); }, "InvalidEventEnvelope"},
      {"holding DEL", [](M& m) { m.runtimeMessageId = "m\x7fg"; }, "InvalidEventEnvelope"},
  });
}

// Payloads checked by another record's validator: approvals, runtime
// messages and human input requests answer with that validator's own error;
// credential bindings and usage records with InvalidEventEnvelope.
TEST(EventChangeValidation, DelegatedRecordValidators) {
  using A = Approval;
  // Approval errors pass through unchanged, including InvalidUsage, which the event checks never
  // produce themselves.
  expectChangeVerdicts<A>(testing::validApproval(), {
      {"the approval's InvalidUuid", [](A& a) { a.runId = kShortId; }, "InvalidUuid"},
      {"the approval's InvalidUsage",
       [](A& a) {
         // Swaps in a proposal approval so there is a workflow proposal whose idempotency key can
         // be broken.
         a = testing::validProposalApproval();
         a.workflowProposal->idempotencyKey = "x\ty";
       },
       "InvalidUsage"},
      {"the approval's InvalidEventEnvelope", [](A& a) { a.actor.reset(); }, "InvalidEventEnvelope"},
  });

  using M = RuntimeMessage;
  // Runtime message errors pass through unchanged. Blank text is the message validator's envelope
  // error.
  expectChangeVerdicts<M>(testing::validRuntimeMessage(), {
      {"the message's InvalidUuid", [](M& m) { m.runId = kUpperCaseId; }, "InvalidUuid"},
      {"the message's InvalidEventEnvelope", [](M& m) { m.text = "   "; }, "InvalidEventEnvelope"},
  });

  using H = HumanInputRequest;
  // Human input request errors pass through unchanged. An unknown selected option is refused by
  // that validator.
  expectChangeVerdicts<H>(testing::answeredHumanInputRequest(), {
      {"the request's InvalidUuid", [](H& h) { h.processInstanceId = kShortId; }, "InvalidUuid"},
      {"the request's InvalidEventEnvelope", [](H& h) { h.selectedOption = "maybe"; }, "InvalidEventEnvelope"},
  });

  using B = CredentialBinding;
  // Every binding failure is reported as InvalidEventEnvelope, whatever the binding validator's
  // own error was.
  expectChangeVerdicts<B>(testing::validStoredBinding(), {
      {"a binding as applied is not a stored one", [](B& b) { b.ledgerSequence = 0; }, "InvalidEventEnvelope"},
      {"the binding's InvalidUuid becomes InvalidEventEnvelope", [](B& b) { b.id = kShortId; },
       "InvalidEventEnvelope"},
      {"the binding's SecretMaterialRejected becomes InvalidEventEnvelope",
       [](B& b) { b.dimensions.model = "sk-model"; }, "InvalidEventEnvelope"},
      {"the binding's UnsupportedSchema becomes InvalidEventEnvelope", [](B& b) { b.schemaVersion = 2; },
       "InvalidEventEnvelope"},
  });

  using U = UsageRecord;
  // Usage record failures collapse the same way, including errors from the fact inside the record.
  expectChangeVerdicts<U>(testing::validUsageRecord(), {
      {"the record's InvalidUuid becomes InvalidEventEnvelope", [](U& u) { u.id = kUpperCaseId; },
       "InvalidEventEnvelope"},
      {"the record's InvalidUsageRecord becomes InvalidEventEnvelope", [](U& u) { u.delta.inputTokens = 1; },
       "InvalidEventEnvelope"},
      {"the fact's InvalidMetadata becomes InvalidEventEnvelope", [](U& u) { u.source.sourceId = " s"; },
       "InvalidEventEnvelope"},
  });
}

}  // namespace
}  // namespace orvex::divida
