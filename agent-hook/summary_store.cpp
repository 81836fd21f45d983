/*
 * Keeps one summary file per agent and session, at store/agentId/sessionId.json. The store sits
 * under $ORVEX_HOME or the user's home folder. storeSessionSummary checks the names, makes the
 * folder, and reads and decodes any existing file. When that succeeds it merges the stored and
 * incoming records, then normalises and fits the result. It then encodes, validates with the
 * encoded size, and replaces the file atomically. When there is no readable stored summary, the
 * incoming record is written as it stands and must already fit.
 */
#include "agent-hook/summary_store.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "agent-hook/store_files.h"
#include "common/posix/account_home.h"

namespace orvex::hook {
namespace {

constexpr std::string_view kStoreUnderOrvexHome = "/app-support/history/summaries/v1";
constexpr std::string_view kStoreUnderHome = "/Library/Application Support/com.m7kt.orvex/history/summaries/v1";
constexpr std::string_view kSummarySuffix = ".json";
// A stored summary is written at most 8,192 bytes long; a far larger file is
// no summary of ours and is replaced rather than parsed.
constexpr std::size_t kStoredSummaryReadLimit = 1 << 20;

// Presence decides, not content: an incoming empty string still replaces the stored text.
template <typename T>
T incomingOr(const T& incoming, const T& stored) {
  return incoming ? incoming : stored;
}

}  // namespace

std::optional<std::string> homeFolder() { return userHomeFolder(); }

// A set, non-empty ORVEX_HOME wins over the home folder. Trailing slashes are trimmed but a lone
// "/" is kept, so "/x//" gives "/x/app-support/history/summaries/v1".
std::optional<std::string> summariesDirectory() {
  const char* orvexHome = std::getenv("ORVEX_HOME");
  if (orvexHome != nullptr && orvexHome[0] != '\0') {
    std::string base = orvexHome;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + std::string(kStoreUnderOrvexHome);
  }
  std::optional<std::string> home = homeFolder();
  if (!home) return std::nullopt;
  while (home->size() > 1 && home->back() == '/') home->pop_back();
  return *home + std::string(kStoreUnderHome);
}

// Nothing is checked here. storeSessionSummary checks both identities before it builds a path.
std::string sessionFilePath(const std::string& store, const std::string& agentId, const std::string& sessionId,
                            std::string_view suffix) {
  return store + "/" + agentId + "/" + sessionId + std::string(suffix);
}

SessionSummaryArtifact mergeSummaries(const SessionSummaryArtifact& stored, const SessionSummaryArtifact& incoming) {
  SessionSummaryArtifact m;
  m.schemaVersion = kSummarySchemaVersion;
  m.agentId = incoming.agentId;
  m.sessionId = incoming.sessionId;
  m.capturedAt = incoming.capturedAt;
  // The source follows the result: an incoming record without a result keeps the stored source.
  m.source = incoming.result ? incoming.source : stored.source;
  // A directory the agent itself reported outranks one the hook derived.
  if (incoming.source == SummarySource::Agent && stored.source != SummarySource::Agent) {
    m.cwd = stored.cwd ? stored.cwd : incoming.cwd;
  } else {
    m.cwd = incomingOr(incoming.cwd, stored.cwd);
  }
  m.transcriptPath = incomingOr(incoming.transcriptPath, stored.transcriptPath);
  m.headline = incomingOr(incoming.headline, stored.headline);
  m.request = incomingOr(incoming.request, stored.request);
  m.result = incomingOr(incoming.result, stored.result);
  m.unresolved = incomingOr(incoming.unresolved, stored.unresolved);
  m.parentSessionKey = incomingOr(incoming.parentSessionKey, stored.parentSessionKey);
  m.relationship = incomingOr(incoming.relationship, stored.relationship);
  // Lists are replaced whole by a non-empty incoming list, never combined.
  m.validation = incoming.validation.empty() ? stored.validation : incoming.validation;
  m.filesTouched = incoming.filesTouched.empty() ? stored.filesTouched : incoming.filesTouched;
  return m;
}

std::expected<void, StoreFailure> storeSessionSummary(const SessionSummaryArtifact& incoming,
                                                      const std::string& store) {
  // The names are checked before they name any folder or file.
  if (!isValidIdentity(incoming.agentId) || !isValidIdentity(incoming.sessionId)) {
    return std::unexpected(SummaryValidationError::InvalidIdentity);
  }
  const std::string path = sessionFilePath(store, incoming.agentId, incoming.sessionId, kSummarySuffix);
  if (auto made = createParentDirectory(path); !made) return std::unexpected(made.error());

  SessionSummaryArtifact toWrite = incoming;
  // A missing, unreadable, oversized or undecodable file counts as no stored summary, and it is
  // then overwritten.
  std::optional<std::string> storedBytes = readBoundedFile(path, kStoredSummaryReadLimit);
  std::optional<SessionSummaryArtifact> stored = storedBytes ? decodeSummary(*storedBytes) : std::nullopt;
  if (stored) {
    // The merged record is normalised again so every merged field keeps its limits and schema 1,
    // and is then fitted to 8,192 bytes.
    auto normalised = makeSessionSummary(mergeSummaries(*stored, incoming));
    if (!normalised) return std::unexpected(normalised.error());
    auto fitted = fitSessionSummary(std::move(*normalised));
    if (!fitted) return std::unexpected(fitted.error());
    toWrite = std::move(*fitted);
  }
  std::optional<std::string> bytes = encodeSummary(toWrite);
  // An encoding failure is reported as Oversized, matching how encodedSummarySize measures it.
  // validate then reuses the encoded size.
  if (!bytes) return std::unexpected(SummaryValidationError::Oversized);
  if (auto valid = validate(toWrite, bytes->size()); !valid) return std::unexpected(valid.error());
  if (auto written = writeFileAtomically(path, *bytes); !written) return std::unexpected(written.error());
  return {};
}

}  // namespace orvex::hook
