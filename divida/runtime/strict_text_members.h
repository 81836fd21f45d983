// Reading a small JSON object whose members are exactly a fixed set of
// texts, each required: the form of the agent-launch parameters that carry
// environment entries and the orchestration server configuration. Unlike
// stored records, an unknown member is refused here.
//
// Stateless; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/json/tokenizer.h"
#include "common/json/value_tokens.h"
#include "divida/base/error.h"

namespace orvex::divida {

// Reads one object into `outs` (outs[i] receives the member named keys[i];
// both spans have the same size). Texts are read by the daemon's text rule
// (a string or an array of byte values). A non-object is UnexpectedToken, a
// member outside `keys` UnknownField, a repeated member DuplicateField, an
// absent one MissingField. A value error wins over a missing member.
// Instantiated for json::Tokenizer and json::ValueTokens.
template <json::TokenSource S>
Result<void> readExactTextMembers(S& tokens, std::span<const std::string_view> keys,
                                  std::span<std::string* const> outs);

}  // namespace orvex::divida
