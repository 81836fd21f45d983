/*
 * Table-driven tests for the two proposal checks. Each case starts from one valid proposal or one
 * matching approval, applies its lambda and compares the result with the expected one, naming the
 * case when they differ. The first table fixes which error wins when rules clash. The second shows
 * which approval fields take part in the match and which are ignored.
 */
#include "divida/records/delegation/workflow_proposal_validation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace orvex::divida {
namespace {
namespace workflow_proposal_validation_test {

// Five well-formed ids; kOtherId differs from each, so putting it in any id field breaks the
// match.
constexpr const char* kProposalId = "10000000-0000-4000-8000-000000000001";
constexpr const char* kWorkflowRunId = "20000000-0000-4000-8000-000000000002";
constexpr const char* kParentRunId = "30000000-0000-4000-8000-000000000003";
constexpr const char* kAttachmentId = "40000000-0000-4000-8000-000000000004";
constexpr const char* kOtherId = "50000000-0000-4000-8000-000000000005";
// The expiry is the request time plus 300000 ms, a five-minute window.
constexpr std::int64_t kRequestedAt = 1'735'689'600'000;
constexpr std::int64_t kExpiresAt = kRequestedAt + 300'000;

// Turns a result into "ok" or the error's name, so the tables can hold plain strings.
std::string verdict(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

WorkflowProposal validProposal() {
  // Revision 3 agrees with the approval's invocation revision and its "@3" target.
  return {kProposalId, kWorkflowRunId, kParentRunId, kAttachmentId, 3, kRequestedAt, kExpiresAt};
}

Approval matchingApproval() {
  Approval a;
  a.id = kProposalId;
  a.runId = kParentRunId;
  a.actionKind = ApprovalActionKind::WorkflowInvocation;
  a.normalizedTarget = std::string("workflow:") + kAttachmentId + "@3";
  a.payloadDigest = std::string(64, 'c');
  a.requestedAtMs = kRequestedAt;
  a.expiresAtMs = kExpiresAt;
  // The input digest and idempotency key set here are not compared by sameWorkflowProposal.
  a.workflowProposal = WorkflowInvocation{kWorkflowRunId, kAttachmentId, 3, std::string(64, 'd'), "key-1"};
  return a;
}

TEST(ValidateWorkflowProposal, FirstBrokenRuleDecides) {
  struct Case {
    const char* name;
    std::function<void(WorkflowProposal&)> mutate;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"requested at 0", [](auto& p) {
         // Zero is the lowest request time allowed, so the expiry must be at least 1.
         p.requestedAtMs = 0;
         p.expiresAtMs = 1;
       }, "ok"},
      {"upper-case proposal id", [](auto& p) { p.proposalId = "1000000A-0000-4000-8000-000000000001"; },
       "InvalidUuid"},
      {"short workflow run id", [](auto& p) { p.workflowRunId.pop_back(); }, "InvalidUuid"},
      {"empty parent run id", [](auto& p) { p.parentRunId.clear(); }, "InvalidUuid"},
      {"bad attachment id beats revision 0",
       [](auto& p) {
         // Index 13 is the second hyphen, so the id loses its shape. InvalidUuid is reported
         // rather than the revision error because ids are checked first.
         p.attachmentId[13] = '4';
         p.attachmentRevision = 0;
       },
       "InvalidUuid"},
      {"revision 0", [](auto& p) { p.attachmentRevision = 0; }, "InvalidEventEnvelope"},
      {"negative request time", [](auto& p) { p.requestedAtMs = -1; }, "InvalidEventEnvelope"},
      {"expiry equal to the request", [](auto& p) { p.expiresAtMs = p.requestedAtMs; }, "InvalidEventEnvelope"},
      {"expiry before the request", [](auto& p) { p.expiresAtMs = p.requestedAtMs - 1; }, "InvalidEventEnvelope"},
      {"expiry at the largest time", [](auto& p) { p.expiresAtMs = std::numeric_limits<std::int64_t>::max(); },
       "ok"},
  };
  // Each case gets a fresh proposal, so no change leaks into the next case.
  for (const Case& c : cases) {
    WorkflowProposal p = validProposal();
    c.mutate(p);
    EXPECT_EQ(verdict(validateWorkflowProposal(p)), c.expected) << c.name;
  }
}

TEST(SameWorkflowProposal, EveryTiedFieldMustAgree) {
  struct Case {
    const char* name;
    std::function<void(Approval&)> mutate;
    bool same;
  };
  const std::vector<Case> cases = {
      {"matching", [](auto&) {}, true},
      // Fields the proposal does not carry are not compared.
      {"other input digest, key and decision", [](auto& a) {
         a.workflowProposal->inputDigest = std::string(64, 'e');
         a.workflowProposal->idempotencyKey = "key-2";
         a.decision = ApprovalDecision::Approved;
         a.consumedAtMs = kRequestedAt + 5;
       }, true},
      {"no invocation record", [](auto& a) { a.workflowProposal.reset(); }, false},
      {"other approval id", [](auto& a) { a.id = kOtherId; }, false},
      {"other run", [](auto& a) { a.runId = kOtherId; }, false},
      {"other workflow run", [](auto& a) { a.workflowProposal->workflowRunId = kOtherId; }, false},
      {"other attachment", [](auto& a) { a.workflowProposal->attachmentId = kOtherId; }, false},
      {"other attachment revision", [](auto& a) { a.workflowProposal->attachmentRevision = 4; }, false},
      {"other request time", [](auto& a) { a.requestedAtMs += 1; }, false},
      {"other expiry", [](auto& a) { a.expiresAtMs = kExpiresAt + 1; }, false},
      {"no expiry", [](auto& a) { a.expiresAtMs.reset(); }, false},
  };
  for (const Case& c : cases) {
    Approval a = matchingApproval();
    c.mutate(a);
    // The proposal side never changes, so each false result comes from the single approval field
    // the case altered.
    EXPECT_EQ(sameWorkflowProposal(validProposal(), a), c.same) << c.name;
  }
}

}  // namespace workflow_proposal_validation_test
}  // namespace
}  // namespace orvex::divida
