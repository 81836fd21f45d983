#include "plugins/kit/line_server.h"

#include <cerrno>
#include <string>

#include "common/posix/unique_fd.h"
#include "plugins/kit/envelope.h"

namespace orvex::plugins {

std::expected<void, LineServerError> PluginNDJSONServer::handleLine(
    std::string_view line, std::size_t maximumInputLineBytes, int output,
    const PluginRequestHandler& handle) {
  auto request = decodeRequestLine(line, maximumInputLineBytes);
  if (!request) return std::unexpected(request.error());
  for (const json::Value& message : handle(*request)) {
    auto encoded = encodeMessageLine(message);
    if (!encoded) return std::unexpected(encoded.error());
    if (auto written = writeAllBytes(output, *encoded); !written) {
      return std::unexpected(IoError{written.error()});
    }
  }
  return {};
}

std::expected<void, LineServerError> PluginNDJSONServer::serve(
    std::size_t maximumInputLineBytes, int input, int output, const PluginRequestHandler& handle) {
  LineFramer framer(maximumInputLineBytes);
  std::string chunk(kInputReadChunkBytes, '\0');
  for (;;) {
    const ssize_t got = readRetry(input, chunk.data(), chunk.size());
    if (got < 0) return std::unexpected(IoError{errno});
    if (got == 0) {
      if (auto rest = framer.takeRemainder()) {
        return handleLine(*rest, maximumInputLineBytes, output, handle);
      }
      return {};
    }
    if (auto added = framer.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        !added) {
      return std::unexpected(added.error());
    }
    while (auto line = framer.nextLine()) {
      if (auto handled = handleLine(*line, maximumInputLineBytes, output, handle); !handled) {
        return handled;
      }
    }
  }
}

}  // namespace orvex::plugins
