// Start-up load benchmark.
//
// At start-up the daemon reads its whole state from one document: the
// newest journal line (recoverStore, which also rewrites both store files
// from it) or else snapshot.json. This program builds one state at the
// section limits that passes every load check, writes its document as
// snapshot.json and as a one-line journal, and measures:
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

#include "bench/support/max_valid_state.h"
#include "common/crc32.h"
#include "common/uuid.h"
#include "divida/state/document.h"
#include "divida/state/durable_state.h"
#include "divida/base/io.h"
#include "divida/state/loader.h"
#include "divida/state/recovery.h"
#include "divida/state/store.h"
#include "tests/support/scratch_dir.h"

namespace orvex::divida {
namespace {

using Scratch = orvex::e2e::ScratchDir;

// ---------------------------------------------------------------------------
// A state at the section limits that passes every load check: tasks, runs,
// events and receipts at their limits, every other section well filled
// (bench/support/max_valid_state.h).

// The snapshot version that state carries: one past its last event's.
constexpr std::uint64_t kDocumentVersion = bench::kEventLimit + 1;

std::size_t recordCount(const StateSections& s) {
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
  std::string installationId{testing::kOrchestrationInstallationId};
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
    const StateDocument built = bench::maxValidState();
    if (built.snapshotVersion != kDocumentVersion) return *s;  // ok stays false
    s->document = testing::documentText(built);
    s->records = recordCount(built);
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
    auto state = startupState(s.installationId);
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
    auto state = startupState(s.installationId);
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
  const std::string& installation = s.installationId;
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
