// The program's entry logic: the no-argument, version and help cases, the
// --dir pre-scan that exports ORVEX_ZUZA_DIR for every later step (and every
// keeper started later), the argument rules of `attach`, and the hand-over
// to exactly one command. The commands are passed in, so the dispatch can be
// exercised with stand-ins.
//
// Thread-safety: runMain changes the process environment; call it once, from
// the main thread, before any other thread exists.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zuza/core/error.h"

namespace orvex::zuza {

// A command's outcome: an exit status, or an error that the dispatcher
// reports with the generic line "error: <name>\n" and status 1.
using CommandStatus = Result<int>;
using ArgsCommand = std::function<CommandStatus(std::span<const std::string> args)>;
using AttachCommand = std::function<CommandStatus(std::string_view sessionId)>;

struct Commands {
  ArgsCommand ensure;
  ArgsCommand newSession;
  ArgsCommand connect;
  AttachCommand attach;  // called with a checked id, after the argument rules
  ArgsCommand kill;
  ArgsCommand inspect;
  ArgsCommand list;
  ArgsCommand preflight;
  ArgsCommand serve;
  ArgsCommand keeperExec;  // the arguments after --keeper-exec, never pre-scanned
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The --dir pre-scan over the arguments after the subcommand: the directory
// to export (nullopt when none was given), or MissingOptionValue,
// DuplicateOption or InvalidDirectory.
Result<std::optional<std::string>> preScanDir(std::span<const std::string> args);

// `argv` is the argument vector without the program name. Returns the exit
// status of the whole program.
int runMain(std::span<const std::string> argv, const Commands& commands);

}  // namespace orvex::zuza
