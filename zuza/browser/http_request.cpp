/*
 * Turns a received request head into a ParsedRequest and reads single query parameters.
 * parseRequest takes the first line's three space-separated tokens and accepts only GET and HEAD.
 * It rejects a request when any Host header names something other than a loopback host. It then
 * cuts the fragment, splits path from query and sorts the path into browser pages under /__orvex/,
 * a redirect for a bare /__orvex, raw paths, or unrooted paths. queryParam later decodes one value
 * from the query that parseRequest kept.
 */
#include "zuza/browser/http_request.h"

#include "zuza/browser/percent_decoding.h"

namespace orvex::zuza::browser {
namespace {

constexpr std::string_view kBrowserPrefix = "/__orvex";
// isPort only checks for one to five decimal digits.
constexpr std::size_t kMaxPortDigits = 5;

// Only ASCII letters fold, so "LocalHost" equals "localhost", while non-ASCII bytes must match
// exactly.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isPort(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxPortDigits) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A bracketed IPv6 host keeps its brackets, and anything else splits at the first colon. For
// example, "localhost:8080" gives host "localhost" and rest ":8080", and "[::1]:80" gives "[::1]"
// and ":80".
bool loopbackHost(std::string_view value) {
  std::string_view host = value;
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = value.substr(0, close + 1);
    rest = value.substr(close + 1);
  } else {
    std::size_t colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      rest = value.substr(colon);
    }
  }
  if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return false;
  return host == "127.0.0.1" || host == "[::1]" || equalsIgnoreAsciiCase(host, "localhost");
}

}  // namespace

// Returns the offset just past the blank line. For "GET / HTTP/1.1\r\n\r\n", the separator starts
// at 14, so the result is 18.
std::optional<std::size_t> findHeadEnd(std::string_view bytes) {
  std::size_t at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

bool hostHeadersAllowed(std::string_view head) {
  // Header lines are taken to end at any line feed (a carriage return before
  // it dropped), so a Host line hidden behind a bare line feed is still seen.
  std::size_t lineEnd = head.find_first_of("\r\n");
  // Without any line break there are no header lines, so there is nothing to reject.
  if (lineEnd == std::string_view::npos) return true;
  // The scan starts at the request line's break, so the request line itself is never read as a
  // header.
  std::string_view rest = head.substr(lineEnd);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    // Lines without a colon cannot be headers and are passed over. Every Host line is checked, and
    // a head with no Host line at all is allowed.
    if (colon == std::string_view::npos) continue;
    if (!equalsIgnoreAsciiCase(trimBlanks(line.substr(0, colon)), "host")) continue;
    if (!loopbackHost(trimBlanks(line.substr(colon + 1)))) return false;
  }
  return true;
}

ParsedRequest parseRequest(std::string_view head) {
  ParsedRequest out;
  // The request line ends at the first carriage return, or at the end of the head when there is
  // none.
  std::string_view line = head.substr(0, head.find('\r'));

  std::string_view tokens[3];
  std::size_t count = 0;
  std::size_t i = 0;
  // Splits only on spaces, collapsing runs of them. Tokens after the third are ignored, and fewer
  // than three make a bad request.
  while (count < 3) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    tokens[count++] = line.substr(start, i - start);
  }
  if (count < 3) {
    out.kind = RequestKind::BadRequest;
    return out;
  }
  if (tokens[0] == "HEAD") {
    // HEAD differs from GET only by this flag, which lets the page writer send the header alone.
    out.head = true;
  } else if (tokens[0] != "GET") {
    out.kind = RequestKind::MethodNotAllowed;
    return out;
  }
  // The method is checked first, so a POST with a foreign Host is answered as MethodNotAllowed.
  if (!hostHeadersAllowed(head)) {
    out.kind = RequestKind::ForeignHost;
    return out;
  }

  std::string_view target = tokens[1];
  // The fragment is cut before the query is split off, so a '?' after a '#' is never read as a
  // query.
  target = target.substr(0, target.find('#'));
  std::size_t question = target.find('?');
  out.path = target.substr(0, question);
  out.query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  // "/__orvex" alone redirects, and "/__orvexx" counts as raw. "/__orvex/docs/" becomes a browser
  // request for "/docs/", because the prefix is removed but the slash after it stays.
  if (out.path.empty() || out.path.front() != '/') {
    out.kind = RequestKind::NotRootedPath;
  } else if (out.path == kBrowserPrefix) {
    out.kind = RequestKind::BrowserRedirect;
  } else if (out.path.size() > kBrowserPrefix.size() && out.path.starts_with(kBrowserPrefix) &&
             out.path[kBrowserPrefix.size()] == '/') {
    out.kind = RequestKind::Browser;
    out.path.remove_prefix(kBrowserPrefix.size());
  } else {
    out.kind = RequestKind::Raw;
  }
  return out;
}

// Returns the first piece whose raw, undecoded key equals key. For query "hidden=1&q=a%26b" and
// key "q", it decodes "a%26b" to "a&b", and '+' becomes a space. A key with no '=' yields an empty
// value, and capacity lets the decoder report TooLong.
std::expected<std::string, QueryError> queryParam(std::string_view query, std::string_view key,
                                                  std::size_t capacity) {
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    if (piece.substr(0, eq) == key) {
      std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      std::string value;
      switch (percentDecode(raw, PlusMeans::Space, capacity, value)) {
        case DecodeResult::Ok: return value;
        case DecodeResult::BadEscape: return std::unexpected(QueryError::BadEscape);
        case DecodeResult::TooLong: return std::unexpected(QueryError::TooLong);
      }
    }
    // A key that never appears yields an empty string, not an error.
    if (amp == std::string_view::npos) return std::string();
    query.remove_prefix(amp + 1);
  }
}

// Any decoding error collapses to an empty string, so callers cannot tell an absent key from a bad
// or overlong one.
std::string queryParamOrEmpty(std::string_view query, std::string_view key, std::size_t capacity) {
  auto value = queryParam(query, key, capacity);
  return value ? std::move(*value) : std::string();
}

}  // namespace orvex::zuza::browser
