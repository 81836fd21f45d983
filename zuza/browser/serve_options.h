// The command line of `serve`: one directory and a few options, each at
// most once, matched exactly. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "zuza/core/error.h"

namespace orvex::zuza::browser {

inline constexpr std::uint64_t kMaxPort = 65535;
inline constexpr std::uint64_t kMaxIdleTimeoutSeconds = 4294967295;

struct ServeOptions {
  std::string directory;
  std::uint16_t port = 0;              // 0: the system chooses
  std::uint32_t idleTimeoutSeconds = 0;  // 0: none
  bool browser = false;                // accepted; changes nothing
  bool browseMode = false;
};

// MissingDirectory, DuplicateOption, MissingOptionValue, InvalidOptionValue,
// UnknownOption or InvalidDirectory for a command line that is not valid.
// A `--dir` option and its value are accepted and ignored.
Result<ServeOptions> parseServeOptions(std::span<const std::string> args);

}  // namespace orvex::zuza::browser
