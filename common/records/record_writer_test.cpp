/*
 * Checks the exact JSON that toJson and writeValue produce from field tables: key order, integer
 * extremes, absent optionals as null or omitted at every depth, enumeration words, nested records
 * and lists, text that is not UTF-8 as byte arrays, and types with their own writeJson. Each
 * record below is a small struct whose constexpr fields() table drives the writer. The expected
 * outputs are exact byte strings, so any change to spacing, order or escaping fails them.
 */
#include "common/records/record_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using orvex::records::defaulted;
using orvex::records::required;
using orvex::records::toJson;

// Its values index EnumNames' words: Light is 0, giving "light", and DeepBlue is 1, giving
// "deep_blue".
enum class Shade : std::uint8_t { Light, DeepBlue };

}  // namespace

namespace orvex::records {
// The specialisation has to be in orvex::records, where the primary template is declared, so the
// test steps out of its anonymous namespace to add it.
template <>
struct EnumNames<Shade> {
  static constexpr std::array<std::string_view, 2> names{"light", "deep_blue"};
};
}  // namespace orvex::records

namespace {

// Members declared in the opposite order to the table: the table decides.
struct Reversed {
  std::string second = "b";
  std::int64_t first = 1;
  // The table lists first before second, so the output starts with "first":1 although second is
  // declared first.
  static constexpr auto fields() {
    return orvex::records::FieldTable{required("first", &Reversed::first), required("second", &Reversed::second)};
  }
};

struct Scalars {
  std::int64_t signedWide = 0;
  std::uint64_t unsignedWide = 0;
  std::uint32_t narrow = 0;
  bool flag = false;
  static constexpr auto fields() {
    return orvex::records::FieldTable{required("i64", &Scalars::signedWide), required("u64", &Scalars::unsignedWide),
                      required("u32", &Scalars::narrow), required("flag", &Scalars::flag)};
  }
};

struct Leaf {
  std::uint64_t n = 0;
  static constexpr auto fields() { return orvex::records::FieldTable{required("n", &Leaf::n)}; }
};

struct Empty {
  // A table with no fields: forEachField calls nothing, so the record writes as {}.
  static constexpr auto fields() { return orvex::records::FieldTable<>(); }
};

// Every member is a std::optional, which kIsAbsentable matches through value_type and has_value,
// and default construction leaves all five absent.
struct Optionals {
  std::optional<std::string> text;
  std::optional<std::int64_t> time;
  std::optional<Shade> shade;
  std::optional<Leaf> leaf;
  std::optional<Empty> empty;
  static constexpr auto fields() {
    return orvex::records::FieldTable{defaulted("text", &Optionals::text), defaulted("time", &Optionals::time),
                      defaulted("shade", &Optionals::shade), defaulted("leaf", &Optionals::leaf),
                      defaulted("empty", &Optionals::empty)};
  }
};

struct Composite {
  Shade shade = Shade::Light;
  Leaf leaf;
  std::vector<Leaf> leaves;
  std::vector<std::string> texts;
  std::vector<Shade> shades;
  static constexpr auto fields() {
    return orvex::records::FieldTable{required("shade", &Composite::shade), required("leaf", &Composite::leaf),
                      defaulted("leaves", &Composite::leaves), defaulted("texts", &Composite::texts),
                      defaulted("shades", &Composite::shades)};
  }
};

struct TextHolder {
  std::string text;
  static constexpr auto fields() { return orvex::records::FieldTable{required("t", &TextHolder::text)}; }
};

// A value with a JSON form of its own, found by argument-dependent lookup.
struct Stamp {
  std::uint64_t value = 0;
};
// Stamp has no fields(), and no three-argument writeJson exists, so writeValue falls to its last
// branch and calls this overload, found through Stamp's namespace. raw writes its text as given,
// hence the quotes are built in by hand.
void writeJson(orvex::json::Writer& w, const Stamp& stamp) { w.raw("\"#" + std::to_string(stamp.value) + "\""); }

struct Stamped {
  Stamp stamp;
  static constexpr auto fields() { return orvex::records::FieldTable{required("stamp", &Stamped::stamp)}; }
};

TEST(RecordWriter, KeysFollowTheFieldTableOrder) {
  EXPECT_EQ(toJson(Reversed{}), R"({"first":1,"second":"b"})");
  EXPECT_EQ(toJson(Empty{}), "{}");
}

TEST(RecordWriter, IntegersKeepTheirFullWidthAndSign) {
  // The extremes take both integer paths: int64 min goes through integer, giving
  // -9223372036854775808, and both unsigned maxima go through uinteger.
  Scalars limits{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                 std::numeric_limits<std::uint32_t>::max(), true};
  EXPECT_EQ(toJson(limits),
            R"({"i64":-9223372036854775808,"u64":18446744073709551615,"u32":4294967295,"flag":true})");
  EXPECT_EQ(toJson(Scalars{}), R"({"i64":0,"u64":0,"u32":0,"flag":false})");
}

TEST(RecordWriter, AbsentOptionalsAreWrittenAsNullAndNeverLeftOut) {
  EXPECT_EQ(toJson(Optionals{}), R"({"text":null,"time":null,"shade":null,"leaf":null,"empty":null})");

  // Present but empty or zero is not absent.
  Optionals present{std::string(), 0, Shade::DeepBlue, Leaf{7}, Empty{}};
  EXPECT_EQ(toJson(present), R"({"text":"","time":0,"shade":"deep_blue","leaf":{"n":7},"empty":{}})");
}

// The result and canonical form: absent keys vanish, at every depth, while
// present values (empty, zero, an empty object) stay exactly as stored.
struct Nesting {
  std::optional<Optionals> inner;
  std::vector<Optionals> list;
  // Optionals inside an array have no key to drop, so even under Omitted an absent slot writes as
  // null.
  std::vector<std::optional<std::int64_t>> slots;
  static constexpr auto fields() {
    return orvex::records::FieldTable{defaulted("inner", &Nesting::inner), defaulted("list", &Nesting::list),
                      defaulted("slots", &Nesting::slots)};
  }
};

TEST(RecordWriter, AbsentKeysCanBeLeftOutAtEveryDepth) {
  using orvex::records::AbsentKeys;
  EXPECT_EQ(toJson(Optionals{}, AbsentKeys::Omitted), "{}");
  Optionals present{std::string(), 0, std::nullopt, Leaf{7}, Empty{}};
  EXPECT_EQ(toJson(present, AbsentKeys::Omitted), R"({"text":"","time":0,"leaf":{"n":7},"empty":{}})");

  // Under Omitted, inner is present with every member absent, giving {}; the list's one element
  // keeps only time, giving [{"time":5}]; slots give [1,null].
  Nesting nesting{Optionals{}, {Optionals{std::nullopt, 5, std::nullopt, std::nullopt, std::nullopt}}, {1, std::nullopt}};
  EXPECT_EQ(toJson(nesting, AbsentKeys::Omitted), R"({"inner":{},"list":[{"time":5}],"slots":[1,null]})");
  EXPECT_EQ(toJson(nesting),
            R"({"inner":{"text":null,"time":null,"shade":null,"leaf":null,"empty":null},)"
            R"("list":[{"text":null,"time":5,"shade":null,"leaf":null,"empty":null}],"slots":[1,null]})");
}

TEST(RecordWriter, EnumerationsNestedRecordsAndLists) {
  // Vectors are not absentable, so empty ones write as [] under either choice.
  EXPECT_EQ(toJson(Composite{}), R"({"shade":"light","leaf":{"n":0},"leaves":[],"texts":[],"shades":[]})");

  Composite full{Shade::DeepBlue, Leaf{1}, {Leaf{2}, Leaf{3}}, {"x", ""}, {Shade::Light, Shade::DeepBlue}};
  EXPECT_EQ(toJson(full),
            R"({"shade":"deep_blue","leaf":{"n":1},"leaves":[{"n":2},{"n":3}],"texts":["x",""],)"
            R"("shades":["light","deep_blue"]})");
}

TEST(RecordWriter, ListsOfRecordsWriteAsArraysOfObjects) {
  std::string out;
  orvex::json::Writer w(out);
  // The array path calls writeValue on each item, which sends records on to writeRecord.
  orvex::records::writeValue(w, std::vector<Leaf>{Leaf{1}, Leaf{2}});
  EXPECT_EQ(out, R"([{"n":1},{"n":2}])");
}

TEST(RecordWriter, TextsThatAreNotUtf8BecomeByteArrays) {
  struct Case {
    std::string text;
    std::string_view json;
  };
  // The first four are valid UTF-8 and stay strings with JSON escapes. Each later one holds an
  // invalid sequence, and then the whole text, valid bytes included, becomes byte values: the last
  // case writes 10 for its newline.
  const Case cases[] = {
      {"plain", R"({"t":"plain"})"},
      {"h\xc3\xa9llo", "{\"t\":\"h\xc3\xa9llo\"}"},
      {"line\nbreak", R"({"t":"line\nbreak"})"},  // escaped: the document stays one line
      {std::string("a\0b", 3), R"({"t":"a\u0000b"})"},
      {"\xff", R"({"t":[255]})"},
      {"a\xc3", R"({"t":[97,195]})"},                  // truncated sequence
      {"\xc0\xaf", R"({"t":[192,175]})"},              // overlong form
      {"\xed\xa0\x80", R"({"t":[237,160,128]})"},      // surrogate
      {"\xf4\x90\x80\x80", R"({"t":[244,144,128,128]})"},  // above U+10FFFF
      {"\n\xff", R"({"t":[10,255]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toJson(TextHolder{c.text}), c.json) << c.json;
  }

  Optionals optional;
  optional.text = "\xfe";
  // The optional's present value reaches the string path, so its invalid byte still becomes an
  // array.
  EXPECT_EQ(toJson(optional), R"({"text":[254],"time":null,"shade":null,"leaf":null,"empty":null})");

  Composite listed;
  // Each list element is judged on its own: "ok" stays a string while "\x80" becomes [128].
  listed.texts = {"ok", "\x80"};
  EXPECT_EQ(toJson(listed), R"({"shade":"light","leaf":{"n":0},"leaves":[],"texts":["ok",[128]],"shades":[]})");
}

TEST(RecordWriter, ValuesWithTheirOwnFormUseWriteJson) {
  EXPECT_EQ(toJson(Stamped{Stamp{42}}), R"({"stamp":"#42"})");
}

}  // namespace
