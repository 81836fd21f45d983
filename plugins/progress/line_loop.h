// The plug-in's line loop: request objects read one line at a time from the
// host, handed to the engine, and the engine's messages written back, one
// line each, before the next line is read. A bad line is reported on
// standard error and skipped; serving goes on until end of input or
// plugin/shutdown. Runs on the calling thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "plugins/kit/envelope.h"
#include "plugins/progress/engine.h"

namespace orvex::progress {

inline constexpr const char* kExecutableName = "stelko-progress";
// The longest request line, without its line terminator. A longer line is
// read in chunks and dropped, never held whole.
inline constexpr std::size_t kMaximumLineBytes = 4'194'304;

// One message as written: compact, keys sorted, slashes unescaped, one line
// feed. An answer the writer cannot write (text that is not UTF-8, a number
// that is not finite) goes out as the plug-in's error under the request's
// id, so the host is never left waiting; `replaced` says so. Any other
// message that cannot be written fails.
std::expected<plugins::MessageLine, ProgressError> messageLine(const json::Value& message);

// "stelko-progress: <description>\n" in one write.
void reportFailure(int errorFd, std::string_view description);

// Serves until end of input or plugin/shutdown; fails with the errno of a
// failed read or write.
std::expected<void, int> serveLines(PluginEngine& engine, int inputFd, int outputFd, int errorFd);

}  // namespace orvex::progress
