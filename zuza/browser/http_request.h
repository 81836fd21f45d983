// Reading of one HTTP request head, kept deliberately narrow: the request
// line is split at spaces, the protocol version is not examined, and of the
// header lines only Host is looked at. Everything here is pure and works on
// borrowed bytes; safe to call from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::zuza::browser {

// The request head (request line and header lines) must end within this
// many bytes; a longer one is closed without an answer.
inline constexpr std::size_t kRequestHeadCapacity = 16384;

// Offset just past the "\r\n\r\n" that ends the head, if the bytes hold it.
std::optional<std::size_t> findHeadEnd(std::string_view bytes);

// What the request line and Host header decide before the file system is
// touched.
enum class RequestKind {
  BadRequest,        // fewer than three tokens on the request line: 400
  MethodNotAllowed,  // not GET or HEAD: 405
  ForeignHost,       // a Host header naming another host: 403
  NotRootedPath,     // empty path or one not starting with "/": 403
  BrowserRedirect,   // exactly "/__orvex": 302 to "/__orvex/"
  Browser,           // "/__orvex/..."; `path` holds the part after "/__orvex"
  Raw,               // any other path below the root
};

struct ParsedRequest {
  RequestKind kind = RequestKind::BadRequest;
  bool head = false;          // the method is HEAD
  std::string_view path;      // still percent-encoded, begins with "/"
  std::string_view query;     // after the first "?", before any "#"
};

// Classifies a complete head (as found by findHeadEnd). The views point into
// `head`.
ParsedRequest parseRequest(std::string_view head);

// True when every Host header of the head names this machine's loopback
// ("127.0.0.1", "localhost" or "[::1]", with or without a port), or when
// there is none. A page fetched through DNS rebinding carries the attacker's
// name here, which is why anything else is refused.
bool hostHeadersAllowed(std::string_view head);

enum class QueryError { TooLong, BadEscape };

// The decoded value of the first query piece named `key` ("+" is a space);
// the empty value when absent or without "=".
std::expected<std::string, QueryError> queryParam(std::string_view query, std::string_view key,
                                                  std::size_t capacity);

// The value of `key` when it decodes within `capacity`, else empty: callers
// treat a bad or over-long value like an absent one.
std::string queryParamOrEmpty(std::string_view query, std::string_view key, std::size_t capacity);

}  // namespace orvex::zuza::browser
