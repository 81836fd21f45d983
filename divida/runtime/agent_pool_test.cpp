// The agent process pool: its digests against an independent computation
// (Python's hashlib), the executable identity over real files, and launch,
// rebind, expiry, eviction, removal and loss of entries that hold real agent
// processes (small shell scripts) over a real store and scheduler.
#include "divida/runtime/agent_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/testing/seeded_records.h"
#include "divida/runs/scheduler.h"
#include "divida/runtime/testing/acp_test_support.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/records/usage/credential_binding_records.h"
#include "divida/state/state_lookups.h"
#include "divida/usage/testing/run_binding.h"

namespace orvex::divida {
namespace {

namespace fs = std::filesystem;

// Registers the IgnoreSigpipe environment for every test in this binary; GoogleTest takes
// ownership of the object, and the pointer is kept only so that the call runs during static
// initialization.
[[maybe_unused]] auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

// Base clock in milliseconds for every test here; the tests place events as offsets from it
// (seeding at kT0, launches at kT0 + 100, rebinds at kT0 + 400) so their order is plain.
constexpr std::int64_t kT0 = 1'765'706'550'000;
// Used both as the identity's policy digest and as the request's own copy, so a case can change
// only one of the two and show that launch compares them.
const std::string kPolicy(64, '7');

using testing::idOf;

// Turns a result into one comparable string, "ok" or the error's name, so that the table-driven
// cases can state success and each refusal in the same column.
template <typename T>
std::string outcomeOf(const Result<T>& r) {
  return r ? "ok" : std::string(errorName(r.error()));
}

std::string hex(const std::array<std::uint8_t, 32>& bytes) { return hexLower(bytes); }

// Signal 0 sends nothing and only checks that the pid exists. An unreaped zombie still answers, so
// a true result means the child has been reaped as well as ended.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The mode makes the file runnable as an agent (rwx for the owner, r-x for others), which the
// spawns and executable keys below need.
void makeExecutable(const std::string& path, const std::string& bytes) {
  testing::writeFile(path, bytes);
  ::chmod(path.c_str(), 0755);
}

// ---- Digests ------------------------------------------------------------------

LaunchIdentity vectorIdentity() {
  // Every field is set to a value inside its bound. The digest vectors in
  // MatchAnIndependentComputation were computed over exactly these values, so a change here
  // invalidates them.
  LaunchIdentity id;
  id.executionHostId = "host-1";
  id.backendId = "fake-acp";
  id.executableKey = std::string(64, 'e');
  id.acpProtocolVersion = 1;
  id.agentDefinitionId = "agent-1";
  id.agentDefinitionRevision = 3;
  id.credentialProfileId = "profile-1";
  id.credentialProfileRevision = 5;
  id.accountIdentifier = "acct-1";
  id.policyDigest = kPolicy;
  id.workspaceConversationKey = std::string(64, 'c');
  id.featureSet = std::string(kAcpFeatureSet);
  return id;
}

// The expected values were computed with Python's hashlib and struct:
//   lp = lambda b: struct.pack('<Q', len(b)) + b
//   opt = lambda b: b'\x00' if b is None else b'\x01' + lp(b)
//   conversation: sha256(lp(b"orvex-workspace-conversation-v1") + lp(access) + opt(room) + opt(thread))
//   unverified:   sha256(lp(b"orvex-unverified-executable-v1") + lp(path) + lp(process))
//   launch:       sha256(lp(host) + lp(backend) + lp(key) + bytes([version]) + lp(agent) + pack('<Q', rev)
//                        + lp(profile) + pack('<Q', rev) + opt(account) + lp(policy) + lp(conversation)
//                        + lp(features))
//   pool key:     sha256(lp(arg)... + opt(cwd) + pack('<Q', count) + (lp(name) + lp(value))...
//                        + bytes([content_keyed]) + bytes([multiple]) + opt(sandbox))
TEST(PoolDigests, MatchAnIndependentComputation) {
  // Both optional dimensions present: each is encoded as a 0x01 byte followed by its
  // length-prefixed bytes.
  EXPECT_EQ(workspaceConversationKey("writable", "room-1", "thread-1").value(),
            "bfba1e0851f8c0f87f88f859eaeb38d2a13f721eafe90351d882dedb7e0f1aca");
  // Both dimensions absent: each contributes only a single 0x00 byte, which keeps an absent value
  // distinct from an empty one.
  EXPECT_EQ(workspaceConversationKey("read_only", std::nullopt, std::nullopt).value(),
            "47f3695c211fc651bf4ac03c16a785b0c69ee7431802b5133a70b2b74c7c492e");
  // The path and the process instance id are hashed under their own domain string, so this digest
  // can never equal the executable reuse key of a real file.
  EXPECT_EQ(digestUnverifiedExecutable("/usr/bin/agent", idOf(11)),
            "168b0012b9904b4f6ea09cbf999db4be389d9881b6633b8f01483d061c67ae25");

  LaunchIdentity identity = vectorIdentity();
  EXPECT_EQ(computeLaunchDigest(identity).value(), "09bb61284fbf3386bce0f21192c7ed37d3ab7fde0d5e461841c3f899f905789b");
  identity.accountIdentifier.reset();
  // With the account absent, opt() encodes a single 0x00 byte instead of 0x01 plus the prefixed
  // text, so the digest changes even though every other field is the same.
  EXPECT_EQ(computeLaunchDigest(identity).value(), "03c8cc3fc23772c9f4108d96d9c3b736e3339c6ca6e0fab8d34df80c6693890c");

  // Fields left at their defaults still count: multipleSessions false and sandboxRequest absent
  // are both hashed, as the pool-key formula above shows.
  LaunchRequest request;
  request.argv = {"/opt/agent", "acp"};
  request.cwd = "/work/ws";
  // Each variable is split at its first '=' and hashed as a name and a value, so "EMPTY=" gives
  // the name EMPTY and a zero-length value, and the count of 3 is hashed ahead of them.
  request.environment = {"PATH=/usr/bin", "HOME=/home/a", "EMPTY="};
  request.contentKeyedPrompt = true;
  EXPECT_EQ(hex(digestPoolKey(request)), "7e7581f8873a89b2ef0b6f6fd72079ddffc721b769d2ab0946dfca4a73a6c364");
  // Clearing the working directory alone yields another key, so two requests that differ only in
  // cwd never share a pooled process.
  request.cwd.clear();
  EXPECT_EQ(hex(digestPoolKey(request)), "33488600b7a9327a47fee47175863e2317c4e548c106bc905b21507714d41369");
  // The variables are hashed in insertion order.
  std::swap(request.environment[0], request.environment[1]);
  // Only the order of the first two variables changes; a different digest shows that the list is
  // hashed as given, not sorted.
  EXPECT_NE(hex(digestPoolKey(request)), "33488600b7a9327a47fee47175863e2317c4e548c106bc905b21507714d41369");
}

// Each text dimension is accepted at 256 bytes (kMaxLaunchIdentityTextBytes) and refused at 257,
// when empty, or when it holds a NUL; all refusals are InvalidRuntimeValue.
TEST(PoolDigests, ConversationKeyBounds) {
  const std::string longest(256, 'r');
  struct Case {
    std::string access;
    std::optional<std::string> room;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"writable", longest, "ok"},
      {"", std::nullopt, "InvalidRuntimeValue"},
      {std::string(257, 'a'), std::nullopt, "InvalidRuntimeValue"},
      {std::string("writ\0able", 9), std::nullopt, "InvalidRuntimeValue"},
      {"writable", longest + "r", "InvalidRuntimeValue"},
      {"writable", "", "InvalidRuntimeValue"},
      {"writable", std::string("ro\0om", 5), "InvalidRuntimeValue"},
  };
  // Each case runs twice, with the value as the room and then as the thread, so both dimensions
  // are shown to have the same bounds.
  for (const Case& c : cases) {
    // The trace shows the access size rather than its text because one case embeds a NUL byte.
    SCOPED_TRACE(c.access.size());
    std::optional<std::string_view> room;
    if (c.room) room = *c.room;
    EXPECT_EQ(outcomeOf(workspaceConversationKey(c.access, room, std::nullopt)), c.expected);
    EXPECT_EQ(outcomeOf(workspaceConversationKey(c.access, std::nullopt, room)), c.expected);
  }
  // An absent dimension is not an empty one, and room and thread keep their places.
  EXPECT_NE(workspaceConversationKey("writable", "x", std::nullopt).value(),
            workspaceConversationKey("writable", std::nullopt, "x").value());
}

// For every case, validation and digest computation must agree: a valid identity hashes, and an
// invalid one is refused with InvalidRuntimeValue. Protocol versions 1 and 2 pass while 0 and 3
// fail; the backend id stops at 64 bytes and the executable key at 4096.
TEST(PoolDigests, LaunchIdentityBounds) {
  struct Case {
    const char* name;
    std::function<void(LaunchIdentity&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as built", [](LaunchIdentity&) {}, true},
      {"protocol 2", [](LaunchIdentity& i) { i.acpProtocolVersion = 2; }, true},
      {"protocol 0", [](LaunchIdentity& i) { i.acpProtocolVersion = 0; }, false},
      {"protocol 3", [](LaunchIdentity& i) { i.acpProtocolVersion = 3; }, false},
      {"host at its bound", [](LaunchIdentity& i) { i.executionHostId = std::string(256, 'h'); }, true},
      {"host over its bound", [](LaunchIdentity& i) { i.executionHostId = std::string(257, 'h'); }, false},
      {"empty host", [](LaunchIdentity& i) { i.executionHostId.clear(); }, false},
      {"backend at its bound", [](LaunchIdentity& i) { i.backendId = std::string(64, 'b'); }, true},
      {"backend over its bound", [](LaunchIdentity& i) { i.backendId = std::string(65, 'b'); }, false},
      {"key at its bound", [](LaunchIdentity& i) { i.executableKey = std::string(4096, 'k'); }, true},
      {"key over its bound", [](LaunchIdentity& i) { i.executableKey = std::string(4097, 'k'); }, false},
      {"NUL in the agent", [](LaunchIdentity& i) { i.agentDefinitionId = std::string("a\0b", 3); }, false},
      {"empty profile", [](LaunchIdentity& i) { i.credentialProfileId.clear(); }, false},
      {"no account", [](LaunchIdentity& i) { i.accountIdentifier.reset(); }, true},
      {"empty account", [](LaunchIdentity& i) { i.accountIdentifier = ""; }, false},
      {"empty policy digest", [](LaunchIdentity& i) { i.policyDigest.clear(); }, false},
      {"long conversation key", [](LaunchIdentity& i) { i.workspaceConversationKey = std::string(257, 'c'); }, false},
      {"empty feature set", [](LaunchIdentity& i) { i.featureSet.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchIdentity identity = vectorIdentity();
    c.change(identity);
    // Validation and digest computation are checked separately so that neither can accept what the
    // other refuses.
    EXPECT_EQ(validateLaunchIdentity(identity).has_value(), c.valid);
    EXPECT_EQ(outcomeOf(computeLaunchDigest(identity)), c.valid ? "ok" : "InvalidRuntimeValue");
  }
}

// A 35-character prefix of an id counts as a different run, not as a match. The session cases
// change more and more fields from the end; compareSessionIdentity reports the first field that
// differs, checking run id, generation, runtime session id and process instance id in that order,
// so {b, 2, b, b} reports RunId.
TEST(PoolIdentity, ComparisonsReportTheFirstDifference) {
  const std::string a = idOf(1), b = idOf(2), shorter = idOf(1).substr(0, 35);
  using enum IdentityDifference;
  EXPECT_EQ(compareRunIdentity(a, 1, a, 1), None);
  EXPECT_EQ(compareRunIdentity(a, 1, b, 2), RunId);
  EXPECT_EQ(compareRunIdentity(a, 1, shorter, 1), RunId);
  EXPECT_EQ(compareRunIdentity(a, 1, a, 2), RunGeneration);

  struct Case {
    AgentSessionIdentity other;
    IdentityDifference expected;
  };
  const AgentSessionIdentity base{a, 1, a, a};
  const std::vector<Case> cases = {
      {{a, 1, a, a}, None},
      {{b, 2, b, b}, RunId},
      {{a, 2, b, b}, RunGeneration},
      {{a, 1, b, b}, RuntimeSessionId},
      {{a, 1, a, b}, ProcessInstanceId},
  };
  for (const Case& c : cases) EXPECT_EQ(compareSessionIdentity(base, c.other), c.expected);
}

// Matching is on the exact string: a trailing slash, the parent directory, a "./" component, the
// empty path and a bare name are all refused even though some name the same file.
TEST(PoolIdentity, AllowListIsExactAndNeedsProcessExecution) {
  DefaultPolicyProfile profile;
  profile.executableAllowlist = {"/opt/agent/bin/agent", "/usr/bin/other"};
  EXPECT_TRUE(allowListContains(profile, "/usr/bin/other"));
  for (const char* path : {"/opt/agent/bin/agent/", "/opt/agent/bin", "/opt/agent/bin/./agent", "", "agent"}) {
    EXPECT_FALSE(allowListContains(profile, path)) << path;
  }
  // With processExecution off, even a listed path is refused, so the list alone never allows a
  // launch.
  profile.processExecution = false;
  EXPECT_FALSE(allowListContains(profile, "/usr/bin/other"));
  profile.processExecution = true;
  profile.executableAllowlist.clear();
  // An empty list with execution on still refuses, here for the empty path.
  EXPECT_FALSE(allowListContains(profile, ""));
}

// ---- The executable reuse key over real files ----------------------------------------

// Python's version of the key, from the file's own status.
constexpr std::string_view kKeyScript = R"(import hashlib, os, struct, sys
p = os.path.realpath(sys.argv[1]); st = os.stat(p)
lp = lambda b: struct.pack('<Q', len(b)) + b
ns = lambda t: t.to_bytes(16, 'little', signed=True)
d = lp(b"orvex-executable-reuse-v1") + lp(p.encode()) + struct.pack('<QIQ', st.st_ino, st.st_nlink, st.st_size)
d += ns(st.st_mtime_ns) + ns(st.st_ctime_ns)
data = open(p, 'rb').read()
d += lp(data[:65536])
if len(data) > 65536: d += lp(data[-65536:])
print(hashlib.sha256(d).hexdigest())
)";

// Runs the key script over the same file as the C++ code and compares the two, so both the stat
// fields and the chunked reads are checked against an independent reading.
class ExecutableKey : public ::testing::Test {
 protected:
  // Writes the script into the temporary directory and runs it with python3 through a shell pipe.
  // The first 64 characters of its first output line are the hex digest. If python cannot be
  // started or prints nothing, an empty string is returned, so the comparison fails instead of
  // crashing.
  std::string pythonKey(const std::string& path) {
    testing::writeFile(dir / "key.py", std::string(kKeyScript));
    const std::string command = "python3 '" + dir / "key.py" + "' '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    // 128 bytes holds the 64 hex digits plus the newline that print adds.
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    return read ? std::string(line, 64) : std::string();
  }

  // Bytes that differ at every offset, so that a wrong offset shows.
  static std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    // Mixing in i / 251 shifts each run of 251 bytes, so the sequence does not repeat every 256
    // bytes. For example, i = 1 gives 131 and i = 2 gives 262 & 0xff = 6.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
  }

  testing::TempDir dir;
  // FaultyIo lets a test fail chosen operations or rewrite the status a stat reports; with no
  // hooks set, these tests use it as a plain Io.
  testing::FaultyIo io;
};

TEST_F(ExecutableKey, HeadAndTailAroundTheChunkSize) {
  // The sizes bracket the 65,536-byte chunk. At 1 and 65,535 bytes and at exactly 65,536, only the
  // head is read. At 65,537, the tail is also read and overlaps all but one byte of the head. At
  // 200,000 bytes, head and tail are separate.
  for (std::size_t size : {1u, 65'535u, 65'536u, 65'537u, 200'000u}) {
    SCOPED_TRACE(size);
    const std::string path = dir / ("agent-" + std::to_string(size));
    makeExecutable(path, patterned(size));
    const auto key = executableReuseKey(io, path, std::nullopt);
    ASSERT_TRUE(key) << errorName(key.error());
    // The key must equal the Python result for each size, which pins both the chunk bound and the
    // rule that a tail is added only past one chunk.
    EXPECT_EQ(*key, pythonKey(path));
  }
}

TEST_F(ExecutableKey, ReadsAtMostTheHeadAndTheTail) {
  // Counts what each successful pread returns, so the test sees how much content the key reads
  // without changing how it reads it.
  struct CountingIo : PosixIo {
    Result<std::size_t> pread(int fd, std::span<char> buffer, std::uint64_t offset) override {
      auto n = PosixIo::pread(fd, buffer, offset);
      if (n) bytesRead += *n;
      return n;
    }
    std::uint64_t bytesRead = 0;
  } counting;
  makeExecutable(dir / "big", patterned(1'000'000));
  ASSERT_TRUE(executableReuseKey(counting, dir / "big", std::nullopt));
  // A 1,000,000-byte file yields exactly 131,072 bytes read: one chunk at the head and one at the
  // tail, with nothing from the middle and no re-reads.
  EXPECT_EQ(counting.bytesRead, 2 * kExecutableIdentityChunkBytes);
}

TEST_F(ExecutableKey, NamesOfOneFileShareItsKey) {
  makeExecutable(dir / "agent", "#!/bin/sh\nexit 0\n");
  const std::string key = executableReuseKey(io, dir / "agent", std::nullopt).value();
  fs::create_symlink(dir / "agent", dir / "link-1");
  // link-2 holds a relative target, resolved against the link's own directory, so the chain link-2
  // → link-1 → agent ends at the same file.
  fs::create_symlink("link-1", dir / "link-2");
  fs::create_directory(dir / "sub");
  EXPECT_EQ(executableReuseKey(io, dir / "link-1", std::nullopt).value(), key);
  EXPECT_EQ(executableReuseKey(io, dir / "link-2", std::nullopt).value(), key);
  // A relative path is taken from the base directory.
  EXPECT_EQ(executableReuseKey(io, "agent", dir.path()).value(), key);
  EXPECT_EQ(executableReuseKey(io, "../link-2", dir / "sub").value(), key);
  // A copy is another file.
  fs::copy_file(dir / "agent", dir / "copy");
  // A copy has another path and another inode, so it gets its own key even though its bytes are
  // identical.
  EXPECT_NE(executableReuseKey(io, dir / "copy", std::nullopt).value(), key);
}

TEST_F(ExecutableKey, RefusedFiles) {
  makeExecutable(dir / "empty", "");
  fs::create_directory(dir / "directory");
  // A FIFO is a case the key must refuse without blocking, since opening one for reading would
  // wait for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "missing", dir / "dangling");
  // The base is 4,095 bytes, so with "ab" appended the path is at least 4,097 bytes, over the
  // 4,096-byte bound. This is reported as NoSpaceLeft, unlike the 4,097-byte input path, which is
  // refused up front as InvalidRuntimeValue.
  const std::string longBase = "/" + std::string(4094, 'd');
  struct Case {
    std::string path;
    std::optional<std::string> base;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {dir / "empty", std::nullopt, "InvalidExecutableIdentity"},
      {dir / "directory", std::nullopt, "InvalidExecutableIdentity"},
      // Not opened in a way that would wait for a writer.
      {dir / "fifo", std::nullopt, "InvalidExecutableIdentity"},
      {dir / "missing", std::nullopt, "FileNotFound"},
      {dir / "dangling", std::nullopt, "FileNotFound"},
      {"", std::nullopt, "InvalidRuntimeValue"},
      {std::string(4097, 'a'), std::nullopt, "InvalidRuntimeValue"},
      {std::string("/bin/s\0h", 8), std::nullopt, "InvalidRuntimeValue"},
      {"ab", longBase, "NoSpaceLeft"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 80 characters because two cases carry paths of about 4,097 bytes.
    SCOPED_TRACE(c.path.substr(0, 80));
    std::optional<std::string_view> base;
    if (c.base) base = *c.base;
    EXPECT_EQ(outcomeOf(executableReuseKey(io, c.path, base)), c.expected);
  }
}

// The status is read before and after the content; any field that moved
// in between, or content that ends early, makes the key unstable. Status
// changes are reported by the Io (no waiting for a coarse file clock).
TEST_F(ExecutableKey, FileChangedWhileReadIsUnstable) {
  struct Case {
    const char* name;
    std::function<void(FileStatus&)> laterStatus;      // the status after the reads
    std::function<void(const std::string&)> change;  // done to the file during the reads
  };
  const std::vector<Case> cases = {
      {"grown", [](FileStatus& s) { ++s.size; }, nullptr},
      {"rewritten in place", [](FileStatus& s) { ++s.modified.tv_nsec; }, nullptr},
      {"status changed", [](FileStatus& s) { ++s.changed.tv_sec; }, nullptr},
      {"replaced", [](FileStatus& s) { ++s.inode; }, nullptr},
      {"linked again", [](FileStatus& s) { ++s.linkCount; }, nullptr},
      {"cut short", nullptr, [](const std::string& p) { fs::resize_file(p, 10); }},
  };
  // Each case recreates the file, so a change made by one case cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "agent";
    fs::remove(path);
    makeExecutable(path, patterned(100'000));
    // The Io hooks see the resolved path, so matching is done against the canonical form rather
    // than the name passed in.
    const std::string canonical = fs::canonical(path).string();
    bool changed = false;
    // Fires once, on the first content read of the agent file, and flips `changed`. Only then can
    // the status override or the file change act, so the first status is always the real one and
    // only the later one differs.
    io.fault = [&](testing::IoOp op, const std::string& p) -> std::optional<Error> {
      if (op == testing::IoOp::Pread && p == canonical && !changed) {
        changed = true;
        if (c.change) c.change(p);
      }
      return std::nullopt;
    };
    // Rewrites the status only after a read has happened, which models a file that changed between
    // the status read before the content and the one after it.
    io.statusOverride = [&](const std::string& p, FileStatus& status) {
      if (changed && p == canonical && c.laterStatus) c.laterStatus(status);
    };
    EXPECT_EQ(outcomeOf(executableReuseKey(io, path, std::nullopt)), "ExecutableIdentityUnstable");
    // Confirms that the hook fired, so the unstable outcome comes from the change made during the
    // read.
    EXPECT_TRUE(changed);
    // Both hooks are cleared so that the next case begins with an untouched Io.
    io.fault = nullptr;
    io.statusOverride = nullptr;
  }
}

// What the Io reports of the file decides the key: a file it cannot read
// or stat has none, one it reports as not a regular file or as empty is
// refused, and a stable status different in any field is another key.
TEST_F(ExecutableKey, FollowsTheReportedStatus) {
  // A failing resolve, open, stat or read passes the Io's AccessDenied through unchanged. A status
  // that says not regular, or size 0, is refused. A stable status that differs in inode, link
  // count, modification or change time yields a different key.
  const std::string path = dir / "agent";
  makeExecutable(path, "#!/bin/sh\nexit 0\n");
  const std::string canonical = fs::canonical(path).string();
  // The baseline key taken with no hooks; every "other key" case is measured against it.
  const std::string key = executableReuseKey(io, path, std::nullopt).value();
  struct Case {
    const char* name;
    std::optional<testing::IoOp> failing;
    std::function<void(FileStatus&)> status;
    std::string expected;  // an outcome, or "other key"
  };
  const std::vector<Case> cases = {
      {"unresolvable", testing::IoOp::ResolvePath, nullptr, "AccessDenied"},
      {"unopenable", testing::IoOp::Open, nullptr, "AccessDenied"},
      {"no status", testing::IoOp::FileStatus, nullptr, "AccessDenied"},
      {"unreadable", testing::IoOp::Pread, nullptr, "AccessDenied"},
      {"not regular", std::nullopt, [](FileStatus& s) { s.regular = false; }, "InvalidExecutableIdentity"},
      {"empty", std::nullopt, [](FileStatus& s) { s.size = 0; }, "InvalidExecutableIdentity"},
      {"other inode", std::nullopt, [](FileStatus& s) { s.inode += 1; }, "other key"},
      {"other link count", std::nullopt, [](FileStatus& s) { s.linkCount += 1; }, "other key"},
      {"other modification", std::nullopt, [](FileStatus& s) { s.modified.tv_sec -= 1; }, "other key"},
      {"other change", std::nullopt, [](FileStatus& s) { s.changed.tv_nsec ^= 1; }, "other key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the named operation fail with AccessDenied for the agent's path, to show that the
    // error reaches the caller as it is.
    if (c.failing) io.failOn(*c.failing, "/agent", Error::AccessDenied);
    io.statusOverride = [&](const std::string& p, FileStatus& status) {
      if (p == canonical && c.status) c.status(status);
    };
    const auto result = executableReuseKey(io, path, std::nullopt);
    // A successful key that differs from the baseline is reported as "other key". Otherwise the
    // outcome name is reported, so an unexpected success with the baseline key shows as "ok" and
    // fails the case.
    EXPECT_EQ(result && *result != key ? "other key" : outcomeOf(result), c.expected);
    io.fault = nullptr;
    io.statusOverride = nullptr;
  }
  // With the hooks gone, the same file gives the baseline key again, so the faulted cases left
  // nothing behind in the file or the Io.
  EXPECT_EQ(executableReuseKey(io, path, std::nullopt).value(), key);
}

// ---- Pool operations over a store, a scheduler and real agents ---------------------------

// A store with runs ready to start, a scheduler holding their queued slots,
// and an agent executable that reads its input until it is killed.
struct World {
  // The agent is a shell script whose exec turns the spawned process into cat, which reads its
  // input and writes nothing back, so it stays alive until it is killed or its input closes.
  World() {
    agent = dir / "agent";
    makeExecutable(agent, "#!/bin/sh\nexec cat > /dev/null\n");
  }

  DurableState& state() { return *store.state; }

  // Each kind of id has its own block of 100 (task 100+n, run 200+n, workspace 300+n, session
  // 400+n, process 500+n, binding 800+n, placed entries 700+i), so the ids of different runs never
  // collide.
  static std::string runOf(std::size_t n) { return idOf(200 + n); }
  static std::string sessionOf(std::size_t n) { return idOf(400 + n); }
  static std::string processOf(std::size_t n) { return idOf(500 + n); }

  // The credential binding of run n, linked to its runtime session and
  // naming an account.
  static CredentialBinding bindingOf(std::size_t n) {
    CredentialBinding b = testing::runCredentialBinding({idOf(800 + n), idOf(100 + n), runOf(n), idOf(300 + n),
                                                         sessionOf(n)});
    // This is the same account as vectorIdentity's, so a request built from the identity agrees
    // with the binding unless a case changes one side.
    b.dimensions.accountIdentifier = "acct-1";
    return b;
  }

  // Run n of task n in workspace n, with its credential binding (changed by
  // `edit` before it is stored) and queued slot.
  void addRun(std::size_t n, const std::function<void(CredentialBinding&)>& edit = {}) {
    DurableState& s = state();
    // The run is seeded Queued at kT0 with its task and workspace; launch and rebind must move it
    // to Starting themselves.
    testing::seedTaskAndRun(s, {idOf(100 + n), runOf(n), idOf(300 + n), idOf(600 + n), RunState::Queued, kT0});
    CredentialBinding binding = bindingOf(n);
    if (edit) edit(binding);
    // Links the run to the binding by id before the binding is moved into the store, which is what
    // launch follows to find it.
    s.runs.back().credentialBindingId = binding.id;
    testing::storeCredentialBinding(s, std::move(binding));
    // The scheduler gets a Queued slot built from the stored run, which the tests then expect
    // launch to admit (Started) or leave Queued when it refuses.
    ASSERT_TRUE(scheduler.insertSchedulerSlot(buildRunView(s, s.runs.back())));
  }

  Run& run(std::size_t n) { return state().runs[*findIndex<divida::Run>(state(), runOf(n))]; }
  // Indexes by n - 1, so it holds only when runs are added in order starting with run 1, which
  // every test here does.
  CredentialBinding& binding(std::size_t n) { return state().credentialBindings[n - 1]; }
  // Returns null until launch or rebind has written the run's runtime session record.
  const RuntimeSession* session(std::size_t n) {
    const auto at = findIndex<RuntimeSession>(state(), sessionOf(n));
    return at ? &state().runtimeSessions[*at] : nullptr;
  }
  const SchedulerSlot& slot(std::size_t n) { return *scheduler.find(runOf(n)); }

  // What runtime.acp.start hands the pool for run n.
  LaunchRequest request(std::size_t n) {
    // Copies each dimension the run's binding names into the identity, so an unchanged request
    // passes every credential check, and any one field a case changes is the only mismatch.
    LaunchRequest r;
    r.argv = {agent};
    r.cwd = dir.path();
    r.environment = {testing::pathEnvironment(), "LANG=C"};
    r.identity = vectorIdentity();
    // The host, agent and profile that the run's binding names.
    const BindingDimensions bound = bindingOf(n).dimensions;
    r.identity.executionHostId = bound.executionHostId;
    r.identity.agentDefinitionId = bound.agentDefinitionId;
    r.identity.agentDefinitionRevision = bound.agentDefinitionRevision;
    r.identity.credentialProfileId = bound.credentialProfileId;
    r.identity.credentialProfileRevision = bound.credentialProfileRevision;
    r.identity.accountIdentifier = bound.accountIdentifier;
    // The key is computed from the real agent file relative to the directory; value_or only lets
    // the request be built after EXPECT_TRUE has recorded a failure.
    auto key = executableReuseKey(io, agent, dir.path());
    EXPECT_TRUE(key);
    r.identity.executableKey = key.value_or(std::string(64, '0'));
    r.identity.workspaceConversationKey =
        workspaceConversationKey("writable", bound.roomId, bound.threadId).value();
    r.taskId = idOf(100 + n);
    r.session.runId = runOf(n);
    // Generation 1 is the seeded run's generation; a request for generation 2 is refused as stale.
    r.session.runGeneration = 1;
    r.session.runtimeSessionId = sessionOf(n);
    r.session.processInstanceId = processOf(n);
    r.backendId = "fake-acp";
    r.policyDigest = kPolicy;
    r.writable = true;
    // The executable key here came from executableReuseKey, so the request may claim it was
    // verified.
    r.reuseKeyVerified = true;
    return r;
  }

  AgentPoolEntry* launch(std::size_t n) {
    // Every launch in these tests happens at kT0 + 100, after the runs were seeded.
    auto launched = launchAcpProcess(pool, io, state(), scheduler, request(n), kT0 + 100);
    EXPECT_TRUE(launched) << errorName(launched.error());
    return launched ? *launched : nullptr;
  }

  // What the close path leaves behind: initialized once, session closed and
  // dropped, idle since `since`.
  static void parkIdle(AgentPoolEntry& entry, std::int64_t since) {
    // Sets exactly what the rebind match checks on the entry side: initialized, a negotiated
    // protocol of 1 and a snapshot at protocol 1 matching the identity's version, no bound session
    // and no prompt, plus the idle flag and time. It leaves `reusable` as launch set it.
    entry.initialized = true;
    entry.negotiatedProtocolVersion = 1;
    CapabilitySnapshot snapshot;
    snapshot.protocolVersion = 1;
    snapshot.executableVersion = std::string(kUnreportedExecutableVersion);
    entry.capabilitySnapshot = snapshot;
    entry.boundBackendSessionId.reset();
    entry.promptInFlight = false;
    entry.idle = true;
    entry.idleSinceMs = since;
  }

  // An entry holding a silent agent, put straight into `slot`.
  AgentPoolEntry& place(std::size_t slot, const std::string& runtimeSessionId, bool idleReusable,
                        std::int64_t idleSince = kT0) {
    // A placed entry bypasses launch: it has a running agent but no durable records, no launch
    // identity and no scheduler slot, so it only fills a pool slot for the lookup, eviction and
    // expiry tests.
    auto entry = std::make_unique<AgentPoolEntry>();
    entry->client = testing::spawnShellAgent(io, "exec cat > /dev/null");
    entry->session.runtimeSessionId = runtimeSessionId;
    if (idleReusable) {
      entry->reusable = true;
      parkIdle(*entry, idleSince);
    }
    // The entry and the owning flag are set together, matching the rule AgentPoolSlot keeps.
    pool.slots[slot].entry = std::move(entry);
    pool.slots[slot].owning = true;
    return *pool.slots[slot].entry;
  }

  // What a refused request must leave untouched.
  struct Durable {
    std::uint64_t snapshotVersion;
    std::size_t runtimeSessions;
    std::vector<RunState> runs;
    bool operator==(const Durable&) const = default;
  };
  Durable durable() {
    Durable d{state().snapshotVersion, state().runtimeSessions.size(), {}};
    for (const Run& r : state().runs) d.runs.push_back(r.state);
    return d;
  }

  // Members are destroyed in reverse order, so the pool and its agents go before the scheduler,
  // the Io the entries point to, and the directory that holds the agent file.
  testing::StoreFixture store;
  testing::TempDir dir;
  PosixIo io;
  Scheduler scheduler;
  AgentPool pool;
  std::string agent;
};

class Pool : public ::testing::Test, public World {};

TEST_F(Pool, LaunchMakesTheIntentDurableThenStartsTheAgent) {
  addRun(1);
  const LaunchRequest r = request(1);
  const std::uint64_t version = state().snapshotVersion;
  const auto launched = launchAcpProcess(pool, io, state(), scheduler, r, kT0 + 100);
  ASSERT_TRUE(launched) << errorName(launched.error());
  AgentPoolEntry& entry = **launched;

  // The first empty slot, slot 0, takes the new entry and owns it.
  EXPECT_EQ(pool.slots[0].entry.get(), &entry);
  EXPECT_TRUE(pool.slots[0].owning);
  EXPECT_EQ(poolEntryCount(pool), 1u);
  ASSERT_TRUE(entry.client && entry.client->pid);
  EXPECT_FALSE(processGone(*entry.client->pid));

  const std::string digest = computeLaunchDigest(r.identity).value();
  EXPECT_EQ(entry.launchDigest, digest);
  // The client carries the same launch digest as the entry, so both sides of the process name one
  // launch.
  EXPECT_EQ(entry.client->launchDigest, digest);
  EXPECT_EQ(entry.poolKey, digestPoolKey(r));
  EXPECT_EQ(entry.launchIdentity, r.identity);
  EXPECT_EQ(entry.session.runId, runOf(1));
  EXPECT_EQ(entry.session.runtimeSessionId, sessionOf(1));
  EXPECT_EQ(entry.session.processInstanceId, processOf(1));
  EXPECT_EQ(entry.taskId, idOf(101));
  EXPECT_EQ(entry.executableVersion, kUnreportedExecutableVersion);
  EXPECT_EQ(entry.io, &io);
  EXPECT_TRUE(entry.reusable);
  EXPECT_TRUE(entry.writable);
  // A fresh entry is neither idle nor initialized, and has no session or prompt yet; it only
  // becomes idle through the close path.
  EXPECT_FALSE(entry.idle || entry.initialized || entry.boundBackendSessionId || entry.promptInFlight);
  EXPECT_TRUE(isLive(entry));
  EXPECT_EQ(findLivePoolEntry(pool, sessionOf(1)), &entry);

  // The run moved to starting and the session was written, each committed.
  EXPECT_EQ(run(1).state, RunState::Starting);
  // Exactly two commits: the run's move to Starting and the runtime session record, both made
  // before the agent was spawned.
  EXPECT_EQ(state().snapshotVersion, version + 2);
  const RuntimeSession* s = session(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, RuntimeSessionState::Starting);
  // The session's poolKeyDigest field holds the launch digest, not the byte pool key from
  // digestPoolKey.
  EXPECT_EQ(s->poolKeyDigest, digest);
  EXPECT_EQ(s->runId, runOf(1));
  EXPECT_EQ(s->processInstanceId, processOf(1));
  EXPECT_EQ(s->backendId, "fake-acp");
  EXPECT_EQ(s->terminalMode, TerminalMode::AgentReported);
  EXPECT_FALSE(s->backendSessionId || s->negotiatedProtocolVersion || s->capabilitySnapshot);
  // The record's creation time is the nowMs passed to launch, not a time read from a clock.
  EXPECT_EQ(s->createdAtMs, kT0 + 100);
  // The scheduler took the run in.
  EXPECT_EQ(slot(1).state, SchedulerSlotState::Started);
}

TEST_F(Pool, ARunAlreadyStartingIsNotMovedAgain) {
  addRun(1);
  // The transition to Starting commits once here; launch then sees the run already Starting and
  // adds only the session record.
  ASSERT_TRUE(transitionRun(state(), runOf(1), 1, RunState::Starting, kT0 + 50, ""));
  const std::uint64_t version = state().snapshotVersion;
  ASSERT_TRUE(launchAcpProcess(pool, io, state(), scheduler, request(1), kT0 + 100));
  EXPECT_EQ(state().snapshotVersion, version + 1);  // only the session record
  EXPECT_EQ(run(1).state, RunState::Starting);
  ASSERT_NE(session(1), nullptr);
}

// A key made by digestUnverifiedExecutable includes the process instance id, so it never matches
// another launch; the entry is also marked not reusable, so it can never become idle reusable.
TEST_F(Pool, AnUnverifiedExecutableNeverBecomesReusable) {
  addRun(1);
  LaunchRequest r = request(1);
  r.identity.executableKey = digestUnverifiedExecutable(agent, processOf(1));
  r.reuseKeyVerified = false;
  const auto launched = launchAcpProcess(pool, io, state(), scheduler, r, kT0 + 100);
  ASSERT_TRUE(launched);
  EXPECT_FALSE((*launched)->reusable);
}

TEST(PoolLaunch, RefusalsLeaveNoTrace) {
  struct Case {
    const char* name;
    std::function<void(World&, LaunchRequest&)> change;
    std::string expected;
  };
  // Each refusal comes before anything durable is written. The copies the request carries outside
  // the identity (backend, policy digest) must equal the identity's, and host, agent revision,
  // profile and account must equal the binding's, with the account absent on both sides or present
  // and equal on both.
  const std::vector<Case> cases = {
      {"unknown run", [](World&, LaunchRequest& r) { r.session.runId = idOf(999); }, "UnknownRun"},
      {"stale generation", [](World&, LaunchRequest& r) { r.session.runGeneration = 2; }, "StaleRunGeneration"},
      {"another task", [](World&, LaunchRequest& r) { r.taskId = idOf(999); }, "RuntimeTaskMismatch"},
      {"terminal run", [](World& w, LaunchRequest&) { w.run(1).state = RunState::Succeeded; }, "RunAlreadyTerminal"},
      {"no binding named", [](World& w, LaunchRequest&) { w.run(1).credentialBindingId.reset(); },
       "MissingCredentialBinding"},
      {"binding not found", [](World& w, LaunchRequest&) { w.run(1).credentialBindingId = "gone"; },
       "MissingCredentialBinding"},
      {"binding for another session", [](World&, LaunchRequest& r) { r.session.runtimeSessionId = idOf(999); },
       "RuntimeCredentialBindingMismatch"},
      {"binding without a session link",
       [](World& w, LaunchRequest&) { w.binding(1).dimensions.runtimeSessionLinkId.reset(); },
       "RuntimeCredentialBindingMismatch"},
      {"another host", [](World&, LaunchRequest& r) { r.identity.executionHostId = "host-2"; },
       "RuntimeCredentialBindingMismatch"},
      {"another agent revision", [](World&, LaunchRequest& r) { r.identity.agentDefinitionRevision = 4; },
       "RuntimeCredentialBindingMismatch"},
      {"another profile", [](World&, LaunchRequest& r) { r.identity.credentialProfileId = "profile-2"; },
       "RuntimeCredentialBindingMismatch"},
      {"account in the binding only", [](World&, LaunchRequest& r) { r.identity.accountIdentifier.reset(); },
       "RuntimeCredentialBindingMismatch"},
      {"account in the request only",
       [](World& w, LaunchRequest&) { w.binding(1).dimensions.accountIdentifier.reset(); },
       "RuntimeCredentialBindingMismatch"},
      {"backend copies differ", [](World&, LaunchRequest& r) { r.backendId = "other"; },
       "RuntimeCredentialBindingMismatch"},
      {"policy copies differ", [](World&, LaunchRequest& r) { r.policyDigest = std::string(64, '8'); },
       "RuntimeCredentialBindingMismatch"},
      {"invalid identity", [](World&, LaunchRequest& r) { r.identity.featureSet.clear(); }, "InvalidRuntimeValue"},
      // Admission is asked before the run is durably starting.
      {"workspace held by another run",
       [](World& w, LaunchRequest&) {
         // A second Started slot built from run 1's view, under another run id, holds the same
         // workspace, so admission for run 1 is blocked.
         SchedulerSlot other = buildRunView(w.state(), w.run(1));
         other.runId = SlotId::from(idOf(998));
         ASSERT_TRUE(w.scheduler.insertSchedulerSlotInState(other, SchedulerSlotState::Started));
       },
       "RunBlocked"},
      {"active limit reached",
       [](World& w, LaunchRequest&) { w.scheduler.limits.maxActiveRuns = 0; }, "ActiveLimitReached"},
      {"every entry live",
       [](World& w, LaunchRequest&) {
         // All four slots hold live entries, so there is no idle entry to evict and the pool
         // refuses rather than grows.
         for (std::size_t i = 0; i < kMaxPoolEntries; ++i) w.place(i, idOf(700 + i), false);
       },
       "AcpRuntimeOwnerLimit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.addRun(1);
    LaunchRequest r = w.request(1);
    c.change(w, r);
    // The entries placed by the "every entry live" case stay in the count, so the check is that
    // the refusal added or removed none.
    const std::size_t entries = poolEntryCount(w.pool);
    const World::Durable before = w.durable();
    EXPECT_EQ(outcomeOf(launchAcpProcess(w.pool, w.io, w.state(), w.scheduler, r, kT0 + 100)), c.expected);
    EXPECT_TRUE(w.durable() == before);
    EXPECT_EQ(poolEntryCount(w.pool), entries);
    // The run's scheduler slot is still Queued, so a refused launch never admits it.
    EXPECT_EQ(w.slot(1).state, SchedulerSlotState::Queued);
  }
}

TEST_F(Pool, AccountAbsentOnBothSidesMatches) {
  addRun(1, [](CredentialBinding& b) { b.dimensions.accountIdentifier.reset(); });
  LaunchRequest r = request(1);
  r.identity.accountIdentifier.reset();
  // An account that is absent on both the binding and the request counts as matching.
  EXPECT_EQ(outcomeOf(launchAcpProcess(pool, io, state(), scheduler, r, kT0 + 100)), "ok");
}

TEST_F(Pool, ASpawnFailureLeavesTheRunLost) {
  addRun(1);
  LaunchRequest r = request(1);
  // The path does not exist, so the spawn fails after the intent was committed. The request is
  // marked unverified because this path has no key.
  r.argv = {dir / "no-such-agent"};
  r.reuseKeyVerified = false;
  EXPECT_EQ(outcomeOf(launchAcpProcess(pool, io, state(), scheduler, r, kT0 + 100)), "FileNotFound");
  // The committed intent is closed out rather than rolled back: the run and its session become
  // Lost with a fixed summary, no entry stays in the pool, and the scheduler slot is Finished.
  EXPECT_EQ(run(1).state, RunState::Lost);
  EXPECT_EQ(run(1).resultSummary, "ACP process launch failed");
  ASSERT_NE(session(1), nullptr);
  EXPECT_EQ(session(1)->state, RuntimeSessionState::Lost);
  EXPECT_EQ(poolEntryCount(pool), 0u);
  EXPECT_EQ(slot(1).state, SchedulerSlotState::Finished);
}

TEST_F(Pool, AFullPoolMakesRoomFromItsLongestIdleEntry) {
  addRun(1);
  // Slots 0 and 2 are live, slot 1 has been idle since kT0 + 90 and slot 3 since kT0 + 80, so slot
  // 3 has been idle longest and gives up its place.
  place(0, idOf(700), false);
  AgentPoolEntry& idleLater = place(1, idOf(701), true, kT0 + 90);
  place(2, idOf(702), false);
  AgentPoolEntry& idleFirst = place(3, idOf(703), true, kT0 + 80);
  const pid_t evictedPid = *idleFirst.client->pid;
  const auto launched = launchAcpProcess(pool, io, state(), scheduler, request(1), kT0 + 100);
  ASSERT_TRUE(launched) << errorName(launched.error());
  // The new entry takes the freed slot 3, and the other idle entry in slot 1 is untouched.
  EXPECT_EQ(pool.slots[3].entry.get(), *launched);
  EXPECT_EQ(pool.slots[1].entry.get(), &idleLater);
  EXPECT_TRUE(processGone(evictedPid));
}

TEST_F(Pool, EvictionTakesTheLongestIdleAndTiesGoLow) {
  // The entries have been idle since 50, 20, 20 and 10. With slot 3 kept, the smallest time among
  // the others is 20, a tie between slots 1 and 2, so the lower slot 1 goes.
  place(0, idOf(700), true, 50);
  place(1, idOf(701), true, 20);
  place(2, idOf(702), true, 20);
  AgentPoolEntry& keep = place(3, idOf(703), true, 10);
  EXPECT_TRUE(evictIdlePoolEntry(pool, &keep));
  EXPECT_FALSE(pool.slots[1].entry);
  EXPECT_FALSE(pool.slots[1].owning);
  EXPECT_TRUE(pool.slots[2].entry);
  // Without a kept entry, slot 3 (idle since 10) is now the one idle longest.
  EXPECT_TRUE(evictIdlePoolEntry(pool));
  EXPECT_FALSE(pool.slots[3].entry);
  // Once slots 0 and 2 are marked not idle, nothing can be evicted, and both entries stay.
  pool.slots[0].entry->idle = false;
  pool.slots[2].entry->idle = false;
  EXPECT_FALSE(evictIdlePoolEntry(pool));
  EXPECT_EQ(poolEntryCount(pool), 2u);
}

TEST_F(Pool, IdleExpiry) {
  constexpr std::int64_t kNow = kT0 + 100'000;
  struct Case {
    const char* name;
    std::int64_t idleFor;
    bool idle;
    bool lost;
    bool stays;
  };
  // The limit is inclusive: idle for 30,000 ms stays, 30,001 ms expires. An idle time in the
  // future (the clock went back) expires too, a lost client expires whatever its age, and a live
  // entry is never expired by age.
  const std::vector<Case> cases = {
      {"just idle", 0, true, false, true},
      {"at the limit", 30'000, true, false, true},
      {"past the limit", 30'001, true, false, false},
      {"clock went back", -1, true, false, false},
      {"client lost", 10, true, true, false},
      {"live, however old", 1'000'000, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentPoolEntry& entry = place(0, idOf(700), true, kNow - c.idleFor);
    entry.idle = c.idle;
    const pid_t pid = *entry.client->pid;
    if (c.lost) {
      // Ends the agent first, so that the entry reaches expiry with a client that is no longer
      // running.
      ASSERT_TRUE(terminateProcessClient(*entry.client));
    }
    expireIdlePoolEntries(pool, kNow);
    EXPECT_EQ(pool.slots[0].entry != nullptr, c.stays);
    if (!c.stays) {
      EXPECT_TRUE(processGone(pid));
    }
    // The slot is emptied directly so that the next case starts from an empty slot 0.
    pool.slots[0] = {};
  }
  // The difference is taken without overflow at the ends of the clock.
  place(0, idOf(700), true, std::numeric_limits<std::int64_t>::min());
  expireIdlePoolEntries(pool, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(pool.slots[0].entry);
}

TEST_F(Pool, LiveLookupSkipsIdleEntriesThatKeepTheirLastSession) {
  // An idle reusable entry keeps the runtime session id of its last run, yet the live lookup must
  // not return it.
  AgentPoolEntry& idle = place(0, sessionOf(1), true);
  EXPECT_EQ(findLivePoolEntry(pool, sessionOf(1)), nullptr);
  // An idle entry that still holds a session, or a prompt, is not reusable and so is live.
  idle.boundBackendSessionId = "s1";
  EXPECT_EQ(findLivePoolEntry(pool, sessionOf(1)), &idle);
  idle.boundBackendSessionId.reset();
  AgentPoolEntry& live = place(2, sessionOf(1), false);
  EXPECT_EQ(findLivePoolEntry(pool, sessionOf(1)), &live);
  // A 35-character prefix of the id finds nothing, so the lookup compares whole ids.
  EXPECT_EQ(findLivePoolEntry(pool, sessionOf(1).substr(0, 35)), nullptr);
  EXPECT_EQ(findPoolSlot(pool, live), 2u);
}

TEST_F(Pool, RemovalEmptiesOnlyAnOwningSlot) {
  AgentPoolEntry& entry = place(1, idOf(700), false);
  const pid_t pid = *entry.client->pid;
  // An entry the pool does not hold is ignored: nothing is released and the count is unchanged.
  AgentPoolEntry stranger;
  removePoolEntry(pool, stranger);
  EXPECT_EQ(poolEntryCount(pool), 1u);
  // With the owning flag cleared, the slot is no longer counted as holding the entry, so removal
  // leaves it in place and findPoolSlot reports nothing.
  pool.slots[1].owning = false;
  removePoolEntry(pool, entry);
  EXPECT_EQ(poolEntryCount(pool), 1u);
  EXPECT_FALSE(findPoolSlot(pool, entry));
  pool.slots[1].owning = true;
  removePoolEntry(pool, entry);
  EXPECT_EQ(poolEntryCount(pool), 0u);
  EXPECT_FALSE(pool.slots[1].owning);
  // From an owning slot, removal both empties the slot and ends the agent process.
  EXPECT_TRUE(processGone(pid));
}

TEST_F(Pool, SchedulerSlotBinding) {
  addRun(1);
  addRun(2);
  AgentPoolEntry entry;
  // A bare entry with only a launch digest and a run id is enough: binding touches only the
  // scheduler slot, not the pool or the store.
  entry.launchDigest = std::string(64, 'd');

  entry.session.runId = runOf(1);
  // A reused binding records admission, marks warm reuse and stores the launch digest as the reuse
  // key.
  ASSERT_TRUE(bindSchedulerSlot(scheduler, entry, true));
  EXPECT_TRUE(slot(1).runtimeAdmissionRecorded && slot(1).warmReuse);
  EXPECT_FALSE(slot(1).coldStart);
  EXPECT_EQ(slot(1).reuseKey.view(), entry.launchDigest);
  // Binding run 1 again, this time as a cold start, is accepted and replaces the warm marks,
  // clearing the reuse key.
  ASSERT_TRUE(bindSchedulerSlot(scheduler, entry, false));
  EXPECT_TRUE(slot(1).coldStart);
  EXPECT_FALSE(slot(1).warmReuse || slot(1).reuseKey.present());

  // Run 2 is admitted through the scheduler directly, so a later bind for it is refused as already
  // started; run 3 was never added and its 35-character prefix matches nothing, both
  // SchedulerRunMissing.
  ASSERT_TRUE(scheduler.admitQueuedRun(runOf(2)));
  entry.session.runId = runOf(2);
  EXPECT_EQ(outcomeOf(bindSchedulerSlot(scheduler, entry, true)), "RunAlreadyStarted");
  entry.session.runId = runOf(3);
  EXPECT_EQ(outcomeOf(bindSchedulerSlot(scheduler, entry, true)), "SchedulerRunMissing");
  entry.session.runId = runOf(1).substr(0, 35);
  EXPECT_EQ(outcomeOf(bindSchedulerSlot(scheduler, entry, true)), "SchedulerRunMissing");
}

TEST_F(Pool, ALostProcessLosesItsRunAndFreesTheSchedulerSlot) {
  addRun(1);
  const auto launched = launchAcpProcess(pool, io, state(), scheduler, request(1), kT0 + 100);
  ASSERT_TRUE(launched);
  AgentPoolEntry& entry = **launched;
  const pid_t pid = *entry.client->pid;
  // Abandoning marks the client lost, ends the agent, records the run and its session as Lost, and
  // frees the scheduler slot, while the entry itself stays in slot 0 until the caller removes it.
  abandonPoolEntry(entry, state(), scheduler, kT0 + 200);
  EXPECT_TRUE(entry.client->lost);
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(run(1).state, RunState::Lost);
  EXPECT_EQ(session(1)->state, RuntimeSessionState::Lost);
  EXPECT_EQ(slot(1).state, SchedulerSlotState::Finished);
  // The entry stays where it is until the caller removes it.
  EXPECT_EQ(pool.slots[0].entry.get(), &entry);
}

// ---- Rebind --------------------------------------------------------------------------

TEST_F(Pool, AnIdleProcessIsReboundForTheSameLaunch) {
  addRun(1);
  addRun(2);
  addRun(3);
  // Runs 1 and 3 get fresh agents in slots 0 and 1; run 2 is left Queued for the rebind.
  AgentPoolEntry* first = launchAcpProcess(pool, io, state(), scheduler, request(1), kT0 + 100).value();
  AgentPoolEntry* second = launchAcpProcess(pool, io, state(), scheduler, request(3), kT0 + 110).value();
  parkIdle(*first, kT0 + 300);
  parkIdle(*second, kT0 + 200);  // idle longer, yet the lower slot wins
  const pid_t pid = *first->client->pid;

  // Both idle entries match run 2's request; the rebind takes the lowest matching slot rather than
  // the one idle longest.
  const auto rebound = rebindPooledProcess(pool, io, state(), scheduler, request(2), kT0 + 400);
  ASSERT_TRUE(rebound) << errorName(rebound.error());
  EXPECT_TRUE(rebound->reused);
  ASSERT_EQ(rebound->entry, first);
  // The same pid shows that the process was reused and not relaunched.
  EXPECT_EQ(*first->client->pid, pid);
  EXPECT_EQ(first->session.runId, runOf(2));
  EXPECT_EQ(first->taskId, idOf(102));
  EXPECT_EQ(first->session.runtimeSessionId, sessionOf(2));
  EXPECT_EQ(first->session.processInstanceId, processOf(2));
  EXPECT_FALSE(first->idle);
  // The binding fields now name run 2, and both idle fields are reset, so the entry is live again
  // and cannot be chosen twice.
  EXPECT_EQ(first->idleSinceMs, 0);
  EXPECT_TRUE(first->reusable);
  EXPECT_TRUE(isIdleReusable(*second));

  EXPECT_EQ(run(2).state, RunState::Starting);
  ASSERT_NE(session(2), nullptr);
  EXPECT_EQ(session(2)->state, RuntimeSessionState::Starting);
  // The rebound run's session record carries the reused entry's launch digest, and its scheduler
  // slot records a warm reuse under that digest.
  EXPECT_EQ(session(2)->poolKeyDigest, first->launchDigest);
  EXPECT_EQ(session(2)->processInstanceId, processOf(2));
  EXPECT_EQ(slot(2).state, SchedulerSlotState::Started);
  EXPECT_TRUE(slot(2).warmReuse && slot(2).runtimeAdmissionRecorded);
  EXPECT_FALSE(slot(2).coldStart);
  EXPECT_EQ(slot(2).reuseKey.view(), first->launchDigest);
  EXPECT_EQ(findLivePoolEntry(pool, sessionOf(2)), first);
}

// Each case starts from a new world with one idle entry from run 1 and changes one thing on the
// request or on the entry. Only the unchanged case reuses it; in every other case the rebind still
// succeeds, by launching a fresh agent into slot 1 and leaving the idle one alone.
TEST(PoolRebind, WhatPreventsReuse) {
  struct Case {
    const char* name;
    std::function<void(World&, AgentPoolEntry&, LaunchRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"nothing", [](World&, AgentPoolEntry&, LaunchRequest&) {}},
      {"unverified executable",
       [](World& w, AgentPoolEntry&, LaunchRequest& r) {
         r.reuseKeyVerified = false;
         r.identity.executableKey = digestUnverifiedExecutable(w.agent, r.session.processInstanceId);
       }},
      {"executable replaced",
       [](World& w, AgentPoolEntry&, LaunchRequest& r) {
         // Removing and rewriting the file gives it a new inode and new content, so the freshly
         // computed key differs from the one the idle entry was launched under.
         fs::remove(w.agent);
         makeExecutable(w.agent, "#!/bin/sh\nexec cat > /dev/null # another build\n");
         r.identity.executableKey = executableReuseKey(w.io, w.agent, w.dir.path()).value();
       }},
      {"another environment", [](World&, AgentPoolEntry&, LaunchRequest& r) { r.environment.push_back("X=1"); }},
      {"read-only start",
       [](World&, AgentPoolEntry&, LaunchRequest& r) {
         const BindingDimensions bound = World::bindingOf(2).dimensions;
         r.writable = false;
         // A read-only start changes both the writable flag and the conversation key, since access
         // is hashed into it.
         r.identity.workspaceConversationKey =
             workspaceConversationKey("read_only", bound.roomId, bound.threadId).value();
       }},
      {"another protocol version",
       [](World&, AgentPoolEntry&, LaunchRequest& r) { r.identity.acpProtocolVersion = 2; }},
      {"another terminal mode",
       [](World&, AgentPoolEntry&, LaunchRequest& r) { r.terminalMode = TerminalMode::Opaque; }},
      {"never initialized", [](World&, AgentPoolEntry& e, LaunchRequest&) { e.initialized = false; }},
      {"no capability snapshot", [](World&, AgentPoolEntry& e, LaunchRequest&) { e.capabilitySnapshot.reset(); }},
      {"snapshot of another version",
       [](World&, AgentPoolEntry& e, LaunchRequest&) { e.capabilitySnapshot->protocolVersion = 2; }},
      {"session still bound", [](World&, AgentPoolEntry& e, LaunchRequest&) { e.boundBackendSessionId = "s1"; }},
      {"parked", [](World&, AgentPoolEntry& e, LaunchRequest&) { e.delegationParked = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.addRun(1);
    w.addRun(2);
    AgentPoolEntry* idle = w.launch(1);
    ASSERT_NE(idle, nullptr);
    World::parkIdle(*idle, kT0 + 300);
    LaunchRequest r = w.request(2);
    c.change(w, *idle, r);
    const auto outcome = rebindPooledProcess(w.pool, w.io, w.state(), w.scheduler, r, kT0 + 400);
    ASSERT_TRUE(outcome) << errorName(outcome.error());
    // The case named "nothing" is the only one expected to reuse; every other case must fall back
    // to a launch.
    const bool expectReuse = std::string_view(c.name) == "nothing";
    EXPECT_EQ(outcome->reused, expectReuse);
    EXPECT_EQ(outcome->entry == idle, expectReuse);
    if (!expectReuse) {
      // The idle process was left alone and a fresh one serves the run.
      EXPECT_EQ(w.pool.slots[0].entry.get(), idle);
      EXPECT_EQ(w.pool.slots[1].entry.get(), outcome->entry);
      EXPECT_FALSE(outcome->entry->idle);
    }
    EXPECT_EQ(w.run(2).state, RunState::Starting);
    EXPECT_EQ(w.slot(2).warmReuse, expectReuse);
  }
}

TEST_F(Pool, ACandidateWhoseBindingNoLongerFitsIsGivenUp) {
  addRun(1);
  addRun(2);
  AgentPoolEntry* idle = launchAcpProcess(pool, io, state(), scheduler, request(1), kT0 + 100).value();
  parkIdle(*idle, kT0 + 300);
  const pid_t pid = *idle->client->pid;
  // Only the stored binding is changed; request(2) is built from the unchanged bindingOf(2), so
  // the request still names the old host.
  binding(2).dimensions.executionHostId = "host-2";
  const World::Durable before = durable();
  EXPECT_EQ(outcomeOf(rebindPooledProcess(pool, io, state(), scheduler, request(2), kT0 + 400)),
            "RuntimeCredentialBindingMismatch");
  // The refusal writes nothing durable, yet the matched idle entry is removed and its agent ended,
  // leaving the pool empty.
  EXPECT_TRUE(durable() == before);
  EXPECT_EQ(poolEntryCount(pool), 0u);
  EXPECT_TRUE(processGone(pid));
}

TEST_F(Pool, ARebindTheSchedulerWouldRefuseKeepsTheIdleProcess) {
  addRun(1);
  addRun(2);
  AgentPoolEntry* idle = launchAcpProcess(pool, io, state(), scheduler, request(1), kT0 + 100).value();
  parkIdle(*idle, kT0 + 300);
  // Run 1 is still Started and counts against a limit of 1, so admitting run 2 must fail.
  scheduler.limits.maxActiveRuns = 1;  // run 1 still holds its place
  const World::Durable before = durable();
  EXPECT_EQ(outcomeOf(rebindPooledProcess(pool, io, state(), scheduler, request(2), kT0 + 400)), "ActiveLimitReached");
  EXPECT_TRUE(durable() == before);
  // The scheduler's refusal leaves the idle entry as it was and still reusable, with run 2's slot
  // Queued and nothing durable changed.
  EXPECT_TRUE(isIdleReusable(*idle));
  EXPECT_EQ(slot(2).state, SchedulerSlotState::Queued);
}

}  // namespace
}  // namespace orvex::divida
