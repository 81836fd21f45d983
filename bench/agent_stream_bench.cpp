// An agent's stream end to end beside the commit each chunk contains.
//
// The built daemon starts the SDK agent (tests/peers/sdk-agent.mjs, backend
// "fake-acp") for a submitted run; the agent streams 1,000 message chunks
// and a subscriber reads the pushes. Every chunk the daemon applies is one
// whole-state commit with its event, so for stores of 0 and 1,000 stored
// finished tasks, in one run:
//   commit     commitState of the store, in process, median of 15: before
//              the stream and again after it (the stream's events and its
//              message make the state grow)
//   stream     from the push of the first chunk to the push of the last:
//              chunks per second and milliseconds per chunk, and the time
//              per chunk over the mean of the two commits (each chunk's
//              commit writes the state as it then is)
//   launch     runtime.acp.start written to the push of the agent's first
//              chunk (spawn, node's start-up, handshake, session, prompt,
//              the chunk's commit and push), median of 7 runs, each with a
//              new agent process; the start's own answer beside it, and the
//              floor: the agent alone from its spawn to its initialize answer
//
// Run by hand: build/default/bench/agent_stream_bench (needs node and the
// packages of tests/peers: scripts/setup).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/uuid.h"
#include "divida/state/durable_state.h"
#include "divida/base/ids.h"
#include "divida/base/io.h"
#include "divida/state/recovery.h"
#include "divida/state/store.h"
#include "divida/runs/event_emission.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/task_submission.h"
#include "tests/support/live_daemon.h"
#include "tests/support/request_line.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace {

using namespace orvex::divida;
using orvex::nameBasedUuid;
using orvex::e2e::Line;
using orvex::e2e::LiveDaemon;
using orvex::e2e::LiveDaemonOptions;
namespace json = orvex::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInstallationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::size_t kChunks = 1000;
constexpr std::size_t kCommits = 15;
constexpr std::size_t kLaunches = 7;
// Longest wait for one line of the daemon before the bench gives up.
constexpr std::chrono::seconds kLineTimeout{120};

std::string idOf(std::size_t n) { return orvex::e2e::numberedId(n); }

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// --- the stored state --------------------------------------------------------

// A stored state of `tasks` finished tasks, as admission and a final move
// would have left them, committed once (as task_submit_bench builds it).
bool buildStore(const std::string& dir, std::size_t tasks) {
  PosixIo io;
  DurableState state(io);
  state.installationId = std::string(kInstallationId);
  state.streamEpoch = nameBasedUuid(state.installationId, kNsMemoryEventStream);
  if (!std::filesystem::create_directory(dir) || !attachStore(state, dir)) return false;
  const std::int64_t now = io.wallClockMs();
  for (std::size_t i = 0; i < tasks; ++i) {
    Task task;
    task.id = idOf(500000 + i);
    task.workspaceId = idOf(600000 + i);
    task.state = TaskState::Succeeded;
    task.latestRunId = nameBasedUuid("stored-" + std::to_string(i), kNsRun);
    task.createdAtMs = 1;
    task.admittedAtMs = now;
    task.completedAtMs = now;
    task.resultSummary = "done";
    Run run;
    run.id = task.latestRunId;
    run.taskId = task.id;
    run.workspaceId = task.workspaceId;
    run.attempt = 1;
    run.generation = 1;
    run.state = RunState::Succeeded;
    run.environmentId = "22222222-2222-4222-8222-222222222222";
    run.environmentGeneration = 1;
    run.createdAtMs = now;
    run.lastActivityAtMs = now;
    run.finishedAtMs = now;
    run.resultSummary = "done";
    EventInput input;
    input.runId = run.id;
    input.createdAtMs = now;
    input.summary = "task admitted";
    input.taskId = task.id;
    input.workspaceId = task.workspaceId;
    input.state = RunState::Queued;
    input.correlationId = nameBasedUuid("stored-" + std::to_string(i), kNsCommand);
    input.changes = {EventChange{task}, EventChange{run}};
    if (!appendTask(state, task) || !appendRun(state, run) || !emitEvent(state, input)) return false;
    TaskAdmission admission;
    admission.key = "stored-" + std::to_string(i);
    admission.taskId = task.id;
    admission.runId = run.id;
    admission.admissionEvent = state.events.back();
    state.idempotency.push_back(std::move(admission));
  }
  return commitState(state).has_value();
}

// Median commit time of the stored state, loaded as the daemon loads it.
double commitMs(const std::string& dir) {
  PosixIo io;
  DurableState state(io);
  state.installationId = std::string(kInstallationId);
  if (!attachStore(state, dir) || !recoverStore(state)) return -1;
  std::vector<double> times;
  for (std::size_t i = 0; i < kCommits; ++i) {
    const auto start = Clock::now();
    if (!commitState(state)) return -1;
    times.push_back(msBetween(start, Clock::now()));
  }
  return median(times);
}

std::uintmax_t documentBytes(const std::string& dir) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(dir + "/snapshot.json", ec);
  return ec ? 0 : size;
}

// --- the daemon with its agent -------------------------------------------------

// The daemon on `stateDir` with `agent` as its ACP executable; its standard
// error is inherited, so that a failing daemon says why.
LiveDaemonOptions daemonOptions(const std::string& stateDir, const std::string& agent) {
  return {.program = ORVEX_DIVIDA_PATH,
          .args = {"serve", "--installation-id", std::string(kInstallationId), "--state-dir", stateDir,
                   "--acp-executable", agent, "--acp-backend", "fake-acp"},
          .mustAnswerWithin = kLineTimeout};
}

// The run and session ids of the n-th agent run of a daemon.
struct AgentRun {
  std::size_t n = 0;
  std::string runId = {};
  std::string taskId() const { return idOf(n); }
  std::string sessionId() const { return idOf(2000 + n); }
};

std::string submitParams(const AgentRun& run) {
  return R"("idempotency_key":"k)" + std::to_string(run.n) + R"(","task":{"id":")" + run.taskId() +
         R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
         R"("kind":"shared_project","root_path":"/w","generation":1},"title":"bench","workspace_id":")" +
         idOf(1000 + run.n) +
         R"(","request":"stream","computer":{"kind":"local"},"standing_spec_generation":1,"created_at_ms":1,)"
         R"("timeout_seconds":600})";
}

// A credential binding for the run and its session. Each run has a thread
// of its own, so that no run reuses another's idle agent process.
std::string bindingParams(const AgentRun& run) {
  return R"("idempotency_key":"b)" + std::to_string(run.n) + R"(","record":{"id":")" + idOf(900 + run.n) +
         R"(","dimensions":{"credential_profile_id":")" + idOf(500) +
         R"(","credential_profile_revision":1,"account_alias":"team","agent_definition_id":")" + idOf(600) +
         R"(","agent_definition_revision":2,"room_id":")" + idOf(700) + R"(","thread_id":")" + idOf(7000 + run.n) +
         R"(","task_id":")" + run.taskId() + R"(","run_id":")" + run.runId + R"(","workspace_id":")" +
         idOf(1000 + run.n) + R"(","execution_host_id":")" + std::string(kInstallationId) +
         R"(","runtime_session_link_id":")" + run.sessionId() +
         R"(","provider_kind":"anthropic","model":"model-a"},"selection_source":"agent_default",)"
         R"("budget_decision":{"state":"allowed","evidence_kind":"usage_ledger","freshness":"fresh",)"
         R"("observed_at_ms":100,"evaluated_at_ms":200},"decision_reason_code":"budget.ok","resolved_at_ms":300})";
}

std::string startParams(const AgentRun& run, const std::string& cwd, const std::string& prompt) {
  return R"("run_id":")" + run.runId + R"(","run_generation":1,"runtime_session_id":")" + run.sessionId() +
         R"(","process_instance_id":")" + idOf(3000 + run.n) + R"(","cwd":")" + cwd + R"(","initial_prompt":")" +
         prompt + R"(","acp_protocol_version":1)";
}

// The run or runtime message a push carries, or null.
const json::Value* pushed(const json::Value& frame, std::string_view change) {
  const json::Value* params = frame.find("params");
  const json::Value* event = params ? params->find("event") : nullptr;
  const json::Value* changes = event ? event->find("changes") : nullptr;
  if (changes == nullptr || changes->kind() != json::Value::Kind::Array) return nullptr;
  for (const json::Value& c : changes->asArray()) {
    if (const json::Value* v = c.find(change)) return v;
  }
  return nullptr;
}
bool pushesRunState(const json::Value& frame, const AgentRun& run, std::string_view state) {
  const json::Value* r = pushed(frame, "run_upsert");
  return r != nullptr && r->find("id")->asString() == run.runId && r->find("state")->asString() == state;
}
// A streamed chunk: a message change alone (the run's success carries the
// finalized message with it).
bool pushesChunkOf(const json::Value& frame, const AgentRun& run) {
  const json::Value* m = pushed(frame, "runtime_message_upsert");
  return m != nullptr && m->find("run_id")->asString() == run.runId && pushed(frame, "run_upsert") == nullptr;
}

// Submits, binds and subscribes from the current cursor; the run.
std::optional<AgentRun> prepareRun(LiveDaemon& daemon, std::size_t n) {
  AgentRun run{n};
  const json::Value submitted = daemon.resultOf("task.submit", submitParams(run));
  if (submitted.isNull()) return std::nullopt;
  run.runId = submitted.find("run")->find("id")->asString();
  if (daemon.resultOf("credential_binding.apply", bindingParams(run)).isNull()) return std::nullopt;
  const json::Value snapshot = daemon.resultOf("snapshot.get", R"("maximum_records":1)");
  if (snapshot.isNull()) return std::nullopt;
  if (daemon.resultOf("events.subscribe", R"("after_cursor":)" + snapshot.find("next_event_cursor")->numberText())
          .isNull()) {
    return std::nullopt;
  }
  daemon.forget();
  return run;
}

struct StreamFigures {
  double commitBeforeMs = -1;
  double commitAfterMs = -1;
  std::uintmax_t bytesBefore = 0;
  std::uintmax_t bytesAfter = 0;
  double streamMs = -1;
  std::size_t chunkPushes = 0;
};

bool measureStream(const std::string& dir, const std::string& agent, StreamFigures& figures) {
  figures.bytesBefore = documentBytes(dir);
  figures.commitBeforeMs = commitMs(dir);
  {
    LiveDaemon daemon(daemonOptions(dir, agent));
    if (!daemon.started()) return false;
    auto run = prepareRun(daemon, 1);
    if (!run) return false;
    if (daemon.resultOf("runtime.acp.start", startParams(*run, dir, "stream:" + std::to_string(kChunks))).isNull()) {
      return false;
    }
    const Line* first = daemon.nextFrame([&](const Line& f) { return pushesChunkOf(f.value, *run); });
    if (first == nullptr) return false;
    const Clock::time_point firstAt = first->at;
    if (!daemon.nextFrame([&](const Line& f) { return pushesRunState(f.value, *run, "succeeded"); })) {
      std::fprintf(stderr, "the streamed run never succeeded\n");
      return false;
    }
    Clock::time_point lastAt = firstAt;
    for (const Line& f : daemon.frames()) {
      if (!pushesChunkOf(f.value, *run)) continue;
      ++figures.chunkPushes;
      lastAt = f.at;
    }
    figures.streamMs = msBetween(firstAt, lastAt);
    // The commit below needs the store the daemon holds.
    daemon.finish();
  }
  figures.bytesAfter = documentBytes(dir);
  figures.commitAfterMs = commitMs(dir);
  return true;
}

struct LaunchFigures {
  double answeredMs = -1;
  double firstChunkMs = -1;
};

bool measureLaunch(const std::string& dir, const std::string& agent, LaunchFigures& figures) {
  LiveDaemon daemon(daemonOptions(dir, agent));
  if (!daemon.started()) return false;
  std::vector<double> answered;
  std::vector<double> firstChunk;
  for (std::size_t i = 1; i <= kLaunches; ++i) {
    auto run = prepareRun(daemon, i);
    if (!run) return false;
    const auto sent = Clock::now();
    const Line started = daemon.answer(daemon.request("runtime.acp.start", startParams(*run, dir, "stream:1")));
    if (started.result() == nullptr) {
      std::fprintf(stderr, "runtime.acp.start refused: %s\n", started.text.c_str());
      return false;
    }
    answered.push_back(msBetween(sent, started.at));
    const Line* chunk = daemon.nextFrame([&](const Line& f) { return pushesChunkOf(f.value, *run); });
    if (chunk == nullptr) return false;
    firstChunk.push_back(msBetween(sent, chunk->at));
    if (!daemon.nextFrame([&](const Line& f) { return pushesRunState(f.value, *run, "succeeded"); })) return false;
    if (daemon
            .resultOf("runtime.acp.close", R"("run_id":")" + run->runId +
                                               R"(","run_generation":1,"runtime_session_id":")" + run->sessionId() +
                                               "\"")
            .isNull()) {
      return false;
    }
  }
  figures.answeredMs = median(answered);
  figures.firstChunkMs = median(firstChunk);
  daemon.finish();
  return true;
}

// The floor of a launch: the agent alone, spawned directly, from the spawn
// to its answer of initialize. Median of kLaunches.
double agentAloneMs(const std::string& agent) {
  std::vector<double> times;
  for (std::size_t i = 0; i < kLaunches; ++i) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = agent;
    char* argv[] = {path.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":[],)"
        R"("clientInfo":{"name":"bench","version":"1"}}})"
        "\n";
    bool answered = false;
    if (spawned == 0 &&
        ::write(in[1], initialize.data(), initialize.size()) == static_cast<ssize_t>(initialize.size())) {
      char c = 0;
      while (::read(out[0], &c, 1) == 1) {
        if (c == '\n') {
          answered = true;
          break;
        }
      }
    }
    if (answered) times.push_back(msBetween(start, Clock::now()));
    ::close(in[1]);
    ::close(out[0]);
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    if (!answered) return -1;
  }
  return median(times);
}

}  // namespace

int main() {
  const std::string agent = std::string(ORVEX_PEERS_DIR) + "/sdk-agent.mjs";
  if (!std::filesystem::exists(std::string(ORVEX_PEERS_DIR) + "/node_modules/@agentclientprotocol/sdk")) {
    std::fprintf(stderr, "the SDK agent's node packages are missing: run scripts/setup\n");
    return 1;
  }
  std::printf("%-7s %9s %10s %9s %10s %10s %9s %9s %12s %8s\n", "tasks", "doc KB", "commit ms", "doc KB", "commit ms",
              "stream s", "chunks/s", "ms/chunk", "chunk/commit", "pushes");
  std::printf("%-7s %20s %20s\n", "", "(before the stream)", "(after the stream)");
  for (const std::size_t stored : {0u, 1000u}) {
    orvex::e2e::ScratchDir scratch("agent-stream-bench");
    const std::string dir = scratch.dir() + "/state";
    if (scratch.dir().empty() || !buildStore(dir, stored)) {
      std::fprintf(stderr, "cannot build the store of %zu tasks\n", stored);
      return 1;
    }
    StreamFigures f;
    if (!measureStream(dir, agent, f) || f.streamMs <= 0) {
      std::fprintf(stderr, "the stream measurement failed at %zu tasks\n", stored);
      return 1;
    }
    const double perChunk = f.streamMs / static_cast<double>(kChunks - 1);
    // The state grows through the stream; its commits cost about the mean
    // of the commits before and after it.
    const double meanCommit = (f.commitBeforeMs + f.commitAfterMs) / 2.0;
    std::printf("%-7zu %9.0f %10.2f %9.0f %10.2f %10.2f %9.0f %9.2f %12.2f %8zu\n", stored,
                static_cast<double>(f.bytesBefore) / 1024.0, f.commitBeforeMs,
                static_cast<double>(f.bytesAfter) / 1024.0, f.commitAfterMs, f.streamMs / 1000.0, 1000.0 / perChunk,
                perChunk, perChunk / meanCommit, f.chunkPushes);
  }

  orvex::e2e::ScratchDir scratch("agent-launch-bench");
  const std::string dir = scratch.dir() + "/state";
  LaunchFigures launch;
  if (scratch.dir().empty() || !buildStore(dir, 0) || !measureLaunch(dir, agent, launch)) {
    std::fprintf(stderr, "the launch measurement failed\n");
    return 1;
  }
  std::printf(
      "launch, median of %zu new agent processes: runtime.acp.start answered %.1f ms, first chunk pushed %.1f ms\n",
      kLaunches, launch.answeredMs, launch.firstChunkMs);
  std::printf("floor: the agent alone, spawn to its initialize answer: %.1f ms\n", agentAloneMs(agent));
  return 0;
}
