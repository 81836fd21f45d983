/*
 * Formats each keeper log line and hands it to logLine: most under the Keeper scope,
 * master-descriptor and controlling-terminal lines under Pty, and the final keeper.run failure
 * under Default. Messages are built from decimal numbers, error names and hex event masks. The
 * tests match these texts literally, for example "info(keeper): client handshake timed out fd=",
 * so any change in wording shows there.
 */
#include "zuza/keeper/keeper_log.h"

#include <string>

#include "zuza/core/decimal.h"
#include "zuza/core/log.h"

namespace orvex::zuza::keeperlog {
namespace {

// Every number goes through a signed 64-bit decimal; the size_t counts are cast to int64_t by
// their callers.
std::string num(int64_t value) { return formatDecimal(value); }
std::string name(Error error) { return std::string(errorName(error)); }

// Keeper-scope lines appear in the log with a "(keeper)" suffix on the level, as in
// "warning(keeper): ...".
void keeper(LogLevel level, const std::string& message) { logLine(level, LogScope::Keeper, message); }
void pty(LogLevel level, const std::string& message) { logLine(level, LogScope::Pty, message); }

}  // namespace

void masterFlagsReadFailed(Error error) {
  pty(LogLevel::Warning, "error getting flags for master fd err=error." + name(error));
}

void masterCloexecFailed(Error error) {
  pty(LogLevel::Warning, "error setting CLOEXEC on master fd err=error." + name(error));
}

void logControllingTerminalFailed(int err) {
  pty(LogLevel::Error, "error setting controlling terminal errno=" + errnoText(err));
}

void logShellExecFailed(int shellPid, std::string_view reason) {
  keeper(LogLevel::Error, "shell exec failed pid=" + num(shellPid) + " reason=" + std::string(reason));
}

void logShellExecTimedOut(int shellPid) { keeper(LogLevel::Error, "shell exec timed out pid=" + num(shellPid)); }

void listening(std::string_view sessionId, int shellPid, std::string_view socketPath) {
  keeper(LogLevel::Info, "keeper listening session=" + std::string(sessionId) + " pid=" + num(shellPid) +
                             " sock=" + std::string(socketPath));
}

// The reason is fixed: no errno is passed in, so every rejected socket setup logs
// SocketConfigurationFailed.
void rejectingSocketSetup() {
  keeper(LogLevel::Warning, "rejecting client; socket setup failed: " + name(Error::SocketConfigurationFailed));
}

void rejectingAtMaxClients(size_t maxClients) {
  keeper(LogLevel::Warning, "rejecting client; at max_clients=" + num(static_cast<int64_t>(maxClients)));
}

void clientAttached(int fd) { keeper(LogLevel::Info, "client attached fd=" + num(fd)); }

void clientOutputFailed(int fd, Error error) {
  keeper(LogLevel::Info, "client output failed fd=" + num(fd) + " err=" + name(error));
}

// The mask is written in hex after "0x". For example, POLLIN|POLLHUP shows as 11, which the probe
// test expects.
void clientDropped(int fd, Error error, unsigned revents, size_t clients) {
  keeper(LogLevel::Info, "client dropped fd=" + num(fd) + " err=" + name(error) + " revents=0x" + hexMask(revents) +
                             " clients=" + num(static_cast<int64_t>(clients)));
}

void clientDroppedPoll(int fd, unsigned revents, size_t clients) {
  keeper(LogLevel::Info, "client dropped fd=" + num(fd) + " poll revents=0x" + hexMask(revents) +
                             " clients=" + num(static_cast<int64_t>(clients)));
}

void protocolMismatch(unsigned clientVersion, unsigned keeperVersion) {
  keeper(LogLevel::Warning,
         "client proto v" + num(clientVersion) + " != keeper v" + num(keeperVersion) + "; rejecting");
}

void metadataUpdateFailed(Error error) {
  keeper(LogLevel::Warning, "failed to update session metadata: " + name(error));
}

// The name is fixed: every failed size change logs IoctlFailed, whatever errno the ioctl set.
void logSetSizeFailed() { keeper(LogLevel::Warning, "setSize failed: " + name(Error::IoctlFailed)); }

void clientOutputQueueFull(int fd, Error error) {
  keeper(LogLevel::Info, "client output queue full fd=" + num(fd) + " err=" + name(error));
}

void handshakeTimedOut(int fd) { keeper(LogLevel::Info, "client handshake timed out fd=" + num(fd)); }

void logSignalGroupFailed(Error error) { keeper(LogLevel::Warning, "failed to signal shell group: " + name(error)); }

void signalLeaderFailed(Error error) { keeper(LogLevel::Warning, "failed to signal shell leader: " + name(error)); }

void exitStatusQueueFailed(int fd, Error error) {
  keeper(LogLevel::Warning, "failed to queue exit status fd=" + num(fd) + ": " + name(error));
}

void finalFlushFailed(Error error) { keeper(LogLevel::Warning, "final client flush failed: " + name(error)); }

// The Default scope gives a bare "error: " prefix, as in "error: keeper.run failed:
// ShellExecFailed".
void logKeeperRunFailed(Error error) { logLine(LogLevel::Error, LogScope::Default, "keeper.run failed: " + name(error)); }

}  // namespace orvex::zuza::keeperlog
