// The state of a running keeper and the client operations its loop calls.
// Internal to the keeper; one instance, used by the keeper's one thread.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "zuza/core/error.h"
#include "zuza/core/fd.h"
#include "zuza/core/frame.h"
#include "zuza/keeper/byte_queue.h"
#include "zuza/keeper/keeper_config.h"
#include "zuza/keeper/replay_ring.h"

namespace orvex::zuza {

inline constexpr size_t kMaxClients = 32;
inline constexpr int64_t kHandshakeDeadlineMs = 2000;
// One frame header plus the largest client payload.
inline constexpr size_t kClientReadBufferSize = kFrameHeaderSize + kMaxClientPayload;
inline constexpr int kClientSendBuffer = 65536;
inline constexpr int64_t kFinalFlushMs = 1000;
inline constexpr int kFinalFlushPollMs = 100;

struct ClientSlot {
  int64_t accepted_at = 0;
  size_t read_start = 0;
  size_t read_end = 0;
  std::array<uint8_t, kClientReadBufferSize> read_buffer{};
  OutputQueue queue;
  UniqueFd fd;
  bool attached = false;
  bool dropping = false;  // marked during a pass, removed after it
};

enum class ShutdownMode { None, Graceful, Forced };

struct Keeper {
  KeeperConfig config;
  std::string socketPath;
  UniqueFd lock;
  UniqueFd listener;
  UniqueFd master;
  UniqueFd execPipe;
  pid_t shellPid = -1;
  UniqueFd selfRead;
  UniqueFd selfWrite;
  ReplayRing ring;
  PendingInput input;
  // A fixed table of records used from the front; removal moves the last
  // record in use into the freed place.
  std::unique_ptr<std::array<ClientSlot, kMaxClients>> clients = std::make_unique<std::array<ClientSlot, kMaxClients>>();
  size_t clientCount = 0;
  ShutdownMode shutdown = ShutdownMode::None;
  bool terminating = false;
  // When and how the shell was last signalled while terminating (-1: never).
  int64_t lastTerminateSignalMs = -1;
  ShutdownMode lastTerminateSignal = ShutdownMode::None;
  bool reaped = false;
  int exitCode = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
  int64_t startedAt = 0;
  int64_t lastAttachedAt = 0;
  pid_t keeperPid = 0;

  ClientSlot& client(size_t i) { return (*clients)[i]; }
};

int64_t monotonicMs();
int64_t wallSeconds();

// Writes the session metadata with the keeper's current values.
Result<void> writeKeeperMeta(Keeper& k);

// Client operations (keeper_clients.cpp).
// Accepts one connection. Returns false when the pass should end here.
Result<bool> acceptClient(Keeper& k);
short clientPollEvents(const ClientSlot& c);
void serveClient(Keeper& k, size_t index, short revents);
void removeDroppedClients(Keeper& k);
void closeClient(Keeper& k, size_t index);
void fanOut(Keeper& k, std::span<const uint8_t> bytes);
void dropExpiredHandshakes(Keeper& k, int64_t now);
// Poll timeout for the earliest handshake deadline; -1 when none.
int handshakeTimeout(const Keeper& k, int64_t now);
void deliverExitAndFlush(Keeper& k);
void closeAllClients(Keeper& k);

}  // namespace orvex::zuza
