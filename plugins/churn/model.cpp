/*
 * Implements the text side of the model: a test printer for ComponentChange, a public description
 * and a case name for each error kind, and conversions between signal kinds or coverage levels and
 * their texts. Parsers walk a fixed list of enumerators and compare against the printer's output,
 * so a parser accepts exactly what its printer produces and nothing else.
 */
#include "plugins/churn/model.h"

#include <ostream>

namespace orvex::churn {

// Found by name by the test framework; four-touch fixtures print as {a files=1 +1 -1 binary=0
// renames=0 excluded=0}.
void PrintTo(const ComponentChange& c, std::ostream* out) {
  *out << "{" << c.component << " files=" << c.files << " +" << c.additions << " -" << c.deletions
       << " binary=" << c.binaryFiles << " renames=" << c.renames << " excluded=" << c.excludedFiles << "}";
}

// Fixed sentences per kind; only SelfTest appends its message, the failed check's name.
std::string ChurnscopeError::description() const {
  switch (kind) {
    case Kind::SelfTest: return "Self-test failed: " + message;
    case Kind::InvalidWorkspace: return "The selected workspace is not a readable real directory.";
    case Kind::NoWorkspace: return "No local workspace is selected.";
    case Kind::MalformedGitOutput: return "Bounded Git metadata was malformed.";
    case Kind::GitFailed: return "A bounded read-only Git metadata query failed.";
    case Kind::GitTimedOut: return "A bounded read-only Git metadata query timed out.";
    case Kind::GitOutputFlood: return "Git metadata exceeded the bounded output limit.";
    case Kind::Cancelled: return "The bounded Git evaluation was cancelled.";
  }
  // Reached only when kind holds a value outside the enumeration; the result is then an empty
  // string.
  return {};
}

// A stable camel-case identifier per kind, separate from the human-readable description.
std::string_view ChurnscopeError::caseName() const {
  switch (kind) {
    case Kind::SelfTest: return "selfTest";
    case Kind::InvalidWorkspace: return "invalidWorkspace";
    case Kind::NoWorkspace: return "noWorkspace";
    case Kind::MalformedGitOutput: return "malformedGitOutput";
    case Kind::GitFailed: return "gitFailed";
    case Kind::GitTimedOut: return "gitTimedOut";
    case Kind::GitOutputFlood: return "gitOutputFlood";
    case Kind::Cancelled: return "cancelled";
  }
  return {};
}

namespace {
// These arrays drive the parsers; a kind or level missing from them would still print but could
// never parse back.
constexpr FrictionSignalKind kKinds[] = {FrictionSignalKind::Recurrence, FrictionSignalKind::RapidFollowUp,
                                         FrictionSignalKind::RevertTopology, FrictionSignalKind::CoChange,
                                         FrictionSignalKind::Churn};
constexpr FrictionCoverage::Level kLevels[] = {FrictionCoverage::Level::Complete, FrictionCoverage::Level::Partial,
                                               FrictionCoverage::Level::Unavailable};
}  // namespace

std::string_view signalKindText(FrictionSignalKind kind) {
  switch (kind) {
    case FrictionSignalKind::Recurrence: return "recurrence";
    case FrictionSignalKind::RapidFollowUp: return "rapidFollowUp";
    case FrictionSignalKind::RevertTopology: return "revertTopology";
    case FrictionSignalKind::CoChange: return "coChange";
    case FrictionSignalKind::Churn: return "churn";
  }
  return {};
}

// Linear search over the five kinds, comparing each printed text to the input.
std::optional<FrictionSignalKind> signalKindFromText(std::string_view text) {
  for (auto kind : kKinds) {
    if (signalKindText(kind) == text) return kind;
  }
  return std::nullopt;
}

std::string_view confidenceText(FrictionConfidence confidence) {
  switch (confidence) {
    case FrictionConfidence::High: return "high";
    case FrictionConfidence::Medium: return "medium";
    case FrictionConfidence::Low: return "low";
  }
  return {};
}

std::string_view coverageLevelText(FrictionCoverage::Level level) {
  switch (level) {
    case FrictionCoverage::Level::Complete: return "complete";
    case FrictionCoverage::Level::Partial: return "partial";
    case FrictionCoverage::Level::Unavailable: return "unavailable";
  }
  return {};
}

// Same scheme as signalKindFromText, over the three levels; an input such as "Partial" fails
// because the texts are lowercase.
std::optional<FrictionCoverage::Level> coverageLevelFromText(std::string_view text) {
  for (auto level : kLevels) {
    if (coverageLevelText(level) == text) return level;
  }
  return std::nullopt;
}

}  // namespace orvex::churn
