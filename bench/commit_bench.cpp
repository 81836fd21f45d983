// Whole-state commit benchmark.
//
// Every change of the daemon ends in commitState: the whole state is
// serialised into one document, appended as one CRC-framed line to
// journal.log and synced (or, past 32 MiB, written as the one line of a
// fresh journal), while a second thread writes it to snapshot.tmp and syncs
// it; snapshot.tmp is renamed over snapshot.json once the line is durable.
// A document longer than 512 KiB goes to both files in pieces while it is
// still being serialised.
// This program measures, for states of about 1 KB, 1 MB
// and 16 MB built from many realistic records:
//
//   serialise/<size>           writeStateDocument into a fresh buffer, as a
//                              commit does (bytes/s and records/s)
//   serialise_reserved/<size>  the same into a fresh buffer reserved to the
//                              document's size, to show what growth costs
//   serialise_reused/<size>    the same into one buffer kept across
//                              iterations
//   serialise_helped/<size>    the same, the long lists' records written by
//                              helper threads as a commit has them (real time)
//   journal_line/<size>        CRC-32 and framing of the line
//   commit/<size>              commitState as the daemon runs it, compaction
//                              of the journal above 32 MiB included
//   commit_append_only/<size>  commitState with the journal emptied (untimed)
//                              before it would be compacted
//   floor_journal/<size>       pwrite + fsync of the same line, appended
//   floor_snapshot/<size>      snapshot.tmp create + write + fsync + rename
//   floor/<size>               both synced writes: the floor of a commit
//
// After the console table it prints the serialisation rates and the
// commit/floor ratios beside the aims (above 500 MB/s; a commit within 1.3
// times its floor). The floor stays the plain sequential way: append and
// fsync the line, then create, write, fsync and rename the snapshot. The files go to fresh directories under $TMPDIR
// (default /tmp), removed afterwards; the context lines name the file
// system.
//
// The benchmarks run one at a time, as commits do under the daemon's state
// lock (a commit uses its own second thread inside).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/crc32.h"
#include "common/uuid.h"
#include "divida/state/document.h"
#include "divida/state/durable_state.h"
#include "divida/base/io.h"
#include "divida/state/receipts.h"
#include "divida/state/store.h"
#include "divida/records/runs/records.h"
#include "tests/support/scratch_dir.h"

namespace orvex::divida {
namespace {

using Scratch = orvex::e2e::ScratchDir;

// ---------------------------------------------------------------------------
// Realistic states.

// How many records of each kind a state holds, and how long its free texts
// are. The 16 MB shape sits at the daemon's caps (2,048 tasks, 4,096 runs,
// 16,384 receipts); the 1 MB shape is the same mix at a sixteenth.
struct StateShape {
  std::string_view name;
  std::size_t tasks;
  std::size_t runsPerTask;
  std::size_t receiptsPerTask;
  std::size_t runSummaryBytes;           // about this long, whole lines only
  std::size_t continuationSummaryBytes;  // on the runs that continue another
  std::size_t taskSummaryBytes;
  std::size_t looseReceipts;  // receipts of requests that made no task
};

constexpr std::array<StateShape, 3> kShapes = {{
    // A store just started: the 36-key frame and one orchestration receipt.
    {"1KB", 0, 0, 0, 0, 0, 0, 1},
    {"1MB", 128, 2, 8, 700, 500, 200, 0},
    {"16MB", 2048, 2, 8, 700, 500, 200, 0},
}};

constexpr std::int64_t kEpochMs = 1765706550000;  // timestamps start here

// Lines of what agents report. They carry the escapes real summaries do
// (line feeds, tabs, quotes, backslashes) and multi-byte UTF-8.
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

constexpr std::array<std::string_view, 5> kAnswerLines = {
    "User answered: \"Yes, go ahead and merge once CI is green.\"\n",
    "Keep the old flag for one release; mention it in CHANGELOG.md.\n",
    "Use the staging bucket, not prod \xE2\x80\x94 the credentials are in the usual place.\n",
    "Please also check the Windows path handling (C:\\Users\\dev\\repo).\n",
    "Attached: the failing log, 200 lines, see artifact below.\n",
};

class StateBuilder {
 public:
  explicit StateBuilder(std::uint64_t seed) : rng_(seed) {}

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

  // Whole lines from `pool` until the text is at least `bytes` long.
  template <std::size_t N>
  std::string text(const std::array<std::string_view, N>& pool, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out.append(pool[rng_() % N]);
    return out;
  }

  bool chance(unsigned percent) { return rng_() % 100 < percent; }
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  OrchestrationAuthority authority() {
    OrchestrationAuthority a;
    a.agentDefinitionId = id();
    a.agentDefinitionRevision = 1 + below(12);
    a.policyDigest = hex(64);
    a.permissions.workflowCatalog = true;
    a.permissions.workflowStart = chance(50);
    a.permissions.delegateToAgent = true;
    a.permissions.awaitDelegations = true;
    a.permissions.requestHumanInput = chance(70);
    a.permissions.publishArtifact = true;
    a.permissions.reportCheckpoint = chance(30);
    for (std::uint64_t i = 0, n = 1 + below(2); i < n; ++i) {
      a.workflowGrants.push_back({id(), 1 + below(5), InvocationAuthority::AgentMayInvoke});
    }
    CredentialProfileSnapshot profile;
    profile.agentDefinitionRevision = a.agentDefinitionRevision;
    profile.credentialProfileId = id();
    profile.credentialProfileRevision = 3;
    profile.accountAlias = "team-build";
    profile.providerKind = ProviderKind::AwsBedrock;
    profile.region = "eu-central-1";
    a.delegationGrants.push_back({id(), id(), profile});
    a.readableArtifactIds = {id(), id()};
    a.allowParentCredentialInheritance = chance(20);
    return a;
  }

  // A finished task with its attempts (the earlier ones failed), their
  // admissions, credential and usage replay entries, and the receipts of
  // the orchestration requests its runs made.
  void addTask(DurableState& state, const StateShape& shape, std::size_t taskIndex) {
    const std::int64_t created = kEpochMs + static_cast<std::int64_t>(taskIndex) * 60000;
    Task task;
    task.id = id();
    task.workspaceId = workspaces_[taskIndex % workspaces_.size()];
    task.createdAtMs = created;
    task.admittedAtMs = created + 4;

    std::string previousRun;
    for (std::size_t attempt = 1; attempt <= shape.runsPerTask; ++attempt) {
      Run run;
      run.id = id();
      run.taskId = task.id;
      run.workspaceId = task.workspaceId;
      run.attempt = static_cast<std::uint32_t>(attempt);
      run.generation = 1 + below(3);
      run.state = attempt == shape.runsPerTask ? RunState::Succeeded : RunState::Failed;
      if (chance(10)) {
        run.computer.kind = ComputerKind::RemoteHost;
        run.computer.remoteHostId = id();
      }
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
        run.continuationInputSummary = text(kAnswerLines, shape.continuationSummaryBytes);
      }
      run.credentialBindingId = id();
      run.zuzaSessionId = hex(32);
      run.createdAtMs = created + static_cast<std::int64_t>(attempt) * 5000;
      run.startedAtMs = run.createdAtMs + 120;
      run.lastActivityAtMs = run.createdAtMs + 600000 + static_cast<std::int64_t>(below(600000));
      run.finishedAtMs = run.lastActivityAtMs + 15;
      run.resultSummary = text(kSummaryLines, shape.runSummaryBytes);

      CredentialBindingReport binding;
      binding.key = "binding:" + run.id;
      binding.bindingId = *run.credentialBindingId;
      binding.reportDigest = hex(64);
      state.credentialBindingIdempotency.push_back(std::move(binding));
      UsageReport usage;
      usage.key = "usage:" + run.id + ":final";
      usage.usageRecordId = id();
      usage.reportDigest = hex(64);
      state.usageIdempotency.push_back(std::move(usage));

      TaskAdmission admission;
      admission.key = (attempt == 1 ? "submit-" : "retry-") + hex(16);
      admission.taskId = task.id;
      admission.runId = run.id;
      if (attempt == 1) admission.admissionEvent = Event{};
      state.idempotency.push_back(std::move(admission));

      previousRun = run.id;
      task.latestRunId = run.id;
      state.runs.push_back(std::move(run));
    }
    task.state = TaskState::Succeeded;
    task.completedAtMs = state.runs.back().finishedAtMs;
    task.resultSummary = text(kSummaryLines, shape.taskSummaryBytes);
    state.tasks.push_back(std::move(task));

    for (std::size_t i = 0; i < shape.receiptsPerTask; ++i) {
      const auto kind = static_cast<OrchestrationReceiptKind>(below(13));
      const std::optional<std::uint64_t> revision =
          chance(60) ? std::optional<std::uint64_t>(1 + below(9)) : std::nullopt;
      (void)appendOrchestrationReceipt(state, "orch:" + state.runs.back().id + ":" + std::to_string(i), kind, id(),
                                       revision, hex(64));
    }
  }

  std::unique_ptr<DurableState> build(Io& io, const StateShape& shape) {
    auto state = std::make_unique<DurableState>(io);
    state->installationId = id();
    state->streamEpoch = id();
    for (int i = 0; i < 24; ++i) workspaces_.push_back(id());
    for (std::size_t t = 0; t < shape.tasks; ++t) addTask(*state, shape, t);
    for (std::size_t i = 0; i < shape.looseReceipts; ++i) {
      (void)appendOrchestrationReceipt(*state, "orch:" + id(), OrchestrationReceiptKind::RoutineAttachment, id(), 1,
                                       hex(64));
    }
    state->snapshotVersion = 0;
    state->nextEventSequence = 1 + shape.tasks * 7;
    state->nextCredentialBindingSequence = 1 + state->credentialBindingIdempotency.size();
    state->nextUsageSequence = 1 + state->usageIdempotency.size();
    return state;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> workspaces_;
};

PosixIo& posixIo() {
  static PosixIo io;
  return io;
}

std::size_t recordCount(const DurableState& s) {
  return s.tasks.size() + s.runs.size() + s.idempotency.size() + s.orchestrationReceipts.size() +
         s.credentialBindingIdempotency.size() + s.usageIdempotency.size();
}

// One state per shape, built on first use and shared by every benchmark.
struct Sample {
  std::unique_ptr<DurableState> state;
  std::string document;  // at snapshot_version 1
  std::string line;      // its journal line
  std::size_t records = 0;
};

Sample& sample(std::size_t shapeIndex) {
  static std::array<std::unique_ptr<Sample>, kShapes.size()> samples;
  auto& slot = samples[shapeIndex];
  if (!slot) {
    slot = std::make_unique<Sample>();
    slot->state = StateBuilder(0x5eed0000 + shapeIndex).build(posixIo(), kShapes[shapeIndex]);
    writeStateDocument(*slot->state, 1, slot->document);
    slot->line = formatJournalLine(crc32(slot->document), slot->document);
    slot->records = recordCount(*slot->state);
  }
  return *slot;
}

// ---------------------------------------------------------------------------
// Serialisation.

void setSerialiseCounters(benchmark::State& st, const Sample& s) {
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.document.size()));
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * s.records));
  st.counters["doc_bytes"] = static_cast<double>(s.document.size());
  st.counters["records"] = static_cast<double>(s.records);
}

void benchSerialise(benchmark::State& st, std::size_t shapeIndex) {
  const Sample& s = sample(shapeIndex);
  for (auto _ : st) {
    std::string document;  // a commit builds a fresh document every time
    writeStateDocument(*s.state, 1, document);
    benchmark::DoNotOptimize(document.data());
  }
  setSerialiseCounters(st, s);
}

void benchSerialiseReserved(benchmark::State& st, std::size_t shapeIndex) {
  const Sample& s = sample(shapeIndex);
  for (auto _ : st) {
    std::string document;
    document.reserve(s.document.size() + 4096);
    writeStateDocument(*s.state, 1, document);
    benchmark::DoNotOptimize(document.data());
  }
  setSerialiseCounters(st, s);
}

void benchSerialiseReused(benchmark::State& st, std::size_t shapeIndex) {
  const Sample& s = sample(shapeIndex);
  std::string document;
  for (auto _ : st) {
    document.clear();
    writeStateDocument(*s.state, 1, document);
    benchmark::DoNotOptimize(document.data());
  }
  setSerialiseCounters(st, s);
}

// A sink that takes no piece: the whole document stays in the buffer.
class NoPieces final : public DocumentPieces {
 public:
  NoPieces() : DocumentPieces(kCommitPieceBytes) {}
  bool take(std::string&) override { return true; }
};

void benchSerialiseHelped(benchmark::State& st, std::size_t shapeIndex) {
  const Sample& s = sample(shapeIndex);
  std::string document;
  DocumentRunMemory memory;
  NoPieces pieces;
  const DocumentHelpers helpers{.helped = true, .runBytes = kCommitPieceBytes / 8, .memory = &memory};
  writeStateDocument(*s.state, 1, document, pieces, helpers);  // measured for the next
  for (auto _ : st) {
    document.clear();
    writeStateDocument(*s.state, 1, document, pieces, helpers);
    benchmark::DoNotOptimize(document.data());
  }
  setSerialiseCounters(st, s);
}

void benchJournalLine(benchmark::State& st, std::size_t shapeIndex) {
  const Sample& s = sample(shapeIndex);
  for (auto _ : st) {
    std::string line = formatJournalLine(crc32(s.document), s.document);
    benchmark::DoNotOptimize(line.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.document.size()));
}

// ---------------------------------------------------------------------------
// Commits and their floor, on a real file system.


std::size_t decimalDigits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Attaches the shared state to a scratch directory for one benchmark run and
// gives it back afterwards, so every run starts from an empty store.
class AttachedState {
 public:
  AttachedState(DurableState& state, const Scratch& scratch) : state_(state) {
    state_.snapshotVersion = 0;
    state_.durabilityLost = false;
    ok_ = scratch.ok() && static_cast<bool>(attachStore(state_, scratch.dir()));
  }
  ~AttachedState() {
    releaseDurableState(state_);
    state_.snapshotVersion = 0;
    state_.durabilityLost = false;
  }
  AttachedState(const AttachedState&) = delete;
  AttachedState& operator=(const AttachedState&) = delete;
  bool ok() const { return ok_; }

 private:
  DurableState& state_;
  bool ok_ = false;
};

// What the journal holds, tracked without touching the file.
struct JournalModel {
  std::uint64_t bytes = 0;
  std::uint64_t compactions = 0;
  // Journal line length of the document at `version` (its only varying part
  // is the version number).
  std::uint64_t lineBytes(const Sample& s, std::uint64_t version) const {
    return s.line.size() + decimalDigits(version) - 1;
  }
};

void benchCommit(benchmark::State& st, std::size_t shapeIndex, bool appendOnly) {
  Sample& s = sample(shapeIndex);
  Scratch scratch;
  AttachedState attached(*s.state, scratch);
  if (!attached.ok()) {
    st.SkipWithError("attachStore failed");
    return;
  }
  // The first commit creates the files and syncs the directory; the timed
  // ones find them in place, as in a running daemon.
  if (!commitState(*s.state)) {
    st.SkipWithError("first commit failed");
    return;
  }
  JournalModel journal;
  journal.bytes = journal.lineBytes(s, 1);
  const std::string journalPath = scratch.path(kJournalFile);

  for (auto _ : st) {
    const std::uint64_t line = journal.lineBytes(s, s.state->snapshotVersion + 1);
    if (journal.bytes + line > kJournalCompactionBytes) {
      if (appendOnly) {
        st.PauseTiming();
        const int rc = ::truncate(journalPath.c_str(), 0);
        st.ResumeTiming();
        if (rc != 0) {
          st.SkipWithError("truncate failed");
          break;
        }
        journal.bytes = 0;
      } else {
        journal.bytes = 0;  // this commit rewrites the journal to its own line
        ++journal.compactions;
      }
    }
    if (auto r = commitState(*s.state); !r) {
      st.SkipWithError("commitState failed");
      break;
    }
    journal.bytes += line;
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.document.size()));
  st.counters["doc_bytes"] = static_cast<double>(s.document.size());
  if (!appendOnly) {
    st.counters["compactions"] =
        benchmark::Counter(static_cast<double>(journal.compactions), benchmark::Counter::kAvgIterations);
  }
}

// The plain synced writes a commit cannot do without.
class FloorFiles {
 public:
  explicit FloorFiles(const Scratch& scratch)
      : tmpPath_(scratch.path(kSnapshotTmpFile)), snapshotPath_(scratch.path(kSnapshotFile)) {
    if (!scratch.ok()) return;
    journalFd_ = ::open(scratch.path(kJournalFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kStoreFileMode);
  }
  ~FloorFiles() {
    if (journalFd_ >= 0) ::close(journalFd_);
  }
  FloorFiles(const FloorFiles&) = delete;
  FloorFiles& operator=(const FloorFiles&) = delete;

  bool ok() const { return journalFd_ >= 0; }

  // Appends `line` at the end of the journal and syncs it. Like the commit
  // benchmark, the journal is emptied (untimed) before it would pass 32 MiB.
  bool appendJournal(benchmark::State& st, std::string_view line) {
    if (journalBytes_ + line.size() > kJournalCompactionBytes) {
      st.PauseTiming();
      const int rc = ::ftruncate(journalFd_, 0);
      st.ResumeTiming();
      if (rc != 0) return false;
      journalBytes_ = 0;
    }
    if (!writeAll(journalFd_, line, journalBytes_) || ::fsync(journalFd_) != 0) return false;
    journalBytes_ += line.size();
    return true;
  }

  // Writes `document` to snapshot.tmp, syncs it and renames it over
  // snapshot.json.
  bool replaceSnapshot(std::string_view document) {
    const int fd = ::open(tmpPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStoreFileMode);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, document, 0) && ::fsync(fd) == 0 &&
                    ::rename(tmpPath_.c_str(), snapshotPath_.c_str()) == 0;
    ::close(fd);
    return ok;
  }

 private:
  static bool writeAll(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
      const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  std::string tmpPath_;
  std::string snapshotPath_;
  int journalFd_ = -1;
  std::uint64_t journalBytes_ = 0;
};

enum class FloorPart { Journal, Snapshot, Both };

void benchFloor(benchmark::State& st, std::size_t shapeIndex, FloorPart part) {
  const Sample& s = sample(shapeIndex);
  Scratch scratch;
  FloorFiles files(scratch);
  // Start where the commit benchmark starts: both files already exist.
  if (!files.ok() || !files.appendJournal(st, s.line) || !files.replaceSnapshot(s.document)) {
    st.SkipWithError("setting up the floor files failed");
    return;
  }
  for (auto _ : st) {
    bool ok = true;
    if (part != FloorPart::Snapshot) ok = files.appendJournal(st, s.line);
    if (ok && part != FloorPart::Journal) ok = files.replaceSnapshot(s.document);
    if (!ok) {
      st.SkipWithError("write, fsync or rename failed");
      break;
    }
  }
  const std::size_t bytes = (part == FloorPart::Journal ? 0 : s.document.size()) +
                            (part == FloorPart::Snapshot ? 0 : s.line.size());
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

// ---------------------------------------------------------------------------
// Summary: ratios against the aims, printed after the table.

constexpr double kAimSerialiseBytesPerSecond = 500e6;
constexpr double kAimCommitOverFloor = 1.3;

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Seconds per iteration: the median over repetitions when there are
    // several, else the mean of the runs.
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      Timing& m = seconds_[run.run_name.function_name];
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        m.median = seconds;
      } else if (run.run_type == Run::RT_Iteration) {
        m.sum += seconds;
        ++m.count;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    bool header = false;
    for (std::size_t i = 0; i < kShapes.size(); ++i) {
      const std::string size(kShapes[i].name);
      const double serialise = perIteration("serialise/" + size);
      const double reserved = perIteration("serialise_reserved/" + size);
      const double commit = perIteration("commit/" + size);
      const double appendOnly = perIteration("commit_append_only/" + size);
      const double floor = perIteration("floor/" + size);
      if (serialise <= 0 && commit <= 0) continue;
      if (!header) {
        out << "\nsize  doc bytes  serialise MB/s (sized buffer)  commit ms (append-only)  floor ms"
               "  commit/floor (append-only)\n";
        header = true;
      }
      // The state was built for the benchmarks that ran, so this is cheap.
      const double doc = static_cast<double>(sample(i).document.size());
      char buf[256];
      std::snprintf(buf, sizeof buf, "%-5s %9.0f  %14s %-14s  %9s %-13s  %8s  %12s %s\n", size.c_str(), doc,
                    rate(doc, serialise).c_str(), ("(" + rate(doc, reserved) + ")").c_str(),
                    fixed(commit * 1e3, 3).c_str(), ("(" + fixed(appendOnly * 1e3, 3) + ")").c_str(),
                    fixed(floor * 1e3, 3).c_str(), ratio(commit, floor).c_str(),
                    ("(" + ratio(appendOnly, floor) + ")").c_str());
      out << buf;
    }
    if (header) {
      out << "aims: serialisation above " << kAimSerialiseBytesPerSecond / 1e6 << " MB/s; commit within "
          << kAimCommitOverFloor << " x floor (its journal and snapshot synced writes)\n";
    }
  }

 private:
  struct Timing {
    double sum = 0;
    int count = 0;
    double median = 0;
  };

  double perIteration(const std::string& name) const {
    auto it = seconds_.find(name);
    if (it == seconds_.end()) return 0;
    if (it->second.median > 0) return it->second.median;
    return it->second.count == 0 ? 0 : it->second.sum / it->second.count;
  }

  static std::string fixed(double value, int decimals) {
    if (value <= 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
  }
  static std::string rate(double bytes, double seconds) {
    return seconds > 0 ? fixed(bytes / seconds / 1e6, 0) : "-";
  }
  static std::string ratio(double a, double b) { return a > 0 && b > 0 ? fixed(a / b, 2) : "-"; }

  std::map<std::string, Timing> seconds_;
};

std::string fileSystemOf(const std::string& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext4 (or ext2/3)";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    case 0x2FC12FC1: return "zfs";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "f_type 0x%lx", static_cast<unsigned long>(fs.f_type));
      return buf;
    }
  }
}

void registerAll() {
  for (std::size_t i = 0; i < kShapes.size(); ++i) {
    const std::string size(kShapes[i].name);
    benchmark::RegisterBenchmark(("serialise/" + size).c_str(), benchSerialise, i)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("serialise_reserved/" + size).c_str(), benchSerialiseReserved, i)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("serialise_reused/" + size).c_str(), benchSerialiseReused, i)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("serialise_helped/" + size).c_str(), benchSerialiseHelped, i)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("journal_line/" + size).c_str(), benchJournalLine, i)
        ->Unit(benchmark::kMicrosecond);
  }
  // Synced writes: real time, since the wait for the disk is not CPU time.
  for (std::size_t i = 0; i < kShapes.size(); ++i) {
    const std::string size(kShapes[i].name);
    auto io = [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMillisecond); };
    io(benchmark::RegisterBenchmark(("commit/" + size).c_str(), benchCommit, i, false));
    io(benchmark::RegisterBenchmark(("commit_append_only/" + size).c_str(), benchCommit, i, true));
    io(benchmark::RegisterBenchmark(("floor_journal/" + size).c_str(), benchFloor, i, FloorPart::Journal));
    io(benchmark::RegisterBenchmark(("floor_snapshot/" + size).c_str(), benchFloor, i, FloorPart::Snapshot));
    io(benchmark::RegisterBenchmark(("floor/" + size).c_str(), benchFloor, i, FloorPart::Both));
  }
}

// The value of `--name=value` on the command line, or empty. Read before
// benchmark::Initialize, which consumes the library's flags.
std::string_view flagValue(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() > name.size() + 1 && arg.starts_with(name) && arg[name.size()] == '=') {
      return arg.substr(name.size() + 1);
    }
  }
  return {};
}

// Colour as the library's own console output would: --benchmark_color when
// given, else when standard output is a terminal.
bool wantColor(int argc, char** argv) {
  const std::string_view v = flagValue(argc, argv, "--benchmark_color");
  if (v.empty() || v == "auto") return ::isatty(STDOUT_FILENO) != 0;
  return v == "true" || v == "yes" || v == "1";
}

}  // namespace
}  // namespace orvex::divida

int main(int argc, char** argv) {
  using namespace orvex::divida;
  const bool color = wantColor(argc, argv);
  const std::string_view format = flagValue(argc, argv, "--benchmark_format");
  const bool console = format.empty() || format == "console";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    const Scratch probe;
    if (!probe.ok()) {
      std::fprintf(stderr, "commit_bench: cannot make a directory under $TMPDIR or /tmp\n");
      return 1;
    }
    benchmark::AddCustomContext("state_dir", probe.dir().substr(0, probe.dir().rfind('/')));
    benchmark::AddCustomContext("state_dir_fs", fileSystemOf(probe.dir()));
  }
  registerAll();
  if (console) {
    SummaryReporter reporter(color);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();  // json or csv as asked, without the summary
  }
  benchmark::Shutdown();
  return 0;
}
