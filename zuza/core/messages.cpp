/*
 * Holds the fixed texts of the command line and the small printers for its error messages. Usage
 * goes to standard output through writeAll, and the caller gets its Result. The invalid-argument,
 * unknown-subcommand and not-running messages are each built as one string and passed to
 * writeStderr, so each appears whole under the log lock and a failed write is dropped.
 */
#include "zuza/core/messages.h"

#include <unistd.h>

#include <array>
#include <string>

#include "zuza/core/fd.h"
#include "zuza/core/log.h"

namespace orvex::zuza {

const std::string_view kUsageText =
    "orvex-zuza \xe2\x80\x94 persistent-PTY keeper for Orvex\n"
    "\n"
    "Usage:\n"
    "  orvex-zuza ensure  <id> [--cols N] [--rows R] [--cmd path] [--cwd dir]\n"
    "      [--workspace-id UUID --replica-id UUID --lease-generation N]\n"
    "      [--migration-id UUID] [--agent-kind NAME] [--adapter-id NAME]\n"
    "      Attach if a keeper for <id> is live, else spawn one bound\n"
    "      to that exact id and attach. The app entry point; <id> is\n"
    "      the workspace UUID (32 hex chars). Idempotent.\n"
    "  orvex-zuza new      [--cols N] [--rows R] [--cmd path] [--cwd dir]\n"
    "      Spawn a fresh keeper with a random id; print the id.\n"
    "  orvex-zuza list     [--json]\n"
    "  orvex-zuza preflight [--session id] [--cwd dir] [--executable name] [--json]\n"
    "      Validate the requested directory/tool and return typed readiness.\n"
    "  orvex-zuza inspect  <id> [--json]\n"
    "  orvex-zuza attach   <id>\n"
    "  orvex-zuza connect  [--cols N] [--rows R]\n"
    "      Spawn a fresh keeper and attach in one process.\n"
    "      The id is exported as ORVEX_SHELL_ID before exec.\n"
    "  orvex-zuza kill     <id> [--force]\n"
    "  orvex-zuza serve    <dir> [--port N] [--browser] [--browse-mode] [--idle-timeout N]\n"
    "      Foreground static file server on 127.0.0.1 rooted at <dir>.\n"
    "      --browser asserts support for the file browser at /__orvex/.\n"
    "      --browse-mode redirects raw directory URLs into the browser.\n"
    "      --idle-timeout exits after N seconds without a request.\n"
    "      Port 0 (default) auto-selects; the chosen port is printed as\n"
    "      `ORVEX_ZUZA_SERVE_PORT <n>`. Runs until the SSH channel drops.\n";

const std::string_view kVersionText = "orvex-zuza v0.2.8\n";

bool isValueOption(std::string_view token) {
  // Matching is exact, so "--cols=80" or an abbreviation returns false. Tokens outside this list,
  // such as --json or --force, also return false.
  static constexpr std::array<std::string_view, 11> kValueOptions = {
      "--cmd",          "--cwd",        "--dir",         "--cols",       "--rows",      "--workspace-id",
      "--replica-id",   "--lease-generation", "--migration-id", "--agent-kind", "--adapter-id"};
  for (std::string_view option : kValueOptions) {
    if (token == option) return true;
  }
  return false;
}

// Writes the whole usage text in one writeAll, so a partial write is resumed rather than cut
// short.
Result<void> printUsage() { return writeAll(STDOUT_FILENO, kUsageText); }

// Builds, for example, "ensure: invalid arguments (NameTooLong)" plus a line feed as one string,
// so it reaches writeStderr as a single write.
void printInvalidArguments(std::string_view subcommand, std::string_view errorName) {
  std::string line(subcommand);
  line += ": invalid arguments (";
  line += errorName;
  line += ")\n";
  writeStderr(line);
}

// Overload for a named Error, spelled through errorName.
void printInvalidArguments(std::string_view subcommand, Error error) {
  printInvalidArguments(subcommand, errorName(error));
}

// The token is echoed exactly as given, followed by a line feed.
void printUnknownSubcommand(std::string_view token) {
  writeStderr("unknown subcommand: " + std::string(token) + "\n");
}

// For example, "session abc: not running" plus a line feed, written whole under the log lock.
void printSessionNotRunning(std::string_view id) { writeStderr("session " + std::string(id) + ": not running\n"); }

}  // namespace orvex::zuza
