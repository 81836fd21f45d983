/*
 * Checks the record look-ups against a state that was built from the test orchestration document
 * by the loader itself, so the task and run indexes are the loader's. Expected positions come from
 * testing::at or from the document. Each kind is found at its known position or not at all, and
 * findRecord returns pointers into the state's own lists, const or mutable as the state is. ofRun
 * and positionsOfRun keep to one generation of one run. Index look-ups stay right after a removal
 * and after another document is loaded over the state.
 */
#include "divida/state/state_lookups.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "divida/state/loader.h"
#include "divida/state/testing/faulty_io.h"
#include "divida/state/testing/orchestration_state.h"

namespace orvex::divida {
namespace {

namespace at = testing::at;

// The small orchestration state, loaded as start-up loads it (so the task
// and run indexes are the loader's), with its document kept for the keys.
struct LoadedState {
  // io is declared before state, so it is already constructed when state is given a reference to
  // it.
  testing::FaultyIo io;
  DurableState state{io};
  // The document is initialised before the constructor body runs, so load(doc) reads a complete
  // document.
  StateDocument doc = testing::validOrchestrationState();

  LoadedState() { load(doc); }
  // The state takes the document's installation id before the text is decoded. A failed decode
  // throws with the error's name, so a test stops while it is still building its state.
  void load(const StateDocument& d) {
    state.installationId = d.installationId;
    auto loaded = decodeState(state, testing::documentText(d));
    if (!loaded) throw std::runtime_error(std::string(errorName(loaded.error())));
  }
};

// One look-up and what it should give. find takes the state and the document as arguments, so each
// lambda captures nothing and reads its keys from the document.
struct Case {
  const char* what;
  std::function<std::optional<std::size_t>(const DurableState&, const StateDocument&)> find;
  std::optional<std::size_t> expected;
};

TEST(StateLookups, FindEachKindByItsKeyOrNothing) {
  const LoadedState loaded;
  const StateDocument& d = loaded.doc;
  // These guards make the indexing below valid. Asking for two step runs means the last position
  // differs from the first.
  ASSERT_FALSE(d.runtimeMessages.empty());
  ASSERT_GE(d.workflowStepRuns.size(), 2u);
  const std::vector<Case> cases = {
      {"task through its index",
       [](const DurableState& s, const StateDocument& doc) { return findIndex<Task>(s, doc.tasks[at::kAskerTask].id); },
       at::kAskerTask},
      {"run through its index",
       [](const DurableState& s, const StateDocument& doc) { return findIndex<divida::Run>(s, doc.runs[at::kChildRun].id); }, at::kChildRun},
      {"approval",
       [](const DurableState& s, const StateDocument& doc) { return findIndex<Approval>(s, doc.approvals[at::kDeliveryApproval].id); },
       at::kDeliveryApproval},
      {"runtime session",
       [](const DurableState& s, const StateDocument& doc) {
         return findIndex<RuntimeSession>(s, doc.runtimeSessions[at::kAskerSession].id);
       },
       at::kAskerSession},
      {"credential binding",
       [](const DurableState& s, const StateDocument& doc) {
         return findIndex<CredentialBinding>(s, doc.credentialBindings[at::kChildBinding].id);
       },
       at::kChildBinding},
      {"workflow run",
       [](const DurableState& s, const StateDocument& doc) {
         return findIndex<WorkflowRun>(s, doc.workflowRuns[at::kRoutineWorkflowRun].id);
       },
       at::kRoutineWorkflowRun},
      {"workflow definition by id and revision",
       [](const DurableState& s, const StateDocument& doc) {
         // Found by id and revision together; the first definition is at position 0.
         const auto& w = doc.workflowDefinitions[0];
         return findIndex<WorkflowDefinition>(s, w.id, w.revision);
       },
       0},
      {"routine state by its attachment",
       [](const DurableState& s, const StateDocument& doc) {
         const auto& r = doc.routineStates[0];
         return findIndex<RoutineState>(s, r.routineAttachmentId, r.routineAttachmentRevision);
       },
       0},
      {"step run by workflow run and step",
       [](const DurableState& s, const StateDocument& doc) {
         // The scan returns the first match, so the expected last position requires that no
         // earlier step run holds the same workflow run and step.
         const auto& last = doc.workflowStepRuns.back();
         return findIndex<WorkflowStepRun>(s, last.workflowRunId, last.stepId);
       },
       d.workflowStepRuns.size() - 1},
      {"runtime message by session and message id",
       [](const DurableState& s, const StateDocument& doc) {
         const auto& m = doc.runtimeMessages[0];
         return findIndex<RuntimeMessage>(s, m.runtimeSessionId, m.runtimeMessageId);
       },
       0},
      {"usage report by its key",
       [](const DurableState& s, const StateDocument& doc) { return findIndex<UsageReport>(s, doc.usageIdempotency[0].key); }, 0},
      {"unknown run", [](const DurableState& s, const StateDocument&) { return findIndex<divida::Run>(s, "00000000-0000-4000-8000-000000000999"); },
       std::nullopt},
      {"a run's id names no task",
       [](const DurableState& s, const StateDocument& doc) { return findIndex<Task>(s, doc.runs[at::kChildRun].id); }, std::nullopt},
      {"definition of another revision",
       [](const DurableState& s, const StateDocument& doc) {
         // The id matches, but ByIdAndRevision also requires the revision to be equal, so nothing
         // is found.
         const auto& w = doc.workflowDefinitions[0];
         return findIndex<WorkflowDefinition>(s, w.id, w.revision + 1);
       },
       std::nullopt},
      {"message id of another session",
       [](const DurableState& s, const StateDocument& doc) {
         // Appending a character to a session id names no session, so a real message id alone does
         // not match.
         return findIndex<RuntimeMessage>(s, doc.runtimeSessions[at::kParentSession].id + "x",
                                          doc.runtimeMessages[0].runtimeMessageId);
       },
       std::nullopt},
  };
  // c.what labels each failing case.
  for (const Case& c : cases) EXPECT_EQ(c.find(loaded.state, d), c.expected) << c.what;
}

TEST(StateLookups, RecordsAreTheStatesOwnConstOrMutable) {
  LoadedState loaded;
  DurableState& state = loaded.state;
  const std::string id = state.approvals[at::kDeliveryApproval].id;
  // The mutable and const calls must give the same address, that of the element in the state's own
  // list, not a copy.
  Approval* mutableApproval = findRecord<Approval>(state, id);
  const Approval* constApproval = findRecord<Approval>(std::as_const(state), id);
  EXPECT_EQ(mutableApproval, &state.approvals[at::kDeliveryApproval]);
  EXPECT_EQ(constApproval, mutableApproval);
  EXPECT_EQ(findRecord<divida::Run>(state, state.runs[at::kAskerRun].id), &state.runs[at::kAskerRun]);
  // A key that no approval has gives null, not a position.
  EXPECT_EQ(findRecord<Approval>(state, "no such approval"), nullptr);
}

TEST(StateLookups, OfRunKeepsToOneGenerationOfOneRun) {
  const LoadedState loaded;
  const DurableState& state = loaded.state;
  const RuntimeSession& asker = state.runtimeSessions[at::kAskerSession];

  std::vector<std::string> sessions;
  // The filter view reads the list as it is walked; the asker's run and generation select only its
  // session.
  for (const RuntimeSession& s : ofRun<RuntimeSession>(state, asker.runId, asker.runGeneration)) {
    sessions.push_back(s.id);
  }
  EXPECT_EQ(sessions, std::vector<std::string>{asker.id});
  // The same run with the next generation matches nothing.
  EXPECT_TRUE(std::ranges::empty(ofRun<RuntimeSession>(state, asker.runId, asker.runGeneration + 1)));

  // Delegations belong to the run that made them.
  ASSERT_FALSE(state.delegations.empty());
  const Delegation& delegation = state.delegations[0];
  std::vector<std::size_t> positions;
  for (std::size_t i :
       positionsOfRun<Delegation>(state, delegation.parentRunId, delegation.parentRunGeneration)) {
    positions.push_back(i);
  }
  EXPECT_EQ(positions, std::vector<std::size_t>{0});
  // Delegations are matched on parentRunId, so the delegation's own id, used as a run id, selects
  // none.
  EXPECT_TRUE(std::ranges::empty(positionsOfRun<Delegation>(state, delegation.id, delegation.parentRunGeneration)));
}

TEST(StateLookups, FollowRemovalAndAReloadedState) {
  LoadedState loaded;
  DurableState& state = loaded.state;

  // A record taken out of a scanned list: it is gone and the later ones
  // are found where they moved to.
  const std::string parentSession = state.runtimeSessions[at::kParentSession].id;
  const std::string askerSession = state.runtimeSessions[at::kAskerSession].id;
  // The list is changed directly. The scan then finds the asker session one position lower, which
  // holds because the parent session comes before it.
  state.runtimeSessions.erase(state.runtimeSessions.begin() + at::kParentSession);
  EXPECT_FALSE(findIndex<RuntimeSession>(state, parentSession));
  EXPECT_EQ(findIndex<RuntimeSession>(state, askerSession), at::kAskerSession - 1);

  // The last run taken back out, as a failed change takes back its append:
  // its index entry goes with it and the others stay found.
  const std::string lastRun = state.runs.back().id;
  // The index entry is removed while the run is still in the list that the span shows. Only then
  // is the run popped, so the earlier runs keep their positions.
  ASSERT_TRUE(state.runIndex.remove(std::span<const divida::Run>(state.runs), lastRun));
  state.runs.pop_back();
  EXPECT_FALSE(findIndex<divida::Run>(state, lastRun));
  for (std::size_t i = 0; i < state.runs.size(); ++i) EXPECT_EQ(findIndex<divida::Run>(state, state.runs[i].id), i);

  // Another document loaded over it: the indexes are rebuilt from that
  // document alone.
  const StateDocument other = testing::validOrchestrationState(1);
  loaded.load(other);
  // After another document is loaded, ids from the first document are absent, so the indexes were
  // rebuilt rather than merged.
  EXPECT_FALSE(findIndex<divida::Run>(state, loaded.doc.runs[at::kParentRun].id));
  EXPECT_FALSE(findIndex<Task>(state, loaded.doc.tasks[at::kParentTask].id));
  for (std::size_t i = 0; i < other.runs.size(); ++i) EXPECT_EQ(findIndex<divida::Run>(state, other.runs[i].id), i);
  for (std::size_t i = 0; i < other.tasks.size(); ++i) EXPECT_EQ(findIndex<Task>(state, other.tasks[i].id), i);
}

}  // namespace
}  // namespace orvex::divida
