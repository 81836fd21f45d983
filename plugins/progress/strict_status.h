// The strict status tool: the stelko skill's gate-check script, run by
// node, is the only thing trusted to declare gates met (the ledgers alone
// make a gate at most checked). This finds node and the script, runs the
// script's status command for one scope with a hard time limit and a
// bounded output, reads its summary into three counts, and reconciles them
// with the ledger's gate items all or nothing: the counts are an aggregate,
// so checked gates become met only when the aggregate leaves no doubt which
// gates it counts.
//
// The environment is the collector's map (PATH and the tool's own
// variables are read from it); the child inherits the process environment
// unchanged. Blocking; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugins/progress/bounded_tool.h"
#include "plugins/progress/executable_search.h"
#include "plugins/progress/values.h"

namespace orvex::progress {

// The command's bounds: it has this long to end, then this long after
// being asked to terminate before it is killed; its output (both streams
// together) is cut and the child killed past the limit.
inline constexpr ToolBounds kStatusToolBounds{1'250, 250, 1'048'576};

inline constexpr const char* kStrictMismatchDiagnostic =
    "Strict aggregate cannot identify individual verified gates; checked details remain non-authoritative";

// STELKO_NODE when set (and nothing when it is not executable), otherwise
// node on PATH or in the usual places, paired with the gate-check script.
std::optional<StatusTool> resolveNode(const Environment& environment);

// STELKO_GATE_CHECK when set, otherwise the script where the skill is
// installed for the user; only a real regular file, never a link.
std::optional<StatusTool> resolveGateCheckScript(const Environment& environment, const std::filesystem::path& node);

using StatusRunFailure = ToolRunFailure;

// What went wrong, in words a person can act on: the plug-in's own message
// for its errors, a sentence for a runtime that could not be started.
std::string statusRunFailureDescription(const StatusRunFailure& failure);

// Runs `node checker --status --scope <scope> --root <root>` in the root.
// The exit status is not examined, only the summary. Only tests that must
// not depend on how fast node starts on a loaded machine change the bounds.
std::expected<GateTotals, StatusRunFailure> runStatusTool(const StatusTool& tool, const std::filesystem::path& root,
                                                          std::string_view scope,
                                                          const ToolBounds& bounds = kStatusToolBounds);

// The number after the first `label` in `line`: blanks and opening
// parentheses skipped, then a run of ASCII digits that fits in 64 bits.
std::optional<std::int64_t> integerAfter(std::string_view label, std::string_view line);

// The counts of the command's summary lines ("ALL MET (", "UNMET:",
// "HANDOFF REQUIRED:" at the start of a line).
std::optional<GateTotals> parseStrictStatus(std::string_view text);

struct ReconciledGates {
  std::vector<GateItem> items;
  std::optional<std::string> diagnostic;
};

ReconciledGates reconcileGateItemsWithStrictTotals(const std::vector<GateItem>& items, const GateTotals& strict,
                                                   std::int64_t ledgerTotal);

}  // namespace orvex::progress
