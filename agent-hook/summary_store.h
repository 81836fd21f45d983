// The history summaries store: the folder the host application reads, one
// folder per agent, and per session a summary file (<session>.json) beside
// the baseline and diff files. Only the hook writes it; a summary is merged
// into the stored one and replaced atomically, and no lock is taken (two
// hooks of one session write one after the other; the last one wins).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "agent-hook/summary_artifact.h"

namespace orvex::hook {

// The user's home folder: $HOME when it is an absolute path, else the
// password database's entry for this user; nothing when neither has one.
std::optional<std::string> homeFolder();

// $ORVEX_HOME/app-support/history/summaries/v1 when ORVEX_HOME is set and
// not empty, else the same relative place under the home folder as the host
// uses on its own platform. Creates nothing.
std::optional<std::string> summariesDirectory();

// <store>/<agentId>/<sessionId><suffix>; the caller has checked both names
// with isValidIdentity.
std::string sessionFilePath(const std::string& store, const std::string& agentId, const std::string& sessionId,
                            std::string_view suffix);

// A validation failure, or the errno of a file operation.
using StoreFailure = std::variant<SummaryValidationError, int>;

// The merge of a stored record (older) and an incoming one, field by field.
SessionSummaryArtifact mergeSummaries(const SessionSummaryArtifact& stored, const SessionSummaryArtifact& incoming);

// Merges `incoming` into the stored summary of its session (when one can be
// read) and writes the result, mode 0600.
std::expected<void, StoreFailure> storeSessionSummary(const SessionSummaryArtifact& incoming, const std::string& store);

}  // namespace orvex::hook
