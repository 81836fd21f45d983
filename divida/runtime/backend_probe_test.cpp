/*
 * Tests the probe of the backend's command line program by writing a shell script into a temporary
 * directory that answers the three probe commands from prepared files. Each answer is a stdout
 * file, a stderr file and an exit status file. A test therefore chooses exactly what every run
 * prints and returns, then checks the whole result record the probe builds. The probe always runs
 * with an environment holding only PATH unless a test builds its own. Further tests cover the
 * whole-word matcher, the bounds on the executable and account inputs, runs that fail outright,
 * and the argument vector for starting the protocol server.
 */
#include "divida/runtime/backend_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "divida/state/testing/temp_dir.h"

namespace orvex::divida {
namespace {

// A stand-in for the backend's command line program: each of the three
// probe commands prints the files prepared for it and exits with the
// prepared status. Any other argument vector is a failure of the probe.
constexpr const char* kFakeKiroCli = R"sh(#!/bin/sh
d=$(dirname "$0")
case "$*" in
  --version) k=version ;;
  "acp --help") k=help ;;
  whoami) k=whoami ;;
  *) echo "unexpected arguments: $*" >&2; exit 64 ;;
esac
cat "$d/$k.out"
cat "$d/$k.err" >&2
if [ "$k" = version ]; then printf '%s' "${ANTHROPIC_MODEL-}"; fi
exit "$(cat "$d/$k.status")"
)sh";

// One probe command's prepared answer: the script copies `out` to standard output and `err` to
// standard error, then exits with `status`.
struct Step {
  std::string out;
  std::string err;
  int status = 0;
};

// The probe drops the trailing newline: the healthy result expects the version text without it.
const Step kVersionOk{"kiro-cli 1.4.2\n", "", 0};
// Holding both the protocol phrase and `--agent` is what makes acpSupported and
// agentOptionAdvertised true in the healthy result.
const Step kHelpOk{"Start an Agent Client Protocol server.\n  --agent <NAME>  agent to use\n", "", 0};
// Holds the account the healthy test expects as a whole word, and no logged-out phrase.
const Step kWhoamiOk{"Logged in as alice@example.com (Builder ID)\n", "", 0};

class BackendProbeTest : public ::testing::Test {
 protected:
  // Every call rewrites the same files in the same directory, so the script answers with the steps
  // of the most recent call.
  std::string fakeCli(const Step& version, const Step& help, const Step& whoami) {
    const std::string path = dir / "kiro-cli";
    // The script finds its answer files through the directory of its own path, so they must sit
    // beside it.
    testing::writeFile(path, kFakeKiroCli);
    ::chmod(path.c_str(), 0755);
    write("version", version);
    write("help", help);
    write("whoami", whoami);
    return path;
  }
  // The `.out`, `.err` and `.status` suffixes and the keys must match the names the script builds
  // from its case branch.
  void write(const std::string& key, const Step& step) {
    testing::writeFile(dir / (key + ".out"), step.out);
    testing::writeFile(dir / (key + ".err"), step.err);
    testing::writeFile(dir / (key + ".status"), std::to_string(step.status));
  }
  Result<KiroProbeResult> probe(const Step& version, const Step& help, const Step& whoami,
                                std::optional<std::string_view> account) {
    return probeKiroCli(runner, fakeCli(version, help, whoami), environment(), account);
  }
  // Only PATH is captured and nothing is requested; the dereference does not fail, because only
  // requested entries can be refused.
  static ChildEnvironment environment() {
    const std::vector<std::string> captured{"PATH=/usr/bin:/bin"};
    return *buildChildEnvironment(captured, {}, kKiroBackendId);
  }

  // Declared before `runner`, which holds it, so it is constructed first and outlives the runner.
  PosixIo io;
  PosixChildRunner runner{io};
  testing::TempDir dir;
};

TEST_F(BackendProbeTest, AHealthyLoggedInBackend) {
  auto result = probe(kVersionOk, kHelpOk, kWhoamiOk, "alice@example.com");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (KiroProbeResult{.version = "kiro-cli 1.4.2",
                                      .backendId = "kiro-cli",
                                      .verdict = true,
                                      .acpSupported = true,
                                      .agentOptionAdvertised = true,
                                      .loggedIn = true,
                                      .notReportedLoggedOut = true,
                                      .accountPresent = true}));
}

// The script prints the requested model variable right after the version text, so "v9 " plus
// "model-x" gives "v9 model-x", showing the child saw the requested entry.
TEST_F(BackendProbeTest, TheRunsSeeTheAgentsEnvironment) {
  const std::vector<std::string> captured{"PATH=/usr/bin:/bin"};
  auto environment =
      buildChildEnvironment(captured, std::vector<EnvironmentEntry>{{"ANTHROPIC_MODEL", "model-x"}}, kKiroBackendId);
  ASSERT_TRUE(environment);
  auto result = probeKiroCli(runner, fakeCli({"v9 ", "", 0}, kHelpOk, kWhoamiOk), *environment, std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->version, "v9 model-x");
}

// The probe's reading of the three runs. Each row changes what differs from
// a healthy backend and states the whole outcome.
TEST_F(BackendProbeTest, VerdictTable) {
  // One probe scenario: the three prepared answers, the expected account or none, and the full
  // expected result.
  struct Row {
    const char* what;
    Step version;
    Step help;
    Step whoami;
    std::optional<std::string_view> account;
    KiroProbeResult expected;
  };
  // Positional order must match KiroProbeResult: version, backendId, verdict, acpSupported,
  // agentOptionAdvertised, loggedIn, notReportedLoggedOut, accountPresent.
  auto healthy = [](std::string version = "kiro-cli 1.4.2") {
    return KiroProbeResult{std::move(version), "kiro-cli", true, true, true, true, true, true};
  };
  // A healthy result with only the fields the lambda changes, so each row states just its
  // difference.
  auto with = [&](auto change) {
    KiroProbeResult r = healthy();
    change(r);
    return r;
  };
  // The rows show that help text is read from standard error only when standard output is empty,
  // and that a failing help run still counts `--agent`. They also show that a missing `--agent`
  // alone leaves the verdict true.
  const std::vector<Row> rows{
      {"help only on standard error",
       kVersionOk,
       {"", "Agent Client Protocol (ACP) --agent\n", 0},
       kWhoamiOk,
       std::nullopt,
       healthy()},
      {"standard output wins over standard error",
       kVersionOk,
       {"usage: acp\n", "Agent Client Protocol --agent", 0},
       kWhoamiOk,
       std::nullopt,
       with([](auto& r) { r.acpSupported = r.agentOptionAdvertised = r.verdict = false; })},
      {"help that fails still advertises --agent",
       kVersionOk,
       {"Agent Client Protocol --agent", "", 2},
       kWhoamiOk,
       std::nullopt,
       with([](auto& r) { r.acpSupported = r.verdict = false; })},
      {"help without --agent", kVersionOk, {"Agent Client Protocol", "", 0}, kWhoamiOk, std::nullopt, with([](auto& r) {
         // Unlike the other help rows, this one keeps the verdict: the option flag is reported but
         // does not decide it.
         r.agentOptionAdvertised = false;
       })},
      {"Not logged in", kVersionOk, kHelpOk, {"Not logged in\n", "", 0}, std::nullopt, with([](auto& r) {
         // Matched without regard to case, so "Not logged in" and "not logged in" inside a
         // sentence both count.
         r.loggedIn = r.notReportedLoggedOut = r.accountPresent = r.verdict = false;
       })},
      {"not logged in inside a sentence",
       kVersionOk,
       kHelpOk,
       {"Error: you are not logged in.", "", 0},
       std::nullopt,
       with([](auto& r) { r.loggedIn = r.notReportedLoggedOut = r.accountPresent = r.verdict = false; })},
      {"login text on standard error",
       kVersionOk,
       kHelpOk,
       {"", "  Not logged in  ", 1},
       std::nullopt,
       with([](auto& r) { r.loggedIn = r.notReportedLoggedOut = r.accountPresent = r.verdict = false; })},
      {"empty login text", kVersionOk, kHelpOk, {" \n\t", "", 0}, std::nullopt, with([](auto& r) {
         // Login text of white space only counts as logged out, like the explicit phrase.
         r.loggedIn = r.notReportedLoggedOut = r.accountPresent = r.verdict = false;
       })},
      {"login command fails", kVersionOk, kHelpOk, {"alice@example.com", "", 1}, "alice@example.com", with([](auto& r) {
         // A failing login run is not logged in even though its text names the account;
         // notReportedLoggedOut stays true because no logged-out phrase appears.
         r.loggedIn = r.accountPresent = r.verdict = false;
       })},
      {"no account expected", kVersionOk, kHelpOk, {"someone", "", 0}, std::nullopt, healthy()},
      {"account bounded by ':' and the end", kVersionOk, kHelpOk, {"user:alice", "", 0}, "alice", healthy()},
      {"account glued to a letter", kVersionOk, kHelpOk, {"user xalice", "", 0}, "alice", with([](auto& r) {
         // The account must stand as a whole word; a letter before it hides it.
         r.accountPresent = r.verdict = false;
       })},
      {"account only as a prefix of a longer id",
       kVersionOk,
       kHelpOk,
       {"alice.b alice_c alice-d alice9", "", 0},
       "alice",
       with([](auto& r) { r.accountPresent = r.verdict = false; })},
      {"account found after a glued occurrence", kVersionOk, kHelpOk, {"alicealice alice", "", 0}, "alice", healthy()},
      {"version of white space only", {" \n", "", 0}, kHelpOk, kWhoamiOk, std::nullopt, healthy("")},
      {"version run fails", {"1.0", "", 1}, kHelpOk, kWhoamiOk, std::nullopt, with([](auto& r) {
         // A failed version run reports "unknown" and fails the verdict, while white-space-only
         // output that exits 0 gives an empty version and passes.
         r.version = "unknown", r.verdict = false;
       })},
      {"version only on standard error", {"", "1.0", 0}, kHelpOk, kWhoamiOk, std::nullopt, with([](auto& r) {
         // Version text is read from standard output only; text on standard error alone is treated
         // like a failed run.
         r.version = "unknown", r.verdict = false;
       })},
  };
  // Each row rewrites the answer files before its probe, so rows cannot leak into one another.
  for (const auto& row : rows) {
    auto result = probe(row.version, row.help, row.whoami, row.account);
    ASSERT_TRUE(result) << row.what;
    EXPECT_EQ(*result, row.expected) << row.what;
  }
}

// Letters, digits, '-', '_' and '.' glue a match to its neighbours; space, tab, parentheses, ':'
// and '@' bound it. An empty text or word never matches, and a later free occurrence is found
// after a glued one.
TEST(WholeWord, Boundaries) {
  struct Case {
    std::string_view text;
    std::string_view word;
    bool found;
  };
  const std::vector<Case> cases{
      {"alice", "alice", true},
      {"alice bob", "alice", true},
      {"bob\talice", "alice", true},
      {"(alice)", "alice", true},
      {"x:alice:y", "alice", true},
      {"alice@x", "alice", true},
      {"alicex", "alice", false},
      {"xalice", "alice", false},
      {"alice-", "alice", false},
      {"_alice", "alice", false},
      {"alice.", "alice", false},
      {"9alice", "alice", false},
      {"aliceX alice", "alice", true},
      {"aaa", "aa", false},
      {"a a", "a", true},
      {"", "alice", false},
      {"alice", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(containsWholeWord(c.text, c.word), c.found) << c.text << " / " << c.word;
}

// Each case is refused with InvalidRuntimeValue, not with a run result.
TEST_F(BackendProbeTest, BoundsOfTheInputs) {
  const std::string cli = fakeCli(kVersionOk, kHelpOk, kWhoamiOk);
  const ChildEnvironment env = environment();
  struct Case {
    const char* what;
    std::string executable;
    std::optional<std::string> account;
  };
  const std::vector<Case> cases{
      {"empty executable", "", std::nullopt},
      {"executable too long", "/" + std::string(kMaxAgentExecutableBytes, 'x'), std::nullopt},
      {"executable with NUL", cli + std::string(1, '\0'), std::nullopt},
      {"empty account", cli, ""},
      {"account too long", cli, std::string(kMaxProbeAccountBytes + 1, 'a')},
      {"account with NUL", cli, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    auto result =
        probeKiroCli(runner, c.executable, env, c.account ? std::optional<std::string_view>(*c.account) : std::nullopt);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), Error::InvalidRuntimeValue) << c.what;
  }
  // An account of exactly the maximum length is accepted; it is just not in the login text, so
  // accountPresent is false.
  auto longest = probeKiroCli(runner, cli, env, std::string(kMaxProbeAccountBytes, 'a'));
  ASSERT_TRUE(longest);
  EXPECT_FALSE(longest->accountPresent);
}

// A run that cannot start or that overflows ends the whole probe with that run's error instead of
// becoming a verdict.
TEST_F(BackendProbeTest, AFailedRunEndsTheProbeWithItsError) {
  auto missing = probeKiroCli(runner, dir / "no-such-cli", environment(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::FileNotFound);

  // Help output one byte over kProbeOutputLimit makes the runner stop with StreamTooLong.
  auto chatty = probe(kVersionOk, {std::string(kProbeOutputLimit + 1, 'h'), "", 0}, kWhoamiOk, std::nullopt);
  ASSERT_FALSE(chatty);
  EXPECT_EQ(chatty.error(), Error::StreamTooLong);
}

// The argument vector is the executable followed by "acp". An executable of exactly
// kMaxAgentExecutableBytes is accepted; one that is empty, one byte longer, or holds NUL is
// refused.
TEST(AcpArgv, ExecutableThenAcp) {
  auto argv = buildAcpArgv("/opt/kiro/bin/kiro-cli");
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{"/opt/kiro/bin/kiro-cli", "acp"}));
  EXPECT_TRUE(buildAcpArgv(std::string(kMaxAgentExecutableBytes, 'x')));
  for (const std::string& bad :
       {std::string(), std::string(kMaxAgentExecutableBytes + 1, 'x'), std::string("a\0b", 3)}) {
    auto refused = buildAcpArgv(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::InvalidRuntimeValue);
  }
}

}  // namespace
}  // namespace orvex::divida
