/*
 * Builds client errors through named constructors, each setting only the fields its case reads,
 * and turns each into the fixed text agents and users see. One string, text_, holds the payload,
 * the remote message or the operation name, depending on the case, and description puts a per-case
 * prefix before it.
 */
#include "mcp/devapi/client_error.h"

#include <cstring>
#include <utility>

#include "mcp/devapi/wire_json.h"

namespace orvex::mcp {

using Error = OrvexDeveloperAPIClientError;

Error Error::invalidMetadata(std::string text) {
  Error e(Case::invalidMetadata);
  e.text_ = std::move(text);
  return e;
}

Error Error::invalidResponse(std::string text) {
  Error e(Case::invalidResponse);
  e.text_ = std::move(text);
  return e;
}

Error Error::remote(std::int64_t code, std::string message, std::optional<json::Value> data) {
  Error e(Case::remote);
  e.code_ = code;
  e.text_ = std::move(message);
  e.data_ = std::move(data);
  return e;
}

// The operation name goes into text_ so description can print it before the errno text, as "read:
// " followed by the system's message.
Error Error::system(std::string operation, int errorNumber) {
  Error e(Case::system);
  e.text_ = std::move(operation);
  e.errorNumber_ = errorNumber;
  return e;
}

Error Error::noRunningInstance() { return Error(Case::noRunningInstance); }
Error Error::recordTooLarge() { return Error(Case::recordTooLarge); }
Error Error::unexpectedEOF() { return Error(Case::unexpectedEOF); }

Error Error::platform(std::string message) {
  Error e(Case::platform);
  e.text_ = std::move(message);
  return e;
}

std::string Error::description() const {
  switch (case_) {
    case Case::invalidMetadata:
      return "Invalid Orvex discovery metadata: " + text_;
    case Case::invalidResponse:
      return "Invalid Orvex response: " + text_;
    case Case::remote: {
      // For code -32601 with message "x" and data present, the text is "Orvex API error -32601: x
      // (", then the data as compact JSON, then ")".
      std::string out = "Orvex API error " + std::to_string(code_) + ": " + text_;
      if (data_) out += " (" + compactJson(*data_) + ")";
      return out;
    }
    case Case::system: {
      char buffer[256];
      // The GNU strerror_r returns the text, which may not be in `buffer`.
      const char* text = ::strerror_r(errorNumber_, buffer, sizeof buffer);
      return text_ + ": " + text;
    }
    case Case::noRunningInstance:
      return "No running Orvex developer API was found.";
    case Case::recordTooLarge:
      return "JSON-RPC record exceeds the 4 MiB limit.";
    case Case::unexpectedEOF:
      return "Orvex closed the connection.";
    case Case::platform:
      return text_;
  }
  // Reached only when case_ holds a value outside the listed enumerators.
  return text_;
}

}  // namespace orvex::mcp
