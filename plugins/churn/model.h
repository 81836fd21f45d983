// The plain values that pass from stage to stage in churnscope: what git
// says about a repository (identity, bounded history), what inference
// derives from it (signals, findings, coverage) and the snapshot the panel
// renders. Immutable once built; equal field by field. Nothing here is
// written to disk or sent on the wire as such.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::churn {

// Seconds since 1970-01-01 UTC, with a fraction.
using Instant = double;

// The plug-in's one error enumeration. Every description is public: it names
// no path, commit message or git output, so it may be shown or printed.
struct ChurnscopeError {
  enum class Kind {
    SelfTest,
    InvalidWorkspace,
    NoWorkspace,
    MalformedGitOutput,
    GitFailed,
    GitTimedOut,
    GitOutputFlood,
    Cancelled,
  };
  Kind kind = Kind::GitFailed;
  std::string message;  // SelfTest only: the failed check's name

  static ChurnscopeError selfTest(std::string check) { return {Kind::SelfTest, std::move(check)}; }
  static ChurnscopeError of(Kind kind) { return {kind, {}}; }
  std::string description() const;
  std::string_view caseName() const;
  bool operator==(const ChurnscopeError&) const = default;
};

struct GitIdentity {
  std::string head;  // 40 or 64 lowercase hexadecimal digits
  bool detached = false;
  bool shallow = false;
  bool sparse = false;
  std::int64_t totalCommits = 1;
  bool operator==(const GitIdentity&) const = default;
};

struct ComponentChange {
  std::string component;
  std::int64_t files = 0;
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  std::int64_t binaryFiles = 0;
  std::int64_t renames = 0;
  std::int64_t excludedFiles = 0;
  bool operator==(const ComponentChange&) const = default;
};
// For test failure messages.
void PrintTo(const ComponentChange& change, std::ostream* out);

struct CommitObservation {
  std::string revision;
  Instant timestamp = 0;
  std::vector<std::string> parents;
  std::string tree;
  std::vector<ComponentChange> components;  // ascending by name, at most 128
  std::int64_t changedFiles = 0;
  std::int64_t excludedFiles = 0;
  std::int64_t malformedEntries = 0;
  bool massChange = false;
  bool operator==(const CommitObservation&) const = default;
};

struct GitHistory {
  GitIdentity identity;
  std::vector<CommitObservation> commits;  // newest first
  std::int64_t requestedWindow = 80;
  bool truncated = false;
  std::int64_t malformedEntries = 0;
  bool operator==(const GitHistory&) const = default;
};

enum class FrictionSignalKind { Recurrence, RapidFollowUp, RevertTopology, CoChange, Churn };
std::string_view signalKindText(FrictionSignalKind kind);
// Only an exact match of a kind's text is a kind.
std::optional<FrictionSignalKind> signalKindFromText(std::string_view text);

struct FrictionSignal {
  FrictionSignalKind kind = FrictionSignalKind::Churn;
  std::string title;
  std::string detail;
  std::int64_t value = 0;
  bool operator==(const FrictionSignal&) const = default;
};

enum class FrictionConfidence { High, Medium, Low };
inline constexpr FrictionConfidence kAllConfidences[] = {FrictionConfidence::High, FrictionConfidence::Medium,
                                                         FrictionConfidence::Low};
std::string_view confidenceText(FrictionConfidence confidence);

struct FrictionFinding {
  std::string component;
  FrictionConfidence confidence = FrictionConfidence::Low;
  std::string hypothesis;
  std::vector<FrictionSignal> signals;
  std::vector<std::string> counterevidence;
  std::int64_t observedCommits = 0;
  Instant firstObserved = 0;
  Instant lastObserved = 0;
  std::string falsificationNote;
  bool operator==(const FrictionFinding&) const = default;
};

struct FrictionCoverage {
  enum class Level { Complete, Partial, Unavailable };
  Level level = Level::Complete;
  std::optional<std::int64_t> expectedCommits;
  std::int64_t observedCommits = 0;
  std::int64_t omittedCommits = 0;
  std::vector<std::string> notes;
  bool operator==(const FrictionCoverage&) const = default;
};
std::string_view coverageLevelText(FrictionCoverage::Level level);
std::optional<FrictionCoverage::Level> coverageLevelFromText(std::string_view text);

struct ChurnscopeSnapshot {
  std::optional<std::string> head;
  Instant evaluatedAt = 0;
  std::int64_t requestedWindow = 80;
  FrictionCoverage coverage;
  std::vector<FrictionFinding> findings;
  std::int64_t excludedGeneratedVendorFiles = 0;
  std::int64_t excludedMassChangeCommits = 0;
  bool detached = false;
  bool shallow = false;
  bool sparse = false;
  bool cacheHit = false;
  bool findingsTruncated = false;
  std::optional<std::string> unavailableReason;
  bool operator==(const ChurnscopeSnapshot&) const = default;
};

}  // namespace orvex::churn
