/*
 * Reads one JSON object from a token source whose members must be exactly the given keys, each a
 * text, writing each value into the output at the key's position. A fixed array of seen flags, one
 * per key, lets it refuse unknown, repeated and absent members.
 */
#include "divida/runtime/strict_text_members.h"

#include <cstddef>
#include <utility>

#include "divida/base/record_reader.h"

namespace orvex::divida {

namespace {

// The objects read here have a handful of members.
inline constexpr std::size_t kMaxExactMembers = 8;

}  // namespace

template <json::TokenSource S>
Result<void> readExactTextMembers(S& tokens, std::span<const std::string_view> keys,
                                  std::span<std::string* const> outs) {
  // Checked before any token is read: the bound keeps `seen` large enough for every key.
  if (keys.size() != outs.size() || keys.size() > kMaxExactMembers) return fail(Error::Unexpected);
  auto open = tokens.next();
  if (!open) return fail(fromJsonError(open.error()));
  if (open->kind != json::TokenKind::BeginObject) return fail(Error::UnexpectedToken);
  bool seen[kMaxExactMembers] = {};
  for (;;) {
    auto key = tokens.next();
    if (!key) return fail(fromJsonError(key.error()));
    if (key->kind == json::TokenKind::EndObject) break;
    // keys.size() marks "not found"; the linear search is cheap at eight keys or fewer.
    std::size_t index = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key->text) {
        index = i;
        break;
      }
    }
    if (index == keys.size()) return fail(Error::UnknownField);
    if (seen[index]) return fail(Error::DuplicateField);
    seen[index] = true;
    // A value error returns at once, before the missing-member pass, so it wins.
    auto text = readText(tokens);
    if (!text) return fail(text.error());
    *outs[index] = std::move(*text);
  }
  // For keys {a,b} and input {"a":"x"}, this fails MissingField for b.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!seen[i]) return fail(Error::MissingField);
  }
  return {};
}

template Result<void> readExactTextMembers(json::Tokenizer&, std::span<const std::string_view>,
                                           std::span<std::string* const>);
template Result<void> readExactTextMembers(json::ValueTokens&, std::span<const std::string_view>,
                                           std::span<std::string* const>);

}  // namespace orvex::divida
