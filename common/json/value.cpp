#include "common/json/value.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unordered_set>

#include "common/hex_digits.h"
#include "common/json/tokenizer.h"
#include "common/json/writer.h"
#include "common/utf8.h"

namespace orvex::json {
namespace {

// A broken precondition is a programming error; stop at once rather than
// throw through callers that never expect it.
template <typename T, typename Variant>
auto& checkedGet(Variant& data, const char* what) {
  auto* p = std::get_if<T>(&data);
  if (p == nullptr) {
    std::fprintf(stderr, "orvex::json::Value: %s on a value of another kind\n", what);
    std::abort();
  }
  return *p;
}

template <typename Int>
std::string decimal(Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::integer(std::int64_t i) { return number(decimal(i)); }

Value Value::uinteger(std::uint64_t u) { return number(decimal(u)); }

Value Value::number(std::string rawText) {
  Value v;
  v.data_ = Number{std::move(rawText)};
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

// The variant's alternatives are declared in the order of Kind.
Value::Kind Value::kind() const { return static_cast<Kind>(data_.index()); }

bool Value::asBool() const { return checkedGet<bool>(data_, "asBool"); }

const std::string& Value::numberText() const {
  return checkedGet<Number>(data_, "numberText").text;
}

const std::string& Value::asString() const {
  return checkedGet<std::string>(data_, "asString");
}

const Array& Value::asArray() const { return checkedGet<Array>(data_, "asArray"); }
Array& Value::asArray() { return checkedGet<Array>(data_, "asArray"); }
const Object& Value::asObject() const { return checkedGet<Object>(data_, "asObject"); }
Object& Value::asObject() { return checkedGet<Object>(data_, "asObject"); }

const Value* Value::find(std::string_view key) const {
  const Object* members = std::get_if<Object>(&data_);
  if (members == nullptr) return nullptr;
  for (const Member& m : *members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

void Value::set(std::string key, Value value) {
  Object& members = checkedGet<Object>(data_, "set");
  for (Member& m : members) {
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  }
  members.emplace_back(std::move(key), std::move(value));
}

void Value::push(Value value) { checkedGet<Array>(data_, "push").push_back(std::move(value)); }

// Iterative, so a tree deeper than any recursion budget compares safely.
// Objects compare member by member in order.
bool Value::operator==(const Value& other) const {
  std::vector<std::pair<const Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    const auto [a, b] = work.back();
    work.pop_back();
    if (a->data_.index() != b->data_.index()) return false;
    switch (a->kind()) {
      case Kind::Null:
        break;
      case Kind::Bool:
        if (std::get<bool>(a->data_) != std::get<bool>(b->data_)) return false;
        break;
      case Kind::Number:
        if (std::get<Number>(a->data_) != std::get<Number>(b->data_)) return false;
        break;
      case Kind::String:
        if (std::get<std::string>(a->data_) != std::get<std::string>(b->data_)) return false;
        break;
      case Kind::Array: {
        const Array& x = std::get<Array>(a->data_);
        const Array& y = std::get<Array>(b->data_);
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) work.emplace_back(&x[i], &y[i]);
        break;
      }
      case Kind::Object: {
        const Object& x = std::get<Object>(a->data_);
        const Object& y = std::get<Object>(b->data_);
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
          if (x[i].first != y[i].first) return false;
          work.emplace_back(&x[i].second, &y[i].second);
        }
        break;
      }
    }
  }
  return true;
}

std::expected<Value, JsonError> parse(std::string_view text, ParseOptions options) try {
  Tokenizer tokens(text, options.valueLimit);
  struct Open {
    Value* container;
    std::unordered_set<std::string> keys;  // filled only when refusing duplicate keys
  };
  std::vector<Open> open;
  Value root;
  std::string key;  // the member name awaiting its value (token texts are short-lived)

  // Stores a finished or newly opened value where it belongs. Pointers held
  // in `open` stay valid: a container gets no new element while one of its
  // elements is still open.
  auto place = [&](Value v) -> Value* {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* parent = open.back().container;
    if (parent->kind() == Value::Kind::Array) {
      Array& items = parent->asArray();
      items.push_back(std::move(v));
      return &items.back();
    }
    Object& members = parent->asObject();
    members.emplace_back(std::move(key), std::move(v));
    return &members.back().second;
  };

  for (;;) {
    auto token = tokens.next();
    if (!token) return std::unexpected(token.error());
    switch (token->kind) {
      case TokenKind::Key:
        if (options.rejectDuplicateKeys && !open.back().keys.emplace(token->text).second) {
          return std::unexpected(JsonError::SyntaxError);
        }
        key.assign(token->text);
        continue;
      case TokenKind::BeginObject:
        open.push_back(Open{place(Value::object()), {}});
        continue;
      case TokenKind::BeginArray:
        open.push_back(Open{place(Value::array()), {}});
        continue;
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        open.pop_back();
        break;
      case TokenKind::String:
        place(Value::string(std::string(token->text)));
        break;
      case TokenKind::Number:
        place(Value::number(std::string(token->text)));
        break;
      case TokenKind::True:
        place(Value::boolean(true));
        break;
      case TokenKind::False:
        place(Value::boolean(false));
        break;
      case TokenKind::Null:
        place(Value());
        break;
      case TokenKind::End:
        break;  // not reached: the loop ends when the top-level value closes
    }
    if (open.empty()) break;
  }
  if (auto done = tokens.finish(); !done) return std::unexpected(done.error());
  return root;
} catch (const std::bad_alloc&) {
  return std::unexpected(JsonError::OutOfMemory);
}

namespace {

// True when `s` holds the three-byte form of a surrogate code point at `i`
// (ED A0..BF 80..BF), which the tokenizer produces for a lone \uD800-\uDFFF.
bool surrogateAt(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
         static_cast<unsigned char>(s[i + 1]) >= 0xA0 &&
         static_cast<unsigned char>(s[i + 1]) <= 0xBF &&
         (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}

class StringWriter {
 public:
  explicit StringWriter(bool escapeSlash) : escapeSlash_(escapeSlash) {}

  // The writer's escapes. Surrogate code points (only from lone escaped
  // surrogates) go out as \uXXXX so that parse(serialize(v)) == v; other
  // invalid bytes, which only a program can put into a Value, are copied.
  void write(std::string& out, std::string_view s) {
    const bool valid = isValidUtf8(s);
    if (valid && (!escapeSlash_ || s.find('/') == std::string_view::npos)) {
      appendQuoted(out, s);
      return;
    }
    out.push_back('"');
    std::size_t pieceStart = 0;
    for (std::size_t i = 0; i < s.size();) {
      if (escapeSlash_ && s[i] == '/') {
        appendPiece(out, s.substr(pieceStart, i - pieceStart));
        out.append("\\/");
        pieceStart = ++i;
      } else if (!valid && surrogateAt(s, i)) {
        appendPiece(out, s.substr(pieceStart, i - pieceStart));
        const unsigned cp = ((static_cast<unsigned char>(s[i]) & 0x0Fu) << 12) |
                            ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
        const char esc[6] = {'\\', 'u', kLowerHexDigits[cp >> 12], kLowerHexDigits[(cp >> 8) & 0xF],
                             kLowerHexDigits[(cp >> 4) & 0xF], kLowerHexDigits[cp & 0xF]};
        out.append(esc, 6);
        i += 3;
        pieceStart = i;
      } else {
        ++i;
      }
    }
    appendPiece(out, s.substr(pieceStart));
    out.push_back('"');
  }

 private:
  // The escaped body of `piece`, without quotes, in the writer's exact form.
  void appendPiece(std::string& out, std::string_view piece) {
    if (piece.empty()) return;
    scratch_.clear();
    appendQuoted(scratch_, piece);
    out.append(scratch_, 1, scratch_.size() - 2);
  }

  bool escapeSlash_;
  std::string scratch_;
};

}  // namespace

std::string serialize(const Value& value, SerializeOptions options) {
  struct Open {
    const Value* container;
    std::size_t next = 0;
    std::vector<std::size_t> order;  // member order when keys are sorted
  };
  std::string out;
  StringWriter strings(options.escapeSlash);
  std::vector<Open> open;
  const Value* current = &value;
  for (;;) {
    // Write `current`: a scalar whole, a container's opening bracket.
    switch (current->kind()) {
      case Value::Kind::Null:
        out.append("null");
        break;
      case Value::Kind::Bool:
        out.append(current->asBool() ? "true" : "false");
        break;
      case Value::Kind::Number:
        out.append(current->numberText());
        break;
      case Value::Kind::String:
        strings.write(out, current->asString());
        break;
      case Value::Kind::Array:
        out.push_back('[');
        open.push_back(Open{current, 0, {}});
        break;
      case Value::Kind::Object: {
        out.push_back('{');
        Open frame{current, 0, {}};
        const Object& members = current->asObject();
        if (options.keyOrder == KeyOrder::Sorted) {
          frame.order.resize(members.size());
          for (std::size_t i = 0; i < members.size(); ++i) frame.order[i] = i;
          // std::string compares as unsigned bytes; equal keys keep their
          // order through the index tie-break (std::stable_sort would do the
          // same, but clang warns inside libstdc++ 12's version of it).
          std::sort(frame.order.begin(), frame.order.end(), [&](std::size_t a, std::size_t b) {
            const int c = members[a].first.compare(members[b].first);
            return c < 0 || (c == 0 && a < b);
          });
        }
        open.push_back(std::move(frame));
        break;
      }
    }
    // Find the next value to write, closing finished containers.
    current = nullptr;
    while (!open.empty() && current == nullptr) {
      Open& top = open.back();
      const bool isArray = top.container->kind() == Value::Kind::Array;
      const std::size_t size =
          isArray ? top.container->asArray().size() : top.container->asObject().size();
      if (top.next == size) {
        out.push_back(isArray ? ']' : '}');
        open.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      if (isArray) {
        current = &top.container->asArray()[top.next];
      } else {
        const std::size_t index = top.order.empty() ? top.next : top.order[top.next];
        const Member& member = top.container->asObject()[index];
        strings.write(out, member.first);
        out.push_back(':');
        current = &member.second;
      }
      ++top.next;
    }
    if (current == nullptr) return out;
  }
}

}  // namespace orvex::json
