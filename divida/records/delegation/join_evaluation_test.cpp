/*
 * Tests evaluateDelegationJoin four ways: a table of policy, quorum and member states against the
 * expected outcome and settle-early flag; the counts across every state; the override path; and an
 * ordered table of invalid inputs where the first failing check decides the error. Members come
 * from a fixed pool of 70 distinct canonical ids, each with generation 1, so only the fields a
 * case sets can fail.
 */
#include "divida/records/delegation/join_evaluation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvex::divida {
namespace {

using S = DelegationState;
using O = JoinOutcome;

// Distinct canonical ids, one per member position.
const std::vector<std::string>& memberIds() {
  // Built once, on the first call. The decimal index overwrites the template's last digits, so i =
  // 12 gives an id ending in 000000000012.
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 70; ++i) {
      std::string id = "12345678-0000-4000-8000-000000000000";
      const std::string tail = std::to_string(i);
      id.replace(id.size() - tail.size(), tail.size(), tail);
      out.push_back(id);
    }
    return out;
  }();
  return ids;
}

std::vector<JoinMember> membersIn(const std::vector<S>& states) {
  std::vector<JoinMember> members;
  // Member i takes pool id i as a view into the static pool, which outlives the members; at most
  // 70 states are supported.
  for (std::size_t i = 0; i < states.size(); ++i) members.push_back({memberIds()[i], 1, states[i]});
  return members;
}

struct OutcomeCase {
  JoinPolicy policy;
  std::uint32_t quorum;
  std::vector<S> states;
  O outcome;
  bool settleEarly;
};

// Renders the policy name, the quorum and each state name as failure context, indexing the name
// tables by enumerator value.
std::string describe(const OutcomeCase& c) {
  std::string text = std::string(records::EnumNames<JoinPolicy>::names[static_cast<std::size_t>(c.policy)]) +
                     " q=" + std::to_string(c.quorum) + " [";
  for (const S s : c.states) text += std::string(records::EnumNames<S>::names[static_cast<std::size_t>(s)]) + " ";
  return text + "]";
}

TEST(EvaluateDelegationJoin, OutcomeByPolicyAndMemberStates) {
  const JoinPolicy all = JoinPolicy::All, any = JoinPolicy::Any, quorum = JoinPolicy::Quorum,
                   fire = JoinPolicy::FireAndForget;
  // Each row gives the policy, the quorum, the member states, the expected outcome and the
  // expected settleEarly.
  const std::vector<OutcomeCase> cases = {
      // all: waits for every member, needs every one completed.
      {all, 0, {S::Completed, S::Running}, O::Pending, false},
      {all, 0, {S::Completed, S::Offered}, O::Pending, false},
      {all, 0, {S::Failed, S::Queued}, O::Pending, false},  // already doomed, still waits
      {all, 0, {S::Completed, S::Completed}, O::Satisfied, false},
      {all, 0, {S::Completed, S::Failed}, O::Impossible, false},
      {all, 0, {S::Completed, S::Cancelled}, O::Impossible, false},
      {all, 0, {S::Expired}, O::Impossible, false},
      {all, 7, {S::Completed}, O::Satisfied, false},  // a quorum is ignored by other policies
      // any: one completed member is enough, even with others open.
      {any, 0, {S::Completed, S::Running}, O::Satisfied, true},
      {any, 0, {S::Completed, S::Failed}, O::Satisfied, false},
      {any, 0, {S::Failed, S::Running}, O::Pending, false},
      {any, 0, {S::Failed, S::Expired, S::Cancelled}, O::Impossible, false},
      {any, 0, {S::Offered}, O::Pending, false},
      // quorum.
      {quorum, 2, {S::Completed, S::Failed, S::Running}, O::Pending, false},
      {quorum, 2, {S::Completed, S::Failed, S::Failed}, O::Impossible, false},
      {quorum, 2, {S::Completed, S::Failed, S::Completed}, O::Satisfied, false},
      {quorum, 2, {S::Completed, S::Completed, S::Queued}, O::Satisfied, true},
      {quorum, 1, {S::Completed, S::Running}, O::Satisfied, true},
      {quorum, 3, {S::Completed, S::Completed, S::Completed}, O::Satisfied, false},
      {quorum, 3, {S::Running, S::Running, S::Running}, O::Pending, false},
      {quorum, 3, {S::Expired, S::Running, S::Running}, O::Impossible, false},
      // fire_and_forget: settled whatever the members do.
      {fire, 0, {S::Running}, O::FireAndForget, false},
      {fire, 0, {S::Completed, S::Failed}, O::FireAndForget, false},
  };
  // No case passes an override, so overridden must be false for every row.
  for (const OutcomeCase& c : cases) {
    const std::vector<JoinMember> members = membersIn(c.states);
    const Result<JoinEvaluation> r = evaluateDelegationJoin(c.policy, c.quorum, members, std::nullopt);
    ASSERT_TRUE(r.has_value()) << describe(c);
    EXPECT_EQ(r->outcome, c.outcome) << describe(c);
    EXPECT_EQ(r->settleEarly, c.settleEarly) << describe(c);
    EXPECT_FALSE(r->overridden) << describe(c);
  }
}

TEST(EvaluateDelegationJoin, CountsTerminalAndCompletedMembers) {
  const std::vector<JoinMember> members = membersIn(
      {S::Offered, S::Queued, S::Running, S::Completed, S::Failed, S::Cancelled, S::Expired, S::Completed});
  // Offered, Queued and Running are open, and the other five are terminal, two of them Completed.
  const Result<JoinEvaluation> r = evaluateDelegationJoin(JoinPolicy::All, 0, members, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->terminalCount, 5u);
  EXPECT_EQ(r->completedCount, 2u);
}

TEST(EvaluateDelegationJoin, OverrideImposesTheOutcomeAfterTheChecks) {
  const std::vector<JoinMember> members = membersIn({S::Completed, S::Running});
  // Without the override, Any over [Completed, Running] would be Satisfied and would settle early.
  const Result<JoinEvaluation> r = evaluateDelegationJoin(JoinPolicy::Any, 0, members, O::Cancelled);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, O::Cancelled);
  EXPECT_TRUE(r->overridden);
  EXPECT_FALSE(r->settleEarly);  // "any" would settle early without the override
  EXPECT_EQ(r->terminalCount, 1u);
  EXPECT_EQ(r->completedCount, 1u);

  const std::vector<JoinMember> repeated = {{memberIds()[0], 1, S::Running}, {memberIds()[0], 1, S::Running}};
  // The repeated id still fails: the checks run before the override is applied.
  const Result<JoinEvaluation> refused = evaluateDelegationJoin(JoinPolicy::All, 0, repeated, O::Cancelled);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::InvalidDelegationJoin);
}

TEST(EvaluateDelegationJoin, ChecksInOrder) {
  struct ErrorCase {
    const char* name;
    JoinPolicy policy;
    std::uint32_t quorum;
    std::vector<JoinMember> members;
    Error expected;
  };
  const std::string& a = memberIds()[0];
  const std::string& b = memberIds()[1];
  // Canonical apart from its case, so it breaks only the id-form rule.
  const std::string upper = "ABCDEF00-0000-4000-8000-000000000000";
  // 65 members exceed the limit; the 64-member list serves the quorum bound at the end.
  std::vector<JoinMember> sixtyFive = membersIn(std::vector<S>(65, S::Running));
  std::vector<JoinMember> sixtyFour = membersIn(std::vector<S>(64, S::Running));
  const std::vector<ErrorCase> cases = {
      {"no members", JoinPolicy::All, 0, {}, Error::InvalidDelegationJoin},
      {"65 members", JoinPolicy::All, 0, sixtyFive, Error::InvalidDelegationJoin},
      {"quorum 0", JoinPolicy::Quorum, 0, {{a, 1, S::Running}}, Error::InvalidDelegationJoin},
      {"quorum above the member count", JoinPolicy::Quorum, 3, {{a, 1, S::Running}, {b, 1, S::Running}},
       Error::InvalidDelegationJoin},
      {"bad quorum beats a bad member id", JoinPolicy::Quorum, 0, {{upper, 1, S::Running}},
       Error::InvalidDelegationJoin},
      {"upper-case member id", JoinPolicy::All, 0, {{a, 1, S::Running}, {upper, 1, S::Running}},
       Error::InvalidCanonicalId},
      {"bad id beats generation 0 of the same member", JoinPolicy::All, 0, {{"x", 0, S::Running}},
       Error::InvalidCanonicalId},
      {"generation 0", JoinPolicy::All, 0, {{a, 0, S::Running}}, Error::InvalidDelegationJoin},
      {"same id twice", JoinPolicy::All, 0, {{a, 1, S::Running}, {a, 1, S::Completed}},
       Error::InvalidDelegationJoin},
      {"earlier repeat beats a later bad id", JoinPolicy::All, 0,
       {{a, 1, S::Running}, {a, 1, S::Running}, {upper, 1, S::Running}}, Error::InvalidDelegationJoin},
      {"earlier bad id beats a later repeat", JoinPolicy::All, 0,
       {{a, 1, S::Running}, {upper, 1, S::Running}, {a, 1, S::Running}}, Error::InvalidCanonicalId},
  };
  for (const ErrorCase& c : cases) {
    const Result<JoinEvaluation> r = evaluateDelegationJoin(c.policy, c.quorum, c.members, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Error names are compared so that a mismatch prints readable text.
    EXPECT_EQ(errorName(r.error()), errorName(c.expected)) << c.name;
  }
  // A quorum equal to the member count, at the 64-member limit, is the largest accepted.
  EXPECT_TRUE(evaluateDelegationJoin(JoinPolicy::Quorum, 64, sixtyFour, std::nullopt).has_value());
}

}  // namespace
}  // namespace orvex::divida
