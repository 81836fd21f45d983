// runtime.acp.start and runtime.acp.close through the dispatcher, with the
// scripted SDK agent (tests/peers/sdk-agent.mjs) as the coding agent: a
// start that launches, initializes, opens a session and sends the first
// prompt; its repeat; the close of a succeeded run that leaves the process
// idle in the pool and its reuse by the next start; the decoding rules of
// both params records and the wire codes of the refusals, none of which
// changes the state.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/records/record_writer.h"
#include "common/uuid.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/base/ids.h"
#include "divida/daemon/runtime_config.h"
#include "divida/runs/run_transition.h"
#include "divida/runtime/acp_drivers.h"
#include "divida/runtime/testing/acp_test_support.h"
#include "divida/runtime/agent_pool.h"
#include "divida/runtime/observation_pump.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/records/usage/credential_binding_records.h"
#include "divida/state/state_lookups.h"
#include "tests/support/build_paths.h"

namespace orvex::divida {
namespace {

namespace fs = std::filesystem;

using testing::kProtocol;
const fs::path kPeers = fs::path(orvex::e2e::sourcePath("tests/peers"));

using testing::canonicalId;

[[maybe_unused]] auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

using testing::idOf;
std::string runOf(std::size_t task) { return testing::submittedRunId(task); }
std::string sessionOf(std::size_t task) { return idOf(300 + task); }
std::string processOf(std::size_t task) { return idOf(400 + task); }

std::string jsonText(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.quoted(text);
  return out;
}

// The binding of the run of task n, linked to runtime session sessionOf(n).
CredentialBinding bindingFor(std::size_t task) { return testing::submittedRunBinding(task, sessionOf(task)); }

// The params of a start for task n; `extra` members are appended, and a
// member named in `without` is left out.
struct StartArgs {
  std::size_t task = 1;
  std::string prompt = "say:hello";
  std::string extra;

  static StartArgs ofTask(std::size_t n) {
    StartArgs args;
    args.task = n;
    return args;
  }
  static StartArgs withExtra(std::string members) {
    StartArgs args;
    args.extra = std::move(members);
    return args;
  }
  static StartArgs withPrompt(std::string text) {
    StartArgs args;
    args.prompt = std::move(text);
    return args;
  }

  std::string json(const std::string& cwd) const {
    return "{" + std::string(kProtocol) + R"(,"run_id":")" + runOf(task) + R"(","run_generation":1)" +
           R"(,"runtime_session_id":")" + sessionOf(task) + R"(","process_instance_id":")" + processOf(task) +
           R"(","cwd":)" + jsonText(cwd) + R"(,"initial_prompt":)" + jsonText(prompt) + R"(,"acp_protocol_version":1)" +
           extra + "}";
  }
};

class RuntimeAcp : public testing::DispatchTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::sdkAgentUnavailable(kPeers), "");
    executable = (kPeers / "sdk-agent.mjs").string();
    context.acpExecutable = executable;
    context.acpBackend = "fake-acp";
    context.defaultPolicy = defaultPolicyProfile(executable);
    context.defaultPolicyDigest = policyDigest(context.defaultPolicy);
    context.environment = {testing::pathEnvironment()};
    context.agentPool = std::make_shared<AgentPool>();
  }
  // The agents belong to this thread; end them before the store goes.
  void TearDown() override { context.agentPool.reset(); }

  // Task n submitted under key "k<n>", its run bound to a credential.
  void submitAndBind(std::size_t n) {
    auto submitted = call("task.submit", "{" + std::string(kProtocol) + R"(,"idempotency_key":"k)" + std::to_string(n) +
                                             R"(","task":)" + testing::submittedTaskJson(n) + "}");
    ASSERT_EQ(errorCodeOf(submitted), "ok") << last;
    auto bound = call("credential_binding.apply",
                      "{" + std::string(kProtocol) + R"(,"idempotency_key":"b)" + std::to_string(n) + R"(","record":)" +
                          records::toJson(bindingFor(n), records::AbsentKeys::Omitted) + "}");
    ASSERT_EQ(errorCodeOf(bound), "ok") << last;
  }

  json::Value start(const StartArgs& args) { return call("runtime.acp.start", args.json(kPeers.string())); }
  json::Value close(std::size_t n, std::uint64_t generation = 1, const std::string& runId = "") {
    return call("runtime.acp.close", "{" + std::string(kProtocol) + R"(,"run_id":")" +
                                         (runId.empty() ? runOf(n) : runId) + R"(","run_generation":)" +
                                         std::to_string(generation) + R"(,"runtime_session_id":")" + sessionOf(n) +
                                         "\"}");
  }

  AgentPoolEntry* liveEntry(std::size_t n) { return findLivePoolEntry(*context.agentPool, sessionOf(n)); }

  // What the service tick does for an entry between requests: the open
  // prompt's reply taken and the agent's observations applied.
  void finishTurn(std::size_t n) {
    AgentPoolEntry* entry = liveEntry(n);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(awaitOpenPrompt(*entry));
    ASSERT_TRUE(pumpProcessClient(*entry, state(), context.scheduler, testing::kDispatchNowMs));
  }

  const divida::Run& run(std::size_t n) { return state().runs[*findIndex<divida::Run>(state(), runOf(n))]; }
  const RuntimeSession* session(std::size_t n) {
    const auto at = findIndex<RuntimeSession>(state(), sessionOf(n));
    return at ? &state().runtimeSessions[*at] : nullptr;
  }

  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* member = v.find(key);
    return member != nullptr && member->kind() == json::Value::Kind::String ? std::string(member->asString())
                                                                            : std::string();
  }
  static const json::Value& result(const json::Value& response) { return *response.find("result"); }

  std::string executable;
};

TEST_F(RuntimeAcp, StartLaunchesTheAgentOpensASessionAndSendsTheFirstPrompt) {
  submitAndBind(1);
  const auto started = start(StartArgs{});
  ASSERT_EQ(errorCodeOf(started), "ok") << last;
  const json::Value& runJson = *result(started).find("run");
  const json::Value& sessionJson = *result(started).find("session");
  EXPECT_EQ(text(runJson, "id"), runOf(1));
  EXPECT_EQ(text(runJson, "state"), "working");
  EXPECT_EQ(text(sessionJson, "id"), sessionOf(1));
  EXPECT_EQ(text(sessionJson, "state"), "running");
  EXPECT_EQ(text(sessionJson, "backend_id"), "fake-acp");
  EXPECT_EQ(text(sessionJson, "backend_session_id"), "sdk-session-1");
  EXPECT_EQ(text(sessionJson, "process_instance_id"), processOf(1));
  EXPECT_EQ(sessionJson.find("negotiated_protocol_version")->numberText(), "1");
  EXPECT_EQ(text(*sessionJson.find("capability_snapshot"), "executable_version"), "unreported");

  AgentPoolEntry* entry = liveEntry(1);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->promptInFlight);
  EXPECT_TRUE(entry->writable);  // workspace_access left out
  EXPECT_EQ(poolEntryCount(*context.agentPool), 1u);

  // The same start again: the same session, no second agent.
  const std::string first = json::serialize(sessionJson);
  const std::uint64_t version = state().snapshotVersion;
  const auto repeated = start(StartArgs{});
  ASSERT_EQ(errorCodeOf(repeated), "ok") << last;
  EXPECT_EQ(json::serialize(*result(repeated).find("session")), first);
  EXPECT_EQ(state().snapshotVersion, version);
  EXPECT_EQ(poolEntryCount(*context.agentPool), 1u);

  // The same session asked for with the other workspace access.
  EXPECT_EQ(errorCodeOf(start(StartArgs::withExtra(R"(,"workspace_access":"read_only")"))),
            codeFor(Error::RuntimeSessionConflict));
}

TEST_F(RuntimeAcp, CloseOfASucceededRunLeavesItsProcessIdleForTheNextStart) {
  submitAndBind(1);
  ASSERT_EQ(errorCodeOf(start(StartArgs{})), "ok") << last;
  AgentPoolEntry* first = liveEntry(1);
  ASSERT_NE(first, nullptr);

  // Closing while the run still works is refused and leaves the session.
  EXPECT_EQ(errorCodeOf(close(1)), codeFor(Error::RunNotTerminal));
  EXPECT_EQ(session(1)->state, RuntimeSessionState::Running);

  finishTurn(1);
  ASSERT_EQ(run(1).state, RunState::Succeeded);
  ASSERT_EQ(session(1)->state, RuntimeSessionState::Idle);

  const auto closed = close(1);
  ASSERT_EQ(errorCodeOf(closed), "ok") << last;
  EXPECT_EQ(text(*result(closed).find("session"), "state"), "closed");
  EXPECT_EQ(liveEntry(1), nullptr);
  ASSERT_EQ(poolEntryCount(*context.agentPool), 1u);
  EXPECT_TRUE(isIdleReusable(*first));
  EXPECT_TRUE(first->client->sessions.empty());

  // A repeated close answers the closed session and changes nothing.
  const std::uint64_t version = state().snapshotVersion;
  const auto again = close(1);
  ASSERT_EQ(errorCodeOf(again), "ok") << last;
  EXPECT_EQ(json::serialize(*result(again).find("session")), json::serialize(*result(closed).find("session")));
  EXPECT_EQ(state().snapshotVersion, version);

  // The next run of the same credential context gets the idle process.
  submitAndBind(2);
  const auto reused = start(StartArgs::ofTask(2));
  ASSERT_EQ(errorCodeOf(reused), "ok") << last;
  EXPECT_EQ(poolEntryCount(*context.agentPool), 1u);
  EXPECT_EQ(liveEntry(2), first);
  EXPECT_EQ(text(*result(reused).find("session"), "backend_session_id"), "sdk-session-2");
  EXPECT_EQ(session(2)->poolKeyDigest, session(1)->poolKeyDigest);
  finishTurn(2);
  EXPECT_EQ(run(2).state, RunState::Succeeded);
}

// A start and the first close each record one lifecycle diagnostic in the
// installation's own stream; repeats that change nothing record nothing.
TEST_F(RuntimeAcp, StartAndFirstCloseEachRecordOneLifecycleDiagnostic) {
  submitAndBind(1);
  ASSERT_EQ(errorCodeOf(start(StartArgs{})), "ok") << last;
  const auto& records = state().executionDiagnostics.records;
  ASSERT_EQ(records.size(), 1u);
  const ExecutionDiagnostic& started = records.front();
  EXPECT_EQ(started.kind, DiagnosticKind::RuntimeLifecycle);
  EXPECT_EQ(started.severity, DiagnosticSeverity::Info);
  EXPECT_EQ(started.source, DiagnosticSource::LocalRuntime);
  EXPECT_EQ(started.reason, DiagnosticReason::ProcessStarted);
  EXPECT_EQ(started.diagnosticFields, (std::vector<DiagnosticField>{{DiagnosticOperation::AcpStart},
                                                                    {DiagnosticProcessState::Active}}));
  EXPECT_EQ(started.sourceId, state().installationId);
  EXPECT_EQ(started.firstSourceSequence, 1u);
  EXPECT_EQ(started.correlation.runtimeSessionId, sessionOf(1));
  EXPECT_EQ(started.correlation.processInstanceId, processOf(1));
  EXPECT_EQ(started.correlation.coordinatorId, state().installationId);
  EXPECT_FALSE(started.correlation.executionSourceId);
  EXPECT_EQ(started.firstObservedAtMs, testing::kDispatchNowMs);

  ASSERT_EQ(errorCodeOf(start(StartArgs{})), "ok") << last;
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().occurrenceCount, 1u);

  finishTurn(1);
  ASSERT_EQ(errorCodeOf(close(1)), "ok") << last;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back().reason, DiagnosticReason::ProcessClosed);
  EXPECT_EQ(records.back().diagnosticFields, (std::vector<DiagnosticField>{{DiagnosticOperation::AcpClose},
                                                                           {DiagnosticProcessState::Closed}}));
  EXPECT_EQ(records.back().firstSourceSequence, 2u);
  ASSERT_EQ(errorCodeOf(close(1)), "ok") << last;
  EXPECT_EQ(records.size(), 2u);
}

// At most two processes stay idle: the close that would make a third
// releases the one idle longest, whatever its slot.
TEST_F(RuntimeAcp, AThirdIdleProcessReleasesTheLongestIdleOther) {
  std::vector<AgentPoolEntry*> entries;
  for (std::size_t n = 1; n <= 3; ++n) {
    submitAndBind(n);
    ASSERT_EQ(errorCodeOf(start(StartArgs::ofTask(n))), "ok") << last;
    entries.push_back(liveEntry(n));
  }
  ASSERT_EQ(poolEntryCount(*context.agentPool), 3u);
  for (std::size_t n = 1; n <= 3; ++n) finishTurn(n);

  // Task 2's process (slot 1) goes idle first, then task 1's (slot 0).
  for (std::size_t n : {2u, 1u, 3u}) {
    f.io.fixedWallClockMs = testing::kDispatchNowMs + static_cast<std::int64_t>(n == 2 ? 0 : n == 1 ? 1000 : 2000);
    ASSERT_EQ(errorCodeOf(close(n)), "ok") << last;
  }
  ASSERT_EQ(poolEntryCount(*context.agentPool), 2u);
  std::vector<const AgentPoolEntry*> kept;
  for (const auto& slot : context.agentPool->slots) {
    if (slot.entry) kept.push_back(slot.entry.get());
  }
  EXPECT_EQ(kept, (std::vector<const AgentPoolEntry*>{entries[0], entries[2]}));
  for (const AgentPoolEntry* entry : kept) EXPECT_TRUE(isIdleReusable(*entry));
}

TEST_F(RuntimeAcp, CloseRefusals) {
  submitAndBind(1);
  EXPECT_EQ(errorCodeOf(close(1)), codeFor(Error::RuntimeIntentMissing));
  ASSERT_EQ(errorCodeOf(start(StartArgs{})), "ok") << last;
  const std::uint64_t version = state().snapshotVersion;
  struct Case {
    std::string name;
    json::Value response;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"generation 0", close(1, 0), "runtime_failure"},
      {"upper-case run id", close(1, 1, "ABCDEF00-0000-4000-8000-000000000001"), "runtime_failure"},
      {"another generation", close(1, 2), codeFor(Error::RuntimeSessionConflict)},
      {"another run", close(1, 1, idOf(77)), codeFor(Error::RuntimeSessionConflict)},
      {"run still working", close(1), codeFor(Error::RunNotTerminal)},
      {"no protocol", call("runtime.acp.close", R"({"run_id":"x"})"), "invalid_parameters"},
      {"protocol major 2",
       call("runtime.acp.close", R"({"protocol_major":2,"protocol_minor":0,"run_id":")" + runOf(1) +
                                     R"(","run_generation":1,"runtime_session_id":")" + sessionOf(1) + "\"}"),
       "incompatible_protocol"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorCodeOf(c.response), c.code) << c.name;
  EXPECT_EQ(state().snapshotVersion, version);
  EXPECT_EQ(session(1)->state, RuntimeSessionState::Running);
}

// Decoding and the wire codes. A start for a task that was never submitted
// passes the decoder and stops at the run look-up ("not_found"), so every
// row that decodes is told apart from one that does not without an agent.
TEST_F(RuntimeAcp, StartParamsDecodeAndRefusalCodes) {
  const std::string unknown = "not_found";
  const std::string mcp =
      R"({"command":"/usr/bin/orvex-mcp","socket_path":"/tmp/s","capability":")" + std::string(64, 'a') + "\"";
  struct Case {
    std::string name;
    StartArgs args;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"orchestration_mcp object",
       StartArgs::withExtra(R"(,"orchestration_mcp":)" + mcp + R"(,"owner_control_token_path":"/t"})"),
       "invalid_parameters"},
      {"orchestration_mcp without token path", StartArgs::withExtra(R"(,"orchestration_mcp":)" + mcp + "}"),
       "invalid_parameters"},
      {"orchestration_mcp null", StartArgs::withExtra(R"(,"orchestration_mcp":null)"), unknown},
      {"workspace_access read_only", StartArgs::withExtra(R"(,"workspace_access":"read_only")"), unknown},
      {"workspace_access by index", StartArgs::withExtra(R"(,"workspace_access":1)"), unknown},
      {"workspace_access null", StartArgs::withExtra(R"(,"workspace_access":null)"), "invalid_parameters"},
      {"environment empty", StartArgs::withExtra(R"(,"environment":[])"), unknown},
      {"environment null", StartArgs::withExtra(R"(,"environment":null)"), "invalid_parameters"},
      {"environment text", StartArgs::withExtra(R"(,"environment":"PATH=/bin")"), "invalid_parameters"},
      {"resume id null", StartArgs::withExtra(R"(,"resume_backend_session_id":null)"), unknown},
      {"resume id with a trailing space", StartArgs::withExtra(R"(,"resume_backend_session_id":"s ")"),
       "runtime_failure"},
      {"acp version 3 (after the bounds, before the run)", StartArgs::withExtra(R"(,"acp_protocol_version":3)"),
       "runtime_failure"},
      {"acp version 256", StartArgs::withExtra(R"(,"acp_protocol_version":256)"), "invalid_parameters"},
      {"empty prompt", StartArgs::withPrompt(""), "invalid_parameters"},
      {"prompt with NUL", StartArgs::withPrompt(std::string("a\0b", 3)), "invalid_parameters"},
      {"unknown member ignored", StartArgs::withExtra(R"(,"colour":"blue")"), unknown},
  };
  for (const auto& c : cases) {
    // A repeated member is refused by the params parser: a row that gives
    // its own acp_protocol_version has the standard one taken out.
    std::string params = c.args.json(kPeers.string());
    if (c.args.extra.find("acp_protocol_version") != std::string::npos) {
      const std::string standard = R"(,"acp_protocol_version":1)";
      params.erase(params.find(standard), standard.size());
    }
    EXPECT_EQ(errorCodeOf(call("runtime.acp.start", params)), c.code) << c.name << ": " << last;
  }

  const std::string good = StartArgs{}.json(kPeers.string());
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::pair<std::string, std::string>> bounds = {
      {"relative cwd", replaced(jsonText(kPeers.string()), R"("peers")")},
      {"upper-case run id", replaced(runOf(1), "ABCDEF00-0000-4000-8000-000000000001")},
      {"generation 0", replaced(R"("run_generation":1)", R"("run_generation":0)")},
      {"protocol minor 2", replaced(R"("protocol_minor":1)", R"("protocol_minor":2)")},
  };
  for (const auto& [name, params] : bounds) {
    const std::string expected = name == "protocol minor 2" ? "incompatible_protocol" : "invalid_parameters";
    EXPECT_EQ(errorCodeOf(call("runtime.acp.start", params)), expected) << name;
  }
  EXPECT_TRUE(state().runtimeSessions.empty());
  EXPECT_EQ(poolEntryCount(*context.agentPool), 0u);
}

// The workspace access rows that decode: the default is writable, and both
// spellings of read-only pass a policy that allows no writes.
TEST_F(RuntimeAcp, WorkspaceAccessMeetsThePolicy) {
  submitAndBind(1);
  context.defaultPolicy.filesystemWrite = false;
  context.agentPool.reset();  // a start that passes the workspace check stops here
  const std::string denied = codeFor(Error::RuntimeWorkspaceWriteDenied);
  EXPECT_EQ(errorCodeOf(start(StartArgs{})), denied);
  EXPECT_EQ(errorCodeOf(start(StartArgs::withExtra(R"(,"workspace_access":"writable")"))), denied);
  EXPECT_EQ(errorCodeOf(start(StartArgs::withExtra(R"(,"workspace_access":"read_only")"))), "runtime_failure");
  EXPECT_EQ(errorCodeOf(start(StartArgs::withExtra(R"(,"workspace_access":1)"))), "runtime_failure");
  context.defaultPolicy.filesystemRead = false;
  EXPECT_EQ(errorCodeOf(start(StartArgs::withExtra(R"(,"workspace_access":1)"))), denied);
  EXPECT_EQ(run(1).state, RunState::Queued);
}

}  // namespace
}  // namespace orvex::divida
