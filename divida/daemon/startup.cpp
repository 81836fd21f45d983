/*
 * Starts the daemon. runDaemon parses the command line, reads the protocol windows from the
 * environment, resolves and creates the state directory, then hands over to runServe. runServe
 * attaches and recovers the durable store, fills a DaemonContext, runs the optional start-up
 * steps, validates the runtime configuration and calls the serve function. Every failure goes
 * through fatal, which writes one line through reportFatal; if that line cannot be written, the
 * status becomes kExitTransport. The windows are checked before the directory is made.
 * Reconciliation runs before the scheduler is restored.
 */
#include "divida/daemon/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "common/uuid.h"
#include "divida/daemon/command_line.h"
#include "divida/daemon/daemon_context.h"
#include "divida/daemon/protocol_windows.h"
#include "divida/state/durable_state.h"
#include "divida/base/ids.h"
#include "divida/state/recovery.h"
#include "divida/state/store.h"

namespace orvex::divida {
namespace {

constexpr std::string_view kInvalidConfiguration = "invalid server configuration";
constexpr std::string_view kStoreFailed = "durable store failed";
constexpr std::string_view kReconciliationFailed = "restart reconciliation failed";
constexpr std::string_view kSchedulerRestoreFailed = "scheduler restoration failed";
constexpr std::string_view kTransportFailed = "stdio transport failed";

// Installed for SIGPIPE and SIGIO by installSignalHandlers: the signal is delivered and then
// dropped.
void doNothing(int) {}

// Returns `status` only when the report reached standard error. For example, a store failure with
// a broken stderr ends with 1, not 2.
int fatal(Io& io, std::string_view message, Error error, int status) {
  if (!reportFatal(io, message, error)) return kExitTransport;
  return status;
}

// Everything after the command line and the directory: the state exists
// from here on and is released when this returns.
int runServe(const ServeOptions& options, const ProtocolWindows& windows, const std::string& directory,
             std::vector<std::string> environment, Io& io, const ServeFunction& serve, const StartupSteps& steps) {
  // The context below keeps a pointer to this state, so the state is declared first and outlives
  // it.
  DurableState state(io);
  state.installationId = options.installationId;
  // A name-based UUID of the installation id, so the same id yields the same epoch on every
  // restart.
  state.streamEpoch = nameBasedUuid(options.installationId, kNsMemoryEventStream);

  if (auto r = attachStore(state, directory); !r) return fatal(io, kStoreFailed, r.error(), kExitStartup);
  auto recovered = recoverStore(state);
  if (!recovered) return fatal(io, kStoreFailed, recovered.error(), kExitStartup);
  // Recovery worked but its notice could not be written; standard error is unusable, so no second
  // report is tried.
  if (recovered->noticeFailed) return kExitTransport;

  DaemonContext context;
  context.io = &io;
  context.state = &state;
  if (auto table = initExecutionRuntimeTable(context.executionRuntime, options.installationId, io); !table) {
    return fatal(io, kInvalidConfiguration, table.error(), kExitStartup);
  }
  context.defaultPolicy = defaultPolicyProfile(options.acpExecutable);
  context.defaultPolicyDigest = policyDigest(context.defaultPolicy);
  context.acpExecutable = options.acpExecutable;
  context.acpBackend = options.acpBackend;
  context.environment = std::move(environment);
  applyProtocolWindows(windows, context);
  // From here on, every return, including the one after serve, runs releaseDaemonContext. It is
  // declared after `state`, so it runs while the state still exists.
  struct Release {
    DaemonContext& context;
    ~Release() { releaseDaemonContext(context); }
  } release{context};

  // Restart reconciliation commits each change it makes; it cannot start
  // on a store that has lost durability.
  if (state.durabilityLost) return fatal(io, kReconciliationFailed, Error::DurabilityUnavailable, kExitStartup);
  // Each step is optional; an empty std::function is skipped. Reconciliation gets the wall clock
  // as the restart time.
  if (steps.reconcileRestart) {
    if (auto r = steps.reconcileRestart(state, io.wallClockMs()); !r) {
      return fatal(io, kReconciliationFailed, r.error(), kExitStartup);
    }
  }
  // What hello announces is what the scheduler runs with.
  RuntimeConfiguration config;
  config.installationId = options.installationId;
  config.capabilities = allCapabilities();
  config.context = &context;
  config.windows = windows;
  // Set before restoreScheduler runs, so the rebuilt scheduler already has these limits.
  context.scheduler.limits = schedulerLimitsOf(config);

  // The scheduler starts from the runs as reconciliation left them.
  if (steps.restoreScheduler) {
    if (auto r = steps.restoreScheduler(context); !r) return fatal(io, kSchedulerRestoreFailed, r.error(), kExitStartup);
  }
  if (steps.prepareAgentRuntime) {
    // A failure to prepare the agent runtime is reported as invalid configuration, not as a store
    // failure.
    if (auto r = steps.prepareAgentRuntime(context); !r) return fatal(io, kInvalidConfiguration, r.error(), kExitStartup);
  }

  if (auto r = validateRuntimeConfiguration(config); !r) {
    return fatal(io, kInvalidConfiguration, r.error(), kExitStartup);
  }

  // Success means standard input ended (status 0). Any error ends with the transport status 1.
  if (auto r = serve(io, config); !r) return fatal(io, kTransportFailed, r.error(), kExitTransport);
  return kExitOk;
}

}  // namespace

// For example, "orvex-divida: durable store failed: InputOutput" followed by a newline. The write
// result is returned so callers can fall back to status 1.
Result<void> reportFatal(Io& io, std::string_view message, Error error) {
  std::string line = "orvex-divida: ";
  line.append(message);
  line.append(": ");
  line.append(errorName(error));
  line.push_back('\n');
  return io.writeStderr(line);
}

void installSignalHandlers() {
  struct sigaction action{};
  action.sa_handler = doNothing;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls see EINTR and retry themselves
  // Return values are not checked.
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGIO, &action, nullptr);
}

void reserveStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only a descriptor that fcntl reports as EBADF is filled; an open one, or one failing for
    // another reason, is skipped.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is this one.
    const int opened = ::open("/dev/null", O_RDONLY);
    // Lower descriptors are already filled, so this only triggers if open lands elsewhere; -1 is
    // left alone.
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

// Walks each prefix ending before a '/'. For "/a/b/c" the prefixes are "/a", "/a/b", then
// "/a/b/c". For "a/b" they are "a", then "a/b".
Result<void> makeDirectoryPath(Io& io, const std::string& path) {
  std::size_t pos = 0;
  while (pos < path.size()) {
    const auto next = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, next);
    pos = next == std::string::npos ? path.size() : next;
    // For example, the path "/" yields only the prefix "/", which is skipped.
    if (prefix.empty() || prefix == "/") continue;
    auto kind = io.fileKind(prefix);
    if (!kind) return fail(kind.error());
    // An existing directory keeps its mode; only missing components get kStoreDirectoryMode.
    if (*kind == FileKind::Directory) continue;
    if (*kind == FileKind::Other) return fail(Error::NotDir);
    if (auto r = io.makeDirectory(prefix, kStoreDirectoryMode); !r) {
      // Another process may have made it in between; only a directory will do.
      if (r.error() != Error::PathAlreadyExists) return r;
      auto again = io.fileKind(prefix);
      if (!again) return fail(again.error());
      if (*again != FileKind::Directory) return fail(Error::NotDir);
    }
  }
  return {};
}

// Every step before the store is checked here, so none of them can leave a directory behind.
int runDaemon(std::span<const std::string_view> args, std::vector<std::string> environment, Io& io,
              const ServeFunction& serve, const StartupSteps& steps) {
  // bad_alloc from anywhere in start-up or the serve loop ends with status 1 and a fixed line.
  // Other exceptions are not caught.
  try {
    auto command = parseCommandLine(args);
    if (!command) {
      // Only a bad installation id gets the configuration report; every other parse error prints
      // the usage text.
      if (command.error() == CommandLineError::InvalidInstallationId) {
        return fatal(io, kInvalidConfiguration, Error::InvalidInstallationId, kExitStartup);
      }
      return io.writeStderr(kUsageText) ? kExitStartup : kExitTransport;
    }
    if (std::holds_alternative<VersionCommand>(*command)) {
      return io.writeStdout(kVersionText) ? kExitOk : kExitTransport;
    }
    // Anything other than --version must be the serve options.
    const auto& options = std::get<ServeOptions>(*command);
    // Checked before the working directory is read or the directory made, so a bad window leaves
    // the disk untouched.
    const auto windows = protocolWindowsFrom(environment);
    if (!windows) {
      // The windows error is text rather than an Error, so the line is built here instead of in
      // reportFatal.
      const std::string line = "orvex-divida: " + std::string(kInvalidConfiguration) + ": " + windows.error() + "\n";
      return io.writeStderr(line) ? kExitStartup : kExitTransport;
    }

    auto cwd = io.currentDirectory();
    if (!cwd) {
      (void)io.writeStderr("orvex-divida: cannot read the working directory\n");
      return kExitTransport;
    }
    // Without --state-dir, the directory is kDefaultStateDirPrefix followed by the installation
    // id, resolved against the working directory.
    const std::string value =
        options.stateDir ? *options.stateDir : std::string(kDefaultStateDirPrefix) + options.installationId;
    const std::string directory = resolveStatePath(*cwd, value);
    if (auto r = makeDirectoryPath(io, directory); !r) return fatal(io, kStoreFailed, r.error(), kExitStartup);

    return runServe(options, *windows, directory, std::move(environment), io, serve, steps);
  } catch (const std::bad_alloc&) {
    (void)io.writeStderr("orvex-divida: out of memory\n");
    return kExitTransport;
  }
}

}  // namespace orvex::divida
