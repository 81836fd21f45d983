/*
 * Finds the node runtime and the gate-check script from the collector's environment, runs the
 * script's status command under time and output bounds, and reads its output into GateTotals.
 * resolveNode hands its node to resolveGateCheckScript, and the StatusTool they build feeds
 * runStatusTool. runStatusTool rejects non-UTF-8 output and passes the text to parseStrictStatus,
 * whose numbers come from integerAfter. reconcileGateItemsWithStrictTotals then compares those
 * totals with the ledger's items and turns checked gates into met only on an exact match.
 */
#include "plugins/progress/strict_status.h"

#include <unistd.h>

#include <limits>

#include "common/posix/account_home.h"
#include "common/utf8.h"
#include "plugins/kit/unicode_text.h"
#include "plugins/progress/pipeline_lines.h"
#include "plugins/progress/resource_checks.h"

namespace orvex::progress {

namespace {

namespace fs = std::filesystem;

// Headings are matched only at the start of a line; kAllMet ends in "(" so the count follows it
// directly.
constexpr std::string_view kAllMet = "ALL MET (";
constexpr std::string_view kUnmet = "UNMET:";
constexpr std::string_view kHandoff = "HANDOFF REQUIRED:";
constexpr std::string_view kScriptInSkill = "/skills/stelko/scripts/gate-check.mjs";

// Returns a pointer so an unset variable can be told apart from one set to an empty string.
const std::string* lookUp(const Environment& environment, const std::string& name) {
  const auto found = environment.find(name);
  return found == environment.end() ? nullptr : &found->second;
}

// The user's home folder as the collector's environment gives it: its HOME
// when that is an absolute path (a user who moved their home keeps the
// skill there), else the account's home directory.
std::string homeFolder(const Environment& environment) {
  const std::string* home = lookUp(environment, "HOME");
  // An empty string when no home is known.
  return userHomeFolder(home != nullptr ? std::optional<std::string_view>(*home) : std::nullopt).value_or("");
}

}  // namespace

std::optional<StatusTool> resolveNode(const Environment& environment) {
  // When STELKO_NODE is set, only that path is considered: a non-executable value means no tool,
  // never a PATH search.
  if (const std::string* chosen = lookUp(environment, "STELKO_NODE")) {
    // A chosen runtime is never second-guessed by a search.
    if (!isExecutableFile(*chosen)) return std::nullopt;
    return resolveGateCheckScript(environment, *chosen);
  }
  // Searches PATH and then the fixed places; a directory or a non-executable file named node is
  // passed over.
  const std::optional<fs::path> node =
      findExecutable(environment, {"node"},
                     {"/opt/homebrew/bin/node", "/usr/local/bin/node", homeFolder(environment) + "/.toolbox/bin/node"});
  if (!node) return std::nullopt;
  return resolveGateCheckScript(environment, *node);
}

std::optional<StatusTool> resolveGateCheckScript(const Environment& environment, const fs::path& node) {
  // Order of candidates: STELKO_GATE_CHECK alone when set, otherwise CODEX_HOME's skill, then
  // HOME's .codex, then HOME's .agents. The first real regular file wins, and a set but missing
  // STELKO_GATE_CHECK gives no tool.
  std::vector<fs::path> candidates;
  if (const std::string* chosen = lookUp(environment, "STELKO_GATE_CHECK")) {
    candidates.emplace_back(*chosen);
  } else {
    if (const std::string* codexHome = lookUp(environment, "CODEX_HOME")) {
      candidates.emplace_back(*codexHome + std::string(kScriptInSkill));
    }
    const std::string home = homeFolder(environment);
    candidates.emplace_back(home + "/.codex" + std::string(kScriptInSkill));
    candidates.emplace_back(home + "/.agents" + std::string(kScriptInSkill));
  }
  for (const fs::path& candidate : candidates) {
    if (isRealResource(candidate, ResourceKind::RegularFile)) return StatusTool{node, candidate};
  }
  return std::nullopt;
}

std::expected<GateTotals, StatusRunFailure> runStatusTool(const StatusTool& tool, const fs::path& root,
                                                          std::string_view scope, const ToolBounds& bounds) {
  // The scope is one argument of its own, so a folder named like an option
  // cannot steer the script.
  const auto result = runBoundedTool(
      {tool.node.string(), tool.checker.string(), "--status", "--scope", std::string(scope), "--root", root.string()},
      root, bounds);
  // Child failures such as a failed start, a timeout or oversized output pass through unchanged.
  if (!result) return std::unexpected(result.error());
  // Output that is not UTF-8 and output with no readable summary both count as a malformed
  // response.
  if (!isValidUtf8(result->output)) return std::unexpected(ProgressError{ProgressErrorKind::MalformedResponse, {}});
  const std::optional<GateTotals> totals = parseStrictStatus(result->output);
  if (!totals) return std::unexpected(ProgressError{ProgressErrorKind::MalformedResponse, {}});
  return *totals;
}

std::string statusRunFailureDescription(const StatusRunFailure& failure) {
  if (const auto* error = std::get_if<ProgressError>(&failure)) return error->message();
  switch (std::get<ChildError>(failure)) {
    case ChildError::InvalidArguments:
      return "The Stelko status command could not be given its arguments.";
    case ChildError::NotFound:
    case ChildError::ExecFailed:
      return "The Stelko status runtime could not be started.";
    case ChildError::ResourceFailure:
      return "The system refused the Stelko status command a process or pipe.";
    // Uses the same message as the plug-in's own checker timeout.
    case ChildError::TimedOut:
      return ProgressError{ProgressErrorKind::CheckerTimedOut, {}}.message();
    case ChildError::WaitFailed:
      return "The Stelko status command could not be waited for.";
  }
  // Reached only for a value outside the listed enumerators.
  return "The Stelko status command failed.";
}

std::optional<std::int64_t> integerAfter(std::string_view label, std::string_view line) {
  const std::size_t found = line.find(label);
  if (found == std::string_view::npos) return std::nullopt;
  // Blanks and opening parentheses are skipped in any mix, so "abandoned: ((( 12)" gives 12.
  std::string_view rest = line.substr(found + label.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '(')) rest.remove_prefix(1);
  // The run takes every numeric character, so "3\u00b2" is no number
  // rather than 3.
  std::size_t end = 0;
  bool ascii = true;
  while (end < rest.size()) {
    std::size_t next = end;
    // Decodes one scalar at a time; nextScalar moves `next` past it.
    const char32_t c = plugins::nextScalar(rest, next);
    if (!plugins::isNumeric(c)) break;
    ascii = ascii && c >= U'0' && c <= U'9';
    end = next;
  }
  // An empty run or a run containing any non-ASCII numeric scalar, such as "7²", gives no number
  // rather than a prefix.
  if (end == 0 || !ascii) return std::nullopt;
  std::int64_t value = 0;
  for (char c : rest.substr(0, end)) {
    const int digit = c - '0';
    // Rejects before overflowing: value * 10 + digit fits only while value <= (max - digit) / 10.
    // So 9223372036854775807 is accepted and 9223372036854775808 is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<GateTotals> parseStrictStatus(std::string_view text) {
  // Blank lines are dropped; CR is not a line end, so a CR LF output is one long line.
  const std::vector<std::string_view> lines = pipelineLines(text, EmptyLines::Drop);
  std::int64_t handoff = 0;
  // The first ALL MET line, or the first UNMET line with both counts, decides the result. A
  // HANDOFF line seen earlier fills the abandoned count when the summary gives none. For example,
  // "HANDOFF REQUIRED: 2" then "UNMET: 3 (met: 4)" gives {4, 3, 2}.
  for (std::string_view line : lines) {
    if (line.starts_with(kHandoff)) {
      // A later HANDOFF line overwrites the count.
      if (const auto count = integerAfter(kHandoff, line)) handoff = *count;
    } else if (line.starts_with(kAllMet)) {
      if (const auto met = integerAfter(kAllMet, line)) return GateTotals{*met, 0, handoff};
    } else if (line.starts_with(kUnmet)) {
      const auto unmet = integerAfter(kUnmet, line);
      const auto met = integerAfter("(met:", line);
      // An UNMET line without "(met:" is passed over and scanning continues.
      if (unmet && met) return GateTotals{*met, *unmet, integerAfter("abandoned:", line).value_or(handoff)};
    }
  }
  // The fallback runs only when no summary line was found and the handoff count is at least 1. It
  // reads the first HANDOFF line, which must carry "(met:"; a missing "unmet:" counts as 0, so
  // "HANDOFF REQUIRED: 1 (met: 5)" gives {5, 0, 1}.
  if (handoff < 1) return std::nullopt;
  for (std::string_view line : lines) {
    if (!line.starts_with(kHandoff)) continue;
    const auto met = integerAfter("(met:", line);
    if (!met) return std::nullopt;
    return GateTotals{*met, integerAfter("unmet:", line).value_or(0), handoff};
  }
  return std::nullopt;
}

ReconciledGates reconcileGateItemsWithStrictTotals(const std::vector<GateItem>& items, const GateTotals& strict,
                                                   std::int64_t ledgerTotal) {
  std::int64_t checked = 0;
  std::int64_t abandoned = 0;
  for (const GateItem& item : items) {
    if (item.state == GateState::Checked) ++checked;
    if (item.state == GateState::Abandoned) ++abandoned;
  }
  const auto count = static_cast<std::int64_t>(items.size());
  // Every equality must hold, and any state other than Checked or Abandoned counts as unmet. For
  // example, two Checked, one Unmet and one Abandoned item with totals {2, 1, 1} and a ledger
  // total of 4 satisfy 4 == 4, 2 + 1 + 1 == 4, 2 == 2, 1 == 1 and 4 - 2 - 1 == 1. No items with
  // zero totals also match.
  const bool matches = count == ledgerTotal && strict.met + strict.unmet + strict.abandoned == ledgerTotal &&
                       checked == strict.met && abandoned == strict.abandoned &&
                       count - checked - abandoned == strict.unmet;
  // On a mismatch the items come back unchanged, with the diagnostic.
  if (!matches) return {items, std::string(kStrictMismatchDiagnostic)};
  ReconciledGates out{items, std::nullopt};
  for (GateItem& item : out.items) {
    // Only Checked items change; every other state is kept as it was.
    if (item.state == GateState::Checked) item.state = GateState::Met;
  }
  return out;
}

}  // namespace orvex::progress
