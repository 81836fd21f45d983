// libFuzzer target for the JSON core: the tokenizer, skipValue and the value
// tree must agree on which inputs are JSON, keep their own invariants, and a
// parsed tree must survive serialize and parse unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/tokenizer.h"
#include "common/json/value.h"

namespace {

using namespace orvex::json;

// Small enough that the fuzzer reaches ValueTooLong often.
constexpr std::size_t kFuzzValueLimit = 64;

void check(bool condition) {
  if (!condition) std::abort();
}

bool isNumberText(std::string_view s) {
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

// Reads every token; returns the verdict of finish().
std::expected<void, JsonError> walk(std::string_view input, std::size_t limit) {
  Tokenizer t(input, limit);
  for (;;) {
    auto token = t.next();
    if (!token) return std::unexpected(token.error());
    check(t.depth() <= kMaxNesting);
    switch (token->kind) {
      case TokenKind::Number:
        check(isNumberText(token->text));
        [[fallthrough]];
      case TokenKind::Key:
      case TokenKind::String:
        check(token->text.size() <= limit);
        break;
      default:
        break;
    }
    if (token->kind == TokenKind::End) break;
  }
  return t.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for (std::size_t limit : {kFuzzValueLimit, size}) {
    auto walked = walk(input, limit);

    Tokenizer skipper(input, limit);
    auto skipped = skipper.skipValue();
    if (skipped) skipped = skipper.finish();

    auto tree = parse(input, {.valueLimit = limit});

    // All three readers agree on the verdict and on the error.
    check(walked.has_value() == skipped.has_value());
    check(walked.has_value() == tree.has_value());
    if (!walked) {
      check(walked.error() == skipped.error());
      check(walked.error() == tree.error());
      continue;
    }

    const std::string compact = serialize(*tree);
    auto again = parse(compact, {.valueLimit = compact.size()});
    check(again.has_value());
    check(*again == *tree);
    check(serialize(*again) == compact);

    const std::string sorted = serialize(*tree, {.keyOrder = KeyOrder::Sorted, .escapeSlash = true});
    auto sortedAgain = parse(sorted, {.valueLimit = sorted.size()});
    check(sortedAgain.has_value());
    check(serialize(*sortedAgain, {.keyOrder = KeyOrder::Sorted}) ==
          serialize(*tree, {.keyOrder = KeyOrder::Sorted}));

    auto unique = parse(input, {.valueLimit = limit, .rejectDuplicateKeys = true});
    check(!unique || *unique == *tree);
  }
  return 0;
}
