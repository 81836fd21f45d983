/*
 * Tests PanelPluginRequest::handle through a Panel harness that supplies the panel name "demo", an
 * 8-byte directory limit, the unavailable text "none" and three recording callbacks. Each test
 * checks the canonical JSON of the answer and which callbacks ran, in what order.
 */
#include "plugins/kit/panel_request.h"

#include <gtest/gtest.h>

#include "plugins/kit/envelope.h"

namespace orvex::plugins {
namespace {

// Records what the three functions were called with.
struct Panel {
  // Each callback appends one entry, "content <dir>", "public <description>" or "unavailable
  // <message>", so a test can check both which callbacks ran and their order.
  std::vector<std::string> calls;
  bool failContent = false;

  std::vector<json::Value> handle(const std::string& requestText, std::size_t maxBytes = 8) {
    auto request = json::parse(requestText);
    EXPECT_TRUE(request.has_value()) << requestText;
    return PanelPluginRequest::handle(
        *request, "demo", maxBytes, "none",
        [this](const std::filesystem::path& d) -> std::expected<json::Value, PluginFailure> {
          calls.push_back("content " + d.string());
          if (failContent) return std::unexpected(PluginFailure{std::nullopt, "boom"});
          return json::Value::object({{"dir", json::Value::string(d.string())}});
        },
        [this](const std::string& m) {
          calls.push_back("unavailable " + m);
          return json::Value::object({{"unavailable", json::Value::string(m)}});
        },
        [this](const PluginFailure& e) {
          // Returns "shown" for any failure, so the failing-content test can see that the
          // unavailable content carries this text and not the failure's description "boom".
          calls.push_back("public " + e.description);
          return std::string("shown");
        });
  }
  std::string one(const std::string& requestText, std::size_t maxBytes = 8) {
    auto answers = handle(requestText, maxBytes);
    EXPECT_EQ(answers.size(), 1u) << requestText;
    // Expects exactly one answer. When there is none it yields an empty string, so the comparison
    // fails without indexing an empty vector.
    return answers.empty() ? "" : *pluginCanonicalJSON(answers[0]);
  }
};

TEST(PanelPluginRequest, RequestsWithoutIdOrTextMethodGetNoAnswer) {
  Panel p;
  // An empty object, a request without an id, a non-string method and a response-shaped message (a
  // result with no method) all produce no answer.
  for (const char* r : {R"({})", R"({"method":"plugin/activate"})",
                        R"({"id":1,"method":7})", R"({"id":1,"result":{}})"}) {
    EXPECT_TRUE(p.handle(r).empty()) << r;
  }
}

TEST(PanelPluginRequest, StandardAnswers) {
  Panel p;
  // An id of null still gets an answer, so having the key is what counts, not its value. Method
  // names match exactly, case included, and a snapshot for another panel is an invalid-params
  // error. None of these cases reach a callback.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":null,"method":"plugin/activate","params":7})",
       R"({"id":null,"jsonrpc":"2.0","result":{"activated":true,"localOnly":true,"readOnly":true}})"},
      {R"({"id":2,"method":"plugin/panelEvent","params":{"id":"x"}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"handled":false}})"},
      {R"({"id":3,"method":"plugin/shutdown"})",
       R"({"id":3,"jsonrpc":"2.0","result":{"shutdown":true}})"},
      {R"({"id":4,"method":"plugin/panelAction"})",
       R"({"error":{"code":-32601,"message":"Unsupported method."},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"Plugin/Activate"})",
       R"({"error":{"code":-32601,"message":"Unsupported method."},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"plugin/panelSnapshot","params":{"panel":"other","workspace":{"directory":"/a"}}})",
       R"({"error":{"code":-32602,"message":"Unknown panel."},"id":6,"jsonrpc":"2.0"})"},
  };
  for (const auto& [request, answer] : cases) EXPECT_EQ(p.one(request), answer);
  EXPECT_TRUE(p.calls.empty());
}

TEST(PanelPluginRequest, SnapshotChoosesContentOrUnavailable) {
  struct Case {
    std::string params;
    std::string content;  // the answer's content, serialised
    std::vector<std::string> calls;
  };
  // A missing or non-string panel counts as this panel. The directory's byte length decides the
  // outcome: "/1234567" is 8 bytes and passes, "/123456789" is 10 and "/ééééé" is 1 + 5×2 = 11,
  // both over the limit. An empty directory, a non-object workspace and missing params also give
  // the unavailable answer.
  const std::vector<Case> cases = {
      {R"(,"params":{"workspace":{"directory":"/a/b"}})", R"({"dir":"/a/b"})", {"content /a/b"}},
      {R"(,"params":{"panel":"demo","workspace":{"directory":"/1234567"}})",
       R"({"dir":"/1234567"})", {"content /1234567"}},  // exactly 8 bytes
      {R"(,"params":{"panel":5,"workspace":{"directory":"/a"}})", R"({"dir":"/a"})",
       {"content /a"}},
      {R"(,"params":{"workspace":{"directory":"/123456789"}})", R"({"unavailable":"none"})",
       {"unavailable none"}},
      {R"(,"params":{"workspace":{"directory":"/ééééé"}})", R"({"unavailable":"none"})",
       {"unavailable none"}},  // 5 characters, 11 bytes
      {R"(,"params":{"workspace":{"directory":""}})", R"({"unavailable":"none"})",
       {"unavailable none"}},
      {R"(,"params":{"workspace":"/a"})", R"({"unavailable":"none"})", {"unavailable none"}},
      {"", R"({"unavailable":"none"})", {"unavailable none"}},
  };
  for (const auto& c : cases) {
    Panel p;
    EXPECT_EQ(p.one(R"({"id":1,"method":"plugin/panelSnapshot")" + c.params + "}"),
              R"({"id":1,"jsonrpc":"2.0","result":{"content":)" + c.content + "}}")
        << c.params;
    EXPECT_EQ(p.calls, c.calls) << c.params;
  }
}

TEST(PanelPluginRequest, FailingContentBecomesUnavailableWithThePublicMessage) {
  Panel p;
  p.failContent = true;
  EXPECT_EQ(p.one(R"({"id":1,"method":"plugin/panelSnapshot","params":{"workspace":{"directory":"/a"}}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":{"unavailable":"shown"}}})");
  // The order shows that the content callback fails first, its failure is turned into public text,
  // and that text becomes the unavailable message.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"content /a", "public boom", "unavailable shown"}));
}

TEST(PanelPluginRequest, RelativeDirectoryIsTakenFromTheCurrentDirectory) {
  Panel p;
  p.one(R"({"id":1,"method":"plugin/panelSnapshot","params":{"workspace":{"directory":"w"}}})");
  ASSERT_EQ(p.calls.size(), 1u);
  // A relative directory reaches the content callback joined to the process's current directory.
  EXPECT_EQ(p.calls[0], "content " + (std::filesystem::current_path() / "w").string());
}

}  // namespace
}  // namespace orvex::plugins
