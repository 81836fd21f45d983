// The correlation block of an execution diagnostic, and the stream and
// content comparisons the diagnostics store relies on.
#include "divida/records/usage/diagnostic_validation.h"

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

using C = DiagnosticCorrelation;

// Fills all three execution members with well-formed values, so a case can start from a complete
// binding and then spoil exactly one member.
void bindExecution(C& c) {
  c.executionSourceId = id(11);
  c.executionEpoch = id(12);
  c.executionBindingDigest = digest('9');
}

TEST(DiagnosticCorrelationValidation, Rules) {
  // Each case names a single change to a valid correlation and the verdict expected after it. The
  // version-digit case shows that isUuid accepts a version other than 4.
  const std::vector<Mutation<C>> cases = {
      {"upper-case run id", [](C& c) { c.runId = kUpperCaseId; }, "InvalidDiagnostic"},
      {"version digit other than 4", [](C& c) { c.runId = "00000000-0000-1000-0000-000000000401"; }, "ok"},
      {"short session id", [](C& c) { c.runtimeSessionId = kShortId; }, "InvalidDiagnostic"},
      {"bad process instance", [](C& c) { c.processInstanceId = ""; }, "InvalidDiagnostic"},
      {"generation 0", [](C& c) { c.runGeneration = 0; }, "InvalidDiagnostic"},
      {"bad coordinator", [](C& c) { c.coordinatorId = kUpperCaseId; }, "InvalidDiagnostic"},
      {"no coordinator", [](C& c) { c.coordinatorId.reset(); }, "ok"},
      {"execution binding complete", bindExecution, "ok"},
      {"source and epoch without digest",
       [](C& c) {
         bindExecution(c);
         // Source and epoch stay present while the digest goes, so the presence rule fails before
         // any format check runs.
         c.executionBindingDigest.reset();
       },
       "InvalidDiagnostic"},
      {"digest alone", [](C& c) { c.executionBindingDigest = digest(); }, "InvalidDiagnostic"},
      {"short execution source",
       [](C& c) {
         bindExecution(c);
         // The set is complete, so this failure comes from the format check on the source id, not
         // from presence.
         c.executionSourceId = kShortId;
       },
       "InvalidDiagnostic"},
      {"upper-case epoch",
       [](C& c) {
         bindExecution(c);
         c.executionEpoch = kUpperCaseId;
       },
       "InvalidDiagnostic"},
      {"digest of 63",
       [](C& c) {
         bindExecution(c);
         // One character short of the 64 that a well-formed digest has. The next case is one too
         // many.
         c.executionBindingDigest = std::string(63, 'a');
       },
       "InvalidDiagnostic"},
      {"digest of 65",
       [](C& c) {
         bindExecution(c);
         c.executionBindingDigest = std::string(65, 'a');
       },
       "InvalidDiagnostic"},
      {"digest with an upper-case letter",
       [](C& c) {
         bindExecution(c);
         // Right length, but an upper-case letter is enough for the lowercase hex check to refuse
         // it.
         c.executionBindingDigest = "A" + std::string(63, 'a');
       },
       "InvalidDiagnostic"},
  };
  // Applies each mutation to a fresh valid correlation and compares the validator's verdict with
  // the expected word.
  expectVerdicts(testing::validCorrelation(), cases, validateDiagnosticCorrelation);
}

TEST(DiagnosticComparisons, StreamAndContent) {
  const ExecutionDiagnostic base = testing::validDiagnostic(1);

  // Everything the store assigns or counts is left out of the content.
  ExecutionDiagnostic repeat = testing::validDiagnostic(7);
  // Changing the source id puts the repeat on another stream, while its content stays equal.
  repeat.sourceId = id(77);
  repeat.summary = "other";
  repeat.lastSourceSequence = 9;
  repeat.occurrenceCount = 3;
  repeat.lastObservedAtMs = 900;
  repeat.schemaVersion = 2;
  // Summary, last sequence, occurrence count, last observation time and schema version all differ,
  // yet content is equal because none of them is compared.
  EXPECT_TRUE(diagnosticContentEql(base, repeat));
  EXPECT_FALSE(diagnosticStreamEql(base, repeat));

  struct Case {
    std::string_view what;
    void (*edit)(ExecutionDiagnostic&);
  };
  // Each edit changes one compared part of a copy of base, so each must break content equality on
  // its own.
  const std::vector<Case> differentContent = {
      {"severity", [](ExecutionDiagnostic& d) { d.severity = DiagnosticSeverity::Error; }},
      {"reason", [](ExecutionDiagnostic& d) { d.reason = DiagnosticReason::PoolCreated; }},
      {"generation", [](ExecutionDiagnostic& d) { d.correlation.runGeneration = 2; }},
      {"coordinator absent", [](ExecutionDiagnostic& d) { d.correlation.coordinatorId.reset(); }},
      {"binding digest", [](ExecutionDiagnostic& d) { d.correlation.executionBindingDigest = digest(); }},
      {"no fields", [](ExecutionDiagnostic& d) { d.diagnosticFields.clear(); }},
      {"a field of another tag with the same number",
       [](ExecutionDiagnostic& d) { d.diagnosticFields = {DiagnosticField{DiagnosticOperation::RemoteBind}}; }},
  };
  for (const auto& c : differentContent) {
    ExecutionDiagnostic d = base;
    c.edit(d);
    // The case name is printed on failure, so a broken case can be told apart from the others.
    EXPECT_FALSE(diagnosticContentEql(base, d)) << c.what;
  }

  ExecutionDiagnostic ab = base;
  ab.diagnosticFields = {DiagnosticField{DiagnosticDecision::Reused}, DiagnosticField{true}};
  ExecutionDiagnostic ba = base;
  ba.diagnosticFields = {DiagnosticField{true}, DiagnosticField{DiagnosticDecision::Reused}};
  // Fields are compared as a sequence, so swapping two of them makes the content differ.
  EXPECT_FALSE(diagnosticContentEql(ab, ba)) << "the same fields in another order";
  EXPECT_TRUE(diagnosticContentEql(ab, ab));

  ExecutionDiagnostic sameStream = testing::validDiagnostic(9);
  sameStream.kind = DiagnosticKind::Retention;
  // A different kind does not matter for stream equality. This relies on the two helpers giving
  // the same source id and epoch.
  EXPECT_TRUE(diagnosticStreamEql(base, sameStream));
  sameStream.correlation.executionEpoch = id(5);
  // A present epoch against base's absent epoch is unequal.
  EXPECT_FALSE(diagnosticStreamEql(base, sameStream));  // an epoch equals only an epoch
  ExecutionDiagnostic bothEpochs = base;
  bothEpochs.correlation.executionEpoch = id(5);
  // With both epochs set to id(5), the stream matches again.
  EXPECT_TRUE(diagnosticStreamEql(bothEpochs, sameStream));
}

}  // namespace
}  // namespace orvex::divida
