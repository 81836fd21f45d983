/*
 * Implements the pipeline sorts by first computing each entry's keys into a Keyed record. Those
 * records are stable-sorted with a comparator chosen by the sort value, and the entries are then
 * moved back in the new order. Every comparator ends in the same name-then-scope-id tie chain.
 * Coverage issues sort by the text of their kind label, then by source.
 */
#include "plugins/progress/orderings.h"

#include <algorithm>
#include <cstdint>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/pipeline_table.h"

namespace orvex::progress {

namespace {

// The keys of one entry, computed once per sort.
struct Keyed {
  PipelineEntry entry;
  std::string name;
  // A pipeline with no gates keeps 1.0, so it sorts together with fully verified ones.
  double completion = 1.0;
  // Counts all plan leaves plus the ledger count.
  std::int64_t planTotal = 0;
};

Keyed keyed(PipelineEntry entry) {
  // The entry must point at a scope; it is dereferenced without a check.
  const ScopeProgress& s = *entry.scope;
  Keyed k{std::move(entry), scopeDisplayName(s.scope), 1.0, 0};
  const std::int64_t total = s.gates.met + s.gates.unmet + s.gates.abandoned;
  // The total >= 1 test avoids dividing by zero. For example, 2 met out of 4 gates gives 0.5.
  if (total >= 1) k.completion = static_cast<double>(s.gates.met) / static_cast<double>(total);
  k.planTotal = s.leaves.verified + s.leaves.inFlight + s.leaves.ready + s.leaves.waiting + s.leaves.abandoned +
                s.ledgerCount;
  return k;
}

// Display name ascending (case-blind), then the scope id in plain order;
// equal ids keep their order.
bool tieChain(const Keyed& a, const Keyed& b) {
  // Both order helpers return a negative, zero or positive result. Only a nonzero name result
  // decides the order here.
  if (const auto byName = plugins::caseInsensitiveOrder(a.name, b.name); byName != 0) return byName < 0;
  return plugins::plainOrder(a.entry.scope->scope, b.entry.scope->scope) < 0;
}

// Only the names are reversed; scope ids stay ascending, so name ties break the same way in both
// directions.
bool byNameDescending(const Keyed& a, const Keyed& b) {
  if (const auto byName = plugins::caseInsensitiveOrder(a.name, b.name); byName != 0) return byName > 0;
  return plugins::plainOrder(a.entry.scope->scope, b.entry.scope->scope) < 0;
}

template <typename Less>
void sortKeyed(std::vector<PipelineEntry>& entries, Less less) {
  std::vector<Keyed> keys;
  keys.reserve(entries.size());
  // Entries are moved out of the vector here and moved back below. The vector keeps its size, so
  // index i always has a slot to return to.
  for (PipelineEntry& e : entries) keys.push_back(keyed(std::move(e)));
  std::stable_sort(keys.begin(), keys.end(), less);
  for (std::size_t i = 0; i < keys.size(); ++i) entries[i] = std::move(keys[i].entry);
}

}  // namespace

// Any value not matched below leaves the vector untouched and computes no keys.
void sortPipelineEntries(std::vector<PipelineEntry>& entries, std::string_view sort) {
  if (sort == "progress" || sort == "progress-desc") {
    const bool ascending = sort == "progress";
    sortKeyed(entries, [ascending](const Keyed& a, const Keyed& b) {
      // Completions that compare equal fall through to the tie chain. For example, two pipelines
      // at 0.5 are then ordered by name.
      if (a.completion != b.completion) return ascending ? a.completion < b.completion : a.completion > b.completion;
      return tieChain(a, b);
    });
  } else if (sort == "plan" || sort == "plan-desc") {
    const bool ascending = sort == "plan";
    sortKeyed(entries, [ascending](const Keyed& a, const Keyed& b) {
      if (a.planTotal != b.planTotal) return ascending ? a.planTotal < b.planTotal : a.planTotal > b.planTotal;
      return tieChain(a, b);
    });
  } else if (sort == "name") {
    sortKeyed(entries, tieChain);
  } else if (sort == "name-desc") {
    sortKeyed(entries, byNameDescending);
  } else if (sort == "recent" || sort == "oldest") {
    const bool newestFirst = sort == "recent";
    sortKeyed(entries, [newestFirst](const Keyed& a, const Keyed& b) {
      const auto& da = a.entry.scope->updatedAt;
      const auto& db = b.entry.scope->updatedAt;
      // Undated entries go last in both "recent" and "oldest".
      if (da.has_value() != db.has_value()) return da.has_value();  // undated last
      // When both entries are undated, or both carry the same date, the order falls to the tie
      // chain.
      if (da && *da != *db) return newestFirst ? *da > *db : *da < *db;
      return tieChain(a, b);
    });
  }
}

bool coverageIssuePrecedes(const CoverageIssue& a, const CoverageIssue& b) {
  // Kinds compare by the text of their labels, not by enum value.
  if (const auto byKind = plugins::plainOrder(coverageKindLabel(a.kind), coverageKindLabel(b.kind)); byKind != 0) {
    return byKind < 0;
  }
  return plugins::plainOrder(a.source, b.source) < 0;
}

void sortCoverageIssues(std::vector<CoverageIssue>& issues) {
  std::stable_sort(issues.begin(), issues.end(), coverageIssuePrecedes);
}

}  // namespace orvex::progress
