/*
 * Turns parsed history into a snapshot of friction findings per path component.
 * inferFrictionFindings counts mass changes and excluded files, finds commits that restore their
 * grandparent's tree, and gathers per-component observations and pairwise co-change counts from
 * commits that are not mass changes. Each component with enough observations is scored for
 * recurrence, rapid follow-up, tree restoration, coupling and line volume. Confidence depends on
 * how many non-churn kinds fired and on whether the history was complete; findings are then
 * sorted, capped and wrapped with coverage notes. unavailableSnapshot builds the snapshot used
 * when no history could be read.
 */
#include "plugins/churn/inference.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace orvex::churn {

namespace {

// Points into the GitHistory's commits and components, so it is valid only while that history
// lives, which holds for one call of inferFrictionFindings.
struct Observation {
  const CommitObservation* commit;
  const ComponentChange* change;
};

// The singular text is chosen only for exactly one.
std::string plural(std::int64_t count, const char* one, const char* many) {
  return std::to_string(count) + (count == 1 ? one : many);
}

// Commits whose tree equals their grandparent's along single-parent links:
// they undid exactly what their parent did.
std::set<std::string> restoringRevisions(const std::vector<CommitObservation>& commits) {
  // emplace keeps the first commit for a repeated revision.
  std::unordered_map<std::string, const CommitObservation*> byRevision;
  for (const auto& commit : commits) byRevision.emplace(commit.revision, &commit);
  std::set<std::string> restoring;
  for (const auto& commit : commits) {
    // Merges and roots are skipped, as is any commit whose parent or grandparent lies outside the
    // given commits, so restoration is seen only within the window.
    if (commit.parents.size() != 1) continue;
    const auto parent = byRevision.find(commit.parents[0]);
    if (parent == byRevision.end() || parent->second->parents.size() != 1) continue;
    const auto grandparent = byRevision.find(parent->second->parents[0]);
    if (grandparent != byRevision.end() && grandparent->second->tree == commit.tree) restoring.insert(commit.revision);
  }
  return restoring;
}

std::vector<std::string> historyCounterevidence(const GitHistory& history, std::int64_t massChanges,
                                                std::int64_t excludedFiles) {
  std::vector<std::string> texts;
  // Each text appears only when its condition holds; an empty list lets the caller fall back to a
  // generic note.
  if (massChanges > 0) texts.push_back(std::to_string(massChanges) + " broad mass-change commit(s) were excluded.");
  if (std::any_of(history.commits.begin(), history.commits.end(),
                  [](const CommitObservation& c) { return c.excludedFiles > 0; })) {
    texts.push_back(std::to_string(excludedFiles) + " generated or vendor file observation(s) were excluded.");
  }
  if (history.identity.shallow) texts.push_back("The checkout is shallow, so earlier recurrence may be absent.");
  if (history.identity.sparse) texts.push_back("Sparse checkout metadata may omit component context.");
  if (history.identity.detached) texts.push_back("HEAD is detached; branch intent is not inferred.");
  if (history.truncated) texts.push_back("History is truncated to the bounded commit window.");
  return texts;
}

FrictionCoverage coverageOf(const GitHistory& history) {
  FrictionCoverage coverage;
  const auto observed = static_cast<std::int64_t>(history.commits.size());
  coverage.expectedCommits = history.identity.totalCommits;
  coverage.observedCommits = observed;
  // Clamped at zero, so observing more commits than expected adds no truncation note.
  coverage.omittedCommits = std::max<std::int64_t>(0, history.identity.totalCommits - observed);
  if (coverage.omittedCommits > 0) {
    coverage.notes.push_back("History was truncated: " + std::to_string(coverage.omittedCommits) +
                             " commit(s) fall outside the bounded " + std::to_string(history.requestedWindow) +
                             "-commit window.");
  }
  if (history.malformedEntries > 0) {
    coverage.notes.push_back(plural(history.malformedEntries, " malformed path metadata entry was omitted.",
                                    " malformed path metadata entries were omitted."));
  }
  if (history.identity.shallow) coverage.notes.push_back("The local repository reports shallow history.");
  if (history.identity.sparse) coverage.notes.push_back("The local repository reports sparse checkout mode.");
  // A detached HEAD leaves coverage complete; truncation, malformed entries, shallow or sparse
  // history each make it partial.
  const bool complete = coverage.omittedCommits == 0 && history.malformedEntries == 0 && !history.identity.shallow &&
                        !history.identity.sparse;
  coverage.level = complete ? FrictionCoverage::Level::Complete : FrictionCoverage::Level::Partial;
  return coverage;
}

// The enum's underlying value, so the findings sort follows the enum's declared order.
int confidenceRank(FrictionConfidence confidence) { return static_cast<int>(confidence); }

}  // namespace

ChurnscopeSnapshot inferFrictionFindings(const GitHistory& history, Instant evaluatedAt, bool cacheHit) {
  const GitIdentity& identity = history.identity;
  std::int64_t massChanges = 0;
  std::int64_t excludedFiles = 0;
  for (const auto& commit : history.commits) {
    if (commit.massChange) ++massChanges;
    // Excluded files of mass-change commits are summed too, although those commits are skipped
    // when gathering observations.
    excludedFiles += commit.excludedFiles;
  }
  const std::set<std::string> restoring = restoringRevisions(history.commits);

  std::map<std::string, std::vector<Observation>> observations;
  std::map<std::string, std::map<std::string, std::int64_t>> coChanges;
  for (const auto& commit : history.commits) {
    if (commit.massChange) continue;
    std::vector<std::string> names;
    for (const auto& change : commit.components) {
      // A component whose files are all generated or vendor gives no observation; one with a mix
      // still counts.
      if (change.excludedFiles >= change.files) continue;
      observations[change.component].push_back({&commit, &change});
      names.push_back(change.component);
    }
    std::sort(names.begin(), names.end());
    for (std::size_t a = 0; a < names.size(); ++a) {
      for (std::size_t b = a + 1; b < names.size(); ++b) {
        // Components of one commit are already unique, so this only guards against repeats. Each
        // pair is counted in both directions.
        if (names[a] == names[b]) continue;
        ++coChanges[names[a]][names[b]];
        ++coChanges[names[b]][names[a]];
      }
    }
  }

  const std::vector<std::string> shared = historyCounterevidence(history, massChanges, excludedFiles);
  // Sparse checkout is left out here; below it only caps confidence at Medium.
  const bool heldBackByHistory = static_cast<std::int64_t>(history.commits.size()) < identity.totalCommits ||
                                 history.malformedEntries != 0 || identity.shallow;
  std::vector<FrictionFinding> findings;
  for (auto& [component, seen] : observations) {
    // Timestamp, then revision, so equal times still sort the same way and first and last are the
    // earliest and latest.
    std::sort(seen.begin(), seen.end(), [](const Observation& x, const Observation& y) {
      if (x.commit->timestamp != y.commit->timestamp) return x.commit->timestamp < y.commit->timestamp;
      return x.commit->revision < y.commit->revision;
    });
    const auto n = static_cast<std::int64_t>(seen.size());
    if (n < kMinimumObservations) continue;
    const Instant first = seen.front().commit->timestamp;
    const Instant last = seen.back().commit->timestamp;

    std::vector<FrictionSignal> signals;
    // Whole days truncated toward zero: a span of 1.9 days counts as 1.
    const auto days = static_cast<std::int64_t>(std::trunc((last - first) / static_cast<double>(kSecondsPerDay)));
    if (n >= kRecurrenceObservations && days >= kRecurrenceDays) {
      signals.push_back({FrictionSignalKind::Recurrence, "Recurring touch pattern",
                         std::to_string(n) + " bounded commits across " + std::to_string(days) + " days.", n});
    }
    std::int64_t pairs = 0;
    // Only adjacent pairs count, so three commits an hour apart give two pairs.
    for (std::size_t i = 1; i < seen.size(); ++i) {
      const double gap = seen[i].commit->timestamp - seen[i - 1].commit->timestamp;
      if (gap >= 0 && gap <= kRapidFollowUpSeconds) ++pairs;
    }
    if (pairs >= kRapidFollowUpPairs) {
      signals.push_back({FrictionSignalKind::RapidFollowUp, "Rapid follow-up pattern",
                         std::to_string(pairs) + " adjacent observations occurred within 48 hours.", pairs});
    }
    // Observations whose commit restored its grandparent's tree.
    const auto restored = std::count_if(seen.begin(), seen.end(), [&](const Observation& o) {
      return restoring.contains(o.commit->revision);
    });
    if (restored >= 1) {
      signals.push_back({FrictionSignalKind::RevertTopology, "Tree restoration topology",
                         std::to_string(restored) + " observation restored an earlier complete tree identity.",
                         restored});
    }
    if (const auto partners = coChanges.find(component); partners != coChanges.end()) {
      // Ascending names, so the first of equal counts wins.
      const std::string* best = nullptr;
      std::int64_t bestCount = 0;
      // With counts {api: 3, db: 3, ui: 2}, api wins because the strict comparison never lets a
      // later equal count replace it.
      for (const auto& [partner, count] : partners->second) {
        if (count > bestCount) {
          best = &partner;
          bestCount = count;
        }
      }
      if (best != nullptr && bestCount >= kCoChangeCommits) {
        signals.push_back({FrictionSignalKind::CoChange, "Repeated component coupling",
                           std::to_string(bestCount) + " observations also touched " + *best + ".", bestCount});
      }
    }
    std::int64_t lines = 0;
    // Additions plus deletions over every observation of the component.
    for (const auto& o : seen) lines += o.change->additions + o.change->deletions;
    if (lines >= kChurnLines) {
      signals.push_back({FrictionSignalKind::Churn, "Bounded line-change volume",
                         std::to_string(lines) + " added or deleted lines in the observed window.", lines});
    }
    // Enough observations but no signal gives no finding.
    if (signals.empty()) continue;
    // Ordered by the kind's text and then title, so signal order does not depend on which check
    // ran first.
    std::sort(signals.begin(), signals.end(), [](const FrictionSignal& x, const FrictionSignal& y) {
      const auto kx = signalKindText(x.kind), ky = signalKindText(y.kind);
      return kx != ky ? kx < ky : x.title < y.title;
    });

    // Churn is not counted, so churn alone gives k of 0 and Low confidence, while churn plus
    // recurrence gives k of 1 and Medium.
    std::set<FrictionSignalKind> independent;
    for (const auto& s : signals) {
      if (s.kind != FrictionSignalKind::Churn) independent.insert(s.kind);
    }
    const auto k = static_cast<std::int64_t>(independent.size());
    FrictionFinding finding;
    // High needs history not held back, at least two independent kinds and at least
    // kRecurrenceObservations observations; sparse history then lowers it to Medium.
    if (heldBackByHistory || k < 2 || n < kRecurrenceObservations) {
      finding.confidence = k == 0 ? FrictionConfidence::Low : FrictionConfidence::Medium;
      if (k < 2) finding.counterevidence.push_back("Fewer than two independent non-volume signals were observed.");
    } else {
      finding.confidence = identity.sparse ? FrictionConfidence::Medium : FrictionConfidence::High;
    }
    for (const auto& text : shared) finding.counterevidence.push_back(text);
    // The fallback appears only when nothing else was added, which needs k of two or more and no
    // shared texts.
    if (finding.counterevidence.empty()) {
      finding.counterevidence.push_back("Git metadata cannot distinguish planned sequencing from friction.");
    }
    // Truncation keeps the earliest texts, so the k<2 note outlasts the shared ones.
    if (finding.counterevidence.size() > kMaximumCounterevidence) finding.counterevidence.resize(kMaximumCounterevidence);
    finding.component = component;
    finding.hypothesis = kFrictionHypothesis;
    finding.signals = std::move(signals);
    finding.observedCommits = n;
    finding.firstObserved = first;
    finding.lastObserved = last;
    finding.falsificationNote = kFalsificationNote;
    findings.push_back(std::move(finding));
  }
  // Rank ascending, then more signals first, more observations first, then component name.
  std::sort(findings.begin(), findings.end(), [](const FrictionFinding& x, const FrictionFinding& y) {
    if (x.confidence != y.confidence) return confidenceRank(x.confidence) < confidenceRank(y.confidence);
    if (x.signals.size() != y.signals.size()) return x.signals.size() > y.signals.size();
    if (x.observedCommits != y.observedCommits) return x.observedCommits > y.observedCommits;
    return x.component < y.component;
  });

  ChurnscopeSnapshot snapshot;
  // Applied after sorting, so the findings dropped are the last in that order.
  snapshot.findingsTruncated = findings.size() > kMaximumFindings;
  if (snapshot.findingsTruncated) findings.resize(kMaximumFindings);
  snapshot.head = identity.head;
  snapshot.evaluatedAt = evaluatedAt;
  snapshot.requestedWindow = history.requestedWindow;
  snapshot.coverage = coverageOf(history);
  snapshot.findings = std::move(findings);
  snapshot.excludedGeneratedVendorFiles = excludedFiles;
  snapshot.excludedMassChangeCommits = massChanges;
  snapshot.detached = identity.detached;
  snapshot.shallow = identity.shallow;
  snapshot.sparse = identity.sparse;
  snapshot.cacheHit = cacheHit;
  return snapshot;
}

// No findings and Unavailable coverage; the error's description serves as both the single note and
// the reason, and the window reported is kHistoryWindow.
ChurnscopeSnapshot unavailableSnapshot(const ChurnscopeError& error, Instant evaluatedAt) {
  ChurnscopeSnapshot snapshot;
  snapshot.evaluatedAt = evaluatedAt;
  snapshot.requestedWindow = kHistoryWindow;
  snapshot.coverage.level = FrictionCoverage::Level::Unavailable;
  snapshot.coverage.notes = {error.description()};
  snapshot.unavailableReason = error.description();
  return snapshot;
}

}  // namespace orvex::churn
