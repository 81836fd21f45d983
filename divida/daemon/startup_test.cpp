/*
 * Tests runDaemon end to end over FaultyIo and a temporary directory. Each test drives the daemon
 * through `run` and inspects the status, the captured stderr and stdout, the configuration handed
 * to serve, or the files made. FaultyIo injects errors by operation and path and can break
 * standard error, which is how each fatal path is reached. A fresh TempDir and FaultyIo per case
 * keep faults and files from carrying over.
 */
#include "divida/daemon/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "divida/daemon/command_line.h"
#include "divida/daemon/daemon_context.h"
#include "divida/state/testing/faulty_io.h"
#include "divida/state/testing/temp_dir.h"

namespace orvex::divida {
namespace {
namespace startup_test {

using testing::IoOp;

// A well-formed UUID used as the installation id in every serve command line.
constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";

struct Run {
  int status;
  std::string err;
  std::string out;
};

// The string_views in `args` point into `words`, which lives until runDaemon returns. The default
// environment lets tests see that it is passed through unchanged.
Run run(testing::FaultyIo& io, std::vector<std::string> words, const ServeFunction& serve,
        std::vector<std::string> environment = {"PATH=/usr/bin"}) {
  std::vector<std::string_view> args(words.begin(), words.end());
  const int status = runDaemon(args, std::move(environment), io, serve);
  return {status, io.capturedStderr, io.capturedStdout};
}

// Returns at once, as if standard input ended immediately, so a clean start-up ends with 0.
Result<void> serveNothing(Io&, RuntimeConfiguration&) { return {}; }

TEST(Startup, ServesWithTheConfigurationStartUpBuilt) {
  testing::TempDir dir;
  testing::FaultyIo io;
  RuntimeConfiguration seen;
  std::string digest;
  auto r = run(io, {"serve", "--installation-id", kId, "--state-dir", dir / "s", "--acp-executable", "/opt/a"},
               [&](Io&, RuntimeConfiguration& config) -> Result<void> {
                 seen = config;
                 digest = config.context->defaultPolicyDigest;
                 // A freshly created store is expected to recover to snapshot version 1.
                 EXPECT_EQ(config.context->state->snapshotVersion, 1u);
                 EXPECT_EQ(config.context->executionRuntime.execution.sourceId, kId);
                 // 36 characters is the textual UUID form of the stream epoch runServe derives.
                 EXPECT_EQ(config.context->executionRuntime.execution.streamEpoch.size(), 36u);
                 // The backend the command-line parser fills in when none is given.
                 EXPECT_EQ(*config.context->acpBackend, "kiro-cli");
                 EXPECT_EQ(config.context->environment, std::vector<std::string>{"PATH=/usr/bin"});
                 return {};
               });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(seen.runtimeVersion, "0.1.0");
  // These are the defaults when the environment holds no window overrides.
  EXPECT_EQ(seen.capabilities.size(), 15u);
  EXPECT_EQ(seen.maxActiveRuns, 4u);
  EXPECT_EQ(seen.maxQueuedTasks, 100u);
  EXPECT_EQ(seen.maxColdStarts, 2u);
  EXPECT_EQ(seen.maxEventPageRecords, 500u);
  EXPECT_EQ(seen.maxSnapshotRecords, 1000u);
  // The digest must match one computed from the same --acp-executable, showing the policy is built
  // from that option.
  EXPECT_EQ(digest, policyDigest(defaultPolicyProfile(std::string("/opt/a"))));
}

// Each fatal ending: its exact line and status.
TEST(Startup, FatalReports) {
  struct Case {
    const char* name;
    std::function<void(testing::FaultyIo&, const std::string& dir)> arrange;
    ServeFunction serve;
    std::string err;
    int status;
  };
  // A store or directory failure gives 2; a serve error gives 1. When standard error is broken,
  // nothing is written and the status is 1 whatever the cause.
  const std::vector<Case> cases = {
      {"store_fsync_fails",
       [](auto& io, const auto&) { io.failOn(IoOp::Fsync, "/journal.log", Error::InputOutput); }, serveNothing,
       "orvex-divida: durable store failed: InputOutput\n", 2},
      {"directory_cannot_be_made",
       [](auto& io, const auto&) { io.failOn(IoOp::MakeDirectory, "/s", Error::AccessDenied); }, serveNothing,
       "orvex-divida: durable store failed: AccessDenied\n", 2},
      {"component_is_a_file", [](auto&, const auto& dir) { testing::writeFile(dir + "/s", "x"); }, serveNothing,
       "orvex-divida: durable store failed: NotDir\n", 2},
      {"transport_fails", nullptr,
       [](Io&, RuntimeConfiguration&) -> Result<void> { return fail(Error::BrokenPipe); },
       "orvex-divida: stdio transport failed: BrokenPipe\n", 1},
      {"notice_cannot_be_written",
       [](auto& io, const auto& dir) {
         std::filesystem::create_directory(dir + "/s");
         // A junk journal gives recovery a notice to write; the broken stderr makes that write
         // fail.
         testing::writeFile(dir + "/s/journal.log", "junk\n");
         io.stderrFault = Error::BrokenPipe;
       },
       serveNothing, "", 1},
      {"fatal_report_cannot_be_written",
       [](auto& io, const auto&) {
         io.failOn(IoOp::Fsync, "/journal.log", Error::InputOutput);
         io.stderrFault = Error::BrokenPipe;
       },
       serveNothing, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FaultyIo io;
    // `arrange` may be null, as in the transport case.
    if (c.arrange) c.arrange(io, dir.path());
    auto r = run(io, {"serve", "--installation-id", kId, "--state-dir", dir / "s"}, c.serve);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(Startup, VersionUsageAndConfigurationErrors) {
  testing::FaultyIo io;
  auto version = run(io, {"--version"}, serveNothing);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orvex-divida v0.1.0\n");

  testing::FaultyIo io2;
  // Serve without an installation id is a usage error: usage text and status 2.
  auto usage = run(io2, {"serve"}, serveNothing);
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, kUsageText);

  testing::FaultyIo io3;
  // A malformed id gets the configuration report instead of the usage text.
  auto badId = run(io3, {"serve", "--installation-id", "X"}, serveNothing);
  EXPECT_EQ(badId.status, 2);
  EXPECT_EQ(badId.err, "orvex-divida: invalid server configuration: InvalidInstallationId\n");
}

TEST(Startup, ProtocolWindowsFromTheEnvironmentReachTheConfigurationAndTheContext) {
  testing::TempDir dir;
  testing::FaultyIo io;
  std::optional<RuntimeConfiguration> seen;
  std::int64_t restart = 0, cancel = 0, keepalive = 0;
  auto r = run(
      io, {"serve", "--installation-id", kId, "--state-dir", dir / "s"},
      [&](Io&, RuntimeConfiguration& config) -> Result<void> {
        seen = config;
        restart = config.context->restartReconciliationWindowMs;
        cancel = config.context->cancellationConfirmationTimeoutMs;
        keepalive = config.context->eventSubscription.keepaliveIntervalMs;
        return {};
      },
      {"PATH=/usr/bin", "ORVEX_DIVIDA_RESTART_WINDOW_MS=2000", "ORVEX_DIVIDA_CANCEL_CONFIRMATION_MS=1500",
       "ORVEX_DIVIDA_KEEPALIVE_SECONDS=2"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->windows.restartReconciliationMs, 2000);
  EXPECT_EQ(seen->windows.cancellationConfirmationMs, 1500);
  EXPECT_EQ(seen->windows.keepaliveIntervalSeconds, 2);
  EXPECT_EQ(restart, 2000);
  EXPECT_EQ(cancel, 1500);
  // The configuration keeps the keepalive in seconds (2); the context holds it in milliseconds (2
  // × 1000 = 2000).
  EXPECT_EQ(keepalive, 2000);
}

// A window out of bounds ends start-up before the state directory is made.
TEST(Startup, AProtocolWindowOutOfBoundsIsRefusedBeforeAnythingElse) {
  testing::TempDir dir;
  testing::FaultyIo io;
  bool served = false;
  auto r = run(
      io, {"serve", "--installation-id", kId, "--state-dir", dir / "s"},
      [&](Io&, RuntimeConfiguration&) -> Result<void> {
        served = true;
        return {};
      },
      {"ORVEX_DIVIDA_KEEPALIVE_SECONDS=0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "orvex-divida: invalid server configuration: ORVEX_DIVIDA_KEEPALIVE_SECONDS must be a whole number from 1 "
            "to 300\n");
  EXPECT_FALSE(served);
  // The missing directory shows the windows were checked before makeDirectoryPath.
  EXPECT_FALSE(std::filesystem::exists(dir / "s"));
}

TEST(Startup, MakesEveryMissingParentWithMode0700) {
  testing::TempDir dir;
  testing::FaultyIo io;
  // All three levels are missing before the run.
  ASSERT_EQ(run(io, {"serve", "--installation-id", kId, "--state-dir", dir / "x/y/z"}, serveNothing).status, 0);
  for (const char* p : {"/x", "/x/y", "/x/y/z"}) EXPECT_EQ(testing::fileMode(dir.path() + p), 0700u) << p;
}

}  // namespace startup_test
}  // namespace
}  // namespace orvex::divida
