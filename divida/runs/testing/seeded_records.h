// Test support: the task, run and runtime session records that tests put
// into a state by hand (without task.submit), each complete enough that
// the state commits and loads again with the start-up loader.
//
// Test-only; stateless functions, safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "divida/state/durable_state.h"
#include "divida/runs/run_transition.h"

namespace orvex::divida::testing {

struct SeededRun {
  std::string taskId;
  std::string runId;
  std::string workspaceId;
  std::string environmentId;
  RunState state = RunState::Working;
  // When the task and run were created, admitted, started and last active.
  std::int64_t atMs = 0;
};

// Appends a task whose state follows its latest run's, and that run
// (attempt and generation 1); a run past admission has started, an ended
// one has finished with an empty summary, its task with it.
inline void seedTaskAndRun(DurableState& state, const SeededRun& seed) {
  Task t;
  t.id = seed.taskId;
  t.workspaceId = seed.workspaceId;
  t.state = taskStateForRun(seed.state);
  t.latestRunId = seed.runId;
  t.createdAtMs = seed.atMs;
  t.admittedAtMs = seed.atMs;
  divida::Run r;
  r.id = seed.runId;
  r.taskId = seed.taskId;
  r.workspaceId = seed.workspaceId;
  r.attempt = 1;
  r.generation = 1;
  r.state = seed.state;
  r.environmentId = seed.environmentId;
  r.environmentGeneration = 1;
  r.createdAtMs = seed.atMs;
  r.lastActivityAtMs = seed.atMs;
  if (seed.state != RunState::Queued && seed.state != RunState::Admitted) r.startedAtMs = seed.atMs;
  if (isTerminalRunState(seed.state)) {
    r.finishedAtMs = seed.atMs;
    r.resultSummary = "";
    t.completedAtMs = seed.atMs;
    t.resultSummary = "";
  }
  state.tasks.push_back(t);
  ASSERT_TRUE(
      state.taskIndex.insert(std::span<const Task>(state.tasks), state.tasks.back().id, state.tasks.size() - 1));
  ASSERT_TRUE(appendRun(state, r));
}

// A runtime session of generation 1 of `runId` held by an ACP agent
// ("test-agent", pool key digest of 'a's), created and last changed at
// `atMs`; a lost one was lost then.
inline RuntimeSession acpRuntimeSession(const std::string& id, const std::string& runId,
                                        const std::string& processInstanceId, RuntimeSessionState state,
                                        std::int64_t atMs) {
  RuntimeSession r;
  r.id = id;
  r.runId = runId;
  r.runGeneration = 1;
  r.processInstanceId = processInstanceId;
  r.adapterKind = AdapterKind::Acp;
  r.backendId = "test-agent";
  r.poolKeyDigest = std::string(64, 'a');
  r.terminalMode = TerminalMode::Opaque;
  r.state = state;
  r.createdAtMs = atMs;
  r.updatedAtMs = atMs;
  if (state == RuntimeSessionState::Lost) r.lostAtMs = atMs;
  return r;
}

// The same, of an agent that reports its own terminal use and speaks
// protocol version 1 in backend session `backendSessionId`.
inline RuntimeSession agentReportedSession(const std::string& id, const std::string& runId,
                                           const std::string& processInstanceId, const std::string& backendSessionId,
                                           RuntimeSessionState state, std::int64_t atMs) {
  RuntimeSession r = acpRuntimeSession(id, runId, processInstanceId, state, atMs);
  r.backendSessionId = backendSessionId;
  r.negotiatedProtocolVersion = 1;
  r.terminalMode = TerminalMode::AgentReported;
  return r;
}

}  // namespace orvex::divida::testing
