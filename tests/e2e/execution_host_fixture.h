// The fixture of the suites that drive the built daemon as the executing
// side of remote execution: one daemon (state folder "s" under the test's
// root) that runs the SDK agent (tests/peers/sdk-agent.mjs, backend
// "fake-acp") for the bindings it is handed, with helpers that build those
// bindings, start and control their runtimes and read their
// runtime/executionPush notifications.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/records/record_writer.h"
#include "divida/records/remote/execution_binding.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/live_daemon.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {

// Bound on how long each daemon call may take to answer (passed as mustAnswerWithin below), and on
// how long the edge suites poll for a run to end.
inline constexpr std::chrono::seconds kMustHappen{90};
inline const std::filesystem::path kPeers = std::filesystem::path(orvex::e2e::sourcePath("tests/peers"));
inline const std::filesystem::path kSdkAgent = kPeers / "sdk-agent.mjs";
// Fixed ids written into every binding as its coordinator and host; the suites check that each
// push carries kCoordinator back as its coordinator_id.
inline constexpr std::string_view kCoordinator = "0f0e0d0c-0b0a-4908-8706-050403020100";
inline constexpr std::string_view kHost = "11111111-2222-4333-8444-555555555555";

// Builds a 36-character id shaped like a version-4 UUID from the tag and n; for example, idOf(1,
// 'b') gives "b0000001-0000-4000-8000-000000000001". Different tags keep a binding's run, session
// and process ids apart. The buffer fits exactly 36 characters plus the terminator, so n must stay
// below 10,000,000.
inline std::string idOf(int n, char tag) {
  char text[37];
  std::snprintf(text, sizeof text, "%c%07d-0000-4000-8000-%012d", tag, n, n);
  return text;
}

// Produces a JSON string token by serializing a string value, so prompts and ids are written
// through the JSON writer rather than between hand-placed quotes.
inline std::string quoted(std::string_view text) { return json::serialize(json::Value::string(std::string(text))); }

// Both helpers assume a frame whose params hold an event (and, for the second, an observation),
// and neither checks for null, so callers pass them only frames already picked out by isPush.
inline const json::Value* eventOf(const Line& frame) { return frame.params()->find("event"); }
inline const json::Value* observationOf(const Line& frame) { return eventOf(frame)->find("observation"); }
inline bool isPush(const Line& frame) { return frame.method() == "runtime/executionPush"; }
// Only the state is checked, not stop_reason, so an idle that ends a turn with end_turn and one
// that ends it with error both match.
inline bool endsTurn(const Line& frame) {
  const json::Value* o = observationOf(frame);
  return textOf(o, "kind") == "state" && textOf(o, "state") == "idle";
}

class ExecutionHostE2eTest : public DaemonE2eTest {
 protected:
  // The policy digest is read once here because binding() copies it into every binding, and a
  // binding with any other policy digest is refused.
  void SetUp() override {
    DaemonE2eTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(kPeers / "node_modules" / "@agentclientprotocol" / "sdk"))
        << "the SDK agent's node packages are missing: run scripts/setup";
    node_ = findProgram("node");
    ASSERT_FALSE(node_.empty()) << "node is not on PATH";
    daemon_ = startDaemon();
    const json::Value capabilities = daemon_->resultOf("runtime.capabilities", "");
    policyDigest_ = textOf(&capabilities, "policy_digest");
    ASSERT_FALSE(policyDigest_.empty());
  }

  // The daemon on `stateDir` (under the root), with `settings` added to its
  // environment; its standard error goes to <stateDir>.stderr.
  std::unique_ptr<LiveDaemon> startDaemon(const std::string& stateDir = "s",
                                          const std::vector<std::string>& settings = {}) {
    std::vector<std::string> args = serveArgs((root() / stateDir).string());
    args.insert(args.end(), {"--acp-executable", kSdkAgent.string(), "--acp-backend", "fake-acp"});
    LiveDaemonOptions options = liveDaemonOptions(std::move(args), root() / (stateDir + ".stderr"));
    // PATH is built from node's own directory so the agent script can find node, HOME points at
    // the test root, and `settings` are appended last.
    const std::filesystem::path nodeDir = std::filesystem::path(node_).parent_path();
    options.environment = std::vector<std::string>{"PATH=" + nodeDir.string() + ":/usr/bin:/bin",
                                                   "HOME=" + root().string(), "LANG=C.UTF-8"};
    options.environment->insert(options.environment->end(), settings.begin(), settings.end());
    options.mustAnswerWithin = kMustHappen;
    return std::make_unique<LiveDaemon>(std::move(options));
  }

  // Must run before binding() or start(), since it stores the source id and stream epoch that
  // every binding carries.
  void subscribe() {
    const json::Value opened = daemon_->resultOf("runtime.execution.subscribe", "");
    subscriptionId_ = textOf(&opened, "subscription_id");
    sourceId_ = textOf(&opened, "source_id");
    epoch_ = textOf(&opened, "stream_epoch");
    ASSERT_FALSE(subscriptionId_.empty());
  }

  // Deterministic in n: a second start(1, ...) reaches the same runtime, and controlParams(1)
  // addresses it.
  divida::ExecutionBinding binding(int n) const {
    divida::ExecutionBinding b;
    b.coordinatorId = std::string(kCoordinator);
    b.executionSourceId = sourceId_;
    b.executionEpoch = epoch_;
    b.executionHostId = std::string(kHost);
    b.runId = idOf(n, 'a');
    b.runGeneration = 1;
    b.runtimeSessionId = idOf(n, 'b');
    b.processInstanceId = idOf(n, 'c');
    b.backendId = "fake-acp";
    b.agentDefinitionId = "agent-definition";
    b.agentDefinitionRevision = 1;
    b.credentialProfileId = "credential-profile";
    b.credentialProfileRevision = 1;
    b.policyDigest = policyDigest_;
    b.acpProtocolVersion = 1;
    b.terminalMode = divida::TerminalMode::AgentReported;
    b.workspaceAccess = divida::WorkspaceAccess::Writable;
    return b;
  }

  // If the digest cannot be computed, the result is a string of 64 '0' characters, so the
  // parameters stay well formed.
  static std::string digestOf(const divida::ExecutionBinding& b) {
    auto digest = divida::remoteExecutionBindingDigest(b);
    return digest ? *digest : std::string(64, '0');
  }

  // Returns the members of a params object without its braces; an empty digest or cwd falls back
  // to the computed digest or the test root.
  std::string startParams(const divida::ExecutionBinding& b, std::string_view prompt, std::string_view digest = {},
                          std::string_view cwd = {}) const {
    std::string bindingJson;
    json::Writer w(bindingJson);
    records::writeRecord(w, b, records::AbsentKeys::Omitted);
    return R"("binding":)" + bindingJson + R"(,"execution_binding_digest":)" +
           quoted(digest.empty() ? digestOf(b) : digest) + R"(,"cwd":)" +
           quoted(cwd.empty() ? root().string() : cwd) + R"(,"initial_prompt":)" + quoted(prompt);
  }

  Line start(int n, std::string_view prompt) { return daemon_->call("runtime.execution.start", startParams(binding(n), prompt)); }

  // The default generation 1 matches binding()'s runGeneration; passing 2 gives an identity that
  // the daemon answers with execution_binding_mismatch.
  std::string controlParams(int n, std::uint64_t generation = 1) const {
    const divida::ExecutionBinding b = binding(n);
    return R"("run_id":")" + b.runId + R"(","run_generation":)" + std::to_string(generation) +
           R"(,"runtime_session_id":")" + b.runtimeSessionId + R"(","process_instance_id":")" + b.processInstanceId +
           R"(","execution_binding_digest":")" + digestOf(b) + "\"";
  }

  // The pushes of binding n up to and including the first for which `done` holds.
  std::vector<Line> pushesUntil(int n, const std::function<bool(const Line&)>& done) {
    const std::string session = idOf(n, 'b');
    std::vector<Line> got;
    for (;;) {
      // Pushes are matched by runtime_session_id, that is idOf(n, 'b'), so pushes of other
      // bindings never enter the result.
      const Line* frame = daemon_->nextFrame(
          [&](const Line& f) { return isPush(f) && textOf(eventOf(f), "runtime_session_id") == session; });
      // When no matching frame comes, each frame still held is reported as a failure and the
      // pushes gathered so far are returned, which may be none.
      if (frame == nullptr) {
        for (const Line& f : daemon_->frames()) ADD_FAILURE() << "kept: " << f.text.substr(0, 400);
        return got;
      }
      got.push_back(*frame);
      if (done(*frame)) return got;
    }
  }

  // Push i must carry sequence first + i; with first 1, three pushes must read 1, 2, 3, and an
  // empty list passes.
  static void expectNumberedFromOne(const std::vector<Line>& pushes, std::uint64_t first = 1) {
    for (std::size_t i = 0; i < pushes.size(); ++i) {
      EXPECT_EQ(numberOf(eventOf(pushes[i]), "sequence"), std::to_string(first + i)) << pushes[i].text;
    }
  }

  std::string node_;
  std::unique_ptr<LiveDaemon> daemon_;
  std::string policyDigest_;
  std::string subscriptionId_;
  std::string sourceId_;
  std::string epoch_;
};

}  // namespace orvex::e2e
