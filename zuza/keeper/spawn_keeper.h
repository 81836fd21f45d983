// Starting a session's keeper from a command: the terminal environment
// fix-up, a ready pipe, a double fork into a new session, the program
// re-executed as `--keeper-exec` with twelve arguments, and a wait of at
// most 5000 ms for the keeper's one-byte ready report.
//
// Thread-safety: changes the process environment and forks; call from the
// main thread of a single-threaded command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zuza/core/error.h"

namespace orvex::zuza {

inline constexpr int kKeeperReadyTimeoutMs = 5000;

struct SpawnOptions {
  std::string cmd;
  std::string cwd;
  std::string workspace_id;
  std::string replica_id;
  std::optional<uint64_t> lease_generation;
  std::string migration_id;
  std::string agent_kind;
  std::string adapter_id;
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// Starts a keeper for `sessionId` (already checked). Returns true when it
// reported ready ("R"), false when it reported a failure or closed the pipe
// without a byte; KeeperStartupTimeout (its process group killed) when
// nothing came within 5000 ms.
Result<bool> spawnKeeper(std::string_view sessionId, const SpawnOptions& options);

// The same with an explicit program to execute in place of this one (the
// program must accept `--keeper-exec`); spawnKeeper passes /proc/self/exe.
Result<bool> spawnKeeperProgram(const std::string& program, std::string_view sessionId,
                                const SpawnOptions& options);

}  // namespace orvex::zuza
