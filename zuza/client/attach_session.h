// The interactive client of a session: one connection to its keeper
// (clientHandshake: hello, the takeover exchange when the caller carries
// portable metadata, attach with the window size), then the attachment
// (cmdAttach): the user's terminal in raw mode, relayed both ways until the
// shell ends, the user's input ends or a stop signal arrives. Every replay is
// framed by the two replay markers; a lost connection is repaired with
// back-off (100, 200, 400, 800, 1600, then 2000 ms; 20 attempts, about 33 s,
// counted across repairs that come within 5 s of each other). The
// environment may set another number of attempts:
// ORVEX_ZUZA_RECONNECT_ATTEMPTS, 1 to 1000 (a host that wants a vanished
// keeper noticed sooner, or a test that must not sit out the 33 s).
//
// There is no detach key: every input byte goes to the shell. The terminal
// is restored, and an owed end marker written, on every way out.
//
// Threading: one thread. SIGTERM, SIGINT, SIGHUP and SIGWINCH handlers only
// write one byte to a self-pipe whose write end lives in a process-wide
// variable; one attachment runs at a time per process.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "zuza/client/replay_markers.h"
#include "zuza/client/terminal.h"
#include "zuza/core/error.h"
#include "zuza/core/fd.h"
#include "zuza/core/session_dir.h"
#include "zuza/core/takeover.h"

namespace orvex::zuza {

// Exit code for a stop signal and for a connection that cannot be repaired.
inline constexpr int kExitInterrupted = 130;
// Exit code for a keeper that speaks another protocol version.
inline constexpr int kExitVersionMismatch = 3;
// The receive buffer's resting size; it grows for one larger frame only.
inline constexpr std::size_t kReceiveBufferSize = 65536;
// Input is forwarded in chunks the keeper accepts as one frame.
inline constexpr std::size_t kInputChunk = 16384;
// Without replay announcements, the replay ends after this much quiet.
inline constexpr int kImplicitReplayQuietMs = 25;
// Reconnection: attempts per series (by default, and at most), the
// variable that sets them, the pause that starts a new series, and the
// back-off bounds.
inline constexpr int kReconnectAttemptLimit = 20;
inline constexpr int kMaxReconnectAttemptLimit = 1000;
inline constexpr std::string_view kReconnectAttemptsVariable = "ORVEX_ZUZA_RECONNECT_ATTEMPTS";
inline constexpr int kReconnectSeriesResetMs = 5000;
inline constexpr int kReconnectBaseDelayMs = 100;
inline constexpr int kReconnectMaxDelayMs = 2000;

// The wait before attempt number `attempts` (0-based): min(100 * 2^min(a,5), 2000).
int reconnectDelayMs(int attempts);

// The attempts per series that `env` sets: kReconnectAttemptLimit when the
// variable is unset; InvalidOptionValue when it is not a whole number from
// 1 to kMaxReconnectAttemptLimit.
Result<int> reconnectAttemptLimitOf(const EnvLookup& env);

// The same for the process environment, read when a command starts; a
// refused value is reported as "<subcommand>: ORVEX_ZUZA_RECONNECT_ATTEMPTS
// must be a whole number from 1 to 1000" and gives nullopt (exit 2).
std::optional<int> reconnectAttemptLimitOrReport(std::string_view subcommand);

// One connection, ready for the attach loop: hello sent, the takeover
// exchange done when `metadata` is not empty, attach sent with the size of
// the terminal on `termIn` / `termOut`.
Result<UniqueFd> clientHandshake(std::string_view sessionId, const PortableMetadata& metadata,
                                 int termIn = STDIN_FILENO, int termOut = STDOUT_FILENO);

// What an attachment runs against; the defaults are the real ones.
struct AttachSetup {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  int err = STDERR_FILENO;
  // Opens one connection (clientHandshake for the session, by default).
  std::function<Result<UniqueFd>()> handshake;
  // Markers to use; drawn from the random source when absent.
  std::optional<ReplayMarkers> markers;
  // The back-off schedule (reconnectDelayMs by default).
  std::function<int(int attempts)> reconnectDelay;
  // Attempts per reconnection series.
  int reconnectAttemptLimit = kReconnectAttemptLimit;
};

// The whole attachment; an exit code 0..255, or the error that ended it.
Result<int> runAttachment(AttachSetup setup);

// cmdAttach for a session on the process's own terminal, with the attempts
// per reconnection series the command read at its start.
Result<int> cmdAttach(std::string_view sessionId, const PortableMetadata& metadata, int reconnectAttemptLimit);

// The attach subcommand: cmdAttach without takeover metadata, once the
// environment's attempt limit is accepted.
Result<int> cmdAttachSession(std::string_view sessionId);

// How long leaving waits for a terminal to take the owed end marker.
inline constexpr int kLeavingWriteLimitMs = 1000;

// Writes all of `bytes` to `fd`, waiting while it would block (at most
// kLeavingWriteLimitMs each time); stops silently at the first failure.
void writeAllToFd(int fd, std::string_view bytes);

// Makes writes to vanished peers fail with EPIPE instead of ending the
// process (every client command calls it first).
void ignoreSigpipe();

}  // namespace orvex::zuza
