// A small JSON value tree for programs that build or inspect free-form JSON
// (plug-in protocol, tool server, test oracles). Objects keep insertion order;
// serialisation can sort keys by byte order instead. Parsing and
// serialisation are iterative, bounded by kMaxNesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/json_error.h"

namespace orvex::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

struct Number {
  std::string text;  // the raw JSON number text
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  // The enumerators are meant to read like the types they stand for; being
  // scoped, they cannot be confused with the json::Array and json::Object
  // aliases that GCC's -Wshadow reports them as shadowing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Kind { Null, Bool, Number, String, Array, Object };
#pragma GCC diagnostic pop

  Value() = default;  // null
  static Value boolean(bool b);
  static Value integer(std::int64_t v);
  static Value uinteger(std::uint64_t v);
  static Value number(std::string rawText);  // caller guarantees JSON number syntax
  static Value string(std::string s);
  static Value array(Array items = {});
  static Value object(Object members = {});

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  bool asBool() const;                    // precondition: Bool
  const std::string& numberText() const;  // precondition: Number
  const std::string& asString() const;    // precondition: String
  const Array& asArray() const;           // precondition: Array
  Array& asArray();
  const Object& asObject() const;  // precondition: Object
  Object& asObject();

  // First member named `key`, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  // Sets `key`, replacing the first member of that name or appending.
  void set(std::string key, Value value);
  void push(Value value);  // precondition: Array

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct ParseOptions {
  std::size_t valueLimit = 1 << 20;
  bool rejectDuplicateKeys = false;  // a repeated key in one object is a SyntaxError
};

std::expected<Value, JsonError> parse(std::string_view text, ParseOptions options = {});

enum class KeyOrder { Insertion, Sorted };
struct SerializeOptions {
  KeyOrder keyOrder = KeyOrder::Insertion;
  bool escapeSlash = false;  // write '/' as "\/" (off: slashes are unescaped)
};

// Compact form with the writer's escapes (writer.h). Strings that are not
// valid UTF-8 are written as JSON strings of their bytes, except that the
// three-byte form of a surrogate code point (what a lone escaped surrogate
// parses to) is written as its \uXXXX escape, so parse(serialize(v)) == v
// for every parsed tree; callers that need the byte-array form use the Writer.
std::string serialize(const Value& value, SerializeOptions options = {});

}  // namespace orvex::json
