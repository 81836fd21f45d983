// The command line of orvex-divida. Exactly two forms:
//   orvex-divida --version
//   orvex-divida serve --installation-id <id> [--state-dir <path>]
//                [--acp-executable <absolute-path> [--acp-backend <backend-id>]]
// Arguments are exact, case-sensitive words; a value is the word after its
// name even when it starts with "--". Thread-safe, pure.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace orvex::divida {

inline constexpr std::string_view kVersionText = "orvex-divida v0.1.0\n";
inline constexpr std::string_view kUsageText =
    "usage: orvex-divida serve --installation-id <lowercase-uuid> [--state-dir <path>] "
    "[--acp-executable <absolute-path> [--acp-backend <backend-id>]]\n";
inline constexpr std::string_view kDefaultAcpBackend = "kiro-cli";
inline constexpr std::size_t kMaxAcpBackendLength = 64;
inline constexpr std::string_view kDefaultStateDirPrefix = ".orvex-divida/";

struct ServeOptions {
  std::string installationId;
  std::optional<std::string> stateDir;
  std::optional<std::string> acpExecutable;
  std::optional<std::string> acpBackend;  // "kiro-cli" when only the executable is given
};

struct VersionCommand {};

enum class CommandLineError {
  Usage,                  // print the usage text, exit 2
  InvalidInstallationId,  // "invalid server configuration: InvalidInstallationId", exit 2
};

using Command = std::variant<VersionCommand, ServeOptions>;

// `args` excludes the program name.
std::expected<Command, CommandLineError> parseCommandLine(std::span<const std::string_view> args);

// Resolves `value` against `workingDirectory` lexically, without looking at
// the file system: "." and empty components drop, ".." removes the component
// before it (and is dropped at the root). The result is absolute, with single
// slashes and no trailing slash (except the root itself).
std::string resolveStatePath(std::string_view workingDirectory, std::string_view value);

}  // namespace orvex::divida
