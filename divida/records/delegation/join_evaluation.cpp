/*
 * Checks the join members, then classifies the outcome from two counts. After the member count,
 * the quorum (quorum policy only) and each member's id, generation and uniqueness pass, it counts
 * terminal and completed members once; every other member is open. An override replaces only the
 * outcome, after the checks and counts, and leaves settleEarly false. Otherwise each policy maps
 * the completed and open counts to Satisfied, Impossible or Pending, and fire-and-forget always
 * yields FireAndForget.
 */
#include "divida/records/delegation/join_evaluation.h"

#include "common/uuid.h"

namespace orvex::divida {
namespace {

// Completed, Failed, Cancelled and Expired are terminal; every other state counts as open.
bool isTerminal(DelegationState state) {
  return state == DelegationState::Completed || state == DelegationState::Failed ||
         state == DelegationState::Cancelled || state == DelegationState::Expired;
}

}  // namespace

Result<JoinEvaluation> evaluateDelegationJoin(JoinPolicy policy, std::uint32_t quorumRequired,
                                              std::span<const JoinMember> members,
                                              std::optional<JoinOutcome> overrideOutcome) {
  if (members.empty() || members.size() > kMaxJoinMembers) return fail(Error::InvalidDelegationJoin);
  // The quorum is checked only for the quorum policy; other policies accept any value, 0 included.
  if (policy == JoinPolicy::Quorum && (quorumRequired < 1 || quorumRequired > members.size())) {
    return fail(Error::InvalidDelegationJoin);
  }
  // At most 64 members, so the pairwise duplicate test is cheap.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!isUuid(members[i].id)) return fail(Error::InvalidCanonicalId);
    // For each member, the id form is checked first, then the generation, then the repeat.
    if (members[i].parentRunGeneration == 0) return fail(Error::InvalidDelegationJoin);
    for (std::size_t j = 0; j < i; ++j) {
      if (members[j].id == members[i].id) return fail(Error::InvalidDelegationJoin);
    }
  }

  JoinEvaluation result;
  for (const JoinMember& member : members) {
    if (isTerminal(member.state)) ++result.terminalCount;
    if (member.state == DelegationState::Completed) ++result.completedCount;
  }
  const auto count = static_cast<std::uint32_t>(members.size());
  // This cannot wrap, since terminalCount counts members and never exceeds count.
  const std::uint32_t open = count - result.terminalCount;
  const std::uint32_t completed = result.completedCount;

  // Returns before the switch, so settleEarly stays false even when the policy would settle early.
  if (overrideOutcome) {
    result.outcome = *overrideOutcome;
    result.overridden = true;
    return result;
  }
  switch (policy) {
    case JoinPolicy::All:
      // All keeps waiting while any member is open, even after one has failed; [Failed, Queued] is
      // Pending.
      result.outcome = open > 0                ? JoinOutcome::Pending
                       : completed == count    ? JoinOutcome::Satisfied
                                               : JoinOutcome::Impossible;
      break;
    case JoinPolicy::Any:
      result.outcome = completed > 0 ? JoinOutcome::Satisfied
                       : open > 0    ? JoinOutcome::Pending
                                     : JoinOutcome::Impossible;
      // Settling early means satisfied while members are still open: [Completed, Running] is true,
      // [Completed, Failed] is false.
      result.settleEarly = completed > 0 && open > 0;
      break;
    case JoinPolicy::Quorum:
      // Example with quorum 2 and [Completed, Failed, Running]: completed is 1, below 2, and
      // completed plus open is 2, not below 2, so the outcome is Pending; were the Running member
      // Failed, 1 + 0 < 2 would make it Impossible.
      result.outcome = completed >= quorumRequired        ? JoinOutcome::Satisfied
                       : completed + open < quorumRequired ? JoinOutcome::Impossible
                                                           : JoinOutcome::Pending;
      result.settleEarly = completed >= quorumRequired && open > 0;
      break;
    case JoinPolicy::FireAndForget:
      result.outcome = JoinOutcome::FireAndForget;
      break;
  }
  return result;
}

}  // namespace orvex::divida
