// crash_committer: the store's commit path as the daemon drives it, in a
// program small enough for a crash test to kill at any moment.
//
//   crash_committer STATE_DIR INSTALLATION_ID [--check] [--seed N]
//                   [--text-budget BYTES] [--tear-after N]
//                   [--compact-above BYTES] [--piece-bytes BYTES]
//
// It attaches the state directory and recovers the store exactly as start-up
// does. With --check it then prints "loaded <version>" and exits 0.
// Otherwise it prints "start <version>" and loops: it changes the tasks and
// runs (adding, rewriting and replacing pairs, with result texts of random
// length and content, some of them not UTF-8), commits, and after each
// successful commit prints the committed version on a line of its own. That
// line is the acknowledgement: it is written only once commitState has
// returned success.
//
// --tear-after N: after N commits, the next commit runs under a file size
// limit that ends inside its journal line, so the kernel cuts the append
// short and ends the process with SIGXFSZ. The planned number of bytes of
// the cut line and the line's whole length are printed first as
// "tear <kept> <length>".
//
// The planned cut is never below the size of the snapshot being written
// beside the line, so that it is the journal append the limit ends.
//
// --compact-above BYTES: a commit whose line would take the journal past
// BYTES starts a fresh journal (32 MiB unless given), so that short runs
// crash inside that path too.
//
// --piece-bytes BYTES: documents longer than BYTES are written in pieces
// of about that size while they are made (512 KiB unless given), so that
// the small documents of these runs crash inside that path too.
//
// Exit status: 0 after kMaxCommitsPerRun commits, 1 on a failed commit,
// 2 when attaching or recovering fails, 3 when a planned tear did not
// happen, 64 on a bad command line. The store writes the snapshot on a
// second thread of its own. About half the commits defer their snapshot,
// as the daemon's shared commits do: it is still being written when the
// commit is acknowledged, and the next commit waits for it.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "common/uuid.h"
#include "divida/state/document.h"
#include "divida/state/durable_state.h"
#include "divida/base/ids.h"
#include "divida/base/io.h"
#include "divida/state/recovery.h"
#include "divida/state/store.h"
#include "divida/records/runs/records.h"

namespace orvex::divida {
namespace {

constexpr int kExitDone = 0;
constexpr int kExitCommitFailed = 1;
constexpr int kExitStartupFailed = 2;
constexpr int kExitTearMissed = 3;
constexpr int kExitUsage = 64;

// A run that nobody kills ends by itself after this many commits.
constexpr std::uint64_t kMaxCommitsPerRun = 100'000;
// Task and run pairs kept in the state; beyond it pairs are replaced.
constexpr std::size_t kMaxPairs = 48;
// All result texts of the state together, unless --text-budget says less;
// with the JSON form around them a document stays within a few hundred KiB.
constexpr std::size_t kDefaultTextBudgetBytes = 320 * 1024;
constexpr std::size_t kMaxTextBudgetBytes = 16 * 1024 * 1024;
// Texts that are not UTF-8 are written as byte arrays, about four document
// bytes per byte: they stay short.
constexpr std::size_t kMaxInvalidUtf8Bytes = 8 * 1024;
constexpr std::size_t kShortTextBytes = 64;
constexpr std::size_t kMediumTextBytes = 4096;

using Rng = std::mt19937_64;

struct Options {
  std::string directory;
  std::string installationId;
  bool check = false;
  std::uint64_t seed = 1;
  std::size_t textBudget = kDefaultTextBudgetBytes;
  std::optional<std::uint64_t> tearAfter;
  std::optional<std::uint64_t> compactAbove;
  std::optional<std::uint64_t> pieceBytes;
};

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Options> parseOptions(std::span<char*> args) {
  if (args.size() < 2) return std::nullopt;
  Options options;
  options.directory = args[0];
  options.installationId = args[1];
  if (options.directory.empty() || options.directory.front() != '/') return std::nullopt;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--check") {
      options.check = true;
      continue;
    }
    if (i + 1 == args.size()) return std::nullopt;
    const auto value = parseNumber(args[++i]);
    if (!value) return std::nullopt;
    if (arg == "--seed") {
      options.seed = *value;
    } else if (arg == "--text-budget" && *value <= kMaxTextBudgetBytes) {
      options.textBudget = static_cast<std::size_t>(*value);
    } else if (arg == "--tear-after") {
      options.tearAfter = *value;
    } else if (arg == "--compact-above" && *value > 0) {
      options.compactAbove = *value;
    } else if (arg == "--piece-bytes" && *value >= kMinCommitPieceBytes && *value <= kCommitPieceBytes) {
      options.pieceBytes = *value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::size_t below(Rng& rng, std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(rng() % bound); }

// Text of `length` bytes in one of several shapes: plain ASCII, ASCII heavy
// with characters JSON must escape, multi-byte UTF-8, or bytes that are not
// UTF-8 at all (the document then holds them as a byte array).
std::string randomText(Rng& rng, std::size_t length) {
  static constexpr std::string_view kEscaped = "\"\\/\x7f\n\t\r\x01\x1f\x08 az";
  static constexpr std::string_view kWide[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "\xe2\x80\xa8", "q"};
  std::string text;
  text.reserve(length);
  const std::size_t shape = below(rng, 20);
  if (shape == 0) {
    length = std::max<std::size_t>(1, std::min(length, kMaxInvalidUtf8Bytes));
    while (text.size() < length) text.push_back(static_cast<char>(below(rng, 256)));
    text[below(rng, text.size())] = '\xff';  // never valid in UTF-8
  } else if (shape <= 3) {
    while (text.size() < length) text.push_back(kEscaped[below(rng, kEscaped.size())]);
  } else if (shape <= 6) {
    while (text.size() < length) {
      const std::string_view piece = kWide[below(rng, std::size(kWide))];
      if (text.size() + piece.size() > length) break;
      text.append(piece);
    }
  } else {
    while (text.size() < length) text.push_back(static_cast<char>(' ' + below(rng, 95)));
  }
  return text;
}

std::size_t textBytes(const DurableState& state) {
  std::size_t total = 0;
  for (const Task& task : state.tasks) total += task.resultSummary ? task.resultSummary->size() : 0;
  for (const Run& run : state.runs) total += run.resultSummary ? run.resultSummary->size() : 0;
  return total;
}

// Drops result texts at random until `wanted` more bytes fit the budget;
// returns how many do fit.
std::size_t makeRoom(DurableState& state, Rng& rng, std::size_t wanted, std::size_t budget) {
  wanted = std::min(wanted, budget);
  std::size_t used = textBytes(state);
  while (used + wanted > budget && used > 0) {
    const std::size_t pair = below(rng, state.tasks.size());
    auto& text = below(rng, 2) == 0 ? state.tasks[pair].resultSummary : state.runs[pair].resultSummary;
    if (text) used -= text->size();
    text.reset();
  }
  return std::min(wanted, budget - std::min(used, budget));
}

std::optional<std::string> randomSummary(DurableState& state, Rng& rng, std::size_t budget) {
  if (below(rng, 8) == 0) return std::nullopt;
  const std::size_t pick = below(rng, 100);
  const std::size_t bound = pick < 50 ? kShortTextBytes : pick < 85 ? kMediumTextBytes : budget / 3;
  const std::size_t length = makeRoom(state, rng, below(rng, bound + 1), budget);
  return randomText(rng, length);
}

// A finished task with its one run; the run's task_id and the task's
// latest_run_id name each other.
void setPair(DurableState& state, std::size_t pair, Rng& rng, std::size_t budget) {
  Io& io = *state.io;
  const std::int64_t now = io.wallClockMs();
  Task task;
  Run run;
  task.id = newUuidV4(io);
  run.id = newUuidV4(io);
  task.workspaceId = newUuidV4(io);
  task.state = TaskState::Succeeded;
  task.latestRunId = run.id;
  task.createdAtMs = now;
  task.admittedAtMs = now;
  task.completedAtMs = now;
  run.taskId = task.id;
  run.workspaceId = task.workspaceId;
  run.attempt = 1;
  run.state = RunState::Succeeded;
  run.environmentId = newUuidV4(io);
  run.environmentGeneration = 1;
  run.createdAtMs = now;
  run.startedAtMs = now;
  run.lastActivityAtMs = now;
  run.finishedAtMs = now;
  state.tasks[pair] = std::move(task);
  state.runs[pair] = std::move(run);
  state.tasks[pair].resultSummary = randomSummary(state, rng, budget);
  state.runs[pair].resultSummary = randomSummary(state, rng, budget);
}

// New texts and a new outcome for an existing pair; times never go back.
void rewritePair(DurableState& state, std::size_t pair, Rng& rng, std::size_t budget) {
  static constexpr std::pair<TaskState, RunState> kOutcomes[] = {
      {TaskState::Succeeded, RunState::Succeeded},
      {TaskState::Failed, RunState::Failed},
      {TaskState::Cancelled, RunState::Cancelled},
  };
  const auto outcome = kOutcomes[below(rng, std::size(kOutcomes))];
  Task& task = state.tasks[pair];
  Run& run = state.runs[pair];
  const std::int64_t now = std::max(state.io->wallClockMs(), run.lastActivityAtMs);
  task.state = outcome.first;
  run.state = outcome.second;
  task.completedAtMs = std::max(now, task.createdAtMs);
  run.lastActivityAtMs = now;
  run.finishedAtMs = std::max(now, run.createdAtMs);
  if (below(rng, 2) == 0) task.resultSummary = randomSummary(state, rng, budget);
  if (below(rng, 2) == 0) run.resultSummary = randomSummary(state, rng, budget);
}

void rebuildIndexes(DurableState& state) {
  state.taskIndex.clear();
  state.runIndex.clear();
  for (std::size_t i = 0; i < state.tasks.size(); ++i) {
    (void)state.taskIndex.insert(std::span<const Task>(state.tasks), state.tasks[i].id, i);
    (void)state.runIndex.insert(std::span<const Run>(state.runs), state.runs[i].id, i);
  }
}

// One change of the state: add a pair while there is room, replace one
// (new ids: the lists cycle within their limits), rewrite one, or now and
// then drop every text so the document shrinks at once.
void changeState(DurableState& state, Rng& rng, std::size_t budget) {
  const std::size_t pairs = std::min(state.tasks.size(), state.runs.size());
  state.tasks.resize(pairs);
  state.runs.resize(pairs);
  const std::size_t pick = below(rng, 100);
  if (pairs == 0 || (pick < 25 && pairs < kMaxPairs)) {
    state.tasks.emplace_back();
    state.runs.emplace_back();
    setPair(state, pairs, rng, budget);
  } else if (pick < 40) {
    setPair(state, below(rng, pairs), rng, budget);
  } else if (pick < 97) {
    rewritePair(state, below(rng, pairs), rng, budget);
  } else {
    for (Task& task : state.tasks) task.resultSummary.reset();
    for (Run& run : state.runs) run.resultSummary.reset();
  }
  rebuildIndexes(state);
}

bool printLine(Io& io, std::string_view word, std::uint64_t value) {
  std::string line(word);
  if (!line.empty()) line.push_back(' ');
  line.append(std::to_string(value));
  line.push_back('\n');
  return static_cast<bool>(io.writeStdout(line));
}

int fatal(Io& io, std::string_view what, Error error, int status) {
  std::string line = "crash_committer: ";
  line.append(what);
  line.append(": ");
  line.append(errorName(error));
  line.push_back('\n');
  (void)io.writeStderr(line);
  return status;
}

struct Tear {
  std::uint64_t kept = 0;       // bytes of the line that reach the file
  std::uint64_t lineBytes = 0;  // the whole line
};

// Sets the file size limit so that the next commit's journal line is cut
// after 1 to (line length - 1) of its bytes: mostly anywhere, sometimes at
// the edges where a line changes meaning (inside the CRC, right after the
// TAB, and the whole document without its line feed).
std::optional<Tear> armTear(DurableState& state, Rng& rng) {
  std::string document;
  writeStateDocument(state, state.snapshotVersion + 1, document);
  Tear tear;
  tear.lineBytes = document.size() + kJournalLineHeaderBytes + 1;
  struct stat journal{};
  if (::stat(statePath(state, kJournalFile).c_str(), &journal) != 0) return std::nullopt;
  switch (rng() % 8) {
    case 0: tear.kept = tear.lineBytes - 1; break;
    case 1: tear.kept = kJournalLineHeaderBytes; break;
    case 2: tear.kept = 1 + rng() % (kJournalLineHeaderBytes - 1); break;
    default: tear.kept = 1 + rng() % (tear.lineBytes - 1); break;
  }
  // The limit holds for snapshot.tmp too, written at the same time: it
  // must fit, or the process could end there before the journal is cut.
  const auto journalBytes = static_cast<std::uint64_t>(journal.st_size);
  if (journalBytes + tear.kept < document.size()) tear.kept = document.size() - journalBytes;
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return std::nullopt;
  limit.rlim_cur = static_cast<rlim_t>(static_cast<std::uint64_t>(journal.st_size) + tear.kept);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::nullopt;
  return tear;
}

int run(const Options& options) {
  PosixIo io;
  DurableState state(io);
  state.installationId = options.installationId;
  state.streamEpoch = nameBasedUuid(options.installationId, kNsMemoryEventStream);
  if (options.pieceBytes) setCommitPieceBytes(static_cast<std::size_t>(*options.pieceBytes));
  if (auto r = attachStore(state, options.directory); !r) return fatal(io, "attach failed", r.error(), kExitStartupFailed);
  auto recovered = recoverStore(state);
  if (!recovered) return fatal(io, "recovery failed", recovered.error(), kExitStartupFailed);
  if (recovered->noticeFailed) return kExitStartupFailed;
  if (options.compactAbove) setJournalCompactionBytes(*options.compactAbove);
  if (options.check) return printLine(io, "loaded", state.snapshotVersion) ? kExitDone : kExitStartupFailed;
  if (!printLine(io, "start", state.snapshotVersion)) return kExitStartupFailed;

  Rng rng(options.seed);
  for (std::uint64_t commits = 0; commits < kMaxCommitsPerRun; ++commits) {
    changeState(state, rng, options.textBudget);
    const bool tearing = options.tearAfter && commits == *options.tearAfter;
    if (tearing) {
      // The limit below must hold for this commit's files only.
      finishDeferredSnapshot(state);
      const auto tear = armTear(state, rng);
      if (!tear) return kExitTearMissed;
      const std::string line = "tear " + std::to_string(tear->kept) + " " + std::to_string(tear->lineBytes) + "\n";
      if (!io.writeStdout(line)) return kExitTearMissed;
    }
    const auto timing = !tearing && rng() % 2 == 0 ? SnapshotTiming::Deferred : SnapshotTiming::WithCommit;
    if (auto r = commitState(state, timing); !r) return fatal(io, "commit failed", r.error(), kExitCommitFailed);
    if (tearing) {
      (void)io.writeStderr("crash_committer: the journal append was not cut\n");
      return kExitTearMissed;
    }
    if (!printLine(io, "", state.snapshotVersion)) return kExitCommitFailed;
  }
  return kExitDone;
}

}  // namespace
}  // namespace orvex::divida

int main(int argc, char** argv) {
  // A torn append ends the process with SIGXFSZ: whatever the parent
  // ignored, the kernel's default applies, and it leaves no core file.
  std::signal(SIGXFSZ, SIG_DFL);
  const struct rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0);

  const auto options = orvex::divida::parseOptions(std::span<char*>(argv + 1, static_cast<std::size_t>(argc - 1)));
  if (!options) {
    static constexpr std::string_view kUsage =
        "usage: crash_committer STATE_DIR INSTALLATION_ID [--check] [--seed N] [--text-budget BYTES] "
        "[--tear-after N] [--compact-above BYTES] [--piece-bytes BYTES]\n";
    orvex::divida::PosixIo io;
    (void)io.writeStderr(kUsage);
    return orvex::divida::kExitUsage;
  }
  return orvex::divida::run(*options);
}
