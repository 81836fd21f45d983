// workflow.apply and workflow.list through the dispatcher, over a real
// store: storing a revision and replaying it without a write, the refusals
// (graph rules, duplicate step ids, decoding, protocol) changing nothing,
// the identity conflict, the revision bound, and the list windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/records/record_writer.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/state/testing/workflow_records.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {
namespace {

// Forwards to the shared record helper, as in the start tests.
WorkflowStep step(std::string id, std::vector<std::string> dependsOn = {}) {
  return testing::workflowStep(std::move(id), std::move(dependsOn));
}

// A canonical UUID text; a non-canonical id such as "wf" is refused in the cases below.
constexpr std::string_view kDefinitionId = "00000000-0000-4000-8000-000000000301";

// Steps "a" then "b" depending on "a".
WorkflowDefinition definition(std::uint64_t revision = 1, std::string id = std::string(kDefinitionId)) {
  // Built field by field, so both the stored record and the echoed answer can be compared against
  // a known value.
  WorkflowDefinition d;
  d.id = std::move(id);
  d.revision = revision;
  d.name = "build";
  d.steps = {step("a"), step("b", {"a"})};
  // One run at a time; five is refused in the cases below.
  d.maximumConcurrentRuns = 1;
  d.timeoutSeconds = 60;
  // This becomes the event's creation time, as the first test checks.
  d.updatedAtMs = 1000;
  return d;
}

// The record is spliced in as raw JSON text, so a test can send a record the encoder would never
// write, such as one with an unknown step kind.
std::string applyParams(const std::string& record, std::string_view minor = "1") {
  return R"({"protocol_major":1,"protocol_minor":)" + std::string(minor) + R"(,"idempotency_key":"w1","record":)" +
         record + "}";
}
// Serialized with absent keys left out, which is the same form the answer echoes back.
std::string applyParams(const WorkflowDefinition& d) {
  return applyParams(records::toJson(d, records::AbsentKeys::Omitted));
}

class Workflows : public testing::DispatchTest {
 protected:
  json::Value apply(const std::string& params) { return call("workflow.apply", params); }
  json::Value apply(const WorkflowDefinition& d) { return apply(applyParams(d)); }
  // Defaults to protocol minor 0, while apply sends minor 1.
  json::Value list(std::string_view minor = "0") {
    return call("workflow.list", R"({"protocol_major":1,"protocol_minor":)" + std::string(minor) + "}");
  }
};

TEST_F(Workflows, StoresARevisionOnceAndAnswersARepeatWithoutWriting) {
  // Each committed apply raises the snapshot version by one; a repeat leaves it where it was.
  const std::uint64_t version = state().snapshotVersion;
  const std::size_t events = state().events.size();

  const auto first = apply(definition());
  ASSERT_EQ(errorCodeOf(first), "ok") << last;
  const std::string firstAnswer = last;
  // The record comes back as sent: absent keys left out, quorum_required
  // always written.
  EXPECT_EQ(last.find("null"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("result":{"definition":)" + records::toJson(definition(), records::AbsentKeys::Omitted) + "}"),
            std::string::npos)
      << last;
  // quorum_required was never set on the steps, yet it comes back written as 0.
  EXPECT_EQ(first.find("result")->find("definition")->find("steps")->asArray()[0].find("quorum_required")->numberText(),
            "0");
  // An apply answer carries no replayed member, even for a repeat.
  EXPECT_EQ(first.find("result")->find("replayed"), nullptr);

  ASSERT_EQ(state().workflowDefinitions.size(), 1u);
  EXPECT_EQ(state().workflowDefinitions[0], definition());
  EXPECT_EQ(state().snapshotVersion, version + 1);
  ASSERT_EQ(state().events.size(), events + 1);
  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::WorkflowDefinitionChanged);
  EXPECT_EQ(event.summary, "workflow definition revision added");
  EXPECT_EQ(event.createdAtMs, 1000);
  EXPECT_EQ(event.correlationId, kDefinitionId);
  // A definition change has no cause; only its id is given, as the correlation.
  EXPECT_EQ(event.causationId, std::nullopt);
  ASSERT_EQ(event.changes.size(), 1u);
  EXPECT_EQ(event.changes[0], EventChange{definition()});

  // The same definition again, under another key: the same answer, and no
  // event, no commit.
  std::string again = applyParams(definition());
  // Only the idempotency key changes, from "w1" to "w2". The repeat is recognized by the record
  // itself, so the answer text equals the first one.
  again.replace(again.find("\"w1\""), 4, "\"w2\"");
  EXPECT_EQ(errorCodeOf(apply(again)), "ok") << last;
  EXPECT_EQ(last, firstAnswer);
  EXPECT_EQ(state().workflowDefinitions.size(), 1u);
  EXPECT_EQ(state().events.size(), events + 1);
  EXPECT_EQ(state().snapshotVersion, version + 1);
}

TEST_F(Workflows, RevisionsAreKeptSideBySideAndAStoredOneNeverChanges) {
  // Revision 2 is stored before revision 1. Entries keep the order they were applied in, so index
  // 1 holds revision 1.
  ASSERT_EQ(errorCodeOf(apply(definition(2))), "ok") << last;
  // A lower revision is a new entry, not a stale one.
  ASSERT_EQ(errorCodeOf(apply(definition(1))), "ok") << last;
  ASSERT_EQ(state().workflowDefinitions.size(), 2u);
  EXPECT_EQ(state().workflowDefinitions[1].revision, 1u);

  const std::size_t events = state().events.size();
  WorkflowDefinition touched = definition(1);
  // Same id and revision but different content: a stored revision is never overwritten.
  touched.updatedAtMs = 2000;
  EXPECT_EQ(errorCodeOf(apply(touched)), "orchestration_identity_conflict");
  // The conflict is answered with JSON-RPC error code -32058.
  EXPECT_EQ(last.find(R"("code":-32058)") != std::string::npos, true) << last;
  // The graph is checked before the stored revision is looked at.
  WorkflowDefinition forward = definition(1);
  // Step "a" now depends on the later step "b". The refusal is invalid_workflow rather than the
  // identity conflict, even though revision 1 is already stored with other steps.
  forward.steps[0].dependsOn = {"b"};
  EXPECT_EQ(errorCodeOf(apply(forward)), "invalid_workflow");
  EXPECT_EQ(state().workflowDefinitions.size(), 2u);
  EXPECT_EQ(state().workflowDefinitions[1], definition(1));
  EXPECT_EQ(state().events.size(), events);
}

TEST_F(Workflows, RefusalsStoreNothing) {
  struct Case {
    std::string name;
    std::string params;
    std::string errorCode;
    std::int64_t code;
  };
  // Builds apply params from the base definition after the given change edits it.
  const auto with = [](auto change) {
    WorkflowDefinition d = definition();
    change(d);
    return applyParams(d);
  };
  const std::string record = records::toJson(definition(), records::AbsentKeys::Omitted);
  const std::vector<Case> cases = {
      {"65 steps", with([](WorkflowDefinition& d) {
         // Clears the steps and adds 65 independent roots, so only the step count can cause the
         // refusal.
         d.steps.clear();
         for (int i = 0; i < 65; ++i) d.steps.push_back(step("s" + std::to_string(i)));
       }),
       "invalid_workflow", -32602},
      {"no steps", with([](WorkflowDefinition& d) { d.steps.clear(); }), "invalid_workflow", -32602},
      {"two steps with one id", with([](WorkflowDefinition& d) { d.steps[1] = step("a", {"a"}); }),
       "invalid_workflow", -32602},
      {"a later step's id repeated", with([](WorkflowDefinition& d) { d.steps.push_back(step("b")); }),
       "invalid_workflow", -32602},
      {"depends on itself", with([](WorkflowDefinition& d) { d.steps[1].dependsOn = {"b"}; }), "invalid_workflow",
       -32602},
      {"depends on an unknown step", with([](WorkflowDefinition& d) { d.steps[1].dependsOn = {"x"}; }),
       "invalid_workflow", -32602},
      {"five concurrent runs", with([](WorkflowDefinition& d) { d.maximumConcurrentRuns = 5; }), "invalid_workflow",
       -32602},
      {"task step without request", with([](WorkflowDefinition& d) {
         // A task step with a workspace but no request is refused.
         d.steps[0].kind = StepKind::Task;
         d.steps[0].workspaceId = "w";
       }),
       "invalid_workflow", -32602},
      {"quorum without quorum_required",
       with([](WorkflowDefinition& d) { d.steps[0].joinPolicy = JoinPolicy::Quorum; }), "invalid_workflow", -32602},
      // Events name a definition by its id, which must be canonical for that.
      {"id not canonical", with([](WorkflowDefinition& d) { d.id = "wf"; }), "invalid_workflow", -32602},
      {"no record", R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"w1"})", "invalid_parameters",
       -32602},
      {"no idempotency key", R"({"protocol_major":1,"protocol_minor":1,"record":)" + record + "}",
       "invalid_parameters", -32602},
      {"unknown step kind", applyParams(std::string(record).replace(record.find("run_agent"), 9, "sleep")),
       "invalid_parameters", -32602},
      {"minor 2", applyParams(record, std::string_view("2")), "incompatible_protocol", -32001},
  };
  // State is not reset between cases, so each case must leave the definitions empty and the event
  // count as it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t events = state().events.size();
    const auto response = apply(c.params);
    EXPECT_EQ(errorCodeOf(response), c.errorCode) << last;
    // Only error answers carry a numeric code: -32602 for parameter and graph refusals, and -32001
    // for the protocol minor.
    if (const auto* error = response.find("error")) {
      EXPECT_EQ(error->find("code")->numberText(), std::to_string(c.code));
    }
    EXPECT_TRUE(state().workflowDefinitions.empty());
    EXPECT_EQ(state().events.size(), events);
  }
}

TEST_F(Workflows, TheRevisionBoundRefusesANewRevisionButNotARepeat) {
  // Fills the store to its bound directly, with revisions 1 through kMaxWorkflowDefinitions.
  for (std::uint64_t r = 1; r <= kMaxWorkflowDefinitions; ++r) state().workflowDefinitions.push_back(definition(r));
  // A new revision past the bound is refused.
  EXPECT_EQ(errorCodeOf(apply(definition(kMaxWorkflowDefinitions + 1))), "resource_limit");
  // Revision 7 equals a stored entry exactly, so it counts as a repeat and passes at the bound
  // without adding an entry.
  EXPECT_EQ(errorCodeOf(apply(definition(7))), "ok") << last;
  EXPECT_EQ(state().workflowDefinitions.size(), kMaxWorkflowDefinitions);
}

TEST_F(Workflows, ListShowsTheNewestDefinitionsAndRunsInStoredOrder) {
  // With nothing stored, both arrays are present and empty.
  const auto empty = list();
  ASSERT_EQ(errorCodeOf(empty), "ok") << last;
  EXPECT_EQ(last.find(R"("result":{"definitions":[],"runs":[]})") != std::string::npos, true) << last;

  // 300 revisions of one definition, more than the list returns.
  for (std::uint64_t r = 1; r <= 300; ++r) state().workflowDefinitions.push_back(definition(r));
  for (int i = 0; i < 3; ++i) {
    // These runs have no finished time, which checks that finished_at_ms is left out of the list.
    WorkflowRun run;
    run.id = "run-" + std::to_string(i);
    run.definitionId = std::string(kDefinitionId);
    run.definitionRevision = 1;
    run.currentStepIds = {"a"};
    state().workflowRuns.push_back(run);
  }
  const auto listed = list("1");
  ASSERT_EQ(errorCodeOf(listed), "ok") << last;
  const auto& definitions = listed.find("result")->find("definitions")->asArray();
  // The 250 newest are returned: 300 stored minus 250 leaves revisions 51 through 300, oldest
  // first.
  ASSERT_EQ(definitions.size(), 250u);
  EXPECT_EQ(definitions.front().find("revision")->numberText(), "51");
  EXPECT_EQ(definitions.back().find("revision")->numberText(), "300");
  const auto& runs = listed.find("result")->find("runs")->asArray();
  ASSERT_EQ(runs.size(), 3u);
  // Runs come back in the order they are stored.
  EXPECT_EQ(runs[0].find("id")->asString(), "run-0");
  EXPECT_EQ(runs[0].find("finished_at_ms"), nullptr);

  // Minor 2 is refused, while both 0 and 1 are accepted above.
  EXPECT_EQ(errorCodeOf(list("2")), "incompatible_protocol");
  // Without protocol_minor, the params are invalid.
  EXPECT_EQ(errorCodeOf(call("workflow.list", R"({"protocol_major":1})")), "invalid_parameters");
}

}  // namespace
}  // namespace orvex::divida
