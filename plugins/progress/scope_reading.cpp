// One scope folder condensed into what the panel shows of it: the strict
// status tool's counts when it answers, else the ledgers' own; the plan,
// the dispatch record and the status log; and every part that could not be
// read, as a diagnostic of the scope or an issue of the collection.
#include <algorithm>
#include <utility>
#include <variant>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/collector.h"
#include "plugins/progress/diagnostic_selection.h"
#include "plugins/progress/dispatch_record.h"
#include "plugins/progress/gate_ledger.h"
#include "plugins/progress/plan_table.h"
#include "plugins/progress/resource_checks.h"
#include "plugins/progress/status_log.h"

namespace orvex::progress {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGatesFolder = "gates";
constexpr const char* kPlanFile = "PLAN.md";
constexpr const char* kDispatchFile = "dispatch.json";
constexpr const char* kStatusLogFile = "status.log";

constexpr const char* kStatusCheckerName = "Stelko status checker";
constexpr const char* kStrictTimedOut = "Strict Stelko status timed out.";
constexpr const char* kStrictUnavailable = "Strict Stelko status was unavailable.";
constexpr const char* kOlderStatusEvents = "older status events outside the recent cadence window";
constexpr const char* kWalkBudgetName = "recursive inventory budget";
constexpr const char* kWalkCutShortAt = "walk cut short at ";

// What the strict status tool said of one scope.
struct StrictAnswer {
  std::optional<GateTotals> totals;  // present only when the tool answered
  std::vector<std::string> diagnostics;
};

StrictAnswer askStrictStatus(const ProgressCollector& collector, const fs::path& root, const std::string& scope,
                             const std::string& scopeKey, CoverageBox& box) {
  const std::optional<StatusTool> tool = resolveNode(collector.environment);
  if (!tool) return {};
  auto counted = runStatusTool(*tool, root, scope, collector.statusToolBounds);
  if (counted) return {*counted, {}};
  const auto* error = std::get_if<ProgressError>(&counted.error());
  if (error != nullptr && error->kind == ProgressErrorKind::CheckerTimedOut) {
    box.record(CoverageKind::Timeout, scopeKey, 1, {kStatusCheckerName});
    return {std::nullopt, {kStrictTimedOut}};
  }
  box.record(CoverageKind::ParseError, scopeKey, 1, {"strict status: " + statusRunFailureDescription(counted.error())});
  return {std::nullopt, {kStrictUnavailable}};
}

template <typename T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::string directoryPathText(const fs::path& directory) {
  std::string text = directory.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void recordGateSnapshotCoverage(CoverageBox& box, const std::string& source, const GateSnapshot& snapshot) {
  box.record(CoverageKind::Ledger, source, snapshot.omittedLedgers, {"ledger budget"});
  box.record(CoverageKind::Entry, source, snapshot.omittedEntries, {kWalkBudgetName});
  box.record(CoverageKind::GateDetail, source, snapshot.omittedGateDetails, {"gate detail budget"});
  box.record(CoverageKind::ParseError, source, snapshot.diagnosticCount(), snapshot.diagnostics);
}

std::optional<ScopeProgress> ProgressCollector::readScope(const Workspace& root, const fs::path& scopeFolder,
                                                          CoverageBox& box) const {
  const fs::path folder = fs::path(directoryPathText(scopeFolder));
  // A folder named only with what the filter removes has nothing to show
  // and nothing to hand the tool.
  const std::string scope = plugins::displaySafePrefix(folder.filename().string(), kScopeNameScalarLimit);
  if (scope.empty()) return std::nullopt;
  const std::string rootPath = directoryPathText(root.directory);
  const std::string scopeKey = rootPath + "#" + scope;

  StrictAnswer strict = askStrictStatus(*this, root.directory, scope, scopeKey, box);
  const bool authoritative = strict.totals.has_value();

  const LedgerDiscovery found = discoverGateLedgers(folder);
  const std::optional<GateSnapshot> snapshot = gateSnapshotOf(found, folder);
  if (!snapshot) {
    // Without a snapshot the walk's omissions are told here. A scope whose
    // walk found no ledger but left entries unread may hold its ledger
    // there, so it is named rather than silently not shown.
    if (!authoritative && (found.omittedEntries > 0 || found.cutShortAt)) {
      box.record(CoverageKind::Scope, rootPath, 1, {scope});
    }
    box.record(CoverageKind::Entry, scopeKey, found.omittedEntries, {kWalkBudgetName});
  }
  if (found.cutShortAt) box.record(CoverageKind::Entry, scopeKey, 1, {kWalkCutShortAt + *found.cutShortAt});
  // A scope without ledgers is only worth showing when the tool vouched
  // for it.
  if (!authoritative && !snapshot) return std::nullopt;

  const PlanSnapshot plan = parsePlanTable(folder / kPlanFile);
  DispatchSnapshot dispatch = parseDispatchRecord(folder / kDispatchFile);
  const StatusLogEvents status = readStatusLog(folder / kStatusLogFile);

  const std::string statusSource = scopeKey + "/" + kStatusLogFile;
  box.record(CoverageKind::Entry, statusSource, status.omittedLines, {kOlderStatusEvents});
  // Status problems are the collection's to disclose; the scope's own
  // diagnostics are about its ledgers, plan and dispatch record.
  box.record(CoverageKind::ParseError, statusSource, static_cast<std::int64_t>(status.diagnostics.size()),
             status.diagnostics);

  ScopeProgress progress;
  progress.workspace = root.name;
  progress.root = rootPath;
  progress.scope = scope;
  progress.authoritative = authoritative;
  if (snapshot) {
    if (authoritative) {
      const GateTotals& totals = snapshot->totals;
      ReconciledGates reconciled = reconcileGateItemsWithStrictTotals(
          snapshot->items, *strict.totals, totals.met + totals.unmet + totals.abandoned);
      progress.gateItems = std::move(reconciled.items);
      if (reconciled.diagnostic) {
        box.record(CoverageKind::ParseError, scopeKey, 1, {*reconciled.diagnostic});
        strict.diagnostics.push_back(std::move(*reconciled.diagnostic));
      }
    } else {
      progress.gateItems = snapshot->items;
      progress.gates = snapshot->totals;
    }
    recordGateSnapshotCoverage(box, scopeKey, *snapshot);
    progress.ledgerCount = snapshot->ledgerCount;
  }
  if (authoritative) progress.gates = *strict.totals;

  // One issue per problem, so each one is named in full.
  std::vector<std::string> problemName(1);
  for (const std::vector<std::string>* problems : {&plan.diagnostics, &std::as_const(dispatch.diagnostics)}) {
    for (const std::string& problem : *problems) {
      problemName.front().assign(problem);
      box.record(CoverageKind::ParseError, scopeKey, 1, problemName);
    }
  }

  const fs::path gates = folder / kGatesFolder;
  progress.gateDirectory = isRealResource(gates, ResourceKind::Directory) ? gates.string() : folder.string();
  progress.leaves = plan.totals;
  progress.updatedAt = latestModificationDate(folder);
  progress.boundSessionID = readSessionBinding(folder);
  progress.planLeaves = plan.leaves;
  // The ledgers' diagnostics, then the plan's, the dispatch record's and
  // the strict status's, as few kept as the panel can show. Those the
  // ledgers kept hold every one of theirs that can be shown, so choosing
  // again among them and the rest keeps the same ones a choice among all
  // would.
  DiagnosticSelection diagnostics;
  std::int64_t uncounted = 0;
  if (snapshot) {
    for (const std::string& text : snapshot->diagnostics) diagnostics.offer(text);
    uncounted = snapshot->omittedDiagnostics;
  }
  for (const std::string& text : plan.diagnostics) diagnostics.offer(text);
  for (const std::string& text : dispatch.diagnostics) diagnostics.offer(text);
  for (const std::string& text : strict.diagnostics) diagnostics.offer(text);
  progress.diagnostics = diagnostics.kept();
  progress.omittedDiagnostics = uncounted + diagnostics.count() - static_cast<std::int64_t>(progress.diagnostics.size());
  progress.semanticEventDates = dispatch.eventDates;
  append(progress.semanticEventDates, status.dates);
  std::stable_sort(progress.semanticEventDates.begin(), progress.semanticEventDates.end());
  progress.dispatch = std::move(dispatch);
  return progress;
}

}  // namespace orvex::progress
