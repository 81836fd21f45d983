// runtime.capabilities and runtime.session.list through the dispatcher:
// the capability document byte for byte in both host readiness states, the
// manifest digest checked against an independent computation of its rule,
// the newest 500 runtime sessions in list order, and the params refusals.
#include "divida/api/methods/runtime_queries.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "divida/api/testing/dispatch_fixture.h"
#include "divida/delegation/orchestration_tools.h"
#include "divida/delegation/testing/tool_table_oracle.h"

namespace orvex::divida {
namespace {

using testing::canonicalId;

// The params sent by every successful call in this file: protocol 1.1, which both methods accept.
// The refusal test changes only this object.
constexpr std::string_view kProtocolObject = R"({"protocol_major":1,"protocol_minor":1})";

// The manifest digest computed from the tool table by Python's hashlib.
const std::string kManifestOracle = std::string("import hashlib\n") + testing::kToolTableOracle + R"PY(
text = "1"
for name, _, capability, most_in, most_out, signature in tools:
    schema = hashlib.sha256(signature.encode()).hexdigest()
    identity = "%s|%s|orchestration.v1,%s|%d|%d" % (name, schema, capability, most_in, most_out)
    text += "|%s:%s" % (name, hashlib.sha256(identity.encode()).hexdigest())
print(hashlib.sha256(text.encode()).hexdigest(), end="")
)PY";

// Writes the program to a file in the test temp directory, runs python3 on it and returns what it
// prints. It returns an empty string when the file cannot be opened or the pipe cannot be started,
// so a missing interpreter shows up as a failed comparison.
std::string runPython(const std::string& program) {
  const std::string path = ::testing::TempDir() + "manifest_oracle.py";
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!file) return {};
  std::fputs(program.c_str(), file.get());
  // Closing the file flushes the script before python3 reads it. Without this the interpreter
  // could see a truncated program.
  file.reset();
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("python3 " + path).c_str(), "r"), &::pclose);
  if (!pipe) return {};
  std::string out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

class RuntimeQueries : public testing::DispatchTest {
 protected:
  // Strips the fixed envelope prefix and the closing brace so the result object can be compared as
  // text. For example, a response of prefix + {"sessions":[]} + } yields {"sessions":[]}. If the
  // prefix is missing, the whole response is returned, so the mismatch shows it.
  std::string resultText(std::string_view method) {
    const auto response = call(method, std::string(kProtocolObject));
    EXPECT_EQ(errorCodeOf(response), "ok") << last;
    const std::string prefix = R"({"jsonrpc":"2.0","id":1,"result":)";
    if (last.rfind(prefix, 0) != 0) return last;
    return last.substr(prefix.size(), last.size() - prefix.size() - 1);
  }

  // Session n gets the id canonicalId(10'000 + n), which keeps it apart from the run id 1 and the
  // process instance id 2. Every other field is the same for all sessions, with the 64-character
  // digest standing for a full hex digest.
  static RuntimeSession session(std::size_t n) {
    RuntimeSession s;
    s.id = canonicalId(10'000 + n);
    s.runId = canonicalId(1);
    s.runGeneration = 1;
    s.processInstanceId = canonicalId(2);
    s.backendId = "test-agent";
    s.poolKeyDigest = std::string(64, 'a');
    s.state = RuntimeSessionState::Idle;
    s.createdAtMs = 10;
    s.updatedAtMs = 20;
    return s;
  }
};

TEST_F(RuntimeQueries, CapabilitiesDocumentInBothHostReadinessStates) {
  // The document is built from the context's policy digest and the compiled manifest digest, so
  // the only part that differs between cases is the readiness string.
  const auto expected = [&](std::string_view readiness) {
    return R"({"policy_digest":")" + context.defaultPolicyDigest +
           R"(","acp":{"adapter_supported":true,"host_readiness":")" + std::string(readiness) +
           R"(","supported_protocol_versions":[1,2],"safe_default_process_policy":"one_process_per_session",)"
           R"("kiro_backend_id":"kiro-cli","kiro_terminal_mode":"agent_reported"},)"
           R"("terminal_native":{"adapter_kind":"terminal_native","backend_id":"terminal-native",)"
           R"("executable_version":"builtin","protocol_version":null,"sessions":false,"supports_resume":false,)"
           R"("supports_close":false,"structured_messages":false,"plans":false,"tools":false,"permissions":false,)"
           R"("usage":false,"cancellation":true,"terminal_mode":"zuza_owned","credential_scope":"process",)"
           R"("multiplexing":false,"kiro_extensions":false,"orchestration_manifest":null},)"
           R"("orchestration_manifest":{"manifest_version":1,"manifest_digest":")" +
           std::string(kOrchestrationManifestDigest) + R"("}})";
  };
  struct Case {
    std::optional<std::string> executable;
    std::optional<std::string> backend;
    std::string_view readiness;
  };
  // The readiness becomes configured_probe_required only when both the executable and the backend
  // are set. An executable alone still reads as not_configured.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "not_configured"},
      {"/opt/agent", std::nullopt, "not_configured"},
      {"/opt/agent", "fake-acp", "configured_probe_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.readiness));
    context.acpExecutable = c.executable;
    context.acpBackend = c.backend;
    EXPECT_EQ(resultText("runtime.capabilities"), expected(c.readiness));
  }
  // Answering a capabilities query records no events.
  EXPECT_TRUE(state().events.empty());
}

TEST_F(RuntimeQueries, ManifestDigestFollowsItsRule) {
  // Checks the compiled digest against the oracle's independent computation of the same rule. A
  // failure here means either the tool table or the digest rule drifted.
  EXPECT_EQ(runPython(kManifestOracle), kOrchestrationManifestDigest);
}

TEST_F(RuntimeQueries, SessionListShowsTheNewest500InListOrder) {
  EXPECT_EQ(resultText("runtime.session.list"), R"({"sessions":[]})");
  // Pushes 600 sessions in order, with ids from 10'000 to 10'599.
  for (std::size_t n = 0; n < 600; ++n) state().runtimeSessions.push_back(session(n));
  const auto response = call("runtime.session.list", std::string(kProtocolObject));
  ASSERT_EQ(errorCodeOf(response), "ok") << last.substr(0, 200);
  const auto& sessions = response.find("result")->find("sessions")->asArray();
  // The newest 500 are the last 500 pushed, n = 100 through 599. So the first id is 10'100 and the
  // last is 10'599, still in list order.
  ASSERT_EQ(sessions.size(), 500u);
  EXPECT_EQ(sessions.front().find("id")->asString(), canonicalId(10'100));
  EXPECT_EQ(sessions.back().find("id")->asString(), canonicalId(10'599));
  // Absent optional members are left out, not written as null.
  EXPECT_EQ(sessions.front().find("lost_at_ms"), nullptr);
  // The word null appears nowhere in the serialized answer.
  EXPECT_EQ(last.find("null"), std::string::npos);
}

TEST_F(RuntimeQueries, ParamsAreCheckedForBothMethods) {
  for (std::string_view method : {"runtime.capabilities", "runtime.session.list"}) {
    SCOPED_TRACE(std::string(method));
    // A minor version above 1, or a major version of 2, is refused as incompatible. A missing
    // minor or a non-integer major is invalid. Unknown extra members are ignored, and minor 0 is
    // accepted.
    EXPECT_EQ(errorCodeOf(call(method, R"({"protocol_major":1,"protocol_minor":2})")), "incompatible_protocol");
    EXPECT_EQ(errorCodeOf(call(method, R"({"protocol_major":2,"protocol_minor":0})")), "incompatible_protocol");
    EXPECT_EQ(errorCodeOf(call(method, R"({"protocol_major":1})")), "invalid_parameters");
    EXPECT_EQ(errorCodeOf(call(method, R"({"protocol_major":"x","protocol_minor":0})")), "invalid_parameters");
    EXPECT_EQ(errorCodeOf(call(method, R"({"protocol_major":1,"protocol_minor":0,"extra":[1]})")), "ok");
  }
}

}  // namespace
}  // namespace orvex::divida
