/*
 * Runs one of a plug-in's three actions, chosen by exactly matching the command-line arguments,
 * and turns its outcome into an exit status of 0 or 1. A failure is printed as a single line on
 * the error descriptor. runPluginMain first installs the do-nothing SIGPIPE handler, then runs the
 * action on the standard descriptors and exits with its status.
 */
#include "plugins/kit/plugin_main.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "common/posix/unique_fd.h"

namespace orvex::plugins {

std::string PluginMainError::userFacingDescription() const {
  return "usage: " + executableName + " [--self-test | --snapshot <dir>]";
}

void reportPluginFailure(int errorFd, const std::string& executableName,
                         const PluginFailure& failure, const std::string& genericFailureMessage) {
  // Only the user-facing text is ever printed; a failure without one shows the generic message, so
  // its description never reaches the error stream.
  const std::string line =
      executableName + ": " + failure.userFacing.value_or(genericFailureMessage) + "\n";
  (void)writeAllBytes(errorFd, line);
}

int runPluginAction(const std::vector<std::string>& arguments, const std::string& executableName,
                    const std::string& genericFailureMessage, const PluginActions& actions,
                    int outputFd, int errorFd) {
  std::expected<void, PluginFailure> outcome;
  if (arguments.empty()) {
    outcome = actions.serve();
  } else if (arguments.size() == 1 && arguments[0] == "--self-test") {
    outcome = actions.selfTest();
  } else if (arguments.size() == 2 && arguments[0] == "--snapshot") {
    std::error_code ignored;
    // The error_code overload does not throw. When it fails the result is empty, and the argument
    // is then passed on as given.
    std::filesystem::path directory = std::filesystem::absolute(arguments[1], ignored);
    if (directory.empty()) directory = arguments[1];
    auto text = actions.snapshot(directory);
    if (text) {
      // A failed write of the snapshot becomes a failure with no user-facing text, so it is
      // reported with the generic message.
      if (!writeAllBytes(outputFd, *text + "\n")) outcome = std::unexpected(PluginFailure{});
    } else {
      outcome = std::unexpected(text.error());
    }
  } else {
    outcome = std::unexpected(
        PluginFailure::withMessage(PluginMainError{executableName}.userFacingDescription()));
  }
  if (outcome) return 0;
  reportPluginFailure(errorFd, executableName, outcome.error(), genericFailureMessage);
  return 1;
}

void runPluginMain(const std::vector<std::string>& arguments, const std::string& executableName,
                   const std::string& genericFailureMessage, const PluginActions& actions) {
  ignoreBrokenPipes();
  std::exit(runPluginAction(arguments, executableName, genericFailureMessage, actions,
                            STDOUT_FILENO, STDERR_FILENO));
}

namespace {
void doNothing(int) {}
}  // namespace

void ignoreBrokenPipes() {
  struct sigaction action {};
  // A caught signal returns to its default action across exec, whereas an ignored one would stay
  // ignored in child programs.
  action.sa_handler = doNothing;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace orvex::plugins
