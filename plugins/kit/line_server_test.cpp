/*
 * Runs the line server end to end: a thread writes input into a real pipe, serve reads it, and
 * answers land in a memory file that is read back whole. The cases cover line splitting, end of
 * input, each kind of bad line, the pending limit, and handler lists that fail partway. The
 * envelope's canonical writing, its byte texts and the runtime error descriptions are checked
 * directly.
 */
#include "plugins/kit/line_server.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/posix/unique_fd.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/plugin_main.h"

namespace orvex::plugins {
namespace {

// The outcome of one serve call, its output bytes, and the requests the default handler saw.
struct Served {
  std::expected<void, LineServerError> outcome;
  std::string output;
  std::vector<std::string> handled;  // serialised requests in the order seen
};

// Serves `input` through a real pipe (written by a thread, in `chunks` if
// given, else at once) into a memory file.
Served serveInput(const std::vector<std::string>& chunks, std::size_t limit,
                  PluginRequestHandler handler = {},
                  const UnwritableAnswer& unwritable = UnwritableAnswer::kit()) {
  ignoreBrokenPipes();
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Writing happens on a separate thread because a pipe holds only a bounded amount; the 3 MiB
  // case would otherwise block before serve ever reads.
  std::thread writer([&chunks, w = fds[1]] {
    for (const auto& c : chunks) {
      (void)writeAllBytes(w, c);
      // The pause makes each chunk likely to arrive in a read of its own, which is what lets the
      // split-line and oversize cases test their paths.
      usleep(20'000);  // separate reads
    }
    close(w);
  });
  const int out = memfd_create("out", MFD_CLOEXEC);
  Served served;
  // The default handler records each request in canonical form and answers with an empty result
  // under its id, or under null when there is none.
  PluginRequestHandler echo = [&served](const json::Value& request) {
    served.handled.push_back(*pluginCanonicalJSON(request));
    return std::vector<json::Value>{pluginJSONRPCResponse(
        request.find("id") ? *request.find("id") : json::Value(), json::Value::object())};
  };
  // An empty handler argument selects the echo handler.
  served.outcome = PluginNDJSONServer::serve(limit, fds[0], out, handler ? handler : echo, unwritable);
  close(fds[0]);  // a writer still writing now meets EPIPE
  writer.join();
  // The file's end offset is its size, so the whole output is read back from offset 0.
  const off_t size = lseek(out, 0, SEEK_END);
  served.output.resize(static_cast<std::size_t>(size));
  EXPECT_EQ(pread(out, served.output.data(), served.output.size(), 0), size);
  close(out);
  return served;
}

constexpr std::size_t kLimit = PluginNDJSONServer::defaultMaximumInputLineBytes;

// One input covers three things: a CRLF line, an id with a slash that is written unescaped, and a
// last line with no feed. Every answer still ends in a line feed.
TEST(PluginLineServer, AnswersEachLineInOrderWithCarriageReturnAndLastLineWithoutFeed) {
  auto served = serveInput({"{\"id\":1}\r\n{\"id\":\"a/b\"}\n{\"id\":null}"}, kLimit);
  ASSERT_TRUE(served.outcome.has_value());
  EXPECT_EQ(served.output,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":\"a/b\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// Input ending in a feed leaves no remainder, so the handler runs exactly once.
TEST(PluginLineServer, EndOfInputAfterLineFeedCallsNothingMore) {
  auto served = serveInput({"{\"id\":1}\n"}, kLimit);
  ASSERT_TRUE(served.outcome.has_value());
  EXPECT_EQ(served.handled.size(), 1u);
}

// Lines are cut mid-token across reads and joined back before decoding.
TEST(PluginLineServer, LinesSplitAcrossReadsAreJoined) {
  auto served = serveInput({"{\"id\":", "7}\n{\"i", "d\":8}\n"}, kLimit);
  ASSERT_TRUE(served.outcome.has_value());
  EXPECT_EQ(served.handled, (std::vector<std::string>{"{\"id\":7}", "{\"id\":8}"}));
}

// Each input's first line is answered before the bad line ends serving. A blank line and an array
// are malformedRequest; scalars, non-JSON text, a lone surrogate, a number beyond a double, and
// 600 levels of nesting are SyntaxError.
TEST(PluginLineServer, BadLinesEndServingAfterEarlierAnswers) {
  struct Case {
    const char* name;
    std::string input;
    LineServerError error;
  };
  const std::vector<Case> cases = {
      {"blank line", "{\"id\":1}\n\n{\"id\":2}\n", OrvexPluginRuntimeError::malformedRequest()},
      {"array", "{\"id\":1}\n[1,2]\n", OrvexPluginRuntimeError::malformedRequest()},
      {"bare number", "{\"id\":1}\n7\n", json::JsonError::SyntaxError},
      {"bare string", "{\"id\":1}\n\"x\"\n", json::JsonError::SyntaxError},
      {"not json", "{\"id\":1}\n{id:2}\n", json::JsonError::SyntaxError},
      {"lone surrogate", "{\"id\":1}\n{\"id\":\"\\ud800\"}\n", json::JsonError::SyntaxError},
      {"number beyond a double", "{\"id\":1}\n{\"id\":1e999}\n", json::JsonError::SyntaxError},
      {"too deep", "{\"id\":1}\n{\"id\":" + std::string(600, '[') + std::string(600, ']') + "}\n",
       json::JsonError::SyntaxError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serveInput({c.input}, kLimit);
    ASSERT_FALSE(served.outcome.has_value());
    EXPECT_EQ(served.outcome.error(), c.error);
    // Only the first line's answer is written.
    EXPECT_EQ(served.output, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  }
}

// The boundary is traced byte by byte: {"id":12} is 9 bytes and its feed makes 10, exactly the
// limit. {"id":123} plus its feed is 11. The two 9-byte lines together hold 18.
TEST(PluginLineServer, PendingLimitCountsEverythingHeldAfterARead) {
  // Exactly the limit passes, one more byte fails even when it is the
  // line feed of a complete line.
  auto exact = serveInput({"{\"id\":12}\n"}, 10);
  EXPECT_TRUE(exact.outcome.has_value());
  auto over = serveInput({"{\"id\":123}\n"}, 10);
  ASSERT_FALSE(over.outcome.has_value());
  EXPECT_EQ(over.outcome.error(), LineServerError(OrvexPluginRuntimeError::inputLineTooLarge(10)));
  // The limit fails before any line is handed out, so nothing is written.
  EXPECT_EQ(over.output, "");
  // Complete short lines of the same read count as well.
  auto pipelined = serveInput({"{\"id\":1}\n{\"id\":2}\n"}, 10);
  ASSERT_FALSE(pipelined.outcome.has_value());
  EXPECT_TRUE(pipelined.handled.empty());
}

// With one 64 KiB chunk per read, 16 chunks hold exactly 1048576 bytes, which passes; the 17th
// goes over.
TEST(PluginLineServer, OversizedLineIsRefusedWhileReadInChunks) {
  // 3 MiB without a line feed: refused once the pending bytes pass the
  // limit, long before the writer is done (the writer then meets EPIPE).
  std::vector<std::string> chunks(48, std::string(64 * 1024, 'x'));
  auto served = serveInput(chunks, kLimit);
  ASSERT_FALSE(served.outcome.has_value());
  EXPECT_EQ(served.outcome.error(),
            LineServerError(OrvexPluginRuntimeError::inputLineTooLarge(1048576)));
  EXPECT_EQ(std::get<OrvexPluginRuntimeError>(served.outcome.error()).description(),
            "Plugin request exceeded the 1048576-byte line limit.");
}

// Request 1 returns an empty list and writes nothing. Request 2 writes both of its lines. For
// request 3 the first message is written, then the nan object cannot be replaced, and serving ends
// with malformedJSON.
TEST(PluginLineServer, HandlerListsAreWrittenWholeOrEndServing) {
  const auto nan = json::Value::object({{"v", json::Value::number("nan")}});
  auto served = serveInput({"{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n"}, kLimit,
                           [&](const json::Value& request) -> std::vector<json::Value> {
                             const std::string id = request.find("id")->numberText();
                             if (id == "1") return {};
                             if (id == "2") {
                               return {json::Value::object({{"n", json::Value::integer(1)}}),
                                       json::Value::object({{"n", json::Value::integer(2)}})};
                             }
                             return {json::Value::object({{"ok", json::Value::boolean(true)}}),
                                     nan};
                           });
  ASSERT_FALSE(served.outcome.has_value());
  EXPECT_EQ(served.outcome.error(), LineServerError(OrvexPluginRuntimeError::malformedJSON()));
  EXPECT_EQ(served.output, "{\"n\":1}\n{\"n\":2}\n{\"ok\":true}\n");
}

// A non-UTF-8 string and an infinite number are both replaced by the configured error under the
// request's own id. Request 3 shows that serving continues afterwards.
TEST(PluginLineServer, AnAnswerThatCannotBeWrittenIsThePluginsErrorUnderItsId) {
  // A folder name that is not UTF-8 in an answer's tree, then a number JSON
  // cannot hold: each request still learns how it ended, and serving goes on.
  auto served = serveInput({"{\"id\":\"a/1\"}\n{\"id\":2}\n{\"id\":3}\n"}, kLimit,
                           [](const json::Value& request) -> std::vector<json::Value> {
                             const json::Value& id = *request.find("id");
                             if (id.kind() == json::Value::Kind::String) {
                               return {pluginJSONRPCResponse(id, json::Value::object({{"path", json::Value::string("/w/a\xff")}}))};
                             }
                             if (id.numberText() == "2") {
                               return {pluginJSONRPCResponse(id, json::Value::object({{"n", json::Value::number("inf")}}))};
                             }
                             return {pluginJSONRPCResponse(id, json::Value::object())};
                           },
                           UnwritableAnswer{kInternalErrorCode, "Demo failed."});
  ASSERT_TRUE(served.outcome.has_value());
  EXPECT_EQ(served.output,
            "{\"error\":{\"code\":-32603,\"message\":\"Demo failed.\"},\"id\":\"a/1\",\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32603,\"message\":\"Demo failed.\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // The kit's own answer, and a request of the plug-in's that cannot be
  // written: that one has no id of the host's to answer, so serving ends.
  const auto kit = encodeAnswerLine(pluginJSONRPCResponse(json::Value(), json::Value::object({{"x", json::Value::string("\xc3")}})),
                                    UnwritableAnswer::kit());
  // The kit's default replacement carries its fixed message under a null id and sets replaced.
  ASSERT_TRUE(kit.has_value());
  EXPECT_TRUE(kit->replaced);
  EXPECT_EQ(kit->text,
            "{\"error\":{\"code\":-32603,\"message\":\"Plugin response was not serializable JSON.\"},\"id\":null,"
            "\"jsonrpc\":\"2.0\"}\n");
  // A message carrying a method is not replaced, so encoding it fails with malformedJSON.
  const json::Value request = json::Value::object({{"id", json::Value::integer(1)},
                                                   {"method", json::Value::string("workspaces/spawn")},
                                                   {"params", json::Value::object({{"d", json::Value::string("\xff")}})}});
  EXPECT_EQ(encodeAnswerLine(request, UnwritableAnswer::kit()).error(), OrvexPluginRuntimeError::malformedJSON());
}

// Valid UTF-8 stays a string, and the empty text is kept as "". Anything else becomes an array of
// byte values: "/a\xff" becomes 47, 97, 255.
TEST(PluginEnvelope, ByteTextsKeepBytesThatAreNotUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/w/caf\u00e9", "[\"/w/caf\u00e9\"]"},
      {"", "[\"\"]"},
      {"/a\xff", "[[47,97,255]]"},
      {"\xc3", "[[195]]"},  // a sequence cut short is not UTF-8 either
  };
  for (const auto& [bytes, json] : cases) {
    EXPECT_EQ(*pluginCanonicalJSON(json::Value::array({pluginByteText(bytes)})), json) << json;
  }
}

// Keys come out sorted and compact, slashes stay unescaped, and a newline is escaped as \n.
TEST(PluginEnvelope, ErrorAndResponseWriteSortedCompactWithSlashesUnescaped) {
  EXPECT_EQ(*pluginCanonicalJSON(pluginJSONRPCError(json::Value::integer(7), -32601,
                                                    "Unsupported method.")),
            R"({"error":{"code":-32601,"message":"Unsupported method."},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(*pluginCanonicalJSON(pluginJSONRPCResponse(
                json::Value::string("a/b"),
                json::Value::object({{"z", json::Value::string("é/\n")},
                                     {"a", json::Value::array()}}))),
            "{\"id\":\"a/b\",\"jsonrpc\":\"2.0\",\"result\":{\"a\":[],\"z\":\"é/\\n\"}}");
}

// Four values are refused: a top-level scalar, a non-finite number, a non-UTF-8 string value, and
// a non-UTF-8 key.
TEST(PluginEnvelope, UnwritableValuesAreMalformedJson) {
  const std::vector<json::Value> bad = {
      json::Value::string("top-level scalar"),
      json::Value::array({json::Value::number("inf")}),
      json::Value::object({{"x", json::Value::string("\xff")}}),
      json::Value::object({{"\xc3", json::Value()}}),
  };
  for (const auto& v : bad) {
    EXPECT_EQ(pluginCanonicalJSON(v).error(), OrvexPluginRuntimeError::malformedJSON());
  }
}

TEST(PluginRuntimeError, Descriptions) {
  EXPECT_EQ(OrvexPluginRuntimeError::invalidCapacity("F", 0, 1, 1024).description(),
            "F must be between 1 and 1024 (was 0)");
  EXPECT_EQ(OrvexPluginRuntimeError::malformedJSON().description(),
            "Plugin response was not serializable JSON.");
  EXPECT_EQ(OrvexPluginRuntimeError::malformedRequest().description(),
            "Plugin received a malformed request line.");
}

}  // namespace
}  // namespace orvex::plugins
