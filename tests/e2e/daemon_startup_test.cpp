// The daemon's command line and where it puts its state directory, seen from
// outside: exact texts on the standard streams, exit statuses, and what is
// (or is not) created on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/posix/child_process.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;
using ::orvex::e2e::PrintTo;

// A std::string copy of the installation id, so the tables below can join it with "+" (the Braced
// and NameAndValueJoined rows) and cut it with substr (TooShort).
const std::string kId(kInstallationId);
// The valid id with its hex letters in upper case, which the daemon refuses as
// InvalidInstallationId; rows use it to show which error wins when a bad id meets another fault on
// the same command line.
const std::string kUpperId = "123E4567-E89B-42D3-A456-426614174000";

// Pins the usage text's length, so an edit to kUsageText in the fixture fails here as well as in
// every exact comparison of standard error.
TEST(UsageTextE2e, IsTheDocumented146Bytes) { EXPECT_EQ(kUsageText.size(), 146u); }

// --version alone writes only the version line to standard output with status 0; the empty root
// shows it makes no state directory in the working directory.
TEST_F(DaemonE2eTest, VersionPrintsExactlyTheVersionLine) {
  const ProcessResult r = runDaemon({"--version"});
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.out, "orvex-divida v0.1.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(listNames(root()).empty());
}

// One command line per row: `name` becomes the test's name through CaseName and PrintTo, and
// `args` follow the daemon's path.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
};

// Every malformed command line: the usage text alone on stderr, status 2,
// nothing created. The state directory is named in most rows, so a daemon
// that went ahead would leave it behind.
class UsageErrorTest : public DaemonE2eTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(UsageErrorTest, PrintsUsageAndCreatesNothing) {
  const ProcessResult r = runDaemon(GetParam().args);
  EXPECT_TRUE(r.exited(2)) << describe(r);
  EXPECT_EQ(r.err, kUsageText);
  EXPECT_EQ(r.out, "");
  // Compared with an empty vector rather than tested with empty(), so a failure prints whatever
  // names the daemon left in the root.
  EXPECT_EQ(listNames(root()), std::vector<std::string>{});
}

// A backend id of exactly 64 bytes is accepted (Backend64Bytes) and one of 65 is refused
// (Backend65Bytes), which places the limit at 64.
const std::string k64(64, 'b');
const std::string k65(65, 'b');

// The last row puts an unknown option before an upper-case id and still expects the usage text, so
// the command line is read in order and the earlier fault is the one reported.
INSTANTIATE_TEST_SUITE_P(
    E2e, UsageErrorTest,
    ::testing::Values(
        CommandLineCase{"NoArguments", {}},
        CommandLineCase{"ServeAlone", {"serve"}},
        CommandLineCase{"VersionWithArgument", {"--version", "x"}},
        CommandLineCase{"VersionInOtherCase", {"--VERSION"}},
        CommandLineCase{"VersionAfterServe", {"serve", "--version"}},
        CommandLineCase{"UnknownSingleWord", {"help"}},
        CommandLineCase{"OptionWithoutServe", {"--installation-id", kId, "--state-dir", "s"}},
        CommandLineCase{"ServeInOtherCase", {"Serve", "--installation-id", kId}},
        CommandLineCase{"NameWithoutValue", {"serve", "--installation-id"}},
        CommandLineCase{"OddWordCount", {"serve", "--installation-id", kId, "--state-dir"}},
        CommandLineCase{"DuplicateInstallationId", {"serve", "--installation-id", kId, "--installation-id", kId}},
        CommandLineCase{"DuplicateStateDir",
                        {"serve", "--installation-id", kId, "--state-dir", "s", "--state-dir", "s"}},
        CommandLineCase{"EmptyStateDir", {"serve", "--installation-id", kId, "--state-dir", ""}},
        CommandLineCase{"EmptyInstallationId", {"serve", "--installation-id", "", "--state-dir", "s"}},
        CommandLineCase{"UnknownOption", {"serve", "--installation-id", kId, "--state-dir", "s", "--bogus", "x"}},
        CommandLineCase{"OptionNameInOtherCase", {"serve", "--Installation-Id", kId, "--state-dir", "s"}},
        CommandLineCase{"NameAndValueJoined", {"serve", "--installation-id=" + kId, "--state-dir", "s"}},
        CommandLineCase{"MissingInstallationId", {"serve", "--state-dir", "s"}},
        CommandLineCase{"RelativeAcpExecutable",
                        {"serve", "--installation-id", kId, "--state-dir", "s", "--acp-executable", "bin/agent"}},
        CommandLineCase{"EmptyAcpExecutable",
                        {"serve", "--installation-id", kId, "--state-dir", "s", "--acp-executable", ""}},
        CommandLineCase{"Backend65Bytes",
                        {"serve", "--installation-id", kId, "--state-dir", "s", "--acp-executable", "/bin/agent",
                         "--acp-backend", k65}},
        CommandLineCase{"BackendWithSlash",
                        {"serve", "--installation-id", kId, "--state-dir", "s", "--acp-executable", "/bin/agent",
                         "--acp-backend", "kiro/cli"}},
        CommandLineCase{"BackendWithBlank",
                        {"serve", "--installation-id", kId, "--state-dir", "s", "--acp-executable", "/bin/agent",
                         "--acp-backend", "kiro cli"}},
        CommandLineCase{"BackendWithoutExecutable",
                        {"serve", "--installation-id", kId, "--state-dir", "s", "--acp-backend", "kiro-cli"}},
        CommandLineCase{"UsageErrorBeforeBadInstallationId",
                        {"serve", "--bogus", "x", "--installation-id", kUpperId, "--state-dir", "s"}}),
    CaseName());

// Command lines that are accepted: the daemon makes its store and ends at
// the end of its input, saying nothing.
class AcceptedCommandLineTest : public DaemonE2eTest, public ::testing::WithParamInterface<CommandLineCase> {};

// Every accepted row names "s" as the state directory, so the checker runs on root()/s after the
// daemon has ended at the end of its input.
TEST_P(AcceptedCommandLineTest, StartsAndEndsCleanly) {
  const ProcessResult r = runDaemon(GetParam().args);
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  expectValidStore(root() / "s");
}

// These rows show that pairs may come in any order, that --acp-backend may precede
// --acp-executable, that a backend id may use letters, digits, dot, underscore and dash, and that
// the executable's path need not exist.
INSTANTIATE_TEST_SUITE_P(
    E2e, AcceptedCommandLineTest,
    ::testing::Values(
        CommandLineCase{"StateDirFirst", {"serve", "--state-dir", "s", "--installation-id", kId}},
        CommandLineCase{"ExecutableWithoutBackend",
                        {"serve", "--installation-id", kId, "--state-dir", "s", "--acp-executable", "/bin/agent"}},
        CommandLineCase{"Backend64Bytes",
                        {"serve", "--acp-backend", k64, "--installation-id", kId, "--acp-executable", "/bin/agent",
                         "--state-dir", "s"}},
        CommandLineCase{"BackendOfEveryAllowedByte",
                        {"serve", "--installation-id", kId, "--state-dir", "s", "--acp-executable", "/x",
                         "--acp-backend", "AZaz09._-"}},
        CommandLineCase{"ExecutableMayNotExist",
                        {"serve", "--installation-id", kId, "--state-dir", "s", "--acp-executable",
                         "/nonexistent/agent"}}),
    CaseName());

// A bad installation id is its own report, before any later pair is read,
// and nothing is created.
class InvalidInstallationIdTest : public DaemonE2eTest, public ::testing::WithParamInterface<CommandLineCase> {};

// The Later* rows put a usage fault after the bad id and still expect this report, so the id is
// checked as soon as its pair is read.
TEST_P(InvalidInstallationIdTest, IsReportedAndCreatesNothing) {
  const ProcessResult r = runDaemon(GetParam().args);
  EXPECT_TRUE(r.exited(2)) << describe(r);
  EXPECT_EQ(r.err, "orvex-divida: invalid server configuration: InvalidInstallationId\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(listNames(root()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    E2e, InvalidInstallationIdTest,
    ::testing::Values(
        CommandLineCase{"UpperCaseHex", {"serve", "--installation-id", kUpperId, "--state-dir", "s"}},
        CommandLineCase{"UpperCaseAfterStateDir", {"serve", "--state-dir", "s", "--installation-id", kUpperId}},
        CommandLineCase{"OneUpperCaseDigit",
                        {"serve", "--installation-id", "123e4567-e89b-42d3-a456-42661417400A", "--state-dir", "s"}},
        CommandLineCase{"TooShort", {"serve", "--installation-id", kId.substr(1), "--state-dir", "s"}},
        CommandLineCase{"Braced", {"serve", "--installation-id", "{" + kId + "}", "--state-dir", "s"}},
        CommandLineCase{"DashMisplaced",
                        {"serve", "--installation-id", "123e45670-e89b-42d3-a456-42661417400", "--state-dir", "s"}},
        CommandLineCase{"LaterUnknownOption",
                        {"serve", "--installation-id", kUpperId, "--bogus", "x", "--state-dir", "s"}},
        CommandLineCase{"LaterEmptyValue", {"serve", "--installation-id", kUpperId, "--state-dir", ""}},
        CommandLineCase{"LaterDuplicate",
                        {"serve", "--installation-id", kUpperId, "--installation-id", kId, "--state-dir", "s"}},
        CommandLineCase{"LaterBackendWithoutExecutable",
                        {"serve", "--installation-id", kUpperId, "--acp-backend", "x", "--state-dir", "s"}}),
    CaseName());

// A protocol window set out of its bounds in the environment is refused by
// name, and nothing is created; within bounds the daemon serves.
TEST_F(DaemonE2eTest, AProtocolWindowOutOfBoundsIsRefusedAndCreatesNothing) {
  // 999 is one below the lower bound of 1000 named in the expected message.
  ProcessOptions refused = daemonOptions({"serve", "--installation-id", kId, "--state-dir", "s"});
  // The environment is given the restart window set to 999; the refusal message names that
  // variable and its bounds.
  refused.environment = environmentWith({{"ORVEX_DIVIDA_RESTART_WINDOW_MS", "999"}});
  const ProcessResult r = runProcess(refused);
  EXPECT_TRUE(r.exited(2)) << describe(r);
  EXPECT_EQ(r.err,
            "orvex-divida: invalid server configuration: ORVEX_DIVIDA_RESTART_WINDOW_MS must be a whole number from "
            "1000 to 3600000\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(listNames(root()), std::vector<std::string>{});

  // The restart window at its lower bound of 1000, with the other two settings at values the
  // daemon accepts, must start and end cleanly.
  ProcessOptions accepted = daemonOptions({"serve", "--installation-id", kId, "--state-dir", "s"});
  accepted.environment = environmentWith({{"ORVEX_DIVIDA_RESTART_WINDOW_MS", "1000"},
                                          {"ORVEX_DIVIDA_CANCEL_CONFIRMATION_MS", "3600000"},
                                          {"ORVEX_DIVIDA_KEEPALIVE_SECONDS", "300"}});
  // With standard input at its end the daemon stops at once, so status 0 and an empty standard
  // error show the values passed validation.
  const ProcessResult served = runProcess(accepted);
  EXPECT_TRUE(served.exited(0)) << describe(served);
  EXPECT_EQ(served.err, "");
}

TEST_F(DaemonE2eTest, ValueIsTakenByPositionEvenWhenItLooksLikeAnOption) {
  // "--state-dir" takes the next word, "--installation-id", as its value, and the second
  // "--installation-id" takes kId, so the state directory is a folder named "--installation-id".
  const ProcessResult r = runDaemon({"serve", "--state-dir", "--installation-id", "--installation-id", kId});
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(listNames(root()), std::vector<std::string>{"--installation-id"});
  expectValidStore(root() / "--installation-id");
}

// With no --state-dir, the store goes in .orvex-divida/<installation id> under the working
// directory, and the daemon makes both levels mode 0700.
TEST_F(DaemonE2eTest, DefaultStateDirectoryIsUnderTheWorkingDirectory) {
  const ProcessResult r = runDaemon({"serve", "--installation-id", kId});
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(listNames(root()), std::vector<std::string>{".orvex-divida"});
  EXPECT_EQ(listNames(root() / ".orvex-divida"), std::vector<std::string>{kId});
  EXPECT_EQ(permissions(root() / ".orvex-divida"), 0700u);
  EXPECT_EQ(permissions(root() / ".orvex-divida" / kId), 0700u);
  expectValidStore(root() / ".orvex-divida" / kId);
}

// The --state-dir value is resolved against the working directory by its
// text alone; every directory made on the way is 0700, while one that was
// already there keeps its mode (only the state directory itself is narrowed).
struct PathCase {
  const char* name;
  // The first "@" is replaced by the root's absolute path, so rows can name absolute paths inside
  // the test's folder.
  std::string value;     // "@" stands for the test's root folder
  std::string expected;  // relative to the root
  // Paths relative to the root that must not exist: a name later cancelled by ".." is never
  // created.
  std::vector<std::string> absent = {};
};

class StatePathTest : public DaemonE2eTest, public ::testing::WithParamInterface<PathCase> {};

// Example: "a/./b/../c" run in w resolves to w/a/c; w/a is made 0700, w keeps 0755, and w/a/b is
// never made.
TEST_P(StatePathTest, ResolvesLexically) {
  const PathCase& c = GetParam();
  // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly; the parent loop below
  // expects that mode on both folders.
  ASSERT_EQ(::mkdir((root() / "w").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root() / "w").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root() / "w" / "pre").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root() / "w" / "pre").c_str(), 0755), 0);
  std::string value = c.value;
  // Only the first "@" is replaced, and each row has at most one.
  if (const auto at = value.find('@'); at != std::string::npos) value.replace(at, 1, root().string());

  ProcessOptions options = daemonOptions({"serve", "--installation-id", kId, "--state-dir", value});
  // The daemon runs in w rather than the root, so relative values resolve against w and ".."
  // reaches the root.
  options.workingDirectory = (root() / "w").string();
  const ProcessResult r = runProcess(options);
  ASSERT_TRUE(r.exited(0)) << describe(r);

  expectValidStore(root() / c.expected);
  EXPECT_EQ(permissions(root() / c.expected), 0700u);
  for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(root() / name)) << name;
  // Every folder made on the way to the state directory is 0700; the two
  // made by the test keep 0755.
  for (fs::path p = c.expected; !p.parent_path().empty(); p = p.parent_path()) {
    const fs::path parent = p.parent_path();
    const mode_t expected = (parent == "w" || parent == "w/pre") ? 0755u : 0700u;
    EXPECT_EQ(permissions(root() / parent), expected) << parent;
  }
}

// In "/../../..@/top" each ".." at "/" stays at "/", leaving the root's own path plus "top";
// ExistingStateDirectoryIsNarrowed checks that w/pre, made 0755, is narrowed to 0700 once it is
// the state directory.
INSTANTIATE_TEST_SUITE_P(
    E2e, StatePathTest,
    ::testing::Values(PathCase{"DotAndDotDot", "a/./b/../c", "w/a/c", {"w/a/b"}},
                      PathCase{"RepeatedAndTrailingSlashes", "x//y///", "w/x/y"},
                      PathCase{"DotDotLeavesTheWorkingDirectory", "../up/s", "up/s"},
                      PathCase{"ExistingParentKeepsItsMode", "pre/s", "w/pre/s"},
                      PathCase{"ExistingStateDirectoryIsNarrowed", "pre", "w/pre"},
                      PathCase{"AbsoluteReplacesTheWorkingDirectory", "@/abs/./q/../r", "abs/r", {"abs/q"}},
                      PathCase{"DotDotStopsAtTheRoot", "/../../..@/top", "top"},
                      PathCase{"DotDotPastEverythingIsTheRoot", "../../../../../../../../../../..@/deep",
                               "deep"}),
    CaseName());

// Whether the state directory is the default, relative to the vanished working directory, or
// absolute under the root, the daemon ends with status 1 and makes nothing.
TEST_F(DaemonE2eTest, RemovedWorkingDirectoryEndsWithStatusOneAndCreatesNothing) {
  const std::string sh = findProgram("sh");
  ASSERT_FALSE(sh.empty());
  const fs::path gone = root() / "gone";
  // The shell removes "gone" on each pass, so mkdir succeeds again on the second.
  for (const bool absolute : {true, false}) {
    SCOPED_TRACE(absolute ? "absolute --state-dir" : "default state directory");
    ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
    // The shell enters the folder, removes it, and becomes the daemon there.
    ProcessOptions options;
    // "sh" fills $0 and the folder is $1; after shift, "$@" is the daemon's path and arguments,
    // and exec keeps the same process, so runProcess sees the daemon's own status.
    options.argv = {sh, "-c", "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"", "sh", gone.string(),
                    orvex::e2e::builtPath("divida/orvex-divida"), "serve", "--installation-id", kId};
    if (absolute) {
      options.argv.push_back("--state-dir");
      options.argv.push_back((root() / "abs").string());
    }
    const ProcessResult r = runProcess(options);
    EXPECT_TRUE(r.exited(1)) << describe(r);
    EXPECT_EQ(r.out, "");
    // An empty root shows "gone" was removed and that neither root()/abs nor any default folder
    // was made.
    EXPECT_EQ(listNames(root()), std::vector<std::string>{});
  }
}

struct NotDirCase {
  const char* name;
  // Made with mode 0644 at this path relative to the root.
  std::string file;   // made as a regular file
  std::string value;  // --state-dir
};

class NotDirTest : public DaemonE2eTest, public ::testing::WithParamInterface<NotDirCase> {};

TEST_P(NotDirTest, ARegularFileOnThePathIsNotDir) {
  // The whole tree, with modes and contents, is taken after the file is written, so the final
  // comparison catches any folder made or file touched by the daemon.
  writeFile(root() / GetParam().file, "plain file\n", 0644);
  const Tree before = readTree(root());
  const ProcessResult r = runDaemon(serveArgs(GetParam().value));
  EXPECT_TRUE(r.exited(2)) << describe(r);
  // A file in place of the state directory or any of its parents is a store failure with status 2,
  // not a usage error.
  EXPECT_EQ(r.err, "orvex-divida: durable store failed: NotDir\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readTree(root()), before) << printTree(readTree(root()));
}

// The file stands at the state directory, its parent or its grandparent; even when the failing
// component is deeper, no folder is made before the failure.
INSTANTIATE_TEST_SUITE_P(E2e, NotDirTest,
                         ::testing::Values(NotDirCase{"StateDirectoryIsAFile", "f", "f"},
                                           NotDirCase{"ParentIsAFile", "f", "f/s"},
                                           NotDirCase{"GrandparentIsAFile", "f", "f/a/s"}),
                         CaseName());

}  // namespace
}  // namespace orvex::e2e
