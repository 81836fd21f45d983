// The kit's line server: reads request lines from the plug-in's standard
// input, hands each request object to the plug-in's handler and writes the
// handler's messages back, one line and one write each. It answers nothing
// of its own accord: an answer the handler built but that cannot be written
// goes out as the plug-in's error under the request's id, and any other
// failure of framing, parsing or writing ends serving.
// Runs on the calling thread; takes no lock around its writes.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/line_framing.h"

namespace orvex::plugins {

using PluginRequestHandler = std::function<std::vector<json::Value>(const json::Value& request)>;

struct PluginNDJSONServer {
  // The most input a plug-in holds at once; a request never needs more.
  static constexpr std::size_t defaultMaximumInputLineBytes = 1'048'576;

  // Serves until end of input (success) or the first failure.
  static std::expected<void, LineServerError> serve(
      std::size_t maximumInputLineBytes, int input, int output, const PluginRequestHandler& handle,
      const UnwritableAnswer& unwritable = UnwritableAnswer::kit());

  // One line without its line feed, as serve handles it.
  static std::expected<void, LineServerError> handleLine(
      std::string_view line, std::size_t maximumInputLineBytes, int output,
      const PluginRequestHandler& handle, const UnwritableAnswer& unwritable = UnwritableAnswer::kit());
};

}  // namespace orvex::plugins
