/*
 * Three commands start sessions. new draws a random id, exports it, starts a keeper and prints the
 * id. ensure does the same for an id it is given, starts a keeper only when none answers, checks
 * any requested portable metadata against the recorded metadata, then attaches. connect runs this
 * same executable's new command as a child, reads the id through a pipe, prints a banner and
 * attaches.
 */
#include "zuza/client/session_start_commands.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "common/posix/child_start.h"
#include "common/posix/unique_fd.h"
#include "zuza/client/attach_session.h"
#include "zuza/client/replay_markers.h"
#include "zuza/client/session_scan.h"
#include "zuza/client/spawn_options.h"
#include "zuza/client/terminal.h"
#include "zuza/core/log.h"
#include "zuza/core/messages.h"
#include "zuza/core/session_dir.h"
#include "zuza/core/session_meta.h"
#include "zuza/keeper/spawn_keeper.h"

namespace orvex::zuza {
namespace {

// Bytes of a session id drawn from the random source.
constexpr std::size_t kSessionIdBytes = 16;
constexpr std::size_t kSelfPathLimit = 4096;
// The status assumed for a child that could not be started at all.
constexpr int kExecFailedStatus = 127;

Result<void> exportShellId(std::string_view id) {
  // Set in this process's environment before the keeper is spawned.
  if (::setenv("ORVEX_SHELL_ID", std::string(id).c_str(), 1) != 0) {
    return fail(errno == ENOMEM ? Error::OutOfMemory : Error::SetEnvironmentFailed);
  }
  return {};
}

Result<std::string> selfPath() {
  std::array<char, kSelfPathLimit> buffer{};
  // readlink does not zero-terminate, and a result that fills the whole buffer may be cut short,
  // hence NameTooLong.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return fail(errorFromErrno(errno));
  if (static_cast<std::size_t>(n) >= buffer.size()) return fail(Error::NameTooLong);
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// The recorded metadata of a live session, from the scan; nullopt when the
// scan did not find it.
Result<std::optional<PortableMetadata>> recordedMetadata(std::string_view id) {
  // A full scan, which may also remove stale sessions, just to find this one id.
  auto entries = scanSessions();
  if (!entries) return fail(entries.error());
  for (const SessionScanEntry& e : *entries) {
    if (e.id == id) return std::optional<PortableMetadata>(parseSessionMeta(e.meta, e.id).portable());
  }
  return std::optional<PortableMetadata>();
}

}  // namespace

Result<std::string> randomSessionId() {
  std::array<uint8_t, kSessionIdBytes> bytes{};
  // 16 bytes give the 32 lowercase hex characters of a session id.
  if (auto ok = fillRandom(bytes.data(), bytes.size()); !ok) return fail(ok.error());
  return hexLower(bytes.data(), bytes.size());
}

std::string connectBanner(std::string_view id) {
  // Shows the first 8 characters of the id and the full id in the reattach command, wrapped in
  // dim-text escapes and ended with CR LF.
  return "\x1b[2m[orvex] persistent shell " + std::string(id.substr(0, 8)) +
         " \xe2\x80\x94 ssh disconnect won't kill it; reattach with `orvex-zuza attach " + std::string(id) +
         "`\x1b[0m\r\n";
}

Result<int> cmdEnsure(std::span<const std::string> args) {
  ignoreSigpipe();
  if (args.empty()) {
    writeStderr("usage: orvex-zuza ensure <id> [spawn options] [portable metadata options]\n");
    // Usage errors exit with 2; the keeper start failures below exit with 1.
    return 2;
  }
  const std::string& id = args[0];
  if (!isValidSessionId(id)) {
    writeStderr("ensure: id must be 32 lowercase-hex chars (got " + std::to_string(id.size()) + ": " + id + ")\n");
    return 2;
  }
  if (auto ok = exportShellId(id); !ok) return fail(ok.error());
  auto options = parseSpawnOptions(args.subspan(1), false);
  if (!options) {
    printInvalidArguments("ensure", options.error());
    return 2;
  }
  // The reconnect limit is checked before any keeper is started, so a bad limit starts nothing.
  const auto attempts = reconnectAttemptLimitOrReport("ensure");
  if (!attempts) return 2;
  // An id whose keeper already answers is reused without starting a new keeper.
  if (!isSessionSocketLive(id)) {
    auto ready = spawnKeeper(id, *options);
    if (!ready) {
      writeStderr("ensure: keeper startup failed: " + std::string(errorName(ready.error())) + "\n");
      return 1;
    }
    // A keeper that reported no readiness still counts if its socket answers by now.
    if (!*ready && !isSessionSocketLive(id)) {
      writeStderr("ensure: keeper failed to start (id=" + id + ")\n");
      return 1;
    }
  }
  const PortableMetadata requested = portableOf(*options);
  // When no metadata is requested, the recorded metadata is never read.
  if (!requested.empty()) {
    auto recorded = recordedMetadata(id);
    if (!recorded) return fail(recorded.error());
    if (auto refusal = ensureRecordedMetadataRefusal(requested, *recorded)) {
      writeStderr(*refusal);
      return kExitTakeoverRefused;
    }
  }
  auto result = cmdAttach(id, requested, *attempts);
  // An attach that is refused a takeover exits with the same code as the refusal above.
  if (!result && isTakeoverRefusal(result.error())) return kExitTakeoverRefused;
  return result;
}

Result<int> cmdNew(std::span<const std::string> args) {
  ignoreSigpipe();
  auto options = parseSpawnOptions(args, false);
  if (!options) {
    printInvalidArguments("new", options.error());
    return 2;
  }
  auto id = randomSessionId();
  if (!id) return fail(id.error());
  if (auto ok = exportShellId(*id); !ok) return fail(Error::SetEnvironmentFailed);
  auto ready = spawnKeeper(*id, *options);
  if (!ready) {
    writeStderr("keeper startup failed: " + std::string(errorName(ready.error())) + "\n");
    return 1;
  }
  if (!*ready) {
    writeStderr("keeper failed to start (id=" + *id + ")\n");
    return 1;
  }
  // The id and a newline on stdout are what connect reads back from its child.
  if (auto ok = writeAll(STDOUT_FILENO, *id + "\n"); !ok) return fail(ok.error());
  return 0;
}

Result<int> cmdConnect(std::span<const std::string> args) {
  ignoreSigpipe();
  auto options = parseSpawnOptions(args, true);
  if (!options) {
    printInvalidArguments("connect", options.error());
    return 2;
  }
  const auto attempts = reconnectAttemptLimitOrReport("connect");
  if (!attempts) return 2;
  // The option sizes are kept unless stdin is a terminal whose size can be read.
  WindowSize size{options->cols, options->rows};
  if (::isatty(STDIN_FILENO) == 1) {
    if (auto s = queryWindowSize(STDIN_FILENO)) size = *s;
  }
  auto self = selfPath();
  if (!self) return fail(self.error());

  auto pipe = openPipe();
  if (!pipe) {
    if (pipe.error() == EMFILE) return fail(Error::ProcessFdQuotaExceeded);
    if (pipe.error() == ENFILE) return fail(Error::SystemFdQuotaExceeded);
    return fail(Error::Unexpected);
  }
  UniqueFd readEnd = std::move(pipe->read);
  UniqueFd writeEnd = std::move(pipe->write);
  ChildLaunch launch;
  // The child is this program's new command with only the window size; other spawn options are not
  // passed on.
  launch.argv = {*self, "new", "--cols", std::to_string(size.cols), "--rows", std::to_string(size.rows)};
  launch.streams[1] = ChildStream::descriptor(writeEnd.get());
  launch.defaultSignals = {SIGPIPE};
  const auto started = startChild(launch);
  // Only EAGAIN is an error here; any other start failure is reported below as exit status 127.
  if (!started && started.error() == EAGAIN) return fail(Error::SystemResources);
  // A program that cannot be executed fails as a child that exits with 127
  // would, after saying why.
  if (!started) writeStderr("execvpe failed: " + std::string(errorName(errorFromErrno(started.error()))) + "\n");
  // Closing the parent's write end lets the read loop see end of file once the child's copy is
  // closed.
  writeEnd.reset();
  std::string output;
  char buffer[kConnectChildOutputLimit];
  while (output.size() < kConnectChildOutputLimit) {
    // Each read asks only for the space left, so the output never exceeds kConnectChildOutputLimit
    // bytes.
    const ssize_t n = readRetry(readEnd.get(), buffer, kConnectChildOutputLimit - output.size());
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  readEnd.reset();
  int status = W_EXITCODE(kExecFailedStatus, 0);
  // The child is reaped only after its output has been read.
  if (started) (void)waitpidRetry(*started, &status, 0);

  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.size() >= kSessionIdLength)) {
    int shown = 1;
    if (WIFEXITED(status)) shown = WEXITSTATUS(status);
    // A signal shows as 128 plus its number; for example, signal 9 gives 137.
    if (WIFSIGNALED(status)) shown = 128 + WTERMSIG(status);
    writeStderr("failed to spawn keeper (status=" + std::to_string(shown) + ", output=" +
                std::to_string(output.size()) + "b)\n");
    return 1;
  }
  // The explicit length of 2 keeps the NUL as a delimiter. The id ends at the first NUL or
  // newline, or takes all the output when there is neither.
  std::string id = output.substr(0, output.find_first_of(std::string_view("\0\n", 2)));
  if (id.size() > kSessionIdLength) id.resize(kSessionIdLength);
  if (!isValidSessionId(id)) {
    writeStderr("unexpected keeper output: " + output + "\n");
    return 1;
  }
  if (auto ok = writeAll(STDOUT_FILENO, connectBanner(id)); !ok) return fail(ok.error());
  return cmdAttach(id, PortableMetadata{}, *attempts);
}

}  // namespace orvex::zuza
