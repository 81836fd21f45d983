// Test support for the service tick and run cancellation: a pool entry
// serving a run, its process a real shell-script agent that has been
// initialized (protocol 1) and holds one running session, and an agent
// script that keeps every line the daemon sends it in a file. The runtime
// session record is published through the entry's own context, so it is
// exactly what the entry would have stored.
//
// Test-only; one test thread (the agents' owner).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "divida/runs/scheduler.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/runtime/testing/acp_test_support.h"
#include "divida/runtime/agent_pool.h"
#include "divida/runtime/runtime_session_context.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida::testing {

inline constexpr std::string_view kPooledAgentSession = "agent-session-1";
inline constexpr std::string_view kPooledAgentBackend = "test-agent";

struct PooledRun {
  std::string taskId;
  std::string runId;
  std::uint64_t generation = 1;
  std::string runtimeSessionId;
  std::string processInstanceId;
};

// A script that writes `lines` (each one JSON-RPC line) to the daemon,
// then copies whatever it is sent into `inbox`, its output left open.
inline std::string recordingAgentScript(const std::filesystem::path& inbox, const std::string& lines = "") {
  std::string script;
  if (!lines.empty()) script += "printf '%s\\n' '" + lines + "'; ";
  return script + "exec 3>&1; exec cat > '" + inbox.string() + "'";
}

inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the agent has been sent once `expected` shows up in it (or after
// two seconds, when it never does).
inline std::string awaitInbox(const std::filesystem::path& inbox, std::string_view expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::string text = readWholeFile(inbox);
  while (text.find(expected) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text = readWholeFile(inbox);
  }
  return text;
}

// A live entry serving `run` through a freshly spawned agent running
// `script`; its session "agent-session-1" is running.
inline std::unique_ptr<AgentPoolEntry> makePooledAgent(Io& io, const PooledRun& run, const std::string& script) {
  auto entry = std::make_unique<AgentPoolEntry>();
  entry->io = &io;
  entry->taskId = run.taskId;
  entry->session.runId = run.runId;
  entry->session.runGeneration = run.generation;
  entry->session.runtimeSessionId = run.runtimeSessionId;
  entry->session.processInstanceId = run.processInstanceId;
  entry->backendId = std::string(kPooledAgentBackend);
  entry->executableVersion = std::string(kUnreportedExecutableVersion);
  entry->policy.externalMutation = true;
  entry->policyDigest = policyDigest(entry->policy);
  entry->launchDigest = std::string(64, 'a');
  entry->negotiatedProtocolVersion = 1;
  entry->initialized = true;
  entry->client = spawnShellAgent(io, script);
  if (entry->client == nullptr) return nullptr;
  entry->client->capabilities.initialized = true;
  entry->client->capabilities.protocolVersion = 1;
  entry->client->capabilities.sessions = true;
  entry->agentCapabilities = entry->client->capabilities;
  EXPECT_TRUE(registerClientSession(*entry->client, kPooledAgentSession, RuntimeSessionState::Running));
  entry->boundBackendSessionId = std::string(kPooledAgentSession);
  return entry;
}

// Publishes the entry's runtime session through starting, ready and running.
inline void publishRunningSession(const AgentPoolEntry& entry, DurableState& state, std::int64_t nowMs) {
  for (RuntimeSessionState s : {RuntimeSessionState::Starting, RuntimeSessionState::Ready,
                                RuntimeSessionState::Running}) {
    auto published = publishClientSessionState(runtimeSessionContextOf(entry, state), s, false, false, nowMs);
    EXPECT_TRUE(published) << errorName(published.error());
  }
}

// Gives `runId` a scheduler slot brought in line with its run.
inline void seatRun(DurableState& state, Scheduler& scheduler, std::string_view runId) {
  const auto at = findIndex<divida::Run>(state, runId);
  ASSERT_TRUE(at);
  ASSERT_TRUE(scheduler.insertSchedulerSlot(buildRunView(state, state.runs[*at])));
  auto settled = settleSchedulerSlot(state, scheduler, runId);
  ASSERT_TRUE(settled) << errorName(settled.error());
}

inline void placeInPool(AgentPool& pool, std::size_t slot, std::unique_ptr<AgentPoolEntry> entry) {
  pool.slots[slot].entry = std::move(entry);
  pool.slots[slot].owning = true;
}

}  // namespace orvex::divida::testing
