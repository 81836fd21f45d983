/*
 * Drives validateWorkflowAttachment, attachmentAllowsDelegate and findDelegationGrant through
 * table cases. Each case starts from validAttachment, a record that passes every rule, applies one
 * mutation and compares the outcome. Cases that break two rules at once pin down which rule is
 * checked first. Errors are compared by name through verdict, so a failure message shows both
 * texts.
 */
#include "divida/records/orchestration/workflow_attachment_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvex::divida {
namespace {

constexpr const char* kAttachmentId = "1a2b3c4d-5e6f-4701-8223-344556677889";
constexpr const char* kAgentDefinitionId = "2b3c4d5e-6f70-4812-9334-455667788990";
constexpr const char* kWorkflowDefinitionId = "3c4d5e6f-7081-4923-a445-566778899001";
constexpr const char* kAgentA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kAgentB = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* kRoomA = "bbbbbbbb-0000-4000-8000-000000000001";
constexpr const char* kRoomB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kPolicyId = "cccccccc-0000-4000-8000-000000000001";
// Upper-case form of kPolicyId; isUuid refuses it, so it serves as the malformed id throughout.
constexpr const char* kBadId = "CCCCCCCC-0000-4000-8000-000000000001";

// Turns a result into "ok" or the error's name, so table entries can state their expectation as
// text.
std::string verdict(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

// Distinct canonical ids, for filling allow lists.
std::vector<std::string> distinctIds(std::size_t n) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) {
    // The index overwrites the template's last digits, so 12 gives ...000000000012. Each id keeps
    // the canonical form and differs from the others.
    std::string id = "dddddddd-0000-4000-8000-000000000000";
    const std::string tail = std::to_string(i);
    id.replace(id.size() - tail.size(), tail.size(), tail);
    ids.push_back(id);
  }
  return ids;
}

// Baseline that validates as "ok": every revision 1, a digest of 64 zeros, two agents and one room
// in the allow lists, and AgentMayInvoke so delegation cases can succeed.
WorkflowAttachment validAttachment() {
  WorkflowAttachment a;
  a.id = kAttachmentId;
  a.revision = 1;
  a.agentDefinitionId = kAgentDefinitionId;
  a.agentDefinitionRevision = 1;
  a.workflowDefinitionId = kWorkflowDefinitionId;
  a.workflowDefinitionRevision = 1;
  a.displayName = "Release notes";
  a.intentDescription = "Drafts release notes from merged changes.";
  a.triggerKinds = {WorkflowTriggerKind::Manual, WorkflowTriggerKind::RoutineAttachment};
  a.invocationAuthority = InvocationAuthority::AgentMayInvoke;
  a.inputSchemaJson = "{}";
  a.inputSchemaDigest = std::string(64, '0');
  a.maximumConcurrentInvocations = 1;
  a.timeoutSeconds = 600;
  a.allowedDelegateAgentIds = {kAgentA, kAgentB};
  a.allowedDestinationRoomIds = {kRoomA};
  a.enabled = true;
  return a;
}

// A named mutation of the baseline and the verdict it should produce.
struct Case {
  const char* name;
  std::function<void(WorkflowAttachment&)> mutate;
  const char* expected;
};

TEST(ValidateWorkflowAttachment, FirstBrokenRuleDecides) {
  using K = WorkflowTriggerKind;
  // Grouped by rule in the order validateWorkflowAttachment checks them. Entries that break two
  // rules expect the earlier rule's error, and "ok" entries at the exact limits show those limits
  // are inclusive.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"defaults of an absent delegation block", [](auto& a) {
         // Empties the lists and restores the defaults a reader gives when the delegation block is
         // absent; the record must still validate.
         a.allowedDelegateAgentIds.clear();
         a.allowedDestinationRoomIds.clear();
         a.maximumDelegationDepth = kDefaultMaximumDelegationDepth;
         a.maximumDelegationFanOut = kDefaultMaximumDelegationFanOut;
         a.maximumSpecialistConcurrency = kDefaultSpecialistConcurrencyLimit;
       }, "ok"},
      // Rule 1: record ids, before any bound is looked at.
      {"upper-case id beats revision 0", [](auto& a) { a.id = kBadId; a.revision = 0; }, "InvalidCanonicalId"},
      {"bad agent definition id", [](auto& a) { a.agentDefinitionId.pop_back(); }, "InvalidCanonicalId"},
      {"bad workflow definition id", [](auto& a) { a.workflowDefinitionId[8] = 'x'; }, "InvalidCanonicalId"},
      // Rule 2: bounds.
      {"revision 0", [](auto& a) { a.revision = 0; }, "InvalidWorkflowAttachment"},
      {"agent definition revision 0", [](auto& a) { a.agentDefinitionRevision = 0; }, "InvalidWorkflowAttachment"},
      {"workflow definition revision 0", [](auto& a) { a.workflowDefinitionRevision = 0; },
       "InvalidWorkflowAttachment"},
      {"empty display name", [](auto& a) { a.displayName.clear(); }, "InvalidWorkflowAttachment"},
      {"display name 256 bytes with control bytes", [](auto& a) { a.displayName.assign(256, '\x01'); }, "ok"},
      {"display name 257 bytes", [](auto& a) { a.displayName.assign(257, 'n'); }, "InvalidWorkflowAttachment"},
      {"empty intent", [](auto& a) { a.intentDescription.clear(); }, "InvalidWorkflowAttachment"},
      {"intent 16384 bytes", [](auto& a) { a.intentDescription.assign(16384, 'i'); }, "ok"},
      {"intent 16385 bytes", [](auto& a) { a.intentDescription.assign(16385, 'i'); }, "InvalidWorkflowAttachment"},
      {"no trigger kinds", [](auto& a) { a.triggerKinds.clear(); }, "InvalidWorkflowAttachment"},
      {"65 trigger kinds beats their repetition", [](auto& a) { a.triggerKinds.assign(65, K::Api); },
       "InvalidWorkflowAttachment"},
      {"empty input schema", [](auto& a) { a.inputSchemaJson.clear(); }, "InvalidWorkflowAttachment"},
      {"input schema 65536 bytes, not JSON", [](auto& a) { a.inputSchemaJson.assign(65536, 's'); }, "ok"},
      {"input schema 65537 bytes", [](auto& a) { a.inputSchemaJson.assign(65537, 's'); },
       "InvalidWorkflowAttachment"},
      {"upper-case schema digest", [](auto& a) { a.inputSchemaDigest.assign(64, 'F'); },
       "InvalidWorkflowAttachment"},
      {"65-digit schema digest", [](auto& a) { a.inputSchemaDigest.push_back('0'); }, "InvalidWorkflowAttachment"},
      {"64 delegate agents", [](auto& a) { a.allowedDelegateAgentIds = distinctIds(64); }, "ok"},
      {"65 delegate agents", [](auto& a) { a.allowedDelegateAgentIds = distinctIds(65); },
       "InvalidWorkflowAttachment"},
      {"65 rooms, all malformed", [](auto& a) { a.allowedDestinationRoomIds.assign(65, "x"); },
       "InvalidWorkflowAttachment"},
      {"specialist concurrency 0", [](auto& a) { a.maximumSpecialistConcurrency = 0; }, "InvalidWorkflowAttachment"},
      {"specialist concurrency 32", [](auto& a) { a.maximumSpecialistConcurrency = 32; }, "ok"},
      {"specialist concurrency 33", [](auto& a) { a.maximumSpecialistConcurrency = 33; },
       "InvalidWorkflowAttachment"},
      {"fan-out 0", [](auto& a) { a.maximumDelegationFanOut = 0; }, "InvalidWorkflowAttachment"},
      {"fan-out 32", [](auto& a) { a.maximumDelegationFanOut = 32; }, "ok"},
      {"fan-out 33", [](auto& a) { a.maximumDelegationFanOut = 33; }, "InvalidWorkflowAttachment"},
      {"depth 0", [](auto& a) { a.maximumDelegationDepth = 0; }, "InvalidWorkflowAttachment"},
      {"depth 8", [](auto& a) { a.maximumDelegationDepth = 8; }, "ok"},
      {"depth 9", [](auto& a) { a.maximumDelegationDepth = 9; }, "InvalidWorkflowAttachment"},
      {"timeout 0", [](auto& a) { a.timeoutSeconds = 0; }, "InvalidWorkflowAttachment"},
      {"concurrent invocations 0", [](auto& a) { a.maximumConcurrentInvocations = 0; },
       "InvalidWorkflowAttachment"},
      // Rule 3: repeated trigger kinds.
      {"manual twice", [](auto& a) { a.triggerKinds = {K::Manual, K::Manual}; }, "DuplicateValue"},
      {"repeated kind beats a bad allow-list id",
       [](auto& a) {
         // The kinds repeat and an agent id is malformed; the trigger check runs first, so
         // DuplicateValue wins.
         a.triggerKinds = {K::Api, K::Manual, K::Api};
         a.allowedDelegateAgentIds = {kBadId};
       },
       "DuplicateValue"},
      {"all five kinds once", [](auto& a) {
         // Each kind once gives no repetition.
         a.triggerKinds = {K::Manual, K::MessageIntent, K::DelegatedRequest, K::RoutineAttachment, K::Api};
       }, "ok"},
      // Rules 4 and 5: allow lists, entry by entry, agents before rooms.
      {"agent listed twice", [](auto& a) { a.allowedDelegateAgentIds = {kAgentA, kAgentA}; }, "DuplicateIdentifier"},
      {"repeat before a malformed agent", [](auto& a) { a.allowedDelegateAgentIds = {kAgentA, kAgentA, kBadId}; },
       "DuplicateIdentifier"},
      {"malformed agent before a repeat", [](auto& a) { a.allowedDelegateAgentIds = {kAgentA, kBadId, kAgentA}; },
       "InvalidCanonicalId"},
      {"agent repeat beats a malformed room",
       [](auto& a) {
         // The agent list is checked in full before the room list, so its repeat is reported over
         // the malformed room.
         a.allowedDelegateAgentIds = {kAgentB, kAgentB};
         a.allowedDestinationRoomIds = {kBadId};
       },
       "DuplicateIdentifier"},
      {"room listed twice", [](auto& a) { a.allowedDestinationRoomIds = {kRoomA, kRoomB, kRoomA}; },
       "DuplicateIdentifier"},
      {"empty room id", [](auto& a) { a.allowedDestinationRoomIds = {""}; }, "InvalidCanonicalId"},
      {"room repeat beats a malformed policy",
       [](auto& a) {
         // The present but empty budget policy id would fail, but allow lists are checked before
         // policy ids.
         a.allowedDestinationRoomIds = {kRoomA, kRoomA};
         a.budgetPolicyId = "";
       },
       "DuplicateIdentifier"},
      // Rule 6: policy ids.
      {"all four policies canonical", [](auto& a) {
         // The same id may fill all four policies, since policy ids are never compared with one
         // another.
         a.credentialPolicyId = kPolicyId;
         a.placementPolicyId = kPolicyId;
         a.workspacePolicyId = kPolicyId;
         a.budgetPolicyId = kPolicyId;
       }, "ok"},
      {"credential policy empty", [](auto& a) { a.credentialPolicyId = ""; }, "InvalidCanonicalId"},
      {"placement policy upper case", [](auto& a) { a.placementPolicyId = kBadId; }, "InvalidCanonicalId"},
      {"workspace policy short", [](auto& a) { a.workspacePolicyId = "cccccccc"; }, "InvalidCanonicalId"},
      {"budget policy empty", [](auto& a) { a.budgetPolicyId = ""; }, "InvalidCanonicalId"},
  };
  for (const Case& c : cases) {
    // A fresh baseline per case keeps one case's mutation from leaking into the next.
    WorkflowAttachment a = validAttachment();
    c.mutate(a);
    EXPECT_EQ(verdict(validateWorkflowAttachment(a)), c.expected) << c.name;
  }
}

// Each case changes one condition from the baseline, which lists kAgentA and kAgentB but only
// kRoomA.
TEST(AttachmentAllowsDelegate, NeedsEnabledInvokeAuthorityAndBothIdsListed) {
  struct DelegateCase {
    const char* name;
    std::function<void(WorkflowAttachment&)> mutate;
    const char* agent;
    const char* room;
    bool allowed;
  };
  // "room listed, agent not" passes the room id as the agent id, which no agent entry equals. The
  // upper-case agent id fails because the comparison is byte for byte.
  const std::vector<DelegateCase> cases = {
      {"listed agent and room", [](auto&) {}, kAgentB, kRoomA, true},
      {"agent listed, room not", [](auto&) {}, kAgentA, kRoomB, false},
      {"room listed, agent not", [](auto&) {}, kRoomA, kRoomA, false},
      {"disabled", [](auto& a) { a.enabled = false; }, kAgentA, kRoomA, false},
      {"agents may only propose", [](auto& a) { a.invocationAuthority = InvocationAuthority::AgentMayPropose; },
       kAgentA, kRoomA, false},
      {"user only", [](auto& a) { a.invocationAuthority = InvocationAuthority::UserOnly; }, kAgentA, kRoomA, false},
      {"ids compared as exact bytes", [](auto&) {}, "AAAAAAAA-0000-4000-8000-000000000001", kRoomA, false},
      {"empty allow lists", [](auto& a) {
         a.allowedDelegateAgentIds.clear();
         a.allowedDestinationRoomIds.clear();
       }, kAgentA, kRoomA, false},
  };
  for (const DelegateCase& c : cases) {
    WorkflowAttachment a = validAttachment();
    c.mutate(a);
    EXPECT_EQ(attachmentAllowsDelegate(a, c.agent, c.room), c.allowed) << c.name;
  }
}

TEST(FindDelegationGrant, FirstGrantForBothIdsWins) {
  // Grant 0 pairs agent A with room B, grant 1 matches none of the pairs asked below, and grant 3
  // duplicates grant 2.
  std::vector<DelegationGrant> grants(4);
  grants[0].destinationAgentId = kAgentA;
  grants[0].destinationRoomId = kRoomB;
  grants[1].destinationAgentId = kAgentB;
  grants[1].destinationRoomId = kRoomA;
  grants[2].destinationAgentId = kAgentA;
  grants[2].destinationRoomId = kRoomA;
  grants[3] = grants[2];

  // Grant 3 also matches, but the scan stops at grant 2; pointer equality shows the result points
  // into the vector itself.
  EXPECT_EQ(findDelegationGrant(grants, kAgentA, kRoomA), &grants[2]);
  EXPECT_EQ(findDelegationGrant(grants, kAgentA, kRoomB), &grants[0]);
  // Agent B appears only with room A, so matching one id is not enough; an empty span also gives
  // nullptr.
  EXPECT_EQ(findDelegationGrant(grants, kAgentB, kRoomB), nullptr);
  EXPECT_EQ(findDelegationGrant({}, kAgentA, kRoomA), nullptr);
}

}  // namespace
}  // namespace orvex::divida
