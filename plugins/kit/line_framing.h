// Framing of the plug-in protocol's input: bytes as the pipe delivers them
// are cut at line feeds into request lines, and one line is decoded into a
// request object. Shared by the kit's line server and by plug-ins with a
// server of their own. Not thread-safe; one framer per input stream.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/json_error.h"
#include "common/json/value.h"
#include "plugins/kit/runtime_error.h"

namespace orvex::plugins {

// How much one read takes from the input. With the pending limit this bounds
// the input memory of a plug-in at limit + one chunk, whatever the peer sends.
inline constexpr std::size_t kInputReadChunkBytes = 64 * 1024;

struct IoError {
  int error = 0;  // errno of the failed read or write
  bool operator==(const IoError&) const = default;
};

// What ends serving: the kit's own error, the JSON reader's error, or a
// failed read or write.
using LineServerError = std::variant<OrvexPluginRuntimeError, json::JsonError, IoError>;
PluginFailure toPluginFailure(const LineServerError& error);

class LineFramer {
 public:
  explicit LineFramer(std::size_t maximumPendingBytes) : limit_(maximumPendingBytes) {}

  // Adds the bytes of one read. Fails with inputLineTooLarge when more than
  // the limit is then held: the unfinished line and any complete lines of the
  // same read all count.
  std::expected<void, OrvexPluginRuntimeError> append(std::string_view bytes);

  // The next complete line without its line feed, removed from the buffer.
  // The view stays valid until the next append.
  std::optional<std::string_view> nextLine();

  // At end of input: what is left without a line feed, if anything.
  std::optional<std::string_view> takeRemainder();

  std::size_t pendingBytes() const { return buffer_.size() - start_; }

 private:
  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
};

// Reads `input` to its end in chunks, handing each line to `onLine` in
// order (the last one even without a line feed). Stops at once when
// `onLine` answers false, returning success: the caller keeps its own
// error. Fails on a read error or when more than the limit is pending.
std::expected<void, LineServerError> forEachInputLine(
    std::size_t maximumPendingBytes, int input, const std::function<bool(std::string_view)>& onLine);

// One request line to an object: an empty or over-long line and a top level
// other than an object are malformedRequest; text that is not strict JSON,
// a bare scalar, a number a double cannot hold, or an escaped lone surrogate
// is the JSON reader's error.
std::expected<json::Value, LineServerError> decodeRequestLine(std::string_view line,
                                                              std::size_t maximumLineBytes);

}  // namespace orvex::plugins
