/*
 * Reads host requests from a file descriptor, splits them into lines, and passes each line to
 * LineHandler. The handler decodes the line, asks the PluginEngine for answers, and writes those
 * answers back before the next read. serveLines keeps only the line still being gathered. A line
 * longer than kMaximumLineBytes is thrown away chunk by chunk and reported once when its line feed
 * arrives or input ends. Bad lines go to standard error through reportFailure. Only a failed read
 * or a failed answer write ends serving with an error.
 */
#include "plugins/progress/line_loop.h"

#include <variant>

#include "common/posix/retrying_calls.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/line_framing.h"

namespace orvex::progress {

namespace {

enum class LineOutcome { Continue, Stop };

std::string describe(const plugins::LineServerError& error) {
  if (const auto* json = std::get_if<json::JsonError>(&error)) return std::string(json::jsonErrorName(*json));
  // The kit refuses a top level other than an object; so do we, in our words.
  return ProgressError{ProgressErrorKind::MalformedResponse, {}}.message();
}

class LineHandler {
 public:
  LineHandler(PluginEngine& engine, int outputFd, int errorFd)
      : engine_(engine), outputFd_(outputFd), errorFd_(errorFd) {}

  // Empty lines are skipped silently. The result is Stop only when the request's method is the
  // string "plugin/shutdown", and that is checked after any answers are written, even if the
  // engine failed. The only error returned is the errno of a failed answer write.
  std::expected<LineOutcome, int> handle(std::string_view line) {
    if (line.empty()) return LineOutcome::Continue;
    if (line.size() > kMaximumLineBytes) {
      tooLong();
      return LineOutcome::Continue;
    }
    auto request = plugins::decodeRequestLine(line, kMaximumLineBytes);
    if (!request) {
      reportFailure(errorFd_, describe(request.error()));
      return LineOutcome::Continue;
    }
    auto answers = engine_.handleMessage(*request);
    if (!answers) {
      reportFailure(errorFd_, answers.error());
    } else {
      std::string out;
      for (const json::Value& answer : *answers) {
        auto written = messageLine(answer);
        // An answer replaced by the plug-in's error is still sent, so the host gets a reply, but
        // it is also reported. An answer that could not be encoded at all is reported and dropped.
        if (!written || written->replaced) {
          reportFailure(errorFd_, ProgressError{ProgressErrorKind::UnwritablePanel, {}}.message());
        }
        if (written) out += written->text;
      }
      // All answers to one request go out together in a single writeAllBytes call.
      if (!out.empty()) {
        if (auto written = writeAllBytes(outputFd_, out); !written) return std::unexpected(written.error());
      }
    }
    const json::Value* method = plugins::memberOfKind(*request, "method", json::Value::Kind::String);
    return method != nullptr && method->asString() == "plugin/shutdown" ? LineOutcome::Stop : LineOutcome::Continue;
  }

  void tooLong() { reportFailure(errorFd_, ProgressError{ProgressErrorKind::MalformedResponse, {}}.message()); }

 private:
  PluginEngine& engine_;
  int outputFd_;
  int errorFd_;
};

// Removes one trailing CR, so lines ending in CR LF are read the same as lines ending in LF.
std::string_view withoutCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// The error pair passed in is what encodeAnswerLine puts in place of an answer it cannot write. If
// even that fails, the caller gets UnwritablePanel.
std::expected<plugins::MessageLine, ProgressError> messageLine(const json::Value& message) {
  const ProgressError unwritable{ProgressErrorKind::UnwritablePanel, {}};
  auto line = plugins::encodeAnswerLine(message, {plugins::kInternalErrorCode, unwritable.message()});
  if (!line) return std::unexpected(unwritable);
  return std::move(*line);
}

// A failed write to standard error is ignored, since there is nowhere left to report it.
void reportFailure(int errorFd, std::string_view description) {
  (void)writeAllBytes(errorFd, std::string(kExecutableName) + ": " + std::string(description) + "\n");
}

std::expected<void, int> serveLines(PluginEngine& engine, int inputFd, int outputFd, int errorFd) {
  LineHandler handler(engine, outputFd, errorFd);
  std::string buffer;
  std::size_t start = 0;      // first byte of the line being gathered
  std::size_t scanned = 0;    // bytes from start known to hold no line feed
  bool discarding = false;    // inside a line already known to be too long
  std::string chunk(plugins::kInputReadChunkBytes, '\0');
  for (;;) {
    const ssize_t got = readRetry(inputFd, chunk.data(), chunk.size());
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    buffer.append(chunk.data(), static_cast<std::size_t>(got));
    for (;;) {
      // The search starts at start + scanned, so bytes already known to hold no line feed are not
      // searched again.
      const std::size_t feed = buffer.find('\n', start + scanned);
      if (feed == std::string::npos) break;
      const std::string_view line = withoutCarriageReturn(std::string_view(buffer).substr(start, feed - start));
      std::expected<LineOutcome, int> outcome = LineOutcome::Continue;
      // This line feed ends a line whose beginning was already thrown away. It is reported once,
      // and the bytes before it, which belong to that line, are not handled.
      if (discarding) {
        handler.tooLong();
        discarding = false;
      } else {
        outcome = handler.handle(line);
      }
      start = feed + 1;
      scanned = 0;
      if (!outcome) return std::unexpected(outcome.error());
      if (*outcome == LineOutcome::Stop) return {};
    }
    // Only the unfinished tail is left after this, and all of it is known to hold no line feed, so
    // the next search starts at its end.
    buffer.erase(0, start);
    start = 0;
    scanned = buffer.size();
    // One byte over the limit may still be the CR of a CR LF.
    if (discarding || buffer.size() > kMaximumLineBytes + 1) {
      // While discarding, each read's bytes are cleared once no line feed is found, so memory
      // stays near one read chunk. For example, 4,194,305 bytes with no line feed are kept (a full
      // line plus its CR); 4,194,306 bytes start discarding.
      discarding = true;
      buffer.clear();
      scanned = 0;
    }
  }
  // At end of input, a long line with no final line feed is reported once. A shorter unfinished
  // line is handled as a last request.
  if (discarding) {
    handler.tooLong();
  } else if (buffer.size() > start) {
    auto outcome = handler.handle(withoutCarriageReturn(std::string_view(buffer).substr(start)));
    if (!outcome) return std::unexpected(outcome.error());
  }
  return {};
}

}  // namespace orvex::progress
