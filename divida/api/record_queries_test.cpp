// snapshot.get and the get and list methods through the dispatcher: the
// windows, the runtime records that belong to the runs shown, the cursors,
// paging with and without a workspace filter, and every parameter refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "divida/api/dispatcher.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/run_transition.h"

namespace orvex::divida {
namespace {

using testing::kProtocol;

using testing::idOf;

// Adds helpers that build tasks and runs straight into the fixture's state, without going through
// the task or run methods.
class RecordQueries : public testing::DispatchTest {
 protected:
  // `method` with the protocol pair and `members`.
  json::Value call(std::string_view method, const std::string& members = "") {
    // The protocol members always come first, so `members`, when given, must start with a comma.
    return DispatchTest::call(method, "{" + std::string(kProtocol) + members + "}");
  }

  // Task n and its run n+10000, in workspace `workspace`.
  void addTaskAndRun(std::size_t n, std::size_t workspace, RunState state = RunState::Queued) {
    auto& s = *f.state;
    Task task;
    task.id = idOf(n);
    task.workspaceId = idOf(workspace);
    task.latestRunId = idOf(10000 + n);
    s.tasks.push_back(task);
    // The index stores positions in s.tasks, so the insert comes after push_back and uses size() -
    // 1.
    ASSERT_TRUE(s.taskIndex.insert(std::span<const Task>(s.tasks), s.tasks.back().id, s.tasks.size() - 1));
    divida::Run run;
    run.id = idOf(10000 + n);
    run.taskId = task.id;
    run.workspaceId = task.workspaceId;
    run.generation = 1;
    run.state = state;
    // Asserted so a rejected run stops the test before queries run against a half-built state.
    ASSERT_TRUE(appendRun(s, run));
  }

  // Collects the "id" of each element in answer order.
  std::vector<std::string> ids(const json::Value& array) {
    std::vector<std::string> out;
    for (const auto& v : array.asArray()) out.push_back(v.find("id")->asString());
    return out;
  }

};

// With nothing stored, every list is empty and both cursors are 0; the fixed generated_at_ms shows
// the time comes from the fixture.
TEST_F(RecordQueries, SnapshotOfAnEmptyState) {
  const auto r = call("snapshot.get");
  ASSERT_EQ(errorCodeOf(r), "ok") << last;
  EXPECT_EQ(last, std::string(R"({"jsonrpc":"2.0","id":1,"result":{"snapshot_version":0,"next_event_cursor":0,)") +
                      R"("status":{"active_runs":0,"queued_tasks":0,"cold_starts":0,"pressure":"idle",)" +
                      R"("generated_at_ms":1700000000123},"tasks":[],"runs":[],"approvals":[],"artifacts":[],)" +
                      R"("triggers":[],"handoffs":[],"crews":[],"workflow_definitions":[],"workflow_runs":[],)" +
                      R"("workflow_attachments":[],"workflow_step_runs":[],"routine_attachments":[],)" +
                      R"("routine_states":[],"routine_firings":[],"delegations":[],"delegation_joins":[],)" +
                      R"("human_input_requests":[],"runtime_sessions":[],"runtime_messages":[],)" +
                      R"("credential_bindings":[],"usage_records":[],"event_schema_version":1,"source_id":")" +
                      f.state->installationId + R"(","stream_epoch":")" + f.state->streamEpoch +
                      R"(","minimum_available_cursor":0}})");
}

// Shows snapshot windows keep the newest records, and runtime records only show for runs inside
// the window.
TEST_F(RecordQueries, SnapshotWindowsAndRuntimeRecords) {
  for (std::size_t n = 1; n <= 3; ++n) addTaskAndRun(n, 500);
  auto& s = *f.state;
  // 300 usage records, ids 90000 to 90299, more than the default window.
  for (std::size_t i = 0; i < 300; ++i) {
    UsageRecord usage;
    usage.id = idOf(90000 + i);
    s.usageRecords.push_back(usage);
  }
  // A new session of the oldest run, and one of the newest.
  RuntimeSession old;
  old.id = idOf(70001);
  old.runId = idOf(10001);
  old.runGeneration = 1;
  RuntimeSession recent = old;
  recent.id = idOf(70003);
  recent.runId = idOf(10003);
  // Stored order is age order, last newest: `old`, the session of run 10001, is the newest entry.
  s.runtimeSessions = {recent, old};

  // A window of 1 keeps only the newest task and run, 3 and 10003.
  auto r = call("snapshot.get", R"(,"maximum_records":1)");
  ASSERT_EQ(errorCodeOf(r), "ok") << last;
  const auto& result = *r.find("result");
  EXPECT_EQ(ids(*result.find("tasks")), std::vector<std::string>{idOf(3)});
  EXPECT_EQ(ids(*result.find("runs")), std::vector<std::string>{idOf(10003)});
  // The session window holds only the newest session, of the oldest run: not shown.
  EXPECT_TRUE(result.find("runtime_sessions")->asArray().empty());

  r = call("snapshot.get");
  // The default window is 100: of 300 records, the newest 100, oldest first.
  EXPECT_EQ(r.find("result")->find("usage_records")->asArray().size(), 100u);
  // 300 - 100 = 200, so the first shown is idOf(90200).
  EXPECT_EQ(r.find("result")->find("usage_records")->asArray().front().find("id")->asString(), idOf(90200));
  // Both runs are in the default window, so both sessions show, in stored order.
  EXPECT_EQ(ids(*r.find("result")->find("runtime_sessions")), (std::vector<std::string>{idOf(70003), idOf(70001)}));

  // A session that disagrees with its run's generation is a broken store.
  s.runtimeSessions[0].runGeneration = 2;
  // A generation mismatch fails the whole snapshot with runtime_failure rather than dropping the
  // session.
  EXPECT_EQ(errorCodeOf(call("snapshot.get")), "runtime_failure");
}

// The run is terminal and has a session id, but no runtime session record exists; its finalized
// reply must still be shown.
TEST_F(RecordQueries, TerminalRepliesWithoutASessionAreShown) {
  addTaskAndRun(1, 500, RunState::Succeeded);
  auto& run = f.state->runs[0];
  run.zuzaSessionId = "0123456789abcdef0123456789abcdef";
  RuntimeMessage reply;
  // The same 32 hex digits as the run's session id, in dashed form.
  reply.runtimeSessionId = "01234567-89ab-cdef-0123-456789abcdef";
  reply.runId = run.id;
  reply.runGeneration = 1;
  reply.runtimeMessageId = run.id;
  reply.finalized = true;
  RuntimeMessage stray = reply;
  stray.runtimeSessionId = idOf(4242);
  // `stray` differs only in its session id, and must be left out.
  f.state->runtimeMessages = {reply, stray};
  const auto r = call("snapshot.get");
  const auto& messages = r.find("result")->find("runtime_messages")->asArray();
  ASSERT_EQ(messages.size(), 1u) << last;
  EXPECT_EQ(messages[0].find("runtime_session_id")->asString(), reply.runtimeSessionId);
}

// A next sequence of 11 with no events held gives 10 for both the next cursor and the minimum
// available cursor.
TEST_F(RecordQueries, SnapshotCursors) {
  // Ten events discarded and none held.
  f.state->nextEventSequence = 11;
  auto r = call("snapshot.get");
  EXPECT_EQ(r.find("result")->find("next_event_cursor")->numberText(), "10");
  EXPECT_EQ(r.find("result")->find("minimum_available_cursor")->numberText(), "10");
}

// maximum_records must be 1 to 1000; workspace_id must be a text id in the form idOf yields, so
// uppercase and undashed forms are refused; after_cursor must be a non-negative whole number; an
// unknown id, even empty, is not_found while a missing id is invalid.
TEST_F(RecordQueries, ParameterRefusals) {
  struct Case {
    std::string_view method;
    std::string members;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"snapshot.get", R"(,"maximum_records":0)", "invalid_parameters"},
      {"snapshot.get", R"(,"maximum_records":1001)", "invalid_parameters"},
      {"snapshot.get", R"(,"maximum_records":1000)", "ok"},
      {"snapshot.get", R"(,"workspace_id":5)", "invalid_parameters"},
      {"task.list", R"(,"workspace_id":"AAAAAAAA-0000-4000-8000-000000000000")", "invalid_parameters"},
      {"task.list", R"(,"workspace_id":"00000000000040008000000000000000")", "invalid_parameters"},
      {"run.list", R"(,"maximum_records":0)", "invalid_parameters"},
      {"run.list", R"(,"maximum_records":1001)", "invalid_parameters"},
      {"approval.list", R"(,"after_cursor":-1)", "invalid_parameters"},
      {"approval.list", R"(,"after_cursor":2.5)", "invalid_parameters"},
      {"task.get", R"(,"id":"")", "not_found"},
      {"run.get", R"(,"id":"nope")", "not_found"},
      {"approval.get", R"(,"id":"nope")", "not_found"},
      {"artifact.inspect", R"(,"id":"nope")", "not_found"},
      {"task.get", "", "invalid_parameters"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorCodeOf(call(c.method, c.members)), c.expected) << c.method << c.members;
}

// Cursors count only records matching the filter, not positions in the whole list.
TEST_F(RecordQueries, PagesCountOnlyMatchingRecords) {
  // Workspaces alternate: tasks 1,3,5,7 in A; 2,4,6 in B.
  for (std::size_t n = 1; n <= 7; ++n) addTaskAndRun(n, n % 2 == 1 ? 500 : 600);
  const std::string inA = R"(,"workspace_id":")" + idOf(500) + "\"";
  struct Case {
    std::string members;
    std::vector<std::size_t> page;
    std::optional<std::uint64_t> next;
  };
  // next_cursor appears only when more matching records remain after the page: a full page of 7 of
  // 7 has none. In A, after_cursor 2 skips tasks 1 and 3, giving 5 and 7.
  const std::vector<Case> cases = {
      {"", {1, 2, 3, 4, 5, 6, 7}, std::nullopt},
      {R"(,"maximum_records":7)", {1, 2, 3, 4, 5, 6, 7}, std::nullopt},  // a full page, nothing more
      {R"(,"maximum_records":6)", {1, 2, 3, 4, 5, 6}, 6},
      {R"(,"maximum_records":3,"after_cursor":3)", {4, 5, 6}, 6},
      {R"(,"after_cursor":7)", {}, std::nullopt},
      {R"(,"after_cursor":0)", {1, 2, 3, 4, 5, 6, 7}, std::nullopt},
      {inA + R"(,"maximum_records":2)", {1, 3}, 2},
      {inA + R"(,"maximum_records":2,"after_cursor":2)", {5, 7}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const auto r = call("task.list", c.members);
    ASSERT_EQ(errorCodeOf(r), "ok") << last;
    std::vector<std::string> expected;
    for (std::size_t n : c.page) expected.push_back(idOf(n));
    EXPECT_EQ(ids(*r.find("result")->find("tasks")), expected);
    const auto* next = r.find("result")->find("next_cursor");
    // When no more records follow, next_cursor is left out entirely, not sent as null.
    EXPECT_EQ(next != nullptr, c.next.has_value());
    if (next && c.next) {
      EXPECT_EQ(next->numberText(), std::to_string(*c.next));
    }
  }
  // Runs follow their tasks' workspace, so A's runs are 10001, 10003, 10005, 10007.
  const auto runs = call("run.list", inA);
  EXPECT_EQ(ids(*runs.find("result")->find("runs")),
            (std::vector<std::string>{idOf(10001), idOf(10003), idOf(10005), idOf(10007)}));
  // run.get takes no filter and finds a run in B.
  const auto one = call("run.get", R"(,"id":")" + idOf(10004) + "\"");
  EXPECT_EQ(one.find("result")->find("run")->find("id")->asString(), idOf(10004));
}

TEST_F(RecordQueries, ApprovalsAreFilteredByTheirRunsWorkspace) {
  addTaskAndRun(1, 500);
  Approval kept;
  kept.id = idOf(1);
  kept.runId = idOf(10001);
  Approval orphan = kept;
  orphan.id = idOf(2);
  orphan.runId = idOf(99999);  // its run is gone
  f.state->approvals = {kept, orphan};
  // Without a filter both approvals show; with one, the approval whose run is gone has no
  // workspace and is dropped.
  EXPECT_EQ(ids(*call("approval.list").find("result")->find("approvals")),
            (std::vector<std::string>{idOf(1), idOf(2)}));
  EXPECT_EQ(ids(*call("approval.list", R"(,"workspace_id":")" + idOf(500) + "\"").find("result")->find("approvals")),
            std::vector<std::string>{idOf(1)});
}

// 600 artifacts, and the list keeps the newest 500, oldest first: ids 100 to 599.
TEST_F(RecordQueries, NewestArtifacts) {
  for (std::size_t i = 0; i < 600; ++i) {
    Artifact a;
    a.id = idOf(i);
    f.state->artifacts.push_back(a);
  }
  const auto r = call("artifact.list");
  const auto& list = r.find("result")->find("artifacts")->asArray();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().find("id")->asString(), idOf(100));
  EXPECT_EQ(list.back().find("id")->asString(), idOf(599));
}

// 1000 failed runs with 1500-byte summaries put at least 1,500,000 bytes into a snapshot with a
// window of 1000.
TEST_F(RecordQueries, AnAnswerOverTheFrameLimitIsRefusedAndServingGoesOn) {
  for (std::size_t n = 1; n <= 1000; ++n) {
    addTaskAndRun(n, 500, RunState::Failed);
    f.state->runs.back().resultSummary = std::string(1500, 's');
  }
  // Too large to answer, so the call is refused with resource_limit.
  EXPECT_EQ(errorCodeOf(call("snapshot.get")), "resource_limit");
  // The next call with a window of 10 succeeds, so the refusal did not stop the daemon from
  // serving.
  EXPECT_EQ(errorCodeOf(call("snapshot.get", R"(,"maximum_records":10)")), "ok");
}

}  // namespace
}  // namespace orvex::divida
