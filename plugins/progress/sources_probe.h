// stelko-sources-probe: a developer's window on the progress sources, not a
// part of the plug-in. Each command runs one reader (or the whole
// collector) on the paths it is given and prints the result as one line of
// canonical JSON (keys sorted, slashes unescaped), so a reader's output can
// be looked at and compared without the panel in between.
//
//   ledgers DIR                  the gate snapshot of DIR's ledgers, or null
//   plan FILE | dispatch FILE | status-log FILE
//   strict --root ROOT --scope SCOPE
//                                the strict status tool's counts, or its error
//   scope ROOT FOLDER            one scope folder, with the coverage issues
//   inventory ROOT [SESSION...]  one root's scopes, with the coverage issues
//   collect                      a collection over the JSON array of host
//                                workspace records read from standard input
//   snapshot ROOT                ROOT and its git worktrees, as the plug-in's
//                                snapshot mode reads them
//
// The collector's environment is the process's own. Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "common/json/value.h"
#include "plugins/progress/status_log.h"
#include "plugins/progress/values.h"

namespace orvex::progress {

// RFC 3339 in UTC, with the fraction of a second only when there is one.
std::string dateText(Date date);

json::Value gateSnapshotJson(const GateSnapshot& snapshot);
json::Value planSnapshotJson(const PlanSnapshot& snapshot);
json::Value dispatchSnapshotJson(const DispatchSnapshot& snapshot);
json::Value statusLogJson(const StatusLogEvents& events);
json::Value scopeProgressJson(const ScopeProgress& scope);
// The issues a box kept, in the order recorded; the box's counts go beside
// them as "coverageCount" (every issue) and "coverageOmitted".
json::Value coverageIssuesJson(const CoverageBox& issues);
json::Value collectionSnapshotJson(const CollectionSnapshot& snapshot);

struct ProbeRun {
  int exitStatus = 0;
  std::string output;  // standard output: one JSON line, or nothing
  std::string errors;  // standard error: the usage or what went wrong
};

// Runs one command; `input` is standard input (read by collect only).
ProbeRun runSourcesProbe(const std::vector<std::string>& arguments, const std::string& input);

}  // namespace orvex::progress
