// The common start of a panel plug-in program: picks serve, self-test or
// snapshot from the command line, runs it, reports a failure on standard
// error in one line and ends the process.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plugins/kit/runtime_error.h"

namespace orvex::plugins {

// The usage error; the only kit error with a user-facing description.
struct PluginMainError {
  std::string executableName;
  std::string userFacingDescription() const;
};

struct PluginActions {
  std::function<std::expected<void, PluginFailure>()> serve;
  std::function<std::expected<void, PluginFailure>()> selfTest;
  std::function<std::expected<std::string, PluginFailure>(const std::filesystem::path&)> snapshot;
};

// Runs the chosen action and returns the exit status, writing the snapshot
// text to `outputFd` and a failure line to `errorFd`.
int runPluginAction(const std::vector<std::string>& arguments, const std::string& executableName,
                    const std::string& genericFailureMessage, const PluginActions& actions,
                    int outputFd, int errorFd);

// The same on standard output and error; ends the process.
[[noreturn]] void runPluginMain(const std::vector<std::string>& arguments,
                                const std::string& executableName,
                                const std::string& genericFailureMessage,
                                const PluginActions& actions);

// Writes "<name>: <message>\n" in one write; the form of every failure line.
void reportPluginFailure(int errorFd, const std::string& executableName,
                         const PluginFailure& failure, const std::string& genericFailureMessage);

// SIGPIPE becomes a do-nothing handler so a closed host pipe is a failed
// write, not a silent death; children get the default back at exec.
void ignoreBrokenPipes();

}  // namespace orvex::plugins
