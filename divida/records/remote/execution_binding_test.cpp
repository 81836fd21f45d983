// Execution bindings: the reading rules of the object, the binding digest
// against an independent computation, what changes it, its preconditions,
// and matching a stored session against a remote method's identity.
#include "divida/records/remote/execution_binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/python_oracle.h"
#include "divida/base/record_reader.h"

namespace orvex::divida {
namespace {

// Passes every precondition: nonzero generation and revisions, protocol 1, all texts within
// bounds. credentialProfileRevision 258 spans two bytes, so the byte order of the 8-byte encoding
// shows in the digest.
ExecutionBinding sample() {
  ExecutionBinding b;
  b.coordinatorId = "7b2e4c60-af3d-4e5c-9091-2c3d4e5f6071";
  b.executionSourceId = "5f0c2a4e-8d1b-4c3a-9e7f-0a1b2c3d4e5f";
  b.executionEpoch = "6a1d3b5f-9e2c-4d4b-8f80-1b2c3d4e5f60";
  b.executionHostId = "1e2d3c4b-5a69-4788-9aab-bccddeeff001";
  b.runId = "8c3f5d71-b04e-4f6d-a1a2-3d4e5f607182";
  b.runGeneration = 2;
  b.runtimeSessionId = "9d406e82-c15f-4071-b2b3-4e5f60718293";
  b.processInstanceId = "ae517f93-d260-4182-83c4-5f60718293a4";
  b.backendId = "scripted";
  b.agentDefinitionId = "2f3e4d5c-6b7a-4899-8abb-ccddeeff0011";
  b.agentDefinitionRevision = 3;
  b.credentialProfileId = "3a4b5c6d-7e8f-4091-a2b3-c4d5e6f70812";
  b.credentialProfileRevision = 258;
  b.policyDigest = std::string(64, 'c');
  b.acpProtocolVersion = 1;
  b.terminalMode = TerminalMode::AgentReported;
  return b;
}

// The digest computed from the same fields by Python's hashlib.
std::string oracleDigest(const ExecutionBinding& b) {
  // Embeds each text unescaped in a Python bytes literal; the sample texts contain no quote or
  // backslash, so none is needed.
  auto text = [](const std::string& s) { return "b'" + s + "'"; };
  std::string script = "import hashlib,struct\nh=hashlib.sha256()\n";
  auto feed = [&](const std::string& expr) { script += "h.update(" + expr + ")\n"; };
  // The same domain text as the implementation; the feeds below follow
  // remoteExecutionBindingDigest field for field in the same order.
  feed("b'divida-remote-execution-binding-v1'");
  for (const std::string* s : {&b.coordinatorId, &b.executionSourceId, &b.executionEpoch, &b.executionHostId, &b.runId}) {
    feed(text(*s));
  }
  // '<Q' packs an unsigned 64-bit integer little-endian, the same eight bytes feedU64 writes: 2
  // becomes 02 followed by seven zero bytes.
  feed("struct.pack('<Q'," + std::to_string(b.runGeneration) + ")");
  feed(text(b.runtimeSessionId));
  feed(text(b.processInstanceId));
  feed(text(b.backendId));
  // Protocol version and terminal mode go in as one two-byte update; SHA-256 over concatenated
  // updates equals two one-byte updates, matching the two feedByte calls.
  feed("bytes([" + std::to_string(b.acpProtocolVersion) + "," + std::to_string(int(b.terminalMode)) + "])");
  feed(text(b.agentDefinitionId));
  feed("struct.pack('<Q'," + std::to_string(b.agentDefinitionRevision) + ")");
  feed(text(b.credentialProfileId));
  feed("struct.pack('<Q'," + std::to_string(b.credentialProfileRevision) + ")");
  // Mirrors the presence byte: 01 followed by the account text, or a lone 00 when absent.
  feed(b.providerAccountIdentifier ? "b'\\x01'+" + text(*b.providerAccountIdentifier) : std::string("b'\\x00'"));
  feed(text(b.policyDigest));
  feed("bytes([" + std::to_string(int(b.workspaceAccess)) + "])");
  // end='' keeps a trailing newline out of the printed 64-digit digest.
  script += "print(h.hexdigest(),end='')\n";
  return testing::runPython(script, "binding_digest");
}

TEST(ExecutionBindingDigest, MatchesAnIndependentComputation) {
  std::vector<ExecutionBinding> cases{sample()};
  // The second case adds a present account, which takes the 01 branch in both computations.
  cases.push_back(sample());
  cases.back().providerAccountIdentifier = "acct-7";
  cases.push_back(sample());
  // The third case uses the other enumeration indices and protocol 2, so each one-byte field takes
  // a value besides the sample's.
  cases.back().workspaceAccess = WorkspaceAccess::ReadOnly;
  cases.back().acpProtocolVersion = 2;
  cases.back().terminalMode = TerminalMode::Opaque;
  // Eight distinct bytes: the oracle and feedU64 agree only if both write 08 first and 01 last.
  cases.back().runGeneration = 0x0102030405060708;
  for (const ExecutionBinding& b : cases) {
    auto digest = remoteExecutionBindingDigest(b);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, oracleDigest(b));
  }
}

TEST(ExecutionBindingDigest, EveryFieldThatCountsChangesIt) {
  // Every change below keeps the preconditions, so each digest exists and is dereferenced without
  // a check.
  const std::string base = *remoteExecutionBindingDigest(sample());
  std::vector<std::pair<const char*, void (*)(ExecutionBinding&)>> changes{
      {"account present", [](ExecutionBinding& b) { b.providerAccountIdentifier = "a"; }},
      {"read only", [](ExecutionBinding& b) { b.workspaceAccess = WorkspaceAccess::ReadOnly; }},
      {"terminal mode", [](ExecutionBinding& b) { b.terminalMode = TerminalMode::Opaque; }},
      {"generation", [](ExecutionBinding& b) { b.runGeneration = 3; }},
      {"backend", [](ExecutionBinding& b) { b.backendId = "other"; }},
      {"profile revision", [](ExecutionBinding& b) { b.credentialProfileRevision = 1; }},
  };
  for (const auto& [name, change] : changes) {
    ExecutionBinding b = sample();
    change(b);
    EXPECT_NE(*remoteExecutionBindingDigest(b), base) << name;
  }
}

TEST(ExecutionBindingDigest, Preconditions) {
  struct Case {
    const char* name;
    void (*change)(ExecutionBinding&);
    Error error;
  };
  // 65 bytes is expected to exceed kMaxBackendIdBytes, and 257 is one past kMaxBindingText. The
  // NUL case keeps the host's length, so only the NUL check rejects it. An empty present account
  // fails where an absent one would pass.
  const Case cases[] = {
      {"empty account", [](ExecutionBinding& b) { b.providerAccountIdentifier = ""; }, Error::InvalidRuntimeValue},
      {"long backend", [](ExecutionBinding& b) { b.backendId = std::string(65, 'b'); }, Error::InvalidRuntimeValue},
      {"NUL in host", [](ExecutionBinding& b) { b.executionHostId[3] = '\0'; }, Error::InvalidRuntimeValue},
      {"long policy", [](ExecutionBinding& b) { b.policyDigest = std::string(257, 'c'); }, Error::InvalidRuntimeValue},
      {"zero generation", [](ExecutionBinding& b) { b.runGeneration = 0; }, Error::InvalidRemoteExecutionBinding},
      {"zero definition revision", [](ExecutionBinding& b) { b.agentDefinitionRevision = 0; },
       Error::InvalidRemoteExecutionBinding},
      {"protocol 3", [](ExecutionBinding& b) { b.acpProtocolVersion = 3; }, Error::InvalidRemoteExecutionBinding},
      // A text fault is found before a number fault.
      {"both", [](ExecutionBinding& b) { b.runGeneration = 0; b.backendId.clear(); }, Error::InvalidRuntimeValue},
  };
  for (const Case& c : cases) {
    ExecutionBinding b = sample();
    c.change(b);
    auto digest = remoteExecutionBindingDigest(b);
    ASSERT_FALSE(digest.has_value()) << c.name;
    EXPECT_EQ(digest.error(), c.error) << c.name;
  }
}

TEST(ExecutionBindingReading, ObjectRules) {
  const std::string head =
      R"({"coordinator_id":"c","execution_source_id":"s","execution_epoch":"e","execution_host_id":"h",)"
      R"("run_id":"r","run_generation":1,"runtime_session_id":"x","process_instance_id":"p","backend_id":"b",)"
      R"("agent_definition_id":"d","agent_definition_revision":1,"credential_profile_id":"f",)"
      R"("credential_profile_revision":1,"policy_digest":"g","acp_protocol_version":1,"terminal_mode":"opaque")";
  // Keys are snake_case in the writer's order; terminal_mode is given by its word.
  auto read = [](const std::string& text) { return readRecordText<ExecutionBinding>(text, 1 << 20); };

  // Absent defaulted keys take the member initialisers: Writable access and no account.
  auto plain = read(head + "}");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->workspaceAccess, WorkspaceAccess::Writable);
  EXPECT_FALSE(plain->providerAccountIdentifier.has_value());

  // An unknown key with a nested value is skipped, workspace_access given by index 1 reads as
  // ReadOnly, and null reads as an absent account.
  auto extra = read(head + R"(,"note":{"any":[1,2]},"workspace_access":1,"provider_account_identifier":null})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->workspaceAccess, WorkspaceAccess::ReadOnly);
  EXPECT_FALSE(extra->providerAccountIdentifier.has_value());

  // A key given twice rejects the record even when both values are the same.
  EXPECT_FALSE(read(head + R"(,"backend_id":"b"})").has_value()) << "repeated key";
  EXPECT_FALSE(read(R"({"coordinator_id":"c"})").has_value()) << "missing keys";
  std::string wide = head;
  // 24 is the length of "acp_protocol_version":1; 256 is one past the largest value a uint8_t
  // field holds.
  wide.replace(wide.find(R"("acp_protocol_version":1)"), 24, R"("acp_protocol_version":256)");
  EXPECT_FALSE(read(wide + "}").has_value()) << "protocol version beyond a byte";
}

// Stores the binding digest both as the execution binding digest and as the pool key digest, since
// matchBoundSession compares both against the identity's digest.
RuntimeSession boundSession(const ExecutionBinding& b, const std::string& digest) {
  RuntimeSession s;
  s.id = b.runtimeSessionId;
  s.runId = b.runId;
  s.runGeneration = b.runGeneration;
  s.processInstanceId = b.processInstanceId;
  s.backendId = b.backendId;
  s.poolKeyDigest = digest;
  s.state = RuntimeSessionState::Running;
  s.executionSourceId = b.executionSourceId;
  s.executionEpoch = b.executionEpoch;
  s.executionBindingDigest = digest;
  s.executionWorkspaceAccess = b.workspaceAccess;
  return s;
}

TEST(MatchBoundSession, FormsThenEveryField) {
  const ExecutionBinding b = sample();
  const std::string digest = *remoteExecutionBindingDigest(b);
  const RuntimeSession stored = boundSession(b, digest);
  const BoundSessionIdentity same{b.runId, b.runGeneration, b.runtimeSessionId, b.processInstanceId,
                                  b.executionSourceId, b.executionEpoch, digest};
  EXPECT_TRUE(matchBoundSession(stored, same).has_value());

  // The sample run id in uppercase fails the form check before any field comparison. otherId
  // changes only its first digit, so it keeps a valid form and reaches the field comparison.
  const std::string upper = "8C3F5D71-B04E-4F6D-A1A2-3D4E5F607182";
  const std::string otherId = "0c3f5d71-b04e-4f6d-a1a2-3d4e5f607182";
  // A valid 64-digit hex form that differs from the real digest, so it fails as a mismatch rather
  // than a malformed value.
  const std::string otherDigest(64, 'a');
  struct Case {
    const char* name;
    BoundSessionIdentity identity;
    Error error;
  };
  auto with = [&](auto change) {
    BoundSessionIdentity i = same;
    change(i);
    return i;
  };
  const Case cases[] = {
      {"uppercase run id", with([&](auto& i) { i.runId = upper; }), Error::InvalidRemoteExecution},
      {"zero generation", with([](auto& i) { i.runGeneration = 0; }), Error::InvalidRemoteExecution},
      {"short digest", with([&](auto& i) { i.executionBindingDigest = std::string_view(digest).substr(1); }),
       Error::InvalidRemoteExecution},
      {"other run", with([&](auto& i) { i.runId = otherId; }), Error::ExecutionBindingMismatch},
      {"other generation", with([](auto& i) { i.runGeneration = 3; }), Error::ExecutionBindingMismatch},
      {"other epoch", with([&](auto& i) { i.executionEpoch = otherId; }), Error::ExecutionBindingMismatch},
      {"other digest", with([&](auto& i) { i.executionBindingDigest = otherDigest; }),
       Error::ExecutionBindingMismatch},
  };
  for (const Case& c : cases) {
    auto r = matchBoundSession(stored, c.identity);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  RuntimeSession local = stored;  // launched here: no binding fields
  local.executionSourceId.reset();
  local.executionEpoch.reset();
  local.executionBindingDigest.reset();
  // The identity's forms are all valid, so the check reaches the comparison; the emptied optionals
  // compare unequal there, giving ExecutionBindingMismatch.
  auto r = matchBoundSession(local, same);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::ExecutionBindingMismatch);
}

}  // namespace
}  // namespace orvex::divida
