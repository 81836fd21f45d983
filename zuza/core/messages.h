// The fixed texts of the command line (usage, version) and the message
// printers several commands share. Messages go to standard error whole,
// under the log lock; texts for results go to standard output.
// Thread-safe.
#pragma once

#include <string_view>

#include "zuza/core/error.h"

namespace orvex::zuza {

extern const std::string_view kUsageText;    // 1492 bytes, 27 lines
extern const std::string_view kVersionText;  // "orvex-zuza v0.2.8\n"

// True exactly for the options that take a value.
bool isValueOption(std::string_view token);

Result<void> printUsage();
// "<subcommand as typed>: invalid arguments (<name>)\n"
void printInvalidArguments(std::string_view subcommand, Error error);
void printInvalidArguments(std::string_view subcommand, std::string_view errorName);
// "unknown subcommand: <token>\n"
void printUnknownSubcommand(std::string_view token);
// "session <id>: not running\n"
void printSessionNotRunning(std::string_view id);

}  // namespace orvex::zuza
