// The backend probe of the default agent backend, and the argument vector
// an ACP agent is started with. Before a "kiro-cli" agent is launched the
// daemon runs the executable three times (its version, its ACP help, its
// login state) with the very environment the agent will get, and decides
// from the exit statuses and texts whether the backend may be used. A
// negative verdict is a result, not an error; the caller refuses the start.
//
// Called on the serve loop's thread under the state lock; the runs are
// sequential and each blocks for at most kProbeRunTimeLimitMs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "divida/base/error.h"
#include "divida/runtime/child_environment.h"
#include "divida/runtime/child_run.h"

namespace orvex::divida {

inline constexpr std::string_view kKiroBackendId = "kiro-cli";
// Bounds of one probe run.
inline constexpr std::size_t kProbeOutputLimit = 65536;
inline constexpr std::uint64_t kProbeRunTimeLimitMs = 15000;
// Bounds of the probe's and the argument vector's inputs.
inline constexpr std::size_t kMaxAgentExecutableBytes = 4096;
inline constexpr std::size_t kMaxProbeAccountBytes = 256;
// The version reported when the version run did not succeed.
inline constexpr std::string_view kUnknownBackendVersion = "unknown";

struct KiroProbeResult {
  std::string version;  // trimmed version output, or "unknown"
  std::string backendId{kKiroBackendId};
  bool verdict = false;  // the backend may be used
  bool acpSupported = false;
  bool agentOptionAdvertised = false;  // recorded only
  bool loggedIn = false;
  bool notReportedLoggedOut = false;
  bool accountPresent = false;
  bool operator==(const KiroProbeResult&) const = default;
};

// Probes `executable` with ["--version"], ["acp", "--help"] and ["whoami"],
// in that order, each under `environment`. `accountIdentifier`, when given,
// must occur in the login text as a whole word. InvalidRuntimeValue when the
// executable is not 1..4096 bytes without NUL or a given account not 1..256
// bytes without NUL; the error of a run (cannot start, too much output, too
// slow) is returned as it is, and ends the probe.
Result<KiroProbeResult> probeKiroCli(ChildRunner& runner, std::string_view executable,
                                     const ChildEnvironment& environment,
                                     std::optional<std::string_view> accountIdentifier);

// True when `word` (not empty) occurs in `text` with neither neighbour an
// ASCII letter, digit, "-", "." or "_" (the ends of the text count as
// boundaries).
bool containsWholeWord(std::string_view text, std::string_view word);

// [executable, "acp"]; InvalidRuntimeValue unless the executable is 1..4096
// bytes without NUL.
Result<std::vector<std::string>> buildAcpArgv(std::string_view executable);

}  // namespace orvex::divida
