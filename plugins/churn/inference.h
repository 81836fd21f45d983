// Friction inference: one bounded history in, one snapshot out. Components
// touched again and again, in quick succession, by commits that restore an
// earlier tree, or together with another component become findings, each a
// falsifiable hypothesis with its signals, a confidence, counter-evidence and
// a statement of what the history covered. Pure; never fails.
#pragma once

#include <cstdint>

#include "plugins/churn/model.h"

namespace orvex::churn {

// The window every evaluation asks for.
inline constexpr std::int64_t kHistoryWindow = 80;
inline constexpr std::int64_t kMinimumObservations = 3;
inline constexpr std::int64_t kRecurrenceObservations = 4;
inline constexpr std::int64_t kRecurrenceDays = 2;
inline constexpr std::int64_t kSecondsPerDay = 86'400;
inline constexpr double kRapidFollowUpSeconds = 172'800;
inline constexpr std::int64_t kRapidFollowUpPairs = 2;
inline constexpr std::int64_t kCoChangeCommits = 3;
inline constexpr std::int64_t kChurnLines = 500;
inline constexpr std::size_t kMaximumCounterevidence = 5;
inline constexpr std::size_t kMaximumFindings = 8;

inline constexpr const char* kFrictionHypothesis =
    "Repeated local Git metadata suggests this component may carry coordination or rework friction. This is a "
    "hypothesis, not a causal, ownership, or blame claim.";
inline constexpr const char* kFalsificationNote =
    "Falsify this hypothesis by showing the touches were planned migration, generated synchronization, mechanical "
    "formatting, or otherwise lacked repeated coordination or rework.";

ChurnscopeSnapshot inferFrictionFindings(const GitHistory& history, Instant evaluatedAt, bool cacheHit);

// What stands for an evaluation that could not read git.
ChurnscopeSnapshot unavailableSnapshot(const ChurnscopeError& error, Instant evaluatedAt);

}  // namespace orvex::churn
