// The checks a client's crew, trigger or handoff must pass before the daemon
// stores it. Everything they do not name is stored as given: ids need not be
// canonical, times need not be ordered, schedules are never parsed.
//
// Pure functions over the given record; no allocation; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "divida/records/orchestration/client_records.h"

namespace orvex::divida {

// A crew runs at most this many runs at once and delegates at most this deep.
inline constexpr std::uint32_t kMaxCrewConcurrentRuns = 4;
inline constexpr std::uint32_t kMaxCrewChildDepth = 1;

// A handoff's brief in bytes (not characters), and its artifacts.
inline constexpr std::size_t kMaxHandoffBriefBytes = 16384;
inline constexpr std::size_t kMaxHandoffArtifacts = 32;

// maximum_concurrent_runs within 1..4 and maximum_child_depth at most 1.
bool crewWithinLimits(const Crew& crew);

// Positive limits, and exactly the part the trigger's kind needs, filled in.
// A webhook trigger may carry the other parts besides its own; the kinds
// without a part may carry none.
bool validateTrigger(const Trigger& trigger);

// A brief of 1..16384 bytes, at most 32 artifacts, two different workspaces
// (two empty ids are the same one) and a delivery id (empty is one).
bool validateHandoff(const Handoff& handoff);

// Whether a stored handoff in delivery state `from` may be resubmitted in
// state `to`; an absent state counts as pending on either side. A state may
// always be repeated; otherwise delivery only moves forward, from pending to
// delivered, blocked or expired, and from delivered to acknowledged, blocked
// or expired.
bool handoffDeliveryMayMove(std::optional<HandoffDeliveryState> from, std::optional<HandoffDeliveryState> to);

}  // namespace orvex::divida
