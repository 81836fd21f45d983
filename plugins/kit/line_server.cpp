/*
 * Joins framing to the plug-in's handler. serve runs forEachInputLine, and for each line
 * handleLine decodes the request, calls the handler and writes each returned message as its own
 * line. A failing line is kept in failure and the callback answers false, so the read loop stops
 * with success and serve returns the kept error; a read or limit failure is returned first.
 */
#include "plugins/kit/line_server.h"

#include "common/posix/unique_fd.h"
#include "plugins/kit/envelope.h"

namespace orvex::plugins {

std::expected<void, LineServerError> PluginNDJSONServer::handleLine(
    std::string_view line, std::size_t maximumInputLineBytes, int output,
    const PluginRequestHandler& handle, const UnwritableAnswer& unwritable) {
  auto request = decodeRequestLine(line, maximumInputLineBytes);
  if (!request) return std::unexpected(request.error());
  for (const json::Value& message : handle(*request)) {
    // An unwritable answer is replaced by encodeAnswerLine; a message it cannot replace fails,
    // after the earlier messages of the list were already written.
    auto encoded = encodeAnswerLine(message, unwritable);
    if (!encoded) return std::unexpected(encoded.error());
    if (auto written = writeAllBytes(output, encoded->text); !written) {
      return std::unexpected(IoError{written.error()});
    }
  }
  return {};
}

std::expected<void, LineServerError> PluginNDJSONServer::serve(
    std::size_t maximumInputLineBytes, int input, int output, const PluginRequestHandler& handle,
    const UnwritableAnswer& unwritable) {
  std::expected<void, LineServerError> failure;
  auto read = forEachInputLine(maximumInputLineBytes, input, [&](std::string_view line) {
    failure = handleLine(line, maximumInputLineBytes, output, handle, unwritable);
    return failure.has_value();
  });
  if (!read) return read;
  return failure;
}

}  // namespace orvex::plugins
