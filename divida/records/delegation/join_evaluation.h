// The outcome rules of a delegation join: given the join policy, its quorum
// and the members as they stand, whether the waiting parent may go on
// (satisfied), can never go on (impossible), must keep waiting (pending),
// or never waited (fire_and_forget).
//
// Pure function; no allocation; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/delegation/join_records.h"

namespace orvex::divida {

inline constexpr std::size_t kMaxJoinMembers = 64;

// One member as the evaluation sees it; the id is a view into the caller's
// record.
struct JoinMember {
  std::string_view id;
  std::uint64_t parentRunGeneration = 0;
  DelegationState state = DelegationState::Offered;
};

struct JoinEvaluation {
  std::uint32_t terminalCount = 0;   // members in a terminal state
  std::uint32_t completedCount = 0;  // members "completed"
  JoinOutcome outcome = JoinOutcome::Pending;
  bool settleEarly = false;  // satisfied while members are still open
  bool overridden = false;   // the outcome was imposed by the caller
};

// Evaluates the members after checking them: 1..64 members and a quorum of
// 1..member count with the quorum policy (InvalidDelegationJoin); then each
// member in order: canonical id (InvalidCanonicalId), non-zero generation,
// an id not listed before (InvalidDelegationJoin). An override replaces the
// policy's outcome but not the checks or the counts.
Result<JoinEvaluation> evaluateDelegationJoin(JoinPolicy policy, std::uint32_t quorumRequired,
                                              std::span<const JoinMember> members,
                                              std::optional<JoinOutcome> overrideOutcome);

}  // namespace orvex::divida
