// A connection to the host application's developer API, or to the runtime
// socket of an admitted run: JSON-RPC 2.0 over a Unix stream socket, one
// JSON object per line. Opening checks the socket path and the owner of the
// listening process before a byte is sent, then presents the token and the
// capabilities in `api/hello`; requests then go one at a time.
//
// Every socket wait is bounded by the host time-out, so a host that hangs
// fails the call (`system` "read" or "write", ETIMEDOUT) and the caller goes
// on. The public MCP client gives up on a request after 60 s; reporting
// sooner lets the agent read why. A response that arrives after its request
// timed out is skipped by the next call on the same connection.
//
// Thread-safety: one thread, one request at a time. Releasing the client
// closes the socket.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/line_buffer.h"
#include "common/posix/unique_fd.h"
#include "mcp/devapi/client_error.h"

namespace orvex::mcp {

// Reads from the socket take at most this much at a time.
inline constexpr std::size_t kReadChunkBytes = 65'536;
// The default wait for the host, and the variable that changes it (in
// milliseconds, 1 to kMaxHostTimeoutMs) for hosts known to be slow or tests
// that stage a hanging host.
inline constexpr int kDefaultHostTimeoutMs = 30'000;
inline constexpr int kMaxHostTimeoutMs = 600'000;
inline constexpr const char* kHostTimeoutVariable = "ORVEX_MCP_HOST_TIMEOUT_MS";
// A token file holds one short secret; a larger file is not a token file.
inline constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

class OrvexDeveloperAPIClient {
 public:
  using Result = std::expected<std::unique_ptr<OrvexDeveloperAPIClient>, OrvexDeveloperAPIClientError>;

  // By discovery: the instance from control.json, the token from its
  // token file.
  static Result connectDeveloperAPI(const std::vector<std::string>& capabilities);
  // A given socket and token; no discovery.
  static Result connectDeveloperAPI(const std::string& socketPath, const std::string& token,
                                    const std::vector<std::string>& capabilities);

  // Sends `method` with `params` (an object) and returns the response's
  // `result`, any JSON value.
  std::expected<json::Value, OrvexDeveloperAPIClientError> callDeveloperAPI(std::string_view method,
                                                                            json::Value params);

  std::int64_t nextID() const { return nextID_; }

 private:
  OrvexDeveloperAPIClient(UniqueFd descriptor, int timeoutMs)
      : descriptor_(std::move(descriptor)), timeoutMs_(timeoutMs) {}

  static Result open(const std::string& socketPath, std::optional<std::string> token,
                     const std::string& tokenPath, const std::vector<std::string>& capabilities);
  std::expected<void, OrvexDeveloperAPIClientError> sendRecord(std::string_view record,
                                                               std::int64_t deadlineMs);
  // The next non-empty record before `deadlineMs`. Once the deadline has
  // passed, a reply already waiting is still taken, by one receive that does
  // not wait; `lateReceiveTaken` remembers it across the records of one
  // call, so a peer that keeps sending cannot hold a call past its deadline.
  std::expected<std::string, OrvexDeveloperAPIClientError> nextRecord(std::int64_t deadlineMs,
                                                                      bool& lateReceiveTaken);
  std::expected<void, OrvexDeveloperAPIClientError> boundReceiveWait(int waitMs);
  std::expected<void, OrvexDeveloperAPIClientError> waitFor(short events, const char* operation,
                                                            std::int64_t deadlineMs);

  UniqueFd descriptor_;
  LineBuffer lines_;  // what was received and not yet taken as records
  std::int64_t nextID_ = 1;
  std::int64_t abandonedThrough_ = 0;  // highest request id given up on at its time-out
  int timeoutMs_;
  int receiveWaitMs_ = 0;  // the socket's receive time-out in force; 0: none yet

  // Tests drive the record reader over a socket pair.
  friend struct DeveloperAPIClientTestAccess;
};

// The wait for the host in force: kHostTimeoutVariable when it holds a
// number within bounds, else kDefaultHostTimeoutMs.
int hostTimeoutMs();

// The token of a token file: its text, whitespace and line breaks trimmed
// from both ends.
std::expected<std::string, OrvexDeveloperAPIClientError> readTokenFile(const std::string& path);

// Trims white space (ASCII and Unicode) from both ends of UTF-8 text.
std::string trimWhitespace(std::string_view text);

}  // namespace orvex::mcp
