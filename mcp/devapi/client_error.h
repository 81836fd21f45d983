// The one error type of the agent tool server. Its description is the text
// agents and users finally read (a failed tool result, or the
// "orvex-mcp: " line on standard error), so every case has a fixed text.
// `platform` carries failures the system reports outside the developer API
// protocol itself: an unreadable token file, a record the JSON reader
// refuses, a result that cannot be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/value.h"

namespace orvex::mcp {

class OrvexDeveloperAPIClientError {
 public:
  enum class Case {
    invalidMetadata,
    invalidResponse,
    remote,
    system,
    noRunningInstance,
    recordTooLarge,
    unexpectedEOF,
    platform,
  };

  static OrvexDeveloperAPIClientError invalidMetadata(std::string text);
  static OrvexDeveloperAPIClientError invalidResponse(std::string text);
  static OrvexDeveloperAPIClientError remote(std::int64_t code, std::string message,
                                             std::optional<json::Value> data);
  static OrvexDeveloperAPIClientError system(std::string operation, int errorNumber);
  static OrvexDeveloperAPIClientError noRunningInstance();
  static OrvexDeveloperAPIClientError recordTooLarge();
  static OrvexDeveloperAPIClientError unexpectedEOF();
  static OrvexDeveloperAPIClientError platform(std::string message);

  Case errorCase() const { return case_; }
  int errorNumber() const { return errorNumber_; }
  std::int64_t remoteCode() const { return code_; }

  std::string description() const;

 private:
  explicit OrvexDeveloperAPIClientError(Case c) : case_(c) {}

  Case case_;
  std::string text_;  // payload text, remote message or operation name
  std::int64_t code_ = 0;
  int errorNumber_ = 0;
  std::optional<json::Value> data_;
};

// The texts the client and the session put into their cases.
inline constexpr const char* kInvalidSocketPath = "invalid Unix socket path";
inline constexpr const char* kPeerOwnedByOtherUser = "socket peer is owned by a different user";
inline constexpr const char* kRecordNotObject = "record is not an object";
inline constexpr const char* kResponseIdMismatch = "response ID did not match request";
inline constexpr const char* kMissingResultOrError = "missing result or error";

}  // namespace orvex::mcp
