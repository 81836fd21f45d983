// The keeper's log lines, one writer per line of its catalogue, so that the
// exact texts live in one place. They go to standard error (the session's
// log file once the keeper has started). Thread-safe as logLine is.
#pragma once

#include <cstdint>
#include <string_view>

#include "zuza/core/error.h"

namespace orvex::zuza::keeperlog {

void masterFlagsReadFailed(Error error);
void masterCloexecFailed(Error error);
void logControllingTerminalFailed(int err);
void logShellExecFailed(int shellPid, std::string_view reason);
void logShellExecTimedOut(int shellPid);
void listening(std::string_view sessionId, int shellPid, std::string_view socketPath);
void rejectingSocketSetup();
void rejectingAtMaxClients(size_t maxClients);
void clientAttached(int fd);
void clientOutputFailed(int fd, Error error);
void clientDropped(int fd, Error error, unsigned revents, size_t clients);
void clientDroppedPoll(int fd, unsigned revents, size_t clients);
void protocolMismatch(unsigned clientVersion, unsigned keeperVersion);
void metadataUpdateFailed(Error error);
void logSetSizeFailed();
void clientOutputQueueFull(int fd, Error error);
void handshakeTimedOut(int fd);
void logSignalGroupFailed(Error error);
void signalLeaderFailed(Error error);
void exitStatusQueueFailed(int fd, Error error);
void finalFlushFailed(Error error);
void logKeeperRunFailed(Error error);

}  // namespace orvex::zuza::keeperlog
