/*
 * Table-driven tests pin the verdicts of the integrity checks: bounds and repeats in text and UUID
 * sets, which rule a workflow step run reports first, subset testing, the agreement rules of a
 * delegation join, and whether a continuation run or a workflow proposal matches what it derives
 * from. Each case starts from a record that passes, built inline or taken from the testing
 * orchestration state, and changes one or two things, so a failure names the rule that was
 * crossed.
 */
#include "divida/state/integrity_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "divida/state/testing/orchestration_state.h"

namespace orvex::divida {
namespace {

using testing::orchestrationId;

// Turns a Result into "ok" or the error's name, so a failed EXPECT_EQ prints which rule broke
// instead of a bare bool.
std::string verdict(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

// The index makes each ID differ, so ids(64) holds no repeats, and calls with the same index give
// equal IDs, which the repeat case relies on.
std::vector<std::string> ids(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(orchestrationId("5e700000", i));
  return out;
}

// Both checks cap a set at 64 entries and refuse a repeated entry. They differ on content: the
// text check accepts any text of 1 to 256 bytes, while the UUID check also needs the canonical
// lower-case form, so "a" or an upper-case ID passes one check and fails the other.
TEST(SetChecks, BoundEntriesAndRefuseRepeats) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    const char* texts;
    const char* uuids;
  };
  // The columns give the expected verdicts of validateTextSet and validateUuidSet; 64/65 brackets
  // the entry limit and 256/257 the byte limit.
  const std::vector<Case> cases = {
      {"empty", {}, "ok", "ok"},
      {"64_ids", ids(64), "ok", "ok"},
      {"65_ids", ids(65), "CorruptStore", "CorruptStore"},
      {"repeat", {ids(2)[0], ids(2)[1], ids(2)[0]}, "CorruptStore", "CorruptStore"},
      {"texts_of_1_and_256_bytes", {"a", std::string(256, 'b')}, "ok", "CorruptStore"},
      {"text_of_257_bytes", {std::string(257, 'b')}, "CorruptStore", "CorruptStore"},
      {"empty_text", {""}, "CorruptStore", "CorruptStore"},
      {"upper_case_id", {"5E700000-0000-4000-8000-000000000000"}, "ok", "CorruptStore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(validateTextSet(c.list)), c.texts);
    EXPECT_EQ(verdict(validateUuidSet(c.list)), c.uuids);
  }
}

// The check stops at the first rule broken, and the cases that break two rules pin the order: a
// malformed run ID before attempt 0, attempt 0 before a malformed task ID, and repeated tasks
// before a malformed delegation ID.
TEST(WorkflowStepRunCheck, ReportsTheFirstBrokenRule) {
  // The baseline has a lower-case run ID, step "build", attempt 1, state Queued, two task IDs and
  // one delegation ID, and it passes.
  const WorkflowStepRun good{orchestrationId("f1e1d000"), "build", 1, StepRunState::Queued, ids(2), ids(1), 0};
  struct Case {
    const char* name;
    // A lambda with no captures converts to this function pointer, so each case carries its own
    // edit.
    void (*change)(WorkflowStepRun&);
    const char* expected;
  };
  const Case cases[] = {
      {"queued_with_ids", [](WorkflowStepRun&) {}, "ok"},
      {"run_id_upper_case", [](WorkflowStepRun& s) { s.workflowRunId[0] = 'F'; }, "InvalidCanonicalId"},
      {"run_id_bad_and_attempt_0",
       [](WorkflowStepRun& s) {
         s.workflowRunId = "x";
         s.attempt = 0;
       },
       "InvalidCanonicalId"},
      {"step_id_empty", [](WorkflowStepRun& s) { s.stepId.clear(); }, "InvalidWorkflowStepRun"},
      {"step_id_257_bytes", [](WorkflowStepRun& s) { s.stepId = std::string(257, 's'); }, "InvalidWorkflowStepRun"},
      {"attempt_0_and_bad_task_id",
       [](WorkflowStepRun& s) {
         s.attempt = 0;
         s.taskIds[0] = "x";
       },
       "InvalidWorkflowStepRun"},
      {"65_tasks", [](WorkflowStepRun& s) { s.taskIds = ids(65); }, "InvalidWorkflowStepRun"},
      {"task_id_bad", [](WorkflowStepRun& s) { s.taskIds[1] = "x"; }, "InvalidCanonicalId"},
      {"task_twice_before_bad_delegation",
       [](WorkflowStepRun& s) {
         s.taskIds[1] = s.taskIds[0];
         s.delegationIds[0] = "x";
       },
       "DuplicateIdentifier"},
      {"delegation_twice", [](WorkflowStepRun& s) { s.delegationIds.push_back(s.delegationIds[0]); },
       "DuplicateIdentifier"},
      {"blocked_with_tasks", [](WorkflowStepRun& s) { s.state = StepRunState::Blocked; }, "InvalidWorkflowStepRun"},
      {"runnable_with_a_delegation",
       [](WorkflowStepRun& s) {
         // With the tasks cleared, one delegation remains, so the case isolates a Runnable step
         // run that holds a delegation but no task.
         s.state = StepRunState::Runnable;
         s.taskIds.clear();
       },
       "InvalidWorkflowStepRun"},
      {"blocked_empty",
       [](WorkflowStepRun& s) {
         // Blocked passes with both lists empty, while Blocked with tasks fails.
         s.state = StepRunState::Blocked;
         s.taskIds.clear();
         s.delegationIds.clear();
       },
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's edit out of the next.
    WorkflowStepRun s = good;
    c.change(s);
    EXPECT_EQ(verdict(validateWorkflowStepRun(s)), c.expected);
  }
}

// Order is ignored and an empty list is a subset of any set, while a non-empty list is not a
// subset of an empty one.
TEST(StringSubset, EveryEntryOccurs) {
  const std::vector<std::string> set = {"a", "b"};
  EXPECT_TRUE(isStringSubset({}, set));
  EXPECT_TRUE(isStringSubset(std::vector<std::string>{"b", "a"}, set));
  EXPECT_FALSE(isStringSubset(std::vector<std::string>{"c"}, set));
  EXPECT_FALSE(isStringSubset(std::vector<std::string>{"a"}, {}));
}

// Row by row: Pending must lack a completion time and need no continuation; Impossible and
// FireAndForget finish with a time and a summary; Satisfied needs a continuation state other than
// NotRequired, and a Queued continuation needs its run ID.
TEST(DelegationJoinState, OutcomeContinuationAndCompletionAgree) {
  using O = JoinOutcome;
  using C = ContinuationState;
  struct Case {
    O outcome;
    C continuation;
    bool completed, summary, run;
    bool valid;
  };
  const Case cases[] = {
      {O::Pending, C::NotRequired, false, false, false, true},
      {O::Pending, C::NotRequired, true, false, false, false},
      {O::Pending, C::Pending, false, false, false, false},
      {O::Impossible, C::NotRequired, true, true, false, true},
      {O::FireAndForget, C::NotRequired, true, true, false, true},
      {O::Cancelled, C::NotRequired, true, false, false, false},
      {O::Cancelled, C::NotRequired, true, true, true, false},
      {O::Satisfied, C::NotRequired, true, true, false, false},
      {O::Satisfied, C::Pending, true, true, false, true},
      {O::Satisfied, C::Delivered, true, true, false, true},
      {O::Satisfied, C::Failed, true, true, true, false},
      {O::Satisfied, C::Queued, true, true, true, true},
      {O::Satisfied, C::Queued, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(static_cast<int>(c.outcome)) + "/" +
                 ::testing::PrintToString(static_cast<int>(c.continuation)));
    DelegationJoin j;
    j.outcome = c.outcome;
    j.continuationState = c.continuation;
    if (c.completed) j.completedAtMs = 5;
    if (c.summary) j.resultSummary = "done";
    if (c.run) j.continuationRunId = orchestrationId("0a0a0000");
    EXPECT_EQ(validateDelegationJoinState(j), c.valid);
  }
}

// The summary must be at most 16384 bytes, hold no NUL byte and not be the marker text, and the
// continuation run ID must be lower case.
TEST(DelegationJoinState, SummaryAndRunIdAreWellFormed) {
  DelegationJoin j;
  j.outcome = JoinOutcome::Satisfied;
  j.continuationState = ContinuationState::Queued;
  j.completedAtMs = 5;
  j.continuationRunId = orchestrationId("0a0a0000");
  j.resultSummary = std::string(16384, 's');
  EXPECT_TRUE(validateDelegationJoinState(j));
  j.resultSummary = std::string(16385, 's');
  EXPECT_FALSE(validateDelegationJoinState(j));
  // Passing the length keeps the embedded NUL, which a plain literal would stop at.
  j.resultSummary = std::string("a\0b", 3);
  EXPECT_FALSE(validateDelegationJoinState(j));
  j.resultSummary = "key: AKIA...";
  EXPECT_FALSE(validateDelegationJoinState(j));
  j.resultSummary = "done";
  j.continuationRunId = "0A0A0000-0000-4000-8000-000000000000";
  EXPECT_FALSE(validateDelegationJoinState(j));
}

// A match needs every placement field equal to the parent's and a creation time no earlier than
// since; since + 1 fails.
TEST(ContinuationInheritsParent, EveryPlacementFieldAndTheTime) {
  const StateDocument d = testing::validOrchestrationState();
  const divida::Run& parent = d.runs[testing::at::kParentRun];
  const divida::Run& continuation = d.runs[testing::at::kJoinContinuationRun];
  const std::int64_t since = continuation.createdAtMs;
  ASSERT_TRUE(continuationInheritsParent(continuation, parent, since));
  EXPECT_FALSE(continuationInheritsParent(continuation, parent, since + 1));
  const std::vector<std::pair<const char*, void (*)(divida::Run&)>> changes = {
      {"task", [](divida::Run& r) { r.taskId = "other"; }},
      {"workspace", [](divida::Run& r) { r.workspaceId = "other"; }},
      {"computer", [](divida::Run& r) { r.computer.kind = ComputerKind::RemoteHost; }},
      {"remote_host", [](divida::Run& r) { r.computer.remoteHostId = "host"; }},
      {"environment", [](divida::Run& r) { r.environmentId = "other"; }},
      {"environment_generation", [](divida::Run& r) { r.environmentGeneration = 9; }},
      {"parent_run_present_on_one_side", [](divida::Run& r) { r.parentRunId = ""; }},
      {"trigger", [](divida::Run& r) { r.triggerId = "t"; }},
      {"crew", [](divida::Run& r) { r.crewId = "c"; }},
      {"workflow_run", [](divida::Run& r) { r.workflowRunId = "w"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    divida::Run changed = continuation;
    change(changed);
    EXPECT_FALSE(continuationInheritsParent(changed, parent, since));
  }
}

// A match needs the invoking run, the proposal's attachment revision and its workflow run ID.
TEST(ProposalMatchesWorkflowRun, NeedsTheInvokerAndAttachment) {
  const StateDocument d = testing::validOrchestrationState();
  const WorkflowProposal& p = *d.orchestrationReceipts[testing::at::kProposalReceipt].workflowProposalReceipt;
  const WorkflowRun& w = d.workflowRuns[testing::at::kProposedWorkflowRun];
  ASSERT_TRUE(proposalMatchesWorkflowRun(p, w));
  WorkflowRun changed = w;
  changed.invokingRunId.reset();
  EXPECT_FALSE(proposalMatchesWorkflowRun(p, changed));
  changed = w;
  changed.attachmentRevision = 2;
  EXPECT_FALSE(proposalMatchesWorkflowRun(p, changed));
  changed = w;
  changed.id = orchestrationId("f1e1d000", 9);
  EXPECT_FALSE(proposalMatchesWorkflowRun(p, changed));
}

}  // namespace
}  // namespace orvex::divida
