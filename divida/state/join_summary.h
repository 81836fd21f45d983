// The result summary of a settled delegation join: one header line, then per
// member delegation one line with its state and destination and, beneath
// it, one line per child task with the state and result of the task's
// latest run. It is what the parent's continuation run is told, so it is
// bounded (16 KiB with its omission notice) and never carries a run result
// that looks like a secret.
//
// Read-only over the state; not thread-safe (state lock held).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "divida/base/error.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

// The text is built within this many bytes; the notice that ends a text cut
// short fits in the rest of the stored bound.
inline constexpr std::size_t kJoinSummaryBuildBytes = 16344;
inline constexpr std::string_view kJoinSummaryOmittedNotice = "- additional delegation results omitted\n";
inline constexpr std::size_t kMaxJoinSummaryBytes = 16384;
static_assert(kJoinSummaryBuildBytes + kJoinSummaryOmittedNotice.size() == kMaxJoinSummaryBytes);
// A child run's result is shown up to this many bytes (cut back to a
// character boundary), followed by "..." when it was longer.
inline constexpr std::size_t kJoinChildResultBytes = 1024;
inline constexpr std::string_view kJoinChildNoResult = "(no result summary)";
inline constexpr std::string_view kJoinChildRedactedResult = "(redacted: possible secret)";

// DelegationResultTooLarge when not even the header fits; CorruptStore when
// a member delegation, a child task or its latest run is missing.
Result<std::string> formatDelegationJoinSummary(const DurableState& state, const DelegationJoin& join);

}  // namespace orvex::divida
