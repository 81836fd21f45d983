/*
 * Tests the envelope's parts one by one and together. parseRequestId and readProtocolPair run from
 * named case tables, and the hello and error writers are compared byte for byte.
 * handleControlMessage runs through a real ControlSession over a temporary store with no output
 * thread, and the test takes each queued response itself. Those cases pin the order of checks:
 * envelope faults and capability refusals before the durability latch, hello served without a
 * daemon context or durability, the line limit applied before parsing, and no line taken once the
 * session is stopped.
 */
#include "divida/api/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "divida/api/control_session.h"
#include "divida/api/method_table.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {

using testing::kTestInstallationId;

// Names the cases of a parameterised test after their `name` field.
struct CaseName {
  // gtest uses the returned text as the case's test name, so each name must be letters, digits or
  // underscores and unique within its suite.
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return info.param.name;
  }
};

// On text that does not parse, a failure is recorded and a default Value returned, so a bad case
// fails without stopping the run.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// --- parseRequestId -------------------------------------------------------

struct IdCase {
  const char* name;
  std::string idMember;  // the `id` member's JSON text; empty: no member
  std::variant<RequestId, RequestIdFault> expected;
};

class RequestIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(RequestIdTest, Parses) {
  const IdCase& c = GetParam();
  // With no id member the object still needs some member, so the Absent case parses {"a":1}.
  const std::string text = c.idMember.empty() ? "{\"a\":1}" : "{\"id\":" + c.idMember + "}";
  const auto id = parseRequestId(parsed(text));
  // The expected variant picks which side of the std::expected is checked.
  if (const auto* fault = std::get_if<RequestIdFault>(&c.expected)) {
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_EQ(id.error(), *fault);
  } else {
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(*id, std::get<RequestId>(c.expected));
  }
}

// Exactly kMaxRequestIdBytes, the longest accepted string id; one byte more is refused.
const std::string k128(128, 'z');

// The int64 bounds are accepted inclusively, and one past either bound is Invalid. The escaped id
// passes because bytes are checked after the parser decodes escapes. A blank, a slash or a
// non-ASCII byte is Invalid.
INSTANTIATE_TEST_SUITE_P(
    Envelope, RequestIdTest,
    ::testing::Values(IdCase{"Absent", "", RequestIdFault::Absent},
                      IdCase{"Null", "null", RequestId(nullptr)},
                      IdCase{"Zero", "0", RequestId(std::int64_t{0})},
                      IdCase{"Negative", "-5", RequestId(std::int64_t{-5})},
                      IdCase{"Int64Max", "9223372036854775807", RequestId(std::int64_t{9223372036854775807})},
                      IdCase{"Int64Min", "-9223372036854775808", RequestId(INT64_MIN)},
                      IdCase{"BeyondInt64", "9223372036854775808", RequestIdFault::Invalid},
                      IdCase{"BelowInt64", "-9223372036854775809", RequestIdFault::Invalid},
                      IdCase{"Fraction", "1.0", RequestIdFault::Invalid},
                      IdCase{"Exponent", "1e2", RequestIdFault::Invalid},
                      IdCase{"StringOfEveryAllowedByte", "\"azAZ09-.:_\"", RequestId(std::string("azAZ09-.:_"))},
                      IdCase{"String128Bytes", "\"" + k128 + "\"", RequestId(k128)},
                      IdCase{"String129Bytes", "\"" + k128 + "z\"", RequestIdFault::Invalid},
                      IdCase{"EmptyString", "\"\"", RequestIdFault::Invalid},
                      IdCase{"StringWithBlank", "\"a b\"", RequestIdFault::Invalid},
                      IdCase{"StringWithSlash", "\"a/b\"", RequestIdFault::Invalid},
                      IdCase{"StringNonAscii", "\"\xc3\xa9\"", RequestIdFault::Invalid},
                      IdCase{"EscapedAllowedBytes", "\"\\u0061\\u002d\"", RequestId(std::string("a-"))},
                      IdCase{"Boolean", "false", RequestIdFault::Invalid},
                      IdCase{"Array", "[1]", RequestIdFault::Invalid},
                      IdCase{"Object", "{}", RequestIdFault::Invalid}),
    CaseName());

// --- readProtocolPair -----------------------------------------------------

struct PairCase {
  const char* name;
  std::string params;
  // nullopt when the pair must be refused; otherwise the expected major and minor.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
};

class ProtocolPairTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(ProtocolPairTest, Reads) {
  const PairCase& c = GetParam();
  const auto pair = readProtocolPair(parsed(c.params));
  ASSERT_EQ(pair.has_value(), c.expected.has_value()) << c.params;
  if (pair) {
    EXPECT_EQ(pair->major, c.expected->first);
    EXPECT_EQ(pair->minor, c.expected->second);
  }
}

// Largest lists minor before major, so member order does not matter. 4294967295 is the uint32
// maximum and one more is refused, as are negative, fractional, exponent, string and null values
// and either member missing.
INSTANTIATE_TEST_SUITE_P(
    Envelope, ProtocolPairTest,
    ::testing::Values(PairCase{"Plain", R"({"protocol_major":1,"protocol_minor":0})", std::pair(1u, 0u)},
                      PairCase{"Largest", R"({"protocol_minor":4294967295,"protocol_major":4294967295})",
                               std::pair(4294967295u, 4294967295u)},
                      PairCase{"MajorTooLarge", R"({"protocol_major":4294967296,"protocol_minor":0})", std::nullopt},
                      PairCase{"Negative", R"({"protocol_major":1,"protocol_minor":-1})", std::nullopt},
                      PairCase{"Fraction", R"({"protocol_major":1.0,"protocol_minor":1})", std::nullopt},
                      PairCase{"Exponent", R"({"protocol_major":1,"protocol_minor":1e0})", std::nullopt},
                      PairCase{"String", R"({"protocol_major":"1","protocol_minor":1})", std::nullopt},
                      PairCase{"Null", R"({"protocol_major":1,"protocol_minor":null})", std::nullopt},
                      PairCase{"MinorMissing", R"({"protocol_major":1})", std::nullopt},
                      PairCase{"MajorMissing", R"({"protocol_minor":1})", std::nullopt}),
    CaseName());

// --- writers --------------------------------------------------------------

RuntimeConfiguration defaultConfiguration(DaemonContext* context = nullptr) {
  // Fields not set here keep their defaults, which the byte-exact hello test shows: runtime
  // version 0.1.0, store schema major 1, and limits 4, 100, 2, 500 and 1000.
  RuntimeConfiguration config;
  config.installationId = kTestInstallationId;
  config.capabilities = allCapabilities();
  // A null context gives a session that can serve only hello.
  config.context = context;
  return config;
}

// With every capability enabled, the names follow allCapabilities' order; the message,
// stream-frame and event-queue limits are constants, not configuration.
TEST(EnvelopeWriters, HelloIsByteExact) {
  testing::FaultyIo io;
  const ControlSession session(io, defaultConfiguration());
  EXPECT_EQ(writeHelloResult(session, RequestId(std::string("a-1"))),
            R"({"jsonrpc":"2.0","id":"a-1","result":{"protocol_major":1,"protocol_minor":1,)"
            R"("runtime_version":"0.1.0","installation_id":"123e4567-e89b-42d3-a456-426614174000",)"
            R"("capabilities":["tasks","runs","events","artifacts","triggers","approvals","handoffs",)"
            R"("snapshots","crews","workflows","routines","delegations","policy","event_stream",)"
            R"("runtime_adapters"],"store_schema_major":1,"limits":{"max_control_message_bytes":1048576,)"
            R"("max_active_runs":4,"max_queued_tasks":100,"max_cold_starts":2,"max_event_page_records":500,)"
            R"("max_snapshot_records":1000,"max_event_stream_frame_bytes":1048576,)"
            R"("max_event_queue_records":64,"max_event_queue_bytes":524288}}})");
}

// Every configured value is echoed, and the capabilities keep the configured order even when
// runtime_adapters comes before tasks.
TEST(EnvelopeWriters, HelloAnnouncesTheSessionsOwnValues) {
  testing::FaultyIo io;
  RuntimeConfiguration config = defaultConfiguration();
  config.runtimeVersion = "2.5.0-rc.1";
  config.capabilities = {static_cast<std::uint8_t>(CapabilityKind::RuntimeAdapters),
                         static_cast<std::uint8_t>(CapabilityKind::Tasks)};
  config.storeSchemaMajor = 3;
  config.maxActiveRuns = 7;
  config.maxQueuedTasks = 8;
  config.maxColdStarts = 9;
  config.maxEventPageRecords = 10;
  config.maxSnapshotRecords = 11;
  const ControlSession session(io, config);
  EXPECT_EQ(writeHelloResult(session, RequestId(std::int64_t{-1})),
            R"({"jsonrpc":"2.0","id":-1,"result":{"protocol_major":1,"protocol_minor":1,)"
            R"("runtime_version":"2.5.0-rc.1","installation_id":"123e4567-e89b-42d3-a456-426614174000",)"
            R"("capabilities":["runtime_adapters","tasks"],"store_schema_major":3,)"
            R"("limits":{"max_control_message_bytes":1048576,"max_active_runs":7,"max_queued_tasks":8,)"
            R"("max_cold_starts":9,"max_event_page_records":10,"max_snapshot_records":11,)"
            R"("max_event_stream_frame_bytes":1048576,"max_event_queue_records":64,"max_event_queue_bytes":524288}}})");
}

TEST(EnvelopeWriters, ErrorsCarryTheirRecord) {
  // A parse error uses error_code invalid_request with a human-readable message and carries no
  // protocol range.
  EXPECT_EQ(writeEnvelopeError(RequestId(nullptr), kParseError),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error",)"
            R"("data":{"error_code":"invalid_request","retryable":false}}})");
  // The minor mismatch adds the range fields, with kProtocolMajor as both bounds.
  EXPECT_EQ(writeEnvelopeError(RequestId(std::string("x")), kProtocolMinorMismatch),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32001,)"
            R"("message":"Runtime protocol minor is incompatible.","data":{"error_code":"incompatible_protocol",)"
            R"("retryable":false,"minimum_protocol_major":1,"maximum_protocol_major":1}}})");
}

// --- handleControlMessage ------------------------------------------------

// A session on a fresh store, with no output thread: the test takes the
// queued answers itself.
class ControlMessageTest : public ::testing::Test {
 protected:
  // session() has to run before answer(), which uses session_ as set.
  ControlMessageTest() {
    context_.io = &store_.io;
    context_.state = store_.state.get();
  }

  // emplace replaces any earlier session, so a test can start over with other capabilities or
  // without a daemon context.
  ControlSession& session(std::vector<std::uint8_t> capabilities = allCapabilities(), bool withContext = true) {
    RuntimeConfiguration config = defaultConfiguration(withContext ? &context_ : nullptr);
    config.capabilities = std::move(capabilities);
    session_.emplace(store_.io, config);
    return *session_;
  }

  // Handles `line` and returns the one answer it queued.
  std::string answer(std::string_view line) {
    // Any returned error fails the test here: faults of the line must be answered, never returned.
    auto handled = handleControlMessage(*session_, line);
    EXPECT_TRUE(handled.has_value()) << errorName(handled.error());
    std::array<std::string, kResponseRingSlots> batch;
    // With no output thread, the test takes the batch and acknowledges it with responsesWritten;
    // exactly one response must have been queued.
    const std::size_t count = takeResponses(*session_, batch);
    responsesWritten(*session_);
    EXPECT_EQ(count, 1u) << line.substr(0, 200);
    return count == 0 ? std::string() : batch[0];
  }

  testing::StoreFixture store_;
  DaemonContext context_;
  std::optional<ControlSession> session_;
};

// A well-formed request at protocol minor 1; the id text goes in unquoted, so string ids include
// their quotes.
std::string requestLine(std::string_view method, std::string_view id = "1") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":{"protocol_major":1,"protocol_minor":1}})";
}

// Dispatcher errors repeat the error code as their message, unlike the envelope's own errors,
// which carry human-readable messages.
std::string errorLine(std::string_view id, int code, std::string_view errorCode) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + std::string(errorCode) + R"(","data":{"error_code":")" + std::string(errorCode) +
         R"(","retryable":false}}})";
}

TEST_F(ControlMessageTest, AfterLostDurabilityOnlyHelloIsAnswered) {
  session();
  // The latch is set directly instead of through a failing commit.
  store_.state->durabilityLost = true;
  for (const auto& entry : kMethodTable) {
    // Each method's refusal carries the request's own string id.
    EXPECT_EQ(answer(requestLine(entry.name, "\"d\"")), errorLine("\"d\"", -32060, "durability_unavailable"))
        << entry.name;
  }
  // hello is answered normally despite the latch.
  EXPECT_EQ(answer(requestLine("hello", "2")), writeHelloResult(*session_, RequestId(std::int64_t{2})));
}

TEST_F(ControlMessageTest, EnvelopeFaultsComeBeforeTheDurabilityLatch) {
  session();
  store_.state->durabilityLost = true;
  // A major mismatch is answered by the envelope, with its protocol range, although durability is
  // lost.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"status.get","params":{"protocol_major":2,)"
                   R"("protocol_minor":0}})"),
            writeEnvelopeError(RequestId(std::int64_t{1}), kProtocolMajorMismatch));
  // An unknown name is refused by the envelope's capability check, also before the latch.
  EXPECT_EQ(answer(requestLine("status.gets")), writeEnvelopeError(RequestId(std::int64_t{1}), kEnvelopeMethodNotFound));
}

TEST_F(ControlMessageTest, MethodsAreDispatchedWithTheirId) {
  session();
  // The string id travels through the dispatcher into the result line.
  const std::string status = answer(requestLine("status.get", "\"s-1\""));
  EXPECT_TRUE(status.starts_with(R"({"jsonrpc":"2.0","id":"s-1","result":{"active_runs":0,)")) << status;
}

TEST_F(ControlMessageTest, WithoutADaemonContextOnlyHelloIsServed) {
  session(allCapabilities(), false);
  // Without a context, status.get passes the envelope checks but is refused with the envelope's
  // method-not-found, while hello is still served.
  EXPECT_EQ(answer(requestLine("status.get")), writeEnvelopeError(RequestId(std::int64_t{1}), kEnvelopeMethodNotFound));
  EXPECT_EQ(answer(requestLine("hello")), writeHelloResult(*session_, RequestId(std::int64_t{1})));
}

TEST_F(ControlMessageTest, OnlyMethodsOfTheSessionsFamiliesAreServed) {
  // Only the Policy family is enabled: status.get is still served, snapshot.get is refused, and
  // hello announces just policy.
  session({static_cast<std::uint8_t>(CapabilityKind::Policy)});
  EXPECT_TRUE(answer(requestLine("status.get")).starts_with(R"({"jsonrpc":"2.0","id":1,"result":)"));
  EXPECT_EQ(answer(requestLine("snapshot.get")),
            writeEnvelopeError(RequestId(std::int64_t{1}), kEnvelopeMethodNotFound));
  EXPECT_NE(answer(requestLine("hello")).find(R"("capabilities":["policy"])"), std::string::npos);
}

TEST_F(ControlMessageTest, LineOverTheLimitIsRefusedWhateverItHolds) {
  session();
  std::string line = requestLine("hello", "9");
  // Padded with spaces to one byte over the limit: refused with a null id although the request
  // inside is valid.
  line.resize(kMaxControlMessageBytes + 1, ' ');
  EXPECT_EQ(answer(line), writeEnvelopeError(RequestId(nullptr), kInvalidRequest));
  // At exactly the limit, the trailing spaces are JSON whitespace, so the same request is answered
  // as hello with id 9.
  line.resize(kMaxControlMessageBytes);
  EXPECT_EQ(answer(line), writeHelloResult(*session_, RequestId(std::int64_t{9})));
}

TEST_F(ControlMessageTest, EndedSessionTakesNoMoreLines) {
  session();
  stopControlSession(*session_);
  // After stopControlSession the line is not answered: the error is kSessionEnded and nothing is
  // queued.
  auto handled = handleControlMessage(*session_, requestLine("hello"));
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error(), kSessionEnded);
  std::array<std::string, kResponseRingSlots> batch;
  EXPECT_EQ(takeResponses(*session_, batch), 0u);
}

}  // namespace
}  // namespace orvex::divida
