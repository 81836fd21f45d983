/*
 * Builds and writes the program's log lines. formatLogLine puts together the level word, scope
 * text, separator and message, wrapping the first parts in terminal escape sequences when colour
 * is on. logLine decides colour on each call from standard error and the environment, then hands
 * the line to writeStderr, which serialises writers on one mutex and discards write failures.
 */
#include "zuza/core/log.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "zuza/core/error.h"
#include "zuza/core/fd.h"

namespace orvex::zuza {
namespace {

// A function-local static, so the mutex is constructed on first use, before any caller can lock
// it.
std::mutex& stderrMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string_view levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
  }
  // Reached only for a value outside the enumerators.
  return "info";
}

std::string_view levelColour(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "\x1b[31m";
    case LogLevel::Warning: return "\x1b[33m";
    case LogLevel::Info: return "\x1b[32m";
  }
  return "";
}

std::string_view scopeText(LogScope scope) {
  switch (scope) {
    case LogScope::Default: return "";
    case LogScope::Keeper: return "(keeper)";
    case LogScope::Pty: return "(pty)";
    case LogScope::ZuzaServe: return "(zuza_serve)";
  }
  return "";
}

}  // namespace

std::string formatLogLine(LogLevel level, LogScope scope, std::string_view message, bool colour) {
  std::string line;
  // 48 bytes covers the longest coloured prefix, warning with (zuza_serve), which is 46 bytes plus
  // the line feed.
  line.reserve(message.size() + 48);
  if (colour) {
    line += levelColour(level);
    line += "\x1b[1m";
  }
  line += levelWord(level);
  // These sequences end the level word's style and start the scope's; the one after ": " resets
  // before the message.
  if (colour) line += "\x1b[0m\x1b[2m\x1b[1m";
  line += scopeText(scope);
  line += ": ";
  if (colour) line += "\x1b[0m";
  line += message;
  line += '\n';
  return line;
}

bool logColourWanted(bool stderrIsTerminal, bool clicolorForceSet, bool noColorSet) {
  if (noColorSet) return false;
  return stderrIsTerminal || clicolorForceSet;
}

// Checks isatty and the environment on every call, so a change to NO_COLOR applies from the next
// line.
bool logColourEnabled() {
  return logColourWanted(::isatty(STDERR_FILENO) == 1, std::getenv("CLICOLOR_FORCE") != nullptr,
                         std::getenv("NO_COLOR") != nullptr);
}

void logLine(LogLevel level, LogScope scope, std::string_view message) {
  std::string line = formatLogLine(level, scope, message, logColourEnabled());
  writeStderr(line);
}

void writeStderr(std::string_view text) {
  std::lock_guard lock(stderrMutex());
  (void)writeAll(STDERR_FILENO, text);
}

std::string hexMask(unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Zero needs its own case because the loop below would emit nothing for it.
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    // Digits come out least significant first, so each one is inserted at the front: 0x19 yields
    // '9', then '1' before it, giving "19".
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  }
  return out;
}

std::string errnoText(int err) { return "." + std::string(errnoName(err)); }

}  // namespace orvex::zuza
