// Binding dimensions and credential bindings: rule-order tables, the match
// of dimensions against a run, the profile comparisons, and the report
// digest checked against an independent computation in python3.
#include "divida/records/usage/credential_binding_validation.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/testing/python_oracle.h"
#include "divida/records/testing/valid_records.h"

namespace orvex::divida {
namespace {

using testing::expectVerdicts;
using testing::id;
using testing::kShortId;
using testing::kUpperCaseId;
using testing::Mutation;
using testing::verdict;

// Each case gives a text, its byte bound and the expected verdict. The 120 and 121 byte cases show
// the bound is inclusive. The 0x7f case shows DEL counts as a control byte. The case ending in
// 0xc3 0xa9 shows that inner spaces and bytes at or above 0x80 pass.
TEST(MetadataText, Rules) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"eu-west-1", 120, "ok"},
      {std::string(120, 'a'), 120, "ok"},
      {std::string(121, 'a'), 120, "InvalidMetadata"},
      {"", 120, "InvalidMetadata"},
      {"alias ", 120, "InvalidMetadata"},
      {"\talias", 120, "InvalidMetadata"},
      {"ali\x7f" "as", 120, "InvalidMetadata"},
      {"inner space ok \xc3\xa9", 120, "ok"},
      {"my X-API-KEY here", 120, "SecretMaterialRejected"},
      // Length first: an over-long text holding a marker is InvalidMetadata.
      {"x-api-key" + std::string(200, 'a'), 120, "InvalidMetadata"},
      // Control bytes before markers.
      {"token=\x01", 120, "InvalidMetadata"},
  };
  // verdict turns a Result into "ok" or the error's name. The streamed text names the failing
  // case.
  for (const auto& c : cases) EXPECT_EQ(verdict(validateMetadataText(c.text, c.max)), c.expected) << c.text;

  // A terminal session id must be exactly 32 bytes of lowercase hex.
  EXPECT_EQ(verdict(validateZuzaSessionId("0123456789abcdef0123456789abcdef")), "ok");
  // The same length and the same digits, but upper-case A-F, is rejected.
  EXPECT_EQ(verdict(validateZuzaSessionId("0123456789ABCDEF0123456789abcdef")), "InvalidMetadata");
  // 31 and 32 bytes bracket the required length from both sides.
  EXPECT_EQ(verdict(validateZuzaSessionId(std::string(31, 'a'))), "InvalidMetadata");
  EXPECT_EQ(verdict(validateZuzaSessionId(std::string(33, 'a'))), "InvalidMetadata");
}

// Each case edits a copy of the valid dimensions and names the verdict of
// validateRecordDimensions. Cases that plant two faults pin which rule runs first.
TEST(BindingDimensionsValidation, RuleOrder) {
  using D = BindingDimensions;
  const std::vector<Mutation<D>> cases = {
      {"upper-case profile id wins over zero revisions",
       [](D& d) {
         // An upper-case profile id together with revision 0 gives InvalidUuid, so id format is
         // checked before the revision rules.
         d.credentialProfileId = kUpperCaseId;
         d.credentialProfileRevision = 0;
       },
       "InvalidUuid"},
      {"profile id of 37", [](D& d) { d.credentialProfileId += "0"; }, "InvalidUuid"},
      {"short execution host", [](D& d) { d.executionHostId = kShortId; }, "InvalidUuid"},
      {"profile revision 0", [](D& d) { d.credentialProfileRevision = 0; }, "InvalidCredentialBinding"},
      {"agent revision 0", [](D& d) { d.agentDefinitionRevision = 0; }, "InvalidCredentialBinding"},
      {"neither alias nor identifier", [](D& d) { d.accountAlias.reset(); }, "InvalidCredentialBinding"},
      {"identifier alone",
       [](D& d) {
         d.accountAlias.reset();
         // With the alias gone, an identifier alone still satisfies the rule that needs at least
         // one of alias and identifier.
         d.accountIdentifier = "1234-5678";
       },
       "ok"},
      {"alias of 120", [](D& d) { d.accountAlias = std::string(120, 'a'); }, "ok"},
      {"alias of 121", [](D& d) { d.accountAlias = std::string(121, 'a'); }, "InvalidMetadata"},
      {"alias ending with a space", [](D& d) { d.accountAlias = "work "; }, "InvalidMetadata"},
      {"alias holding a marker in mixed case", [](D& d) { d.accountAlias = "AkIa-work"; }, "SecretMaterialRejected"},
      {"identifier of 161", [](D& d) { d.accountIdentifier = std::string(161, 'i'); }, "InvalidMetadata"},
      {"model of 240", [](D& d) { d.model = std::string(240, 'm'); }, "ok"},
      {"model of 241", [](D& d) { d.model = std::string(241, 'm'); }, "InvalidMetadata"},
      {"region of 121", [](D& d) { d.region = std::string(121, 'r'); }, "InvalidMetadata"},
      // Region (120) is checked before the model (240).
      {"region before model",
       [](D& d) {
         // The region holds a marker and the model has a leading space. Checked the other way
         // round, the verdict would be InvalidMetadata instead of SecretMaterialRejected.
         d.region = "token=x";
         d.model = " gpt";
       },
       "SecretMaterialRejected"},
      {"workflow step without a definition", [](D& d) { d.workflowStepId = "review"; }, "InvalidCredentialBinding"},
      {"workflow run without a definition", [](D& d) { d.workflowRunId = id(1); }, "InvalidCredentialBinding"},
      {"definition with revision, no run",
       [](D& d) {
         // A workflow definition with a nonzero revision and a step is accepted without a workflow
         // run, so the run is optional.
         d.workflowDefinitionId = id(1);
         d.workflowDefinitionRevision = 1;
         d.workflowStepId = "review";
       },
       "ok"},
      {"definition with revision 0",
       [](D& d) {
         d.workflowDefinitionId = id(1);
         d.workflowDefinitionRevision = 0;
       },
       "InvalidCredentialBinding"},
      {"definition without revision", [](D& d) { d.workflowDefinitionId = id(1); }, "InvalidCredentialBinding"},
      {"upper-case definition id",
       [](D& d) {
         // An upper-case definition id with revision 0 still gives InvalidUuid, so the id is
         // checked before the definition's revision rule.
         d.workflowDefinitionId = kUpperCaseId;
         d.workflowDefinitionRevision = 0;
       },
       "InvalidUuid"},
      {"upper-case workflow run",
       [](D& d) {
         d.workflowDefinitionId = id(1);
         d.workflowDefinitionRevision = 1;
         d.workflowRunId = kUpperCaseId;
       },
       "InvalidUuid"},
      {"empty step id",
       [](D& d) {
         d.workflowDefinitionId = id(1);
         d.workflowDefinitionRevision = 1;
         // The step id is set but empty. It passes the definition pairing and then fails the
         // 1..max text rule, which gives InvalidMetadata rather than InvalidCredentialBinding.
         d.workflowStepId = "";
       },
       "InvalidMetadata"},
      {"set but empty delegation id", [](D& d) { d.delegationId = ""; }, "InvalidUuid"},
      {"short runtime session link", [](D& d) { d.runtimeSessionLinkId = kShortId; }, "InvalidUuid"},
      {"delegation without parent run", [](D& d) { d.delegationId = id(2); }, "ok"},
      {"terminal session in upper case",
       [](D& d) { d.zuzaSessionId = "0123456789ABCDEF0123456789abcdef"; }, "InvalidMetadata"},
      // Ids before the terminal session.
      {"ids before the terminal session",
       [](D& d) {
         // The session "x" alone would be InvalidMetadata. The short parent id wins with
         // InvalidUuid.
         d.zuzaSessionId = "x";
         d.parentRunId = kShortId;
       },
       "InvalidUuid"},
  };
  // The same table runner serves the binding tests, with validStoredBinding as the base.
  expectVerdicts(testing::validDimensions(), cases, validateRecordDimensions);
}

// gtest's Test::Run hides the record type inside test bodies.
using RunRecord = Run;

// This builds the run the valid dimensions describe. Its run, task and workspace ids are copied
// from them, and parent and terminal session are left unset. The baseline case expects a match, so
// the valid dimensions carry neither of these.
Run runOfDimensions() {
  const BindingDimensions d = testing::validDimensions();
  Run run;
  run.id = d.runId;
  run.taskId = d.taskId;
  run.workspaceId = d.workspaceId;
  // A Local computer means the dimensions' execution host is compared with the installation id,
  // not with a host recorded on the run.
  run.computer.kind = ComputerKind::Local;
  return run;
}

TEST(BindingDimensionsMatch, ComparesTheRunsIdentity) {
  // Using the dimensions' own host as the installation makes the local baseline match.
  const std::string installation = testing::validDimensions().executionHostId;
  struct Case {
    std::string_view what;
    // The case lambdas capture nothing, so they convert to this plain function pointer.
    void (*edit)(BindingDimensions&, RunRecord&);
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the same run on this daemon", [](BindingDimensions&, RunRecord&) {}, true},
      {"another run", [](BindingDimensions&, RunRecord& r) { r.id = id(1); }, false},
      {"another task", [](BindingDimensions&, RunRecord& r) { r.taskId = id(1); }, false},
      {"another workspace", [](BindingDimensions& d, RunRecord&) { d.workspaceId = id(1); }, false},
      {"parent on one side only", [](BindingDimensions&, RunRecord& r) { r.parentRunId = id(1); }, false},
      {"the same parent",
       [](BindingDimensions& d, RunRecord& r) {
         r.parentRunId = id(1);
         d.parentRunId = id(1);
       },
       true},
      {"workflow run on one side only", [](BindingDimensions& d, RunRecord&) { d.workflowRunId = id(3); }, false},
      {"local run, host not this daemon", [](BindingDimensions& d, RunRecord&) { d.executionHostId = id(4); }, false},
      {"remote run on the named host",
       [](BindingDimensions& d, RunRecord& r) {
         // For a remote run, the dimensions' execution host must equal the host recorded on the
         // run's computer.
         r.computer = Computer{ComputerKind::RemoteHost, id(5)};
         d.executionHostId = id(5);
       },
       true},
      {"remote run, the installation named", [](BindingDimensions&, RunRecord& r) {
         // Here the dimensions still name the installation, and a remote run does not accept that,
         // so the result is false.
         r.computer = Computer{ComputerKind::RemoteHost, id(5)};
       },
       false},
      {"remote run without a recorded host",
       [](BindingDimensions& d, RunRecord& r) {
         // A remote run with no recorded host never matches, even when the dimensions name a host.
         r.computer = Computer{ComputerKind::RemoteHost, std::nullopt};
         d.executionHostId = id(5);
       },
       false},
      {"no terminal session in the dimensions",
       [](BindingDimensions&, RunRecord& r) { r.zuzaSessionId = "0123456789abcdef0123456789abcdef"; }, true},
      {"terminal session the run lacks",
       [](BindingDimensions& d, RunRecord&) { d.zuzaSessionId = "0123456789abcdef0123456789abcdef"; }, false},
      {"another terminal session",
       [](BindingDimensions& d, RunRecord& r) {
         d.zuzaSessionId = "0123456789abcdef0123456789abcdef";
         r.zuzaSessionId = "0123456789abcdef0123456789abcde0";
       },
       false},
      {"profile and model are not compared",
       [](BindingDimensions& d, RunRecord&) {
         // Changing the profile and the model leaves the match true, so only run identity, host
         // and session enter it.
         d.credentialProfileId = id(9);
         d.model = "m";
       },
       true},
  };
  // Each case starts from fresh copies, so no edit carries over into the next case.
  for (const auto& c : cases) {
    BindingDimensions d = testing::validDimensions();
    RunRecord run = runOfDimensions();
    c.edit(d, run);
    EXPECT_EQ(bindingDimensionsMatch(d, run, installation), c.expected) << c.what;
  }
}

TEST(CredentialBindingValidation, RuleOrder) {
  using B = CredentialBinding;
  const std::vector<Mutation<B>> cases = {
      {"schema 2 before anything else",
       [](B& b) {
         // A stored binding with sequence 0 would be InvalidCredentialBinding, but the schema
         // check comes first and gives UnsupportedSchema.
         b.schemaVersion = 2;
         b.ledgerSequence = 0;
       },
       "UnsupportedSchema"},
      {"stored with sequence 0", [](B& b) { b.ledgerSequence = 0; }, "InvalidCredentialBinding"},
      {"upper-case id", [](B& b) { b.id = kUpperCaseId; }, "InvalidUuid"},
      {"the dimensions' error", [](B& b) { b.dimensions.accountAlias = "alias\n"; }, "InvalidMetadata"},
      {"pool revision without pool", [](B& b) { b.selectedPoolRevision = 1; }, "InvalidCredentialBinding"},
      {"pool with revision 0",
       [](B& b) {
         // A pool id needs a revision of at least 1.
         b.selectedPoolId = id(3);
         b.selectedPoolRevision = 0;
       },
       "InvalidCredentialBinding"},
      {"short pool id",
       [](B& b) {
         // With a valid revision, a malformed pool id is reported as InvalidUuid.
         b.selectedPoolId = kShortId;
         b.selectedPoolRevision = 1;
       },
       "InvalidUuid"},
      {"pool with revision",
       [](B& b) {
         // Pool id and revision set together are accepted. The valid binding has neither, since a
         // revision without a pool fails.
         b.selectedPoolId = id(3);
         b.selectedPoolRevision = 4;
       },
       "ok"},
      {"lower-case currency", [](B& b) { b.budgetDecision.currency = "usd"; }, "InvalidMetadata"},
      {"four-letter currency", [](B& b) { b.budgetDecision.currency = "USDT"; }, "InvalidMetadata"},
      {"limit without currency", [](B& b) { b.budgetDecision.currency.reset(); }, "InvalidBudgetDecision"},
      {"evaluated before observed", [](B& b) { b.budgetDecision.evaluatedAtMs = 99; }, "InvalidBudgetDecision"},
      {"valid until before observed", [](B& b) { b.budgetDecision.validUntilMs = 99; }, "InvalidBudgetDecision"},
      {"fresh without observation time",
       [](B& b) {
         b.budgetDecision.observedAtMs.reset();
         b.budgetDecision.validUntilMs.reset();
       },
       "InvalidBudgetDecision"},
      {"fresh, valid until before evaluation", [](B& b) { b.budgetDecision.validUntilMs = 150; },
       "InvalidBudgetDecision"},
      {"stale, valid until before evaluation",
       [](B& b) {
         // The valid binding is evaluated at 200, as the oracle spells it. A valid-until of 150 is
         // rejected only for a fresh decision and is accepted for a stale one.
         b.budgetDecision.freshness = BudgetFreshness::Stale;
         b.budgetDecision.validUntilMs = 150;
       },
       "ok"},
      {"fresh with unavailable evidence",
       [](B& b) { b.budgetDecision.evidenceKind = BudgetEvidence::Unavailable; }, "InvalidBudgetDecision"},
      {"stale with unavailable state",
       [](B& b) {
         // A stale decision may not have the unavailable state.
         b.budgetDecision.freshness = BudgetFreshness::Stale;
         b.budgetDecision.state = BudgetState::Unavailable;
       },
       "InvalidBudgetDecision"},
      {"unavailable, complete",
       [](B& b) {
         // A fully unavailable decision has no observation times and no cost. It may still carry
         // the limit of 1000 and USD.
         b.budgetDecision = BudgetDecision{BudgetState::Unavailable, BudgetEvidence::Unavailable,
                                           BudgetFreshness::Unavailable, {}, {}, 200, {}, 1000, "USD"};
       },
       "ok"},
      {"unavailable with an observed cost",
       [](B& b) {
         // This matches the accepted unavailable decision except for an observed cost of 5, and
         // that cost alone makes it fail.
         b.budgetDecision = BudgetDecision{BudgetState::Unavailable, BudgetEvidence::Unavailable,
                                           BudgetFreshness::Unavailable, {}, {}, 200, 5, 1000, "USD"};
       },
       "InvalidBudgetDecision"},
      {"unavailable but allowed",
       [](B& b) {
         // Unavailable evidence with state Allowed fails.
         b.budgetDecision = BudgetDecision{BudgetState::Allowed, BudgetEvidence::Unavailable,
                                           BudgetFreshness::Unavailable, {}, {}, 200, {}, {}, {}};
       },
       "InvalidBudgetDecision"},
      // Currency before the freshness rules.
      {"currency before freshness",
       [](B& b) {
         // The lower-case currency would be InvalidMetadata, and the missing observation time
         // would break a freshness rule. The currency check wins.
         b.budgetDecision.currency = "usd";
         b.budgetDecision.observedAtMs.reset();
       },
       "InvalidMetadata"},
      {"evaluated 1 ms after resolution", [](B& b) { b.budgetDecision.evaluatedAtMs = 301; },
       "InvalidCredentialBinding"},
      {"evaluated at resolution", [](B& b) { b.budgetDecision.evaluatedAtMs = 300; }, "ok"},
      {"reason code of every allowed kind", [](B& b) { b.decisionReasonCode = "Az09-.:_"; }, "ok"},
      {"reason code with a space", [](B& b) { b.decisionReasonCode = "budget ok"; }, "InvalidMetadata"},
      {"reason code of 128", [](B& b) { b.decisionReasonCode = std::string(128, 'c'); }, "ok"},
      {"reason code of 129", [](B& b) { b.decisionReasonCode = std::string(129, 'c'); }, "InvalidMetadata"},
      {"empty reason code", [](B& b) { b.decisionReasonCode.clear(); }, "InvalidMetadata"},
      {"reason code holding a marker", [](B& b) { b.decisionReasonCode = "Budget:TOKEN_x:sk-1"; },
       "SecretMaterialRejected"},
      // A byte outside the set wins over a marker.
      {"bytes before markers", [](B& b) { b.decisionReasonCode = "token=1"; }, "InvalidMetadata"},
  };
  // Every case is checked as a stored binding, so the base's sequence must be at least 1.
  expectVerdicts(testing::validStoredBinding(), cases,
                 [](const CredentialBinding& b) { return validateCredentialBinding(b, true); });
}

// A stored binding needs a sequence of at least 1, shown with 5 as well. A binding being applied
// needs exactly 0. Each sequence fails under the other flag.
TEST(CredentialBindingValidation, LedgerSequenceFollowsTheStoredFlag) {
  CredentialBinding b = testing::validStoredBinding();
  EXPECT_EQ(verdict(validateCredentialBinding(b, false)), "InvalidCredentialBinding");  // applying with 1
  b.ledgerSequence = 5;
  EXPECT_EQ(verdict(validateCredentialBinding(b, false)), "InvalidCredentialBinding");
  EXPECT_EQ(verdict(validateCredentialBinding(b, true)), "ok");
  b.ledgerSequence = 0;
  EXPECT_EQ(verdict(validateCredentialBinding(b, false)), "ok");
  EXPECT_EQ(verdict(validateCredentialBinding(b, true)), "InvalidCredentialBinding");
}

// This Python script computes the expected digests. i(n) zero-pads n to 12 digits after a fixed
// UUID prefix, and its text must equal id(n). json.dumps keeps insertion order, so each dict lists
// its keys in the writer's order and omits absent optional keys. surrogateescape turns the lone
// surrogate back into byte 0xE9, the raw byte of the C++ alias.
constexpr const char* kBindingOracle = R"PY(
import hashlib, json
def i(n):
    return "00000000-0000-4000-8000-" + str(n).rjust(12, "0")
dims = {"credential_profile_id": i(901), "credential_profile_revision": 3, "account_alias": "work",
        "agent_definition_id": i(202), "agent_definition_revision": 1, "room_id": i(203), "thread_id": i(204),
        "task_id": i(205), "run_id": i(206), "workspace_id": i(207), "execution_host_id": i(208),
        "provider_kind": "anthropic", "region": "eu-west-1"}
decision = {"state": "allowed", "evidence_kind": "usage_ledger", "freshness": "fresh", "observed_at_ms": 100,
            "valid_until_ms": 500, "evaluated_at_ms": 200, "observed_cost_micros": 10,
            "budget_limit_micros": 1000, "currency": "USD"}
plain = {"schema_version": 1, "ledger_sequence": 0, "id": i(211), "dimensions": dims,
         "selection_source": "agent_default", "budget_decision": decision, "decision_reason_code": "budget.ok",
         "resolved_at_ms": 300}
# A pool, a workflow, a terminal session, and an alias whose bytes are not
# UTF-8 (written unchanged, never as byte values).
dims2 = dict(dims)
dims2["account_alias"] = "caf\udce9 \"q\" \\"
dims2 = {k: dims2[k] for k in ["credential_profile_id", "credential_profile_revision", "account_alias"]} | {
    "account_identifier": "acct-1"} | {k: dims[k] for k in ["agent_definition_id", "agent_definition_revision",
    "room_id", "thread_id", "task_id", "run_id"]} | {"workflow_definition_id": i(31),
    "workflow_definition_revision": 2, "workflow_step_id": "review", "workspace_id": i(207),
    "execution_host_id": i(208), "zuza_session_id": "0123456789abcdef0123456789abcdef",
    "model": "model-x", "provider_kind": "openai_compatible"}
full = {"schema_version": 1, "ledger_sequence": 0, "id": i(212), "dimensions": dims2,
        "selected_pool_id": i(3), "selected_pool_revision": 4, "selection_source": "run_override",
        "budget_decision": {"state": "unavailable", "evidence_kind": "unavailable", "freshness": "unavailable",
                            "evaluated_at_ms": -7}, "decision_reason_code": "none", "resolved_at_ms": 0}
for b in [plain, full]:
    text = json.dumps(b, separators=(",", ":"), ensure_ascii=False).encode("utf-8", "surrogateescape")
    print(hashlib.sha256(text).hexdigest())
)PY";

// The order plain, then full, must match the oracle's loop, because digests are paired by output
// line.
std::vector<CredentialBinding> digestBindings() {
  CredentialBinding plain = testing::validStoredBinding();
  // The oracle writes ledger_sequence 0. This binding carries 7, so the match depends on the
  // digest zeroing the sequence.
  plain.ledgerSequence = 7;  // hashed as 0

  CredentialBinding full = testing::validStoredBinding();
  full.ledgerSequence = 0;
  full.id = id(212);
  // The byte 0xE9 on its own is not UTF-8 and must reach the hash unchanged. The quote and
  // backslash must be escaped as JSON requires.
  full.dimensions.accountAlias = "caf\xe9 \"q\" \\";
  full.dimensions.accountIdentifier = "acct-1";
  full.dimensions.workflowDefinitionId = id(31);
  full.dimensions.workflowDefinitionRevision = 2;
  full.dimensions.workflowStepId = "review";
  full.dimensions.zuzaSessionId = "0123456789abcdef0123456789abcdef";
  full.dimensions.model = "model-x";
  full.dimensions.providerKind = ProviderKind::OpenaiCompatible;
  // The oracle's full dimensions have no region key, so the region is cleared here.
  full.dimensions.region.reset();
  full.selectedPoolId = id(3);
  full.selectedPoolRevision = 4;
  full.selectionSource = SelectionSource::RunOverride;
  // Only the evaluation time, -7, is present. This checks that a negative number is written and
  // that the empty optional keys are left out.
  full.budgetDecision = BudgetDecision{BudgetState::Unavailable, BudgetEvidence::Unavailable,
                                       BudgetFreshness::Unavailable, {}, {}, -7, {}, {}, {}};
  full.decisionReasonCode = "none";
  full.resolvedAtMs = 0;
  return {plain, full};
}

TEST(CredentialBindingDigest, MatchesAnIndependentComputation) {
  // The oracle prints one hex digest per line. The output is read back one line per binding.
  std::istringstream out(orvex::testing::runPython(kBindingOracle, "binding_digest"));
  const std::vector<CredentialBinding> bindings = digestBindings();
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    std::string expected;
    // This stops the loop if the oracle printed fewer lines than there are bindings.
    ASSERT_TRUE(std::getline(out, expected)) << i;
    const auto digest = credentialBindingReportDigest(bindings[i]);
    ASSERT_TRUE(digest);
    // On a mismatch, the canonical text is shown so it can be compared with the Python JSON.
    EXPECT_EQ(*digest, expected) << "binding " << i << ": " << writeCredentialBindingCanonical(bindings[i]);
  }
}

// Only the ledger sequence is left out of the digest. resolvedAtMs stands in here for every other
// field.
TEST(CredentialBindingDigest, LedgerSequenceDoesNotEnterButEveryOtherFieldDoes) {
  CredentialBinding applied = testing::validStoredBinding();
  applied.ledgerSequence = 0;
  CredentialBinding stored = applied;
  stored.ledgerSequence = 7;
  // The digests are equal although the sequences are 0 and 7.
  EXPECT_EQ(*credentialBindingReportDigest(applied), *credentialBindingReportDigest(stored));
  // The digest is of a copy: the binding itself keeps its sequence.
  EXPECT_EQ(stored.ledgerSequence, 7u);

  CredentialBinding later = applied;
  later.resolvedAtMs += 1;
  // One millisecond of resolution time changes the digest.
  EXPECT_NE(*credentialBindingReportDigest(applied), *credentialBindingReportDigest(later));

  // Absent optional keys are left out of the canonical text altogether.
  const std::string canonical = writeCredentialBindingCanonical(applied);
  // The valid binding has no pool, so its key must not appear at all.
  EXPECT_EQ(canonical.find("selected_pool_id"), std::string::npos);
  // No key is written as null. This also assumes no text field of the valid binding contains the
  // word.
  EXPECT_EQ(canonical.find("null"), std::string::npos);
}

// bindingMatchesProfileSnapshot compares only the profile-bearing dimensions.
// profileSnapshotsEqual compares every snapshot field.
TEST(ProfileComparisons, FieldByField) {
  const CredentialProfileSnapshot snapshot = testing::validProfileSnapshot();
  const BindingDimensions dims = testing::validDimensions();
  EXPECT_TRUE(bindingMatchesProfileSnapshot(dims, snapshot));

  CredentialProfileSnapshot otherAgentRevision = snapshot;
  otherAgentRevision.agentDefinitionRevision = 9;
  // The agent revision is outside the dimension match but inside snapshot equality.
  EXPECT_TRUE(bindingMatchesProfileSnapshot(dims, otherAgentRevision));  // not compared here
  EXPECT_FALSE(profileSnapshotsEqual(snapshot, otherAgentRevision));

  CredentialProfileSnapshot identifier = snapshot;
  // The valid dimensions carry no identifier. An empty but present identifier therefore differs
  // from absent on both comparisons.
  identifier.accountIdentifier = "";  // present though empty: differs from absent
  EXPECT_FALSE(bindingMatchesProfileSnapshot(dims, identifier));
  EXPECT_FALSE(profileSnapshotsEqual(snapshot, identifier));

  CredentialProfileSnapshot noRegion = snapshot;
  noRegion.region.reset();
  // The dimensions carry a region, so a snapshot without one does not match.
  EXPECT_FALSE(bindingMatchesProfileSnapshot(dims, noRegion));

  CredentialProfileSnapshot provider = snapshot;
  provider.providerKind = ProviderKind::AwsBedrock;
  EXPECT_FALSE(bindingMatchesProfileSnapshot(dims, provider));

  CredentialProfileSnapshot revision = snapshot;
  revision.credentialProfileRevision = 4;
  EXPECT_FALSE(bindingMatchesProfileSnapshot(dims, revision));
  // Two separately built valid snapshots compare equal.
  EXPECT_TRUE(profileSnapshotsEqual(snapshot, testing::validProfileSnapshot()));
}

}  // namespace
}  // namespace orvex::divida
