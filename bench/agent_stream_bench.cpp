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
//   four agents  four new runs of stored tasks, their agents started at once,
//              each streaming paced chunks (pace:<n>:10:stamped, 100 chunks
//              per second per agent), on stores of 10, 1,000 and 2,048
//              finished tasks: chunks written per second by the agents (from
//              the stamps of the first and last chunk sent), chunks pushed
//              per second to the subscriber (first to last push) and their
//              ratio; chunk to push latency, median and p95 (each chunk
//              carries its sending time), beside the commit time of the
//              state before and after the stream and as a multiple of their
//              mean, and each chunk's latency as a multiple of the commit of
//              the state its push found (between the two, by the bytes
//              pushed so far: the stream's events are what the state grows
//              by); the commits over the stream
//              (snapshot_version), the message pushes, and whether every
//              chunk of every run arrived once, in order
//
//   bound      four agents at a time, four rounds of paced replies on one
//              store, past the event log's 16 MiB byte bound: per round the
//              commit of the store it left and chunk to push latency, and
//              the latency before and after the pushes reached the bound
//
// Run by hand: build/default/bench/agent_stream_bench (needs node and the
// packages of tests/peers: scripts/setup); with --paced [n] the four-agent
// table alone, each agent streaming n chunks at every size; with --bound
// the rounds past the byte bound alone.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "divida/state/durable_state.h"
#include "divida/base/io.h"
#include "divida/state/recovery.h"
#include "divida/state/store.h"
#include "tests/support/finished_store.h"
#include "tests/support/live_daemon.h"
#include "tests/support/request_line.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/build_paths.h"

extern char** environ;

namespace {

using namespace orvex::divida;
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

bool buildStore(const std::string& dir, std::size_t tasks) {
  auto built = orvex::e2e::buildFinishedTaskStore(dir, kInstallationId, tasks);
  if (!built) std::fprintf(stderr, "cannot build the store of %zu tasks: %s\n", tasks, built.error().c_str());
  return built.has_value();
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
  return {.program = orvex::e2e::builtPath("divida/orvex-divida"),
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
  return orvex::e2e::pushedChange(frame, change);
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


// --- four paced agents at once -------------------------------------------------

constexpr std::size_t kAgents = 4;  // the daemon's default limit of active runs
constexpr int kPaceMs = 10;         // 100 chunks per second from each agent
constexpr std::int64_t kStampModulus = 1'000'000'000;  // the agent's stamps: wall clock microseconds mod 10^9
// Longest wait for one line while four agents stream: today the daemon
// delivers their chunks long after the agents have written them.
constexpr std::chrono::seconds kPacedLineTimeout{900};
// From the starts to the agents' first chunk: time for all four agents to
// start, so that they stream together.
constexpr std::int64_t kStartMarginMs = 15000;

// Chunks per agent at most: a stamped chunk is up to 14 bytes, and 1,000 of
// them stay within the 16 KiB of one runtime message.
constexpr std::size_t kMaxPacedChunks = 1000;

struct PacedCase {
  std::size_t stored;  // finished tasks in the store, the four retried among them
  std::size_t chunks;  // per agent
};
// The same chunks per agent at every size, capped so that today's daemon,
// one commit per chunk (and each chunk's event holding its message so far,
// so the state grows with the stream), delivers them within a few minutes.
constexpr std::array kPacedCases = {PacedCase{10, 300}, PacedCase{1000, 300}, PacedCase{2048, 300}};

// Wall clock microseconds of a steady time, through one reading of both.
class WallClock {
 public:
  WallClock()
      : offsetUs_(us(std::chrono::system_clock::now().time_since_epoch()) - us(Clock::now().time_since_epoch())) {}
  std::int64_t at(Clock::time_point t) const { return us(t.time_since_epoch()) + offsetUs_; }

 private:
  template <typename D>
  static std::int64_t us(D d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  }
  std::int64_t offsetUs_;
};

// One chunk as the subscriber met it: sent (the agent's stamp) and pushed,
// both wall clock microseconds.
struct MetChunk {
  std::int64_t sentUs = 0;
  std::int64_t pushedUs = 0;
  std::uint64_t grownBytes = 0;  // the bytes pushed over the stream until its push
};

// The whole of `text` as a number.
template <typename N>
bool readNumber(std::string_view text, N& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads the message pushes of one run: each push carries the message so
// far, and what it adds to the last one are whole chunks "<i>@<stamp>;".
struct RunFollower {
  std::string text = {};
  std::size_t next = 0;  // the index the next chunk must have
  std::size_t faults = 0;
  std::vector<MetChunk> chunks = {};

  void follow(const std::string& pushed, std::int64_t pushedUs, std::uint64_t grownBytes) {
    if (pushed.size() < text.size() || pushed.compare(0, text.size(), text) != 0) {
      ++faults;  // the message did not grow from what was pushed before
      return;
    }
    std::string_view added = std::string_view(pushed).substr(text.size());
    while (!added.empty()) {
      const std::size_t end = added.find(';');
      const std::size_t at = added.find('@');
      if (end == std::string_view::npos || at > end) {
        ++faults;
        break;
      }
      std::size_t index = 0;
      std::int64_t stamp = 0;
      if (!readNumber(added.substr(0, at), index) || !readNumber(added.substr(at + 1, end - at - 1), stamp)) {
        ++faults;
        break;
      }
      if (index != next) ++faults;
      next = index + 1;
      // The stamp is the sending time modulo 10^9 microseconds; the sending
      // time is the one within 500 s before the push (or a hair after it).
      std::int64_t late = ((pushedUs - stamp) % kStampModulus + kStampModulus) % kStampModulus;
      if (late > kStampModulus / 2) late -= kStampModulus;
      chunks.push_back({pushedUs - late, pushedUs, grownBytes});
      added.remove_prefix(end + 1);
    }
    text = pushed;
  }
};

struct PacedFigures {
  double commitBeforeMs = -1;  // the stored state
  double commitAfterMs = -1;   // the state the stream left
  double meanCommitMs() const { return (commitBeforeMs + commitAfterMs) / 2.0; }
  std::size_t chunks = 0;  // met by the subscriber, all runs
  std::size_t faults = 0;  // chunks out of order, or messages that did not grow
  std::size_t chunkPushes = 0;
  std::size_t succeeded = 0;
  std::uint64_t commits = 0;  // snapshot_version over the stream
  double writtenPerSecond = -1;
  double deliveredPerSecond = -1;
  double latencyMedianMs = -1;
  double latencyP95Ms = -1;
  // Each chunk's latency over the commit of the state as its push found it.
  double latencyP50OverItsCommit = -1;
  double latencyP95OverItsCommit = -1;
  double streamS = -1;  // the first chunk sent to the last pushed
  double startsS = -1;  // the four starts written to the last answered
  bool together = false;  // all four started before the agents were to begin streaming
};

bool isTerminal(std::string_view state) {
  for (std::string_view t : {"succeeded", "failed", "cancelled", "interrupted", "timed_out", "rejected", "lost"}) {
    if (state == t) return true;
  }
  return false;
}

// The daemon as the paced measurements run it; null when it did not start.
std::unique_ptr<LiveDaemon> pacedDaemon(const std::string& dir, const std::string& agent) {
  LiveDaemonOptions options = daemonOptions(dir, agent);
  options.mustAnswerWithin = kPacedLineTimeout;
  auto daemon = std::make_unique<LiveDaemon>(std::move(options));
  if (!daemon->started()) return nullptr;
  return daemon;
}

// Subscribes from the current cursor; the snapshot page that gave it (null
// when either call failed).
json::Value subscribeFromNow(LiveDaemon& daemon) {
  json::Value snapshot = daemon.resultOf("snapshot.get", R"("maximum_records":1)");
  if (snapshot.isNull()) return snapshot;
  if (daemon.resultOf("events.subscribe", R"("after_cursor":)" + snapshot.find("next_event_cursor")->numberText())
          .isNull()) {
    return json::Value();
  }
  return snapshot;
}

// New runs of the stored tasks `first`.. (kAgents of them), each with its
// credential binding, appended to `runs`.
bool retryStoredTasks(LiveDaemon& daemon, std::size_t first, std::vector<orvex::e2e::RetriedRun>& runs) {
  for (std::size_t i = first; i < first + kAgents; ++i) {
    orvex::e2e::RetriedRun run{i};
    const json::Value retried = daemon.resultOf("task.retry", run.retryParams());
    if (retried.isNull()) return false;
    run.runId = retried.find("run")->find("id")->asString();
    if (daemon.resultOf("credential_binding.apply", run.bindingParams(kInstallationId)).isNull()) return false;
    runs.push_back(std::move(run));
  }
  return true;
}

// Reads the stream until every run of `runAt` has ended, counting those
// that succeeded; false when one never ends.
bool awaitEnds(LiveDaemon& daemon, const std::map<std::string, std::size_t>& runAt, std::size_t& succeeded) {
  std::set<std::string> ended;
  while (ended.size() < runAt.size()) {
    const Line* end = daemon.nextFrame([&](const Line& f) {
      const json::Value* r = pushed(f.value, "run_upsert");
      return r != nullptr && runAt.contains(r->find("id")->asString()) && !ended.contains(r->find("id")->asString()) &&
             isTerminal(r->find("state")->asString());
    });
    if (end == nullptr) return false;
    const json::Value* r = pushed(end->value, "run_upsert");
    ended.insert(r->find("id")->asString());
    if (r->find("state")->asString() == "succeeded") ++succeeded;
  }
  return true;
}

// Follows the message pushes of the runs of `runAt` (by their position)
// among the frames kept; `grownBytes` adds every frame's bytes: what the
// stream adds to the state is about what it pushes (every event, each
// chunk's with its message so far, is kept in it). With `chunkPushes`,
// counts the pushes of a chunk alone.
std::vector<RunFollower> followFrames(const LiveDaemon& daemon, const std::map<std::string, std::size_t>& runAt,
                                      const WallClock& wall, std::uint64_t& grownBytes, std::size_t* chunkPushes) {
  std::vector<RunFollower> followers(runAt.size());
  for (const Line& f : daemon.frames()) {
    grownBytes += f.text.size();
    const json::Value* m = pushed(f.value, "runtime_message_upsert");
    if (m == nullptr) continue;
    const auto k = runAt.find(m->find("run_id")->asString());
    if (k == runAt.end()) continue;
    if (chunkPushes != nullptr && pushed(f.value, "run_upsert") == nullptr) ++*chunkPushes;
    followers[k->second].follow(m->find("text")->asString(), wall.at(f.at), grownBytes);
  }
  return followers;
}

std::uint64_t snapshotVersion(LiveDaemon& daemon) {
  const json::Value snapshot = daemon.resultOf("snapshot.get", R"("maximum_records":1)");
  const json::Value* version = snapshot.find("snapshot_version");
  return version != nullptr ? std::stoull(version->numberText()) : 0;
}

// Four new runs of stored tasks, their agents started at once (the four
// starts written before the first answer is read), each streaming `chunks`
// stamped chunks one every kPaceMs; the subscriber reads from before the
// starts until every run has ended.
bool measurePaced(const std::string& dir, const std::string& agent, const PacedCase& c, PacedFigures& figures) {
  figures.commitBeforeMs = commitMs(dir);
  const WallClock wall;
  const auto owned = pacedDaemon(dir, agent);
  if (owned == nullptr) return false;
  LiveDaemon& daemon = *owned;
  std::vector<orvex::e2e::RetriedRun> runs;
  if (!retryStoredTasks(daemon, 0, runs)) return false;
  const json::Value snapshot = subscribeFromNow(daemon);
  if (snapshot.isNull()) return false;
  const std::uint64_t versionBefore = std::stoull(snapshot.find("snapshot_version")->numberText());
  daemon.forget();
  // The agents begin streaming together, once all four have started.
  const auto sent = Clock::now();
  const std::int64_t beginUs = wall.at(sent) + kStartMarginMs * 1000;
  const std::string prompt = "pace:" + std::to_string(c.chunks) + ":" + std::to_string(kPaceMs) + ":stamped:at:" +
                             std::to_string(beginUs / 1000);
  std::vector<std::uint64_t> starts;
  for (const auto& run : runs) starts.push_back(daemon.request("runtime.acp.start", run.startParams(dir, prompt)));
  for (const std::uint64_t id : starts) {
    const Line started = daemon.answer(id);
    if (started.result() == nullptr) {
      std::fprintf(stderr, "runtime.acp.start refused: %s\n", started.text.c_str());
      return false;
    }
    figures.startsS = msBetween(sent, started.at) / 1000.0;
  }
  figures.together = wall.at(Clock::now()) < beginUs;
  std::map<std::string, std::size_t> runAt;
  for (std::size_t k = 0; k < runs.size(); ++k) runAt[runs[k].runId] = k;
  if (!awaitEnds(daemon, runAt, figures.succeeded)) return false;
  figures.commits = snapshotVersion(daemon) - versionBefore;

  std::uint64_t grownBytes = 0;
  const std::vector<RunFollower> followers = followFrames(daemon, runAt, wall, grownBytes, &figures.chunkPushes);
  // The commit below needs the store the daemon holds.
  daemon.finish();
  figures.commitAfterMs = commitMs(dir);

  // The commit of the state a chunk's push found: between the commits of the
  // state before and after the stream, by how far the state had grown (a
  // commit's cost is about proportional to the document's bytes).
  const auto commitAt = [&](std::uint64_t grown) {
    const double share = grownBytes == 0 ? 0.0 : static_cast<double>(grown) / static_cast<double>(grownBytes);
    return figures.commitBeforeMs + share * (figures.commitAfterMs - figures.commitBeforeMs);
  };
  std::vector<double> latencies;
  std::vector<double> overItsCommit;
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  std::int64_t firstSent = kNever, lastSent = -kNever, firstPushed = kNever, lastPushed = -kNever;
  for (const RunFollower& follower : followers) {
    figures.faults += follower.faults;
    for (const MetChunk& chunk : follower.chunks) {
      latencies.push_back(static_cast<double>(chunk.pushedUs - chunk.sentUs) / 1000.0);
      overItsCommit.push_back(latencies.back() / commitAt(chunk.grownBytes));
      firstSent = std::min(firstSent, chunk.sentUs);
      lastSent = std::max(lastSent, chunk.sentUs);
      firstPushed = std::min(firstPushed, chunk.pushedUs);
      lastPushed = std::max(lastPushed, chunk.pushedUs);
    }
  }
  figures.chunks = latencies.size();
  if (figures.chunks < 2 || lastSent <= firstSent || lastPushed <= firstPushed) return false;
  const double intervals = static_cast<double>(figures.chunks - 1);
  figures.writtenPerSecond = intervals * 1e6 / static_cast<double>(lastSent - firstSent);
  figures.deliveredPerSecond = intervals * 1e6 / static_cast<double>(lastPushed - firstPushed);
  figures.streamS = static_cast<double>(lastPushed - firstSent) / 1e6;
  std::sort(latencies.begin(), latencies.end());
  figures.latencyMedianMs = latencies[latencies.size() / 2];
  figures.latencyP95Ms = latencies[latencies.size() * 95 / 100];
  std::sort(overItsCommit.begin(), overItsCommit.end());
  figures.latencyP50OverItsCommit = overItsCommit[overItsCommit.size() / 2];
  figures.latencyP95OverItsCommit = overItsCommit[overItsCommit.size() * 95 / 100];
  return true;
}

// The four-agent table, one row per store size.
bool reportPaced(const std::string& agent, std::size_t chunksOverride) {
  std::printf("\nfour agents at once, each pace:<chunks>:%d (%d chunks/s per agent), one subscriber;\n"
              "latency over the mean of the commits before and after the stream (p50/cmt, p95/cmt), and each\n"
              "chunk's latency over the commit of the state its push found (p50/its, p95/its)\n",
              kPaceMs, 1000 / kPaceMs);
  std::printf("%-6s %7s %10s %10s %10s %11s %7s %9s %9s %8s %8s %8s %8s %8s %8s %8s %9s %s\n", "tasks", "chunks",
              "commit ms", "(after)", "written/s", "delivered/s", "ratio", "lat p50", "lat p95", "p50/cmt", "p95/cmt",
              "p50/its", "p95/its", "commits", "pushes", "starts s", "stream s", "whole");
  bool ratioMet = true;
  bool latencyMet = true;
  for (PacedCase c : kPacedCases) {
    if (chunksOverride != 0) c.chunks = chunksOverride;
    orvex::e2e::ScratchDir scratch("agent-paced-bench");
    const std::string dir = scratch.dir() + "/state";
    PacedFigures f;
    if (scratch.dir().empty() || !buildStore(dir, c.stored) || !measurePaced(dir, agent, c, f)) {
      std::fprintf(stderr, "the paced measurement failed at %zu tasks\n", c.stored);
      return false;
    }
    const std::size_t expected = kAgents * c.chunks;
    const bool whole = f.chunks == expected && f.faults == 0 && f.succeeded == kAgents;
    const double ratio = f.deliveredPerSecond / f.writtenPerSecond;
    if (c.stored == 1000) ratioMet = ratio >= 0.95;
    latencyMet = latencyMet && f.latencyP95OverItsCommit <= 2;
    std::printf("%-6zu %7zu %10.2f %10.2f %10.0f %11.0f %7.2f %9.1f %9.1f %8.1f %8.1f %8.1f %8.1f %8llu %8zu %8.1f %9.1f %s\n",
                c.stored, expected, f.commitBeforeMs, f.commitAfterMs, f.writtenPerSecond, f.deliveredPerSecond, ratio,
                f.latencyMedianMs, f.latencyP95Ms, f.latencyMedianMs / f.meanCommitMs(), f.latencyP95Ms / f.meanCommitMs(),
                f.latencyP50OverItsCommit, f.latencyP95OverItsCommit,
                static_cast<unsigned long long>(f.commits), f.chunkPushes, f.startsS, f.streamS,
                whole ? "yes" : "NO");
    if (!f.together) {
      std::printf("       the four starts took %.1f s, longer than the %lld ms the agents waited: they did not "
                  "begin together\n", f.startsS, static_cast<long long>(kStartMarginMs));
    }
    if (!whole) {
      std::printf("       met %zu of %zu chunks, %zu out of order, %zu of %zu runs succeeded\n", f.chunks, expected,
                  f.faults, f.succeeded, kAgents);
    }
  }
  std::printf("aim: delivered/written >= 0.95 at 1000 tasks: %s\n", ratioMet ? "met" : "not met");
  std::printf("aim: chunk to push within 2 commit times (p95 of each chunk over the commit of its state) at every "
              "size: %s\n", latencyMet ? "met" : "not met");
  return true;
}

// --- four agents, round after round, past the event log's byte bound ------------

// Rounds of four paced replies (1,000 stamped chunks each, about 13 KB of
// message) on one store: each chunk's event carries the message so far, so
// a round adds about 29 MB of events and the log reaches its 16 MiB bound
// within the first. Between rounds the daemon is stopped and the commit of
// the store it left is timed in process.
constexpr std::size_t kBoundRounds = 4;
constexpr std::uint64_t kEventLogBytes = 16 * 1024 * 1024;  // the daemon's bound on the event log
constexpr std::int64_t kBoundStartMarginMs = 5000;

struct RoundFigures {
  double commitAfterMs = -1;  // of the store the round left
  std::uintmax_t documentAfter = 0;
  std::vector<double> latencies;  // chunk to push, ms
  std::size_t succeeded = 0;
  std::size_t chunks = 0;
  std::size_t faults = 0;
};

double percentile(std::vector<double> values, std::size_t p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() * p / 100];
}

// One round: four new runs of stored tasks `first`.., their agents started
// at once and streaming paced stamped chunks; a subscriber from the store's
// current cursor. `grownBytes` counts the event pushes over all rounds.
bool measureBoundRound(const std::string& dir, const std::string& agent, std::size_t first, std::uint64_t& grownBytes,
                       std::vector<MetChunk>& met, RoundFigures& figures) {
  const WallClock wall;
  const auto owned = pacedDaemon(dir, agent);
  if (owned == nullptr) return false;
  LiveDaemon& daemon = *owned;
  std::vector<orvex::e2e::RetriedRun> runs;
  if (!retryStoredTasks(daemon, first, runs)) return false;
  std::map<std::string, std::size_t> runAt;
  for (std::size_t k = 0; k < runs.size(); ++k) runAt[runs[k].runId] = k;
  if (subscribeFromNow(daemon).isNull()) return false;
  daemon.forget();
  const std::int64_t beginUs = wall.at(Clock::now()) + kBoundStartMarginMs * 1000;
  const std::string prompt = "pace:" + std::to_string(kMaxPacedChunks) + ":" + std::to_string(kPaceMs) +
                             ":stamped:at:" + std::to_string(beginUs / 1000);
  std::vector<std::uint64_t> starts;
  for (const auto& run : runs) starts.push_back(daemon.request("runtime.acp.start", run.startParams(dir, prompt)));
  for (const std::uint64_t id : starts) {
    if (daemon.answer(id).result() == nullptr) return false;
  }
  if (!awaitEnds(daemon, runAt, figures.succeeded)) return false;
  for (const auto& run : runs) {
    if (daemon.resultOf("runtime.acp.close", run.closeParams()).isNull()) return false;
  }
  const std::vector<RunFollower> followers = followFrames(daemon, runAt, wall, grownBytes, nullptr);
  if (daemon.finish() != 0) return false;
  for (const RunFollower& follower : followers) {
    figures.faults += follower.faults;
    for (const MetChunk& chunk : follower.chunks) {
      figures.latencies.push_back(static_cast<double>(chunk.pushedUs - chunk.sentUs) / 1000.0);
      met.push_back(chunk);
    }
  }
  figures.chunks = figures.latencies.size();
  figures.commitAfterMs = commitMs(dir);
  figures.documentAfter = documentBytes(dir);
  return true;
}

// The rounds' table, then every chunk's latency split by whether the event
// pushes before it had reached the log's byte bound.
bool reportBoundRounds(const std::string& agent) {
  orvex::e2e::ScratchDir scratch("agent-bound-bench");
  const std::string dir = scratch.dir() + "/state";
  if (scratch.dir().empty() || !buildStore(dir, kAgents * kBoundRounds)) return false;
  const double commitBefore = commitMs(dir);
  std::printf("\nfour agents at a time, pace:%zu:%d:stamped, %zu rounds on one store (the daemon restarted between\n"
              "rounds); commit of the store each round left, in process, median of %zu\n",
              kMaxPacedChunks, kPaceMs, kBoundRounds, kCommits);
  std::printf("%-6s %10s %10s %9s %9s %9s %s\n", "round", "doc KB", "commit ms", "lat p50", "lat p95", "chunks",
              "whole");
  std::printf("%-6s %10.0f %10.2f\n", "before", static_cast<double>(documentBytes(dir)) / 1024.0, commitBefore);
  std::uint64_t grownBytes = 0;
  std::vector<MetChunk> met;
  for (std::size_t round = 0; round < kBoundRounds; ++round) {
    RoundFigures f;
    if (!measureBoundRound(dir, agent, round * kAgents, grownBytes, met, f)) {
      std::fprintf(stderr, "round %zu failed\n", round + 1);
      return false;
    }
    const bool whole = f.chunks == kAgents * kMaxPacedChunks && f.faults == 0 && f.succeeded == kAgents;
    std::printf("%-6zu %10.0f %10.2f %9.1f %9.1f %9zu %s\n", round + 1,
                static_cast<double>(f.documentAfter) / 1024.0, f.commitAfterMs, percentile(f.latencies, 50),
                percentile(f.latencies, 95), f.chunks, whole ? "yes" : "NO");
  }
  std::vector<double> before, after;
  for (const MetChunk& chunk : met) {
    (chunk.grownBytes < kEventLogBytes ? before : after)
        .push_back(static_cast<double>(chunk.pushedUs - chunk.sentUs) / 1000.0);
  }
  std::printf("chunk to push, before the pushes reached 16 MiB: p50 %.1f ms, p95 %.1f ms (%zu chunks); after: "
              "p50 %.1f ms, p95 %.1f ms (%zu chunks)\n",
              percentile(before, 50), percentile(before, 95), before.size(), percentile(after, 50),
              percentile(after, 95), after.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string agent = orvex::e2e::sourcePath("tests/peers") + "/sdk-agent.mjs";
  if (!std::filesystem::exists(orvex::e2e::sourcePath("tests/peers") + "/node_modules/@agentclientprotocol/sdk")) {
    std::fprintf(stderr, "the SDK agent's node packages are missing: run scripts/setup\n");
    return 1;
  }
  // --bound: the rounds past the event log's byte bound alone.
  if (argc == 2 && std::string_view(argv[1]) == "--bound") return reportBoundRounds(agent) ? 0 : 1;
  // --paced [chunks]: the four-agent table alone, each agent streaming
  // `chunks` (1 to 1,000) at every store size instead of the capped counts.
  if (argc >= 2 && std::string_view(argv[1]) == "--paced") {
    std::size_t chunks = 0;
    if (argc == 3) {
      const std::string text = argv[2];
      const bool digits = !text.empty() && text.size() <= 4 &&
                          std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      chunks = digits ? std::stoul(text) : 0;
      if (chunks < 1 || chunks > kMaxPacedChunks) {
        std::fprintf(stderr, "usage: agent_stream_bench [--paced [chunks per agent, 1 to %zu]]\n", kMaxPacedChunks);
        return 2;
      }
    } else if (argc > 3) {
      std::fprintf(stderr, "usage: agent_stream_bench [--paced [chunks per agent, 1 to %zu]]\n", kMaxPacedChunks);
      return 2;
    }
    return reportPaced(agent, chunks) ? 0 : 1;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: agent_stream_bench [--paced [chunks per agent, 1 to %zu] | --bound]\n",
                 kMaxPacedChunks);
    return 2;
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

  return reportPaced(agent, 0) && reportBoundRounds(agent) ? 0 : 1;
}
