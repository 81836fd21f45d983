// Runtime observations through the host relay beside the same stream on one
// daemon.
//
// For coordinator stores of 10 and 1,000 stored finished tasks, in one run:
//   single   the coordinator runs the SDK agent itself (runtime.acp.start)
//            for a new task; the agent streams 1,000 chunks and a subscriber
//            reads the pushes: chunks per second and ms per chunk, from the
//            push of the first chunk to the push of the run's success
//   relay    an executing daemon runs the same agent, streaming the same
//            1,000 chunks, for a run the coordinator bound; this program
//            relays each runtime/executionPush to the coordinator with
//            runtime.remote.observe (tests/support/remote_relay.h), keeping
//            every push at hand in flight (up to 64) as answers come back:
//            observations per second and ms per observation, from the first
//            observe written to the answer that reports the run succeeded.
//            Twice: "followed", while the coordinator's event stream stays
//            subscribed (each observation adds two events, its message and
//            its session's cursor, and a pass takes requests only while the
//            64-frame outbox is at most half full, so about 16 observations
//            share a commit), and "answers", the host reading only the
//            answers (up to 64 share a commit)
//   ratio    relay ms per observation over single ms per chunk; the aim is
//            at most 1.5 (the relay is one more process hop per chunk, and
//            the coordinator applies the same commit per chunk)
//
// Run by hand: build/default/bench/remote_relay_bench (needs node and the
// packages of tests/peers: scripts/setup).

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/support/finished_store.h"
#include "tests/support/live_daemon.h"
#include "tests/support/remote_relay.h"
#include "tests/support/request_line.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/build_paths.h"

namespace {

using orvex::e2e::Line;
using orvex::e2e::LiveDaemon;
using orvex::e2e::LiveDaemonOptions;
using orvex::e2e::RemoteRun;
namespace json = orvex::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCoordinatorId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kExecutorId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::size_t kChunks = 1000;
constexpr double kAimRatio = 1.5;
// Observes written before their answers are read.
constexpr std::size_t kMaxBatch = 64;
constexpr std::chrono::seconds kLineTimeout{120};

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

LiveDaemonOptions daemonOptions(const std::string& stateDir, std::string_view installationId,
                                const std::string& agent) {
  return {.program = orvex::e2e::builtPath("divida/orvex-divida"),
          .args = {"serve", "--installation-id", std::string(installationId), "--state-dir", stateDir,
                   "--acp-executable", agent, "--acp-backend", "fake-acp"},
          .mustAnswerWithin = kLineTimeout};
}

// The single-daemon stream: ms from the first chunk's push to the success's.
// The subscription stays open; its id is left in `subscriptionId`.
std::optional<double> singleStreamMs(LiveDaemon& daemon, const std::string& cwd, std::string& subscriptionId) {
  const std::string run = orvex::e2e::numberedId(1);
  const std::string session = orvex::e2e::numberedId(2001);
  const std::string submit =
      R"("idempotency_key":"single","task":{"id":")" + run +
      R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
      R"("kind":"shared_project","root_path":"/w","generation":1},"title":"bench","workspace_id":")" +
      orvex::e2e::numberedId(1001) +
      R"(","request":"stream","computer":{"kind":"local"},"standing_spec_generation":1,"created_at_ms":1,)"
      R"("timeout_seconds":600})";
  const json::Value submitted = daemon.resultOf("task.submit", submit);
  if (submitted.isNull()) return std::nullopt;
  const std::string runId = submitted.find("run")->find("id")->asString();
  const std::string binding =
      R"("idempotency_key":"single-b","record":{"id":")" + orvex::e2e::numberedId(901) +
      R"(","dimensions":{"credential_profile_id":")" + orvex::e2e::numberedId(500) +
      R"(","credential_profile_revision":1,"account_alias":"team","agent_definition_id":")" +
      orvex::e2e::numberedId(600) + R"(","agent_definition_revision":2,"room_id":")" + orvex::e2e::numberedId(700) +
      R"(","thread_id":")" + orvex::e2e::numberedId(7999) + R"(","task_id":")" + run + R"(","run_id":")" + runId +
      R"(","workspace_id":")" + orvex::e2e::numberedId(1001) + R"(","execution_host_id":")" +
      std::string(kCoordinatorId) + R"(","runtime_session_link_id":")" + session +
      R"(","provider_kind":"anthropic","model":"model-a"},"selection_source":"agent_default",)"
      R"("budget_decision":{"state":"allowed","evidence_kind":"usage_ledger","freshness":"fresh",)"
      R"("observed_at_ms":100,"evaluated_at_ms":200},"decision_reason_code":"budget.ok","resolved_at_ms":300})";
  if (daemon.resultOf("credential_binding.apply", binding).isNull()) return std::nullopt;
  const json::Value snapshot = daemon.resultOf("snapshot.get", R"("maximum_records":1)");
  if (snapshot.isNull()) return std::nullopt;
  const json::Value subscribed =
      daemon.resultOf("events.subscribe", R"("after_cursor":)" + snapshot.find("next_event_cursor")->numberText());
  if (subscribed.isNull()) return std::nullopt;
  subscriptionId = subscribed.find("subscription_id")->asString();
  daemon.forget();
  const Line started = daemon.call(
      "runtime.acp.start", R"("run_id":")" + runId + R"(","run_generation":1,"runtime_session_id":")" + session +
                               R"(","process_instance_id":")" + orvex::e2e::numberedId(3999) + R"(","cwd":)" +
                               orvex::e2e::jsonQuoted(cwd) + R"(,"initial_prompt":"stream:)" +
                               std::to_string(kChunks) + R"(","acp_protocol_version":1)");
  if (started.result() == nullptr) return std::nullopt;

  std::optional<Clock::time_point> first;
  const auto look = [&](const Line& line) {
    if (!first && orvex::e2e::pushedChange(line.value, "runtime_message_upsert") != nullptr) first = line.at;
    const json::Value* r = orvex::e2e::pushedChange(line.value, "run_upsert");
    return r != nullptr && r->find("id")->asString() == runId && r->find("state")->asString() == "succeeded";
  };
  for (const Line& line : daemon.frames()) {
    if (look(line)) return first ? std::optional<double>(msBetween(*first, line.at)) : std::nullopt;
  }
  const auto deadline = Clock::now() + kLineTimeout;
  while (auto line = daemon.next(deadline)) {
    if (look(*line)) return first ? std::optional<double>(msBetween(*first, line->at)) : std::nullopt;
  }
  return std::nullopt;
}

struct RelayFigures {
  double ms = -1;
  std::size_t observations = 0;
};

std::optional<RelayFigures> relayStreamMs(orvex::e2e::RemoteRelay& relay, LiveDaemon& coordinator, int runNumber,
                                          const std::string& cwd) {
  RemoteRun run{runNumber};
  if (const std::string failed = relay.begin(run, cwd, "stream:" + std::to_string(kChunks)); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return std::nullopt;
  }
  // Pipelined, as a host would relay: every push at hand is written at
  // once, up to 64 in flight, and each answer read makes room for the next
  // push, so the coordinator may commit many together.
  RelayFigures figures;
  const auto start = Clock::now();
  bool succeeded = false;
  std::deque<std::uint64_t> inFlight;
  while (!succeeded || !inFlight.empty()) {
    while (!succeeded && inFlight.size() < kMaxBatch) {
      auto push = relay.nextPush(inFlight.empty() ? kLineTimeout : std::chrono::milliseconds(0));
      if (!push) {
        if (!inFlight.empty()) break;
        std::fprintf(stderr, "relay: no push after %zu\n", figures.observations);
        return std::nullopt;
      }
      inFlight.push_back(coordinator.request("runtime.remote.observe", R"("event":)" + json::serialize(*push)));
    }
    const Line answer = coordinator.answer(inFlight.front());
    inFlight.pop_front();
    if (answer.result() == nullptr) {
      std::fprintf(stderr, "relay: observe refused: %s\n", answer.text.c_str());
      return std::nullopt;
    }
    ++figures.observations;
    succeeded = succeeded || orvex::e2e::textOf(answer.result()->find("run"), "state") == "succeeded";
  }
  figures.ms = msBetween(start, Clock::now());
  return figures;
}

bool reportSize(std::size_t tasks, const std::string& agent) {
  orvex::e2e::ScratchDir scratch("remote-relay-bench");
  if (!scratch.ok()) return false;
  const std::string coordinatorDir = scratch.path("c");
  if (auto built = orvex::e2e::buildFinishedTaskStore(coordinatorDir, kCoordinatorId, tasks); !built) {
    std::fprintf(stderr, "cannot build the store of %zu tasks: %s\n", tasks, built.error().c_str());
    return false;
  }
  LiveDaemon coordinator(daemonOptions(coordinatorDir, kCoordinatorId, agent));
  LiveDaemon executor(daemonOptions(scratch.path("e"), kExecutorId, agent));
  if (!coordinator.started() || !executor.started()) return false;

  std::string subscriptionId;
  const auto single = singleStreamMs(coordinator, scratch.dir(), subscriptionId);
  coordinator.forget();
  orvex::e2e::RemoteRelay relay(coordinator, executor, {std::string(kCoordinatorId), std::string(kExecutorId)});
  if (const std::string failed = relay.open(); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return false;
  }
  // First as a host that also follows the coordinator's event stream (the
  // single stream's subscription is still open), then as one that reads
  // only the answers.
  const auto followed = relayStreamMs(relay, coordinator, 2, scratch.dir());
  coordinator.forget();
  const bool unsubscribed = !coordinator.resultOf("events.unsubscribe", R"("subscription_id":)" + orvex::e2e::jsonQuoted(subscriptionId)).isNull();
  coordinator.forget();
  const auto answersOnly = unsubscribed ? relayStreamMs(relay, coordinator, 3, scratch.dir()) : std::nullopt;
  if (!single || !followed || !answersOnly) {
    std::printf("%-7zu  failed\n", tasks);
    return false;
  }
  const double singlePer = *single / static_cast<double>(kChunks);
  const auto row = [&](const char* relayKind, const RelayFigures& relayed) {
    const double relayPer = relayed.ms / static_cast<double>(relayed.observations);
    const double ratio = relayPer / singlePer;
    std::printf("%-7zu %10.0f %10.3f  %-9s %8zu %10.0f %10.3f %7.2f %s\n", tasks, 1000.0 / singlePer, singlePer,
                relayKind, relayed.observations, 1000.0 / relayPer, relayPer, ratio,
                ratio <= kAimRatio ? "ok" : "over aim");
  };
  row("followed", *followed);
  row("answers", *answersOnly);
  return true;
}

}  // namespace

int main(int argc, char**) {
  const std::string agent = orvex::e2e::sourcePath("tests/peers") + "/sdk-agent.mjs";
  if (!std::filesystem::exists(orvex::e2e::sourcePath("tests/peers") + "/node_modules/@agentclientprotocol/sdk")) {
    std::fprintf(stderr, "the SDK agent's node packages are missing: run scripts/setup\n");
    return 1;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: remote_relay_bench\n");
    return 2;
  }
  std::printf("%-7s %10s %10s  %-9s %8s %10s %10s %7s (aim: ratio <= %.1f)\n", "tasks", "chunks/s", "ms/chunk",
              "relay", "relayed", "observe/s", "ms/observe", "ratio", kAimRatio);
  bool ok = true;
  for (std::size_t tasks : {std::size_t{10}, std::size_t{1000}}) ok = reportSize(tasks, agent) && ok;
  return ok ? 0 : 1;
}
