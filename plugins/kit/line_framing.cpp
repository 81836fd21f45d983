/*
 * Cuts input bytes into lines and decodes one line into a request object. forEachInputLine reads
 * chunks of kInputReadChunkBytes, appends each one to a LineFramer, and drains every complete line
 * before the next read; at end of input the unterminated rest is handed out as a last line. The
 * framer keeps a single string: start_ marks the bytes already handed out, and scanned_ records
 * how far past start_ no line feed exists, so a long line that arrives over many reads is not
 * rescanned from its start. Views point into that string and die at the next append, which
 * compacts it.
 */
#include "plugins/kit/line_framing.h"

#include <cerrno>
#include <cstring>

#include "common/posix/unique_fd.h"

#include "plugins/kit/envelope.h"

namespace orvex::plugins {

// Each alternative of the variant maps to its own PluginFailure constructor; std::get picks
// IoError, the only remaining case.
PluginFailure toPluginFailure(const LineServerError& error) {
  if (const auto* runtime = std::get_if<OrvexPluginRuntimeError>(&error)) {
    return PluginFailure::fromRuntime(*runtime);
  }
  if (const auto* jsonError = std::get_if<json::JsonError>(&error)) {
    return PluginFailure::fromJson(*jsonError);
  }
  return PluginFailure::fromErrno(std::get<IoError>(error).error);
}

// The limit is checked after appending and counts every pending byte. With a limit of 10, the 10
// bytes of {"id":12} plus its feed pass, and one byte more fails.
std::expected<void, OrvexPluginRuntimeError> LineFramer::append(std::string_view bytes) {
  // Drop what was handed out before growing, so the buffer never holds more
  // than the pending bytes plus one read.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
  if (buffer_.size() > limit_) {
    return std::unexpected(
        OrvexPluginRuntimeError::inputLineTooLarge(static_cast<std::int64_t>(limit_)));
  }
  return {};
}

std::optional<std::string_view> LineFramer::nextLine() {
  // The search starts after the bytes already known to hold no feed.
  const std::size_t from = start_ + scanned_;
  const void* found = from < buffer_.size()
                          ? std::memchr(buffer_.data() + from, '\n', buffer_.size() - from)
                          : nullptr;
  if (found == nullptr) {
    // The whole pending tail is now known to hold no feed, so after the next append only the new
    // bytes are searched.
    scanned_ = buffer_.size() - start_;
    return std::nullopt;
  }
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
  // The feed is excluded from the line, but a carriage return before it stays in and reaches the
  // JSON parser.
  std::string_view line(buffer_.data() + start_, end - start_);
  // The next line starts after the feed. That part is unsearched, so scanned_ restarts at zero.
  start_ = end + 1;
  scanned_ = 0;
  return line;
}

std::optional<std::string_view> LineFramer::takeRemainder() {
  // Input that ends right after a feed yields nothing here, not an empty line that would be
  // rejected as malformed.
  if (pendingBytes() == 0) return std::nullopt;
  std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
  // Everything is now handed out, so a second call returns nothing.
  start_ = buffer_.size();
  scanned_ = 0;
  return rest;
}

std::expected<void, LineServerError> forEachInputLine(
    std::size_t maximumPendingBytes, int input, const std::function<bool(std::string_view)>& onLine) {
  LineFramer framer(maximumPendingBytes);
  std::string chunk(kInputReadChunkBytes, '\0');
  for (;;) {
    const ssize_t got = readRetry(input, chunk.data(), chunk.size());
    if (got < 0) return std::unexpected(IoError{errno});
    if (got == 0) {
      // The callback's answer is not needed here; a failure it stored is still reported by its
      // caller.
      if (auto rest = framer.takeRemainder()) onLine(*rest);
      return {};
    }
    // The limit check comes before any line of this read is handed out. Short complete lines that
    // together exceed it are therefore never handled.
    if (auto added = framer.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        !added) {
      return std::unexpected(added.error());
    }
    while (auto line = framer.nextLine()) {
      if (!onLine(*line)) return {};
    }
  }
}

std::expected<json::Value, LineServerError> decodeRequestLine(std::string_view line,
                                                              std::size_t maximumLineBytes) {
  // A blank line ends serving as malformedRequest before the parser runs.
  if (line.empty() || line.size() > maximumLineBytes) {
    return std::unexpected(OrvexPluginRuntimeError::malformedRequest());
  }
  auto parsed = json::parse(line, json::ParseOptions{.valueLimit = maximumLineBytes});
  if (!parsed) return std::unexpected(parsed.error());
  const auto kind = parsed->kind();
  // A scalar is a syntax error, but an array only fails below, after the writability check. An
  // array holding an unwritable string or number is therefore a syntax error rather than
  // malformedRequest.
  if (kind != json::Value::Kind::Object && kind != json::Value::Kind::Array) {
    return std::unexpected(json::JsonError::SyntaxError);  // a bare scalar is not a document here
  }
  // Strings must be real UTF-8 text (the tokenizer lets an escaped lone
  // surrogate through in its three-byte form) and numbers must fit a double.
  if (!isWritableJson(*parsed)) return std::unexpected(json::JsonError::SyntaxError);
  if (kind != json::Value::Kind::Object) {
    return std::unexpected(OrvexPluginRuntimeError::malformedRequest());
  }
  return std::move(*parsed);
}

}  // namespace orvex::plugins
