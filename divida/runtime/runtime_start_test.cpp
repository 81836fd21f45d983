// The start and close handlers over a real store, with shell-script agents
// in a temporary directory: every refusal of a start in its order (none of
// which leaves a trace), the backend probe's refusal and the argument
// vector and prompt form of each backend, a startup failure that loses the
// run, and a close that cannot keep its process.
#include "divida/runtime/runtime_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "divida/daemon/daemon_context.h"
#include "divida/daemon/runtime_config.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/testing/seeded_records.h"
#include "divida/runtime/testing/acp_test_support.h"
#include "divida/runtime/agent_pool.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/usage/testing/run_binding.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {
namespace runtime_start_test {

[[maybe_unused]] auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

using testing::idOf;

const std::string kTaskId = idOf(1);
const std::string kRunId = idOf(3);
const std::string kSessionId = idOf(10);
const std::string kProcessId = idOf(11);
const std::string kBindingId = idOf(12);

// What the script agent does, and its reply to initialize.
struct AgentScript {
  int protocolVersion = 1;
  std::string whoami = "Logged in as dev";  // the kiro-cli login text
};

class StartHandler : public ::testing::Test {
 protected:
  StartHandler() {
    context.io = &f.io;
    context.state = f.state.get();
    context.environment = {testing::pathEnvironment()};
    context.agentPool = std::make_shared<AgentPool>();
    context.acpBackend = "script-acp";
    context.defaultPolicyDigest = policyDigest(context.defaultPolicy);

    DurableState& s = state();
    testing::seedTaskAndRun(s, {kTaskId, kRunId, idOf(2), idOf(4), RunState::Queued, 0});
    s.runs[0].credentialBindingId = kBindingId;
    testing::storeCredentialBinding(s, binding());

    request.runId = kRunId;
    request.runGeneration = 1;
    request.runtimeSessionId = kSessionId;
    request.processInstanceId = kProcessId;
    request.cwd = f.dir.path();
    request.initialPrompt = "say:hi";
    request.acpProtocolVersion = 1;
  }
  ~StartHandler() override { context.agentPool.reset(); }

  static CredentialBinding binding() {
    return testing::runCredentialBinding({kBindingId, kTaskId, kRunId, idOf(2), kSessionId});
  }

  // An executable agent script at <dir>/<name>; it writes its arguments to
  // <name>.argv and every line it reads to <name>.lines. It answers
  // initialize (id 1) and session/new (id 2) and leaves the prompt open.
  std::string writeAgent(const std::string& name, const AgentScript& agent = {}) {
    const std::string path = f.dir / name;
    const std::string log = f.dir / name;
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "case \"$1\" in\n"
        << "  --version) echo 'kiro-cli 1.2.3'; exit 0 ;;\n"
        << "  whoami) echo '" << agent.whoami << "'; exit 0 ;;\n"
        << "esac\n"
        << "if [ \"$1\" = acp ] && [ \"$2\" = --help ]; then echo 'Speaks the Agent Client Protocol'; exit 0; fi\n"
        << "printf '[%s]' \"$@\" > '" << log << ".argv'\n"
        << "while IFS= read -r line; do\n"
        << "  printf '%s\\n' \"$line\" >> '" << log << ".lines'\n"
        << "  case \"$line\" in\n"
        << "    *'\"method\":\"initialize\"'*) echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":"
        << agent.protocolVersion << ",\"agentCapabilities\":{\"sessionCapabilities\":{\"close\":{}}},"
        << "\"capabilities\":{\"session\":{}},\"authMethods\":[]}}' ;;\n"
        << "    *'\"method\":\"session/new\"'*) echo "
           "'{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"s-1\"}}' ;;\n"
        << "  esac\n"
        << "done\n";
    out.close();
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The agent script configured and allowed as the daemon's agent.
  void useAgent(const std::string& path, const std::string& backend) {
    context.acpExecutable = path;
    context.acpBackend = backend;
    context.defaultPolicy = defaultPolicyProfile(path);
    context.defaultPolicyDigest = policyDigest(context.defaultPolicy);
  }

  std::string fileText(const std::string& name) { return testing::readFile(f.dir / name); }

  // The agent logs what it read on its own time: the log once it holds
  // `needle`, or as it is after a few seconds.
  std::string logOnceItHolds(const std::string& name, std::string_view needle) {
    std::string text;
    for (int i = 0; i < 500; ++i) {
      text = fileText(name);
      if (text.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

  DurableState& state() { return *f.state; }
  const divida::Run& run() { return state().runs[*findIndex<divida::Run>(state(), kRunId)]; }
  const RuntimeSession* session() {
    const auto at = findIndex<RuntimeSession>(state(), kSessionId);
    return at ? &state().runtimeSessions[*at] : nullptr;
  }

  testing::StoreFixture f;
  DaemonContext context;
  AcpStartRequest request;
};

std::string outcome(const Result<RuntimeSession>& r) { return r ? "ok" : std::string(errorName(r.error())); }

// Starts from a request and a daemon that break every rule, and mends one
// thing at a time: each start must fail on exactly the next rule, with
// nothing written, no process kept and the run as it was.
TEST_F(StartHandler, RefusalsComeInTheirOrderAndLeaveNoTrace) {
  const std::string agent = writeAgent("agent");
  const std::string link = f.dir / "agent-link";
  std::filesystem::create_symlink(agent, link);

  DurableState& s = state();
  std::shared_ptr<AgentPool> pool = context.agentPool;
  context.agentPool.reset();
  context.acpExecutable.reset();
  context.defaultPolicy = defaultPolicyProfile(link);  // the agent only under another name
  context.defaultPolicy.filesystemRead = false;
  context.defaultPolicy.filesystemWrite = false;
  s.runs[0].state = RunState::Succeeded;
  s.runs[0].credentialBindingId.reset();
  CredentialBinding unlinked = binding();
  unlinked.dimensions.runtimeSessionLinkId = idOf(99);
  s.credentialBindings.clear();
  s.credentialBindingIdempotency.clear();
  s.nextCredentialBindingSequence = 1;
  RuntimeSession stale;
  stale.id = kSessionId;
  s.runtimeSessions.push_back(stale);

  request.runId = "00000000-0000-4000-8000-00000000000A";
  request.runtimeSessionId = "session";
  request.processInstanceId = kProcessId.substr(1);
  request.runGeneration = 0;
  request.cwd = "relative";
  request.initialPrompt = "";
  request.acpProtocolVersion = 3;
  request.orchestrationMcpPresent = true;
  request.resumeBackendSessionId = " s";
  request.environment = std::vector<EnvironmentEntry>{{"SECRET_TOKEN", "x"}};

  struct Step {
    Error expected;
    std::function<void()> mend;
  };
  const std::vector<Step> steps = {
      {Error::InvalidAcpStart, [&] { request.runId = idOf(98); }},
      {Error::InvalidAcpStart, [&] { request.runtimeSessionId = kSessionId; }},
      {Error::InvalidAcpStart, [&] { request.processInstanceId = kProcessId; }},
      {Error::InvalidAcpStart, [&] { request.runGeneration = 2; }},
      {Error::InvalidAcpStart, [&] { request.cwd = f.dir.path() + std::string("\0", 1); }},
      {Error::InvalidAcpStart, [&] { request.cwd = f.dir.path(); }},
      {Error::InvalidAcpStart, [&] { request.initialPrompt = std::string(kMaxInitialPromptBytes + 1, 'p'); }},
      {Error::InvalidAcpStart, [&] { request.initialPrompt = std::string(kMaxInitialPromptBytes, 'p'); }},
      {Error::UnsupportedAcpVersion, [&] { request.acpProtocolVersion = 1; }},
      {Error::InvalidAcpStart, [&] { request.orchestrationMcpPresent = false; }},
      {Error::UnsafeBackendSessionId, [&] { request.resumeBackendSessionId.reset(); }},
      {Error::UnknownRun, [&] { request.runId = kRunId; }},
      {Error::StaleRunGeneration, [&] { request.runGeneration = 1; }},
      {Error::RunAlreadyTerminal, [&] { s.runs[0].state = RunState::Queued; }},
      {Error::MissingCredentialBinding, [&] { s.runs[0].credentialBindingId = kBindingId; }},
      {Error::MissingCredentialBinding, [&] { testing::storeCredentialBinding(s, unlinked); }},
      {Error::RuntimeCredentialBindingMismatch, [&] { testing::storeCredentialBinding(s, binding()); }},
      {Error::RuntimeWorkspaceReadDenied, [&] { context.defaultPolicy.filesystemRead = true; }},
      {Error::RuntimeWorkspaceWriteDenied, [&] { request.workspaceAccess = WorkspaceAccess::ReadOnly; }},
      {Error::AcpRuntimeUnavailable, [&] { context.agentPool = pool; }},
      {Error::RuntimeSessionUnavailable, [&] { s.runtimeSessions.clear(); }},
      {Error::AcpRuntimeUnavailable, [&] { context.acpExecutable = agent; }},
      {Error::RuntimeExecutableDenied, [&] { context.defaultPolicy.executableAllowlist = {agent}; }},
      {Error::InvalidRuntimeEnvironment, [&] { request.environment = std::vector<EnvironmentEntry>{}; }},
  };
  const std::uint64_t version = s.snapshotVersion;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(outcome(startAcpRuntime(context, request, 100)), errorName(steps[i].expected)) << "step " << i;
    EXPECT_EQ(s.snapshotVersion, version) << "step " << i;
    EXPECT_EQ(pool ? poolEntryCount(*pool) : 0u, 0u) << "step " << i;
    steps[i].mend();
  }
  EXPECT_FALSE(std::filesystem::exists(f.dir / "agent.argv"));

  auto started = startAcpRuntime(context, request, 100);
  ASSERT_TRUE(started) << errorName(started.error());
  EXPECT_EQ(started->state, RuntimeSessionState::Running);
  EXPECT_EQ(started->backendSessionId, "s-1");
  EXPECT_EQ(run().state, RunState::Working);
  AgentPoolEntry* entry = findLivePoolEntry(*pool, kSessionId);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->writable);
  EXPECT_FALSE(entry->policy.filesystemWrite);
}

// Each backend's launch: kiro-cli is probed and started with "acp" and
// gets its prompt under `content`; any other backend is started with the
// executable alone and gets `prompt`.
TEST_F(StartHandler, BackendDecidesArgumentsAndPromptForm) {
  struct Case {
    std::string backend;
    std::string argv;
    std::string promptKey;
  };
  for (const Case& c : {Case{"kiro-cli", "[acp]", R"("content":[{"type":"text","text":"say:hi"}])"},
                        Case{"script-acp", "[]", R"("prompt":[{"type":"text","text":"say:hi"}])"}}) {
    SCOPED_TRACE(c.backend);
    const std::string name = "agent-" + c.backend;
    useAgent(writeAgent(name), c.backend);
    auto started = startAcpRuntime(context, request, 100);
    ASSERT_TRUE(started) << errorName(started.error());
    EXPECT_EQ(fileText(name + ".argv"), c.argv);
    const std::string lines = logOnceItHolds(name + ".lines", R"("method":"session/prompt")");
    EXPECT_NE(lines.find(c.promptKey), std::string::npos) << lines;
    EXPECT_NE(lines.find(R"("mcpServers":[])"), std::string::npos) << lines;

    // Back to a queued run with no session, for the next backend.
    context.agentPool = std::make_shared<AgentPool>();
    state().runs[0].state = RunState::Queued;
    state().runtimeSessions.clear();
  }
}

TEST_F(StartHandler, KiroBackendThatIsNotLoggedInIsRefusedBeforeLaunch) {
  useAgent(writeAgent("kiro", {.whoami = "Not logged in"}), "kiro-cli");
  const std::uint64_t version = state().snapshotVersion;
  EXPECT_EQ(outcome(startAcpRuntime(context, request, 100)), "AcpRuntimeUnavailable");
  EXPECT_EQ(run().state, RunState::Queued);
  EXPECT_EQ(session(), nullptr);
  EXPECT_EQ(state().snapshotVersion, version);
  EXPECT_EQ(poolEntryCount(*context.agentPool), 0u);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "kiro.argv"));
}

TEST_F(StartHandler, AgentThatNegotiatesAnotherVersionLosesTheRun) {
  useAgent(writeAgent("agent", {.protocolVersion = 1}), "script-acp");
  request.acpProtocolVersion = 2;
  EXPECT_EQ(outcome(startAcpRuntime(context, request, 100)), "ProtocolVersionMismatch");
  EXPECT_EQ(run().state, RunState::Lost);
  EXPECT_EQ(run().resultSummary, "ACP startup failed");
  ASSERT_NE(session(), nullptr);
  EXPECT_EQ(session()->state, RuntimeSessionState::Lost);
  EXPECT_EQ(poolEntryCount(*context.agentPool), 0u);

  request.acpProtocolVersion = 1;
  EXPECT_EQ(outcome(startAcpRuntime(context, request, 200)), "RunAlreadyTerminal");
}

// A reusable process whose run did not succeed is not kept: the close
// releases it, the session keeps its last state, and nothing serves it.
TEST_F(StartHandler, CloseReleasesAProcessItCannotKeep) {
  useAgent(writeAgent("agent"), "script-acp");
  ASSERT_TRUE(startAcpRuntime(context, request, 100));
  AgentPoolEntry* entry = findLivePoolEntry(*context.agentPool, kSessionId);
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->reusable);
  ASSERT_TRUE(transitionRun(state(), kRunId, 1, RunState::Failed, 200, "failed"));

  const AcpCloseRequest close{kRunId, 1, kSessionId};
  EXPECT_EQ(outcome(closeAcpRuntime(context, close, 300)), "RuntimeNotReusable");
  EXPECT_EQ(poolEntryCount(*context.agentPool), 0u);
  EXPECT_EQ(session()->state, RuntimeSessionState::Running);
  EXPECT_EQ(outcome(closeAcpRuntime(context, close, 400)), "RuntimeSessionUnavailable");
}

TEST_F(StartHandler, CloseOrParkRefusesAnEntryOutsideThePool) {
  AgentPoolEntry stray;
  EXPECT_EQ(closeOrParkPoolEntry(*context.agentPool, stray, *context.state, context.scheduler, 100).error(),
            Error::RuntimeOwnerNotOwned);
}

}  // namespace runtime_start_test
}  // namespace
}  // namespace orvex::divida
