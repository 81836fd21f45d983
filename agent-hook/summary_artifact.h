// The session summary record that the history summaries store keeps for
// every agent session, its JSON file form (pretty, keys sorted, at most
// 8,192 bytes), and the rules that keep every record small and well formed.
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::hook {

enum class SummarySource { Agent, FinalResponse, Deterministic };
enum class SessionRelationship { Subagent, Fork };

enum class SummaryValidationError { UnsupportedSchema, InvalidIdentity, Oversized };
// The fixed English description of each error.
std::string_view describe(SummaryValidationError error);

inline constexpr std::int64_t kSummarySchemaVersion = 1;
// The host loads a summary file whole; no file may be larger.
inline constexpr std::size_t kMaxSummaryBytes = 8192;

// What a summary keeps, in characters: every text is clipped to its limit,
// every list to its count of items, each clipped to the item limit. The
// hook clips what it reads to the same limits.
inline constexpr std::size_t kMaxIdentityCharacters = 200;
inline constexpr std::size_t kCwdLimit = 1024;
inline constexpr std::size_t kTranscriptPathLimit = 1024;
inline constexpr std::size_t kHeadlineLimit = 240;
inline constexpr std::size_t kRequestLimit = 1600;
inline constexpr std::size_t kResultLimit = 3600;
inline constexpr std::size_t kUnresolvedLimit = 800;
inline constexpr std::size_t kMaxValidationLines = 12;
inline constexpr std::size_t kValidationLineLimit = 320;
inline constexpr std::size_t kMaxFilesTouched = 32;
inline constexpr std::size_t kMaxFilePathCharacters = 512;

struct SessionSummaryArtifact {
  std::int64_t schemaVersion = kSummarySchemaVersion;
  std::string agentId;
  std::string sessionId;
  std::int64_t capturedAt = 0;  // whole seconds since the Unix epoch, UTC
  SummarySource source = SummarySource::Deterministic;
  std::optional<std::string> cwd;
  std::optional<std::string> transcriptPath;
  std::optional<std::string> headline;
  std::optional<std::string> request;
  std::optional<std::string> result;
  std::vector<std::string> validation;
  std::vector<std::string> filesTouched;
  std::optional<std::string> unresolved;
  std::optional<std::string> parentSessionKey;
  std::optional<SessionRelationship> relationship;

  bool operator==(const SessionSummaryArtifact&) const = default;
};

// Not empty, at most 200 characters, and only letters, marks, digits, ".",
// "_" and "-": such a text can name a file in a folder and never a path
// outside it.
bool isValidIdentity(std::string_view text);
bool allValidIdentities(const std::vector<std::string>& texts);
// Two identities around the first ":" that ends a non-empty piece
// ("claude:abc-1"; leading colons are dropped).
bool isValidParentSessionKey(std::string_view text);

// The record with every text clipped to its limit, the lists bounded, and a
// parent key that fails its rule dropped; schemaVersion becomes 1. Fails
// with InvalidIdentity when agentId or sessionId fails the identity rule.
std::expected<SessionSummaryArtifact, SummaryValidationError> makeSessionSummary(SessionSummaryArtifact draft);

// Shrinks the record until its file form fits 8,192 bytes: touched files
// from the end, then validation lines, then the result, request and open
// point halved in turn; Oversized when nothing is left to shrink.
std::expected<SessionSummaryArtifact, SummaryValidationError> fitSessionSummary(SessionSummaryArtifact artifact);

// The summary file's bytes; nothing when a text is not valid UTF-8 or the
// capture time has no four-digit year.
std::optional<std::string> encodeSummary(const SessionSummaryArtifact& artifact);
// Size of encodeSummary's bytes, or SIZE_MAX when encoding fails.
std::size_t encodedSummarySize(const SessionSummaryArtifact& artifact);

std::expected<void, SummaryValidationError> validate(const SessionSummaryArtifact& artifact,
                                                     std::optional<std::size_t> encodedSize = std::nullopt);

// A stored summary file read back; nothing when it is not one.
std::optional<SessionSummaryArtifact> decodeSummary(std::string_view bytes);

// capturedAt's text form, 2025-03-07T14:05:09Z, and its reader (which also
// takes a numeric offset in place of Z, and refuses fractional seconds).
std::optional<std::string> formatInternetTime(std::int64_t seconds);
std::optional<std::int64_t> parseInternetTime(std::string_view text);

}  // namespace orvex::hook
