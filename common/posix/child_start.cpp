/*
 * Starts a child process from a ChildLaunch using posix_spawn. startChild first copies any
 * descriptor source at or below 2 to a close-on-exec descriptor above the standard streams.
 * SpawnSetup then turns the launch into file actions, run in the order they are added, and into
 * spawn attributes. The call passes the argv and either the given environment or environ.
 * SpawnSetup and the moved copies are released on every return path, after posix_spawn has
 * finished with them.
 */
#include "common/posix/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "common/posix/unique_fd.h"

extern char** environ;

namespace orvex {
namespace {

// Borrows each string's buffer and adds the null terminator that posix_spawn needs, so the result
// is valid only while `texts` lives unchanged.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// The file actions and attributes of one spawn, released whichever way it
// ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    // Records which objects were initialised, so the destructor destroys only those and configure
    // refuses with ENOMEM if either failed.
    actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributesReady_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actionsReady_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributesReady_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno value. `sources` are the descriptors the streams come
  // from, already above the standard streams.
  int configure(const ChildLaunch& launch, const std::array<int, 3>& sources) {
    if (!actionsReady_ || !attributesReady_) return ENOMEM;
    // The target descriptor number, 0 to 2, also indexes both `streams` and `sources`.
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
      const ChildStream& stream = launch.streams[static_cast<std::size_t>(target)];
      int rc = 0;
      switch (stream.source) {
        case ChildStream::Source::Inherited: break;
        case ChildStream::Source::NullDevice:
          // Standard input gets the null device read-only, and output and error get it write-only.
          rc = ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                                  target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
          break;
        case ChildStream::Source::Descriptor:
          rc = ::posix_spawn_file_actions_adddup2(&actions_, sources[static_cast<std::size_t>(target)], target);
          break;
      }
      if (rc != 0) return rc;
    }
    if (launch.closeOtherDescriptors) {
      // Added after the stream actions, so it closes only what lies above the new 0 to 2.
      if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1); rc != 0) return rc;
    }
    if (launch.workingDirectory) {
      if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, launch.workingDirectory->c_str()); rc != 0) {
        return rc;
      }
    }
    int flags = 0;
    sigset_t defaults;
    sigemptyset(&defaults);
    if (launch.allSignalsDefault) {
      sigfillset(&defaults);
      // SIGKILL and SIGSTOP cannot be caught or ignored, so they are left out of the defaults set.
      sigdelset(&defaults, SIGKILL);
      sigdelset(&defaults, SIGSTOP);
      sigset_t mask;
      sigemptyset(&mask);
      if (int rc = ::posix_spawnattr_setsigmask(&attributes_, &mask); rc != 0) return rc;
      flags |= POSIX_SPAWN_SETSIGMASK;
    } else {
      for (int sig : launch.defaultSignals) sigaddset(&defaults, sig);
    }
    // The sigdefault flag is set only when there is something to reset.
    if (launch.allSignalsDefault || !launch.defaultSignals.empty()) {
      if (int rc = ::posix_spawnattr_setsigdefault(&attributes_, &defaults); rc != 0) return rc;
      flags |= POSIX_SPAWN_SETSIGDEF;
    }
    switch (launch.group) {
      case ChildGroup::Caller: break;
      case ChildGroup::Own:
        // A process group of 0 makes the child's own pid its group id.
        if (int rc = ::posix_spawnattr_setpgroup(&attributes_, 0); rc != 0) return rc;
        flags |= POSIX_SPAWN_SETPGROUP;
        break;
      case ChildGroup::NewSession: flags |= POSIX_SPAWN_SETSID; break;
    }
    // The spawn attribute flags are a short, so the accumulated int is narrowed here.
    return ::posix_spawnattr_setflags(&attributes_, static_cast<short>(flags));
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsReady_ = false;
  bool attributesReady_ = false;
};

}  // namespace

std::expected<pid_t, int> startChild(const ChildLaunch& launch) {
  // An empty argv is refused before anything is opened.
  if (launch.argv.empty()) return std::unexpected(EINVAL);
  // The path is executed as given, never searched on PATH, and it falls back to argv[0].
  const std::string& program = launch.program.empty() ? launch.argv[0] : launch.program;
  // A source at or below 2 could be overwritten by an earlier stream's
  // dup2 in the child; a close-on-exec copy above the streams cannot.
  std::array<UniqueFd, 3> moved;
  // Streams that are not a Descriptor keep -1 here, and configure never reads it.
  std::array<int, 3> sources{-1, -1, -1};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const ChildStream& stream = launch.streams[i];
    if (stream.source != ChildStream::Source::Descriptor) continue;
    if (stream.fd < 0) return std::unexpected(EBADF);
    sources[i] = stream.fd;
    if (stream.fd > STDERR_FILENO) continue;
    // For example, when standard input is the null device and output comes from descriptor 0, the
    // copy keeps the output source alive after 0 is reopened.
    moved[i] = UniqueFd(::fcntl(stream.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved[i].valid()) return std::unexpected(errno);
    sources[i] = moved[i].get();
  }
  SpawnSetup setup;
  if (int rc = setup.configure(launch, sources); rc != 0) return std::unexpected(rc);
  std::vector<char*> argv = pointers(launch.argv);
  std::vector<char*> envp;
  if (launch.environment) envp = pointers(*launch.environment);
  pid_t pid = 0;
  // Both vectors, and the launch strings they point into, must outlive this call.
  const int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                               launch.environment ? envp.data() : environ);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace orvex
