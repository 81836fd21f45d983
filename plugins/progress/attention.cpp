/*
 * Turns the progress of each scope, and the coverage box, into a ranked and capped list of
 * attention items, and renders one item as a list row. deriveAttentionItems walks each scope and
 * emits items for diagnostics, abandoned, stale and manual gates, abandoned waves, state
 * conflicts, idle READY leaves and possibly stalled IN-FLIGHT leaves, then one coverage item for
 * all scopes. The Emitter drops any later item whose stable id was already seen, so the order of
 * emission decides which duplicate survives. The items are then stably sorted and cut to
 * kAttentionItemLimit. attentionRow maps one item to the row's title, detail, tone and symbol.
 */
#include "plugins/progress/attention.h"

#include <algorithm>
#include <set>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/diagnostic_selection.h"
#include "plugins/progress/nodes.h"
#include "plugins/progress/pipeline_table.h"

namespace orvex::progress {

namespace {

using std::chrono::duration;

// The date that sorts undated items first: earlier than any date a ledger
// can carry (a nanosecond clock cannot hold the year 1 itself).
constexpr Date kDistantPast = Date::min();

// A separator goes in only once something has been written, so leading empty texts leave no mark:
// {"", "a"} joins to "a", and no texts give "".
std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

// In plain order, ties in the order given.
std::vector<std::string> plainSorted(std::vector<std::string> texts) {
  // The lambda returns a reference, so the sort reads each text where it lies instead of copying
  // it.
  plugins::stableSortInPlainOrder(texts, [](const std::string& text) -> const std::string& { return text; });
  return texts;
}

// A scope keeps only the diagnostics that can reach its row: with their
// separators alone, those it keeps in plain order fill the row's detail.
// (" · " is three scalars, none of which the display filter drops.)
static_assert(kDot == " \u00b7 " && kDiagnosticsKeptInPlainOrder * 3 >= kDetailScalars,
              "the kept diagnostics must fill the attention row's detail");
// So do the coverage issues the box keeps: each text is "<n> <label> at
// <source>", at least 11 scalars, none of which the filter drops.
static_assert(CoverageBox::kKeptInTextOrder * (11 + 3) >= kDetailScalars,
              "the kept coverage issues must fill the attention row's detail");

// Converts the clock difference to fractional seconds; the result is negative when `later`
// precedes `earlier`.
double secondsBetween(Date earlier, Date later) { return duration<double>(later - earlier).count(); }

// Gives at most one aggregate reason, plus at most one reason for each PLAN leaf, in the order
// they are found.
std::vector<std::string> conflictReasons(const ScopeProgress& s) {
  std::vector<std::string> reasons;
  const auto total = s.gates.met + s.gates.unmet + s.gates.abandoned;
  // The aggregate is checked only for an authoritative scope whose item list is complete, that is,
  // one item per counted gate. For example, an aggregate of 3 met against items with 2 Met gives a
  // reason.
  if (s.authoritative && static_cast<std::int64_t>(s.gateItems.size()) == total) {
    std::int64_t met = 0;
    std::int64_t abandoned = 0;
    for (const GateItem& g : s.gateItems) {
      if (g.state == GateState::Met) ++met;
      if (g.state == GateState::Abandoned) ++abandoned;
    }
    if (met != s.gates.met || abandoned != s.gates.abandoned) {
      reasons.push_back("Strict aggregate and bounded ledger details disagree");
    }
  }
  // The else-if chain means each leaf adds at most one reason; a missing dispatch state never
  // conflicts for IN-FLIGHT or READY leaves.
  for (const PlanLeaf& leaf : s.planLeaves) {
    const auto found = s.dispatch.statesByLeaf.find(leaf.id);
    const DispatchLeafState* d = found == s.dispatch.statesByLeaf.end() ? nullptr : &found->second;
    if (leaf.state == "IN-FLIGHT" && d != nullptr && (d->waveState == "complete" || d->returned)) {
      reasons.push_back("PLAN " + leaf.id + " is IN-FLIGHT after dispatch returned");
    } else if (leaf.state == "READY" && d != nullptr && d->started) {
      reasons.push_back("PLAN " + leaf.id + " is READY after dispatch started");
    } else if (leaf.state == "VERIFIED") {
      // A VERIFIED leaf conflicts when any gate whose ledger text contains "leaf-<id>" is still
      // neither Met nor Abandoned.
      const std::string marker = "leaf-" + leaf.id;
      const bool open = std::any_of(s.gateItems.begin(), s.gateItems.end(), [&](const GateItem& g) {
        return g.ledger.find(marker) != std::string::npos && g.state != GateState::Met &&
               g.state != GateState::Abandoned;
      });
      if (open) reasons.push_back("PLAN " + leaf.id + " is VERIFIED while its ledger is unresolved");
    }
  }
  return reasons;
}

// Four times the median gap between positive event intervals, never below kMinimumStallSeconds.
// With fewer than three dates there are too few gaps, and the minimum is used.
double stallThreshold(const ScopeProgress& s) {
  if (s.semanticEventDates.size() < 3) return kMinimumStallSeconds;
  std::vector<double> intervals;
  // Zero or negative gaps, such as repeated dates, are dropped so they cannot pull the median down
  // to zero.
  for (double i : semanticEventIntervals(s.semanticEventDates)) {
    if (i > 0) intervals.push_back(i);
  }
  if (intervals.empty()) return kMinimumStallSeconds;
  std::sort(intervals.begin(), intervals.end());
  // For an even count this takes the upper middle value. Gaps of 600 and 1200 sort to index 1,
  // giving 1200 × 4 = 4800 seconds unless the minimum is larger.
  return std::max(4 * intervals[intervals.size() / 2], static_cast<double>(kMinimumStallSeconds));
}

struct KindTexts {
  std::string_view title;
  std::string_view value;
};

// The row's title and short value for each kind. A value outside the enum falls through to empty
// views.
KindTexts textsOf(AttentionKind kind) {
  switch (kind) {
    case AttentionKind::Invalid:
      return {"Metadata needs review", "Review"};
    case AttentionKind::ManualEvidence:
      return {"Manual evidence needed", "Manual"};
    case AttentionKind::Abandonment:
      return {"Handoff required", "Handoff"};
    case AttentionKind::StaleEvidence:
      return {"Stale automatic evidence", "Stale"};
    case AttentionKind::Conflict:
      return {"State conflict", "Conflict"};
    case AttentionKind::ReadyIdle:
      return {"Ready but not launched", "Ready"};
    case AttentionKind::PossibleStall:
      return {"Possibly stalled", "Stalled"};
    case AttentionKind::IncompleteCoverage:
      return {"Incomplete coverage", "Partial"};
  }
  return {};
}

// Collects items, the first of each stable id winning.
class Emitter {
 public:
  // set::insert reports false for an id already held, so the first item with an id wins. Items
  // keep their emission order until the final sort.
  void emit(AttentionItem item) {
    if (!seen_.insert(item.stableID).second) return;
    items_.push_back(std::move(item));
  }
  std::vector<AttentionItem>& items() { return items_; }

 private:
  std::set<std::string> seen_;
  std::vector<AttentionItem> items_;
};

}  // namespace

// Gives n−1 gaps for n dates, each in seconds from one date to the next; fewer than two dates give
// none.
std::vector<double> semanticEventIntervals(const std::vector<Date>& dates) {
  std::vector<double> out;
  for (std::size_t i = 1; i < dates.size(); ++i) out.push_back(secondsBetween(dates[i - 1], dates[i]));
  return out;
}

std::vector<AttentionItem> deriveAttentionItems(const std::vector<ScopeProgress>& scopes,
                                                const CoverageBox& coverage,
                                                const std::optional<std::string>& currentRoot, Date now) {
  Emitter emitter;
  for (const ScopeProgress& s : scopes) {
    // Every stable id of the scope starts from root#scope, so equal gate or leaf ids in different
    // scopes stay distinct.
    const std::string key = s.root + "#" + s.scope;
    // The last recorded event date, or none. It drives the ready and stall tests and the date
    // order of the items.
    const std::optional<Date> lastEvent =
        s.semanticEventDates.empty() ? std::nullopt : std::optional<Date>(s.semanticEventDates.back());
    const auto item = [&](std::string stableID, AttentionKind kind, std::optional<std::string> subject,
                          std::string whyNow, std::vector<std::string> provenance) {
      emitter.emit(AttentionItem{std::move(stableID), kind, s.workspace, s.root, s.scope, std::move(subject),
                                 std::move(whyNow), std::move(provenance), lastEvent});
    };

    // The diagnostics are sorted before joining, so the text does not depend on their arrival
    // order; each scope gives one such item.
    if (!s.diagnostics.empty()) {
      item("invalid:" + key, AttentionKind::Invalid, std::nullopt, joined(plainSorted(s.diagnostics), kDot),
           {"ledger/PLAN/dispatch bounded parser"});
    }
    // Only Abandoned, Stale and Manual gates give items, and ref (ledger:id) names the gate in the
    // id and as the subject.
    for (const GateItem& g : s.gateItems) {
      const std::string ref = g.ledger + ":" + g.id;
      if (g.state == GateState::Abandoned) {
        item("abandoned-gate:" + key + "#" + ref, AttentionKind::Abandonment, ref,
             "The ledger records a durable handoff.", {"ledger ABANDON record"});
      } else if (g.state == GateState::Stale) {
        item("stale:" + key + "#" + ref, AttentionKind::StaleEvidence, ref,
             g.evidenceDetail.value_or("Automatic evidence is not current."), {"gate definition", "ledger evidence mark"});
      } else if (g.state == GateState::Manual) {
        item("manual:" + key + "#" + ref, AttentionKind::ManualEvidence, ref,
             "The manual gate has no acceptable recorded evidence.", {"ledger declaration", "ledger evidence mark"});
      }
    }
    for (const std::string& wave : s.dispatch.abandonedWaves) {
      item("abandoned-wave:" + key + "#" + wave, AttentionKind::Abandonment, "dispatch:" + wave,
           "The dispatch record marks this wave abandoned.", {"dispatch record"});
    }
    // All of a scope's conflict reasons share one item, in plain order.
    if (const std::vector<std::string> reasons = conflictReasons(s); !reasons.empty()) {
      item("conflict:" + key, AttentionKind::Conflict, std::nullopt, joined(plainSorted(reasons), kDot),
           {"strict status", "ledger mark", "PLAN projection", "dispatch record"});
    }
    const auto stateOf = [&](const std::string& leaf) -> const DispatchLeafState* {
      const auto found = s.dispatch.statesByLeaf.find(leaf);
      return found == s.dispatch.statesByLeaf.end() ? nullptr : &found->second;
    };
    // A READY leaf counts as idle unless its dispatch has started. When the scope has any event,
    // it is reported only once the launch grace has passed since that event; with no events it is
    // reported at once.
    for (const PlanLeaf& leaf : s.planLeaves) {
      if (leaf.state != "READY") continue;
      if (const DispatchLeafState* d = stateOf(leaf.id); d != nullptr && d->started) continue;
      if (lastEvent && secondsBetween(*lastEvent, now) < kLaunchGraceSeconds) continue;
      item("ready:" + key + "#" + leaf.id, AttentionKind::ReadyIdle, "leaf-" + leaf.id,
           lastEvent ? "PLAN remains READY beyond the launch grace period."
                     : "PLAN says READY and no dispatch start is recorded.",
           {"PLAN projection", "dispatch record", "status event"});
    }
    if (!s.planLeaves.empty()) {
      // The threshold is computed once per scope and shared by all its leaves.
      const double threshold = stallThreshold(s);
      for (const PlanLeaf& leaf : s.planLeaves) {
        const DispatchLeafState* d = stateOf(leaf.id);
        // Only a started, unreturned IN-FLIGHT leaf in a scope with at least one event can stall,
        // and only after silence of at least the threshold.
        if (leaf.state != "IN-FLIGHT" || d == nullptr || !d->started || d->returned || !lastEvent) continue;
        if (secondsBetween(*lastEvent, now) < threshold) continue;
        item("stall:" + key + "#" + leaf.id, AttentionKind::PossibleStall, "leaf-" + leaf.id,
             "No semantic event arrived within four recent cadence intervals (minimum 30 minutes).",
             {"PLAN projection", "dispatch record", "status event"});
      }
    }
  }

  // Only the first of the issues' texts in plain order reach the row; the
  // box keeps those, and counts the rest and what they left out.
  std::vector<std::string> parts;
  // Iterating the box yields only the issues it kept. count() less the kept number gives those
  // counted but not kept.
  for (const CoverageIssue& issue : coverage) parts.push_back(coverageIssueText(issue));
  const std::int64_t omitted = coverage.omitted();
  const std::int64_t unkeptParts = coverage.count() - static_cast<std::int64_t>(parts.size());
  const ScopeProgress* firstFallback = nullptr;
  std::int64_t fallbacks = 0;
  // Non-authoritative scopes are counted, and the first one lends its workspace, root and scope to
  // the coverage item. With none, the item falls back to "All workspaces".
  for (const ScopeProgress& s : scopes) {
    if (s.authoritative) continue;
    if (firstFallback == nullptr) firstFallback = &s;
    ++fallbacks;
  }
  if (fallbacks >= 1) parts.push_back(std::to_string(fallbacks) + " fallback-only scope(s)");
  if (!parts.empty()) {
    parts = plainSorted(std::move(parts));
    // The texts of issues that were counted but not kept are named by
    // their number, so that the identity still tells collections apart.
    std::string stableID = "coverage:" + joined(parts, "|");
    // For example, 5 counted issues of which 3 were kept append "|+2".
    if (unkeptParts > 0) stableID += "|+" + std::to_string(unkeptParts);
    emitter.emit(AttentionItem{std::move(stableID), AttentionKind::IncompleteCoverage,
                               firstFallback ? firstFallback->workspace : "All workspaces",
                               firstFallback ? firstFallback->root : "",
                               firstFallback ? firstFallback->scope : "coverage", std::nullopt,
                               std::to_string(omitted) + " bounded omission(s). " + joined(parts, kDot),
                               {"coverage counters", "strict-status availability"}, std::nullopt});
  }

  std::vector<AttentionItem>& items = emitter.items();
  // Kind order comes first. Within a kind, items under the current root come first when it is set,
  // then older last events, with undated items earliest. Stable ids are unique after the Emitter,
  // so the plain-order tie-break makes the order total.
  std::stable_sort(items.begin(), items.end(), [&currentRoot](const AttentionItem& a, const AttentionItem& b) {
    if (a.kind != b.kind) return attentionKindRaw(a.kind) < attentionKindRaw(b.kind);
    if (currentRoot && (a.root == *currentRoot) != (b.root == *currentRoot)) return a.root == *currentRoot;
    const Date da = a.lastSemanticEventAt.value_or(kDistantPast);
    const Date db = b.lastSemanticEventAt.value_or(kDistantPast);
    if (da != db) return da < db;
    return plugins::plainOrder(a.stableID, b.stableID) < 0;
  });
  // The cut comes after the sort, so the highest-ranked items are the ones kept.
  if (items.size() > kAttentionItemLimit) items.resize(kAttentionItemLimit);
  // items refers into the emitter, so it is moved out rather than copied.
  return std::move(items);
}

// The detail is workspace · scope name · subject (when present) · reason. The provenance goes in
// the metadata, joined with " + ".
json::Value attentionRow(const AttentionItem& item) {
  const KindTexts texts = textsOf(item.kind);
  std::vector<std::string> details = {item.workspace, scopeDisplayName(item.scope)};
  if (item.subject) details.push_back(*item.subject);
  details.push_back(item.whyNow);
  const std::string detail = joined(details, kDot);
  const std::string metadata = joined(item.provenance, " + ");
  std::optional<std::string> updated;
  // A date is shown only for items that carry an event; the coverage item never does.
  if (item.lastSemanticEventAt) updated = formattedDate(*item.lastSemanticEventAt, DatePattern::MonthDay);
  // Manual and stall items get their own symbols and the rest get the triangle. Only Abandonment
  // is shown with the error tone.
  const std::string_view symbol = item.kind == AttentionKind::ManualEvidence  ? "person.text.rectangle"
                                  : item.kind == AttentionKind::PossibleStall ? "clock.badge.exclamationmark"
                                                                              : "exclamationmark.triangle";
  // The view into `updated` stays valid for this call, because the string lives until the function
  // returns.
  return listItem(ListItem{.title = texts.title,
                           .detail = detail,
                           .value = texts.value,
                           .tone = item.kind == AttentionKind::Abandonment ? "error" : "warning",
                           .systemImageName = symbol,
                           .metadata = metadata,
                           .updated = updated ? std::optional<std::string_view>(*updated) : std::nullopt,
                           .actionID = std::nullopt});
}

}  // namespace orvex::progress
