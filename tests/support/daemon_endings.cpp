/*
 * Keeps a process-wide ledger of the orvex-divida serve processes the runners start, keyed by the
 * normalised store each one serves. noteChildStarted adds an entry only when the command line
 * parses as a serving daemon. noteChildEnded stamps the wait status and a rising end order.
 * lastDaemonOn collects the unended daemons on a store, peeks at each without reaping until a
 * deadline, and then reports either a still-running daemon or the one with the highest end order.
 * Every access to the ledger goes through one mutex.
 */
#include "tests/support/daemon_endings.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/posix/retrying_calls.h"

namespace orvex::e2e {
namespace fs = std::filesystem;
namespace {

// Compared with the file name of argv[0] only, so a program of this name in any folder counts.
constexpr std::string_view kDaemonProgram = "orvex-divida";

struct Daemon {
  pid_t pid = 0;
  fs::path store;
  std::optional<int> status;  // once ended
  // Taken from Ledger::ends, it orders ends by when noteChildEnded saw them, not by when the
  // processes exited.
  std::uint64_t endOrder = 0;  // when its end was noted; later ends are larger
};

struct Ledger {
  std::mutex mutex;
  std::vector<Daemon> daemons;
  std::uint64_t ends = 0;
};

Ledger& ledger() {
  static Ledger* const l = new Ledger();  // never destroyed: runners note ends from destructors
  return *l;
}

// Gives each store one spelling so lastDaemonOn can compare paths with ==: relative paths become
// absolute, symlinks and dot parts are resolved as far as the path exists, and on an error the
// lexically normal absolute path is used.
fs::path normalStore(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

// With no explicit environment the child inherited this process's, so getenv answers; otherwise
// the "NAME=value" entries are searched, e.g. "HOME=/h" gives "/h" while "HOMEX=/h" does not
// match.
std::optional<std::string> variable(const std::optional<std::vector<std::string>>& environment,
                                    std::string_view name) {
  if (!environment) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  for (const std::string& entry : *environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The store a serving daemon's command line names, read as the daemon reads
// its options: each option takes the next argument as its value, whatever
// it looks like.
std::optional<fs::path> storeOf(const std::vector<std::string>& argv,
                                const std::optional<std::string>& workingDirectory,
                                const std::optional<std::vector<std::string>>& environment) {
  if (argv.size() < 2 || fs::path(argv[0]).filename() != kDaemonProgram || argv[1] != "serve") return std::nullopt;
  std::optional<std::string> stateDir;
  std::optional<std::string> installationId;
  // Options are read in pairs from index 2, so a trailing option without a value is ignored and a
  // repeated option keeps its last value.
  for (std::size_t i = 2; i + 1 < argv.size(); i += 2) {
    if (argv[i] == "--state-dir") stateDir = argv[i + 1];
    if (argv[i] == "--installation-id") installationId = argv[i + 1];
  }
  fs::path store;
  if (stateDir) {
    store = *stateDir;
  } else {
    const auto home = variable(environment, "HOME");
    if (!home || !installationId) return std::nullopt;
    // Example: HOME "/h" and --installation-id "abc" give "/h/.orvex-divida/abc".
    store = fs::path(*home) / ".orvex-divida" / *installationId;
  }
  // A relative --state-dir "s" with working folder "/w" becomes "/w/s"; with no working folder,
  // normalStore makes it absolute against this process's current folder.
  if (store.is_relative() && workingDirectory) store = fs::path(*workingDirectory) / store;
  return normalStore(store);
}

std::string accountOf(const Daemon& d) {
  std::string text = std::string(kDaemonProgram) + " (pid " + std::to_string(d.pid) + ") ";
  return text + (d.status ? describeWaitStatus(*d.status) : "still runs");
}

StoreEnding endingOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? StoreEnding::StoppedCleanly : StoreEnding::Crashed;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return StoreEnding::Killed;
  return StoreEnding::Crashed;
}

// Rebuilds the int waitpid would report from waitid's siginfo: exit code 3 becomes 3 << 8 = 768,
// SIGKILL (9) stays 9, and a signal that dumped core gets 0x80 added.
int waitStatusOf(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return 0;
  }
}

}  // namespace

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // sigabbrev_np is a glibc call that returns null for a number with no abbreviation, and then
    // only the number is printed.
    const char* name = ::sigabbrev_np(signal);
    std::string text = "was killed by signal " + std::to_string(signal);
    if (name != nullptr) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status)) text += ", dumping core";
    return text;
  }
  return "ended with wait status " + std::to_string(status);
}

std::optional<int> peekEndedChild(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  // Polls with a pause that doubles from 1 ms up to 50 ms, so a quick end is seen quickly without
  // spinning on a slow one.
  for (auto pause = 1ms;; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    siginfo_t info{};
    // WNOWAIT leaves the child for its owner to reap; a nonzero return, as when pid is not a child
    // of this process, ends the wait with nothing.
    if (waitidRetry(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    // With WNOHANG and no ended child, waitid leaves si_pid at zero, so a match means the child
    // has ended.
    if (info.si_pid == pid) return waitStatusOf(info);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
  }
}

void noteChildStarted(pid_t pid, const std::vector<std::string>& argv,
                      const std::optional<std::string>& workingDirectory,
                      const std::optional<std::vector<std::string>>& environment) {
  auto store = storeOf(argv, workingDirectory, environment);
  if (!store) return;
  Ledger& l = ledger();
  const std::lock_guard lock(l.mutex);
  l.daemons.push_back({pid, std::move(*store), std::nullopt, 0});
}

void noteChildEnded(pid_t pid, int waitStatus) {
  Ledger& l = ledger();
  const std::lock_guard lock(l.mutex);
  for (Daemon& d : l.daemons) {
    // Only entries not yet ended are stamped, so a pid reused by a later daemon leaves the earlier
    // end untouched and a repeated report is ignored.
    if (d.pid != pid || d.status) continue;
    d.status = waitStatus;
    d.endOrder = ++l.ends;
  }
}

LastDaemon lastDaemonOn(const fs::path& stateDir, std::chrono::milliseconds wait) {
  const fs::path store = normalStore(stateDir);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Ledger& l = ledger();
  std::vector<pid_t> running;
  {
    // The lock is released before peeking because peekEndedChild sleeps and noteChildEnded takes
    // this same non-recursive mutex.
    const std::lock_guard lock(l.mutex);
    for (const Daemon& d : l.daemons) {
      if (d.store == store && !d.status) running.push_back(d.pid);
    }
  }
  // A daemon killed but not reaped yet ends in a moment; its end is read
  // here and noted, its owner still reaps it.
  for (pid_t pid : running) {
    if (auto status = peekEndedChild(pid, deadline)) noteChildEnded(pid, *status);
  }
  const std::lock_guard lock(l.mutex);
  const Daemon* last = nullptr;
  for (const Daemon& d : l.daemons) {
    if (d.store != store) continue;
    // Any daemon on the store that still has no status makes the answer StillRunning, whatever
    // ended later.
    if (!d.status) return {StoreEnding::StillRunning, accountOf(d)};
    // The highest end order wins, e.g. a daemon stopped cleanly at order 4 after one killed at
    // order 2 gives StoppedCleanly.
    if (last == nullptr || d.endOrder > last->endOrder) last = &d;
  }
  if (last == nullptr) return {};
  return {endingOf(*last->status), accountOf(*last)};
}

}  // namespace orvex::e2e
