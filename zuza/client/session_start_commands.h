// The commands that bring a keeper into being:
//   ensure <id> [options]  attach to the live keeper of <id>, or start one
//                          bound to exactly that id and attach (idempotent);
//   new [options]          start a keeper for a fresh random id, print it;
//   connect [--cols N] [--rows R]
//                          run `new` as a child, print a banner, attach.
// ensure and new export ORVEX_SHELL_ID before a keeper starts, so the shell
// sees its own session id. ensure and connect check the reconnection
// attempt limit the environment sets before they start anything.
//
// Thread-compatible: each changes the process environment and forks; call
// from the main thread of a single-threaded command.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "zuza/core/error.h"

namespace orvex::zuza {

// Bytes of the child `new`'s output that connect reads at most.
inline constexpr std::size_t kConnectChildOutputLimit = 64;
// Exit code of ensure when the portable takeover metadata is refused.
inline constexpr int kExitTakeoverRefused = 3;

// 16 random bytes as 32 lowercase hexadecimal characters.
Result<std::string> randomSessionId();

// The line connect prints before attaching.
std::string connectBanner(std::string_view sessionId);

Result<int> cmdEnsure(std::span<const std::string> args);
Result<int> cmdNew(std::span<const std::string> args);
Result<int> cmdConnect(std::span<const std::string> args);

}  // namespace orvex::zuza
