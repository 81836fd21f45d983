// Delegation authority: the chain a delegation inherits from the parent
// run's own delegation, the attachment that authorises it, and the limits
// every new delegation meets.
#include "divida/delegation/delegation_authority.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "divida/state/testing/store_fixture.h"
#include "divida/state/testing/workflow_records.h"
#include "divida/usage/testing/run_binding.h"

namespace orvex::divida {
namespace {

using testing::idOf;

// kAgent is the agent of the fixture's run, and the last entry of every chain that run starts or
// extends.
const std::string kAgent = idOf(600);  // the binding's agent
const std::string kDestination = idOf(800);
const std::string kRoom = idOf(801);
// The limit cases also use it as the destination that closes a cycle.
const std::string kAbove = idOf(810);  // the agent that delegated to kAgent
const std::string kSourceRoom = idOf(700), kSourceThread = idOf(701);

// Each case changes one input from the passing first row, so its expected error shows which check
// caught it. A parent depth equal to the maximum is refused, and maxima of 0 and of 9 are refused
// even at depth 0. An open count that already equals the maximum fan-out is refused, and so is a
// maximum fan-out of 33 with none open.
TEST(DelegationLimits, EachLimitHasItsError) {
  // The chain a run at depth 1 would hand on, with kAbove having delegated to kAgent.
  const std::vector<std::string> chain = {kAbove, kAgent};
  struct Case {
    const char* what;
    std::vector<std::string> ancestors;
    std::string destination;
    std::uint32_t parentDepth, maximumDepth;
    std::size_t open;
    std::uint32_t maximumFanOut;
    std::optional<Error> expected;
  };
  const std::vector<Case> cases = {
      {"within every limit", chain, kDestination, 1, 2, 3, 4, std::nullopt},
      {"a destination in upper case", chain, "ABCDEF00-0000-4000-8000-000000000000", 1, 2, 0, 4,
       Error::InvalidCanonicalId},
      {"an ancestor that is no id", {kAbove, "x"}, kDestination, 1, 2, 0, 4, Error::InvalidCanonicalId},
      {"an ancestor twice", {kAgent, kAgent}, kDestination, 1, 2, 0, 4, Error::DuplicateIdentifier},
      {"the parent at the maximum depth", chain, kDestination, 1, 1, 0, 4, Error::DelegationDepthExceeded},
      {"a maximum depth of 0", chain, kDestination, 0, 0, 0, 4, Error::DelegationDepthExceeded},
      {"a maximum depth of 9", chain, kDestination, 0, 9, 0, 4, Error::DelegationDepthExceeded},
      {"the fan-out reached", chain, kDestination, 1, 2, 4, 4, Error::DelegationFanOutExceeded},
      {"a maximum fan-out of 33", chain, kDestination, 1, 2, 0, 33, Error::DelegationFanOutExceeded},
      {"back to an ancestor", chain, kAbove, 1, 2, 0, 4, Error::DelegationCycle},
  };
  // Every case runs even after an earlier one fails, and its description labels whichever
  // expectation fails.
  for (const Case& c : cases) {
    auto r = checkDelegationLimits(c.ancestors, c.destination, c.parentDepth, c.maximumDepth, c.open, c.maximumFanOut);
    if (c.expected) {
      EXPECT_EQ(r.error(), *c.expected) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
}

// A parent run (task 1) bound to kAgent, granted kDestination through
// attachment 1.
class DelegationAuthority : public ::testing::Test {
 protected:
  // The run, its credential binding, its orchestration grant and the attachment all agree on the
  // agent, its revision 2, the destination and the room. The refusal test below breaks these links
  // in turn.
  DelegationAuthority() {
    run.id = idOf(2);
    run.taskId = idOf(1);
    run.workspaceId = idOf(1001);
    run.generation = 1;
    run.credentialBindingId = idOf(901);
    OrchestrationAuthority a;
    a.agentDefinitionId = kAgent;
    a.agentDefinitionRevision = 2;
    a.permissions.delegateToAgent = true;
    // The workflow grant names the attachment pushed below. This is why clearing the attachments
    // later gives a corrupt store rather than a denial.
    a.workflowGrants = {{idOf(1), 1, InvocationAuthority::AgentMayInvoke}};
    a.delegationGrants = {{kDestination, kRoom, {}}};
    run.orchestrationAuthority = a;
    // The binding is built from the same ids the run carries, so the resolution reports idOf(901)
    // as the parent's binding.
    state.credentialBindings.push_back(testing::runCredentialBinding({idOf(901), idOf(1), idOf(2), idOf(1001), {}}));
    WorkflowAttachment attachment = testing::workflowAttachment(1, 1);
    attachment.agentDefinitionId = kAgent;
    attachment.agentDefinitionRevision = 2;
    attachment.allowedDelegateAgentIds = {kDestination};
    attachment.allowedDestinationRoomIds = {kRoom};
    state.workflowAttachments.push_back(attachment);
  }

  // The delegation whose child task is the parent run's task.
  Delegation& delegatedParent(std::uint32_t depth, std::vector<std::string> ancestors) {
    Delegation d;
    // Offsetting by the vector size gives each added delegation a distinct id, so two calls in a
    // row make two records that claim the same task.
    d.id = idOf(70 + state.delegations.size());
    d.destinationAgentId = kAgent;
    // Listing the run's task as a child is what makes this delegation the run's parent delegation.
    d.childTaskIds = {run.taskId};
    d.depth = depth;
    d.ancestorAgentIds = std::move(ancestors);
    state.delegations.push_back(d);
    return state.delegations.back();
  }

  // With no caller given the resolution still succeeds. The target asks to delegate from the
  // source room and thread to kDestination in kRoom, under the destination's default credential
  // policy.
  Result<DelegationAuthorityResolution> resolve(const DelegationCallerAuthority* caller = nullptr) {
    const DelegationTarget target{kSourceRoom, kSourceThread, kDestination, kRoom, std::nullopt,
                                  CredentialPolicy::DestinationDefault};
    return resolveDelegationAuthority(state, target, run, caller);
  }

  StateSections state;
  orvex::divida::Run run;
};

// With no delegation naming the run's task, the run's own agent starts a chain of one at depth 0.
TEST_F(DelegationAuthority, ARunNobodyDelegatedStartsTheChain) {
  auto r = resolve();
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->sourceAgentId, kAgent);
  EXPECT_EQ(r->ancestorAgentIds, std::vector<std::string>{kAgent});
  EXPECT_EQ(r->parentDepth, 0u);
  EXPECT_EQ(r->authorityAttachmentId, idOf(1));
  EXPECT_EQ(r->parentCredentialBindingId, idOf(901));
}

// The parent delegation's ancestors {kAbove} at depth 1 become {kAbove, kAgent}. The run's agent
// is appended, and the parent depth is the delegation's depth as stored, not one more.
TEST_F(DelegationAuthority, ADelegatedRunExtendsItsOwnChain) {
  delegatedParent(1, {kAbove});
  auto r = resolve();
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->ancestorAgentIds, (std::vector<std::string>{kAbove, kAgent}));
  EXPECT_EQ(r->parentDepth, 1u);
}

TEST_F(DelegationAuthority, RefusalsOfTheParentAndTheCaller) {
  {
    Delegation& d = delegatedParent(1, {kAbove});
    d.destinationAgentId = kAbove;  // the run does not carry out what it was given
    EXPECT_EQ(resolve().error(), Error::DelegationParentMismatch);
    // Clearing drops the altered delegation, so the next case starts from a run with no parent
    // delegation.
    state.delegations.clear();
  }
  delegatedParent(1, {kAbove});
  delegatedParent(1, {kAbove});
  EXPECT_EQ(resolve().error(), Error::CorruptStore);  // two delegations claim the task
  state.delegations.clear();

  // A caller acting for any agent other than the run's own is denied, while the run's own agent
  // passes.
  const DelegationCallerAuthority other{kAbove};
  EXPECT_EQ(resolve(&other).error(), Error::DelegationAuthorityDenied);
  const DelegationCallerAuthority same{kAgent};
  EXPECT_TRUE(resolve(&same));

  state.workflowAttachments[0].enabled = false;  // no attachment allows it any more
  EXPECT_EQ(resolve().error(), Error::DelegationAuthorityDenied);
  state.workflowAttachments.clear();  // a grant of an attachment that is gone
  EXPECT_EQ(resolve().error(), Error::CorruptStore);
  // The attachments are still cleared here, yet an unknown binding id gives
  // MissingCredentialBinding: the binding error wins over the missing attachment.
  run.credentialBindingId = idOf(999);
  EXPECT_EQ(resolve().error(), Error::MissingCredentialBinding);
}

}  // namespace
}  // namespace orvex::divida
