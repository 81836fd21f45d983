// The control envelope as a client sees it: every request line gets one
// answer line, envelope faults get the standard JSON-RPC errors with the
// fixed messages, and `hello` announces the daemon's protocol, capabilities
// and limits byte for byte.
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"

namespace orvex::e2e {
namespace {

using ::orvex::e2e::PrintTo;

// A std::string copy of kInstallationId, so that helloResult can join it with the + operator.
const std::string kId(kInstallationId);

// The longest request line the daemon accepts, its line feed not counted.
constexpr std::size_t kMaxLineBytes = 1048576;

// Builds one hello request without its line feed. `id` is spliced in as raw JSON text, so callers
// pass "\"a-1\"" for a string id or "7" for a number. The defaults ask for protocol 1.1.
std::string hello(std::string_view id, int major = 1, int minor = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"hello","params":{"protocol_major":)" +
         std::to_string(major) + R"(,"protocol_minor":)" + std::to_string(minor) + "}}";
}

// `line` padded with blanks (JSON whitespace) to exactly `size` bytes.
std::string padded(std::string line, std::size_t size) {
  // Pads with trailing blanks up to `size`. A `line` longer than `size` would be cut short
  // instead, so callers pass only shorter lines.
  line.resize(size, ' ');
  return line;
}

// Splits daemon output on '\n' only, so a '\r' stays in its line. A last piece with no line feed
// gets "<no line feed>" appended, so an unterminated answer fails equality. Empty text gives an
// empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The exact hello answer for `id`, which is given as JSON text. Tests compare it byte for byte, so
// member order, capability order and every limit value must match the daemon's output.
std::string helloResult(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"result":{"protocol_major":1,"protocol_minor":1,"runtime_version":"0.1.0","installation_id":")" + kId +
         R"(","capabilities":["tasks","runs","events","artifacts","triggers","approvals","handoffs","snapshots",)"
         R"("crews","workflows","routines","delegations","policy","event_stream","runtime_adapters"],)"
         R"("store_schema_major":1,"limits":{"max_control_message_bytes":1048576,"max_active_runs":4,)"
         R"("max_queued_tasks":100,"max_cold_starts":2,"max_event_page_records":500,"max_snapshot_records":1000,)"
         R"("max_event_stream_frame_bytes":1048576,"max_event_queue_records":64,"max_event_queue_bytes":524288}}})";
}

class ControlApiE2eTest : public DaemonE2eTest {
 protected:
  // Starts the daemon with serve arguments on state directory "s", feeds `input` as its whole
  // standard input, and returns once the process has exited.
  ProcessResult serve(std::string input) const {
    ProcessOptions options = daemonOptions(serveArgs("s"));
    options.stdinText = std::move(input);
    return runProcess(std::move(options));
  }
};

TEST_F(ControlApiE2eTest, FourLineDemonstrationGivesItsFourAnswers) {
  // The four lines are: a hello with a string id ending in CR LF, a request with no id (a
  // notification), an empty line, and a hello asking for major 2. Each line gets its own answer,
  // in order.
  const std::string input = hello("\"a-1\"") + "\r\n" +
                            R"({"jsonrpc":"2.0","method":"hello","params":{"protocol_major":1,"protocol_minor":0}})" +
                            "\n\n" + hello("7", 2, 0) + "\n";
  const ProcessResult r = serve(input);
  // Exit status 0 after end of input, even though three of the four answers are errors.
  ASSERT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> expected = {
      helloResult("\"a-1\""),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Notifications are not supported.",)"
      R"("data":{"error_code":"invalid_request","retryable":false}}})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error",)"
      R"("data":{"error_code":"invalid_request","retryable":false}}})",
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32001,"message":"Runtime protocol major is incompatible.",)"
      R"("data":{"error_code":"incompatible_protocol","retryable":false,"minimum_protocol_major":1,)"
      R"("maximum_protocol_major":1}}})",
  };
  // Comparing split lines checks the answer count, the order and that every answer ends with a
  // line feed.
  EXPECT_EQ(lines(r.out), expected);
}

TEST_F(ControlApiE2eTest, HelloLineIsByteExact) {
  // The whole of stdout is compared, so it holds nothing but this one answer and its single line
  // feed. The id "h.1:x_y-z" is echoed unchanged.
  const ProcessResult r = serve(hello("\"h.1:x_y-z\"") + "\n");
  ASSERT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.out, helloResult("\"h.1:x_y-z\"") + "\n");
}

TEST_F(ControlApiE2eTest, HelloKeepsNoStateAndMethodsNeedNoHello) {
  const std::string status = R"({"jsonrpc":"2.0","id":1,"method":"status.get","params":{"protocol_major":1,)"
                             R"("protocol_minor":1}})";
  // status.get comes before any hello and again after two hellos. Both status answers should look
  // alike, and ids need not be unique across requests.
  const ProcessResult r = serve(status + "\n" + hello("2") + "\n" + hello("3") + "\n" + status + "\n");
  ASSERT_TRUE(r.exited(0)) << describe(r);
  const auto answers = lines(r.out);
  ASSERT_EQ(answers.size(), 4u) << r.out;
  // Only the start of the status result up to "active_runs":0 is fixed here; the rest is not
  // checked.
  EXPECT_TRUE(answers[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"active_runs":0,)")) << answers[0];
  EXPECT_EQ(answers[1], helloResult("2"));
  EXPECT_EQ(answers[2], helloResult("3"));
  EXPECT_TRUE(answers[3].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"active_runs":0,)")) << answers[3];
}

// One input (which may hold several lines; only the last answer is looked
// at) and the answer expected for it: a result, or an error.
struct EnvelopeCase {
  // Passed to CaseName() in the instantiation below.
  const char* name;
  std::string input;
  std::string id;          // the echoed id, as JSON text
  // Any nonzero value is the expected JSON-RPC error code; message, errorCode and protocolRange
  // only matter then.
  int code = 0;               // 0: a result
  std::string message = {};    // error message
  std::string errorCode = {};  // data.error_code
  // When true, data must also carry "minimum_protocol_major":1 and "maximum_protocol_major":1
  // after "retryable".
  bool protocolRange = false;
};

class EnvelopeTableTest : public ControlApiE2eTest, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(EnvelopeTableTest, AnswersAsSpecified) {
  const EnvelopeCase& c = GetParam();
  const ProcessResult r = serve(c.input);
  ASSERT_TRUE(r.exited(0)) << describe(r);
  const auto answers = lines(r.out);
  // Each case must produce exactly one answer line.
  ASSERT_EQ(answers.size(), 1u) << r.out;
  auto parsed = json::parse(answers[0]);
  ASSERT_TRUE(parsed.has_value()) << answers[0];
  // An answer carries "id" even when it is an error. The id is re-serialized before comparing, so
  // for example "-5" or "null" is matched as JSON text.
  const json::Value* id = parsed->find("id");
  ASSERT_NE(id, nullptr) << answers[0];
  EXPECT_EQ(json::serialize(*id), c.id);
  // For a result, only that "result" is present and "error" absent is checked, not its contents.
  if (c.code == 0) {
    EXPECT_NE(parsed->find("result"), nullptr) << answers[0];
    EXPECT_EQ(parsed->find("error"), nullptr) << answers[0];
    return;
  }
  // The expected error object is built as text and compared with its serialization, so the member
  // order (code, message, data) counts too. For invalid() it becomes
  // {"code":-32600,"message":"Invalid
  // Request","data":{"error_code":"invalid_request","retryable":false}}.
  std::string expected = R"({"code":)" + std::to_string(c.code) + R"(,"message":")" + c.message +
                         R"(","data":{"error_code":")" + c.errorCode + R"(","retryable":false)";
  if (c.protocolRange) expected += R"(,"minimum_protocol_major":1,"maximum_protocol_major":1)";
  expected += "}}";
  const json::Value* error = parsed->find("error");
  ASSERT_NE(error, nullptr) << answers[0];
  EXPECT_EQ(json::serialize(*error), expected);
}

EnvelopeCase ok(const char* name, std::string input, std::string id) {
  return {name, std::move(input), std::move(id)};
}
EnvelopeCase invalid(const char* name, std::string input) {
  // Every invalid or parse-error case here expects id null, whatever id the input held, as
  // IdBoolean and IdWithFraction show.
  return {name, std::move(input), "null", -32600, "Invalid Request", "invalid_request"};
}
EnvelopeCase parseError(const char* name, std::string input) {
  return {name, std::move(input), "null", -32700, "Parse error", "invalid_request"};
}
EnvelopeCase notFound(const char* name, std::string input, std::string id) {
  return {name, std::move(input), std::move(id), -32601, "Method not found", "method_not_found"};
}
EnvelopeCase badParams(const char* name, std::string input, std::string id) {
  return {name, std::move(input), std::move(id), -32602, "Invalid params", "invalid_parameters"};
}

// Wraps `members` in an object that starts with "jsonrpc":"2.0" and adds the line feed. `members`
// must not end in a comma.
std::string request(std::string_view members) { return R"({"jsonrpc":"2.0",)" + std::string(members) + "}\n"; }

// Protocol 1.1 params, valid for both hello and status.get.
const std::string kParams = R"("params":{"protocol_major":1,"protocol_minor":1})";
// A hello padded with blanks to exactly kMaxLineBytes, the longest line accepted. One more blank,
// or a carriage return before the line feed, makes 1048577 bytes. That gives Invalid Request
// rather than a parse error, so a CR counts toward the length.
const std::string kLongestLine = padded(hello("1"), kMaxLineBytes);

INSTANTIATE_TEST_SUITE_P(
    E2e, EnvelopeTableTest,
    ::testing::Values(
        parseError("EmptyLine", "\n"),
        parseError("CarriageReturnOnly", "\r\n"),
        ok("CarriageReturnLineFeed", hello("1") + "\r\n", "1"),
        ok("LongestLine", kLongestLine + "\n", "1"),
        invalid("LongestLinePlusOneByte", kLongestLine + " \n"),
        invalid("LongestLinePlusCarriageReturn", kLongestLine + "\r\n"),
        parseError("NotJson", "{\"jsonrpc\":\n"),
        parseError("RepeatedMemberName", request(R"("id":1,"id":2,"method":"hello",)" + kParams)),
        parseError("RepeatedMemberNameInParams",
                   request(R"("id":1,"method":"hello","params":{"protocol_major":1,"protocol_major":1,)"
                           R"("protocol_minor":1})")),
        invalid("NotAnObject", "[1,2]\n"),
        invalid("IdWithFraction", request(R"("id":1.0,"method":"hello",)" + kParams)),
        invalid("IdBeyondInt64", request(R"("id":9223372036854775808,"method":"hello",)" + kParams)),
        invalid("IdEmptyString", request(R"("id":"","method":"hello",)" + kParams)),
        invalid("IdWithBlank", request(R"("id":"a b","method":"hello",)" + kParams)),
        invalid("Id129Bytes", request(R"("id":")" + std::string(129, 'x') + R"(","method":"hello",)" + kParams)),
        invalid("IdBoolean", request(R"("id":true,"method":"hello",)" + kParams)),
        invalid("IdObject", request(R"("id":{},"method":"hello",)" + kParams)),
        ok("Id128Bytes", request(R"("id":")" + std::string(128, 'x') + R"(","method":"hello",)" + kParams),
           "\"" + std::string(128, 'x') + "\""),
        ok("IdNegative", request(R"("id":-5,"method":"hello",)" + kParams), "-5"),
        ok("IdNull", request(R"("id":null,"method":"hello",)" + kParams), "null"),
        ok("IdInt64Minimum", request(R"("id":-9223372036854775808,"method":"hello",)" + kParams),
           "-9223372036854775808"),
        invalid("JsonrpcWithBlank", R"({"jsonrpc":"2.0 ","id":1,"method":"hello",)" + kParams + "}\n"),
        invalid("JsonrpcNumber", R"({"jsonrpc":2.0,"id":1,"method":"hello",)" + kParams + "}\n"),
        invalid("JsonrpcMissing", R"({"id":1,"method":"hello",)" + kParams + "}\n"),
        invalid("MethodNotAString", request(R"("id":1,"method":7,)" + kParams)),
        EnvelopeCase{"Notification", request(R"("method":"hello",)" + kParams), "null", -32600,
                     "Notifications are not supported.", "invalid_request"},
        notFound("MethodCaseDiffersWithoutParams", request(R"("id":"q","method":"Status.get")"), "\"q\""),
        notFound("MethodTrailingBlankWithoutParams", request(R"("id":"q","method":"status.get ")"), "\"q\""),
        notFound("UnknownMethod", request(R"("id":3,"method":"task.explode",)" + kParams), "3"),
        badParams("ParamsArray", request(R"("id":4,"method":"hello","params":[1,1])"), "4"),
        badParams("ParamsMissing", request(R"("id":4,"method":"status.get")"), "4"),
        badParams("MinorMissing", request(R"("id":4,"method":"hello","params":{"protocol_major":1})"), "4"),
        badParams("MajorAsString",
                  request(R"("id":4,"method":"hello","params":{"protocol_major":"1","protocol_minor":1})"), "4"),
        badParams("MajorWithFraction",
                  request(R"("id":4,"method":"hello","params":{"protocol_major":1.0,"protocol_minor":1})"), "4"),
        badParams("MajorBeyond32Bits",
                  request(R"("id":4,"method":"hello","params":{"protocol_major":4294967296,"protocol_minor":1})"),
                  "4"),
        EnvelopeCase{"MajorTwo", hello("5", 2, 0) + "\n", "5", -32001, "Runtime protocol major is incompatible.",
                     "incompatible_protocol", true},
        EnvelopeCase{"MinorTwo", hello("6", 1, 2) + "\n", "6", -32001, "Runtime protocol minor is incompatible.",
                     "incompatible_protocol", true},
        ok("MinorZero", hello("7", 1, 0) + "\n", "7"),
        ok("StatusGet", request(R"("id":8,"method":"status.get",)" + kParams), "8")),
    CaseName());

}  // namespace
}  // namespace orvex::e2e
