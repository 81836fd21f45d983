// Test support: a committed store holding one task with its working run
// (which has a terminal session id) and a running runtime session of that
// run, plus helpers that put messages straight into the runtime message
// table and that reload the store as start-up would.
//
// Test-only; one fixture per test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "divida/core/ids.h"
#include "divida/core/recovery.h"
#include "divida/core/testing/store_fixture.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/runtime_messages.h"

namespace orvex::divida::testing {

// Distinct canonical ids; `n` below 10^12.
inline std::string numberedId(std::size_t n) {
  std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// Public members, so that table cases can set a test up through a reference.
class RuntimeMessageFixture : public ::testing::Test {
 public:
  // The run's terminal session id, and the same digits as a canonical id.
  static constexpr std::string_view kZuza = "0123456789abcdef0123456789abcdef";
  static constexpr std::string_view kZuzaSession = "01234567-89ab-cdef-0123-456789abcdef";

  const std::string taskId = numberedId(1);
  const std::string runId = numberedId(2);
  const std::string sessionId = numberedId(3);

  RuntimeMessageFixture() {
    addRun(taskId, runId, RunState::Working);
    state().runs.back().zuzaSessionId = std::string(kZuza);
    addSession(sessionId, runId, RuntimeSessionState::Running);
    EXPECT_TRUE(commitState(state()));
  }

  DurableState& state() { return *store.state; }

  void addRun(const std::string& task, const std::string& run, RunState runState) {
    auto& s = state();
    Task t;
    t.id = task;
    t.workspaceId = numberedId(900);
    t.state = taskStateForRun(runState);
    t.latestRunId = run;
    t.createdAtMs = 100;
    t.admittedAtMs = 100;
    s.tasks.push_back(t);
    ASSERT_TRUE(s.taskIndex.insert(std::span<const Task>(s.tasks), s.tasks.back().id, s.tasks.size() - 1));
    divida::Run r;
    r.id = run;
    r.taskId = task;
    r.workspaceId = t.workspaceId;
    r.attempt = 1;
    r.generation = 1;
    r.state = runState;
    r.environmentId = numberedId(901);
    r.environmentGeneration = 1;
    r.createdAtMs = 100;
    r.lastActivityAtMs = 100;
    if (runState != RunState::Queued && runState != RunState::Admitted) r.startedAtMs = 100;
    if (isTerminalRunState(runState)) {
      r.finishedAtMs = 100;
      r.resultSummary = "";
      s.tasks.back().completedAtMs = 100;
      s.tasks.back().resultSummary = "";
    }
    ASSERT_TRUE(appendRun(s, r));
  }

  void addSession(const std::string& id, const std::string& run, RuntimeSessionState sessionState) {
    RuntimeSession r;
    r.id = id;
    r.runId = run;
    r.runGeneration = 1;
    r.processInstanceId = numberedId(902);
    r.adapterKind = AdapterKind::Acp;
    r.backendId = "test-agent";
    r.poolKeyDigest = std::string(64, 'a');
    r.terminalMode = TerminalMode::Opaque;
    r.state = sessionState;
    r.createdAtMs = 100;
    r.updatedAtMs = 100;
    if (sessionState == RuntimeSessionState::Lost) r.lostAtMs = 100;
    state().runtimeSessions.push_back(r);
  }

  // A stored message (upserted once) with its mutation record, appended at
  // the end of the table without an event.
  void putMessage(const std::string& session, const std::string& run, std::string messageId,
                  std::uint64_t revision, std::string text = "stored text") {
    RuntimeMessage m;
    m.runtimeSessionId = session;
    m.runId = run;
    m.runGeneration = 1;
    m.runtimeMessageId = std::move(messageId);
    m.revisionOrOffset = revision;
    m.text = std::move(text);
    m.createdAtMs = 100;
    m.updatedAtMs = 100;
    state().runtimeMessages.push_back(m);
    state().runtimeMessageMutations.push_back({m.runtimeSessionId, m.runtimeMessageId, revision,
                                               RuntimeMessageMutationKind::Upsert,
                                               runtimeMessageMutationDigest(true, m.text),
                                               runtimeMessageMaterializedDigest(m.text), 1});
  }

  // Starts over from the store's files, through every load check.
  Result<RecoveryOutcome> reload() {
    store.reopen();
    return recoverStore(state());
  }

  StoreFixture store;
};

}  // namespace orvex::divida::testing
