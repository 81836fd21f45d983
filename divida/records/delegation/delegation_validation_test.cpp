/*
 * Table-driven test of validateDelegationContext. Each case starts from a fully populated valid
 * context, applies one mutation, and compares the verdict (ok or an error name) with the expected
 * text. Cases that break two rules at once pin down which check runs first. Boundary cases sit on
 * both sides of the 16384-byte and 64-entry limits.
 */
#include "divida/records/delegation/delegation_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvex::divida {
namespace {

// Canonical lower-case ids; A and B differ only in their last digit, so both pass the form check
// yet compare unequal.
constexpr const char* kArtifactA = "eeeeeeee-0000-4000-8000-000000000001";
constexpr const char* kArtifactB = "eeeeeeee-0000-4000-8000-000000000002";
constexpr const char* kWorkspaceId = "ffffffff-0000-4000-8000-000000000001";
// The same digits as kArtifactA in upper case, so it breaks only the canonical-form rule.
constexpr const char* kUpperId = "EEEEEEEE-0000-4000-8000-000000000001";

// Folds success and every error into one comparable string, so a single EXPECT_EQ covers both.
std::string verdict(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

// Every optional is set and every list is non-empty, so each mutation reaches the rule it targets
// while all other fields stay valid.
DelegationContext validContext() {
  DelegationContext c;
  c.objective = "Summarise the failing tests.";
  c.acceptanceCriteria = {"Every failure is named."};
  c.artifactIds = {kArtifactA, kArtifactB};
  c.repositoryOrWorkspaceId = kWorkspaceId;
  c.parentSummary = "The build broke after the last merge.";
  c.constraints = {"Do not change code."};
  c.requestedOutputContract = "A list, one line per test.";
  // 64 lower-case hex characters, the digest form the validator accepts.
  c.digest = std::string(64, 'b');
  return c;
}

// The name labels a failure, mutate edits the case's own copy of the valid context, and expected
// is "ok" or an error name.
struct Case {
  const char* name;
  std::function<void(DelegationContext&)> mutate;
  const char* expected;
};

TEST(ValidateDelegationContext, FirstBrokenRuleDecides) {
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"only the required fields", [](auto& c) {
         // A default context has empty lists, including the selected messages, and unset
         // optionals; only the objective and the digest must then be filled for success.
         c = DelegationContext{};
         c.objective = "x";
         c.digest = std::string(64, '0');
       }, "ok"},
      // The text rule, on the objective.
      {"empty objective", [](auto& c) { c.objective.clear(); }, "InvalidDelegationContext"},
      {"objective 16384 bytes", [](auto& c) { c.objective.assign(16384, 'o'); }, "ok"},
      {"objective 16385 bytes", [](auto& c) { c.objective.assign(16385, 'o'); }, "InvalidDelegationContext"},
      {"objective with tab and line feed", [](auto& c) { c.objective = "a\tb\nc"; }, "ok"},
      {"objective with carriage return", [](auto& c) { c.objective = "a\r\nb"; }, "InvalidDelegationContext"},
      {"objective with DEL", [](auto& c) { c.objective = "a\x7f"; }, "InvalidDelegationContext"},
      {"objective with NUL", [](auto& c) { c.objective = std::string("a\0b", 3); }, "InvalidDelegationContext"},
      {"objective with UTF-8", [](auto& c) { c.objective = "r\xc3\xa9sum\xc3\xa9"; }, "ok"},
      {"objective with a marker in mixed case", [](auto& c) { c.objective = "use BeArEr abc"; },
       "InvalidDelegationContext"},
      // Order: each rule beats every later one.
      {"empty objective beats a bad artifact id",
       [](auto& c) {
         c.objective.clear();
         // On its own kUpperId would give InvalidCanonicalId; the empty objective is checked first
         // and decides.
         c.artifactIds = {kUpperId};
       },
       "InvalidDelegationContext"},
      {"65 acceptance criteria", [](auto& c) { c.acceptanceCriteria.assign(65, "ok"); }, "InvalidDelegationContext"},
      {"64 acceptance criteria", [](auto& c) { c.acceptanceCriteria.assign(64, "ok"); }, "ok"},
      {"one well-formed selected message", [](auto& c) { c.selectedMessageIds = {kArtifactA}; },
       "InvalidDelegationContext"},
      {"65 malformed artifact ids", [](auto& c) { c.artifactIds.assign(65, "x"); }, "InvalidDelegationContext"},
      {"65 constraints", [](auto& c) { c.constraints.assign(65, "ok"); }, "InvalidDelegationContext"},
      {"upper-case digest beats a bad artifact id",
       [](auto& c) {
         // An upper-case digest fails the lower-case hex check, which runs before any artifact id
         // is looked at.
         c.digest.assign(64, 'B');
         c.artifactIds = {kUpperId};
       },
       "InvalidDelegationContext"},
      {"63-digit digest", [](auto& c) { c.digest.pop_back(); }, "InvalidDelegationContext"},
      {"empty parent summary beats a bad artifact id",
       [](auto& c) {
         // An engaged but empty optional fails the text rule, unlike an unset one.
         c.parentSummary = "";
         c.artifactIds = {kUpperId};
       },
       "InvalidDelegationContext"},
      {"output contract with a marker beats a repeated artifact",
       [](auto& c) {
         // The marker in the output contract is caught before the artifact loop meets the repeat.
         c.requestedOutputContract = "send token=abc";
         c.artifactIds = {kArtifactA, kArtifactA};
       },
       "InvalidDelegationContext"},
      {"upper-case artifact id", [](auto& c) { c.artifactIds = {kUpperId}; }, "InvalidCanonicalId"},
      {"artifact listed twice", [](auto& c) { c.artifactIds = {kArtifactA, kArtifactB, kArtifactA}; },
       "DuplicateIdentifier"},
      {"repeat before a malformed artifact", [](auto& c) { c.artifactIds = {kArtifactA, kArtifactA, "x"}; },
       "DuplicateIdentifier"},
      {"artifact repeat beats a bad workspace id",
       [](auto& c) {
         c.artifactIds = {kArtifactB, kArtifactB};
         // An empty workspace id is present and not canonical, but artifact repeats are checked
         // before it.
         c.repositoryOrWorkspaceId = "";
       },
       "DuplicateIdentifier"},
      {"bad artifact id beats a bad acceptance criterion",
       [](auto& c) {
         c.artifactIds = {"x"};
         // An empty criterion breaks the text rule, but criterion texts are checked only after the
         // artifact ids.
         c.acceptanceCriteria = {""};
       },
       "InvalidCanonicalId"},
      {"empty workspace id", [](auto& c) { c.repositoryOrWorkspaceId = ""; }, "InvalidCanonicalId"},
      {"bad workspace id beats a bad constraint",
       [](auto& c) {
         c.repositoryOrWorkspaceId = kUpperId;
         // A carriage return makes the constraint invalid, but constraint texts are checked after
         // the workspace id.
         c.constraints = {"\r"};
       },
       "InvalidCanonicalId"},
      {"empty acceptance criterion", [](auto& c) { c.acceptanceCriteria = {"fine", ""}; },
       "InvalidDelegationContext"},
      {"constraint with a marker", [](auto& c) { c.constraints = {"fine", "AKIA123"}; },
       "InvalidDelegationContext"},
      {"constraint of 16385 bytes", [](auto& c) { c.constraints = {std::string(16385, 'c')}; },
       "InvalidDelegationContext"},
  };
  // Every case mutates a fresh valid context, so no mutation leaks into the next; the case name is
  // streamed to identify a failure.
  for (const Case& c : cases) {
    DelegationContext context = validContext();
    c.mutate(context);
    EXPECT_EQ(verdict(validateDelegationContext(context)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvex::divida
