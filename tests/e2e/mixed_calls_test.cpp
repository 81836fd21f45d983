// Mixed calls from a client, valid and invalid, against the built daemon,
// with a restart after every batch: whatever a client sends, the daemon
// must start again on the store it left and the independent checker must
// accept that store. A seeded generator picks the calls (tasks, runs,
// delegations and their joins, human input, approvals, workflow starts and
// orchestration calls) from the records the store holds, the ones earlier
// calls made, ids nobody made and keys shared between methods; between
// batches the daemon is killed with SIGKILL in some rounds and stopped
// cleanly in others. The seed is printed; ORVEX_MIXED_CALLS_SEED=<n>
// replays its calls (ORVEX_MIXED_CALLS_ROUNDS=<n> runs more rounds).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/delegation/testing/waiting_parent.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/finished_store.h"
#include "tests/support/live_daemon.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

namespace t = divida::testing;

constexpr std::size_t kCallsPerBatch = 40;
constexpr int kDefaultRounds = 4;

std::uint64_t envNumber(const char* name, std::uint64_t otherwise) {
  if (const char* given = std::getenv(name)) return std::strtoull(given, nullptr, 10);
  return otherwise;
}

// What the calls are made of: the ids of the stored records, those that
// earlier calls may have made, and a few that name nothing.
struct Pools {
  std::vector<std::string> tasks, runs, delegations, humanInputs, approvals, attachments, definitions, sessions;
  std::map<std::string, std::string> terminalOfRun;
};

// Each run's kept terminal, made up from its position.
std::string terminalOf(std::size_t k) {
  std::string digits = std::to_string(k);
  return std::string(32 - digits.size(), 'c') + digits;
}

class MixedCalls {
 public:
  MixedCalls(std::uint64_t seed, Pools pools) : rng_(seed), p_(std::move(pools)) {
    for (std::size_t n = 0; n < 3; ++n) {
      p_.tasks.push_back(numberedId(900 + n));
      p_.runs.push_back(numberedId(950 + n));
      p_.delegations.push_back(numberedId(970 + n));
    }
  }

  // One call: its method and its params' members.
  std::pair<std::string, std::string> next() {
    const std::size_t kind = below(15);
    method_ = "k" + std::to_string(kind) + "-";
    switch (kind) {
      case 0: return taskSubmit();
      case 1: return {"task.cancel", member("task_id", pick(p_.tasks)) + R"(,"reason":"stop")"};
      case 2: return {"task.retry", member("task_id", pick(p_.tasks)) + "," + member("idempotency_key", key())};
      case 3: {
        const std::string run = pick(p_.runs);
        return {"run.reattach", member("run_id", run) + "," + member("zuza_session_id", terminal(run))};
      }
      case 4: {
        const std::string run = pick(p_.runs);
        static const std::vector<std::string> outcomes{"succeeded", "failed", "cancelled", "lost"};
        return {"run.complete", member("run_id", run) + "," + member("zuza_session_id", terminal(run)) + "," +
                                    member("outcome", pick(outcomes)) + R"(,"summary":"done")"};
      }
      case 5: return delegationSubmit();
      case 6: return bindChildren();
      case 7: return await();
      case 8:
        return {"delegation.cancel", member("delegation_id", pick(p_.delegations)) + R"(,"reason":"not needed",)" +
                                         member("idempotency_key", key())};
      case 9:
        return {"human_input.resolve", member("request_id", pick(p_.humanInputs)) + R"(,"run_generation":)" +
                                           generation() + "," + member("payload_digest", digest()) +
                                           R"(,"selected_option":"yes","actor":"operator")"};
      case 10:
        return {"approval.resolve", member("approval_id", pick(p_.approvals)) + "," +
                                        member("decision", below(2) ? "approved" : "denied") +
                                        R"(,"actor":"operator",)" + member("nonce", digest()) +
                                        R"(,"run_generation":)" + generation() + "," +
                                        member("payload_digest", digest())};
      case 11: return workflowStart();
      case 12: return orchestrationCall();
      case 13: return {"delegation.list", ""};
      default: return malformed();
    }
  }

 private:
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  const std::string& pick(const std::vector<std::string>& from) { return from[below(from.size())]; }
  static std::string member(std::string_view key, std::string_view value) {
    return "\"" + std::string(key) + "\":\"" + std::string(value) + "\"";
  }
  // Mostly keys of the method's own, which replay; some shared by every
  // method, which conflict.
  std::string key() {
    return below(4) == 0 ? "m" + std::to_string(below(4)) : method_ + std::to_string(below(6));
  }
  std::string generation() { return below(5) == 0 ? "2" : "1"; }
  std::string digest() { return std::string(64, "0af"[below(3)]); }
  std::string terminal(const std::string& run) {
    const auto kept = p_.terminalOfRun.find(run);
    return kept != p_.terminalOfRun.end() && below(6) != 0 ? kept->second : terminalOf(99);
  }

  std::pair<std::string, std::string> taskSubmit() {
    const std::string k = key();
    const std::size_t n = 900 + below(3);
    // The run a first submission of this key makes, for later calls.
    const std::string run = nameBasedUuid(k, divida::kNsRun);
    p_.runs.push_back(run);
    p_.terminalOfRun.emplace(run, terminalOf(n));
    return {"task.submit",
            member("idempotency_key", k) + R"(,"task":{"id":")" + numberedId(n) +
                R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
                R"("kind":"shared_project","root_path":"/w","generation":1},"title":"t","workspace_id":")" +
                numberedId(1000 + n) +
                R"(","request":"r","computer":{"kind":"local"},"standing_spec_generation":1,"created_at_ms":1,)"
                R"("timeout_seconds":60},)" +
                member("zuza_session_id", terminalOf(n))};
  }

  // A quorum of up to `members`, or sometimes none at all.
  std::string joinPolicy(std::size_t members = 2) {
    switch (below(4)) {
      case 0: return R"("join_policy":"any")";
      case 1: return R"("join_policy":"quorum","quorum_required":)" + std::to_string(below(members + 1));
      case 2: return R"("join_policy":"fire_and_forget")";
      default: return R"("join_policy":"all")";
    }
  }

  std::pair<std::string, std::string> delegationSubmit() {
    const t::detail::Ids ids{};
    const std::string k = key();
    p_.delegations.push_back(nameBasedUuid(k, divida::kNsDelegation));
    static const std::vector<std::string> policies{"cancel", "detach", "finish"};
    std::string params = member("source_room_id", ids.sourceRoom) + "," + member("source_thread_id", ids.sourceThread) +
                         "," + member("destination_room_id", ids.destinationRoom) + "," +
                         member("destination_agent_id", ids.agentDestination) + "," +
                         member("parent_run_id", below(4) ? t::waitingParentRunId() : pick(p_.runs)) +
                         R"(,"parent_run_generation":)" + generation() +
                         R"(,"context":{"objective":"o","digest":")" + digest() + R"("},)" + joinPolicy() + "," +
                         member("cancellation_policy", pick(policies)) + "," + member("idempotency_key", k);
    if (below(4) == 0) params += R"(,"deadline_ms":)" + std::to_string(below(2) ? 1 : 4102444800000);
    return {"delegation.submit", params};
  }

  std::pair<std::string, std::string> bindChildren() {
    // Mostly a delegation's own child, sometimes any task and run.
    const std::size_t k = below(3);
    const bool own = below(3) != 0;
    const std::string task = own ? t::memberChildTaskId(k) : pick(p_.tasks);
    const std::string run = own ? t::memberChildRunId(k) : pick(p_.runs);
    const std::string delegation = below(4) ? t::memberDelegationId(k) : pick(p_.delegations);
    return {"delegation.bind_children", member("delegation_id", delegation) + R"(,"child_task_ids":[")" + task +
                                            R"("],"child_run_ids":[")" + run + R"("],)" +
                                            member("idempotency_key", key())};
  }

  std::pair<std::string, std::string> await() {
    // Mostly the parent's own delegations, each once, sometimes any.
    std::string list;
    std::size_t count = 0;
    const std::size_t first = below(3);
    for (std::size_t k = first; k < 3; k += 1 + below(2), ++count) {
      list += (count == 0 ? "\"" : ",\"") + (below(6) ? t::memberDelegationId(k) : pick(p_.delegations)) + "\"";
    }
    return {"delegation.await", member("parent_run_id", below(4) ? t::waitingParentRunId() : pick(p_.runs)) +
                                    R"(,"parent_run_generation":)" + generation() + R"(,"delegation_ids":[)" + list +
                                    "]," + joinPolicy(count) + "," + member("idempotency_key", key())};
  }

  std::pair<std::string, std::string> workflowStart() {
    std::string params = member("idempotency_key", key()) + ",";
    if (below(2)) {
      params += member("attachment_id", pick(p_.attachments)) + R"(,"attachment_revision":)" + generation();
    } else {
      params += member("definition_id", pick(p_.definitions)) + R"(,"definition_revision":1,)" +
                member("run_id", numberedId(980 + below(3)));
    }
    if (below(2)) params += R"(,"input_json":"{\"v\":1}")";
    return {"workflow.start", params};
  }

  // An orchestration call from a stored run and session: without an agent
  // behind the session, most are refused by the call's checks.
  std::pair<std::string, std::string> orchestrationCall() {
    return {"runtime.orchestration.call",
            R"("call":{"report_checkpoint":{"summary":"s","idempotency_key":")" + key() +
                R"("}},"fence":{"run_id":")" + pick(p_.runs) + R"(","run_generation":1,"runtime_session_id":")" +
                pick(p_.sessions) + R"(","process_instance_id":")" + numberedId(990) +
                R"(","execution_source_id":null,"execution_epoch":null,"execution_binding_digest":null})"};
  }

  std::pair<std::string, std::string> malformed() {
    static const std::vector<std::string> methods{"delegation.submit", "delegation.await", "task.cancel",
                                                  "human_input.resolve", "workflow.start", "run.complete"};
    static const std::vector<std::string> members{R"("idempotency_key":5)", R"("task_id":"x")",
                                                  R"("delegation_ids":[],"idempotency_key":"")", R"("run_id":null)"};
    return {pick(methods), pick(members)};
  }

  std::mt19937_64 rng_;
  Pools p_;
  std::string method_;  // the prefix of the method's own keys
};

class MixedCallsE2eTest : public DaemonE2eTest {
 protected:
  // The store of a working parent run with three offered delegations (one
  // of each cancellation policy) whose child runs work in kept terminals,
  // beside a proposal waiting for approval, an answered question and a
  // running workflow; the pools name its records.
  Pools writeStore() {
    using divida::CancellationPolicy;
    divida::StateDocument d = t::awaitingParentState(
        {3, divida::JoinPolicy::All, 0,
         {CancellationPolicy::Cancel, CancellationPolicy::Detach, CancellationPolicy::Finish}});
    Pools pools;
    for (std::size_t k = 0; k < d.runs.size(); ++k) {
      d.runs[k].zuzaSessionId = terminalOf(k);
      pools.runs.push_back(d.runs[k].id);
      pools.terminalOfRun.emplace(d.runs[k].id, terminalOf(k));
    }
    for (const auto& r : d.tasks) pools.tasks.push_back(r.id);
    for (const auto& r : d.delegations) pools.delegations.push_back(r.id);
    for (const auto& r : d.humanInputRequests) pools.humanInputs.push_back(r.id);
    for (const auto& r : d.approvals) pools.approvals.push_back(r.id);
    for (const auto& r : d.workflowAttachments) pools.attachments.push_back(r.id);
    for (const auto& r : d.workflowDefinitions) pools.definitions.push_back(r.id);
    for (const auto& r : d.runtimeSessions) pools.sessions.push_back(r.id);
    pools.humanInputs.push_back(numberedId(960));
    pools.approvals.push_back(numberedId(961));

    const auto built = buildDocumentStore(dir().string(), kInstallationId, t::documentText(d));
    EXPECT_TRUE(built) << built.error();
    return pools;
  }

  std::filesystem::path dir() const { return root() / "s"; }
  LiveDaemon start() const { return LiveDaemon(liveDaemonOptions(serveArgs(dir().string()), root() / "s.stderr")); }
};

TEST_F(MixedCallsE2eTest, EveryStoreLeftByMixedCallsLoadsAgain) {
  const std::uint64_t seed = envNumber("ORVEX_MIXED_CALLS_SEED", std::random_device{}());
  const auto rounds = static_cast<int>(envNumber("ORVEX_MIXED_CALLS_ROUNDS", kDefaultRounds));
  std::cout << "mixed calls seed " << seed << " (ORVEX_MIXED_CALLS_SEED=" << seed << " replays it)\n";
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  MixedCalls calls(seed, writeStore());
  ASSERT_FALSE(HasFailure());
  std::mt19937_64 stops(seed ^ 0x5eedULL);
  std::size_t accepted = 0;

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LiveDaemon daemon = start();
    ASSERT_TRUE(daemon.started());
    // It loaded the store: it serves.
    ASSERT_EQ(daemon.call("status.get").errorCode(), "ok") << daemon.stderrText();
    for (std::size_t n = 0; n < kCallsPerBatch; ++n) {
      const auto [method, params] = calls.next();
      const Line answer = daemon.call(method, params);
      accepted += answer.errorCode() == "ok" ? 1 : 0;
      // Answered, as a result or an error; a fault (no answer) fails the test.
      ASSERT_FALSE(answer.text.empty()) << method << " " << params << "\n" << daemon.stderrText();
    }
    const bool killed = stops() % 2 == 0;
    if (killed) {
      daemon.kill();
      daemon.finish();
    } else {
      ASSERT_EQ(daemon.finish(), 0) << daemon.stderrText();
    }
    expectValidStore(dir(), kInstallationId, killed);
    ASSERT_FALSE(HasFailure());
  }
  std::cout << accepted << " of " << rounds * kCallsPerBatch << " calls accepted\n";
  LiveDaemon last = start();
  ASSERT_TRUE(last.started());
  EXPECT_EQ(last.call("status.get").errorCode(), "ok") << last.stderrText();
  EXPECT_EQ(last.finish(), 0) << last.stderrText();
}

}  // namespace
}  // namespace orvex::e2e
