// The drivers of one pool entry over a real store and real agents (the
// scripted SDK agent of tests/peers and shell-script agents): the handshake
// with the capability snapshot it records, opening a session, both ways of
// restoring one, a turn and the wait for its reply, and the guards that
// refuse before anything is sent.
#include "divida/runtime/acp_drivers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "divida/state/testing/store_fixture.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/scheduler.h"
#include "divida/runs/testing/seeded_records.h"
#include "divida/runtime/testing/acp_test_support.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_lookups.h"
#include "tests/support/build_paths.h"

namespace orvex::divida {
namespace {

namespace fs = std::filesystem;

// Registered as a global gtest environment, so it is in place before any test runs; the pointer is
// kept only so that the registration happens during static initialization.
[[maybe_unused]] auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

// The peers directory holds the scripted SDK agent; its path also serves as the cwd when SDK
// sessions are opened.
const fs::path kPeers = fs::path(orvex::e2e::sourcePath("tests/peers"));
// Fixed clock passed as nowMs; later steps in a test use kNow + 1 and kNow + 2 so each publish
// carries a distinct time.
constexpr std::int64_t kNow = 1'000;

using testing::idOf;

// A shell agent that answers each request method it is given with the
// lines given for it (request ids are 1, 2, 3 ... in the order sent).
std::string scriptAgent(const std::vector<std::pair<std::string, std::string>>& answers) {
  // Each request reaches the script as one line, and a case arm matches it by its quoted
  // "method":"…" substring. A line that matches no arm prints nothing, so that request is never
  // answered.
  std::string script = "while IFS= read -r line; do case \"$line\" in ";
  for (const auto& [method, lines] : answers) {
    // For {"initialize", X} the arm reads *'"method":"initialize"'*) printf '%s\n' X ;; so X must
    // already be shell-quoted words. printf repeats its format for each argument, so each word
    // becomes one output line; the load test relies on this to send a replayed update and then the
    // reply.
    script += "*'\"method\":\"" + method + "\"'*) printf '%s\\n' " + lines + " ;; ";
  }
  return script + "esac; done";
}

// Single-quoted for the shell, with result inserted as raw JSON text; for example reply(2, "{}")
// gives '{"jsonrpc":"2.0","id":2,"result":{}}', so result must not contain a single quote.
std::string reply(int id, const std::string& result) {
  return "'{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + result + "}'";
}

// Advertises loadSession as a boolean and no resume, which sends restoreAgentSession down the load
// path; close is offered as an object.
const std::string kInitV1Load =
    reply(1, R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"close":{}}}})");
// Advertises sessionCapabilities.resume as an object (only an object counts as offered), which
// sends restoreAgentSession down the resume path.
const std::string kInitV1Resume =
    reply(1, R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"resume":{},"close":{}}}})");

class Drivers : public ::testing::Test {
 protected:
  // Seeds one task with one run in Starting, mirrors that run onto the entry, and stores a
  // matching runtime session record in Starting, created and updated at 500. Later checks rely on
  // that time staying 500 until a driver publishes with nowMs.
  Drivers() {
    DurableState& s = state();
    testing::seedTaskAndRun(s, {idOf(1), idOf(3), idOf(2), idOf(4), RunState::Starting, 0});
    const Task& task = s.tasks[0];
    const divida::Run& run = s.runs[0];

    entry.io = &f.io;
    entry.taskId = task.id;
    entry.session.runId = run.id;
    entry.session.runGeneration = 1;
    entry.session.runtimeSessionId = idOf(10);
    entry.session.processInstanceId = idOf(11);
    entry.backendId = "test-agent";
    entry.executableVersion = "unreported";
    entry.policyDigest = std::string(64, 'd');
    entry.launchDigest = std::string(64, 'a');
    entry.terminalMode = TerminalMode::AgentReported;

    RuntimeSession intent;
    intent.id = entry.session.runtimeSessionId;
    intent.runId = run.id;
    intent.runGeneration = 1;
    intent.processInstanceId = entry.session.processInstanceId;
    intent.backendId = entry.backendId;
    // The record's pool key digest is the entry's launch digest, so the record and the entry
    // describe the same launch.
    intent.poolKeyDigest = entry.launchDigest;
    intent.terminalMode = TerminalMode::AgentReported;
    intent.createdAtMs = intent.updatedAtMs = 500;
    // EXPECT rather than ASSERT: a failed seed is reported, but the constructor still finishes.
    EXPECT_TRUE(setRuntimeSessionState(s, intent));
  }
  // Drops the agent client in the destructor body, before any member is destroyed, while f's io
  // that the client was spawned with is still alive.
  ~Drivers() override { entry.client.reset(); }

  void spawnSdkAgent() {
    // An empty reason means the SDK agent can be launched; otherwise the test fails and reports
    // that reason.
    ASSERT_EQ(testing::sdkAgentUnavailable(kPeers), "");
    auto spawned = spawnProcessClient(f.io, testing::sdkAgentLaunch(kPeers));
    ASSERT_TRUE(spawned.has_value());
    entry.client = std::move(*spawned);
  }
  void spawnScriptAgent(const std::vector<std::pair<std::string, std::string>>& answers) {
    // Replaces any earlier client, so each case of a loop gets a fresh agent whose request ids
    // start again at 1.
    entry.client = testing::spawnShellAgent(f.io, scriptAgent(answers));
  }

  // The SDK agent initialized with an open session.
  void openSdkSession() {
    spawnSdkAgent();
    ASSERT_TRUE(initializeAgent(entry, state(), 1));
    ASSERT_TRUE(openAgentSession(entry, state(), scheduler, kPeers.string(), std::nullopt, std::nullopt, kNow));
  }

  DurableState& state() { return *f.state; }
  const divida::Run& run() { return state().runs[0]; }
  // Finds the record by idOf(10), the id written in the constructor; the lookup is dereferenced
  // directly, so tests that clear runtimeSessions must not call this afterwards.
  const RuntimeSession& record() { return state().runtimeSessions[*findIndex<RuntimeSession>(state(), idOf(10))]; }

  testing::StoreFixture f;
  Scheduler scheduler;
  AgentPoolEntry entry;
};

// One full pass through handshake, session open, prompt and wait, checking what the entry, the
// client and the stored record show after each step.
TEST_F(Drivers, HandshakeSessionAndATurnWithTheSdkAgent) {
  spawnSdkAgent();
  auto snapshot = initializeAgent(entry, state(), 1);
  ASSERT_TRUE(snapshot) << errorName(snapshot.error());
  EXPECT_EQ(snapshot->protocolVersion, 1);
  EXPECT_TRUE(snapshot->sessions);
  // The SDK agent advertises neither loadSession nor resume, so the snapshot cannot restore
  // sessions.
  EXPECT_FALSE(snapshot->supportsResume);  // neither load nor resume offered
  EXPECT_TRUE(snapshot->supportsClose);
  EXPECT_TRUE(snapshot->structuredMessages && snapshot->plans && snapshot->tools && snapshot->permissions &&
              snapshot->usage && snapshot->cancellation);
  EXPECT_EQ(snapshot->terminalMode, TerminalMode::AgentReported);
  EXPECT_EQ(snapshot->credentialScope, CredentialScope::Process);
  EXPECT_EQ(snapshot->executableVersion, "unreported");
  EXPECT_FALSE(snapshot->orchestrationManifest.has_value());
  EXPECT_TRUE(entry.initialized);
  EXPECT_EQ(entry.negotiatedProtocolVersion, std::uint8_t{1});
  // Published in starting, at the record's own time.
  EXPECT_EQ(record().state, RuntimeSessionState::Starting);
  EXPECT_EQ(record().negotiatedProtocolVersion, std::uint8_t{1});
  EXPECT_EQ(record().capabilitySnapshot, *snapshot);
  // initializeAgent takes no clock, so the record keeps the constructor's 500.
  EXPECT_EQ(record().updatedAtMs, 500);

  ASSERT_TRUE(openAgentSession(entry, state(), scheduler, kPeers.string(), std::nullopt, std::nullopt, kNow));
  EXPECT_EQ(entry.boundBackendSessionId, "sdk-session-1");
  EXPECT_EQ(record().state, RuntimeSessionState::Ready);
  EXPECT_EQ(record().backendSessionId, "sdk-session-1");
  ASSERT_EQ(entry.client->sessions.size(), 1u);
  EXPECT_TRUE(entry.client->sessions[0].observations.empty());  // the pump took the session's readiness

  auto prompt = promptAgentSession(entry, state(), scheduler, "say:hi", kNow + 1);
  ASSERT_TRUE(prompt) << errorName(prompt.error());
  EXPECT_TRUE(entry.promptInFlight);
  EXPECT_EQ(entry.promptRequestId, *prompt);
  EXPECT_EQ(record().state, RuntimeSessionState::Running);
  EXPECT_EQ(run().state, RunState::Working);
  // A second prompt while the first is still open is refused with RuntimeSessionBusy, and nothing
  // is sent.
  EXPECT_EQ(promptAgentSession(entry, state(), scheduler, "say:again", kNow + 2).error(), Error::RuntimeSessionBusy);

  ASSERT_TRUE(awaitOpenPrompt(entry));
  EXPECT_FALSE(entry.promptInFlight);
  EXPECT_EQ(entry.promptRequestId, 0);
  EXPECT_EQ(entry.client->sessions[0].state, RuntimeSessionState::Idle);
  EXPECT_TRUE(awaitOpenPrompt(entry));  // nothing open: at once
}

// The SDK agent answers the prompt text "error" with an error reply. The wait reports
// AcpRequestRejected and closes the prompt, and the client is not marked lost: a rejected reply
// does not end the agent.
TEST_F(Drivers, PromptAnsweredWithAnErrorIsRejectedAndNoLongerOpen) {
  openSdkSession();
  ASSERT_TRUE(promptAgentSession(entry, state(), scheduler, "error", kNow + 1));
  EXPECT_EQ(awaitOpenPrompt(entry).error(), Error::AcpRequestRejected);
  EXPECT_FALSE(entry.promptInFlight);
  EXPECT_FALSE(entry.client->lost);
}

// Once the process has been terminated, sending fails and the drivers move both the run and the
// runtime session to Lost.
TEST_F(Drivers, PromptThatCannotBeSentLosesTheRun) {
  openSdkSession();
  ASSERT_TRUE(terminateProcessClient(*entry.client));
  EXPECT_FALSE(promptAgentSession(entry, state(), scheduler, "say:hi", kNow + 1));
  EXPECT_FALSE(entry.promptInFlight);
  EXPECT_EQ(run().state, RunState::Lost);
  EXPECT_EQ(record().state, RuntimeSessionState::Lost);
}

// Refusals made before anything is written or sent.
TEST_F(Drivers, GuardsRefuseBeforeAnyRequest) {
  // A tool server config used only to provoke the manifest guard; the default snapshot set by the
  // initialized shape carries no orchestration manifest.
  const std::optional<OrchestrationMcpConfig> mcp =
      OrchestrationMcpConfig{"/usr/bin/orvex-mcp", "/tmp/socket", std::string(64, 'c'), "/tmp/token"};
  struct Case {
    std::string name;
    std::function<void(AgentPoolEntry&)> shape;
    std::function<Result<void>(AgentPoolEntry&)> call;
    Error expected;
  };
  // Factory returning a call that carries the given mcp config; restore and prompt below follow
  // the same pattern.
  auto open = [this](const std::optional<OrchestrationMcpConfig>& with) {
    return [this, with](AgentPoolEntry& e) {
      return openAgentSession(e, state(), scheduler, "/w", with, std::nullopt, kNow);
    };
  };
  auto restore = [this](std::string id) {
    return [this, id](AgentPoolEntry& e) {
      return restoreAgentSession(e, state(), scheduler, id, "/w", std::nullopt, kNow);
    };
  };
  // Adapts the prompt's Result<std::int64_t> to the Result<void> that the case table expects.
  auto prompt = [this](AgentPoolEntry& e) -> Result<void> {
    auto sent = promptAgentSession(e, state(), scheduler, "p", kNow);
    return sent ? Result<void>{} : fail(sent.error());
  };
  auto bound = [](AgentPoolEntry& e) { e.boundBackendSessionId = "s"; };
  auto initialized = [](AgentPoolEntry& e) {
    e.initialized = true;
    e.capabilitySnapshot = CapabilitySnapshot{};
  };
  auto none = [](AgentPoolEntry&) {};
  // The expected errors pin the order of the guards. "open bound" and "restore bound" fail as
  // SessionAlreadyBound on an uninitialized entry, and "restore unsafe id" fails on the id's
  // leading space before the initialization check. A parked or unparking entry is refused before
  // anything else, and an unbound one fails as RuntimeSessionMissing.
  const std::vector<Case> cases = {
      {"open bound", bound, open(std::nullopt), Error::SessionAlreadyBound},
      {"open uninitialized", none, open(std::nullopt), Error::RuntimeNotInitialized},
      {"open with a tool server but no manifest", initialized, open(mcp), Error::OrchestrationManifestNotNegotiated},
      {"restore bound", bound, restore("s"), Error::SessionAlreadyBound},
      {"restore unsafe id", none, restore(" s"), Error::UnsafeBackendSessionId},
      {"restore uninitialized", none, restore("s"), Error::RuntimeNotInitialized},
      {"prompt parked",
       [&](AgentPoolEntry& e) {
         bound(e);
         e.delegationParked = true;
       },
       prompt, Error::RuntimeSessionParked},
      {"prompt unparking",
       [&](AgentPoolEntry& e) {
         bound(e);
         e.delegationUnparking = true;
       },
       prompt, Error::RuntimeSessionParked},
      {"prompt unbound", none, prompt, Error::RuntimeSessionMissing},
  };
  // The store's snapshot version is taken before the cases; finding it unchanged afterwards shows
  // that no refusal wrote anything.
  const std::uint64_t version = state().snapshotVersion;
  for (const Case& c : cases) {
    // Each case gets a fresh probe that has no client, so a guard that failed to refuse would have
    // no agent to talk to.
    AgentPoolEntry probe;
    probe.session.runId = entry.session.runId;
    probe.session.runGeneration = entry.session.runGeneration;
    probe.session.runtimeSessionId = entry.session.runtimeSessionId;
    c.shape(probe);
    auto result = c.call(probe);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(errorName(result.error()), errorName(c.expected)) << c.name;
  }
  EXPECT_EQ(state().snapshotVersion, version);
  EXPECT_EQ(record().state, RuntimeSessionState::Starting);
}

// Only Ready, RequiresAction and Idle let a turn begin. Each pass overwrites the stored state, so
// the Running left by a quiet case does not carry into the next one.
TEST_F(Drivers, TurnBeginsOnlyFromAQuietSession) {
  using enum RuntimeSessionState;
  // The context is built once, before the loop; beginRuntimeTurn reads the record's current state
  // through it on each call.
  const RuntimeSessionContext context = runtimeSessionContextOf(entry, state());
  for (RuntimeSessionState stored : {Ready, RequiresAction, Idle, Starting, Running, Cancelling, Closing}) {
    SCOPED_TRACE(static_cast<int>(stored));
    state().runtimeSessions[0].state = stored;
    const bool quiet = stored == Ready || stored == RequiresAction || stored == Idle;
    auto begun = beginRuntimeTurn(context, kNow);
    if (quiet) {
      EXPECT_TRUE(begun);
      EXPECT_EQ(record().state, Running);
      EXPECT_EQ(run().state, RunState::Working);
    } else {
      EXPECT_EQ(begun.error(), Error::RuntimeSessionBusy);
    }
  }
  // With no runtime session record, beginning a turn fails as RuntimeIntentMissing instead of
  // busy.
  state().runtimeSessions.clear();
  EXPECT_EQ(beginRuntimeTurn(context, kNow).error(), Error::RuntimeIntentMissing);
}

// A non-empty authMethods array makes the agent count as needing authentication, and an error
// reply is rejected. In both cases the entry stays uninitialized and no snapshot is stored on the
// record.
TEST_F(Drivers, InitializeRefusals) {
  struct Case {
    std::string name;
    std::string answer;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"authentication asked for", reply(1, R"({"protocolVersion":1,"authMethods":[{"id":"login","name":"Log in"}]})"),
       Error::AcpAuthenticationRequired},
      {"error reply", R"('{"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"no"}}')",
       Error::AcpRequestRejected},
  };
  for (const Case& c : cases) {
    spawnScriptAgent({{"initialize", c.answer}});
    auto initialized = initializeAgent(entry, state(), 1);
    ASSERT_FALSE(initialized) << c.name;
    EXPECT_EQ(errorName(initialized.error()), errorName(c.expected)) << c.name;
    EXPECT_FALSE(entry.initialized) << c.name;
    EXPECT_FALSE(record().capabilitySnapshot.has_value()) << c.name;
  }

  // Without a record to publish to, even a good initialize answer fails with RuntimeIntentMissing.
  state().runtimeSessions.clear();
  spawnScriptAgent({{"initialize", kInitV1Resume}});
  EXPECT_EQ(initializeAgent(entry, state(), 1).error(), Error::RuntimeIntentMissing);
}

// With resume offered, the earlier backend id is kept and bound as it is, and the one client
// session carries that id.
TEST_F(Drivers, RestoreResumesWhenTheAgentOffersResume) {
  spawnScriptAgent({{"initialize", kInitV1Resume}, {"session/resume", reply(2, "{}")}});
  ASSERT_TRUE(initializeAgent(entry, state(), 1));
  EXPECT_TRUE(entry.capabilitySnapshot->supportsResume);
  ASSERT_TRUE(restoreAgentSession(entry, state(), scheduler, "earlier-1", "/w", std::nullopt, kNow));
  EXPECT_EQ(entry.boundBackendSessionId, "earlier-1");
  EXPECT_EQ(record().state, RuntimeSessionState::Ready);
  EXPECT_EQ(record().backendSessionId, "earlier-1");
  ASSERT_EQ(entry.client->sessions.size(), 1u);
  EXPECT_EQ(entry.client->sessions[0].backendSessionId, "earlier-1");
}

// Load replays history, which must not reach the state: the loaded session
// is dropped and a fresh one opened in its place.
TEST_F(Drivers, RestoreByLoadDiscardsTheReplayAndOpensAFreshSession) {
  // A session/update notification for earlier-1, sent before the load reply; printf emits it as
  // its own line. The test then asserts that it produced no runtime message.
  const std::string replayed =
      R"('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"earlier-1","update":)"
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old"}}}}')";
  // Request ids follow the order sent: initialize 1, session/load 2, session/new 3.
  spawnScriptAgent({{"initialize", kInitV1Load},
                    {"session/load", replayed + " " + reply(2, "{}")},
                    {"session/new", reply(3, R"({"sessionId":"fresh-1"})")}});
  ASSERT_TRUE(initializeAgent(entry, state(), 1));
  ASSERT_TRUE(restoreAgentSession(entry, state(), scheduler, "earlier-1", "/w", std::nullopt, kNow));
  EXPECT_EQ(entry.boundBackendSessionId, "fresh-1");
  EXPECT_EQ(record().backendSessionId, "fresh-1");
  EXPECT_EQ(record().state, RuntimeSessionState::Ready);
  ASSERT_EQ(entry.client->sessions.size(), 1u);
  EXPECT_EQ(entry.client->sessions[0].backendSessionId, "fresh-1");
  EXPECT_TRUE(state().runtimeMessages.empty());
}

// The agent hands out the loaded id again as the fresh session's id. The driver refuses with
// ReplaySessionIdentityReused, terminates the client, leaves nothing bound, and moves the run and
// the record to Lost.
TEST_F(Drivers, LoadedSessionIdHandedOutAgainEndsTheAgent) {
  spawnScriptAgent({{"initialize", kInitV1Load},
                    {"session/load", reply(2, "{}")},
                    {"session/new", reply(3, R"({"sessionId":"earlier-1"})")}});
  ASSERT_TRUE(initializeAgent(entry, state(), 1));
  EXPECT_EQ(restoreAgentSession(entry, state(), scheduler, "earlier-1", "/w", std::nullopt, kNow).error(),
            Error::ReplaySessionIdentityReused);
  EXPECT_TRUE(entry.client->terminated);
  EXPECT_FALSE(entry.boundBackendSessionId.has_value());
  EXPECT_EQ(run().state, RunState::Lost);
  EXPECT_EQ(record().state, RuntimeSessionState::Lost);
}

}  // namespace
}  // namespace orvex::divida
