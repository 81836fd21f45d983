/*
 * Turns a ChurnscopeSnapshot into the panel's JSON view tree: a vertical stack holding a heading
 * state, a metric grid, an evaluation section, one section per finding, a coverage section and
 * closing captions. Small helpers build each node kind and clip free text at grapheme boundaries
 * to per-field byte limits. Counterevidence common to every finding is computed once, removed from
 * each finding's own list and shown instead as numbered caveats merged with the coverage notes.
 * Instants are rendered as UTC dates through civilFromDays.
 */
#include "plugins/churn/panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/civil_calendar.h"
#include "plugins/kit/unicode_text.h"

namespace orvex::churn {

namespace {

using json::Value;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Clipping happens before wrapping, so no string built with this helper exceeds its byte limit or
// splits a grapheme.
Value text(std::string_view value, std::size_t limit) { return Value::string(clipPanelText(value, limit)); }

Value stack(json::Array children) {
  return Value::object({{"type", Value::string("stack")},
                        {"direction", Value::string("vertical")},
                        {"children", Value::array(std::move(children))}});
}

Value state(const char* kind, std::string_view title, std::string_view message, const char* symbol) {
  return Value::object({{"type", Value::string("state")},
                        {"kind", Value::string(kind)},
                        {"title", text(title, kTitleBytes)},
                        {"message", text(message, kMessageBytes)},
                        {"systemImageName", Value::string(symbol)}});
}

Value caption(std::string_view value) {
  return Value::object({{"type", Value::string("text")},
                        {"text", text(value, kCaptionBytes)},
                        {"style", Value::string("caption")},
                        {"tone", Value::string("secondary")}});
}

// Metric strings are not clipped; callers pass only short fixed words or decimal counts.
Value metric(std::string label, std::string value, std::string detail, const char* tone, const char* symbol) {
  return Value::object({{"label", Value::string(std::move(label))},
                        {"value", Value::string(std::move(value))},
                        {"detail", Value::string(std::move(detail))},
                        {"tone", Value::string(tone)},
                        {"systemImageName", Value::string(symbol)}});
}

Value row(std::string_view label, std::string_view value) {
  return Value::object({{"label", text(label, kTitleBytes)}, {"value", text(value, kCaptionBytes)}});
}

Value section(std::string_view title, std::string_view subtitle, const char* symbol, json::Array children) {
  return Value::object({{"type", Value::string("section")},
                        {"title", text(title, kTitleBytes)},
                        {"subtitle", text(subtitle, kDetailBytes)},
                        {"systemImageName", Value::string(symbol)},
                        {"children", Value::array(std::move(children))}});
}

Value list(json::Array items) {
  return Value::object({{"type", Value::string("list")},
                        {"items", Value::array(std::move(items))},
                        {"showsColumnHeader", Value::boolean(false)}});
}

// ASCII-only: just a leading a–z byte is uppercased, so "high" becomes "High" and any other first
// character is left unchanged.
std::string capitalised(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

const char* confidenceSymbol(FrictionConfidence confidence) {
  switch (confidence) {
    case FrictionConfidence::High: return "exclamationmark.magnifyingglass";
    case FrictionConfidence::Medium: return "scope";
    case FrictionConfidence::Low: return "waveform.path";
  }
  return "";
}

const char* signalSymbol(FrictionSignalKind kind) {
  switch (kind) {
    case FrictionSignalKind::Recurrence: return "repeat";
    case FrictionSignalKind::RapidFollowUp: return "clock.arrow.2.circlepath";
    case FrictionSignalKind::RevertTopology: return "arrow.uturn.backward.circle";
    case FrictionSignalKind::CoChange: return "link";
    case FrictionSignalKind::Churn: return "sum";
  }
  return "";
}

// Churn signals get the secondary tone and every other kind the accent tone; the numeric value is
// shown as a decimal string.
Value signalItem(const FrictionSignal& signal) {
  return Value::object({{"title", text(signal.title, kTitleBytes)},
                        {"detail", text(signal.detail, kDetailBytes)},
                        {"tone", Value::string(signal.kind == FrictionSignalKind::Churn ? "secondary" : "accent")},
                        {"systemImageName", Value::string(signalSymbol(signal.kind))},
                        {"metadata", text("Component evidence", kMetadataBytes)},
                        {"value", text(std::to_string(signal.value), kMetadataBytes)}});
}

Value counterevidenceItem(const std::string& counterevidence) {
  return Value::object({{"title", text(counterevidence, kTitleBytes)},
                        {"detail", text("Alternative explanation for this component.", kDetailBytes)},
                        {"tone", Value::string("warning")},
                        {"systemImageName", Value::string("questionmark.diamond")}});
}

// The signal list is always added, even when empty; a counterevidence list is added only if
// something remains once the shared entries are removed. The subtitle reads like "High confidence
// · 4 commits · " followed by both short dates joined with an en dash.
Value findingSection(const FrictionFinding& finding, const std::vector<std::string>& shared) {
  json::Array signals;
  for (const auto& signal : finding.signals) signals.push_back(signalItem(signal));
  json::Array children{list(std::move(signals))};
  json::Array own;
  for (const auto& counterevidence : finding.counterevidence) {
    if (std::find(shared.begin(), shared.end(), counterevidence) == shared.end()) {
      own.push_back(counterevidenceItem(counterevidence));
    }
  }
  if (!own.empty()) children.push_back(list(std::move(own)));
  const std::string subtitle = capitalised(confidenceText(finding.confidence)) + " confidence · " +
                               std::to_string(finding.observedCommits) + " commits · " +
                               shortDate(finding.firstObserved) + "\u2013" + shortDate(finding.lastObserved);
  return section(finding.component, subtitle, confidenceSymbol(finding.confidence), std::move(children));
}

// Counts findings at exactly the given confidence level.
std::int64_t countOf(const std::vector<FrictionFinding>& findings, FrictionConfidence confidence) {
  return std::count_if(findings.begin(), findings.end(),
                       [&](const FrictionFinding& f) { return f.confidence == confidence; });
}

// Caveats are coverage notes followed by shared counterevidence, keeping only the first occurrence
// of identical texts, then cut to kMaximumCaveats and numbered from 1.
Value coverageSection(const ChurnscopeSnapshot& snapshot, const std::vector<std::string>& shared) {
  const FrictionCoverage& coverage = snapshot.coverage;
  json::Array rows{
      row("Expected commits",
          coverage.expectedCommits ? std::to_string(*coverage.expectedCommits) : std::string("Unknown")),
      row("Observed commits", std::to_string(coverage.observedCommits)),
      row("Omitted commits", std::to_string(coverage.omittedCommits)),
      row("Generated/vendor files excluded", std::to_string(snapshot.excludedGeneratedVendorFiles)),
      row("Mass-change commits excluded", std::to_string(snapshot.excludedMassChangeCommits))};
  std::vector<std::string> caveats;
  for (const auto* source : {&coverage.notes, &shared}) {
    for (const auto& caveat : *source) {
      if (std::find(caveats.begin(), caveats.end(), caveat) == caveats.end()) caveats.push_back(caveat);
    }
  }
  if (caveats.size() > kMaximumCaveats) caveats.resize(kMaximumCaveats);
  for (std::size_t i = 0; i < caveats.size(); ++i) rows.push_back(row("Caveat " + std::to_string(i + 1), caveats[i]));
  return section("Coverage and caveats", "Absence of evidence is not evidence of absence",
                 "rectangle.stack.badge.minus",
                 {Value::object({{"type", Value::string("keyValueGroup")}, {"rows", Value::array(std::move(rows))}})});
}

}  // namespace

// Delegates to graphemePrefixWithin, so the result is a prefix of the input no longer than limit
// bytes and never ends mid-grapheme.
std::string clipPanelText(std::string_view value, std::size_t limit) {
  return std::string(plugins::graphemePrefixWithin(value, limit));
}

// Keeps each counterevidence entry of the first finding that also appears in every other finding,
// in the first finding's order. With a single finding all of its entries count as shared, so its
// own list ends up empty and everything moves to the coverage caveats.
std::vector<std::string> sharedCounterevidence(const std::vector<FrictionFinding>& findings) {
  if (findings.empty()) return {};
  std::vector<std::string> shared;
  for (const auto& counterevidence : findings.front().counterevidence) {
    const bool everywhere = std::all_of(findings.begin() + 1, findings.end(), [&](const FrictionFinding& f) {
      return std::find(f.counterevidence.begin(), f.counterevidence.end(), counterevidence) != f.counterevidence.end();
    });
    if (everywhere) shared.push_back(counterevidence);
  }
  return shared;
}

// Flooring to whole milliseconds and flooring the day division keeps negative instants on the
// earlier day: ms = -1 gives day -1 and inDay = kMsPerDay - 1, printed as 23:59:59.999.
std::string internetDateTime(Instant instant) {
  const auto ms = static_cast<std::int64_t>(std::floor(instant * 1000.0));
  const std::int64_t day = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  const std::int64_t inDay = ms - day * kMsPerDay;
  const CivilDate date = civilFromDays(day);
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(date.year),
                date.month, date.day, static_cast<long long>(inDay / 3'600'000),
                static_cast<long long>(inDay / 60'000 % 60), static_cast<long long>(inDay / 1000 % 60),
                static_cast<long long>(inDay % 1000));
  return out;
}

// The same floor division on whole seconds, so -1 second falls on day -1; the month is named from
// kMonths and the day left unpadded, as in "Jan 5".
std::string shortDate(Instant instant) {
  const auto seconds = static_cast<std::int64_t>(std::floor(instant));
  const std::int64_t day = seconds >= 0 ? seconds / 86'400 : -((-seconds + 86'399) / 86'400);
  const CivilDate date = civilFromDays(day);
  return std::string(kMonths[date.month - 1]) + " " + std::to_string(date.day);
}

// Only the error state, without the retry caption that frictionPanelContent adds.
json::Value frictionUnavailableContent(const std::string& message) {
  return stack({state("error", "Friction evidence unavailable", message, "exclamationmark.triangle")});
}

json::Value frictionPanelContent(const ChurnscopeSnapshot& snapshot) {
  // An unavailable snapshot renders only the error state and a retry caption; no metrics, sections
  // or findings follow.
  if (snapshot.unavailableReason) {
    return stack({state("error", "Friction evidence unavailable", *snapshot.unavailableReason,
                        "exclamationmark.triangle"),
                  caption("No finding was inferred. Select a readable local Git workspace and retry.")});
  }
  const auto& findings = snapshot.findings;
  json::Array children;
  // The heading is an empty state either way: a no-hotspots message, or the finding count with a
  // plural "s" unless the count is 1.
  if (findings.empty()) {
    children.push_back(state("empty", "No recurring change hotspots",
                             "The observed Git metadata did not meet the minimum recurrence threshold.",
                             "checkmark.circle"));
  } else {
    children.push_back(state("empty",
                             std::to_string(findings.size()) + " recurring change hotspot" +
                                 (findings.size() == 1 ? "" : "s"),
                             "Ranked from bounded local Git metadata. These are places to inspect, not causes, "
                             "ownership, or blame claims.",
                             "waveform.path.ecg.rectangle"));
  }
  // The coverage tone is positive only when the level is complete; partial and unavailable both
  // show as warnings.
  const bool complete = snapshot.coverage.level == FrictionCoverage::Level::Complete;
  // Only high and medium counts get metrics; low-confidence findings appear in the sections but in
  // no count.
  children.push_back(Value::object(
      {{"type", Value::string("metricGrid")},
       {"metrics",
        Value::array({metric("High", std::to_string(countOf(findings, FrictionConfidence::High)),
                             "At least two independent signals", "warning", "exclamationmark.magnifyingglass"),
                      metric("Medium", std::to_string(countOf(findings, FrictionConfidence::Medium)),
                             "One independent signal", "neutral", "scope"),
                      metric("Coverage", capitalised(coverageLevelText(snapshot.coverage.level)),
                             std::to_string(snapshot.coverage.observedCommits) + " commits observed",
                             complete ? "positive" : "warning", "rectangle.stack.badge.eye")})}}));
  // HEAD is cut to its first 12 characters; a shorter value is shown whole, since substr stops at
  // the end.
  json::Array evaluation{
      row("HEAD", snapshot.head ? snapshot.head->substr(0, 12) : std::string("Unavailable")),
      row("Evaluated", internetDateTime(snapshot.evaluatedAt)),
      row("Window", std::to_string(snapshot.requestedWindow) + " commits maximum"),
      row("History read", snapshot.cacheHit ? "Reused in-memory result" : "Read from local Git"),
      row("Checkout", snapshot.detached ? "Detached" : "Named branch"),
      row("History", snapshot.shallow ? "Shallow" : "Local history"),
      row("Worktree", snapshot.sparse ? "Sparse" : "Full checkout")};
  children.push_back(section(
      "Evaluation", "Selected workspace · local Git metadata only", "point.3.connected.trianglepath.dotted",
      {Value::object({{"type", Value::string("keyValueGroup")}, {"rows", Value::array(std::move(evaluation))}})}));
  // Computed once so the same shared set both filters each finding's list and feeds the coverage
  // caveats, keeping every line shown exactly once.
  const std::vector<std::string> shared = sharedCounterevidence(findings);
  for (const auto& finding : findings) children.push_back(findingSection(finding, shared));
  children.push_back(coverageSection(snapshot, shared));
  if (!findings.empty()) {
    // The falsification note is taken from the first finding only.
    children.push_back(caption("How to challenge these results: " + findings.front().falsificationNote));
  }
  children.push_back(caption(snapshot.findingsTruncated ? "Finding output was bounded and explicitly truncated."
                                                        : "All qualifying findings in the bounded window are shown."));
  return stack(std::move(children));
}

}  // namespace orvex::churn
