// The shared record validators: each table breaks one valid record in one
// or more fields, so the verdicts show both each rule and the order in
// which the rules are tried (the first failing rule answers).
#include "divida/records/record_validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "divida/records/testing/valid_records.h"

namespace orvex::divida {
namespace {

using testing::digest;
using testing::expectVerdicts;
using testing::id;
using testing::kShortId;
using testing::kUpperCaseId;
using testing::Mutation;
using testing::verdict;

// Turns a Result into the text "ok" or the name of its error, so EXPECT_EQ compares verdicts as
// strings and a failure prints a readable error name instead of an opaque value.
std::string outcome(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

// The snapshot's own checks run in a fixed order: a non-canonical profile id gives InvalidUuid
// before anything else is looked at, and every later rule reports InvalidEventEnvelope. Because
// the two errors differ, a case that breaks both rules shows which one runs first.
TEST(CredentialProfileSnapshotValidation, RuleOrder) {
  // The one snapshot that passes: both revisions non-zero, an alias but no identifier, a known
  // provider and a region well under 128 bytes. Every case edits its own copy of it, so each
  // verdict comes from that case's edit alone.
  CredentialProfileSnapshot good;
  good.agentDefinitionRevision = 1;
  good.credentialProfileId = "0b9c3c1e-2d4f-4a6b-8c7d-9e0f1a2b3c4d";
  good.credentialProfileRevision = 2;
  good.accountAlias = "work";
  good.providerKind = ProviderKind::Anthropic;
  good.region = "eu-west-1";

  // A plain function pointer, not std::function: captureless lambdas convert to it, so no edit can
  // capture state from outside its case.
  struct Case {
    std::string_view what;
    void (*edit)(CredentialProfileSnapshot&);
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](CredentialProfileSnapshot&) {}, "ok"},
      {"upper-case id wins over zero revisions",
       [](CredentialProfileSnapshot& s) {
         // The same id in upper case, together with two zero revisions. The expected InvalidUuid
         // shows that the id's form is checked before either revision, even though either zero
         // revision alone would fail.
         s.credentialProfileId = "0B9C3C1E-2D4F-4A6B-8C7D-9E0F1A2B3C4D";
         s.agentDefinitionRevision = 0;
         s.credentialProfileRevision = 0;
       },
       "InvalidUuid"},
      {"zero agent revision", [](CredentialProfileSnapshot& s) { s.agentDefinitionRevision = 0; },
       "InvalidEventEnvelope"},
      {"zero profile revision", [](CredentialProfileSnapshot& s) { s.credentialProfileRevision = 0; },
       "InvalidEventEnvelope"},
      {"neither alias nor identifier", [](CredentialProfileSnapshot& s) { s.accountAlias.reset(); },
       "InvalidEventEnvelope"},
      {"identifier alone", [](CredentialProfileSnapshot& s) {
         // With the alias removed, an identifier on its own satisfies the alias-or-identifier
         // rule, so either one is enough. The later empty-alias case fails even though the
         // identifier is still absent, so an alias that is present must also be well formed.
         s.accountAlias.reset();
         s.accountIdentifier = "1234";
       },
       "ok"},
      {"unspecified provider", [](CredentialProfileSnapshot& s) { s.providerKind = ProviderKind::Unspecified; },
       "InvalidEventEnvelope"},
      {"empty alias", [](CredentialProfileSnapshot& s) { s.accountAlias = ""; }, "InvalidEventEnvelope"},
      {"alias with a trailing space", [](CredentialProfileSnapshot& s) { s.accountAlias = "work "; },
       "InvalidEventEnvelope"},
      {"region of 128", [](CredentialProfileSnapshot& s) { s.region = std::string(128, 'r'); }, "ok"},
      {"region of 129", [](CredentialProfileSnapshot& s) { s.region = std::string(129, 'r'); },
       "InvalidEventEnvelope"},
      {"identifier holding a marker", [](CredentialProfileSnapshot& s) { s.accountIdentifier = "AKIA0000"; },
       "InvalidEventEnvelope"},
  };
  // Each case starts from a fresh copy of `good`, so no edit leaks into the next case; streaming
  // `what` names the case that failed.
  for (const auto& c : cases) {
    auto s = good;
    c.edit(s);
    EXPECT_EQ(outcome(validateCredentialProfileSnapshot(s)), c.expected) << c.what;
  }
}

TEST(WorkflowDefinitionValidation, RuleOrder) {
  using D = WorkflowDefinition;
  // Taken together, the cases show the order: the step count (1 to kMaxWorkflowSteps), concurrency
  // (1 to kMaxWorkflowConcurrentRuns, both ends inclusive) and a non-zero timeout come first. Then
  // each step in turn is checked for its id, title, attempts, kind-specific fields and join
  // policy, and finally its dependencies. The self-dependency case implies that the base's step 1
  // has the id "b".
  const std::vector<Mutation<D>> cases = {
      {"no steps", [](D& d) { d.steps.clear(); }, "InvalidWorkflow"},
      {"65 steps",
       [](D& d) {
         d.steps.clear();
         // 65 distinct ids s0 to s64 with no dependencies, so the count bound is the only rule
         // this case can break; the 64-step case below passes with the same shape.
         for (int i = 0; i < 65; ++i) d.steps.push_back(testing::taskStep("s" + std::to_string(i)));
       },
       "InvalidWorkflow"},
      {"64 steps",
       [](D& d) {
         d.steps.clear();
         for (int i = 0; i < 64; ++i) d.steps.push_back(testing::taskStep("s" + std::to_string(i)));
       },
       "ok"},
      {"concurrency 0", [](D& d) { d.maximumConcurrentRuns = 0; }, "InvalidWorkflow"},
      {"concurrency 5", [](D& d) { d.maximumConcurrentRuns = 5; }, "InvalidWorkflow"},
      {"concurrency 4", [](D& d) { d.maximumConcurrentRuns = 4; }, "ok"},
      {"timeout 0", [](D& d) { d.timeoutSeconds = 0; }, "InvalidWorkflow"},
      {"empty step id", [](D& d) { d.steps[0].id.clear(); }, "InvalidWorkflow"},
      {"empty title", [](D& d) { d.steps[1].title.clear(); }, "InvalidWorkflow"},
      {"no attempts", [](D& d) { d.steps[0].maximumAttempts = 0; }, "InvalidWorkflow"},
      {"task step without workspace", [](D& d) { d.steps[0].workspaceId.reset(); }, "InvalidWorkflow"},
      {"task step without request", [](D& d) { d.steps[0].request.reset(); }, "InvalidWorkflow"},
      {"delegation step without join policy",
       [](D& d) {
         // A delegation step needs a destination agent and a destination room. This case differs
         // from the complete one only in the missing join policy, so a delegation step must carry
         // one. The task fields left over from the base step are not refused.
         d.steps[0].kind = StepKind::DelegateToAgent;
         d.steps[0].destinationAgentId = id(1);
         d.steps[0].destinationRoomId = id(2);
       },
       "InvalidWorkflow"},
      {"complete delegation step",
       [](D& d) {
         d.steps[0].kind = StepKind::DelegateToAgent;
         d.steps[0].destinationAgentId = id(1);
         d.steps[0].destinationRoomId = id(2);
         d.steps[0].joinPolicy = JoinPolicy::All;
       },
       "ok"},
      {"approval step needs no task fields",
       [](D& d) {
         // An approval step passes with both workspace and request removed, so the step's kind
         // decides which fields are required.
         d.steps[0].kind = StepKind::Approval;
         d.steps[0].workspaceId.reset();
         d.steps[0].request.reset();
       },
       "ok"},
      {"quorum of 0 on a task step",
       [](D& d) {
         // A Quorum policy with quorumRequired 0 fails even on a task step. The Any case sets only
         // the policy and passes, so the base's quorum count is 0, and that count matters only
         // under Quorum.
         d.steps[0].joinPolicy = JoinPolicy::Quorum;
         d.steps[0].quorumRequired = 0;
       },
       "InvalidWorkflow"},
      {"any policy with quorum 0", [](D& d) { d.steps[0].joinPolicy = JoinPolicy::Any; }, "ok"},
      {"step 0 depends on step 1", [](D& d) { d.steps[0].dependsOn = {"b"}; }, "WorkflowCycle"},
      {"a dependency listed after its step", [](D& d) { std::swap(d.steps[0], d.steps[1]); },
       "WorkflowCycle"},
      {"a step depending on itself", [](D& d) { d.steps[1].dependsOn = {"b"}; }, "WorkflowCycle"},
      {"unknown dependency", [](D& d) { d.steps[1].dependsOn = {"zz"}; }, "InvalidWorkflowDependency"},
      {"dependency ids compare bytes exactly", [](D& d) { d.steps[1].dependsOn = {"A"}; },
       "InvalidWorkflowDependency"},
      {"a duplicated id resolves to its first occurrence",
       [](D& d) { d.steps.push_back(testing::taskStep("a", {"a"})); }, "ok"},
      // Step 0's cycle is found before step 1's broken title is looked at.
      {"checks of step i run before step i+1",
       [](D& d) {
         // A dependency must name a step listed before its own. A forward reference such as step 0
         // naming "b" is reported as WorkflowCycle, as is a self-reference, even without a true
         // loop. A name that matches no step at all, or differs only in case ("A" for "a"), is
         // InvalidWorkflowDependency instead.
         d.steps[0].dependsOn = {"b"};
         d.steps[1].title.clear();
       },
       "WorkflowCycle"},
      {"a broken step 0 wins over a later unknown dependency",
       [](D& d) {
         // Every check of step 0 finishes before step 1 is looked at, so step 0's zero attempts
         // answer before step 1's unknown dependency, even though the two give different errors.
         d.steps[0].maximumAttempts = 0;
         d.steps[1].dependsOn = {"zz"};
       },
       "InvalidWorkflow"},
  };
  // About the duplicated id case above: a third step "a" that depends on "a" resolves to the step
  // at index 0, which lies before index 2. It is neither a self-dependency nor a forward
  // reference, so duplicate step ids are not refused by themselves.
  expectVerdicts(testing::validWorkflowDefinition(), cases, validateWorkflowDefinition);
}

TEST(WorkflowDefinitionValidation, StepsSwappedBackIntoOrderAreValid) {
  WorkflowDefinition d = testing::validWorkflowDefinition();
  // Order in the list, not the ids, decides validity: "b" with no dependencies first, then "a"
  // depending on "b", passes even though it reverses the ids' usual order.
  d.steps = {testing::taskStep("b"), testing::taskStep("a", {"b"})};
  EXPECT_EQ(verdict(validateWorkflowDefinition(d)), "ok");
}

TEST(HumanInputSchemaValidation, Cases) {
  // The options most cases compare the schema's enum against, in this order.
  const std::vector<std::string> yesNo{"yes", "no"};
  struct Case {
    std::string_view what;
    std::string schema;
    std::vector<std::string> options;
    std::string_view expected;
  };
  // The verdicts show the comparison is done on parsed JSON, not text. Whitespace, member order
  // and extra members are ignored, and escapes are decoded before comparing, so the escaped string
  // equals "yes". Duplicate keys are refused at any depth, as are a trailing second value, empty
  // text and an array at the top. The 65,536-byte bound is inclusive for strings and also counts
  // the digits of a number. Nesting 600 levels deep fails because of the parser's own depth limit.
  const std::vector<Case> cases = {
      {"the options in order", R"({"type":"string","enum":["yes","no"]})", yesNo, "ok"},
      {"whitespace and member order do not matter", " {\"enum\" : [\"yes\", \"no\"], \"type\":\"string\"} ", yesNo,
       "ok"},
      {"an extra member", R"({"type":"string","description":"pick","enum":["yes","no"]})", yesNo, "ok"},
      {"no options and an empty enum", R"({"type":"string","enum":[]})", {}, "ok"},
      {"another order", R"({"type":"string","enum":["no","yes"]})", yesNo, "InvalidHumanInputSchema"},
      {"one option missing", R"({"type":"string","enum":["yes"]})", yesNo, "InvalidHumanInputSchema"},
      {"one option too many", R"({"type":"string","enum":["yes","no","maybe"]})", yesNo, "InvalidHumanInputSchema"},
      {"options compare bytes exactly", R"({"type":"string","enum":["Yes","no"]})", yesNo, "InvalidHumanInputSchema"},
      {"escapes are decoded before comparing", R"({"type":"string","enum":["y\u0065s","no"]})", yesNo, "ok"},
      {"a non-string element", R"({"type":"string","enum":["yes",1]})", yesNo, "InvalidHumanInputSchema"},
      {"the enum key repeated", R"({"type":"string","enum":["yes","no"],"enum":["yes","no"]})", yesNo,
       "InvalidHumanInputSchema"},
      {"a key repeated in a nested object", R"({"type":"string","enum":["yes","no"],"x":{"a":1,"a":2}})", yesNo,
       "InvalidHumanInputSchema"},
      {"no type", R"({"enum":["yes","no"]})", yesNo, "InvalidHumanInputSchema"},
      {"another type", R"({"type":"number","enum":["yes","no"]})", yesNo, "InvalidHumanInputSchema"},
      {"type not a string", R"({"type":["string"],"enum":["yes","no"]})", yesNo, "InvalidHumanInputSchema"},
      {"no enum", R"({"type":"string"})", yesNo, "InvalidHumanInputSchema"},
      {"enum not an array", R"({"type":"string","enum":"yes"})", yesNo, "InvalidHumanInputSchema"},
      {"an array at the top", R"([{"type":"string","enum":["yes","no"]}])", yesNo, "InvalidHumanInputSchema"},
      {"not JSON", R"({"type":"string",)", yesNo, "InvalidHumanInputSchema"},
      {"a trailing value", R"({"type":"string","enum":["yes","no"]} {})", yesNo, "InvalidHumanInputSchema"},
      {"empty text", "", yesNo, "InvalidHumanInputSchema"},
      {"a string of 65,536 bytes", R"({"type":"string","enum":["yes","no"],"d":")" + std::string(65536, 'x') + "\"}",
       yesNo, "ok"},
      {"a string of 65,537 bytes",
       R"({"type":"string","enum":["yes","no"],"d":")" + std::string(65537, 'x') + "\"}", yesNo,
       "InvalidHumanInputSchema"},
      {"a number of 65,537 digits", R"({"type":"string","enum":["yes","no"],"d":)" + std::string(65537, '1') + "}",
       yesNo, "InvalidHumanInputSchema"},
      {"nesting deeper than the parser allows",
       R"({"type":"string","enum":["yes","no"],"d":)" + std::string(600, '[') + std::string(600, ']') + "}", yesNo,
       "InvalidHumanInputSchema"},
  };
  // The vector of options converts to the span parameter; a Case with no options passes an empty
  // span, which the empty-enum case shows matching an empty array.
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(validateHumanInputSchema(c.schema, c.options)), c.expected) << c.what;
  }
}

TEST(OrchestrationAuthorityValidation, RuleOrder) {
  using A = OrchestrationAuthority;
  // The cases fix this order of checks. The agent definition id comes first (InvalidUuid). Then
  // come the scalar bounds: schema version, non-zero revision, a 64-character lower-case policy
  // digest, at most kMaxAuthorityGrants workflow grants, context references from 1 to
  // kMaxContextReferences and no fewer than the readable artifacts, and the permission rules.
  // After those come the workflow grants, then the delegation grants, then the artifacts. Each
  // group checks ids first and duplicates last.
  const std::vector<Mutation<A>> cases = {
      {"upper-case agent definition id wins over a bad schema version",
       [](A& a) {
         a.agentDefinitionId = kUpperCaseId;
         a.schemaVersion = 2;
       },
       "InvalidUuid"},
      {"schema version 2", [](A& a) { a.schemaVersion = 2; }, "InvalidEventEnvelope"},
      {"revision 0", [](A& a) { a.agentDefinitionRevision = 0; }, "InvalidEventEnvelope"},
      {"upper-case policy digest", [](A& a) { a.policyDigest = std::string(64, 'A'); }, "InvalidEventEnvelope"},
      {"65 workflow grants",
       [](A& a) {
         a.workflowGrants.clear();
         // 65 grants with distinct valid ids at revision 1, so only the count bound can fail.
         for (int i = 0; i < 65; ++i) a.workflowGrants.push_back({id(i), 1, InvocationAuthority::UserOnly});
       },
       "InvalidEventEnvelope"},
      {"context references 0", [](A& a) { a.maximumContextReferences = 0; }, "InvalidEventEnvelope"},
      {"context references 65", [](A& a) { a.maximumContextReferences = 65; }, "InvalidEventEnvelope"},
      {"fewer references than readable artifacts", [](A& a) { a.maximumContextReferences = 1; },
       "InvalidEventEnvelope"},
      {"64 artifacts with 63 references",
       [](A& a) {
         // The number of context references must be at least the number of readable artifacts.
         // With the cap of 64, 64 artifacts pass only with exactly 64 references. The earlier case
         // with 1 reference fails because the base holds at least two artifacts.
         a.readableArtifactIds.clear();
         for (int i = 0; i < 64; ++i) a.readableArtifactIds.push_back(id(1000 + i));
         a.maximumContextReferences = 63;
       },
       "InvalidEventEnvelope"},
      {"64 artifacts with 64 references",
       [](A& a) {
         a.readableArtifactIds.clear();
         for (int i = 0; i < 64; ++i) a.readableArtifactIds.push_back(id(1000 + i));
         a.maximumContextReferences = 64;
       },
       "ok"},
      {"inheritance without the delegation permission", [](A& a) { a.permissions.delegateToAgent = false; },
       "InvalidEventEnvelope"},
      // Bounds are looked at before any grant's id.
      {"bounds before grant ids",
       [](A& a) {
         // A short grant id would give InvalidUuid, but the zero reference bound answers first
         // with InvalidEventEnvelope. The different error kinds are what make the order visible.
         a.workflowGrants[0].attachmentId = kShortId;
         a.maximumContextReferences = 0;
       },
       "InvalidEventEnvelope"},
      {"short workflow attachment id", [](A& a) { a.workflowGrants[0].attachmentId = kShortId; }, "InvalidUuid"},
      {"workflow grant revision 0", [](A& a) { a.workflowGrants[0].attachmentRevision = 0; },
       "InvalidEventEnvelope"},
      {"the same attachment twice at one revision", [](A& a) { a.workflowGrants.push_back(a.workflowGrants[0]); },
       "InvalidEventEnvelope"},
      {"the same attachment at another revision",
       [](A& a) {
         // Grants are unique by the pair of attachment id and revision, the same pair
         // findWorkflowGrant looks up, so one attachment may be granted at several revisions.
         a.workflowGrants.push_back(a.workflowGrants[0]);
         a.workflowGrants[1].attachmentRevision = 2;
       },
       "ok"},
      // Workflow grants before delegation grants.
      {"workflow grants before delegation grants",
       [](A& a) {
         // The zero revision in a workflow grant gives InvalidEventEnvelope. The upper-case
         // delegation agent id would give InvalidUuid, so the verdict shows every workflow grant
         // is checked before any delegation grant.
         a.workflowGrants[0].attachmentRevision = 0;
         a.delegationGrants[0].destinationAgentId = kUpperCaseId;
       },
       "InvalidEventEnvelope"},
      {"upper-case destination room", [](A& a) { a.delegationGrants[0].destinationRoomId = kUpperCaseId; },
       "InvalidUuid"},
      {"the snapshot's own error comes back unchanged",
       [](A& a) { a.delegationGrants[0].credentialDefault.credentialProfileId = kUpperCaseId; }, "InvalidUuid"},
      {"snapshot without alias or identifier",
       [](A& a) { a.delegationGrants[0].credentialDefault.accountAlias.reset(); }, "InvalidEventEnvelope"},
      {"the same destination twice", [](A& a) { a.delegationGrants.push_back(a.delegationGrants[0]); },
       "InvalidEventEnvelope"},
      {"the same agent in another room",
       [](A& a) {
         // Delegation grants are unique by the pair of agent and room, so the same agent may be
         // granted in another room. An error from a grant's credential default, such as
         // InvalidUuid for its profile id, comes back exactly as validateCredentialProfileSnapshot
         // reports it.
         a.delegationGrants.push_back(a.delegationGrants[0]);
         a.delegationGrants[1].destinationRoomId = id(899);
       },
       "ok"},
      {"upper-case artifact id", [](A& a) { a.readableArtifactIds[1] = kUpperCaseId; }, "InvalidUuid"},
      {"the same artifact twice", [](A& a) { a.readableArtifactIds[1] = a.readableArtifactIds[0]; },
       "InvalidEventEnvelope"},
      // Delegation grants before artifacts.
      {"delegation grants before artifacts",
       [](A& a) {
         // The duplicated delegation grant gives InvalidEventEnvelope, and it wins over the
         // upper-case artifact id, which would give InvalidUuid.
         a.delegationGrants.push_back(a.delegationGrants[0]);
         a.readableArtifactIds[1] = kUpperCaseId;
       },
       "InvalidEventEnvelope"},
  };
  // Runs every mutation against validAuthority and compares each verdict with the expected text.
  expectVerdicts(testing::validAuthority(), cases, validateOrchestrationAuthority);
}

TEST(ApprovalValidation, PlainApprovalRuleOrder) {
  using A = Approval;
  const std::vector<Mutation<A>> cases = {
      {"upper-case id wins over an empty target",
       [](A& a) {
         // Ids come first: both the approval id and the run id give InvalidUuid, ahead of the
         // empty target and every other rule.
         a.id = kUpperCaseId;
         a.normalizedTarget.clear();
       },
       "InvalidUuid"},
      {"short run id", [](A& a) { a.runId = kShortId; }, "InvalidUuid"},
      {"empty target", [](A& a) { a.normalizedTarget.clear(); }, "InvalidEventEnvelope"},
      {"target of 512", [](A& a) { a.normalizedTarget = std::string(512, 't'); }, "ok"},
      {"target of 513", [](A& a) { a.normalizedTarget = std::string(513, 't'); }, "InvalidEventEnvelope"},
      {"payload digest of 257", [](A& a) { a.payloadDigest = std::string(257, 'd'); }, "InvalidEventEnvelope"},
      {"negative request time", [](A& a) { a.requestedAtMs = -1; }, "InvalidEventEnvelope"},
      {"empty nonce", [](A& a) { a.nonce = ""; }, "InvalidEventEnvelope"},
      {"run generation 0", [](A& a) { a.runGeneration = 0; }, "InvalidEventEnvelope"},
      {"actor of 129", [](A& a) { a.actor = std::string(129, 'a'); }, "InvalidEventEnvelope"},
      {"resolved before requested", [](A& a) { a.resolvedAtMs = 999; }, "InvalidEventEnvelope"},
      {"expires before requested", [](A& a) { a.expiresAtMs = 999; }, "InvalidEventEnvelope"},
      {"consumed before resolved", [](A& a) { a.consumedAtMs = 1999; }, "InvalidEventEnvelope"},
      {"control byte in the target", [](A& a) { a.normalizedTarget = "a\nb"; }, "InvalidEventEnvelope"},
      {"DEL in the actor", [](A& a) { a.actor = "us\x7f" "er"; }, "InvalidEventEnvelope"},
      {"workflow invocation kind without a proposal",
       [](A& a) { a.actionKind = ApprovalActionKind::WorkflowInvocation; }, "InvalidEventEnvelope"},
      {"approved without actor", [](A& a) { a.actor.reset(); }, "InvalidEventEnvelope"},
      {"approved without resolution time",
       [](A& a) {
         // The base is approved and consumed. An approved approval needs an actor and a resolution
         // time, and without a runtime delivery it must also be consumed. The time cases show the
         // order: a resolution or expiry at 999 falls before the request, and a consumption at
         // 1999 falls before the resolution.
         a.resolvedAtMs.reset();
       },
       "InvalidEventEnvelope"},
      {"approved, not consumed, no runtime", [](A& a) { a.consumedAtMs.reset(); }, "InvalidEventEnvelope"},
      {"pending with an actor",
       [](A& a) {
         // The resolution and consumption times are cleared as well, so the actor left from the
         // base is the only thing wrong with this pending approval.
         a.decision = ApprovalDecision::Pending;
         a.resolvedAtMs.reset();
         a.consumedAtMs.reset();
       },
       "InvalidEventEnvelope"},
      {"pending and bare",
       [](A& a) {
         // A pending approval with no actor, no resolution and no consumption is the bare form
         // that passes.
         a.decision = ApprovalDecision::Pending;
         a.resolvedAtMs.reset();
         a.consumedAtMs.reset();
         a.actor.reset();
       },
       "ok"},
      {"denied and consumed", [](A& a) { a.decision = ApprovalDecision::Denied; }, "ok"},
      // Times before control bytes.
      {"times before control bytes",
       [](A& a) {
         // A tab, like the line feed and DEL in the cases above, counts as a control byte in the
         // approval's texts, unlike in a runtime message's text, where such bytes pass.
         a.resolvedAtMs = 999;
         a.actor = "a\tb";
       },
       "InvalidEventEnvelope"},
  };
  expectVerdicts(testing::validApproval(), cases, validateApproval);
}

TEST(ApprovalValidation, WorkflowProposalRuleOrder) {
  using A = Approval;
  // The base proposal passes as it stands. Its ids are checked first (InvalidUuid), then the
  // idempotency key through a text check that reports InvalidUsage. After that come the action
  // kind and a ban on any runtime delivery. The proposal also needs a nonce that is a digest, a
  // run generation, a policy digest, a scope other than Run, an expiry strictly after the request,
  // a non-zero attachment revision and a 64-character input digest.
  const std::vector<Mutation<A>> cases = {
      {"upper-case workflow run id", [](A& a) { a.workflowProposal->workflowRunId = kUpperCaseId; }, "InvalidUuid"},
      {"short attachment id", [](A& a) { a.workflowProposal->attachmentId = kShortId; }, "InvalidUuid"},
      {"key holding a marker gives the text check's error",
       [](A& a) { a.workflowProposal->idempotencyKey = "api_key=1"; }, "InvalidUsage"},
      {"empty key", [](A& a) { a.workflowProposal->idempotencyKey.clear(); }, "InvalidUsage"},
      {"key checked before the action kind",
       [](A& a) {
         // An empty key and a wrong action kind together give InvalidUsage, so the key is checked
         // before the kind, whose own error would be InvalidEventEnvelope.
         a.workflowProposal->idempotencyKey.clear();
         a.actionKind = ApprovalActionKind::FileMutation;
       },
       "InvalidUsage"},
      {"another action kind", [](A& a) { a.actionKind = ApprovalActionKind::NetworkAccess; }, "InvalidEventEnvelope"},
      {"with a runtime delivery",
       [](A& a) {
         // A delivery in the awaiting state with no update time. A proposal may not carry any
         // runtime delivery, so its mere presence fails.
         a.runtimeDelivery = RuntimeDelivery{id(1), id(2), digest(), RuntimeDeliveryState::AwaitingDecision, {}};
       },
       "InvalidEventEnvelope"},
      {"without nonce", [](A& a) { a.nonce.reset(); }, "InvalidEventEnvelope"},
      {"nonce not a digest", [](A& a) { a.nonce = "nonce"; }, "InvalidEventEnvelope"},
      {"without run generation", [](A& a) { a.runGeneration.reset(); }, "InvalidEventEnvelope"},
      {"without policy digest", [](A& a) { a.policyDigest.reset(); }, "InvalidEventEnvelope"},
      {"without scope", [](A& a) { a.scope.reset(); }, "InvalidEventEnvelope"},
      {"scope run", [](A& a) { a.scope = ApprovalScope::Run; }, "InvalidEventEnvelope"},
      {"without expiry", [](A& a) { a.expiresAtMs.reset(); }, "InvalidEventEnvelope"},
      {"expiry equal to the request time", [](A& a) { a.expiresAtMs = a.requestedAtMs; }, "InvalidEventEnvelope"},
      {"expiry 1 ms after the request", [](A& a) { a.expiresAtMs = a.requestedAtMs + 1; }, "ok"},
      {"attachment revision 0", [](A& a) { a.workflowProposal->attachmentRevision = 0; }, "InvalidEventEnvelope"},
      {"input digest of 63", [](A& a) { a.workflowProposal->inputDigest = std::string(63, 'a'); },
       "InvalidEventEnvelope"},
      {"approved and consumed",
       [](A& a) {
         // Consumption at the same millisecond as the resolution passes, so equal times are
         // allowed between those two.
         a.decision = ApprovalDecision::Approved;
         a.actor = "user";
         a.resolvedAtMs = 2000;
         a.consumedAtMs = 2000;
       },
       "ok"},
  };
  expectVerdicts(testing::validProposalApproval(), cases, validateApproval);
}

TEST(ApprovalValidation, RuntimeDeliveryRuleOrder) {
  using A = Approval;
  // Decides the approval and moves its delivery to `state` at 3000.
  static constexpr auto decide = [](A& a, RuntimeDeliveryState state) {
    // A resolution at 2000 lies after the base request and before the update at 3000, so only the
    // delivery state and the consumption decide the verdict.
    a.decision = ApprovalDecision::Approved;
    a.actor = "user";
    a.resolvedAtMs = 2000;
    a.runtimeDelivery->state = state;
    a.runtimeDelivery->updatedAtMs = 3000;
  };
  const std::vector<Mutation<A>> cases = {
      {"upper-case session link", [](A& a) { a.runtimeDelivery->runtimeSessionLinkId = kUpperCaseId; },
       "InvalidUuid"},
      {"short process instance", [](A& a) { a.runtimeDelivery->processInstanceId = kShortId; }, "InvalidUuid"},
      {"without nonce", [](A& a) { a.nonce.reset(); }, "InvalidEventEnvelope"},
      {"without policy digest", [](A& a) { a.policyDigest.reset(); }, "InvalidEventEnvelope"},
      {"binding digest upper-case",
       [](A& a) { a.runtimeDelivery->requestPayloadBindingDigest = std::string(64, 'F'); }, "InvalidEventEnvelope"},
      {"delivery updated before the request", [](A& a) { a.runtimeDelivery->updatedAtMs = 999; },
       "InvalidEventEnvelope"},
      {"awaiting with an update time", [](A& a) { a.runtimeDelivery->updatedAtMs = 1000; }, "InvalidEventEnvelope"},
      {"awaiting but decided",
       [](A& a) {
         // Awaiting means undecided: even with its update time removed, an approved approval
         // cannot stay in AwaitingDecision. The base case with an update time of 1000 shows that
         // an awaiting delivery carries no update time at all.
         decide(a, RuntimeDeliveryState::AwaitingDecision);
         a.runtimeDelivery->updatedAtMs.reset();
       },
       "InvalidEventEnvelope"},
      {"pending delivery", [](A& a) { decide(a, RuntimeDeliveryState::PendingDelivery); }, "ok"},
      {"failed", [](A& a) { decide(a, RuntimeDeliveryState::Failed); }, "ok"},
      {"expired", [](A& a) { decide(a, RuntimeDeliveryState::Expired); }, "ok"},
      {"pending delivery updated before the decision",
       [](A& a) {
         // 1999 is before the resolution at 2000, and a delivery may not change before the
         // approval is decided.
         decide(a, RuntimeDeliveryState::PendingDelivery);
         a.runtimeDelivery->updatedAtMs = 1999;
       },
       "InvalidEventEnvelope"},
      {"pending delivery already consumed",
       [](A& a) {
         // A delivery still pending may not be consumed yet; consumption belongs to the delivered
         // state.
         decide(a, RuntimeDeliveryState::PendingDelivery);
         a.consumedAtMs = 3000;
       },
       "InvalidEventEnvelope"},
      {"pending delivery while still pending",
       [](A& a) {
         // The approval is still Pending, so the delivery cannot have moved on to PendingDelivery.
         a.runtimeDelivery->state = RuntimeDeliveryState::PendingDelivery;
         a.runtimeDelivery->updatedAtMs = 3000;
       },
       "InvalidEventEnvelope"},
      {"delivered and consumed at the update time",
       [](A& a) {
         // Delivered requires consumption exactly at the delivery's update time: 3000 passes, 3001
         // fails, and no consumption fails.
         decide(a, RuntimeDeliveryState::Delivered);
         a.consumedAtMs = 3000;
       },
       "ok"},
      {"delivered, consumed 1 ms after the update",
       [](A& a) {
         decide(a, RuntimeDeliveryState::Delivered);
         a.consumedAtMs = 3001;
       },
       "InvalidEventEnvelope"},
      {"delivered, not consumed", [](A& a) { decide(a, RuntimeDeliveryState::Delivered); }, "InvalidEventEnvelope"},
  };
  expectVerdicts(testing::validRuntimeApproval(), cases, validateApproval);
}

TEST(RuntimeMessageValidation, RuleOrder) {
  using M = RuntimeMessage;
  // The session and run ids come first (InvalidUuid). After them, each with InvalidEventEnvelope:
  // the message id is 1 to 512 bytes with no leading or trailing whitespace, the generation is
  // non-zero, and the text is 1 to 16,384 bytes. Then the revision or offset is non-zero, the text
  // is not whitespace only, holds no NUL and is well-formed UTF-8 (overlong forms and surrogates
  // refused). The times are non-negative and in order, and the message id holds no control byte.
  const std::vector<Mutation<M>> cases = {
      {"upper-case session id wins over an empty message id",
       [](M& m) {
         // The upper-case session id wins even though the message id is emptied too.
         m.runtimeSessionId = kUpperCaseId;
         m.runtimeMessageId.clear();
       },
       "InvalidUuid"},
      {"short run id", [](M& m) { m.runId = kShortId; }, "InvalidUuid"},
      {"empty message id", [](M& m) { m.runtimeMessageId.clear(); }, "InvalidEventEnvelope"},
      {"message id of 512", [](M& m) { m.runtimeMessageId = std::string(512, 'm'); }, "ok"},
      {"message id of 513", [](M& m) { m.runtimeMessageId = std::string(513, 'm'); }, "InvalidEventEnvelope"},
      {"generation 0", [](M& m) { m.runGeneration = 0; }, "InvalidEventEnvelope"},
      {"message id starting with a space", [](M& m) { m.runtimeMessageId = " msg"; }, "InvalidEventEnvelope"},
      {"message id ending with a carriage return", [](M& m) { m.runtimeMessageId = "msg\r"; },
       "InvalidEventEnvelope"},
      {"empty text", [](M& m) { m.text.clear(); }, "InvalidEventEnvelope"},
      {"text of 16,384", [](M& m) { m.text = std::string(16384, 'x'); }, "ok"},
      {"text of 16,385", [](M& m) { m.text = std::string(16385, 'x'); }, "InvalidEventEnvelope"},
      {"revision 0", [](M& m) { m.revisionOrOffset = 0; }, "InvalidEventEnvelope"},
      {"text of three spaces", [](M& m) { m.text = "   "; }, "InvalidEventEnvelope"},
      {"text of whitespace kinds", [](M& m) { m.text = " \t\r\n"; }, "InvalidEventEnvelope"},
      {"text holding a NUL", [](M& m) { m.text = std::string("a\0b", 3); }, "InvalidEventEnvelope"},
      {"text that is not UTF-8", [](M& m) { m.text = "caf\xe9"; }, "InvalidEventEnvelope"},
      {"text with an overlong form", [](M& m) { m.text = "\xc0\xaf"; }, "InvalidEventEnvelope"},
      {"text with a surrogate", [](M& m) { m.text = "\xed\xa0\x80"; }, "InvalidEventEnvelope"},
      {"other control bytes are fine in the text", [](M& m) { m.text = "bell\a esc\x1b del\x7f \xe2\x9c\x93"; },
       "ok"},
      {"negative creation time",
       [](M& m) {
         // The update time is lowered to 0 so that -1 still precedes it; only the sign of the
         // creation time is then wrong.
         m.createdAtMs = -1;
         m.updatedAtMs = 0;
       },
       "InvalidEventEnvelope"},
      {"created after updated", [](M& m) { m.createdAtMs = 21; }, "InvalidEventEnvelope"},
      {"control byte inside the message id", [](M& m) { m.runtimeMessageId = "m\x01sg"; }, "InvalidEventEnvelope"},
  };
  // The case "created after updated" sets 21, which lies after the base message's update time.
  expectVerdicts(testing::validRuntimeMessage(), cases, validateRuntimeMessage);
}

TEST(ExecutionDiagnosticsValidation, RuleOrder) {
  using P = ExecutionDiagnosticsPage;
  // The cases show this order. First the page: schema version 1, or 0 only for an empty initial
  // page; a next cursor of at least 1; at most kMaxDiagnosticsPageRecords records (all
  // InvalidDiagnosticState). Then each record in order: its own rules, including its source id and
  // its correlation, report InvalidDiagnostic, followed by its cursor's place. Cursors must
  // strictly increase and stay below the next cursor.
  const std::vector<Mutation<P>> cases = {
      {"schema version 2", [](P& p) { p.schemaVersion = 2; }, "InvalidDiagnosticState"},
      {"next cursor 0", [](P& p) { p.nextCursor = 0; }, "InvalidDiagnosticState"},
      {"513 records",
       [](P& p) {
         // Cursors 1 to 513 with next cursor 514 keep the cursor order valid, so only the count
         // bound of 512 is broken.
         p.records.clear();
         for (std::uint64_t c = 1; c <= 513; ++c) p.records.push_back(testing::validDiagnostic(c));
         p.nextCursor = 514;
       },
       "InvalidDiagnosticState"},
      {"512 records",
       [](P& p) {
         p.records.clear();
         for (std::uint64_t c = 1; c <= 512; ++c) p.records.push_back(testing::validDiagnostic(c));
         p.nextCursor = 513;
       },
       "ok"},
      {"the initial empty page of version 0",
       [](P& p) {
         // Version 0 is accepted only as the empty starting page: next cursor exactly 1, no
         // records and droppedCount 0, as the three failing variants below show.
         p.schemaVersion = 0;
         p.nextCursor = 1;
         p.records.clear();
       },
       "ok"},
      {"version 0 with next cursor 2",
       [](P& p) {
         p.schemaVersion = 0;
         p.nextCursor = 2;
         p.records.clear();
       },
       "InvalidDiagnosticState"},
      {"version 0 with records",
       [](P& p) {
         p.schemaVersion = 0;
         p.nextCursor = 1;
       },
       "InvalidDiagnosticState"},
      {"version 0 with drops",
       [](P& p) {
         p.schemaVersion = 0;
         p.nextCursor = 1;
         p.records.clear();
         p.droppedCount = 1;
       },
       "InvalidDiagnosticState"},
      {"version 1 without records", [](P& p) { p.records.clear(); }, "ok"},
      {"record of schema 2", [](P& p) { p.records[0].schemaVersion = 2; }, "InvalidDiagnostic"},
      {"first sequence 0", [](P& p) { p.records[0].firstSourceSequence = 0; }, "InvalidDiagnostic"},
      {"last sequence below the first", [](P& p) { p.records[1].lastSourceSequence = 2; }, "InvalidDiagnostic"},
      {"occurrences not matching the sequences", [](P& p) { p.records[0].occurrenceCount = 2; },
       "InvalidDiagnostic"},
      {"two occurrences over two sequences",
       [](P& p) {
         // The occurrence count must match the span of sequences. This case implies the record's
         // first sequence is 1, so sequences 1 to 2 cover 2 occurrences, while the base's single
         // sequence with a count of 2 fails.
         p.records[0].lastSourceSequence = 2;
         p.records[0].occurrenceCount = 2;
       },
       "ok"},
      {"nine fields",
       [](P& p) { p.records[0].diagnosticFields.assign(9, DiagnosticField{std::uint32_t{1}}); },
       "InvalidDiagnostic"},
      {"the summary of another reason", [](P& p) { p.records[0].summary = "A new runtime pool entry was created."; },
       "InvalidDiagnostic"},
      {"observed times reversed", [](P& p) { p.records[0].firstObservedAtMs = 101; }, "InvalidDiagnostic"},
      {"upper-case source id", [](P& p) { p.records[0].sourceId = kUpperCaseId; }, "InvalidDiagnostic"},
      {"the correlation's error", [](P& p) { p.records[0].correlation.runGeneration = 0; }, "InvalidDiagnostic"},
      {"two records with one cursor", [](P& p) { p.records[1].cursor = 1; }, "InvalidDiagnosticState"},
      {"cursor equal to the next cursor", [](P& p) { p.records[1].cursor = 4; }, "InvalidDiagnosticState"},
      // A record's own rules are checked before its cursor's place.
      {"record rules before cursor order",
       [](P& p) {
         // A duplicated cursor (InvalidDiagnosticState) and a wrong summary (InvalidDiagnostic) in
         // the same record: the summary answers, so a record's own rules run before its cursor is
         // compared.
         p.records[1].cursor = 1;
         p.records[1].summary = "x";
       },
       "InvalidDiagnostic"},
      // Records are checked in order: the first broken one answers.
      {"the first broken record answers",
       [](P& p) {
         // Record 0's cursor 9 lies beyond the page's next cursor, and that fails before record
         // 1's bad summary is ever checked.
         p.records[0].cursor = 9;
         p.records[1].summary = "x";
       },
       "InvalidDiagnosticState"},
  };
  expectVerdicts(testing::validDiagnosticsPage(), cases, validateExecutionDiagnostics);
}

TEST(ExecutionDiagnosticsValidation, EverySummaryIsAcceptedForItsOwnReason) {
  // Index i of the names list is cast to DiagnosticReason, so the loop relies on the reasons being
  // numbered from 0 in the order of that list.
  const auto summaries = records::EnumNames<DiagnosticReason>::names;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    ExecutionDiagnosticsPage page = testing::validDiagnosticsPage();
    // Keeping only the first valid record leaves the page and cursor rules satisfied, so each pass
    // tests only whether the reason and its summary agree.
    page.records.resize(1);
    page.records[0].reason = static_cast<DiagnosticReason>(i);
    page.records[0].summary = std::string(diagnosticReasonSummary(page.records[0].reason));
    EXPECT_EQ(verdict(validateExecutionDiagnostics(page)), "ok") << summaries[i];
    EXPECT_FALSE(page.records[0].summary.empty());
  }
  // Two summaries are pinned to their exact text, so a change to the wording also fails here, not
  // only a mismatch between a reason and its summary.
  EXPECT_EQ(diagnosticReasonSummary(DiagnosticReason::JournalRetained),
            "Older execution diagnostics were dropped by retention.");
  EXPECT_EQ(diagnosticReasonSummary(DiagnosticReason::ProcessStarted), "Runtime process started.");
}

TEST(ListOperations, CompareBytesExactly) {
  // Absent and empty are different values: only two absent values, or two present values with
  // equal bytes, compare equal, and the comparison is case-sensitive.
  const std::optional<std::string> absent;
  const std::optional<std::string> empty = "";
  const std::optional<std::string> a = "a";
  EXPECT_TRUE(optionalStringEql(absent, absent));
  EXPECT_FALSE(optionalStringEql(absent, empty));
  EXPECT_FALSE(optionalStringEql(empty, absent));
  EXPECT_TRUE(optionalStringEql(empty, std::optional<std::string>("")));
  EXPECT_FALSE(optionalStringEql(a, std::optional<std::string>("A")));

  const std::vector<std::string> ab{"a", "b"};
  EXPECT_TRUE(stringListsEqual(ab, std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(stringListsEqual(ab, std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(stringListsEqual(ab, std::vector<std::string>{"a"}));
  // Two empty lists are equal, and order matters for lists of any other length.
  EXPECT_TRUE(stringListsEqual({}, {}));

  // "a" appears at indices 1 and 2, and the first one, 1, is returned. An empty list gives nullopt
  // even for empty text.
  const std::vector<std::string> twice{"x", "a", "a"};
  EXPECT_EQ(indexOfString(twice, "a"), 1u);
  EXPECT_EQ(indexOfString(twice, "A"), std::nullopt);
  EXPECT_EQ(indexOfString({}, ""), std::nullopt);

  // Revision 2 appears twice, and the lookup must match both id and revision: the same id at
  // revision 3, or another id at revision 1, finds nothing.
  const std::vector<WorkflowGrant> grants{{id(1), 1, InvocationAuthority::UserOnly},
                                          {id(1), 2, InvocationAuthority::UserOnly},
                                          {id(1), 2, InvocationAuthority::UserOnly}};
  const auto found = findWorkflowGrant(grants, id(1), 2);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->attachmentRevision, 2u);
  EXPECT_FALSE(findWorkflowGrant(grants, id(1), 3));
  EXPECT_FALSE(findWorkflowGrant(grants, id(2), 1));

  // Only space, tab, carriage return and line feed are trimmed, and only at the ends: the inner
  // space in "ab c" stays, and an all-whitespace text becomes empty.
  EXPECT_EQ(trimAsciiWhitespace(" \t\r\nab c\n "), "ab c");
  EXPECT_EQ(trimAsciiWhitespace(" \t\r\n"), "");
  EXPECT_EQ(trimAsciiWhitespace("\vx\f"), "\vx\f");  // vertical tab and form feed stay
}

}  // namespace
}  // namespace orvex::divida
