// Turns the bytes of the bounded history query into per-commit observations:
// each changed path mapped to a path component of at most three directories,
// generated and vendor files flagged, secret-looking names redacted, at most
// 128 components per commit, broad commits marked as mass changes. Git's
// output is outside input: a broken commit header fails the whole parse, a
// broken file entry is only counted. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/churn/model.h"

namespace orvex::churn {

inline constexpr std::size_t kMaximumComponentsPerCommit = 128;
// A commit with this many file entries or more is a sweeping change
// (formatting, renames, vendoring) that says nothing about one component.
inline constexpr std::int64_t kMassChangeFiles = 20;
inline constexpr std::size_t kMaximumComponentDepth = 3;

struct ParsedHistory {
  std::vector<CommitObservation> commits;
  std::int64_t malformedEntries = 0;
};

std::expected<ParsedHistory, ChurnscopeError> parseHistory(std::string_view output);

// A git object id: 40 or 64 hexadecimal digits of either case.
bool isObjectId(std::string_view text);
// A decimal integer with an optional sign, digits only, within 64 bits.
std::optional<std::int64_t> readSignedDecimal(std::string_view text);

struct ParsedNumstat {
  std::vector<ComponentChange> components;
  std::int64_t changedFiles = 0;
  std::int64_t excludedFiles = 0;
  std::int64_t malformedEntries = 0;
};

// One commit record's body, after its header's NUL.
ParsedNumstat parseNumstat(std::string_view body);

struct PathClass {
  std::string component;
  bool generatedOrVendor = false;
};

PathClass isGeneratedOrVendorPath(std::string_view path);

// "private-" and eight hex digits for a segment that looks like a secret or
// an address; otherwise the segment with every character that is not a
// letter, mark, digit, '-', '.' or '_' replaced by '-', and U+FFFD for each
// ill-formed sequence of a name that is not UTF-8.
std::string redactSecretLikeComponent(std::string_view segment);

}  // namespace orvex::churn
