#include "mcp/server/serve_loop.h"

#include <cstring>
#include <string>

#include "common/posix/unique_fd.h"
#include "common/utf8.h"
#include "mcp/devapi/client.h"
#include "mcp/devapi/wire_json.h"
#include "mcp/server/message_handler.h"
#include "mcp/session/tool_session.h"

namespace orvex::mcp {
namespace {

constexpr std::size_t kInputChunkBytes = 65'536;

// Splits standard input into lines without ever holding more than one
// bounded line: a line that is already too long is thrown away as it
// arrives, up to its line feed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line that may be handled (line feed and a carriage return
  // before it removed), or nothing at end of input.
  std::optional<std::string> next() {
    for (;;) {
      const std::size_t lineFeed = buffer_.find('\n', scanned_);
      if (lineFeed != std::string::npos) {
        const bool dropped = discarding_;
        std::string line = buffer_.substr(start_, lineFeed - start_);
        start_ = scanned_ = lineFeed + 1;
        discarding_ = false;
        if (dropped) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buffer_.size();
      compact();
      // A carriage return may still come off the end, so one byte more
      // than the bound is not yet too long.
      if (discarding_ || buffer_.size() > kMaxRecordBytes + 1) {
        discarding_ = true;
        buffer_.clear();
        scanned_ = 0;
      }
      if (ended_) {
        if (buffer_.empty()) return std::nullopt;
        std::string last = std::move(buffer_);  // a last line without a line feed
        buffer_.clear();
        scanned_ = 0;
        return last;
      }
      fill();
    }
  }

 private:
  void compact() {
    if (start_ == 0) return;
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }

  void fill() {
    char chunk[kInputChunkBytes];
    const ssize_t n = readRetry(fd_, chunk, sizeof chunk);
    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    // A read error ends the input like its end does.
    if (n <= 0) ended_ = true;
  }

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // bytes known to hold no line feed
  bool discarding_ = false;  // inside a line that is too long
  bool ended_ = false;
};

OrvexDeveloperAPIClientError outputFailure(int errorNumber) {
  char buffer[256];
  return OrvexDeveloperAPIClientError::platform(std::string("standard output: ") +
                                                ::strerror_r(errorNumber, buffer, sizeof buffer));
}

}  // namespace

std::expected<void, OrvexDeveloperAPIClientError> runMCPServer(int inputFd, int outputFd) {
  auto session = OrvexMCPToolSession::create();
  if (!session) return std::unexpected(session.error());
  LineReader lines(inputFd);
  while (std::optional<std::string> raw = lines.next()) {
    const std::string line = replaceInvalidUtf8(*raw);
    if (line.size() > kMaxRecordBytes) continue;
    std::optional<std::string> reply =
        handleMCPMessage(line, (*session)->allowedToolNames(), **session);
    if (!reply) continue;
    reply->push_back('\n');
    // A client that stops reading replies has left: end as at end of input.
    if (!writeAllBytes(outputFd, *reply)) break;
  }
  return {};
}

std::expected<void, OrvexDeveloperAPIClientError> runPing(int outputFd) {
  auto client = OrvexDeveloperAPIClient::connectDeveloperAPI({"api.read"});
  if (!client) return std::unexpected(client.error());
  auto result = (*client)->callDeveloperAPI(
      "api/ping", json::Value::object({{"nonce", json::Value::string("orvex-mcp")}}));
  if (!result) return std::unexpected(result.error());
  if (auto written = writeAllBytes(outputFd, compactJson(*result) + "\n"); !written) {
    return std::unexpected(outputFailure(written.error()));
  }
  return {};
}

}  // namespace orvex::mcp
