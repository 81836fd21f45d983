/*
 * Turns the argument words after the program name into either a version request or serve options,
 * and resolves a state directory path without touching the file system. parseCommandLine checks
 * the overall shape first. It then reads name/value pairs left to right against the option table,
 * checking each value as it is read, and finally checks how the options combine. resolveStatePath
 * splits the working directory and the value into components on one shared stack and joins them
 * back with single slashes.
 */
#include "divida/daemon/command_line.h"

#include <array>
#include <vector>

#include "common/uuid.h"

namespace orvex::divida {
namespace {

enum class Option { InstallationId, StateDir, AcpExecutable, AcpBackend };

// Each entry's position here is also its index into the seen flags of parseCommandLine, which is
// how a repeated name is caught.
constexpr std::array<std::pair<std::string_view, Option>, 4> kOptions = {{
    {"--installation-id", Option::InstallationId},
    {"--state-dir", Option::StateDir},
    {"--acp-executable", Option::AcpExecutable},
    {"--acp-backend", Option::AcpBackend},
}};

// Accepts 1 to kMaxAcpBackendLength ASCII letters, digits, '.', '_' or '-'; for example "a.b_c-D9"
// passes, while "a/b" and "a b" fail.
bool isBackendId(std::string_view v) {
  if (v.empty() || v.size() > kMaxAcpBackendLength) return false;
  for (char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::expected<Command, CommandLineError> parseCommandLine(std::span<const std::string_view> args) {
  if (args.size() == 1) {
    if (args[0] == "--version") return VersionCommand{};
    return std::unexpected(CommandLineError::Usage);
  }
  // After "serve" the words come in name/value pairs, so a valid count is odd and at least 3; an
  // even count means some name lacks its value.
  if (args.size() < 3 || args.size() % 2 == 0 || args[0] != "serve") {
    return std::unexpected(CommandLineError::Usage);
  }
  ServeOptions options;
  bool seen[kOptions.size()] = {};
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    const std::string_view name = args[i];
    const std::string_view value = args[i + 1];
    if (value.empty()) return std::unexpected(CommandLineError::Usage);
    std::size_t index = kOptions.size();
    for (std::size_t k = 0; k < kOptions.size(); ++k) {
      // Option names are distinct, so at most one entry matches; index stays at kOptions.size()
      // when none does.
      if (kOptions[k].first == name) index = k;
    }
    if (index == kOptions.size() || seen[index]) return std::unexpected(CommandLineError::Usage);
    seen[index] = true;
    switch (kOptions[index].second) {
      case Option::InstallationId:
        // Reported at once, even when later pairs hold other errors.
        if (!isUuid(value)) return std::unexpected(CommandLineError::InvalidInstallationId);
        options.installationId = std::string(value);
        break;
      case Option::StateDir:
        options.stateDir = std::string(value);
        break;
      case Option::AcpExecutable:
        // front() has a character to read because empty values were refused above; a leading '/'
        // is the only absolute-path check made.
        if (value.front() != '/') return std::unexpected(CommandLineError::Usage);
        options.acpExecutable = std::string(value);
        break;
      case Option::AcpBackend:
        if (!isBackendId(value)) return std::unexpected(CommandLineError::Usage);
        options.acpBackend = std::string(value);
        break;
    }
  }
  // The installation id is required but may come in any position, so it is checked only after
  // every pair is read.
  if (options.installationId.empty()) return std::unexpected(CommandLineError::Usage);
  if (options.acpBackend && !options.acpExecutable) return std::unexpected(CommandLineError::Usage);
  // The default backend fills in only when the executable is given alone; a backend without an
  // executable was refused on the line above.
  if (options.acpExecutable && !options.acpBackend) options.acpBackend = std::string(kDefaultAcpBackend);
  return options;
}

std::string resolveStatePath(std::string_view workingDirectory, std::string_view value) {
  std::vector<std::string_view> parts;
  // Consumes path one '/'-separated component at a time onto parts; ".." pops the previous
  // component and is dropped on an empty stack, so "/srv/deep" then "../../../.." leaves nothing
  // and yields "/".
  auto take = [&](std::string_view path) {
    while (!path.empty()) {
      const auto slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
  };
  // An empty or relative value builds on the working directory's components; an absolute value
  // starts from the root.
  if (value.empty() || value.front() != '/') take(workingDirectory);
  take(value);
  if (parts.empty()) return "/";
  std::string out;
  for (auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out;
}

}  // namespace orvex::divida
