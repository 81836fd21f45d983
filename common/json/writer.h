// Compact, byte-exact JSON writer.
//
// Output has no whitespace. Strings escape exactly '"', '\\', the five short
// escapes \b \f \n \r \t, and every other byte below 0x20 as \u00xx with
// lowercase hex; '/' and 0x7F are written as they are and multi-byte UTF-8
// is copied unchanged. Digests are computed over these bytes, so they must
// never change.
//
// Not thread-safe; one Writer appends to one caller-owned string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::json {

// Appends `text` as a quoted, escaped JSON string. The caller has checked
// that the text is valid UTF-8 (or does not care, as for keys it owns).
void appendQuoted(std::string& out, std::string_view text);

// Appends `bytes` as a JSON array of decimal byte values: "h\xff" -> [104,255].
void appendByteArray(std::string& out, std::string_view bytes);

// The daemon's text form: a JSON string when `text` is valid UTF-8,
// otherwise the byte-array form, so that every byte string round-trips.
void appendText(std::string& out, std::string_view text);

void appendInt(std::string& out, std::int64_t value);
void appendUint(std::string& out, std::uint64_t value);

// Structural writer that places commas and colons. Usage:
//   Writer w(out); w.beginObject(); w.key("a"); w.uint(1); w.endObject();
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);   // written quoted; names are ours, never outside input
  void text(std::string_view value);  // appendText: string, or byte array when not UTF-8
  void quoted(std::string_view value);  // always a JSON string (appendQuoted)
  void integer(std::int64_t value);
  void uinteger(std::uint64_t value);
  void boolean(bool value);
  void null();
  void raw(std::string_view json);  // an already serialised JSON value

  std::string& out() { return out_; }

 private:
  void beforeValue();

  std::string& out_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

}  // namespace orvex::json
