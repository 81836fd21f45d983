// The invariants of a stored human input request, one table per starting
// state; each case breaks one or two fields and names the rule that answers.
#include "divida/records/delegation/human_input_validation.h"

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

using H = HumanInputRequest;

// The base is testing::validHumanInputRequest(), a pending request. The verdicts below imply a
// request time of 1000, since a resolution at 1000 passes and one at 999 fails, and an expiry of
// 9000, since an expiry recorded at 9000 passes and one at 8999 fails.
TEST(HumanInputRequestValidation, PendingRuleOrder) {
  const std::vector<Mutation<H>> cases = {
      {"upper-case id wins over generation 0",
       [](H& r) {
         r.id = kUpperCaseId;
         // Both fields break a rule; InvalidUuid wins because the ids are checked before the
         // envelope stage.
         r.runGeneration = 0;
       },
       "InvalidUuid"},
      {"short run id", [](H& r) { r.runId = kShortId; }, "InvalidUuid"},
      {"upper-case session id", [](H& r) { r.runtimeSessionId = kUpperCaseId; }, "InvalidUuid"},
      {"short process instance id", [](H& r) { r.processInstanceId = kShortId; }, "InvalidUuid"},
      {"bad continuation run id wins over the state rules", [](H& r) { r.continuationRunId = kShortId; },
       "InvalidUuid"},
      {"generation 0", [](H& r) { r.runGeneration = 0; }, "InvalidEventEnvelope"},
      {"policy digest in upper case", [](H& r) { r.policyDigest = digest('A'); }, "InvalidEventEnvelope"},
      {"empty schema", [](H& r) { r.schemaJson.clear(); }, "InvalidEventEnvelope"},
      {"schema of 65,537", [](H& r) { r.schemaJson = std::string(65537, ' '); }, "InvalidEventEnvelope"},
      {"schema with tab and line feed", [](H& r) { r.schemaJson = "{\n\t\"type\":\"string\"}"; }, "ok"},
      {"schema with a carriage return", [](H& r) { r.schemaJson = "{\r}"; }, "InvalidEventEnvelope"},
      {"schema holding a marker", [](H& r) { r.schemaJson = "{\"x\":\"Authorization: y\"}"; },
       "InvalidEventEnvelope"},
      {"schema digest of 63", [](H& r) { r.schemaDigest = std::string(63, 'a'); }, "InvalidEventEnvelope"},
      {"payload digest not hex", [](H& r) { r.payloadDigest = std::string(64, 'g'); }, "InvalidEventEnvelope"},
      {"prompt of 16,384", [](H& r) { r.prompt = std::string(16384, 'p'); }, "ok"},
      {"prompt of 16,385", [](H& r) { r.prompt = std::string(16385, 'p'); }, "InvalidEventEnvelope"},
      {"prompt with DEL", [](H& r) { r.prompt = "ok?\x7f"; }, "InvalidEventEnvelope"},
      {"no options", [](H& r) { r.options.clear(); }, "InvalidEventEnvelope"},
      {"16 options",
       [](H& r) {
         r.options.clear();
         // Exactly kMaxHumanInputOptions options are accepted; the index suffix keeps every option
         // distinct.
         for (int i = 0; i < 16; ++i) r.options.push_back("o" + std::to_string(i));
       },
       "ok"},
      {"17 options",
       [](H& r) {
         r.options.clear();
         // One over the limit fails in the count check, before any option text is read.
         for (int i = 0; i < 17; ++i) r.options.push_back("o" + std::to_string(i));
       },
       "InvalidEventEnvelope"},
      {"negative request time",
       [](H& r) {
         // The request time must not be negative.
         r.requestedAtMs = -1;
       },
       "InvalidEventEnvelope"},
      {"expiry equal to the request time", [](H& r) { r.expiresAtMs = r.requestedAtMs; }, "InvalidEventEnvelope"},
      {"no expiry", [](H& r) { r.expiresAtMs.reset(); }, "ok"},
      {"option with a tab", [](H& r) { r.options[1] = "n\to"; }, "InvalidEventEnvelope"},
      {"option with a line feed", [](H& r) { r.options[1] = "n\no"; }, "InvalidEventEnvelope"},
      {"empty option", [](H& r) { r.options[0].clear(); }, "InvalidEventEnvelope"},
      {"option of 1,025", [](H& r) { r.options[0] = std::string(1025, 'o'); }, "InvalidEventEnvelope"},
      {"options a and a",
       [](H& r) {
         // Identical options count as a repeat.
         r.options = {"a", "a"};
       },
       "InvalidEventEnvelope"},
      {"options a and A",
       [](H& r) {
         // These differ only in case and pass, since the comparison is exact.
         r.options = {"a", "A"};
       },
       "ok"},
      {"pending with an actor", [](H& r) { r.actor = "me"; }, "InvalidEventEnvelope"},
      {"pending with a resolution time", [](H& r) { r.resolvedAtMs = 2000; }, "InvalidEventEnvelope"},
      {"pending with a selected option", [](H& r) { r.selectedOption = "yes"; }, "InvalidEventEnvelope"},
      {"pending with a continuation run", [](H& r) { r.continuationRunId = id(1); }, "InvalidEventEnvelope"},
      {"cancelled",
       [](H& r) {
         r.state = HumanInputState::Cancelled;
         // Cancelled needs only a resolution time, and 1000 is not earlier than the request time.
         r.resolvedAtMs = 1000;
       },
       "ok"},
      {"cancelled without resolution time", [](H& r) { r.state = HumanInputState::Cancelled; },
       "InvalidEventEnvelope"},
      {"cancelled with an actor",
       [](H& r) {
         r.state = HumanInputState::Cancelled;
         r.resolvedAtMs = 1000;
         // Cancelled forbids an actor even when the resolution time is valid.
         r.actor = "me";
       },
       "InvalidEventEnvelope"},
      {"cancelled before the request",
       [](H& r) {
         r.state = HumanInputState::Cancelled;
         // 999 precedes the request time, so the shared time check refuses it before the state
         // rules run.
         r.resolvedAtMs = 999;
       },
       "InvalidEventEnvelope"},
      {"expired at the deadline",
       [](H& r) {
         r.state = HumanInputState::Expired;
         // A resolution exactly at the 9000 expiry satisfies the expired rule, expiry no later
         // than resolution.
         r.resolvedAtMs = 9000;
       },
       "ok"},
      {"expired before the deadline",
       [](H& r) {
         r.state = HumanInputState::Expired;
         // One millisecond before the expiry, so the request cannot yet count as expired.
         r.resolvedAtMs = 8999;
       },
       "InvalidEventEnvelope"},
      {"expired without a deadline",
       [](H& r) {
         r.state = HumanInputState::Expired;
         r.resolvedAtMs = 9000;
         // Expired needs an expiry to compare against; without one the state rule fails.
         r.expiresAtMs.reset();
       },
       "InvalidEventEnvelope"},
  };
  // Every case is judged against the same pending base request.
  expectVerdicts(testing::validHumanInputRequest(), cases, validateHumanInputRequest);
}

// The base is testing::answeredHumanInputRequest(). The deadline cases imply an expiry of 9000: an
// answer at 9000 fails because Answered needs a resolution strictly before the expiry.
TEST(HumanInputRequestValidation, AnsweredRuleOrder) {
  const std::vector<Mutation<H>> cases = {
      {"without continuation run", [](H& r) { r.continuationRunId.reset(); }, "InvalidEventEnvelope"},
      {"without actor", [](H& r) { r.actor.reset(); }, "InvalidEventEnvelope"},
      {"without selected option", [](H& r) { r.selectedOption.reset(); }, "InvalidEventEnvelope"},
      {"without resolution time", [](H& r) { r.resolvedAtMs.reset(); }, "InvalidEventEnvelope"},
      {"answered at the deadline", [](H& r) { r.resolvedAtMs = 9000; }, "InvalidEventEnvelope"},
      {"answered 1 ms before the deadline", [](H& r) { r.resolvedAtMs = 8999; }, "ok"},
      {"answered, no deadline",
       [](H& r) {
         r.expiresAtMs.reset();
         // Without an expiry, only the request-time lower bound limits when an answer may be
         // given.
         r.resolvedAtMs = 100000;
       },
       "ok"},
      {"selected option not offered", [](H& r) { r.selectedOption = "No"; }, "InvalidEventEnvelope"},
      {"actor of 128", [](H& r) { r.actor = std::string(128, 'a'); }, "ok"},
      {"actor of 129", [](H& r) { r.actor = std::string(129, 'a'); }, "InvalidEventEnvelope"},
      {"empty actor", [](H& r) { r.actor = ""; }, "InvalidEventEnvelope"},
      {"actor holding a marker", [](H& r) { r.actor = "ASIA-reviewer"; }, "InvalidEventEnvelope"},
      {"actor with a tab", [](H& r) { r.actor = "a\tb"; }, "InvalidEventEnvelope"},
      // Ids come first whatever else is wrong.
      {"continuation id before the state rules",
       [](H& r) {
         r.continuationRunId = kUpperCaseId;
         // Two faults; the bad continuation id wins because ids are checked before the state
         // rules.
         r.actor.reset();
       },
       "InvalidUuid"},
  };
  // Every case is judged against the answered base request.
  expectVerdicts(testing::answeredHumanInputRequest(), cases, validateHumanInputRequest);
}

}  // namespace
}  // namespace orvex::divida
