// The session scan over real files, sockets and locks in a private
// directory, and the record and text forms built from what it finds.
#include "zuza/client/session_scan.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/posix/unique_fd.h"
#include "zuza/client/command_options.h"
#include "zuza/client/inspect_command.h"
#include "zuza/client/preflight_command.h"
#include "zuza/client/preflight_probe.h"
#include "zuza/client/session_record.h"
#include "zuza/core/session_dir.h"

namespace orvex::zuza {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory from mkdtemp, which is removed with everything in it
// afterwards.
class ScanDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/zscan-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The listeners close before the directory is removed.
    listeners_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // symlink_status checks the entry itself, not what it might point to.
  bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(path(name))); }
  void write(const std::string& name, const std::string& bytes) { std::ofstream(path(name)) << bytes; }

  // A socket file; `listening` keeps a listener on it, otherwise the file
  // stays behind without one, as after a keeper that was killed.
  void socketFile(const std::string& name, bool listening) {
    // Without `listening`, the descriptor closes on return and leaves a bound socket file that
    // refuses connections.
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = listener.get();
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path(name);
    // addr is zeroed and the path is shorter than sun_path, so the copied path stays
    // zero-terminated.
    ASSERT_LT(p.size(), sizeof addr.sun_path);
    std::copy(p.begin(), p.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    if (listening) listeners_.push_back(std::move(listener));
  }

  std::string dir_;
  std::vector<UniqueFd> listeners_;
};

// Five valid ids, each 32 lowercase hex characters.
const std::string kLive = "11111111111111111111111111111111";
const std::string kStale = "22222222222222222222222222222222";
const std::string kBusy = "33333333333333333333333333333333";
const std::string kNoMeta = "44444444444444444444444444444444";
const std::string kPlainFile = "55555555555555555555555555555555";

// One directory holds every case: a live session with metadata and one without, a stale one, a
// busy one under a held lock, a plain file, an uppercase id, a 33-character id and a directory
// named like a socket.
TEST_F(ScanDir, LiveIsListedStaleIsRemovedBusyAndForeignNamesAreLeftAlone) {
  socketFile(kLive + ".sock", true);
  write(kLive + ".meta", "keeper_pid=10\nshell_pid=11\n");
  socketFile(kNoMeta + ".sock", true);
  socketFile(kStale + ".sock", false);
  write(kStale + ".meta", "keeper_pid=1\n");
  write(kStale + ".log", "log\n");
  socketFile(kBusy + ".sock", false);
  write(kBusy + ".meta", "keeper_pid=2\n");
  // The test holds the busy session's lock, so the scanner cannot take it and must leave those
  // files alone.
  auto busyLock = acquireSessionLock(path(kBusy + ".sock"));
  ASSERT_TRUE(busyLock.has_value());
  write(kPlainFile + ".sock", "");  // a regular file counts as a candidate socket
  // Uppercase hex is not a valid id, so this name is never touched.
  socketFile("ABCDEF0123456789ABCDEF0123456789.sock", false);
  // Thirty-three characters, one too many for an id.
  socketFile("0123456789abcdef0123456789abcdef0.sock", false);
  // A directory is neither a socket nor a regular file, so it is skipped.
  ASSERT_EQ(::mkdir(path("66666666666666666666666666666666.sock").c_str(), 0700), 0);

  auto entries = scanSessionsIn(dir_);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> ids;
  for (const auto& e : *entries) ids.push_back(e.id);
  // Sorted because the scan returns entries in directory order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{kLive, kNoMeta}));
  for (const auto& e : *entries) {
    // The live session without a metadata file is listed with empty metadata.
    EXPECT_EQ(e.meta, e.id == kLive ? "keeper_pid=10\nshell_pid=11\n" : "");
  }

  EXPECT_FALSE(exists(kStale + ".sock"));
  EXPECT_FALSE(exists(kStale + ".meta"));
  // Stale cleanup removes only the socket and the metadata; the lock file and the log stay.
  EXPECT_TRUE(exists(kStale + ".sock.lock"));
  EXPECT_TRUE(exists(kStale + ".log"));
  EXPECT_TRUE(exists(kBusy + ".sock"));
  EXPECT_TRUE(exists(kBusy + ".meta"));
  // The plain file had no listener, so it was removed like a stale socket.
  EXPECT_FALSE(exists(kPlainFile + ".sock"));
  EXPECT_TRUE(exists("ABCDEF0123456789ABCDEF0123456789.sock"));
  EXPECT_TRUE(exists("0123456789abcdef0123456789abcdef0.sock"));
  EXPECT_TRUE(exists("66666666666666666666666666666666.sock"));
  EXPECT_TRUE(exists(kLive + ".meta"));

  // Once the lock is free the busy session is stale too.
  busyLock->reset();
  // A second scan now gets the lock and removes the busy socket.
  ASSERT_TRUE(scanSessionsIn(dir_).has_value());
  EXPECT_FALSE(exists(kBusy + ".sock"));
}

TEST_F(ScanDir, MissingDirectoryIsAnEmptyListingAndIsNotCreated) {
  // A subdirectory that was never made.
  auto entries = scanSessionsIn(dir_ + "/absent");
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
  EXPECT_FALSE(exists("absent"));
}

TEST_F(ScanDir, MetadataIsReadUpToItsBound) {
  socketFile(kLive + ".sock", true);
  // Metadata of 13 + 20000 bytes, longer than the bound.
  write(kLive + ".meta", "keeper_pid=7\n" + std::string(20000, 'x'));
  auto entries = scanSessionsIn(dir_);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  // Exactly the bound's worth is kept, starting from the file's first byte.
  EXPECT_EQ((*entries)[0].meta.size(), kMaxMetaFileSize);
  EXPECT_TRUE((*entries)[0].meta.starts_with("keeper_pid=7\n"));
}

// Every field the text line shows is set, plus cwd and last_attached_at; the optional texts stay
// empty.
SessionInfo fullInfo() {
  SessionInfo info;
  info.id = "0123456789abcdef0123456789abcdef";
  info.keeper_pid = 4242;
  info.shell_pid = 4243;
  info.cols = 80;
  info.rows = 24;
  info.started_at = 86400;
  info.last_attached_at = 0;
  info.cwd = "/home/u";
  info.metadata_ok = true;
  return info;
}

TEST(SessionRecord, GoldenForms) {
  SessionInfo info = fullInfo();
  // The golden record: all 19 members in order, with the unset texts and lease_generation written
  // as null.
  EXPECT_EQ(sessionRecordJson(info),
            "{\"protocol_version\":1,\"session_id\":\"0123456789abcdef0123456789abcdef\",\"workspace_id\":null,"
            "\"replica_id\":null,\"lease_generation\":null,\"migration_id\":null,\"agent_kind\":null,"
            "\"adapter_id\":null,\"label\":null,\"kind\":\"shell\",\"cwd\":\"/home/u\",\"started_at\":86400,"
            "\"last_attached_at\":0,\"process_state\":\"running\",\"metadata_ok\":true,\"keeper_pid\":4242,"
            "\"shell_pid\":4243,\"columns\":80,\"rows\":24}");

  info.workspace_id = "0123abcd-0000-4000-8000-00000000000a";
  info.replica_id = "0123abcd-0000-4000-8000-00000000000b";
  // The largest unsigned 64-bit value, which must be written without loss.
  info.lease_generation = 18446744073709551615ULL;
  info.agent_kind = "node.js+v2_beta-1";
  // Three bytes with 0xff in the middle are not valid UTF-8, so cwd becomes the array of their
  // byte values.
  info.cwd = std::string("/\xff" "a", 3);
  // A negative column count is written as a signed number.
  info.cols = -5;
  const std::string withFields = sessionRecordJson(info);
  EXPECT_NE(withFields.find("\"workspace_id\":\"0123abcd-0000-4000-8000-00000000000a\",\"replica_id\":\"0123abcd-"
                            "0000-4000-8000-00000000000b\",\"lease_generation\":18446744073709551615,"
                            "\"migration_id\":null,\"agent_kind\":\"node.js+v2_beta-1\",\"adapter_id\":null"),
            std::string::npos)
      << withFields;
  EXPECT_NE(withFields.find("\"cwd\":[47,255,97],"), std::string::npos);
  EXPECT_NE(withFields.find("\"columns\":-5,"), std::string::npos);

  SessionInfo bare;
  bare.id = info.id;
  bare.cwd = "tab\there \"q\" \\ \x01\x7f";
  EXPECT_EQ(sessionRecordJson(bare),
            "{\"protocol_version\":1,\"session_id\":\"0123456789abcdef0123456789abcdef\",\"workspace_id\":null,"
            "\"replica_id\":null,\"lease_generation\":null,\"migration_id\":null,\"agent_kind\":null,"
            "\"adapter_id\":null,\"label\":null,\"kind\":\"shell\",\"cwd\":\"tab\\there \\\"q\\\" \\\\ "
            "\\u0001\x7f\",\"started_at\":null,\"last_attached_at\":null,\"process_state\":\"running\","
            "\"metadata_ok\":false,\"keeper_pid\":null,\"shell_pid\":null,\"columns\":null,\"rows\":null}");
}

TEST(InspectText, PresentFieldsOnlyInFixedOrder) {
  // cwd and last_attached_at are set in fullInfo but are not part of the text line.
  EXPECT_EQ(inspectTextLine(fullInfo()),
            "0123456789abcdef0123456789abcdef keeper_pid=4242 shell_pid=4243 cols=80 rows=24 started_at=86400\n");
  SessionInfo partial;
  partial.id = "0123456789abcdef0123456789abcdef";
  partial.shell_pid = 9;
  // A negative time is printed as it stands.
  partial.started_at = -1;
  EXPECT_EQ(inspectTextLine(partial), "0123456789abcdef0123456789abcdef shell_pid=9 started_at=-1\n");
}

TEST(CommandOptions, WalkTable) {
  // A flag, the shared directory option and a value option that refuses an empty value.
  static constexpr std::array<OptionRule, 3> kRules{
      OptionRule{"--json"}, kDirOption,
      OptionRule{"--cwd", true, [](std::string_view v) { return !v.empty(); }, Error::InvalidOptionValue}};
  struct Case {
    std::vector<std::string> args;
    std::optional<Error> error;
  };
  // Each row is an argument list and the error it must give, or none for success. A repeated
  // option is reported even when its second use has no value. Relative or empty directories are
  // refused, and option names are matched case-sensitively.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--json", "--dir", "/x", "--cwd", "rel"}, std::nullopt},
      {{"--json", "--json"}, Error::DuplicateOption},
      {{"--dir"}, Error::MissingOptionValue},
      {{"--dir", "tmp"}, Error::InvalidDirectory},
      {{"--dir", ""}, Error::InvalidDirectory},
      {{"--dir", "/a", "--dir", "/b"}, Error::DuplicateOption},
      {{"--dir", "/a", "--dir"}, Error::DuplicateOption},
      {{"--cwd", ""}, Error::InvalidOptionValue},
      {{"--cwd", "--json"}, std::nullopt},  // a value is taken as it is
      {{"positional"}, Error::UnknownOption},
      {{"--JSON"}, Error::UnknownOption},
  };
  for (const Case& c : cases) {
    auto r = parseCommandOptions(c.args, kRules);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.args);
      EXPECT_EQ(r.error(), *c.error) << testing::PrintToString(c.args);
    } else {
      EXPECT_TRUE(r.has_value()) << testing::PrintToString(c.args);
    }
  }
}

TEST(PreflightProbe, ArgumentsAndNames) {
  // The shell starts as a login, interactive shell whose script execs the same shell on the
  // command in $2; orvex-preflight fills $0.
  auto args = preflightProbeArguments("/bin/bash", "git");
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (std::vector<std::string>{"/bin/bash", "-lic", "trap - TERM; exec \"$1\" -c \"$2\"",
                                              "orvex-preflight", "/bin/bash",
                                              "command -v -- git >/dev/null 2>&1"}));
  // The command adds 30 characters to the name. 128 + 30 + 1 = 159 fits the 256-byte buffer; 240 +
  // 30 + 1 = 271 does not.
  EXPECT_TRUE(preflightProbeArguments("/bin/bash", std::string(128, 'a')).has_value());
  EXPECT_EQ(preflightProbeArguments("/bin/bash", std::string(240, 'a')).error(), Error::NoSpaceLeft);

  // 128 characters are accepted and 129 refused; an empty name, a slash or a space is also
  // refused.
  EXPECT_TRUE(isPreflightExecutableName("node.js+v2_beta-1"));
  EXPECT_TRUE(isPreflightExecutableName(std::string(128, 'x')));
  EXPECT_FALSE(isPreflightExecutableName(std::string(129, 'x')));
  EXPECT_FALSE(isPreflightExecutableName(""));
  EXPECT_FALSE(isPreflightExecutableName("a/b"));
  EXPECT_FALSE(isPreflightExecutableName("a b"));
}

// A login bash that reads the system's start-up files can outlast the
// probe's five seconds on a heavily loaded machine, which the probe rightly
// answers "no"; the cases that must find the tool give it a minute.
constexpr int kLoadedMachineLimitMs = 60'000;

TEST(PreflightProbe, RunsTheLoginShell) {
  ::setenv("SHELL", "/bin/bash", 1);
  // The login bash finds sh on its PATH but finds nothing named no-such-tool-for-zuza.
  EXPECT_EQ(runPreflightShellProbe("sh", kLoadedMachineLimitMs).value(), true);
  EXPECT_EQ(runPreflightShellProbe("no-such-tool-for-zuza", kLoadedMachineLimitMs).value(), false);
  ::setenv("SHELL", "/nonexistent/shell", 1);
  // A shell path that cannot be executed answers no at once, so the default limit is enough.
  EXPECT_EQ(runPreflightShellProbe("sh").value(), false);
  ::unsetenv("SHELL");
  EXPECT_EQ(runPreflightShellProbe("sh", kLoadedMachineLimitMs).value(), true);  // /bin/bash by default
}

// A shell that never answers is killed at the time limit and counts as "no".
TEST(PreflightProbe, AShellPastTheTimeLimitCountsAsNo) {
  char dir[] = "/tmp/orvex-probe-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string shell = std::string(dir) + "/slow-shell";
  {
    // The stream is closed at the end of this block, so the script is complete before chmod and
    // exec.
    std::ofstream script(shell);
    script << "#!/bin/sh\nexec sleep 600\n";
  }
  ASSERT_EQ(::chmod(shell.c_str(), 0700), 0);
  ::setenv("SHELL", shell.c_str(), 1);
  // 200 ms is 20 polls of 10 ms; after that the sleeping process is killed and reaped.
  EXPECT_EQ(runPreflightShellProbe("sh", 200).value(), false);
  ::unsetenv("SHELL");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvex::zuza
