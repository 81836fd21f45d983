// The common params rules, through the dispatcher's own response path: a
// test-only params record with one field of every kind, decoded by an arm
// that answers the record back.
#include "divida/api/params.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/records/record_writer.h"
#include "divida/api/dispatcher.h"
#include "divida/api/methods/task_submit_params.h"

namespace orvex::divida {
namespace {

// Gives the decoder an enumeration field; it decodes from the names below or from a position 0 to
// 2, so 2 gives Triggered, "1" gives Scheduled and 3 fails.
enum class Mode : std::uint8_t { Manual, Scheduled, Triggered };

}  // namespace
}  // namespace orvex::divida

// The names specialization has to live in orvex::records, outside the anonymous namespace, which
// is why the namespaces are closed and reopened around it.
template <>
struct orvex::records::EnumNames<orvex::divida::Mode> {
  // Names match exactly in both directions: "scheduled" decodes while "Manual" fails, and mode 1
  // is written back as "scheduled".
  static constexpr std::array<std::string_view, 3> names{"manual", "scheduled", "triggered"};
};

namespace orvex::divida {
namespace {

// A nested record, to show members inside a record follow the same rules: unknown members skipped,
// required ones enforced, texts also as byte arrays.
struct Inner {
  std::string label;
  // Kept when "weight" is absent, so {"label":"a"} decodes as Inner{"a", 1}; an explicit null
  // weight still fails, since the field is not optional.
  std::uint32_t weight = 1;
  static constexpr auto fields() {
    using records::defaulted, records::required;
    return records::FieldTable{required("label", &Inner::label), defaulted("weight", &Inner::weight)};
  }
  bool operator==(const Inner&) const = default;
};

// One field of each kind the reader handles; the protocol pair makes it a ParamsRecord, so
// decodeCheckedParams accepts it.
struct SampleParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string name;
  std::uint32_t count = 0;
  // The range follows the field's width: 255 decodes and 256 fails.
  std::uint8_t small = 0;
  // The full unsigned 64-bit range: 18446744073709551615 decodes; one more, or "-1", fails.
  std::uint64_t cursor = 0;
  // Both ends are exact: INT64_MIN decodes and 9223372036854775808 fails.
  std::int64_t offset = 0;
  bool flag = false;
  Mode mode = Mode::Manual;
  // Nullable: null reads as absent and leaves it empty.
  std::optional<std::string> note;
  // A non-zero default, so the answer shows a default applied; null is refused because the field
  // is not optional.
  std::uint32_t maximumRecords = 100;
  // Null reads as absent, and an absent record is written back as null.
  std::optional<Inner> inner;
  // Refuses null, a plain string, and any element that is not a text.
  std::vector<std::string> tags;

  // The member order here is the order writeRecord emits them in the answer checked by
  // DecodedRecordIsAnsweredInTheResultEnvelope.
  static constexpr auto fields() {
    using records::defaulted, records::required;
    using S = SampleParams;
    return records::FieldTable{
        required("protocol_major", &S::protocolMajor),
        required("protocol_minor", &S::protocolMinor),
        required("name", &S::name),
        required("count", &S::count),
        defaulted("small", &S::small),
        defaulted("cursor", &S::cursor),
        defaulted("offset", &S::offset),
        defaulted("flag", &S::flag),
        defaulted("mode", &S::mode),
        defaulted("note", &S::note),
        defaulted("maximum_records", &S::maximumRecords),
        defaulted("inner", &S::inner),
        defaulted("tags", &S::tags),
    };
  }
  // Lets the table compare whole decoded records in one test.
  bool operator==(const SampleParams&) const = default;
};

// Set only when sampleArm decodes; the tests read it after answer() to see what was decoded, and
// it persists between tests in the process.
std::optional<SampleParams> lastDecoded;

ArmResult sampleArm(const MethodRequest& request, json::Writer& result) {
  // Cleared first so a failing case never leaves the previous case's record behind, which would
  // let a wrong decode pass the table's check.
  lastDecoded.reset();
  // The default onMismatch, so an unsupported pair answers -32001 incompatible_protocol.
  auto params = decodeCheckedParams<SampleParams>(request.params);
  if (!params) return armError(params.error());
  // The decoded record becomes the result, so what is answered is what the reader produced.
  records::writeRecord(result, *params);
  // Stored only after writing, since the move leaves *params in a moved-from state.
  lastDecoded = std::move(*params);
  return {};
}

// Like sampleArm, for a method whose protocol mismatch is invalid params.
ArmResult strictProtocolArm(const MethodRequest& request, json::Writer& result) {
  // kInvalidParameters as onMismatch: a pair outside the supported one is answered -32602 here
  // instead of -32001.
  auto params = decodeCheckedParams<ProtocolParams>(request.params, kInvalidParameters);
  if (!params) return armError(params.error());
  result.boolean(true);
  return {};
}

// Every decode failure, whatever member or rule caused it, answers exactly this line; the id is 1
// because answer() always passes request id 1.
const std::string kInvalidParametersResponse =
    R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid_parameters",)"
    R"("data":{"error_code":"invalid_parameters","retryable":false}}})";

// Drives an arm straight through answerWithArm with a default DaemonContext, so no method table is
// involved.
class ParamsRules : public ::testing::Test {
 protected:
  // Takes a tree directly, so a test can build trees the envelope's parser would refuse, such as
  // repeated names or oversized values.
  std::string answer(MethodArm arm, const json::Value& params) {
    auto response = answerWithArm(arm, MethodRequest{context, params, 0}, RequestId{std::int64_t{1}});
    EXPECT_TRUE(response);
    // An empty string when no response came, so the caller's comparison fails instead of
    // dereferencing nothing.
    return response ? *response : std::string();
  }
  std::string answer(MethodArm arm, std::string_view paramsText) {
    // Parsed with repeated names refused, as the envelope does; trees that do have repeats go
    // through the other overload.
    auto params = json::parse(paramsText, json::ParseOptions{.rejectDuplicateKeys = true});
    EXPECT_TRUE(params) << paramsText;
    return params ? answer(arm, *params) : std::string();
  }

  DaemonContext context;
};

// The required members with `extra` members after them.
std::string withMembers(const std::string& extra) {
  // `extra` goes inside the object after the required members, so it must start with a comma; with
  // no extra the result is the minimal valid params.
  return R"({"protocol_major":1,"protocol_minor":0,"name":"n","count":1)" + extra + "}";
}

// nested(3) is "[[[]]]"; a deep unknown value shows skipping does not refuse depth (300 still
// decodes).
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Starts from what withMembers("") decodes to: major 1, minor 0, name "n", count 1, everything
// else at its default; `change` then applies one case's differences.
SampleParams decoded(const std::function<void(SampleParams&)>& change) {
  SampleParams p;
  p.protocolMajor = 1;
  p.name = "n";
  p.count = 1;
  change(p);
  return p;
}

TEST_F(ParamsRules, DecoderTable) {
  struct Case {
    std::string params;
    std::optional<SampleParams> expected;  // nothing: -32602
  };
  // An alias so failing rows read as such.
  const auto fails = std::nullopt;
  // Numbers may arrive in float form when whole: "1e2" and 1e2 both give count 100, while 2.5
  // fails.
  const Case cases[] = {
      {withMembers(""), decoded([](auto&) {})},
      // Integers: numbers or numeric strings, whole values in float form.
      {R"({"protocol_major":1,"protocol_minor":0,"name":"n","count":"1e2"})", decoded([](auto& p) { p.count = 100; })},
      {R"({"protocol_major":1,"protocol_minor":0,"name":"n","count":1e2})", decoded([](auto& p) { p.count = 100; })},
      {R"({"protocol_major":1,"protocol_minor":0,"name":"n","count":"50"})", decoded([](auto& p) { p.count = 50; })},
      {R"({"protocol_major":1.0,"protocol_minor":"0","name":"n","count":2e0})", decoded([](auto& p) { p.count = 2; })},
      {R"({"protocol_major":1,"protocol_minor":0,"name":"n","count":2.5})", fails},
      {R"({"protocol_major":1,"protocol_minor":0,"name":"n","count":"2.5"})", fails},
      {R"({"protocol_major":1,"protocol_minor":0,"name":"n","count":-1})", fails},
      {R"({"protocol_major":1,"protocol_minor":0,"name":"n","count":4294967296})", fails},
      {R"({"protocol_major":1,"protocol_minor":0,"name":"n","count":"x"})", fails},
      {withMembers(R"(,"small":255)"), decoded([](auto& p) { p.small = 255; })},
      {withMembers(R"(,"small":256)"), fails},
      {withMembers(R"(,"cursor":18446744073709551615)"), decoded([](auto& p) { p.cursor = UINT64_MAX; })},
      {withMembers(R"(,"cursor":18446744073709551616)"), fails},
      {withMembers(R"(,"cursor":"-1")"), fails},
      {withMembers(R"(,"offset":-9223372036854775808)"), decoded([](auto& p) { p.offset = INT64_MIN; })},
      {withMembers(R"(,"offset":"-42")"), decoded([](auto& p) { p.offset = -42; })},
      {withMembers(R"(,"offset":9223372036854775808)"), fails},
      // Booleans: only true and false.
      {withMembers(R"(,"flag":true)"), decoded([](auto& p) { p.flag = true; })},
      {withMembers(R"(,"flag":"true")"), fails},
      {withMembers(R"(,"flag":1)"), fails},
      // Enumerations: the exact name, or the position as a number or numeric string.
      {withMembers(R"(,"mode":"scheduled")"), decoded([](auto& p) { p.mode = Mode::Scheduled; })},
      {withMembers(R"(,"mode":2)"), decoded([](auto& p) { p.mode = Mode::Triggered; })},
      {withMembers(R"(,"mode":"1")"), decoded([](auto& p) { p.mode = Mode::Scheduled; })},
      {withMembers(R"(,"mode":"Manual")"), fails},
      {withMembers(R"(,"mode":3)"), fails},
      {withMembers(R"(,"mode":true)"), fails},
      // Strings: JSON strings with escapes decoded, or arrays of byte values.
      {R"({"protocol_major":1,"protocol_minor":0,"name":"a\u0000\"b","count":1})", decoded([](auto& p) { p.name = std::string("a\0\"b", 4); })},
      {withMembers(R"(,"note":[104,255])"), decoded([](auto& p) { p.note = "h\xff"; })},
      {withMembers(R"(,"note":[104,256])"), fails},
      {withMembers(R"(,"note":[-1])"), fails},
      {R"({"protocol_major":1,"protocol_minor":0,"name":42,"count":1})", fails},
      // Nullable fields take null as absent; every other field refuses it.
      {withMembers(R"(,"note":null,"inner":null)"), decoded([](auto&) {})},
      {withMembers(R"(,"maximum_records":null)"), fails},
      {withMembers(R"(,"flag":null)"), fails},
      {withMembers(R"(,"tags":null)"), fails},
      {withMembers(R"(,"mode":null)"), fails},
      {R"({"protocol_major":1,"protocol_minor":0,"name":null,"count":1})", fails},
      {withMembers(R"(,"maximum_records":"50")"), decoded([](auto& p) { p.maximumRecords = 50; })},
      // Required members.
      {R"({"protocol_major":1,"protocol_minor":0,"name":"n"})", fails},
      {R"({"protocol_minor":0,"name":"n","count":1})", fails},
      // Nested records and arrays follow the same rules.
      {withMembers(R"(,"inner":{"label":[97],"weight":"3","x":0})"),
       decoded([](auto& p) { p.inner = Inner{"a", 3}; })},
      {withMembers(R"(,"inner":{"label":"a"})"), decoded([](auto& p) { p.inner = Inner{"a", 1}; })},
      {withMembers(R"(,"inner":{"weight":3})"), fails},
      {withMembers(R"(,"inner":{"label":"a","weight":null})"), fails},
      {withMembers(R"(,"inner":[])"), fails},
      {withMembers(R"(,"tags":["a",[98],"\u00e9"])"), decoded([](auto& p) { p.tags = {"a", "b", "\xc3\xa9"}; })},
      {withMembers(R"(,"tags":["a",1])"), fails},
      {withMembers(R"(,"tags":[[256]])"), fails},
      {withMembers(R"(,"tags":"a")"), fails},
      // Members the record does not have are skipped; names match exactly.
      {withMembers(R"(,"x":[1,{"y":null}],"Count":"bad","count ":{})"), decoded([](auto&) {})},
      // Only an object is a params record.
      {"[]", fails},
      {"null", fails},
      {"{}", fails},
  };
  // Every row goes through the full response path, so a failure is checked as the exact answer
  // line, not just an error flag.
  for (const Case& c : cases) {
    const std::string response = answer(sampleArm, c.params);
    if (c.expected) {
      // Stops at the first unexpected failure, because lastDecoded is dereferenced next.
      ASSERT_TRUE(lastDecoded) << c.params << " -> " << response;
      EXPECT_TRUE(*lastDecoded == *c.expected) << c.params << " -> " << response;
    } else {
      // A failing row must not produce a record; it must answer the fixed invalid-params line.
      EXPECT_EQ(response, kInvalidParametersResponse) << c.params;
    }
  }
}

TEST_F(ParamsRules, DecodedRecordIsAnsweredInTheResultEnvelope) {
  // Absent members appear at their defaults, note given as bytes comes back as the same byte
  // array, mode 1 as its name, and the absent optional record as null.
  EXPECT_EQ(answer(sampleArm, withMembers(R"(,"note":[104,255],"mode":1,"tags":["t"])")),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocol_major":1,"protocol_minor":0,"name":"n","count":1,)"
            R"("small":0,"cursor":0,"offset":0,"flag":false,"mode":"scheduled","note":[104,255],)"
            R"("maximum_records":100,"inner":null,"tags":["t"]}})");
}

// The tree here carries "count" twice with different values.
TEST_F(ParamsRules, ARepeatedMemberFails) {
  // The envelope's parser refuses repeated names; a tree that has them anyway
  // must not decode as either value.
  json::Value params = json::Value::object({{"protocol_major", json::Value::integer(1)},
                                            {"protocol_minor", json::Value::integer(0)},
                                            {"name", json::Value::string("n")},
                                            {"count", json::Value::integer(1)},
                                            {"count", json::Value::integer(2)}});
  // Neither the first nor the last value may win: a repeated known member fails the decode.
  EXPECT_EQ(answer(sampleArm, params), kInvalidParametersResponse);
}

// The bound is on each single value, checked here at the limit and one byte over it.
TEST_F(ParamsRules, NoSingleValueOverOneMebibyte) {
  auto withName = [](std::size_t length) {
    json::Value params = json::Value::object({{"protocol_major", json::Value::integer(1)},
                                              {"protocol_minor", json::Value::integer(0)},
                                              {"name", json::Value::string(std::string(length, 'a'))},
                                              {"count", json::Value::integer(1)}});
    return params;
  };
  // A name of exactly kRequestValueLimit bytes is accepted, so the limit is inclusive.
  answer(sampleArm, withName(kRequestValueLimit));
  ASSERT_TRUE(lastDecoded);
  EXPECT_EQ(lastDecoded->name.size(), kRequestValueLimit);
  // One byte more is refused as invalid params.
  EXPECT_EQ(answer(sampleArm, withName(kRequestValueLimit + 1)), kInvalidParametersResponse);
  // An unknown member is bounded too: it is read, only not kept.
  json::Value params = withName(1);
  // An unknown member is never stored, yet its oversized value still fails the whole decode.
  params.set("ignored", json::Value::string(std::string(kRequestValueLimit + 1, 'b')));
  EXPECT_EQ(answer(sampleArm, params), kInvalidParametersResponse);
}

// The params read from the parsed tree and from its text must agree in
// everything: the record, or the exact error.
template <records::Record P>
void expectTreeReadsAsText(const std::string& paramsText, bool decodes) {
  // Parsed as loosely as possible, so that what the envelope would refuse
  // (repeated names, values over the request limit) reaches both readers.
  auto tree = json::parse(paramsText, json::ParseOptions{.valueLimit = 4 * kRequestValueLimit});
  // At most 200 characters in messages, since some cases are over a mebibyte long.
  const std::string shown = paramsText.substr(0, 200);
  ASSERT_TRUE(tree) << shown;
  // The tree is serialized back to text and read by the text reader, so the two readers see the
  // same params.
  const Result<P> fromText = readRecordText<P>(json::serialize(*tree), kRequestValueLimit);
  const Result<P> fromTree = readRecordValue<P>(*tree, kRequestValueLimit);
  // Asserted so the dereferences below only run when both agree.
  ASSERT_EQ(fromTree.has_value(), fromText.has_value()) << shown;
  EXPECT_EQ(fromTree.has_value(), decodes) << shown;
  if (fromTree) {
    EXPECT_TRUE(*fromTree == *fromText) << shown;
  } else {
    // On failure the errors must match by name, not just both fail.
    EXPECT_EQ(errorName(fromTree.error()), errorName(fromText.error())) << shown;
  }
}

// Each row records only whether it decodes; the comparison itself checks the record or the error
// matches between tree and text.
TEST(ParamsTreeAndText, ReadAlike) {
  const std::string overLimit(kRequestValueLimit + 1, 'a');
  const std::string atLimit(kRequestValueLimit, 'a');
  // A number token longer than the limit, to show digits are bounded like texts.
  const std::string longDigits(kRequestValueLimit + 1, '1');
  struct Case {
    std::string params;
    bool decodes;
  };
  // Wider than the decoder table: repeated names and oversized values reach the readers here,
  // since the tree is parsed loosely.
  const Case cases[] = {
      {withMembers(""), true},
      // Integers and enumerations from numeric strings and float forms.
      {R"({"protocol_major":"1","protocol_minor":0.0,"name":"n","count":"1e2","mode":"2"})", true},
      {withMembers(R"(,"small":"255","cursor":"18446744073709551615","offset":"-4_2")"), true},
      {withMembers(R"(,"small":256)"), false},
      {withMembers(R"(,"cursor":-1)"), false},
      {withMembers(R"(,"offset":"9223372036854775808")"), false},
      {R"({"protocol_major":1,"protocol_minor":0,"name":"n","count":2.5})", false},
      {withMembers(R"(,"mode":1.0)"), false},
      {withMembers(R"(,"mode":"Triggered")"), false},
      // Texts as strings with escapes, or as byte arrays.
      {R"({"protocol_major":1,"protocol_minor":0,"name":"a\u0000\"b\ud800","count":1})", true},
      {withMembers(R"(,"note":[104,"255",2.55e2],"tags":[[97],"b"])"), true},
      {withMembers(R"(,"note":[104,256])"), false},
      {withMembers(R"(,"note":[[104]])"), false},
      // No single value over the limit, wherever it is, kept or skipped.
      {R"({"protocol_major":1,"protocol_minor":0,"name":")" + atLimit + R"(","count":1})", true},
      {R"({"protocol_major":1,"protocol_minor":0,"name":")" + overLimit + R"(","count":1})", false},
      {withMembers(R"(,"unknown":{"deeper":[")" + overLimit + R"("]})"), false},
      {withMembers(R"(,")" + overLimit + R"(":1)"), false},
      {withMembers(R"(,"cursor":)" + longDigits), false},
      {withMembers(R"(,"inner":{"label":")" + overLimit + R"("})"), false},
      // Repeated names, known and unknown.
      {withMembers(R"(,"count":2)"), false},
      {withMembers(R"(,"x":1,"x":2)"), true},
      {withMembers(R"(,"inner":{"label":"a","label":"b"})"), false},
      // Unknown members of any shape are skipped; names match exactly.
      {withMembers(R"(,"x":[1,{"y":null}],"Count":"bad","count ":{},"deep":)" + nested(300)), true},
      // Wrong types.
      {withMembers(R"(,"flag":"true")"), false},
      {withMembers(R"(,"tags":"a")"), false},
      {withMembers(R"(,"inner":[])"), false},
      {withMembers(R"(,"maximum_records":null)"), false},
      {R"({"protocol_major":1,"protocol_minor":0,"name":42,"count":1})", false},
      {"[]", false},
      {"\"params\"", false},
      {"null", false},
      // Nested records, arrays and optionals.
      {withMembers(R"(,"inner":{"label":[97],"weight":"3","x":0},"note":null)"), true},
      {withMembers(R"(,"inner":{"weight":3})"), false},
      {withMembers(R"(,"inner":null,"tags":[])"), true},
      // Missing required members.
      {R"({"protocol_major":1,"protocol_minor":0,"name":"n"})", false},
      {"{}", false},
  };
  // The same tree-versus-text check, run over every row.
  for (const Case& c : cases) expectTreeReadsAsText<SampleParams>(c.params, c.decodes);

  // task.submit's own params record: nested records, enumerations and
  // optionals. A task whose origin and computer are given; the rest is fixed.
  auto task = [](std::string_view origin, std::string_view computer) {
    // `origin` and `computer` are spliced in raw, so callers pass JSON texts: a quoted name, a
    // number, or an object.
    return R"({"id":"11111111-1111-4111-8111-111111111111","origin":)" + std::string(origin) +
           R"(,"environment":{"id":"22222222-2222-4222-8222-222222222222","kind":"shared_project",)"
           R"("root_path":"/w","generation":1},"title":"t","workspace_id":"33333333-3333-4333-8333-333333333333",)"
           R"("request":"r","computer":)" +
           std::string(computer) + R"(,"standing_spec_generation":"1","created_at_ms":1,"timeout_seconds":60)";
  };
  // The computer value most rows use.
  const std::string local = R"({"kind":"local"})";
  // Leaves the idempotency key's value open, so each row supplies the key in its own form.
  const std::string head = R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":)";
  // Row two gives the key as bytes [107], origin as the numeric string "4", optional members as
  // null and an unknown member; row three repeats "origin" inside the task; 9 is outside the
  // enumeration; "nowhere" is no known computer kind; the last lacks the task's required members.
  const Case submits[] = {
      {head + R"("k","task":)" + task(R"("manual")", local) + "}}", true},
      {head + R"([107],"zuza_session_id":null,"task":)" + task("\"4\"", local) +
           R"(,"parent_run_id":null,"orchestration_authority":null,"extra":[1]}})",
       true},
      {head + R"("k","task":)" + task("4", local) + R"(,"origin":4}})", false},
      {head + R"("k","task":)" + task("9", local) + "}}", false},
      {head + R"("k","task":)" + task(R"("manual")", R"({"kind":"nowhere"})") + "}}", false},
      {head + R"("k","task":{"id":"x"}})", false},
  };
  // task.submit's record must also read alike from tree and text.
  for (const Case& c : submits) expectTreeReadsAsText<TaskSubmitParams>(c.params, c.decodes);
}

// The pair is checked only after a successful decode, so a decode failure wins over a bad pair.
TEST_F(ParamsRules, ProtocolPairCheckedAfterDecoding) {
  const std::string incompatible =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"incompatible_protocol",)"
      R"("data":{"error_code":"incompatible_protocol","retryable":false}}})";
  // Major 2 is not kProtocolMajor.
  EXPECT_EQ(answer(sampleArm, R"({"protocol_major":2,"protocol_minor":0,"name":"n","count":1})"), incompatible);
  // Minor 2 is above kProtocolMinor.
  EXPECT_EQ(answer(sampleArm, R"({"protocol_major":1,"protocol_minor":2,"name":"n","count":1})"), incompatible);
  // Major 0 is refused even though minor 1 is supported.
  EXPECT_EQ(answer(sampleArm, R"({"protocol_major":0,"protocol_minor":1,"name":"n","count":1})"), incompatible);
  // 1/1 is the highest supported pair and decodes.
  answer(sampleArm, R"({"protocol_major":1,"protocol_minor":1,"name":"n","count":1})");
  EXPECT_TRUE(lastDecoded);
  // A decode failure wins over a mismatched pair.
  EXPECT_EQ(answer(sampleArm, R"({"protocol_major":2,"protocol_minor":0,"name":"n","count":-1})"),
            kInvalidParametersResponse);
  // Arms whose mismatch is invalid params.
  EXPECT_EQ(answer(strictProtocolArm, R"({"protocol_major":1,"protocol_minor":2})"), kInvalidParametersResponse);
  // The strict arm answers true once the pair is supported, showing its refusal came only from the
  // pair.
  EXPECT_EQ(answer(strictProtocolArm, R"({"protocol_major":1,"protocol_minor":1})"),
            R"({"jsonrpc":"2.0","id":1,"result":true})");
}

}  // namespace
}  // namespace orvex::divida
