/*
 * Table-driven tests of the request head reader. Each table row feeds a literal head, header block
 * or query to parseRequest, hostHeadersAllowed, findHeadEnd or queryParam and compares the outcome
 * field by field. SCOPED_TRACE labels every failure with the input that caused it, so a single
 * loop can cover many cases.
 */
#include "zuza/browser/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::zuza::browser {
namespace {

// One expected result of parseRequest: the kind, the HEAD flag, and the path and query views
// compared as strings.
struct LineCase {
  std::string head;
  RequestKind kind;
  bool isHead;
  std::string path;
  std::string query;
};

// Covers how tokens are split, how the method is matched (exact and case-sensitive, so "get" gives
// 405), the "/__orvex" prefix split, and query and fragment cutting. A tab is not a separator, so
// "GET\t/" yields too few tokens.
TEST(HttpRequestTest, RequestLineTable) {
  const LineCase cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", RequestKind::Raw, false, "/", ""},
      {"HEAD /a.txt HTTP/1.1\r\n\r\n", RequestKind::Raw, true, "/a.txt", ""},
      // Runs of spaces are one separator; leading spaces are skipped; the
      // third token is not examined.
      {"  GET   /a   junk extra\r\n\r\n", RequestKind::Raw, false, "/a", ""},
      {"GET /a\r\n\r\n", RequestKind::BadRequest, false, "", ""},
      {"GET\r\n\r\n", RequestKind::BadRequest, false, "", ""},
      {"\r\n\r\n", RequestKind::BadRequest, false, "", ""},
      {"DELETE / HTTP/1.1\r\n\r\n", RequestKind::MethodNotAllowed, false, "", ""},
      {"get / HTTP/1.1\r\n\r\n", RequestKind::MethodNotAllowed, false, "", ""},
      {"GET\t/ HTTP/1.1\r\n\r\n", RequestKind::BadRequest, false, "", ""},
      {"GET http://127.0.0.1/x HTTP/1.1\r\n\r\n", RequestKind::NotRootedPath, false, "http://127.0.0.1/x", ""},
      {"GET ?a=1 HTTP/1.1\r\n\r\n", RequestKind::NotRootedPath, false, "", "a=1"},
      {"GET #frag HTTP/1.1\r\n\r\n", RequestKind::NotRootedPath, false, "", ""},
      {"GET /a?x=1&y#z?w HTTP/1.1\r\n\r\n", RequestKind::Raw, false, "/a", "x=1&y"},
      {"GET /__orvex HTTP/1.1\r\n\r\n", RequestKind::BrowserRedirect, false, "/__orvex", ""},
      {"GET /__orvex?hidden=1 HTTP/1.1\r\n\r\n", RequestKind::BrowserRedirect, false, "/__orvex", "hidden=1"},
      {"GET /__orvex/ HTTP/1.1\r\n\r\n", RequestKind::Browser, false, "/", ""},
      {"GET /__orvex/docs?q=a HTTP/1.1\r\n\r\n", RequestKind::Browser, false, "/docs", "q=a"},
      {"GET /__orvexdata HTTP/1.1\r\n\r\n", RequestKind::Raw, false, "/__orvexdata", ""},
      {"GET /__orvex%2F HTTP/1.1\r\n\r\n", RequestKind::Raw, false, "/__orvex%2F", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    ParsedRequest r = parseRequest(c.head);
    EXPECT_EQ(r.kind, c.kind);
    // Rows refused before the path is read carry placeholder fields, so only their kind is
    // compared.
    if (c.kind == RequestKind::BadRequest || c.kind == RequestKind::MethodNotAllowed) continue;
    EXPECT_EQ(r.head, c.isHead);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
  }
}

// Host values paired with whether they pass. Only exact loopback names with an optional all-digit
// port are accepted, and one foreign Host line among several is enough to refuse the request.
TEST(HttpRequestTest, HostHeaderTable) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"Host: 127.0.0.1\r\n", true},
      {"Host: 127.0.0.1:8080\r\n", true},
      {"host:localhost\r\n", true},
      {"HOST:  LocalHost:1 \r\n", true},
      {"Host: [::1]:443\r\n", true},
      {"Host: [::1]\r\n", true},
      {"Host: evil.example\r\n", false},
      {"Host: evil.example:80\r\n", false},
      {"Host: 127.0.0.1.evil.example\r\n", false},
      {"Host: localhost.\r\n", false},
      {"Host: localhost:80x\r\n", false},
      {"Host: localhost:\r\n", false},
      {"Host: 127.0.0.2\r\n", false},
      {"Host: \r\n", false},
      {"Host: [::1\r\n", false},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", false},
      // A Host line hidden behind a bare line feed is still seen.
      {"X-A: 1\nHost: evil.example\r\n", false},
      {"X-Host: evil.example\r\nReferer: http://evil.example/\r\n", true},
  };
  for (const auto& [headers, allowed] : cases) {
    // Each row is wrapped in a fixed "GET / HTTP/1.1" request line and a closing blank line, so
    // any refusal can come only from the Host check.
    std::string head = "GET / HTTP/1.1\r\n" + headers + "\r\n";
    SCOPED_TRACE(head);
    EXPECT_EQ(hostHeadersAllowed(head), allowed);
    // This request line alone would give Raw, so parseRequest must report ForeignHost exactly when
    // hostHeadersAllowed refuses.
    EXPECT_EQ(parseRequest(head).kind == RequestKind::ForeignHost, !allowed);
  }
}

TEST(HttpRequestTest, HeadEndIsFoundOnlyAfterBlankLine) {
  // 18 is the length of "GET / HTTP/1.1" (14) plus the two CRLF pairs. Any body after them is not
  // counted.
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\n\r\n"), 18u);
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_FALSE(findHeadEnd("GET / HTTP/1.1\r\n"));
  // Bare line feeds do not end a head; only "\r\n\r\n" does.
  EXPECT_FALSE(findHeadEnd("GET / HTTP/1.1\n\n"));
}

TEST(HttpRequestTest, QueryParamTable) {
  struct Case {
    std::string query;
    std::string key;
    std::size_t capacity;
    // The two marker strings stand for the expected error kinds, because no test value uses them.
    std::string value;  // "!bad" / "!long" for errors
  };
  const Case cases[] = {
      {"", "q", 128, ""},
      {"q=hello", "q", 128, "hello"},
      {"a=1&q=two+words&q=second", "q", 128, "two words"},
      {"q", "q", 128, ""},
      {"q=", "q", 128, ""},
      {"qq=1&q=2", "q", 128, "2"},
      {"q=%41%6a%2B", "q", 128, "Aj+"},
      {"q=a=b", "q", 128, "a=b"},
      {"%71=1", "q", 128, ""},  // the name is never decoded
      {"q=%zz", "q", 128, "!bad"},
      {"q=%4", "q", 128, "!bad"},
      {"hidden=12345678", "hidden", 8, "12345678"},
      {"hidden=123456789", "hidden", 8, "!long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.key);
    auto value = queryParam(c.query, c.key, c.capacity);
    // Error rows assert that no value came back before reading error(). A value returned by
    // mistake stops the case here instead of reading an error that is not there.
    if (c.value == "!bad") {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), QueryError::BadEscape);
    } else if (c.value == "!long") {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), QueryError::TooLong);
    } else {
      ASSERT_TRUE(value);
      EXPECT_EQ(*value, c.value);
    }
  }
}

}  // namespace
}  // namespace orvex::zuza::browser
