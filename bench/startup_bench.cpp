// Start-up load benchmark.
//
// At start-up the daemon reads its whole state from one document: the
// newest journal line (recoverStore, which also rewrites both store files
// from it) or else snapshot.json. This program builds one state with every
// section at its count limit and realistic field values, writes its
// document as snapshot.json and as a one-line journal, and measures:
//
//   decode/max             decodeState of the document, already in memory
//   recover_snapshot/max   recoverStore with only snapshot.json present
//   recover_journal/max    recoverStore with only journal.log present: read
//                          the line, check its CRC, decode, rewrite both
//                          files (synced), as the daemon starts
//
// After the console table it runs each load once in fresh processes (this
// program again, with --load-once) for wall time and peak memory
// (ru_maxrss), and python3's json.loads of the same file, timing only the
// parse, best of several in one process. The aim: our whole load faster
// than Python's parse alone. The files go to a fresh directory under
// $TMPDIR (default /tmp), removed afterwards.
//
// Single-threaded, as start-up is.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/daemon_peer.h"
#include "common/crc32.h"
#include "common/uuid.h"
#include "divida/core/document.h"
#include "divida/core/durable_state.h"
#include "divida/core/io.h"
#include "divida/core/loader.h"
#include "divida/core/recovery.h"
#include "divida/core/store.h"

namespace orvex::divida {
namespace {

using orvex::bench::Scratch;

// ---------------------------------------------------------------------------
// A state at the section limits.

// How many records each section holds. With these record shapes every
// section at its limit would make a document of about 101.5 MiB, above the
// 64 MiB a commit may write, so such a store cannot exist. Tasks, runs,
// events, admissions and receipts are at their limits (events alone are
// about 31 MiB); every other section holds a quarter of its limit, which
// puts the document just under 60 MiB.
constexpr std::size_t quarterOf(std::size_t limit) { return limit / 4; }

struct SectionCounts {
  std::size_t tasks = 2048;
  std::size_t runsPerTask = 2;  // 4,096 runs and admissions
  std::size_t events = 16384;
  std::size_t receipts = 16384;
  std::size_t approvals = quarterOf(2048);
  std::size_t artifacts = quarterOf(4096);
  std::size_t triggers = quarterOf(2048);
  std::size_t handoffs = quarterOf(2048);
  std::size_t crews = quarterOf(256);
  std::size_t workflowDefinitions = quarterOf(512);
  std::size_t workflowRuns = quarterOf(2048);
  std::size_t workflowAttachments = quarterOf(2048);
  std::size_t workflowStepRuns = quarterOf(16384);
  std::size_t routineAttachments = quarterOf(2048);
  std::size_t routineStates = quarterOf(2048);
  std::size_t routineFirings = quarterOf(8192);
  std::size_t delegations = quarterOf(4096);
  std::size_t delegationJoins = quarterOf(2048);
  std::size_t humanInputRequests = quarterOf(512);
  std::size_t runtimeSessions = quarterOf(4096);
  std::size_t runtimeMessages = quarterOf(1000);
  std::size_t diagnostics = quarterOf(512);
  std::size_t credentialBindings = quarterOf(4096);
  std::size_t usageRecords = quarterOf(8192);
};

constexpr SectionCounts kCounts{};
constexpr std::int64_t kEpochMs = 1765706550000;  // timestamps start here
constexpr std::uint64_t kDocumentVersion = 250000;

// Lines of what agents report: escapes (line feeds, tabs, quotes,
// backslashes), embedded JSON and multi-byte UTF-8.
constexpr std::array<std::string_view, 12> kSummaryLines = {
    "Ran \"ctest --preset default\": 412 tests passed, 0 failed, 3 skipped.\n",
    "Changed files:\n\t- divida/core/store.cpp (+42 \xE2\x88\x92""7)\n\t- divida/core/store_test.cpp (+118)\n",
    "Build log excerpt: C:\\agents\\build\\out.log:88: warning: unused variable 'tmp' [-Wunused-variable]\n",
    "The reviewer asked \"can we keep the old snapshot?\" \xE2\x86\x92 yes: snapshot.json stays the fallback.\n",
    "R\xC3\xA9sum\xC3\xA9 of the failing step: the na\xC3\xAFve retry loop hit the 30 s deadline twice.\n",
    "Next: open a follow-up for the flaky case in tests/e2e/serve_loop_test.py (timing-dependent).\n",
    "Tool output: {\"status\":\"ok\",\"files\":3,\"path\":\"src\\\\main.cpp\"}\n",
    "Refactored the journal writer so that one buffer is reused for every line; no behaviour change.\n",
    "Benchmarked before and after: 1.8 ms \xE2\x86\x92 1.1 ms per commit on ext4 (median of 5 runs).\n",
    "Opened PR #4821 \"Bound the event queue\" and requested review from the runtime owners.\n",
    "Skipped lint: the repository has no .clang-tidy at the root; left a note in NOTES.md.\n",
    "Warning seen twice:\tdeprecated API `readAll` in common/io.h; replaced with readExactAt.\n",
};

constexpr std::array<std::string_view, 6> kShortTexts = {
    "Fix the flaky serve-loop test",
    "Bump the pinned toolchain to the current release",
    "Review the journal compaction path",
    "Nightly dependency audit",
    "Triage \"disk full\" reports from CI",
    "Port the status view to the new layout \xE2\x80\x94 phase 2",
};

class MaxStateBuilder {
 public:
  explicit MaxStateBuilder(std::uint64_t seed) : rng_(seed) {}

  std::unique_ptr<DurableState> build(Io& io) {
    auto state = std::make_unique<DurableState>(io);
    DurableState& s = *state;
    s.installationId = id();
    s.streamEpoch = id();
    for (int i = 0; i < 24; ++i) workspaces_.push_back(id());
    for (int i = 0; i < 16; ++i) agents_.push_back(id());
    for (int i = 0; i < 16; ++i) rooms_.push_back(id());
    for (int i = 0; i < 8; ++i) profiles_.push_back(profile());

    for (std::size_t t = 0; t < kCounts.tasks; ++t) addTask(s, t);
    addOrchestration(s);
    addDelegations(s);
    addRuntime(s);
    addLedgers(s);
    for (std::size_t i = 0; i < kCounts.receipts; ++i) {
      OrchestrationReceipt r;
      r.key = "orch:" + pick(s.runs).id + ":" + std::to_string(i);
      r.kind = static_cast<OrchestrationReceiptKind>(below(13));
      r.entityId = id();
      if (chance(60)) r.entityRevision = 1 + below(9);
      r.requestDigest = hex(64);
      if (r.kind == OrchestrationReceiptKind::WorkflowProposal) {
        r.workflowProposalReceipt =
            WorkflowProposal{id(), pick(s.workflowRuns).id, pick(s.runs).id, pick(s.workflowAttachments).id, 1,
                             time(i), time(i) + 3600000};
      }
      s.orchestrationReceipts.push_back(std::move(r));
    }
    addEvents(s);
    s.snapshotVersion = kDocumentVersion - 1;
    s.nextCredentialBindingSequence = 1 + s.credentialBindings.size();
    s.nextUsageSequence = 1 + s.usageRecords.size();
    return state;
  }

 private:
  std::string id() {
    UuidBytes bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_());
    return uuidV4FromBytes(bytes);
  }
  std::string hex(std::size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(digits, '0');
    for (auto& c : out) c = kHex[rng_() & 0xF];
    return out;
  }
  template <std::size_t N>
  std::string text(const std::array<std::string_view, N>& pool, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out.append(pool[rng_() % N]);
    return out;
  }
  std::string shortText() { return std::string(kShortTexts[rng_() % kShortTexts.size()]); }
  bool chance(unsigned percent) { return rng_() % 100 < percent; }
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[rng_() % v.size()];
  }
  static std::int64_t time(std::size_t i) { return kEpochMs + static_cast<std::int64_t>(i) * 30000; }

  CredentialProfileSnapshot profile() {
    CredentialProfileSnapshot p;
    p.agentDefinitionRevision = 1 + below(12);
    p.credentialProfileId = id();
    p.credentialProfileRevision = 1 + below(5);
    p.accountAlias = "team-build";
    p.accountIdentifier = std::to_string(100000000000 + below(900000000000));
    p.providerKind = chance(50) ? ProviderKind::AwsBedrock : ProviderKind::Anthropic;
    p.region = "eu-central-1";
    return p;
  }

  OrchestrationAuthority authority() {
    OrchestrationAuthority a;
    a.agentDefinitionId = pick(agents_);
    a.agentDefinitionRevision = 1 + below(12);
    a.policyDigest = hex(64);
    a.permissions = {true, chance(50), chance(50), true, true, chance(70), true, chance(30)};
    for (std::uint64_t i = 0, n = 1 + below(2); i < n; ++i) {
      a.workflowGrants.push_back({id(), 1 + below(5), InvocationAuthority::AgentMayInvoke});
    }
    a.delegationGrants.push_back({pick(agents_), pick(rooms_), pick(profiles_)});
    a.readableArtifactIds = {id(), id()};
    return a;
  }

  // A finished task with its attempts (the earlier ones failed) and their
  // admission replay records; the first admission keeps its event.
  void addTask(DurableState& s, std::size_t index) {
    const std::int64_t created = time(index);
    Task task;
    task.id = id();
    task.workspaceId = pick(workspaces_);
    task.createdAtMs = created;
    task.admittedAtMs = created + 4;
    std::string previousRun;
    for (std::size_t attempt = 1; attempt <= kCounts.runsPerTask; ++attempt) {
      Run run;
      run.id = id();
      run.taskId = task.id;
      run.workspaceId = task.workspaceId;
      run.attempt = static_cast<std::uint32_t>(attempt);
      run.generation = 1 + below(3);
      run.state = attempt == kCounts.runsPerTask ? RunState::Succeeded : RunState::Failed;
      if (chance(10)) run.computer = {ComputerKind::RemoteHost, id()};
      run.environmentId = id();
      run.environmentGeneration = 1 + below(4);
      if (chance(30)) run.parentRunId = id();
      if (chance(10)) run.triggerId = id();
      if (chance(20)) run.crewId = id();
      if (chance(25)) run.workflowRunId = id();
      if (chance(30)) run.orchestrationAuthority = authority();
      if (!previousRun.empty() && chance(50)) {
        run.continuationKind = chance(50) ? ContinuationKind::HumanInput : ContinuationKind::DelegationJoin;
        run.continuationId = id();
        run.continuationOfRunId = previousRun;
        run.continuationInputSummary = "User answered: \"Yes, go ahead and merge once CI is green.\"";
      }
      run.credentialBindingId = id();
      run.zuzaSessionId = hex(32);
      run.createdAtMs = created + static_cast<std::int64_t>(attempt) * 5000;
      run.startedAtMs = run.createdAtMs + 120;
      run.lastActivityAtMs = run.createdAtMs + 600000 + static_cast<std::int64_t>(below(600000));
      run.finishedAtMs = run.lastActivityAtMs + 15;
      run.resultSummary = text(kSummaryLines, 400);

      TaskAdmission admission;
      admission.key = (attempt == 1 ? "submit-" : "retry-") + hex(16);
      admission.taskId = task.id;
      admission.runId = run.id;
      if (attempt == 1) {
        Event admitted = envelope(s, EventKind::StateTransition, run.id, created + 4);
        admitted.summary = "task admitted";
        admitted.taskId = task.id;
        admitted.workspaceId = task.workspaceId;
        admitted.state = RunState::Queued;
        admission.admissionEvent = std::move(admitted);
      }
      s.idempotency.push_back(std::move(admission));
      previousRun = run.id;
      task.latestRunId = run.id;
      s.runs.push_back(std::move(run));
    }
    task.state = TaskState::Succeeded;
    task.completedAtMs = s.runs.back().finishedAtMs;
    task.resultSummary = text(kSummaryLines, 150);
    s.tasks.push_back(std::move(task));
  }

  // An event's envelope, with the fields every stored event carries.
  Event envelope(const DurableState& s, EventKind kind, const std::string& runId, std::int64_t at) {
    Event e;
    e.runId = runId;
    e.kind = kind;
    e.createdAtMs = at;
    e.schemaVersion = 1;
    e.sourceId = s.installationId;
    e.streamEpoch = s.streamEpoch;
    e.occurredAtMs = at;
    e.correlationId = id();
    e.actor = "divida";
    return e;
  }

  void addOrchestration(DurableState& s) {
    for (std::size_t i = 0; i < kCounts.approvals; ++i) {
      Approval a;
      a.id = id();
      a.runId = pick(s.runs).id;
      a.actionKind = static_cast<ApprovalActionKind>(below(5));
      a.normalizedTarget = "/home/dev/src/project/" + hex(8) + "/build.sh --release";
      a.payloadDigest = hex(64);
      a.nonce = hex(32);
      a.runGeneration = 1;
      a.policyDigest = hex(64);
      a.decision = ApprovalDecision::Approved;
      a.actor = "operator";
      a.scope = ApprovalScope::Action;
      a.requestedAtMs = time(i);
      a.resolvedAtMs = time(i) + 9000;
      a.expiresAtMs = time(i) + 900000;
      if (a.actionKind == ApprovalActionKind::WorkflowInvocation) {
        a.workflowProposal = WorkflowInvocation{id(), id(), 1, hex(64), "propose-" + hex(12)};
      }
      if (chance(40)) {
        a.runtimeDelivery = RuntimeDelivery{id(), id(), hex(64), RuntimeDeliveryState::Delivered, time(i) + 9100};
      }
      s.approvals.push_back(std::move(a));
    }
    for (std::size_t i = 0; i < kCounts.artifacts; ++i) {
      Artifact a;
      a.id = id();
      a.runId = pick(s.runs).id;
      a.kind = static_cast<ArtifactKind>(below(6));
      a.title = shortText();
      a.summary = "Diff of the journal writer and its tests; 3 files changed.";
      a.targetPath = "divida/core/store.cpp";
      a.contentType = "text/x-diff";
      a.byteSize = 1000 + below(100000);
      a.digest = hex(64);
      a.createdAtMs = time(i);
      a.producingEventSequence = 1 + below(16384);
      s.artifacts.push_back(std::move(a));
    }
    for (std::size_t i = 0; i < kCounts.triggers; ++i) {
      Trigger t;
      t.id = id();
      t.workspaceId = pick(workspaces_);
      t.kind = TriggerKind::Schedule;
      t.enabled = chance(80);
      t.timeoutSeconds = 3600;
      t.maximumConcurrentRuns = 1;
      t.schedule = TriggerSchedule{"0 3 * * 1-5", "Europe/Berlin", MissedFirePolicy::RunOnce, 30};
      t.nextEligibleAtMs = time(i) + 86400000;
      t.lastOutcome = TaskState::Succeeded;
      t.createdAtMs = time(i);
      t.updatedAtMs = time(i) + 1;
      s.triggers.push_back(std::move(t));
    }
    for (std::size_t i = 0; i < kCounts.handoffs; ++i) {
      Handoff h;
      h.id = id();
      h.parentRunId = pick(s.runs).id;
      h.childTaskId = pick(s.tasks).id;
      h.childRunId = pick(s.runs).id;
      h.sourceWorkspaceId = pick(workspaces_);
      h.destinationWorkspaceId = pick(workspaces_);
      h.brief = "Please review the journal writer change and run the e2e suite on Linux.";
      h.artifactIds = {pick(s.artifacts).id};
      h.environmentSharing = EnvironmentSharing::Reference;
      h.disposition = HandoffDisposition::Completed;
      h.deliveryId = id();
      h.deliveryState = HandoffDeliveryState::Acknowledged;
      h.createdAtMs = time(i);
      h.completedAtMs = time(i) + 70000;
      h.acknowledgedAtMs = time(i) + 1000;
      s.handoffs.push_back(std::move(h));
    }
    for (std::size_t i = 0; i < kCounts.crews; ++i) {
      Crew c;
      c.id = id();
      c.name = "crew " + std::to_string(i);
      c.coordinatorWorkspaceId = pick(workspaces_);
      c.memberWorkspaceIds = {pick(workspaces_), pick(workspaces_), pick(workspaces_)};
      c.maximumConcurrentRuns = 2;
      c.maximumChildDepth = 2;
      c.exchangeBudget = 16;
      c.policyProfileId = "default";
      c.enabled = true;
      c.updatedAtMs = time(i);
      s.crews.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < kCounts.workflowDefinitions; ++i) {
      WorkflowDefinition d;
      d.id = id();
      d.revision = 1 + below(4);
      d.name = shortText();
      d.crewId = pick(s.crews).id;
      WorkflowStep build;
      build.id = "build";
      build.kind = StepKind::DelegateToAgent;
      build.title = "Build and test";
      build.request = "Run the full test suite and report failures with their logs.";
      build.maximumAttempts = 2;
      build.destinationAgentId = pick(agents_);
      build.destinationRoomId = pick(rooms_);
      build.joinPolicy = JoinPolicy::All;
      build.timeoutSeconds = 1800;
      WorkflowStep review;
      review.id = "review";
      review.kind = StepKind::Approval;
      review.dependsOn = {"build"};
      review.title = "Review";
      review.maximumAttempts = 1;
      WorkflowStep ship;
      ship.id = "ship";
      ship.kind = StepKind::Task;
      ship.workspaceId = pick(workspaces_);
      ship.dependsOn = {"review"};
      ship.title = "Merge and tag";
      ship.maximumAttempts = 1;
      d.steps = {build, review, ship};
      d.maximumConcurrentRuns = 1;
      d.timeoutSeconds = 7200;
      d.updatedAtMs = time(i);
      s.workflowDefinitions.push_back(std::move(d));
    }
    for (std::size_t i = 0; i < kCounts.workflowAttachments; ++i) {
      const WorkflowDefinition& d = pick(s.workflowDefinitions);
      WorkflowAttachment a;
      a.id = id();
      a.revision = 1 + below(3);
      a.agentDefinitionId = pick(agents_);
      a.agentDefinitionRevision = 1 + below(12);
      a.workflowDefinitionId = d.id;
      a.workflowDefinitionRevision = d.revision;
      a.displayName = d.name;
      a.intentDescription = "When the user asks to ship a reviewed change";
      a.triggerKinds = {WorkflowTriggerKind::MessageIntent, WorkflowTriggerKind::RoutineAttachment};
      a.invocationAuthority = InvocationAuthority::AgentMayPropose;
      a.inputSchemaJson = R"({"type":"object","properties":{"branch":{"type":"string"}},"required":["branch"]})";
      a.inputSchemaDigest = hex(64);
      a.maximumConcurrentInvocations = 2;
      a.timeoutSeconds = 7200;
      a.allowedDelegateAgentIds = {pick(agents_)};
      a.enabled = true;
      a.createdAtMs = time(i);
      s.workflowAttachments.push_back(std::move(a));
    }
    for (std::size_t i = 0; i < kCounts.workflowRuns; ++i) {
      const WorkflowAttachment& a = pick(s.workflowAttachments);
      WorkflowRun r;
      r.id = id();
      r.definitionId = a.workflowDefinitionId;
      r.definitionRevision = a.workflowDefinitionRevision;
      r.state = WorkflowRunState::Succeeded;
      r.taskIds = {pick(s.tasks).id, pick(s.tasks).id};
      r.createdAtMs = time(i);
      r.finishedAtMs = time(i) + 3600000;
      r.attachmentId = a.id;
      r.attachmentRevision = a.revision;
      r.invokingRunId = pick(s.runs).id;
      r.inputDigest = hex(64);
      r.terminalOutcome = "succeeded";
      s.workflowRuns.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < kCounts.workflowStepRuns; ++i) {
      const WorkflowRun& r = s.workflowRuns[i % s.workflowRuns.size()];
      static constexpr std::array<std::string_view, 3> kSteps = {"build", "review", "ship"};
      WorkflowStepRun sr;
      sr.workflowRunId = r.id;
      sr.stepId = std::string(kSteps[(i / s.workflowRuns.size()) % 3]);
      sr.attempt = static_cast<std::uint32_t>(1 + i / (3 * s.workflowRuns.size()));
      sr.state = StepRunState::Succeeded;
      sr.taskIds = {r.taskIds.front()};
      sr.updatedAtMs = time(i);
      s.workflowStepRuns.push_back(std::move(sr));
    }
    for (std::size_t i = 0; i < kCounts.routineAttachments; ++i) {
      const WorkflowAttachment& w = s.workflowAttachments[i % s.workflowAttachments.size()];
      RoutineAttachment a;
      a.id = id();
      a.revision = 1;
      a.workflowAttachmentId = w.id;
      a.workflowAttachmentRevision = w.revision;
      a.triggerKind = RoutineTriggerKind::Schedule;
      a.schedule = RoutineSchedule{"0 3 * * 1-5", "Europe/Berlin", 30};
      a.catchUpPolicy = CatchUpPolicy::Bounded;
      a.maximumCatchUpFirings = 3;
      a.inputJson = R"({"branch":"main"})";
      a.inputDigest = hex(64);
      a.createdAtMs = time(i);
      s.routineAttachments.push_back(std::move(a));
    }
    for (std::size_t i = 0; i < kCounts.routineStates; ++i) {
      const RoutineAttachment& a = s.routineAttachments[i % s.routineAttachments.size()];
      s.routineStates.push_back({a.id, a.revision, true, 1 + below(40), "2026-12-14T03:00:00+01:00", time(i),
                                 time(i) + 86400000, time(i) + 1});
    }
    for (std::size_t i = 0; i < kCounts.routineFirings; ++i) {
      const RoutineAttachment& a = s.routineAttachments[i % s.routineAttachments.size()];
      RoutineFiring f;
      f.id = id();
      f.routineAttachmentId = a.id;
      f.routineAttachmentRevision = a.revision;
      f.sourceKey = "2026-12-" + std::to_string(10 + i / s.routineAttachments.size()) + "T03:00:00+01:00";
      f.observedAtMs = time(i);
      f.observationDigest = hex(64);
      f.scheduledAtMs = time(i);
      f.workflowRunId = pick(s.workflowRuns).id;
      f.state = RoutineFiringState::Succeeded;
      f.createdAtMs = time(i);
      f.completedAtMs = time(i) + 3600000;
      s.routineFirings.push_back(std::move(f));
    }
  }

  void addDelegations(DurableState& s) {
    for (std::size_t i = 0; i < kCounts.delegations; ++i) {
      const Run& parent = pick(s.runs);
      Delegation d;
      d.id = id();
      d.sourceRoomId = pick(rooms_);
      d.sourceThreadId = id();
      d.destinationRoomId = pick(rooms_);
      d.destinationThreadId = id();
      d.sourceAgentId = pick(agents_);
      d.destinationAgentId = pick(agents_);
      d.parentTaskId = parent.taskId;
      d.parentRunId = parent.id;
      d.parentRunGeneration = parent.generation;
      d.ancestorAgentIds = {*d.sourceAgentId};
      d.childTaskIds = {pick(s.tasks).id};
      d.childRunIds = {pick(s.runs).id};
      d.context.objective = "Run the integration suite against the staging build and report regressions.";
      d.context.acceptanceCriteria = {"all tests pass", "no new warnings"};
      d.context.artifactIds = {pick(s.artifacts).id};
      d.context.parentSummary = "The parent changed the journal writer; see the attached diff.";
      d.context.digest = hex(64);
      d.joinPolicy = JoinPolicy::All;
      d.cancellationPolicy = CancellationPolicy::Cancel;
      d.destinationCredentialDefault = pick(profiles_);
      d.state = DelegationState::Completed;
      d.createdAtMs = time(i);
      d.completedAtMs = time(i) + 600000;
      s.delegations.push_back(std::move(d));
    }
    for (std::size_t i = 0; i < kCounts.delegationJoins; ++i) {
      const Delegation& a = s.delegations[2 * i % s.delegations.size()];
      const Delegation& b = s.delegations[(2 * i + 1) % s.delegations.size()];
      DelegationJoin j;
      j.id = id();
      j.parentRunId = a.parentRunId;
      j.parentRunGeneration = a.parentRunGeneration;
      j.delegationIds = {a.id, b.id};
      j.terminalDelegationIds = j.delegationIds;
      j.successfulDelegationIds = j.delegationIds;
      j.outcome = JoinOutcome::Satisfied;
      j.continuationId = id();
      j.continuationState = ContinuationState::Delivered;
      j.continuationRunId = pick(s.runs).id;
      j.resultSummary = "Both delegations succeeded; no regressions found.";
      j.completedAtMs = time(i) + 600001;
      s.delegationJoins.push_back(std::move(j));
    }
    for (std::size_t i = 0; i < kCounts.humanInputRequests; ++i) {
      HumanInputRequest h;
      h.id = id();
      h.runId = pick(s.runs).id;
      h.runGeneration = 1;
      h.runtimeSessionId = id();
      h.processInstanceId = id();
      h.policyDigest = hex(64);
      h.schemaJson = R"({"type":"string","enum":["merge","wait","abandon"]})";
      h.schemaDigest = hex(64);
      h.prompt = "CI is green. Merge the change now, wait for the nightly run, or abandon it?";
      h.options = {"merge", "wait", "abandon"};
      h.payloadDigest = hex(64);
      h.state = HumanInputState::Answered;
      h.selectedOption = "merge";
      h.actor = "operator";
      h.requestedAtMs = time(i);
      h.resolvedAtMs = time(i) + 120000;
      h.continuationRunId = pick(s.runs).id;
      s.humanInputRequests.push_back(std::move(h));
    }
  }

  void addRuntime(DurableState& s) {
    for (std::size_t i = 0; i < kCounts.runtimeSessions; ++i) {
      const Run& run = s.runs[i % s.runs.size()];
      RuntimeSession r;
      r.id = id();
      r.runId = run.id;
      r.runGeneration = run.generation;
      r.processInstanceId = id();
      r.backendId = "acp-local";
      r.backendSessionId = hex(32);
      r.poolKeyDigest = hex(64);
      r.negotiatedProtocolVersion = 1;
      CapabilitySnapshot caps;
      caps.executableVersion = "1.4.2";
      caps.protocolVersion = 1;
      caps.sessions = caps.supportsClose = caps.structuredMessages = caps.tools = caps.permissions = true;
      caps.usage = caps.cancellation = true;
      caps.orchestrationManifest = ManifestRef{1, hex(64)};
      r.capabilitySnapshot = caps;
      r.state = RuntimeSessionState::Closed;
      r.createdAtMs = time(i);
      r.updatedAtMs = time(i) + 600000;
      r.executionCursor = below(500);
      s.runtimeSessions.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < kCounts.runtimeMessages; ++i) {
      const RuntimeSession& session = s.runtimeSessions[i % s.runtimeSessions.size()];
      RuntimeMessage m;
      m.runtimeSessionId = session.id;
      m.runId = session.runId;
      m.runGeneration = session.runGeneration;
      m.runtimeMessageId = "msg-" + hex(12);
      m.revisionOrOffset = 1 + below(20);
      m.text = text(kSummaryLines, 600);
      m.finalized = true;
      m.createdAtMs = time(i);
      m.updatedAtMs = time(i) + 4000;
      s.runtimeMessageMutations.push_back({m.runtimeSessionId, m.runtimeMessageId, m.revisionOrOffset,
                                           RuntimeMessageMutationKind::Upsert, hex(64), hex(64),
                                           static_cast<std::uint32_t>(m.revisionOrOffset)});
      s.runtimeMessages.push_back(std::move(m));
    }
    for (std::size_t i = 0; i < kCounts.diagnostics; ++i) {
      const RuntimeSession& session = pick(s.runtimeSessions);
      ExecutionDiagnostic d;
      d.cursor = 1 + i;
      d.sourceId = s.installationId;
      d.firstSourceSequence = 1 + 2 * i;
      d.lastSourceSequence = 2 + 2 * i;
      d.kind = DiagnosticKind::RuntimeLifecycle;
      d.severity = DiagnosticSeverity::Info;
      d.source = DiagnosticSource::LocalRuntime;
      d.reason = DiagnosticReason::ProcessClosed;
      d.summary = "agent process closed after the run finished";
      d.correlation = {session.runId, session.runGeneration, session.id, session.processInstanceId,
                       std::nullopt,  std::nullopt,          std::nullopt, std::nullopt};
      d.diagnosticFields = {{DiagnosticOperation::AcpClose}, {DiagnosticProcessState::Closed}, {std::uint32_t{1}}};
      d.firstObservedAtMs = time(i);
      d.lastObservedAtMs = time(i) + 5;
      d.occurrenceCount = 1;
      s.executionDiagnostics.records.push_back(std::move(d));
    }
    s.executionDiagnostics.nextCursor = 1 + kCounts.diagnostics;
  }

  BindingDimensions dimensions(const Run& run, const CredentialProfileSnapshot& p) {
    BindingDimensions d;
    d.credentialProfileId = p.credentialProfileId;
    d.credentialProfileRevision = p.credentialProfileRevision;
    d.accountAlias = p.accountAlias;
    d.agentDefinitionId = pick(agents_);
    d.agentDefinitionRevision = p.agentDefinitionRevision;
    d.roomId = pick(rooms_);
    d.threadId = id();
    d.taskId = run.taskId;
    d.runId = run.id;
    d.workspaceId = run.workspaceId;
    d.executionHostId = "local";
    d.model = "large-model-2";
    d.providerKind = p.providerKind;
    d.region = p.region;
    return d;
  }

  // One credential binding per run, and two usage records (a running and a
  // final report) per binding, with their replay entries.
  void addLedgers(DurableState& s) {
    for (std::size_t i = 0; i < kCounts.credentialBindings; ++i) {
      const Run& run = s.runs[i % s.runs.size()];
      CredentialBinding b;
      b.ledgerSequence = 1 + i;
      b.id = *run.credentialBindingId;
      b.dimensions = dimensions(run, pick(profiles_));
      b.selectionSource = SelectionSource::AgentDefault;
      b.budgetDecision.evaluatedAtMs = run.createdAtMs;
      b.budgetDecision.observedCostMicros = below(50000000);
      b.budgetDecision.budgetLimitMicros = 100000000;
      b.budgetDecision.currency = "EUR";
      b.decisionReasonCode = "within_budget";
      b.resolvedAtMs = run.createdAtMs;
      s.credentialBindingIdempotency.push_back({"binding:" + run.id, b.id, hex(64)});
      s.credentialBindings.push_back(std::move(b));
    }
    for (std::size_t i = 0; i < kCounts.usageRecords; ++i) {
      const CredentialBinding& b = s.credentialBindings[i % s.credentialBindings.size()];
      const bool final = i >= s.credentialBindings.size();
      UsageRecord u;
      u.id = id();
      u.ledgerSequence = 1 + i;
      u.credentialBindingId = b.id;
      u.source = {b.dimensions.runId, hex(16), "evt-" + std::to_string(i), 10 + below(90), UsageUpdateMode::Cumulative};
      u.observedAtMs = b.resolvedAtMs + 60000;
      u.recordedAtMs = u.observedAtMs + 3;
      u.dimensions = b.dimensions;
      u.observed.inputTokens = 10000 + below(200000);
      u.observed.outputTokens = 1000 + below(20000);
      u.observed.cacheReadTokens = below(50000);
      u.observed.estimatedCost = EstimatedCost{below(5000000), "EUR", "2026-12"};
      u.delta.inputTokens = below(20000);
      u.delta.outputTokens = below(2000);
      u.delta.estimatedCost = EstimatedCost{below(500000), "EUR", "2026-12"};
      s.usageIdempotency.push_back(
          {"usage:" + b.dimensions.runId + (final ? ":final" : ":running"), u.id, hex(64)});
      s.usageRecords.push_back(std::move(u));
    }
  }

  // The newest 16,384 events of a long history: mostly run transitions,
  // each carrying the records it changed.
  void addEvents(DurableState& s) {
    const std::uint64_t first = 1000001;
    for (std::size_t i = 0; i < kCounts.events; ++i) {
      const Run& run = s.runs[i % s.runs.size()];
      const std::int64_t at = run.createdAtMs + static_cast<std::int64_t>(i % 97) * 1000;
      Event e = envelope(s, EventKind::StateTransition, run.id, at);
      e.sequence = first + i;
      e.snapshotVersion = kDocumentVersion - kCounts.events + i;
      e.taskId = run.taskId;
      e.workspaceId = run.workspaceId;
      const std::uint64_t roll = below(100);
      if (roll < 45) {
        Run copy = run;  // a transition while it ran: no result yet
        copy.state = static_cast<RunState>(1 + below(5));
        copy.finishedAtMs.reset();
        copy.resultSummary.reset();
        e.summary = "run " + std::string(records::enumName(copy.state));
        e.state = copy.state;
        e.changes.push_back({std::move(copy)});
      } else if (roll < 55) {
        e.summary = "task finished";
        e.state = RunState::Succeeded;
        e.changes.push_back({s.tasks[i % s.tasks.size()]});
        e.changes.push_back({run});
      } else if (roll < 65) {
        const Approval& a = s.approvals[i % s.approvals.size()];
        e.kind = EventKind::ApprovalResolved;
        e.summary = "approval resolved: approved";
        e.approvalId = a.id;
        e.changes.push_back({a});
      } else if (roll < 72) {
        const Artifact& a = s.artifacts[i % s.artifacts.size()];
        e.kind = EventKind::ArtifactPublished;
        e.summary = "artifact published: " + a.title;
        e.artifactId = a.id;
        e.changes.push_back({a});
      } else if (roll < 80) {
        e.kind = EventKind::UsageRecorded;
        e.summary = "usage recorded";
        e.changes.push_back({s.usageRecords[i % s.usageRecords.size()]});
      } else if (roll < 86) {
        e.kind = EventKind::RuntimeMessageChanged;
        e.summary = "agent message";
        e.changes.push_back({s.runtimeMessages[i % s.runtimeMessages.size()]});
      } else if (roll < 90) {
        const Delegation& d = s.delegations[i % s.delegations.size()];
        e.kind = EventKind::DelegationChanged;
        e.summary = "delegation completed";
        e.delegationId = d.id;
        e.changes.push_back({d});
      } else if (roll < 94) {
        e.kind = EventKind::WorkflowStepRunChanged;
        e.summary = "workflow step succeeded";
        e.changes.push_back({s.workflowStepRuns[i % s.workflowStepRuns.size()]});
        e.changes.push_back({s.workflowRuns[i % s.workflowRuns.size()]});
      } else if (roll < 97) {
        e.kind = EventKind::AgentStatus;
        e.summary = "host status";
        e.changes.push_back({HostStatus{static_cast<std::uint32_t>(below(5)), static_cast<std::uint32_t>(below(100)),
                                        static_cast<std::uint32_t>(below(3)), "nominal", at}});
      } else {
        e.kind = EventKind::RuntimeSessionChanged;
        e.summary = "runtime session closed";
        e.changes.push_back({s.runtimeSessions[i % s.runtimeSessions.size()]});
        e.changes.push_back({EntityRef{EntityKind::Approval, s.approvals[i % s.approvals.size()].id}});
      }
      s.events.push_back(std::move(e));
    }
    s.nextEventSequence = first + kCounts.events;
  }

  std::mt19937_64 rng_;
  std::vector<std::string> workspaces_;
  std::vector<std::string> agents_;
  std::vector<std::string> rooms_;
  std::vector<CredentialProfileSnapshot> profiles_;
};

std::size_t recordCount(const DurableState& s) {
  return s.tasks.size() + s.runs.size() + s.events.size() + s.approvals.size() + s.artifacts.size() +
         s.triggers.size() + s.handoffs.size() + s.crews.size() + s.workflowDefinitions.size() +
         s.workflowRuns.size() + s.workflowAttachments.size() + s.workflowStepRuns.size() +
         s.routineAttachments.size() + s.routineStates.size() + s.routineFirings.size() + s.delegations.size() +
         s.delegationJoins.size() + s.humanInputRequests.size() + s.runtimeSessions.size() +
         s.runtimeMessages.size() + s.runtimeMessageMutations.size() + s.executionDiagnostics.records.size() +
         s.idempotency.size() + s.orchestrationReceipts.size() + s.credentialBindings.size() +
         s.usageRecords.size() + s.credentialBindingIdempotency.size() + s.usageIdempotency.size();
}

// ---------------------------------------------------------------------------
// Files.

PosixIo& posixIo() {
  static PosixIo io;
  return io;
}


bool writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::optional<std::string> readFile(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (!in.read(out.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return out;
}

std::string fileSystemOf(const std::string& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext4 (or ext2/3)";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "f_type 0x%lx", static_cast<unsigned long>(fs.f_type));
      return buf;
    }
  }
}

// The built state, its document and the two directories the loads read:
// one holding only journal.log (one line), one holding only snapshot.json.
struct Sample {
  std::unique_ptr<DurableState> state;
  std::string document;
  std::size_t records = 0;
  Scratch journalDir;
  Scratch snapshotDir;
  bool ok = false;
};

Sample& sample() {
  static std::unique_ptr<Sample> s;
  if (!s) {
    s = std::make_unique<Sample>();
    s->state = MaxStateBuilder(0x5eed57a7).build(posixIo());
    writeStateDocument(*s->state, kDocumentVersion, s->document);
    s->records = recordCount(*s->state);
    s->ok = s->journalDir.ok() && s->snapshotDir.ok() && s->document.size() <= kMaxDocumentBytes &&
            writeFile(s->journalDir.path(kJournalFile), formatJournalLine(crc32(s->document), s->document)) &&
            writeFile(s->snapshotDir.path(kSnapshotFile), s->document);
  }
  return *s;
}

// A state as start-up leaves it just before recovery.
std::unique_ptr<DurableState> startupState(const std::string& installationId) {
  auto state = std::make_unique<DurableState>(posixIo());
  state->installationId = installationId;
  state->streamEpoch = "00000000-0000-4000-8000-000000000000";
  return state;
}

// ---------------------------------------------------------------------------
// In-process loads.

void counters(benchmark::State& st, const Sample& s) {
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.document.size()));
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * s.records));
  st.counters["doc_bytes"] = static_cast<double>(s.document.size());
  st.counters["records"] = static_cast<double>(s.records);
}

void benchDecode(benchmark::State& st) {
  Sample& s = sample();
  if (!s.ok) {
    st.SkipWithError("building the document failed");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    auto state = startupState(s.state->installationId);
    st.ResumeTiming();
    auto r = decodeState(*state, s.document);
    st.PauseTiming();
    if (!r) {
      st.SkipWithError(std::string("decodeState: ").append(errorName(r.error())).c_str());
      break;
    }
    state.reset();  // freeing the state is not part of the load
    st.ResumeTiming();
  }
  counters(st, s);
}

void benchRecover(benchmark::State& st, bool fromJournal) {
  Sample& s = sample();
  if (!s.ok) {
    st.SkipWithError("building the document failed");
    return;
  }
  const std::string& dir = fromJournal ? s.journalDir.dir() : s.snapshotDir.dir();
  for (auto _ : st) {
    st.PauseTiming();
    auto state = startupState(s.state->installationId);
    const bool attached = static_cast<bool>(attachStore(*state, dir));
    st.ResumeTiming();
    if (!attached) {
      st.SkipWithError("attachStore failed");
      break;
    }
    auto r = recoverStore(*state);
    st.PauseTiming();
    if (!r || state->snapshotVersion != kDocumentVersion) {
      st.SkipWithError(r ? "recoverStore loaded another version" : std::string("recoverStore: ").append(errorName(r.error())).c_str());
      break;
    }
    state.reset();
    st.ResumeTiming();
  }
  counters(st, s);
}

// ---------------------------------------------------------------------------
// Fresh processes: one load each, for wall time and peak memory.

constexpr std::string_view kLoadOnceFlag = "--load-once=";
constexpr int kFreshProcessRuns = 3;
constexpr int kPythonParses = 5;

struct LoadFigures {
  double ms = 0;            // wall time of the load
  long baselineKib = 0;     // ru_maxrss just before the load
  long peakKib = 0;         // ru_maxrss after it
  bool ok = false;
};

long maxRssKib() {
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs in the child: one load of `mode` from `dir`, then prints its figures.
int loadOnce(std::string_view mode, const std::string& dir, const std::string& installationId) {
  auto state = startupState(installationId);
  std::string document;
  if (mode == "decode") {
    auto text = readFile(dir + "/" + std::string(kSnapshotFile));
    if (!text) return 2;
    document = std::move(*text);
  } else if (!attachStore(*state, dir)) {
    return 2;
  }
  const long baseline = maxRssKib();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = mode == "decode" ? static_cast<bool>(decodeState(*state, document))
                                   : static_cast<bool>(recoverStore(*state));
  const auto end = std::chrono::steady_clock::now();
  const long peak = maxRssKib();
  if (!ok || state->snapshotVersion != kDocumentVersion) return 3;
  std::printf("%.3f %ld %ld\n", std::chrono::duration<double, std::milli>(end - start).count(), baseline, peak);
  std::fflush(stdout);
  std::_Exit(0);  // the process ends here; freeing the state is not part of start-up
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<std::string> runCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The best wall time of kFreshProcessRuns loads, with the peak memory of
// that run.
LoadFigures freshProcessLoad(std::string_view mode, const std::string& dir, const std::string& installationId) {
  LoadFigures best;
  for (int i = 0; i < kFreshProcessRuns; ++i) {
    auto out = runCommand(shellQuote("/proc/" + std::to_string(::getpid()) + "/exe") + " " +
                          std::string(kLoadOnceFlag) + std::string(mode) + " " + shellQuote(dir) + " " +
                          shellQuote(installationId));
    LoadFigures f;
    if (!out || std::sscanf(out->c_str(), "%lf %ld %ld", &f.ms, &f.baselineKib, &f.peakKib) != 3) continue;
    f.ok = true;
    if (!best.ok || f.ms < best.ms) best = f;
  }
  return best;
}

struct PythonFigures {
  std::string version;
  double strBestMs = 0;
  double strMedianMs = 0;
  double bytesBestMs = 0;
  long baselineKib = 0;
  long peakKib = 0;
  bool ok = false;
};

// json.loads of the file in one python3 process: the text is read and
// decoded first, then parsed kPythonParses times (the result dropped between
// parses, outside the timing); also from the raw bytes, which adds the UTF-8
// decoding. Peak memory is that of the first parse.
PythonFigures pythonParse(const std::string& path) {
  static constexpr std::string_view kScript = R"PY(
import json, resource, sys, time
path, n = sys.argv[1], int(sys.argv[2])
raw = open(path, 'rb').read()
text = raw.decode('utf-8')
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
def timed(src):
    out = []
    for _ in range(n):
        t = time.perf_counter(); v = json.loads(src); out.append(time.perf_counter() - t); del v
    return sorted(out)
s = timed(text)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
b = timed(raw)
print(sys.version.split()[0], s[0] * 1e3, s[len(s) // 2] * 1e3, b[0] * 1e3, base, peak)
)PY";
  PythonFigures p;
  auto out = runCommand("python3 -c " + shellQuote(kScript) + " " + shellQuote(path) + " " +
                        std::to_string(kPythonParses));
  if (!out) return p;
  char version[32] = {};
  p.ok = std::sscanf(out->c_str(), "%31s %lf %lf %lf %ld %ld", version, &p.strBestMs, &p.strMedianMs,
                     &p.bytesBestMs, &p.baselineKib, &p.peakKib) == 6;
  p.version = version;
  return p;
}

void printFreshProcessSummary(std::FILE* out) {
  Sample& s = sample();
  if (!s.ok) return;
  const std::string& installation = s.state->installationId;
  const LoadFigures journal = freshProcessLoad("journal", s.journalDir.dir(), installation);
  const LoadFigures snapshot = freshProcessLoad("snapshot", s.snapshotDir.dir(), installation);
  const LoadFigures decode = freshProcessLoad("decode", s.snapshotDir.dir(), installation);
  const PythonFigures python = pythonParse(s.snapshotDir.path(kSnapshotFile));

  std::fprintf(out, "\ndocument: %zu bytes (%.1f MiB), %zu records; state files on %s\n", s.document.size(),
               static_cast<double>(s.document.size()) / 1048576.0, s.records,
               fileSystemOf(s.journalDir.dir()).c_str());
  std::fprintf(out, "one load per fresh process, best of %d:\n", kFreshProcessRuns);
  std::fprintf(out, "  %-34s %10s %16s %16s\n", "", "ms", "peak RSS MiB", "added MiB");
  auto row = [&](const char* name, const LoadFigures& f) {
    if (!f.ok) {
      std::fprintf(out, "  %-34s failed\n", name);
      return;
    }
    std::fprintf(out, "  %-34s %10.1f %16.1f %16.1f\n", name, f.ms, static_cast<double>(f.peakKib) / 1024.0,
                 static_cast<double>(f.peakKib - f.baselineKib) / 1024.0);
  };
  row("recoverStore, journal.log", journal);
  row("recoverStore, snapshot.json", snapshot);
  row("decodeState, document in memory", decode);
  if (python.ok) {
    std::fprintf(out, "  %-34s %10.1f %16.1f %16.1f   (median %.1f ms; from bytes %.1f ms)\n",
                 ("python " + python.version + " json.loads, best of " + std::to_string(kPythonParses)).c_str(),
                 python.strBestMs, static_cast<double>(python.peakKib) / 1024.0,
                 static_cast<double>(python.peakKib - python.baselineKib) / 1024.0, python.strMedianMs,
                 python.bytesBestMs);
    if (journal.ok) {
      std::fprintf(out, "aim: whole load faster than python's parse alone: %.2f x python (%s)\n",
                   journal.ms / python.strBestMs, journal.ms < python.strBestMs ? "met" : "NOT met");
    }
  } else {
    std::fprintf(out, "  python3 json.loads: could not run python3\n");
  }
}

void registerAll() {
  auto load = [](benchmark::internal::Benchmark* b) {
    b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
  };
  load(benchmark::RegisterBenchmark("decode/max", benchDecode));
  load(benchmark::RegisterBenchmark("recover_snapshot/max", benchRecover, false));
  load(benchmark::RegisterBenchmark("recover_journal/max", benchRecover, true));
}

// The value of `--name=value` on the command line, or empty.
std::string_view flagValue(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() > name.size() + 1 && arg.starts_with(name) && arg[name.size()] == '=') {
      return arg.substr(name.size() + 1);
    }
  }
  return {};
}

bool hasFlag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == flag) return true;
  }
  return false;
}

}  // namespace
}  // namespace orvex::divida

int main(int argc, char** argv) {
  using namespace orvex::divida;
  if (argc == 4 && std::string_view(argv[1]).starts_with(kLoadOnceFlag)) {
    return loadOnce(std::string_view(argv[1]).substr(kLoadOnceFlag.size()), argv[2], argv[3]);
  }
  // The fresh-process and python3 figures follow the console table; other
  // formats, and --no_fresh_processes, leave them out.
  const std::string_view format = flagValue(argc, argv, "--benchmark_format");
  const bool fresh = !hasFlag(argc, argv, "--no_fresh_processes") && (format.empty() || format == "console");
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--no_fresh_processes") args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  {
    const Scratch probe;
    if (!probe.ok()) {
      std::fprintf(stderr, "startup_bench: cannot make a directory under $TMPDIR or /tmp\n");
      return 1;
    }
    benchmark::AddCustomContext("state_dir_fs", fileSystemOf(probe.dir()));
  }
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  if (fresh) printFreshProcessSummary(stdout);
  benchmark::Shutdown();
  return 0;
}
