/*
 * Turns the argument vector into one exit status. runMain sends --keeper-exec straight to its
 * command. Otherwise it pre-scans the remaining arguments for --dir, exports it as ORVEX_ZUZA_DIR,
 * then matches the subcommand against the commands passed in, handling version and help in place.
 * Usage problems print their own message and give status 2; a command's error goes through finish
 * to the generic error line and status 1.
 */
#include "zuza/core/dispatch.h"

#include <unistd.h>

#include <cstdlib>

#include "zuza/core/fd.h"
#include "zuza/core/log.h"
#include "zuza/core/messages.h"
#include "zuza/core/session_dir.h"

namespace orvex::zuza {
namespace {

bool isAbsoluteDir(std::string_view value) { return !value.empty() && value.front() == '/'; }

int genericError(Error error) {
  writeStderr("error: " + std::string(errorName(error)) + "\n");
  return kExitFailure;
}

int finish(const CommandStatus& status) { return status ? *status : genericError(status.error()); }

// Accepts exactly the id, or the id followed by one --dir pair; any other shape, such as "id
// --force" or "id --cols 80", is UnknownOption. The directory was already exported by the
// pre-scan, so attach receives only the id.
int runAttachArguments(std::span<const std::string> args, const Commands& commands) {
  if (args.empty()) {
    writeStderr("usage: orvex-zuza attach <id> [--dir PATH]\n");
    return kExitUsage;
  }
  if (!isValidSessionId(args[0])) {
    writeStderr("attach: id must be 32 lowercase-hex chars\n");
    return kExitUsage;
  }
  if (args.size() == 1) return finish(commands.attach(args[0]));
  if (args.size() == 3 && args[1] == "--dir") {
    if (!isAbsoluteDir(args[2])) {
      printInvalidArguments("attach", Error::InvalidDirectory);
      return kExitUsage;
    }
    return finish(commands.attach(args[0]));
  }
  printInvalidArguments("attach", Error::UnknownOption);
  return kExitUsage;
}

}  // namespace

Result<std::optional<std::string>> preScanDir(std::span<const std::string> args) {
  std::optional<std::string> dir;
  size_t i = 0;
  // Tokens that are not value options advance by one, and a value option swallows the next token.
  // So in "--cmd --dir" the "--dir" is a value and is never checked as a directory.
  while (i < args.size()) {
    const std::string& token = args[i];
    if (!isValueOption(token)) {
      ++i;
      continue;
    }
    if (i + 1 >= args.size()) return fail(Error::MissingOptionValue);
    if (token == "--dir") {
      if (dir) return fail(Error::DuplicateOption);
      if (!isAbsoluteDir(args[i + 1])) return fail(Error::InvalidDirectory);
      dir = args[i + 1];
    }
    i += 2;
  }
  return dir;
}

int runMain(std::span<const std::string> argv, const Commands& commands) {
  if (argv.empty()) {
    if (auto ok = printUsage(); !ok) return genericError(ok.error());
    return kExitUsage;
  }
  const std::string& subcommand = argv[0];
  std::span<const std::string> args = argv.subspan(1);
  if (subcommand == "--keeper-exec") return finish(commands.keeperExec(args));

  // With no arguments there is nothing to scan. An inherited ORVEX_ZUZA_DIR stays as it is unless
  // --dir is given, since setenv here overwrites it.
  if (!args.empty()) {
    auto dir = preScanDir(args);
    if (!dir) {
      printInvalidArguments(subcommand, dir.error());
      return kExitUsage;
    }
    if (*dir && ::setenv("ORVEX_ZUZA_DIR", (*dir)->c_str(), 1) != 0) {
      writeStderr(subcommand + ": failed to set --dir\n");
      return kExitFailure;
    }
  }

  if (subcommand == "preflight") return finish(commands.preflight(args));
  if (subcommand == "list") return finish(commands.list(args));
  if (subcommand == "attach") return runAttachArguments(args, commands);
  if (subcommand == "ensure") return finish(commands.ensure(args));
  if (subcommand == "inspect") return finish(commands.inspect(args));
  if (subcommand == "new") return finish(commands.newSession(args));
  if (subcommand == "kill") return finish(commands.kill(args));
  if (subcommand == "connect") return finish(commands.connect(args));
  if (subcommand == "serve") return finish(commands.serve(args));
  if (subcommand == "--version" || subcommand == "-v") {
    if (auto ok = writeAll(STDOUT_FILENO, kVersionText); !ok) return genericError(ok.error());
    return kExitSuccess;
  }
  if (subcommand == "--help" || subcommand == "-h") {
    if (auto ok = printUsage(); !ok) return genericError(ok.error());
    return kExitSuccess;
  }
  printUnknownSubcommand(subcommand);
  if (auto ok = printUsage(); !ok) return genericError(ok.error());
  return kExitUsage;
}

}  // namespace orvex::zuza
