// How each orvex-divida a test started ended, by the store it served, so
// that whoever checks a store afterwards judges it as its last daemon left
// it: after a clean stop the snapshot equals the newest journal document;
// after a kill or a crash it may lag behind the journal, and only the
// journal is the commit. A test cannot pick the judgement itself, so it
// cannot pick the wrong one: the process runners note every daemon they
// start and reap, and a daemon killed with a bare kill(2) but not reaped
// yet is waited for (and its end read without reaping it).
//
// The daemon is known by its program's file name, "orvex-divida", with
// "serve" among its arguments; its store is its --state-dir (relative to its
// working folder) or ~/.orvex-divida/<installation id> under its HOME.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvex::e2e {

// What a wait status says, as a failure message words it: "exited with
// status 1", "was killed by signal 9 (SIGKILL)".
std::string describeWaitStatus(int status);

// The wait status of child `pid` once it has ended, without reaping it
// (its owner still does); nothing when it still runs at `deadline` or is
// not a child of this process.
std::optional<int> peekEndedChild(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Told by the process runners of every child they start and reap; only
// daemons are kept.
void noteChildStarted(pid_t pid, const std::vector<std::string>& argv,
                      const std::optional<std::string>& workingDirectory,
                      const std::optional<std::vector<std::string>>& environment);
void noteChildEnded(pid_t pid, int waitStatus);

enum class StoreEnding {
  NoDaemon,        // no daemon this process started ever served it
  StoppedCleanly,  // its last daemon exited with status 0
  Killed,          // ... was killed with SIGKILL
  Crashed,         // ... ended by another signal or a failing status
  StillRunning,    // a daemon still serves it
};

struct LastDaemon {
  StoreEnding ending = StoreEnding::NoDaemon;
  // "orvex-divida (pid 4242) was killed by signal 9 (SIGKILL)"; empty with
  // NoDaemon.
  std::string account;

  // Whether the store is judged as a crash leaves one.
  bool afterCrash() const { return ending != StoreEnding::NoDaemon && ending != StoreEnding::StoppedCleanly; }
};

// How the daemon that ended last on `stateDir` ended, once every daemon on
// it has ended; a daemon still running after `wait` makes it StillRunning.
LastDaemon lastDaemonOn(const std::filesystem::path& stateDir, std::chrono::milliseconds wait);

}  // namespace orvex::e2e
