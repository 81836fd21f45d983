// One log line of orvex-zuza: level word, optional scope in parentheses,
// ": ", the message, a line feed; coloured only when standard error is a
// terminal or CLICOLOR_FORCE is set, and never when NO_COLOR is set.
//
// Thread-safety: logLine and writeStderr hold one process-wide lock for the
// whole write, so lines from several threads never interleave. A failed
// write is ignored: logging never fails its caller.
#pragma once

#include <string>
#include <string_view>

namespace orvex::zuza {

enum class LogLevel { Error, Warning, Info };
enum class LogScope { Default, Keeper, Pty, ZuzaServe };

// The exact bytes of one line.
std::string formatLogLine(LogLevel level, LogScope scope, std::string_view message, bool colour);

// The colour rule for the given facts (pure, for tests).
bool logColourWanted(bool stderrIsTerminal, bool clicolorForceSet, bool noColorSet);
// The colour rule applied to this process's standard error and environment.
bool logColourEnabled();

void logLine(LogLevel level, LogScope scope, std::string_view message);

// Writes a whole message to standard error under the same lock.
void writeStderr(std::string_view text);

// Message pieces: a poll mask in lowercase hexadecimal (without "0x"), and an
// errno written as a dot and its name without the leading E (".NOTTY").
std::string hexMask(unsigned value);
std::string errnoText(int err);

}  // namespace orvex::zuza
