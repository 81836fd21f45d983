// libFuzzer target for store recovery and the whole-state loader. The first
// byte of an input picks the store file the rest becomes (even: journal.log,
// odd: snapshot.json; an empty input leaves the directory empty), in a state
// directory emptied before every run. Recovery then runs as start-up runs it
// (attachStore, recoverStore). It must end in success or in one of the
// errors a damaged store may give; never a crash, a leak or a sanitizer
// report. On success every loaded event must equal its stored form (what
// writing it and reading it back gives), the state is committed once, both
// store files must hold that document, and the document must load into a
// fresh state whose own commit writes the same bytes with snapshot_version
// one higher.
//
// Seeds: ORVEX_LOADER_FUZZ_WRITE_SEEDS=<dir> ./loader_fuzz writes the seed
// corpus (documents built from the record types by the daemon's own writer)
// into <dir> and exits.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crc32.h"
#include "common/uuid.h"
#include "divida/state/document.h"
#include "divida/state/durable_state.h"
#include "divida/state/loader.h"
#include "divida/state/recovery.h"
#include "divida/state/store.h"
#include "divida/state/testing/faulty_io.h"
#include "divida/state/testing/temp_dir.h"
#include "divida/records/event_materialize.h"

namespace {

using namespace orvex;
using namespace orvex::divida;

// Installation id given to every state this target builds, both the attached states and the seed
// states. The checks after recovery and after reloading require it to be unchanged, and
// InstallationMismatch is among the accepted store errors.
constexpr std::string_view kInstallationId = "123e4567-e89b-42d3-a456-426614174000";
// Stream epoch that attached states carry before recovery. Seed documents carry a different,
// name-based epoch, so a seeded store never starts out matching it.
constexpr std::string_view kStartupEpoch = "00000000-0000-4000-8000-000000000000";
// Seed prefixes. runOne looks only at the low bit of the first byte: 'j' is 0x6a (low bit 0) and
// selects the journal, 's' is 0x73 (low bit 1) and selects the snapshot.
constexpr char kJournalSelector = 'j';   // even
constexpr char kSnapshotSelector = 's';  // odd

// Aborts instead of using assert, so the check still runs when NDEBUG is defined and libFuzzer
// records the input as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

// ---------------------------------------------------------------------------
// The state directory: one per process, on tmpfs when there is one, emptied
// before each run and removed at exit.

class StateDirectory {
 public:
  // /dev/shm is used only when stat succeeds, it is a directory, and it is writable; otherwise the
  // system temp directory is used. mkdtemp rewrites the XXXXXX in the string's own buffer, which
  // is why the pattern is a mutable std::string. Failing to create the directory aborts the
  // process.
  StateDirectory() {
    struct stat st{};
    const bool shm = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0;
    const std::filesystem::path base = shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string pattern = (base / "orvex-loader-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  // The error_code overload keeps removal at process exit from throwing out of a destructor.
  ~StateDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  StateDirectory(const StateDirectory&) = delete;
  StateDirectory& operator=(const StateDirectory&) = delete;

  // Removes every entry but keeps the directory, so path() stays the same across runs. These
  // overloads throw on failure, so a file that cannot be removed ends the run with an exception
  // instead of a check.
  void empty() const {
    for (const auto& entry : std::filesystem::directory_iterator(path_)) std::filesystem::remove_all(entry.path());
  }
  const std::string& path() const { return path_; }
  // Plain string join with '/'. The names passed in are kJournalFile and kSnapshotFile.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Function-local static, created by the first call and destroyed at normal exit, which removes the
// directory. The seed-writing path never calls this, so no directory is created there.
StateDirectory& stateDirectory() {
  static StateDirectory directory;
  return directory;
}

// Truncates any existing file and aborts if opening or writing fails. Empty bytes still create an
// empty file, so a one-byte fuzz input leaves an empty store file, not a missing one.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out));
}

// A state as start-up leaves it before recovery.
std::unique_ptr<DurableState> attachedState(testing::FaultyIo& io) {
  // The identity is set before attachStore, so the store is attached to a state that already
  // carries the id and epoch that recovery and the later checks expect. attachStore failing on
  // this private directory counts as a fault, hence check rather than an error path.
  auto state = std::make_unique<DurableState>(io);
  state->installationId = kInstallationId;
  state->streamEpoch = kStartupEpoch;
  check(attachStore(*state, stateDirectory().path()).has_value());
  return state;
}

// What a damaged or foreign store may make recovery return. Anything else
// (a file error on a private tmpfs directory, say) is a fault.
bool isStoreError(Error e) {
  // Every error value not listed here falls to default and is treated as a fault, so a new error
  // that damaged input can legitimately produce has to be added here before the fuzzer stops
  // aborting on it.
  switch (e) {
    case Error::SyntaxError:
    case Error::UnexpectedEndOfInput:
    case Error::UnexpectedToken:
    case Error::DuplicateField:
    case Error::MissingField:
    case Error::UnknownField:
    case Error::InvalidNumber:
    case Error::Overflow:
    case Error::InvalidCharacter:
    case Error::InvalidEnumTag:
    case Error::ValueTooLong:
    case Error::OutOfMemory:
    case Error::CorruptStore:
    case Error::UnsupportedStoreSchema:
    case Error::InstallationMismatch:
    case Error::IndexFull:
    case Error::DuplicateId:
    case Error::StoreFull:  // a commit during recovery at the last snapshot_version
      return true;
    default:
      return false;
  }
}

// The committed document reads back from both store files, loads into a
// fresh state, and that state's commit writes what the first state would
// write one version later.
void checkRoundTrip(testing::FaultyIo& io, std::unique_ptr<DurableState> first) {
  // What the commit wrote (its buffer holds only the last piece of a
  // document written in pieces).
  const std::uint64_t version = first->snapshotVersion;
  std::string document;
  writeStateDocument(*first, version, document);
  // The snapshot file must equal the rebuilt document byte for byte.
  check(testing::readFile(stateDirectory().file(kSnapshotFile)) == document);
  auto journal = readJournal(*first);
  // The result is nested: the outer layer fails on an error, the inner one is empty when the
  // journal yields no document. Both must be present, and the document read from the journal must
  // match the snapshot's bytes.
  check(journal.has_value() && journal->has_value() && **journal == document);
  // The first state is released before a second state attaches the same directory, the order a
  // restart would follow. The document string is a local and remains usable.
  releaseDurableState(*first);

  // Same FaultyIo as the first state, so captured stderr and the fixed random byte carry over.
  auto second = attachedState(io);
  // Loads the document directly, without recovery, so anything wrong here comes from the loader
  // alone: the version must come back as written, with no reset pending and the same installation
  // id.
  check(decodeState(*second, document).has_value());
  check(second->snapshotVersion == version);
  check(!second->eventStreamResetPending);
  check(second->installationId == kInstallationId);
  check(commitState(*second).has_value());
  check(second->snapshotVersion == version + 1);
  std::string expected;
  // The expected bytes come from the first state, rewritten at the next version. For example, if
  // the first commit wrote version 5, the second state commits 6 and must produce exactly what the
  // first state would write at 6, so the load neither lost nor added anything.
  writeStateDocument(*first, version + 1, expected);
  check(testing::readFile(stateDirectory().file(kSnapshotFile)) == expected);
}

void runOne(std::string_view input) {
  StateDirectory& dir = stateDirectory();
  dir.empty();
  // Only the low bit of the first byte counts. For example, 0x6a gives a journal input and 0x73 a
  // snapshot input. An empty input makes this false and writes nothing.
  const bool journalInput = !input.empty() && (static_cast<unsigned char>(input[0]) & 1) == 0;
  if (!input.empty()) {
    // The selector byte itself is not written. Only the rest of the input becomes the file.
    writeFile(dir.file(journalInput ? kJournalFile : kSnapshotFile), input.substr(1));
  }

  // A fresh FaultyIo per run, so stderr captured in earlier runs cannot leak into the checks
  // below.
  testing::FaultyIo io;
  io.fixedRandomByte = 0x5a;  // reproducible stream epochs and quarantine names
  auto state = attachedState(io);
  // On failure nothing is committed and no further checks run. The only requirement is that the
  // error is one a damaged store may give.
  auto recovered = recoverStore(*state);
  if (!recovered) {
    check(isStoreError(recovered.error()));
    return;
  }
  // Writing the recovery notice must not have failed on this I/O.
  check(!recovered->noticeFailed);
  check(state->installationId == kInstallationId);
  // A successful recovery must leave no event-stream reset pending.
  check(!state->eventStreamResetPending);
  // Only a journal is ever quarantined here (no snapshot reaches 64 MiB).
  check(state->recovery != RecoveryFlag::SnapshotQuarantined);
  // A quarantined journal is possible only when the input went to the journal, and then stderr
  // must hold exactly the quarantine notice. On every other path nothing may be printed.
  if (state->recovery == RecoveryFlag::JournalQuarantined) {
    check(journalInput);
    check(io.capturedStderr == kJournalQuarantinedNotice);
  } else {
    check(io.capturedStderr.empty());
  }

  // The loader keeps each event as it read it: that must be exactly the
  // event's stored form, what writing it and reading it back gives.
  for (const Event& event : state->events) {
    // Converts each event to its stored form and compares it with the event the loader kept.
    auto stored = materializeEventJson(event);
    check(stored.has_value() && *stored == event);
  }

  // At the largest snapshot_version, a commit has no next version to write. It must fail with
  // StoreFull, and the round-trip check is skipped because it would need version + 1.
  if (state->snapshotVersion == std::numeric_limits<std::uint64_t>::max()) {
    auto committed = commitState(*state);
    check(!committed && committed.error() == Error::StoreFull);
    return;
  }
  // One commit, then ownership of the state moves into checkRoundTrip, which releases it.
  check(commitState(*state).has_value());
  checkRoundTrip(io, std::move(state));
}

// ---------------------------------------------------------------------------
// Seed documents, built from the record types and written by the daemon's
// writer.

std::string seedId(std::string_view name) { return nameBasedUuid(name, "loader-fuzz-seed"); }

// Repeats the first 8 characters of the name's seed id until the string reaches 64 characters.
// With 8-character pieces this takes exactly 8 passes, and the final substr only guards the
// length.
std::string digest(std::string_view name) {
  std::string out;
  while (out.size() < 64) out += seedId(name).substr(0, 8);
  return out.substr(0, 64);
}

// One or two records of every kind, linked by their ids the way the daemon
// links them, with texts that need escapes, multi-byte UTF-8 and one that is
// not UTF-8 at all (written as a byte array).
void fillEveryKind(DurableState& s) {
  // Base time in milliseconds. Every other timestamp is t0 plus an offset, so orderings hold, such
  // as created ≤ admitted ≤ completed (t0, t0+4, t0+90000).
  const std::int64_t t0 = 1765706550000;
  const std::string workspace = seedId("workspace");
  const std::string task = seedId("task");
  const std::string run1 = seedId("run-1");
  const std::string run2 = seedId("run-2");
  const std::string binding = seedId("binding");
  const std::string session = seedId("session");
  const std::string workflowDefinition = seedId("workflow-definition");
  const std::string workflowAttachment = seedId("workflow-attachment");
  const std::string workflowRun = seedId("workflow-run");
  const std::string routine = seedId("routine");
  const std::string delegation = seedId("delegation");
  const std::string join = seedId("join");
  const std::string crew = seedId("crew");

  Task t;
  t.id = task;
  t.workspaceId = workspace;
  t.state = TaskState::Succeeded;
  t.latestRunId = run2;
  t.createdAtMs = t0;
  t.admittedAtMs = t0 + 4;
  t.completedAtMs = t0 + 90000;
  // The literal is split after \xE2\x88\x92 because a hex escape would otherwise swallow the
  // following '7', which is itself a hex digit.
  t.resultSummary = "Ran \"ctest\": 412 passed\n\t- store.cpp (+42 \xE2\x88\x92" "7)\nC:\\agents\\out.log";
  s.tasks.push_back(t);

  Run r1;
  r1.id = run1;
  r1.taskId = task;
  r1.workspaceId = workspace;
  r1.attempt = 1;
  r1.state = RunState::Failed;
  r1.environmentId = seedId("environment");
  r1.environmentGeneration = 2;
  r1.crewId = crew;
  r1.credentialBindingId = binding;
  r1.createdAtMs = t0 + 10;
  r1.startedAtMs = t0 + 130;
  r1.lastActivityAtMs = t0 + 40000;
  r1.finishedAtMs = t0 + 40015;
  // These bytes are not valid UTF-8, so this summary exercises the byte-array form named above.
  r1.resultSummary = std::string("raw bytes \xFF\xFE from a broken tool");
  OrchestrationAuthority authority;
  authority.agentDefinitionId = seedId("agent");
  authority.agentDefinitionRevision = 3;
  authority.policyDigest = digest("policy");
  authority.permissions.workflowStart = true;
  authority.permissions.delegateToAgent = true;
  // This grant names the attachment and revision 1 that the WorkflowAttachment record defines
  // below.
  authority.workflowGrants.push_back({workflowAttachment, 1, InvocationAuthority::AgentMayInvoke});
  CredentialProfileSnapshot profile;
  profile.agentDefinitionRevision = 3;
  profile.credentialProfileId = seedId("profile");
  profile.credentialProfileRevision = 1;
  profile.accountAlias = "team-build";
  profile.providerKind = ProviderKind::AwsBedrock;
  profile.region = "eu-central-1";
  // The same profile is reused as the delegation's destinationCredentialDefault, so both records
  // hold identical nested snapshots.
  authority.delegationGrants.push_back({seedId("agent-2"), seedId("room-2"), profile});
  authority.readableArtifactIds.push_back(seedId("artifact"));
  r1.orchestrationAuthority = authority;
  s.runs.push_back(r1);

  // r2 starts as a copy of r1, then drops the orchestration authority, so only r1 carries one. The
  // continuation fields point back to r1.
  Run r2 = r1;
  r2.id = run2;
  r2.attempt = 2;
  r2.generation = 2;
  r2.state = RunState::Succeeded;
  r2.computer = {ComputerKind::RemoteHost, seedId("host")};
  r2.orchestrationAuthority.reset();
  r2.continuationKind = ContinuationKind::DelegationJoin;
  r2.continuationId = seedId("continuation");
  r2.continuationOfRunId = run1;
  r2.continuationInputSummary = "User answered: \"Yes, merge once CI is green.\"";
  r2.zuzaSessionId = digest("zuza").substr(0, 32);
  r2.resultSummary = "Opened PR #4821 \xE2\x86\x92 review requested.";
  s.runs.push_back(r2);

  Approval approval;
  approval.id = seedId("approval");
  approval.runId = run1;
  approval.actionKind = ApprovalActionKind::WorkflowInvocation;
  approval.normalizedTarget = "workflow:" + workflowAttachment;
  approval.payloadDigest = digest("payload");
  approval.runGeneration = 1;
  approval.decision = ApprovalDecision::Approved;
  approval.actor = "operator";
  approval.scope = ApprovalScope::Action;
  approval.requestedAtMs = t0 + 500;
  approval.resolvedAtMs = t0 + 900;
  // The proposal refers to the same workflow run and attachment revision that the records below
  // define.
  approval.workflowProposal = WorkflowInvocation{workflowRun, workflowAttachment, 1, digest("input"), "propose-1"};
  approval.runtimeDelivery = RuntimeDelivery{session, seedId("process"), digest("binding-digest"),
                                             RuntimeDeliveryState::Delivered, t0 + 901};
  s.approvals.push_back(approval);

  Artifact artifact;
  artifact.id = seedId("artifact");
  artifact.runId = run2;
  artifact.kind = ArtifactKind::GitDiff;
  artifact.title = "diff of store.cpp";
  artifact.targetPath = "divida/state/store.cpp";
  artifact.contentType = "text/x-diff";
  artifact.byteSize = 4211;
  artifact.digest = digest("artifact");
  artifact.createdAtMs = t0 + 60000;
  // Matches the sequence of the "finished" event, which lists this artifact among its changes.
  artifact.producingEventSequence = 2;
  s.artifacts.push_back(artifact);

  Trigger trigger;
  trigger.id = seedId("trigger");
  trigger.workspaceId = workspace;
  trigger.kind = TriggerKind::Schedule;
  trigger.enabled = true;
  trigger.timeoutSeconds = 3600;
  trigger.maximumConcurrentRuns = 1;
  trigger.schedule = TriggerSchedule{"0 3 * * *", "Europe/Berlin", MissedFirePolicy::RunOnce, 30};
  trigger.nextEligibleAtMs = t0 + 86400000;
  trigger.lastOutcome = TaskState::Succeeded;
  trigger.createdAtMs = t0;
  trigger.updatedAtMs = t0 + 1;
  s.triggers.push_back(trigger);

  Handoff handoff;
  handoff.id = seedId("handoff");
  handoff.parentRunId = run1;
  handoff.childTaskId = task;
  handoff.sourceWorkspaceId = workspace;
  handoff.destinationWorkspaceId = seedId("workspace-2");
  handoff.brief = "Please review the journal writer.";
  handoff.artifactIds = {artifact.id};
  handoff.disposition = HandoffDisposition::Accepted;
  handoff.deliveryState = HandoffDeliveryState::Delivered;
  handoff.createdAtMs = t0 + 700;
  s.handoffs.push_back(handoff);

  Crew c;
  c.id = crew;
  c.name = "build crew";
  c.coordinatorWorkspaceId = workspace;
  c.memberWorkspaceIds = {workspace, handoff.destinationWorkspaceId};
  c.maximumConcurrentRuns = 2;
  c.maximumChildDepth = 2;
  c.exchangeBudget = 8;
  c.policyProfileId = "default";
  c.enabled = true;
  c.updatedAtMs = t0;
  s.crews.push_back(c);

  WorkflowStep step;
  step.id = "build";
  step.kind = StepKind::DelegateToAgent;
  step.title = "Build and test";
  step.request = "Run the full test suite.";
  step.maximumAttempts = 2;
  step.destinationAgentId = seedId("agent-2");
  step.joinPolicy = JoinPolicy::All;
  step.timeoutSeconds = 1800;
  WorkflowStep review{};
  review.id = "review";
  review.kind = StepKind::Approval;
  review.dependsOn = {"build"};
  review.title = "Review";
  review.maximumAttempts = 1;
  // Positional aggregate, so the values follow the definition record's field order. Its two steps
  // are linked through review.dependsOn naming "build".
  s.workflowDefinitions.push_back({workflowDefinition, 1, "build and review", crew, {step, review}, 1, 7200, t0});

  WorkflowRun wr;
  wr.id = workflowRun;
  wr.definitionId = workflowDefinition;
  wr.definitionRevision = 1;
  wr.state = WorkflowRunState::Running;
  wr.currentStepIds = {"build"};
  wr.taskIds = {task};
  wr.createdAtMs = t0 + 1000;
  wr.attachmentId = workflowAttachment;
  wr.attachmentRevision = 1;
  wr.invokingRunId = run1;
  wr.inputDigest = digest("input");
  s.workflowRuns.push_back(wr);

  WorkflowAttachment wa;
  wa.id = workflowAttachment;
  wa.revision = 1;
  wa.agentDefinitionId = authority.agentDefinitionId;
  wa.agentDefinitionRevision = 3;
  wa.workflowDefinitionId = workflowDefinition;
  wa.workflowDefinitionRevision = 1;
  wa.displayName = "Build and review";
  wa.intentDescription = "When asked to ship a change";
  wa.triggerKinds = {WorkflowTriggerKind::MessageIntent, WorkflowTriggerKind::RoutineAttachment};
  wa.invocationAuthority = InvocationAuthority::AgentMayInvoke;
  wa.inputSchemaJson = R"({"type":"object","properties":{"branch":{"type":"string"}}})";
  wa.inputSchemaDigest = digest("schema");
  wa.maximumConcurrentInvocations = 1;
  wa.timeoutSeconds = 7200;
  wa.allowedDelegateAgentIds = {seedId("agent-2")};
  wa.enabled = true;
  wa.createdAtMs = t0;
  s.workflowAttachments.push_back(wa);

  // Ties the running "build" step of the workflow run to the task and the delegation defined in
  // this function.
  s.workflowStepRuns.push_back({workflowRun, "build", 1, StepRunState::Running, {task}, {delegation}, t0 + 1100});

  RoutineAttachment ra;
  ra.id = routine;
  ra.revision = 1;
  ra.workflowAttachmentId = workflowAttachment;
  ra.workflowAttachmentRevision = 1;
  ra.triggerKind = RoutineTriggerKind::Schedule;
  ra.schedule = RoutineSchedule{"0 3 * * *", "UTC", 10};
  ra.catchUpPolicy = CatchUpPolicy::Bounded;
  ra.maximumCatchUpFirings = 3;
  ra.inputJson = R"({"branch":"main"})";
  ra.inputDigest = digest("routine-input");
  ra.createdAtMs = t0;
  s.routineAttachments.push_back(ra);
  // Positional aggregate for the routine's state. Its source key equals the firing's sourceKey
  // below.
  s.routineStates.push_back({routine, 1, true, 4, "2026-12-14T03:00Z", t0 + 3000, t0 + 86400000, t0 + 3001});
  RoutineFiring firing;
  firing.id = seedId("firing");
  firing.routineAttachmentId = routine;
  firing.routineAttachmentRevision = 1;
  firing.sourceKey = "2026-12-14T03:00Z";
  firing.observedAtMs = t0 + 3000;
  firing.observationDigest = digest("observation");
  firing.scheduledAtMs = t0 + 3000;
  firing.workflowRunId = workflowRun;
  firing.state = RoutineFiringState::Started;
  firing.createdAtMs = t0 + 3000;
  s.routineFirings.push_back(firing);

  Delegation d;
  d.id = delegation;
  d.sourceRoomId = seedId("room");
  d.sourceThreadId = seedId("thread");
  d.destinationRoomId = seedId("room-2");
  d.destinationThreadId = seedId("thread-2");
  d.destinationAgentId = seedId("agent-2");
  d.parentTaskId = task;
  d.parentRunId = run1;
  d.parentRunGeneration = 1;
  d.ancestorAgentIds = {authority.agentDefinitionId};
  d.childTaskIds = {task};
  d.childRunIds = {run2};
  d.workflowRunId = workflowRun;
  d.workflowStepId = "build";
  d.context.objective = "Run the tests and report";
  d.context.acceptanceCriteria = {"all tests pass", "no new warnings"};
  d.context.digest = digest("context");
  d.destinationCredentialDefault = profile;
  d.state = DelegationState::Completed;
  d.createdAtMs = t0 + 1200;
  d.completedAtMs = t0 + 50000;
  s.delegations.push_back(d);

  DelegationJoin j;
  j.id = join;
  j.parentRunId = run1;
  j.parentRunGeneration = 1;
  j.delegationIds = {delegation};
  j.terminalDelegationIds = {delegation};
  j.successfulDelegationIds = {delegation};
  j.outcome = JoinOutcome::Satisfied;
  // Dereferences the optional set on r2 above, so the join and the continued run share one
  // continuation id.
  j.continuationId = *r2.continuationId;
  j.continuationState = ContinuationState::Delivered;
  j.continuationRunId = run2;
  j.completedAtMs = t0 + 50001;
  s.delegationJoins.push_back(j);

  HumanInputRequest h;
  h.id = seedId("human-input");
  h.runId = run1;
  h.runGeneration = 1;
  h.runtimeSessionId = session;
  h.processInstanceId = seedId("process");
  h.policyDigest = authority.policyDigest;
  h.schemaJson = R"({"type":"string","enum":["yes","no"]})";
  h.schemaDigest = digest("human-schema");
  h.prompt = "Merge now?";
  h.options = {"yes", "no"};
  h.payloadDigest = digest("human-payload");
  h.state = HumanInputState::Answered;
  h.selectedOption = "yes";
  h.actor = "operator";
  h.requestedAtMs = t0 + 2000;
  h.resolvedAtMs = t0 + 2500;
  s.humanInputRequests.push_back(h);

  RuntimeSession rs;
  rs.id = session;
  rs.runId = run1;
  rs.runGeneration = 1;
  rs.processInstanceId = seedId("process");
  rs.backendId = "acp-local";
  rs.poolKeyDigest = digest("pool");
  rs.negotiatedProtocolVersion = 1;
  CapabilitySnapshot caps;
  caps.executableVersion = "1.4.2";
  caps.protocolVersion = 1;
  caps.sessions = caps.supportsClose = caps.structuredMessages = caps.tools = caps.permissions = true;
  caps.orchestrationManifest = ManifestRef{1, digest("manifest")};
  rs.capabilitySnapshot = caps;
  rs.state = RuntimeSessionState::Closed;
  rs.createdAtMs = t0 + 100;
  rs.updatedAtMs = t0 + 40000;
  rs.executionCursor = 17;
  s.runtimeSessions.push_back(rs);

  RuntimeMessage m;
  m.runtimeSessionId = session;
  m.runId = run1;
  m.runGeneration = 1;
  m.runtimeMessageId = "msg-1";
  m.revisionOrOffset = 2;
  m.text = "Tests are running\xE2\x80\xA6 412 passed.";
  m.finalized = true;
  m.createdAtMs = t0 + 200;
  m.updatedAtMs = t0 + 300;
  s.runtimeMessages.push_back(m);
  s.runtimeMessageMutations.push_back({session, "msg-1", 2, RuntimeMessageMutationKind::Upsert, digest("mutation"),
                                       digest("materialized"), 2});

  ExecutionDiagnostic diagnostic;
  diagnostic.cursor = 1;
  diagnostic.sourceId = std::string(kInstallationId);
  diagnostic.firstSourceSequence = 1;
  diagnostic.lastSourceSequence = 2;
  diagnostic.kind = DiagnosticKind::RuntimeFailure;
  diagnostic.severity = DiagnosticSeverity::Warning;
  diagnostic.source = DiagnosticSource::LocalRuntime;
  diagnostic.reason = DiagnosticReason::ProcessLost;
  diagnostic.summary = "agent process exited with status 137";
  // Positional aggregate: the run, its generation, session and process are set, and the remaining
  // four fields are empty.
  diagnostic.correlation = {run1, 1, session, seedId("process"), std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt};
  // Three entries, each with a value of a different type: an operation, an unsigned count and a
  // flag.
  diagnostic.diagnosticFields = {{DiagnosticOperation::AcpClose}, {std::uint32_t{2}}, {true}};
  diagnostic.firstObservedAtMs = t0 + 40000;
  diagnostic.lastObservedAtMs = t0 + 40010;
  diagnostic.occurrenceCount = 2;
  s.executionDiagnostics.records.push_back(diagnostic);
  // One past the only record's cursor (1). The two ledger counters below are likewise one past the
  // ledgerSequence 1 used by the binding and the usage record.
  s.executionDiagnostics.nextCursor = 2;
  s.executionDiagnostics.coalescedCount = 1;

  CredentialBinding cb;
  cb.ledgerSequence = 1;
  cb.id = binding;
  cb.dimensions.credentialProfileId = profile.credentialProfileId;
  cb.dimensions.credentialProfileRevision = 1;
  cb.dimensions.agentDefinitionId = authority.agentDefinitionId;
  cb.dimensions.agentDefinitionRevision = 3;
  cb.dimensions.roomId = seedId("room");
  cb.dimensions.threadId = seedId("thread");
  cb.dimensions.taskId = task;
  cb.dimensions.runId = run1;
  cb.dimensions.workspaceId = workspace;
  cb.dimensions.executionHostId = "local";
  cb.dimensions.model = "large-model-2";
  cb.dimensions.providerKind = ProviderKind::AwsBedrock;
  cb.selectionSource = SelectionSource::AgentDefault;
  cb.budgetDecision.evaluatedAtMs = t0 + 5;
  cb.budgetDecision.currency = "EUR";
  cb.decisionReasonCode = "within_budget";
  cb.resolvedAtMs = t0 + 5;
  s.credentialBindings.push_back(cb);

  UsageRecord u;
  u.id = seedId("usage");
  u.ledgerSequence = 1;
  u.credentialBindingId = binding;
  u.source = {session, seedId("epoch"), "evt-9", 9, UsageUpdateMode::Cumulative};
  u.observedAtMs = t0 + 39000;
  u.recordedAtMs = t0 + 39001;
  u.dimensions = cb.dimensions;
  u.observed.inputTokens = 120000;
  u.observed.outputTokens = 8000;
  u.observed.estimatedCost = EstimatedCost{412000, "EUR", "2026-12"};
  u.delta.inputTokens = 20000;
  u.delta.providerCost = Money{81000, "EUR"};
  s.usageRecords.push_back(u);
  s.credentialBindingIdempotency.push_back({"binding:" + run1, binding, digest("binding-report")});
  s.usageIdempotency.push_back({"usage:" + run1 + ":final", u.id, digest("usage-report")});
  s.nextCredentialBindingSequence = 2;
  s.nextUsageSequence = 2;

  // One receipt carries a WorkflowProposal payload and the other has none, so both forms of the
  // last field are written.
  s.orchestrationReceipts.push_back(
      {"orch:" + run1 + ":0", OrchestrationReceiptKind::WorkflowProposal, workflowRun, std::nullopt, digest("request"),
       WorkflowProposal{seedId("proposal"), workflowRun, run1, workflowAttachment, 1, t0 + 500, t0 + 3600500}});
  s.orchestrationReceipts.push_back(
      {"orch:" + run1 + ":1", OrchestrationReceiptKind::Delegation, delegation, 1, digest("request-2"), std::nullopt});

  // Two events of the current stream, the first carrying the admission.
  Event admitted;
  // Sequences 1 and 2 with snapshot versions 1 and 2 never fall. Both versions are at most 3, the
  // version writeSeeds writes this state at, and nextEventSequence is one past the last event,
  // which is what the loader tests require for an event log to be carried over.
  admitted.sequence = 1;
  admitted.runId = run1;
  admitted.kind = EventKind::StateTransition;
  admitted.createdAtMs = t0 + 4;
  admitted.summary = "task admitted";
  admitted.schemaVersion = 1;
  admitted.sourceId = std::string(kInstallationId);
  // Copied from the state, so the events match the document's epoch. The caller must set
  // streamEpoch before calling fillEveryKind.
  admitted.streamEpoch = s.streamEpoch;
  admitted.snapshotVersion = 1;
  admitted.occurredAtMs = t0 + 4;
  admitted.taskId = task;
  admitted.workspaceId = workspace;
  admitted.state = RunState::Queued;
  admitted.changes = {{t}, {r1}};
  // A copy of the first event, changed in its sequence, kind and version, with one change of each
  // of five kinds.
  Event finished = admitted;
  finished.sequence = 2;
  finished.kind = EventKind::ChildRunCompleted;
  finished.summary = "run finished; \"diff\" published";
  finished.snapshotVersion = 2;
  finished.state = RunState::Succeeded;
  finished.artifactId = artifact.id;
  finished.childRunId = run2;
  finished.deliveryState = HandoffDeliveryState::Delivered;
  finished.changes = {{artifact},
                      {u},
                      {RuntimeMessageRef{session, "msg-0"}},
                      {HostStatus{1, 0, 0, "nominal", t0 + 60000}},
                      {EntityRef{EntityKind::Approval, approval.id}}};
  s.events = {admitted, finished};
  s.nextEventSequence = 3;
  // One idempotency entry keeps its admission event and one keeps none.
  s.idempotency.push_back({"submit-7f3a", task, run1, admitted});
  s.idempotency.push_back({"retry-1c0d", task, run2, std::nullopt});
}

std::string documentOf(const DurableState& state, std::uint64_t version) {
  std::string out;
  writeStateDocument(state, version, out);
  return out;
}

// The CRC is taken over the exact document bytes, so any later change to the line breaks the
// match.
std::string journalLine(std::string_view document) { return formatJournalLine(crc32(document), document); }

// Both states share one FaultyIo and one name-based stream epoch, so the seeds differ only in
// content and version.
void writeSeeds(const std::string& dir) {
  testing::FaultyIo io;
  DurableState empty(io);
  empty.installationId = kInstallationId;
  empty.streamEpoch = seedId("stream");
  DurableState full(io);
  full.installationId = kInstallationId;
  full.streamEpoch = seedId("stream");
  fillEveryKind(full);

  // Journal seeds use rising versions: the empty document at 1, the damaged line at 2, and the
  // full document or the empty follow-up at 3.
  const std::string emptyDocument = documentOf(empty, 1);
  const std::string fullDocument = documentOf(full, 3);
  const std::string fullLine = journalLine(fullDocument);
  std::string damaged = journalLine(documentOf(empty, 2));
  // Flips the lowest bit of the middle byte of the line.
  damaged[damaged.size() / 2] ^= 0x01;  // the CRC no longer matches
  // A document written before the event envelope: no event format, no epoch.
  std::string oldFormat = fullDocument;
  // Cuts the document from the last ",\"event_schema_version\"" to its end and closes the object
  // again, so this seed relies on that field and everything after it coming last.
  oldFormat.erase(oldFormat.rfind(",\"event_schema_version\""));
  oldFormat += '}';

  // Each seed starts with its selector byte, exactly as runOne expects a fuzz input to start.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"empty_store_journal", kJournalSelector + journalLine(emptyDocument)},
      {"empty_store_snapshot", kSnapshotSelector + emptyDocument},
      {"every_kind_journal", kJournalSelector + journalLine(emptyDocument) + fullLine},
      {"every_kind_snapshot", kSnapshotSelector + fullDocument},
      {"torn_tail_journal",
       kJournalSelector + journalLine(emptyDocument) + fullLine.substr(0, fullLine.size() / 2)},
      {"damaged_line_journal", kJournalSelector + journalLine(emptyDocument) + damaged + journalLine(documentOf(empty, 3))},
      {"cut_snapshot", kSnapshotSelector + fullDocument.substr(0, fullDocument.size() - 40)},
      {"old_event_format_snapshot", kSnapshotSelector + oldFormat},
  };
  // The target directory must already exist; otherwise writeFile aborts.
  for (const auto& [name, bytes] : seeds) writeFile(dir + "/" + name, bytes);
}

}  // namespace

// When the variable is set, the seeds are written and the process exits before any run, so the
// state directory is never created.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("ORVEX_LOADER_FUZZ_WRITE_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  return 0;
}

// Wraps libFuzzer's buffer without copying it. The bytes are valid only during this call, and
// runOne copies what it keeps into the store file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  runOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
