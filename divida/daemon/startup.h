// Start-up of orvex-divida: the command line, the state directory, the
// store (writer lock, recovery), the daemon context and the runtime
// configuration, then the serve loop, then teardown. Every failure ends the
// process with one line on standard error and a fixed exit status:
//   0  after --version and after standard input ends;
//   2  usage errors and the fatal start-up reports;
//   1  "stdio transport failed", and a report or notice that cannot be written.
//
// Runs on the main thread only.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "divida/base/error.h"
#include "divida/base/io.h"
#include "divida/daemon/runtime_config.h"

namespace orvex::divida {

inline constexpr int kExitOk = 0;
inline constexpr int kExitTransport = 1;
inline constexpr int kExitStartup = 2;

// The serve loop; returns at end of input, or with the error that ended it.
using ServeFunction = std::function<Result<void>(Io&, RuntimeConfiguration&)>;

struct DaemonContext;
struct DurableState;

// The start-up steps that belong to the subsystems above the store: restart
// reconciliation (given the state and the restart time) and the rebuild of
// the run scheduler. Either may be left empty.
struct StartupSteps {
  std::function<Result<void>(DurableState&, std::int64_t)> reconcileRestart;
  std::function<Result<void>(DaemonContext&)> restoreScheduler;
  // Creates what the agent runtime keeps for the serve loop (the pool).
  std::function<Result<void>(DaemonContext&)> prepareAgentRuntime;
};

// `args` excludes the program name.
int runDaemon(std::span<const std::string_view> args, std::vector<std::string> environment, Io& io,
              const ServeFunction& serve, const StartupSteps& steps = {});

// "orvex-divida: " message ": " error name, as one line on standard error.
Result<void> reportFatal(Io& io, std::string_view message, Error error);

// A handler that does nothing for SIGPIPE and SIGIO, so that a write to a
// closed pipe returns BrokenPipe instead of ending the process. Not
// SIG_IGN: exec'd children get the default disposition back.
void installSignalHandlers();

// Puts /dev/null (read-only) on any of descriptors 0, 1 and 2 that is
// closed, so that no file the daemon opens can land on a standard stream:
// reads then see end of input and writes fail, as they would have.
void reserveStandardStreams();

// Makes `path` and every missing parent with mode 0700 (existing
// components are left as they are); NotDir when a component is not a directory.
Result<void> makeDirectoryPath(Io& io, const std::string& path);

}  // namespace orvex::divida
