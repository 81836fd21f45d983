/*
 * Turns the progress readers' results into JSON values and maps the probe's command words onto
 * those readers. runSourcesProbe checks each command's argument count, calls one reader or a
 * collector from ProgressCollector::forProcess, and wraps the result in a ProbeRun. Every printed
 * result passes through serialized, so it is one line with sorted keys. A wrong shape of arguments
 * exits with 2 and the usage text; a runtime failure exits with 1 and a message, and in both cases
 * nothing goes to standard output. The scope, inventory and snapshot commands share scopesRun,
 * which prints the scopes next to the CoverageBox the collector filled while reading them.
 */
#include "plugins/progress/sources_probe.h"

#include <chrono>
#include <cstdio>
#include <variant>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/collector.h"
#include "plugins/progress/dispatch_record.h"
#include "plugins/progress/gate_ledger.h"
#include "plugins/progress/plan_table.h"
#include "plugins/progress/strict_status.h"

namespace orvex::progress {

namespace {

using json::Value;

// Returned by usage() for every argument shape no command accepts, always with exit status 2 and
// empty output.
constexpr const char* kProbeUsage =
    "usage: stelko-sources-probe ledgers DIR | plan FILE | dispatch FILE | status-log FILE"
    " | strict --root ROOT --scope SCOPE | scope ROOT FOLDER | inventory ROOT [SESSION...] | collect"
    " | snapshot ROOT\n";

// The printed word for each gate state; the trailing "unknown" covers a value outside the listed
// enumerators, which the switch cannot reach otherwise.
std::string_view gateStateWord(GateState state) {
  switch (state) {
    case GateState::Met: return "met";
    case GateState::Unmet: return "unmet";
    case GateState::Manual: return "manual";
    case GateState::Stale: return "stale";
    case GateState::Checked: return "checked";
    case GateState::Abandoned: return "abandoned";
    case GateState::Invalid: return "invalid";
  }
  return "unknown";
}

// An absent optional becomes a default Value, which prints as JSON null (the ledgers command
// prints null the same way), so the key stays present in the object.
Value text(std::string_view value) { return Value::string(std::string(value)); }
Value optionalText(const std::optional<std::string>& value) { return value ? text(*value) : Value(); }
Value optionalDate(const std::optional<Date>& value) { return value ? text(dateText(*value)) : Value(); }

Value texts(const std::vector<std::string>& values) {
  Value out = Value::array();
  for (const std::string& value : values) out.push(text(value));
  return out;
}

Value dates(const std::vector<Date>& values) {
  Value out = Value::array();
  for (const Date& value : values) out.push(text(dateText(value)));
  return out;
}

// The keys are listed alphabetically, but the printed order comes from the sorted serialization,
// not from this list.
Value gateTotalsJson(const GateTotals& totals) {
  return Value::object({{"abandoned", Value::integer(totals.abandoned)},
                        {"met", Value::integer(totals.met)},
                        {"unmet", Value::integer(totals.unmet)}});
}

Value leafTotalsJson(const LeafTotals& totals) {
  return Value::object({{"abandoned", Value::integer(totals.abandoned)},
                        {"inFlight", Value::integer(totals.inFlight)},
                        {"ready", Value::integer(totals.ready)},
                        {"verified", Value::integer(totals.verified)},
                        {"waiting", Value::integer(totals.waiting)}});
}

Value gateItemsJson(const std::vector<GateItem>& items) {
  Value out = Value::array();
  for (const GateItem& item : items) {
    out.push(Value::object({{"check", optionalText(item.check)},
                            {"cwd", optionalText(item.cwd)},
                            {"evidence", optionalText(item.evidence)},
                            {"evidenceDetail", optionalText(item.evidenceDetail)},
                            {"expect", optionalText(item.expect)},
                            {"id", text(item.id)},
                            {"ledger", text(item.ledger)},
                            {"ledgerPath", text(item.ledgerPath)},
                            {"state", text(gateStateWord(item.state))},
                            {"title", text(item.title)}}));
  }
  return out;
}

Value planLeavesJson(const std::vector<PlanLeaf>& leaves) {
  Value out = Value::array();
  for (const PlanLeaf& leaf : leaves) {
    out.push(Value::object({{"id", text(leaf.id)}, {"needs", texts(leaf.needs)}, {"state", text(leaf.state)}}));
  }
  return out;
}

// Sorted keys make the output comparable byte for byte, and the single trailing newline is what
// the tests check to confirm that exactly one line was printed.
std::string serialized(const Value& value) {
  return json::serialize(value, json::SerializeOptions{json::KeyOrder::Sorted, false}) + "\n";
}

// Exit status 2 marks a misuse of the command line, as distinct from 1 for a failure while
// running.
ProbeRun usage() { return ProbeRun{2, {}, kProbeUsage}; }

// The scopes of a reading with the issues it recorded.
ProbeRun scopesRun(const std::vector<ScopeProgress>& scopes, const CoverageBox& box) {
  // coverageCount counts every issue the box recorded, while coverageOmitted counts the issues the
  // box did not keep in its list.
  Value list = Value::array();
  for (const ScopeProgress& scope : scopes) list.push(scopeProgressJson(scope));
  return ProbeRun{0,
                  serialized(Value::object({{"coverage", coverageIssuesJson(box)},
                                            {"coverageCount", Value::integer(box.count())},
                                            {"coverageOmitted", Value::integer(box.omitted())},
                                            {"scopes", list}})),
                  {}};
}

// The flags are matched by position, so the form must be exactly strict --root ROOT --scope SCOPE;
// swapping the two flags gives usage, not an error from the tool.
ProbeRun strictRun(const std::vector<std::string>& arguments) {
  if (arguments.size() != 5 || arguments[1] != "--root" || arguments[3] != "--scope") return usage();
  const ProgressCollector collector = ProgressCollector::forProcess();
  // The runtime and script are looked up in the process environment that forProcess captured; when
  // none is found the run ends with exit 1 and no output.
  const std::optional<StatusTool> tool = resolveNode(collector.environment);
  if (!tool) return ProbeRun{1, {}, "stelko-sources-probe: no JavaScript runtime or gate-check script\n"};
  // arguments[2] is the root and arguments[4] the scope; a failure is turned into words by
  // statusRunFailureDescription and printed on standard error.
  const auto totals = runStatusTool(*tool, arguments[2], arguments[4]);
  if (!totals) return ProbeRun{1, {}, "stelko-sources-probe: " + statusRunFailureDescription(totals.error()) + "\n"};
  return ProbeRun{0, serialized(gateTotalsJson(*totals)), {}};
}

}  // namespace

// Example: for 10:00:00.12 UTC, the snprintf call writes 2025-06-30T10:00:00, the fraction
// 120000000 ns adds .120000000, trailing zeros are trimmed to .12, and Z is appended. The 48-byte
// buffer holds the 19-character base, the 10-character fraction and the terminator.
std::string dateText(Date date) {
  using namespace std::chrono;
  // floor, unlike a cast, rounds toward the earlier day, so for a time before 1970 the day is
  // still the one it falls in and the remainder stays positive.
  const auto day = floor<days>(date);
  const year_month_day civil(day);
  const hh_mm_ss<nanoseconds> time(date - day);
  char out[48];
  int length = std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(civil.year()),
                             static_cast<unsigned>(civil.month()), static_cast<unsigned>(civil.day()),
                             static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                             static_cast<int>(time.seconds().count()));
  // A whole second prints with no fraction at all, which is why 2025-01-01T00:00:00Z survives a
  // round trip unchanged.
  if (const auto fraction = time.subseconds().count(); fraction != 0) {
    length += std::snprintf(out + length, sizeof out - static_cast<std::size_t>(length), ".%09lld",
                            static_cast<long long>(fraction));
    while (out[length - 1] == '0') --length;
  }
  return std::string(out, static_cast<std::size_t>(length)) + "Z";
}

json::Value gateSnapshotJson(const GateSnapshot& snapshot) {
  return Value::object({{"diagnostics", texts(snapshot.diagnostics)},
                        {"items", gateItemsJson(snapshot.items)},
                        {"ledgerCount", Value::integer(snapshot.ledgerCount)},
                        {"omittedDiagnostics", Value::integer(snapshot.omittedDiagnostics)},
                        {"omittedEntries", Value::integer(snapshot.omittedEntries)},
                        {"omittedGateDetails", Value::integer(snapshot.omittedGateDetails)},
                        {"omittedLedgers", Value::integer(snapshot.omittedLedgers)},
                        {"totals", gateTotalsJson(snapshot.totals)}});
}

json::Value planSnapshotJson(const PlanSnapshot& snapshot) {
  return Value::object({{"diagnostics", texts(snapshot.diagnostics)},
                        {"leaves", planLeavesJson(snapshot.leaves)},
                        {"totals", leafTotalsJson(snapshot.totals)}});
}

// statesByLeaf becomes an object keyed by leaf id; because keys are sorted on output, leaf order
// in the snapshot does not matter.
json::Value dispatchSnapshotJson(const DispatchSnapshot& snapshot) {
  Value states = Value::object();
  for (const auto& [leaf, state] : snapshot.statesByLeaf) {
    states.set(leaf, Value::object({{"returned", Value::boolean(state.returned)},
                                    {"started", Value::boolean(state.started)},
                                    {"wave", text(state.wave)},
                                    {"waveState", text(state.waveState)}}));
  }
  return Value::object({{"abandonedWaves", texts(snapshot.abandonedWaves)},
                        {"blockingWaves", texts(snapshot.blockingWaves)},
                        {"diagnostics", texts(snapshot.diagnostics)},
                        {"eventDates", dates(snapshot.eventDates)},
                        {"present", Value::boolean(snapshot.present)},
                        {"statesByLeaf", std::move(states)}});
}

json::Value statusLogJson(const StatusLogEvents& events) {
  return Value::object({{"dates", dates(events.dates)},
                        {"diagnostics", texts(events.diagnostics)},
                        {"omittedLines", Value::integer(events.omittedLines)}});
}

// The collect command, scopesRun and the snapshot command all print scopes with this one function,
// so their scope lists can be compared directly.
json::Value scopeProgressJson(const ScopeProgress& scope) {
  return Value::object({{"authoritative", Value::boolean(scope.authoritative)},
                        {"boundSessionID", optionalText(scope.boundSessionID)},
                        {"diagnostics", texts(scope.diagnostics)},
                        {"dispatch", dispatchSnapshotJson(scope.dispatch)},
                        {"gateDirectory", text(scope.gateDirectory)},
                        {"gateItems", gateItemsJson(scope.gateItems)},
                        {"gates", gateTotalsJson(scope.gates)},
                        {"leaves", leafTotalsJson(scope.leaves)},
                        {"ledgerCount", Value::integer(scope.ledgerCount)},
                        {"omittedDiagnostics", Value::integer(scope.omittedDiagnostics)},
                        {"planLeaves", planLeavesJson(scope.planLeaves)},
                        {"root", text(scope.root)},
                        {"scope", text(scope.scope)},
                        {"semanticEventDates", dates(scope.semanticEventDates)},
                        {"updatedAt", optionalDate(scope.updatedAt)},
                        {"workspace", text(scope.workspace)}});
}

// Keeps the box's recorded order; only the object keys inside each issue are sorted on output.
json::Value coverageIssuesJson(const CoverageBox& issues) {
  Value out = Value::array();
  for (const CoverageIssue& issue : issues) {
    out.push(Value::object({{"kind", text(coverageKindLabel(issue.kind))},
                            {"names", texts(issue.names)},
                            {"omitted", Value::integer(issue.omitted)},
                            {"source", text(issue.source)}}));
  }
  return out;
}

// collectedAt goes through dateText, so it is UTC and carries a fraction only when the clock
// reading has one.
json::Value collectionSnapshotJson(const CollectionSnapshot& snapshot) {
  Value scopes = Value::array();
  for (const ScopeProgress& scope : snapshot.scopes) scopes.push(scopeProgressJson(scope));
  return Value::object({{"collectedAt", text(dateText(snapshot.collectedAt))},
                        {"coverage", coverageIssuesJson(snapshot.coverage)},
                        {"coverageCount", Value::integer(snapshot.coverage.count())},
                        {"coverageOmitted", Value::integer(snapshot.coverage.omitted())},
                        {"scopes", std::move(scopes)}});
}

// strict and collect are tested first because neither takes a path in arguments[1]. collect with
// any extra argument falls through the later checks to usage.
ProbeRun runSourcesProbe(const std::vector<std::string>& arguments, const std::string& input) {
  if (arguments.empty()) return usage();
  const std::string& command = arguments[0];
  if (command == "strict") return strictRun(arguments);
  if (command == "collect" && arguments.size() == 1) {
    // Both malformed JSON and well-formed JSON that is not an array, such as a single object, end
    // with exit 1.
    const auto records = json::parse(input);
    if (!records || records->kind() != Value::Kind::Array) {
      return ProbeRun{1, {}, "stelko-sources-probe: standard input is not a JSON array of workspace records\n"};
    }
    return ProbeRun{0, serialized(collectionSnapshotJson(ProgressCollector::forProcess().collect(records->asArray()))),
                    {}};
  }
  // Every remaining command needs at least a path, so a bare word such as ledgers gives usage.
  if (arguments.size() < 2) return usage();
  const std::filesystem::path path(arguments[1]);
  if (command == "ledgers" && arguments.size() == 2) {
    // A directory without ledgers yields nullopt, which prints as null with exit 0 rather than as
    // an error.
    const std::optional<GateSnapshot> snapshot = readGateLedgers(path);
    return ProbeRun{0, serialized(snapshot ? gateSnapshotJson(*snapshot) : Value()), {}};
  }
  if (command == "plan" && arguments.size() == 2) return ProbeRun{0, serialized(planSnapshotJson(parsePlanTable(path))), {}};
  if (command == "dispatch" && arguments.size() == 2) {
    return ProbeRun{0, serialized(dispatchSnapshotJson(parseDispatchRecord(path))), {}};
  }
  if (command == "status-log" && arguments.size() == 2) {
    return ProbeRun{0, serialized(statusLogJson(readStatusLog(path))), {}};
  }
  // Named as the snapshot mode names its root: after the last component.
  const std::filesystem::path directory(directoryPathText(std::filesystem::absolute(path).lexically_normal()));
  // Example: the argument ws/ still yields the workspace name ws, because the tests expect that
  // name from it. The name is cut to a display-safe prefix of at most kWorkspaceNameScalarLimit.
  const Workspace root{plugins::displaySafePrefix(directory.filename().string(), kWorkspaceNameScalarLimit), directory};
  CoverageBox box;
  // A folder that is not read as a scope prints an empty scopes list with exit 0, together with
  // whatever issues the box recorded.
  if (command == "scope" && arguments.size() == 3) {
    const std::optional<ScopeProgress> scope = ProgressCollector::forProcess().readScope(root, arguments[2], box);
    return scopesRun(scope ? std::vector<ScopeProgress>{*scope} : std::vector<ScopeProgress>{}, box);
  }
  if (command == "inventory") {
    // The inventory command has no argument-count check: with only ROOT the session set is empty,
    // and repeated session names collapse into one.
    const std::set<std::string> sessions(arguments.begin() + 2, arguments.end());
    return scopesRun(ProgressCollector::forProcess().inventoryLedgers(root, sessions, box), box);
  }
  if (command == "snapshot" && arguments.size() == 2) {
    // The same root given as a one-element list to the collector's discovery; the header describes
    // this as covering ROOT and its git worktrees.
    return scopesRun(ProgressCollector::forProcess().discoverScopes({root}, true, box), box);
  }
  // Reached by unknown commands and by known commands given the wrong number of arguments.
  return usage();
}

}  // namespace orvex::progress
