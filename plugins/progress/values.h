// The values the progress readers hand to each other and to the panel: what
// was found in one scope (gates, plan, dispatch record), what was left out
// (coverage issues), and the plug-in's errors. Values never change once
// built, except the two boxes, which are shared and changed in place.
//
// Equality is member-wise; texts compare by canonical equivalence, since the
// same name may reach us composed from one tool and decomposed from another.
//
// Thread-safety: LockedBox is the only synchronised type (a child process's
// reader thread and the waiting thread share one). Everything else belongs
// to the thread that serves the current panel request.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "plugins/progress/first_in_order.h"

namespace orvex::progress {

// A point in time as the readers keep it: modification times and parsed
// timestamps, to the nanosecond so distinct instants stay distinct.
using Date = std::chrono::sys_time<std::chrono::nanoseconds>;

namespace detail {

bool sameText(std::string_view a, std::string_view b);

template <typename T>
bool same(const T& a, const T& b);
template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b);
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b);
template <typename V>
bool same(const std::map<std::string, V>& a, const std::map<std::string, V>& b);
bool same(const std::set<std::string>& a, const std::set<std::string>& b);
inline bool same(const std::string& a, const std::string& b) { return sameText(a, b); }

template <typename T>
bool same(const T& a, const T& b) {
  return a == b;
}
template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}
template <typename V>
bool same(const std::map<std::string, V>& a, const std::map<std::string, V>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const auto found = b.find(key);
    if (found == b.end() || !same(value, found->second)) return false;
  }
  return true;
}

// Field-wise sameness of two tuples of references made by std::tie.
template <typename... A>
bool sameFields(const std::tuple<const A&...>& a, const std::tuple<const A&...>& b) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (same(std::get<I>(a), std::get<I>(b)) && ...);
  }(std::index_sequence_for<A...>{});
}

}  // namespace detail

// One root in which scopes are looked for: a host workspace or one of its
// git worktrees.
struct Workspace {
  std::string name;
  std::filesystem::path directory;
  bool operator==(const Workspace& o) const { return detail::sameText(name, o.name) && directory == o.directory; }
};

// The host's current workspace, as the engine remembers it for one pending
// request.
struct CurrentWorkspace {
  std::string id;
  std::string name;
  std::optional<std::string> directory;
  std::set<std::string> sessionIDs;
  bool operator==(const CurrentWorkspace& o) const {
    return detail::sameFields(std::tie(id, name, directory, sessionIDs),
                              std::tie(o.id, o.name, o.directory, o.sessionIDs));
  }
};

// The verdict on one gate. Only the strict status tool can make a gate met;
// reading the ledgers alone gives at most checked.
enum class GateState { Met, Unmet, Manual, Stale, Checked, Abandoned, Invalid };

struct GateTotals {
  std::int64_t met = 0;
  std::int64_t unmet = 0;
  std::int64_t abandoned = 0;
  bool operator==(const GateTotals&) const = default;
};

// The scalars kept of a gate's title, CHECK, EXPECT and CWD texts.
inline constexpr std::size_t kGateTextScalarLimit = 240;

// One gate as a ledger declares it, before its evidence is weighed.
struct GateDraft {
  std::string id;
  std::string title;
  std::string ledger;      // relative to the directory that was read
  std::string ledgerPath;  // full path
  bool checked = false;
  std::optional<std::string> check;
  std::optional<std::string> expect;
  std::optional<std::string> cwd;
  std::optional<std::string> evidence;
  bool abandoned = false;
};

// One gate as the panel shows it.
struct GateItem {
  std::string id;
  std::string title;
  std::string ledger;
  std::string ledgerPath;
  GateState state = GateState::Unmet;
  std::optional<std::string> check;
  std::optional<std::string> expect;
  std::optional<std::string> evidence;  // a short summary of the evidence's form
  std::optional<std::string> cwd;
  std::optional<std::string> evidenceDetail;  // why the gate has its state
  bool operator==(const GateItem& o) const {
    return detail::sameFields(
        std::tie(id, title, ledger, ledgerPath, state, check, expect, evidence, cwd, evidenceDetail),
        std::tie(o.id, o.title, o.ledger, o.ledgerPath, o.state, o.check, o.expect, o.evidence, o.cwd,
                 o.evidenceDetail));
  }
};

// What the gate ledgers of one directory hold.
struct GateSnapshot {
  GateTotals totals;
  std::vector<GateItem> items;
  std::int64_t ledgerCount = 0;
  // In the order found; past the first few, only those the panel can show
  // (see DiagnosticSelection).
  std::vector<std::string> diagnostics;
  std::int64_t omittedDiagnostics = 0;  // counted, not kept: the rest of them
  std::int64_t omittedLedgers = 0;
  std::int64_t omittedEntries = 0;
  std::int64_t omittedGateDetails = 0;
  // Every diagnostic, kept or not.
  std::int64_t diagnosticCount() const {
    return static_cast<std::int64_t>(diagnostics.size()) + omittedDiagnostics;
  }
  bool operator==(const GateSnapshot& o) const {
    return detail::sameFields(std::tie(totals, items, ledgerCount, diagnostics, omittedDiagnostics, omittedLedgers,
                                       omittedEntries, omittedGateDetails),
                              std::tie(o.totals, o.items, o.ledgerCount, o.diagnostics, o.omittedDiagnostics,
                                       o.omittedLedgers, o.omittedEntries, o.omittedGateDetails));
  }
};

struct LeafTotals {
  std::int64_t verified = 0;
  std::int64_t inFlight = 0;
  std::int64_t ready = 0;
  std::int64_t waiting = 0;
  std::int64_t abandoned = 0;
  bool operator==(const LeafTotals&) const = default;
};

// One row of a plan.
struct PlanLeaf {
  std::string id;
  std::vector<std::string> needs;
  std::string state;  // the state word as the plan writes it
  bool operator==(const PlanLeaf& o) const {
    return detail::sameFields(std::tie(id, needs, state), std::tie(o.id, o.needs, o.state));
  }
};

struct PlanSnapshot {
  LeafTotals totals;
  std::vector<PlanLeaf> leaves;
  std::vector<std::string> diagnostics;
  bool operator==(const PlanSnapshot& o) const {
    return detail::sameFields(std::tie(totals, leaves, diagnostics), std::tie(o.totals, o.leaves, o.diagnostics));
  }
};

// The dispatch state of one plan leaf: the wave that decides it.
struct DispatchLeafState {
  std::string wave;
  std::string waveState;
  bool started = false;
  bool returned = false;
  bool operator==(const DispatchLeafState& o) const {
    return detail::sameFields(std::tie(wave, waveState, started, returned),
                              std::tie(o.wave, o.waveState, o.started, o.returned));
  }
};

struct DispatchSnapshot {
  bool present = false;
  std::map<std::string, DispatchLeafState> statesByLeaf;  // by normalised leaf id
  std::vector<std::string> abandonedWaves;                // ascending
  std::vector<std::string> blockingWaves;                 // "<wave> open" or "<wave> returned", ascending
  std::vector<std::string> diagnostics;
  std::vector<Date> eventDates;  // ascending

  // The shared value for a scope without a dispatch record.
  static const DispatchSnapshot& empty();

  bool operator==(const DispatchSnapshot& o) const {
    return detail::sameFields(
        std::tie(present, statesByLeaf, abandonedWaves, blockingWaves, diagnostics, eventDates),
        std::tie(o.present, o.statesByLeaf, o.abandonedWaves, o.blockingWaves, o.diagnostics, o.eventDates));
  }
};

// Everything the panel shows of one pipeline scope.
struct ScopeProgress {
  std::string workspace;
  std::string root;
  std::string gateDirectory;
  std::string scope;
  GateTotals gates;
  std::vector<GateItem> gateItems;
  LeafTotals leaves;
  std::int64_t ledgerCount = 0;
  bool authoritative = false;  // gates come from the strict status tool
  std::optional<Date> updatedAt;
  std::optional<std::string> boundSessionID;
  std::vector<PlanLeaf> planLeaves;
  DispatchSnapshot dispatch;
  // Of the ledgers, then of the plan, the dispatch record and the strict
  // status; of the ledgers' only those the panel can show, as in
  // GateSnapshot.
  std::vector<std::string> diagnostics;
  std::int64_t omittedDiagnostics = 0;
  std::vector<Date> semanticEventDates;  // ascending
  bool operator==(const ScopeProgress& o) const {
    return detail::sameFields(std::tie(workspace, root, gateDirectory, scope, gates, gateItems, leaves, ledgerCount,
                                       authoritative, updatedAt, boundSessionID, planLeaves, dispatch, diagnostics,
                                       omittedDiagnostics, semanticEventDates),
                              std::tie(o.workspace, o.root, o.gateDirectory, o.scope, o.gates, o.gateItems, o.leaves,
                                       o.ledgerCount, o.authoritative, o.updatedAt, o.boundSessionID, o.planLeaves,
                                       o.dispatch, o.diagnostics, o.omittedDiagnostics, o.semanticEventDates));
  }
};

// What kind of thing a coverage issue says was left out.
enum class CoverageKind { Workspace, Worktree, Scope, Ledger, Entry, GateDetail, Timeout, ParseError, PanelNode };
inline constexpr CoverageKind kAllCoverageKinds[] = {
    CoverageKind::Workspace, CoverageKind::Worktree, CoverageKind::Scope,
    CoverageKind::Ledger,    CoverageKind::Entry,    CoverageKind::GateDetail,
    CoverageKind::Timeout,   CoverageKind::ParseError, CoverageKind::PanelNode};

std::string_view coverageKindLabel(CoverageKind kind);
// Exactly the nine labels, case and blanks included.
std::optional<CoverageKind> coverageKindFromLabel(std::string_view label);

// One disclosure that something was not read or not shown.
struct CoverageIssue {
  CoverageKind kind = CoverageKind::Entry;
  std::string source;  // a budget name, a path, or a path, "#" and a scope name
  std::int64_t omitted = 0;
  std::vector<std::string> names;  // a few examples or explanations
  bool operator==(const CoverageIssue& o) const {
    return detail::sameFields(std::tie(kind, source, omitted, names), std::tie(o.kind, o.source, o.omitted, o.names));
  }
};

// The text that names one issue in the attention row: "<omitted> <kind
// label> at <source>".
std::string coverageIssueText(CoverageKind kind, std::string_view source, std::int64_t omitted);
// The same, written over `into`.
void writeCoverageIssueText(std::string& into, CoverageKind kind, std::string_view source, std::int64_t omitted);
inline std::string coverageIssueText(const CoverageIssue& issue) {
  return coverageIssueText(issue.kind, issue.source, issue.omitted);
}

// The coverage issues of one collection, kept in proportion to what the
// panel can show of them. Every issue is counted, with what it left out,
// but the issues reach the panel in two ways only: the coverage section
// lists the first few in its order (kind labels, then sources, in plain
// order), and the attention row joins their texts (coverageIssueText) in
// plain order and cuts them to its detail length, which the first few fill.
// So the box keeps the first kKeptInListOrder and the first
// kKeptInTextOrder in those orders (ties in the order recorded, as a stable
// sort leaves them), only counts the rest, and makes the names of an issue
// only when it is kept. The kept ones read in the order recorded.
//
// Filled by every reader of one collection, then carried by its snapshot.
// A plain value; one thread (the kept list is put together when read).
class CoverageBox {
 public:
  // Bounds of what one issue carries: the names are examples, the count is
  // what tells how much was left out.
  static constexpr std::size_t kNameLimit = 24;
  static constexpr std::size_t kTextScalarLimit = 180;
  // The coverage section lists at most this many issues; the attention
  // row's detail is full well before this many texts (each is at least 11
  // scalars, with a 3-scalar separator; the attention code checks it).
  static constexpr std::size_t kKeptInListOrder = 10;
  static constexpr std::size_t kKeptInTextOrder = 80;

  struct Bounds {
    std::size_t inListOrder = kKeptInListOrder;
    std::size_t inTextOrder = kKeptInTextOrder;
  };

  CoverageBox() : CoverageBox(Bounds{}) {}
  explicit CoverageBox(Bounds bounds);
  // The issues as given (their texts already display-safe), in order, as a
  // box that recorded them keeps them. Implicit, so that a list built by
  // hand reads as the coverage of a collection.
  CoverageBox(const std::vector<CoverageIssue>& issues);  // NOLINT(google-explicit-constructor)
  CoverageBox(std::initializer_list<CoverageIssue> issues) : CoverageBox(std::vector<CoverageIssue>(issues)) {}

  // Counts one issue unless `omitted` is below 1. The source and names are
  // made display-safe and cut; the count is kept as given, so it may exceed
  // the names kept.
  void record(CoverageKind kind, std::string_view source, std::int64_t omitted,
              const std::vector<std::string>& names = {});
  // One issue for the items from `first` to `last`, all counted; only the
  // few names kept are made, by `nameOf`.
  template <typename Iterator, typename NameOf>
  void recordEach(CoverageKind kind, std::string_view source, Iterator first, Iterator last, NameOf nameOf) {
    std::vector<std::string> names;
    for (Iterator at = first; at != last && names.size() < kNameLimit; ++at) names.push_back(nameOf(*at));
    record(kind, source, static_cast<std::int64_t>(std::distance(first, last)), names);
  }

  // The kept issues, in the order recorded: all of them while they fit.
  const std::vector<CoverageIssue>& issues() const;
  // Every issue recorded, kept or not, and what they left out in all.
  std::int64_t count() const { return count_; }
  std::int64_t omitted() const { return omitted_; }

  // The kept issues as a read-only container.
  using value_type = CoverageIssue;
  using const_iterator = std::vector<CoverageIssue>::const_iterator;
  using iterator = const_iterator;
  const_iterator begin() const { return issues().begin(); }
  const_iterator end() const { return issues().end(); }
  std::size_t size() const { return issues().size(); }
  bool empty() const { return count_ == 0; }
  operator const std::vector<CoverageIssue>&() const { return issues(); }  // NOLINT(google-explicit-constructor)

 private:
  struct Entry {
    CoverageIssue issue;
    std::string key;  // the NFC form of the source or of the issue's text
    std::string text;  // the issue's text, in text order only
    std::int64_t sequence = 0;
  };
  struct Probe {
    std::string_view label;
    std::string_view key;
    std::string_view text;
  };
  // Kind labels (ASCII), then sources in plain order.
  struct ListOrder {
    template <typename A, typename B>
    std::strong_ordering operator()(const A& a, const B& b) const {
      if (const auto byLabel = labelOf(a) <=> labelOf(b); byLabel != 0) return byLabel;
      if (const auto byKey = std::string_view(a.key) <=> std::string_view(b.key); byKey != 0) return byKey;
      return sourceOf(a) <=> sourceOf(b);
    }
  };
  // Issue texts in plain order.
  struct TextOrder {
    template <typename A, typename B>
    std::strong_ordering operator()(const A& a, const B& b) const {
      if (const auto byKey = std::string_view(a.key) <=> std::string_view(b.key); byKey != 0) return byKey;
      return std::string_view(a.text) <=> std::string_view(b.text);
    }
  };
  static std::string_view labelOf(const Probe& probe) { return probe.label; }
  static std::string_view labelOf(const Entry& entry);
  static std::string_view sourceOf(const Probe& probe) { return probe.text; }
  static std::string_view sourceOf(const Entry& entry) { return entry.issue.source; }

  // Counts the issue and keeps it if either order admits it; `sourceKey`
  // is the source's NFC form; `names` makes the names, called only then.
  template <typename Names>
  void offer(CoverageKind kind, std::string_view source, std::string_view sourceKey, std::int64_t omitted,
             Names names);

  std::int64_t count_ = 0;
  std::int64_t omitted_ = 0;
  FirstInOrder<Entry, ListOrder> inListOrder_;
  FirstInOrder<Entry, TextOrder> inTextOrder_;
  // The last source and text recorded, with what was made of them (the
  // empty ones to begin with): a reader records many issues of one source
  // in a row.
  std::string lastSource_;
  std::string lastSafeSource_;
  std::string lastSourceKey_;
  std::string lastText_;
  std::string lastTextKey_;
  std::string text_;  // the text being offered
  mutable std::vector<CoverageIssue> kept_;
  mutable bool keptIsCurrent_ = true;
};

struct CollectionSnapshot {
  std::vector<ScopeProgress> scopes;
  CoverageBox coverage;
  Date collectedAt{};
};

// The strict status tool as found on this machine.
struct StatusTool {
  std::filesystem::path node;
  std::filesystem::path checker;
  bool operator==(const StatusTool&) const = default;
};

// What a child process has written so far.
struct OutputCapture {
  std::string data;  // never longer than the reader's limit
  bool exceededLimit = false;
};

// One value behind a lock, shared by reference between threads.
template <typename T>
class LockedBox {
 public:
  explicit LockedBox(T initial) : value_(std::move(initial)) {}
  LockedBox(const LockedBox&) = delete;
  LockedBox& operator=(const LockedBox&) = delete;

  T value() const {
    std::lock_guard<std::mutex> hold(lock_);
    return value_;
  }
  // Runs `change` on the value while holding the lock; returns its result.
  template <typename F>
  auto withLock(F change) {
    std::lock_guard<std::mutex> hold(lock_);
    return change(value_);
  }

 private:
  mutable std::mutex lock_;
  T value_;
};

enum class ProgressErrorKind {
  SelfTest,
  Usage,
  MalformedResponse,
  InvalidRoot,
  CheckerTimedOut,
  CheckerOutputTooLarge,
  UnwritablePanel,  // a panel tree or answer the writer refused
};

// The plug-in's errors. The git runner reuses the status command's timeout
// and output-limit cases, so their messages name the status command.
struct ProgressError {
  ProgressErrorKind kind = ProgressErrorKind::Usage;
  std::string detail;  // the failed check, for SelfTest
  std::string message() const;
  bool operator==(const ProgressError&) const = default;
};

// The panel's attention categories; the raw value is the position.
enum class AttentionKind {
  Invalid = 0,
  ManualEvidence = 1,
  Abandonment = 2,
  StaleEvidence = 3,
  Conflict = 4,
  ReadyIdle = 5,
  PossibleStall = 6,
  IncompleteCoverage = 7,
};
inline constexpr AttentionKind kAllAttentionKinds[] = {
    AttentionKind::Invalid,   AttentionKind::ManualEvidence, AttentionKind::Abandonment,
    AttentionKind::StaleEvidence, AttentionKind::Conflict,   AttentionKind::ReadyIdle,
    AttentionKind::PossibleStall, AttentionKind::IncompleteCoverage};
inline constexpr int attentionKindRaw(AttentionKind kind) { return static_cast<int>(kind); }
std::optional<AttentionKind> attentionKindFromRaw(std::int64_t raw);

// One attention entry of the panel.
struct AttentionItem {
  std::string stableID;
  AttentionKind kind = AttentionKind::Invalid;
  std::string workspace;
  std::string root;
  std::string scope;
  std::optional<std::string> subject;
  std::string whyNow;
  std::vector<std::string> provenance;
  std::optional<Date> lastSemanticEventAt;
  bool operator==(const AttentionItem& o) const {
    return detail::sameFields(
        std::tie(stableID, kind, workspace, root, scope, subject, whyNow, provenance, lastSemanticEventAt),
        std::tie(o.stableID, o.kind, o.workspace, o.root, o.scope, o.subject, o.whyNow, o.provenance,
                 o.lastSemanticEventAt));
  }
};

}  // namespace orvex::progress
