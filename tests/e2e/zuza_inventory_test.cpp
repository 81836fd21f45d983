// orvex-zuza's inventory as the host application reads it: new, list,
// inspect and preflight, text and JSON compared byte for byte with what the
// session's metadata and /proc say; and the permission cases, run as an
// unprivileged user through setpriv (the tests run as root).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/zuza_fixture.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;

using ZuzaInventory = ZuzaFixture;

// Each pair of hex digits becomes one byte, left to right, so "4142" gives bytes 0x41 and 0x42. A
// trailing odd digit is dropped, and a pair that is not hex makes std::stoi throw.
std::string hexDecode(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Gives JSON null when the key is absent or its value is empty; otherwise the value as it stands,
// wrapped in double quotes only when quoted is true.
std::string jsonOrNull(const std::map<std::string, std::string>& m, const std::string& key, bool quoted) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return "null";
  return quoted ? "\"" + it->second + "\"" : it->second;
}

// The session record the program must print, built independently from the
// metadata file and the shell's current directory.
std::string expectedRecord(const std::string& id, const std::map<std::string, std::string>& m,
                           const std::string& cwd) {
  // The field order and the fixed values (label null, kind shell, process_state running,
  // metadata_ok true) are part of the byte-for-byte comparison. lease_generation is left unquoted
  // as a number. m.at throws if started_at, last_attached_at, keeper_pid, shell_pid, cols or rows
  // is missing, which fails the test.
  return "{\"protocol_version\":1,\"session_id\":\"" + id + "\",\"workspace_id\":" +
         jsonOrNull(m, "workspace_id", true) + ",\"replica_id\":" + jsonOrNull(m, "replica_id", true) +
         ",\"lease_generation\":" + jsonOrNull(m, "lease_generation", false) +
         ",\"migration_id\":" + jsonOrNull(m, "migration_id", true) +
         ",\"agent_kind\":" + jsonOrNull(m, "agent_kind", true) + ",\"adapter_id\":" +
         jsonOrNull(m, "adapter_id", true) + ",\"label\":null,\"kind\":\"shell\",\"cwd\":\"" + cwd +
         "\",\"started_at\":" + m.at("started_at") + ",\"last_attached_at\":" + m.at("last_attached_at") +
         ",\"process_state\":\"running\",\"metadata_ok\":true,\"keeper_pid\":" + m.at("keeper_pid") +
         ",\"shell_pid\":" + m.at("shell_pid") + ",\"columns\":" + m.at("cols") + ",\"rows\":" + m.at("rows") +
         "}";
}

// An unopenable file gives an empty string rather than an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ZuzaInventory, NewListInspectAndPreflightAgreeWithTheMetadata) {
  const std::string work = dir() + "-home";
  const ProcessResult created =
      run({"new", "--cols", "90", "--rows", "20", "--cwd", work, "--workspace-id",
           "0123abcd-0000-4000-8000-00000000000a", "--replica-id", "0123abcd-0000-4000-8000-00000000000b",
           "--lease-generation", "18446744073709551615", "--agent-kind", "node.js+v2_beta-1"});
  ASSERT_TRUE(created.exited(0)) << describe(created);
  // The output is the 32-character id plus one newline, 33 bytes, so the first 32 bytes are the
  // id.
  ASSERT_EQ(created.out.size(), 33u);
  const std::string id = created.out.substr(0, 32);
  track(id);

  // The raw metadata bytes are kept because the text form of list must reproduce them.
  const std::string metaBytes = readAll(file(id + ".meta"));
  const auto m = meta(id);
  EXPECT_EQ(m.at("cols"), "90");
  EXPECT_EQ(m.at("rows"), "20");
  EXPECT_EQ(hexDecode(m.at("cwd_hex")), work);
  // The expected cwd is the kernel's view of the shell's working directory read through /proc, not
  // the --cwd string, so the comparison holds even if the two spell the path differently.
  const std::string cwd = fs::read_symlink("/proc/" + m.at("shell_pid") + "/cwd").string();
  const std::string record = expectedRecord(id, m, cwd);

  // list prints the id, a space, then the metadata file with each newline turned into a space. For
  // example, "cols=90\nrows=20\n" becomes "cols=90 rows=20 " before the final newline.
  std::string text = metaBytes;
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  const ProcessResult listed = run({"list"});
  EXPECT_TRUE(listed.exited(0)) << describe(listed);
  EXPECT_EQ(listed.out, id + " " + text + "\n");

  const ProcessResult listedJson = run({"list", "--json"});
  EXPECT_TRUE(listedJson.exited(0));
  // Exactly one record is expected, so this also checks that no other session exists in the
  // fixture directory.
  EXPECT_EQ(listedJson.out, "{\"protocol_version\":1,\"sessions\":[" + record + "]}\n");

  const ProcessResult inspected = run({"inspect", id});
  EXPECT_TRUE(inspected.exited(0));
  // The text form of inspect prints only this fixed subset of fields, in this order.
  EXPECT_EQ(inspected.out, id + " keeper_pid=" + m.at("keeper_pid") + " shell_pid=" + m.at("shell_pid") +
                               " cols=90 rows=20 started_at=" + m.at("started_at") + "\n");

  const ProcessResult inspectedJson = run({"inspect", id, "--json"});
  EXPECT_TRUE(inspectedJson.exited(0));
  EXPECT_EQ(inspectedJson.out, "{\"protocol_version\":1,\"session\":" + record + "}\n");

  // An id of all f digits is never created here. inspect answers exit 1 with the error object on
  // standard output, not on standard error.
  const std::string absent = "ffffffffffffffffffffffffffffffff";
  const ProcessResult missing = run({"inspect", absent, "--json"});
  EXPECT_TRUE(missing.exited(1));
  EXPECT_EQ(missing.out, "{\"protocol_version\":1,\"error\":{\"code\":\"session_not_found\",\"session_id\":\"" +
                             absent + "\"}}\n");

  // Every JSON preflight answer starts with these bytes, whatever its outcome.
  const std::string prefix =
      "{\"protocol_version\":1,\"helper_version\":\"0.2.8\",\"capabilities\":[\"interactive_login_shell\"],";
  // When --session names a live session, the answer is reattach and ready even though the
  // directory and tool do not exist, with the session's full record.
  const ProcessResult reattach =
      run({"preflight", "--session", id, "--cwd", "/nonexistent", "--executable", "no-such-tool", "--json"});
  EXPECT_TRUE(reattach.exited(0)) << describe(reattach);
  EXPECT_EQ(reattach.out, prefix + "\"reattach\":true,\"ready\":true,\"sessions\":[" + record + "]}\n");

  // Without a session, a missing directory gives ready false but still exit 0 in JSON mode, with
  // the reason in the error object.
  const ProcessResult noDir = run({"preflight", "--cwd", "/nonexistent", "--json"});
  EXPECT_TRUE(noDir.exited(0));
  EXPECT_EQ(noDir.out, prefix +
                           "\"reattach\":false,\"ready\":false,\"error\":{\"code\":\"missing_directory\",\"path\":"
                           "\"/nonexistent\",\"message\":\"The remote directory does not exist.\"}}\n");

  const ProcessResult noTool = run({"preflight", "--executable", "no-such-tool-zz", "--json"});
  EXPECT_TRUE(noTool.exited(0));
  EXPECT_EQ(noTool.out, prefix +
                            "\"reattach\":false,\"ready\":false,\"error\":{\"code\":\"executable_missing\","
                            "\"executable\":\"no-such-tool-zz\",\"message\":\"The requested tool is not executable "
                            "on the remote PATH.\"}}\n");

  // In text mode a ready answer prints just "ready". A failed check exits 1 with the reason on
  // standard error, unlike the JSON form, which exits 0.
  const ProcessResult ready = run({"preflight", "--cwd", work, "--executable", "bash"});
  EXPECT_TRUE(ready.exited(0)) << describe(ready);
  EXPECT_EQ(ready.out, "ready\n");
  const ProcessResult notReady = run({"preflight", "--executable", "no-such-tool-zz"});
  EXPECT_TRUE(notReady.exited(1));
  EXPECT_EQ(notReady.err, "preflight: executable is unavailable: no-such-tool-zz\n");

  // After a forced kill the list is empty, so the session's entry is removed by the time kill
  // returns.
  const ProcessResult killed = run({"kill", id, "--force"});
  EXPECT_TRUE(killed.exited(0)) << describe(killed);
  const ProcessResult empty = run({"list", "--json"});
  EXPECT_EQ(empty.out, "{\"protocol_version\":1,\"sessions\":[]}\n");
}

// The permission cases need root to switch to the unprivileged user.
#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as uid 65534"

TEST_F(ZuzaInventory, AnotherUsersSessionDirectoryIsRefused) {
  SKIP_UNLESS_ROOT();
  // The fixture's directory belongs to root with mode 0700.
  const ProcessResult listed = runAsNobody({"list"}, dir());
  // A session directory the caller cannot read is a hard error, exit 1 with nothing on standard
  // output, not an empty list.
  EXPECT_TRUE(listed.exited(1)) << describe(listed);
  EXPECT_EQ(listed.err, "error: AccessDenied\n");
  EXPECT_EQ(listed.out, "");

  const ProcessResult inaccessible =
      runAsNobody({"preflight", "--cwd", dir() + "/inside", "--json"}, std::nullopt);
  // A path under a directory the caller cannot search is reported as directory_not_accessible,
  // distinct from missing_directory; only that fragment is searched, so the rest of the answer may
  // vary.
  EXPECT_TRUE(inaccessible.exited(0)) << describe(inaccessible);
  EXPECT_NE(inaccessible.out.find("\"code\":\"directory_not_accessible\",\"path\":\"" + dir() + "/inside\""),
            std::string::npos)
      << inaccessible.out;
}

TEST_F(ZuzaInventory, ShellOfAnotherUserKeepsTheRecordedDirectory) {
  SKIP_UNLESS_ROOT();
  // A session directory of the unprivileged user, holding a live socket
  // whose metadata names a shell process that belongs to root: the
  // process's directory cannot be read, so the recorded one is shown.
  const std::string own = dir() + "/nobody";
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::chown(own.c_str(), kNobodyUid, kNobodyUid), 0);
  // Mode 0711 lets the unprivileged user pass through the root-owned fixture directory into its
  // own subdirectory without being able to list the fixture directory.
  ASSERT_EQ(::chmod(dir().c_str(), 0711), 0);
  const std::string id = "0000000000000000000000000000abcd";
  const std::string sock = own + "/" + id + ".sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf keeps sun_path null-terminated and cuts a path longer than the field instead of
  // overflowing it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  // The socket is made by root, so its mode must allow the unprivileged user to connect.
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  // Both pids are the test process, which runs as root, so the unprivileged caller cannot read its
  // /proc cwd. The portable fields are absent, so they print as null.
  const std::string meta = "keeper_pid=" + std::to_string(::getpid()) + "\nshell_pid=" +
                           std::to_string(::getpid()) +
                           "\ncols=80\nrows=24\nstarted_at=86400\nlast_attached_at=0\ncwd_hex=2f726f6f74\n";
  // Written as root, then handed to the unprivileged user, the same as the session directory.
  std::ofstream(own + "/" + id + ".meta") << meta;
  ASSERT_EQ(::chown((own + "/" + id + ".meta").c_str(), kNobodyUid, kNobodyUid), 0);

  // The listener stays open until inspect returns, so the socket is live while inspect runs.
  const ProcessResult inspected = runAsNobody({"inspect", id, "--json"}, own);
  ::close(listener);
  EXPECT_TRUE(inspected.exited(0)) << describe(inspected);
  EXPECT_EQ(inspected.out,
            "{\"protocol_version\":1,\"session\":{\"protocol_version\":1,\"session_id\":\"" + id +
                "\",\"workspace_id\":null,\"replica_id\":null,\"lease_generation\":null,\"migration_id\":null,"
                "\"agent_kind\":null,\"adapter_id\":null,\"label\":null,\"kind\":\"shell\",\"cwd\":\"/root\","
                "\"started_at\":86400,\"last_attached_at\":0,\"process_state\":\"running\",\"metadata_ok\":true,"
                "\"keeper_pid\":" +
                std::to_string(::getpid()) + ",\"shell_pid\":" + std::to_string(::getpid()) +
                ",\"columns\":80,\"rows\":24}}\n");
}

// Every usage error must exit 2 with this exact standard error, print nothing on standard output,
// and leave the session directory empty.
TEST_F(ZuzaInventory, UsageErrorsTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool withDir = true;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  // The 31-character id shows that ensure's message reports the received length and value, while
  // kill's message for uppercase hex does not.
  const std::vector<Case> cases = {
      {{"ensure"}, "usage: orvex-zuza ensure <id> [spawn options] [portable metadata options]\n", false},
      {{"ensure", "0123456789abcdef0123456789abcde"},
       "ensure: id must be 32 lowercase-hex chars (got 31: 0123456789abcdef0123456789abcde)\n"},
      {{"ensure", id, "--cols", "0"}, "ensure: invalid arguments (InvalidOptionValue)\n"},
      {{"ensure", id, "--cols", "100", "--cols", "90"}, "ensure: invalid arguments (DuplicateOption)\n"},
      {{"ensure", id, "extra"}, "ensure: invalid arguments (UnknownOption)\n"},
      {{"ensure", id, "--workspace-id", "0123abcd-0000-4000-8000-00000000000a"},
       "ensure: invalid arguments (InvalidOptionValue)\n"},
      {{"connect", "--cmd", "/bin/sh"}, "connect: invalid arguments (UnknownOption)\n"},
      {{"new", "--rows", "65536"}, "new: invalid arguments (InvalidOptionValue)\n"},
      {{"kill"}, "usage: orvex-zuza kill <id> [--force]\n", false},
      {{"kill", "0123456789ABCDEF0123456789ABCDEF"}, "kill: id must be 32 lowercase-hex chars\n"},
      {{"kill", id, "--force", "--force"}, "kill: invalid arguments (DuplicateOption)\n"},
      {{"kill", id, "--forced"}, "kill: invalid arguments (UnknownOption)\n"},
      {{"inspect"}, "usage: orvex-zuza inspect <id> [--json]\n", false},
      {{"inspect", id, "--json", "--json"}, "inspect: invalid arguments (DuplicateOption)\n"},
      {{"list", "extra"}, "list: invalid arguments (UnknownOption)\n"},
      {{"preflight", "--executable", "a/b"}, "preflight: invalid arguments (InvalidOptionValue)\n"},
      {{"preflight", "--session", "0123456789ABCDEF0123456789ABCDEF"},
       "preflight: invalid arguments (InvalidOptionValue)\n"},
      {{"preflight", "--cwd", ""}, "preflight: invalid arguments (InvalidOptionValue)\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args, c.withDir);
    EXPECT_TRUE(r.exited(2)) << c.err << describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The empty directory proves that no case created a socket, lock, log or metadata file before
  // refusing.
  EXPECT_TRUE(fs::is_empty(dir()));
}

}  // namespace
}  // namespace orvex::e2e
