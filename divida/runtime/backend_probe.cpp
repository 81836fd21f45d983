/*
 * Probes a backend by running its executable three times as separate children (version, ACP help,
 * login state) and turns their exit statuses and texts into a KiroProbeResult whose verdict needs
 * all checks to pass. Each run goes through probeRun, which bounds output and time through the
 * runner, and any run error aborts the probe before later runs start. A failed or odd-looking run
 * is not an error and only clears flags. The same executable bound also guards buildAcpArgv.
 */
#include "divida/runtime/backend_probe.h"

#include <initializer_list>

#include "divida/records/record_validators.h"

namespace orvex::divida {

namespace {

// Matched by plain case-sensitive search; the help text must contain it for ACP support.
inline constexpr std::string_view kAcpProtocolMarker = "Agent Client Protocol";
inline constexpr std::string_view kAgentOptionMarker = "--agent";
// Text containing this capitalised form skips the login block, leaving every login field false;
// the lowercase phrase below only clears notReportedLoggedOut, which still forces loggedIn and
// accountPresent false.
inline constexpr std::string_view kLoggedOutMarker = "Not logged in";
inline constexpr std::string_view kLoggedOutPhrase = "not logged in";

// Empty text fails, and the size bound is inclusive.
bool boundedWithoutNul(std::string_view text, std::size_t maximum) {
  return !text.empty() && text.size() <= maximum && text.find('\0') == std::string_view::npos;
}

bool succeeded(const CollectedRun& run) { return run.exitedNormally && run.exitStatus == 0; }

// A run's text: its standard output, or its standard error when it printed
// nothing on standard output.
std::string_view runText(const CollectedRun& run) {
  return run.standardOutput.empty() ? std::string_view(run.standardError) : std::string_view(run.standardOutput);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

Result<CollectedRun> probeRun(ChildRunner& runner, std::string_view executable,
                              std::initializer_list<std::string_view> arguments, const ChildEnvironment& environment) {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.emplace_back(executable);
  for (std::string_view argument : arguments) argv.emplace_back(argument);
  // The executable itself becomes argv[0], ahead of the given arguments.
  return runner.runAndCollect(argv, environment, kProbeOutputLimit, kProbeRunTimeLimitMs);
}

}  // namespace

bool containsWholeWord(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  // The search restarts one byte past each hit, so overlapping occurrences are tried: "ab" in "xab
  // ab" fails at 1 (preceded by 'x'), then matches at 4 (space before, text end after).
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    const bool openBefore = at == 0 || !isWordByte(text[at - 1]);
    const bool openAfter = end == text.size() || !isWordByte(text[end]);
    if (openBefore && openAfter) return true;
  }
  return false;
}

Result<KiroProbeResult> probeKiroCli(ChildRunner& runner, std::string_view executable,
                                     const ChildEnvironment& environment,
                                     std::optional<std::string_view> accountIdentifier) {
  if (!boundedWithoutNul(executable, kMaxAgentExecutableBytes)) return fail(Error::InvalidRuntimeValue);
  if (accountIdentifier && !boundedWithoutNul(*accountIdentifier, kMaxProbeAccountBytes)) {
    return fail(Error::InvalidRuntimeValue);
  }
  KiroProbeResult result;

  auto versionRun = probeRun(runner, executable, {"--version"}, environment);
  if (!versionRun) return fail(versionRun.error());
  // Only standard output counts for the version; text on standard error alone leaves it "unknown".
  const bool versionOk = succeeded(*versionRun) && !versionRun->standardOutput.empty();

  auto helpRun = probeRun(runner, executable, {"acp", "--help"}, environment);
  if (!helpRun) return fail(helpRun.error());
  const std::string_view helpText = runText(*helpRun);
  result.acpSupported = succeeded(*helpRun) && contains(helpText, kAcpProtocolMarker);
  // Recorded from whichever stream runText chose, whatever the exit status.
  result.agentOptionAdvertised = contains(helpText, kAgentOptionMarker);

  auto loginRun = probeRun(runner, executable, {"whoami"}, environment);
  if (!loginRun) return fail(loginRun.error());
  // Whitespace-only output trims to empty and leaves the login fields false.
  const std::string_view loginText = trimAsciiWhitespace(runText(*loginRun));
  if (!loginText.empty() && !contains(loginText, kLoggedOutMarker)) {
    result.notReportedLoggedOut = !contains(loginText, kLoggedOutPhrase);
    result.loggedIn = succeeded(*loginRun) && result.notReportedLoggedOut;
    // Without an account to look for, accountPresent simply mirrors loggedIn so it cannot block
    // the verdict.
    result.accountPresent =
        accountIdentifier ? result.loggedIn && containsWholeWord(loginText, *accountIdentifier) : result.loggedIn;
  }

  result.version = versionOk ? std::string(trimAsciiWhitespace(versionRun->standardOutput))
                             : std::string(kUnknownBackendVersion);
  result.verdict = versionOk && result.acpSupported && result.loggedIn && result.accountPresent;
  return result;
}

Result<std::vector<std::string>> buildAcpArgv(std::string_view executable) {
  if (!boundedWithoutNul(executable, kMaxAgentExecutableBytes)) return fail(Error::InvalidRuntimeValue);
  return std::vector<std::string>{std::string(executable), std::string("acp")};
}

}  // namespace orvex::divida
