/*
 * Parses and applies the panel's view-state actions: applyViewAction reads the event's id and
 * value, matches the id against fixed names and the two inspect prefixes, and rewrites only the
 * fields that action owns. Values are checked against fixed lists, so a bad value still counts as
 * a recognised action but leaves its field alone. The index readers turn the numeric tails of ids
 * built from scopeKey and gateKey back into integers through a strict signed decimal reader.
 */
#include "plugins/progress/view_state.h"

#include <charconv>
#include <vector>

#include "plugins/kit/unicode_text.h"

namespace orvex::progress {

namespace {

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// Accepts only an optional sign followed by at least one ASCII digit; spaces, a lone sign and
// trailing text such as "1x" all give nothing.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t start = 0;
  bool negative = false;
  // The sign is taken off because std::from_chars does not accept a leading plus, so "+3" must
  // reach it as "3".
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    start = 1;
  }
  const std::string_view digits = text.substr(start);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that the most negative value still fits.
  const std::string signedText = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // Overflow reports an error code, so a twenty-digit tail gives nothing rather than a wrapped
  // value.
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

// The sort toggles: a first press picks `first`, a press while it holds
// picks `second`.
void toggle(std::string& sort, std::string_view first, std::string_view second) {
  // Any other value, including another column's sort, also picks first: from "name", sort-updated
  // gives "recent"; from the default "recent" it gives "oldest".
  sort = sort == first ? std::string(second) : std::string(first);
}

constexpr std::string_view kInspectScopePrefix = "inspect.scope.";
constexpr std::string_view kInspectGatePrefix = "inspect-gate.gate.scope.";
// What follows "inspect." and "inspect-gate." is the key itself.
constexpr std::size_t kInspectPrefixLength = std::string_view("inspect.").size();
constexpr std::size_t kInspectGatePrefixLength = std::string_view("inspect-gate.").size();

}  // namespace

std::string scopeKey(std::size_t index) { return "scope." + std::to_string(index); }

std::string gateKey(std::string_view scopeKey, std::size_t index) {
  return "gate." + std::string(scopeKey) + "." + std::to_string(index);
}

std::optional<std::int64_t> indexAfterPrefix(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return std::nullopt;
  return decimalInteger(id.substr(prefix.size()));
}

std::optional<std::pair<std::int64_t, std::int64_t>> indexPairAfterPrefix(std::string_view id,
                                                                         std::string_view prefix) {
  if (!id.starts_with(prefix)) return std::nullopt;
  // Splitting "1..0" yields "1", "" and "0"; empty pieces are dropped, and a trailing dot adds
  // only an empty piece.
  std::vector<std::string_view> pieces;
  std::string_view rest = id.substr(prefix.size());
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    if (!piece.empty()) pieces.push_back(piece);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  // Exactly two pieces must remain, so "1" and "1.0.2" both give nothing.
  if (pieces.size() != 2) return std::nullopt;
  const auto i = decimalInteger(pieces[0]);
  const auto j = decimalInteger(pieces[1]);
  if (!i || !j) return std::nullopt;
  return std::pair{*i, *j};
}

std::string eventValueText(const json::Value* value) {
  if (value == nullptr) return {};
  switch (value->kind()) {
    case json::Value::Kind::String:
      return value->asString();
    case json::Value::Kind::Bool:
      return value->asBool() ? "true" : "false";
    case json::Value::Kind::Number:
      return value->numberText();
    default:
      return {};
  }
}

bool applyViewAction(ViewState& state, const json::Value& params) {
  const json::Value* idValue = params.find("id");
  if (idValue == nullptr || idValue->kind() != json::Value::Kind::String) return false;
  const std::string& id = idValue->asString();
  // A missing, null, array or object value becomes the empty text, which no allowed list contains,
  // so such an event still counts but changes no choice field.
  const std::string value = eventValueText(params.find("value"));
  const auto clearInspection = [&state] {
    state.inspect = kNoKey;
    state.gateInspect = kNoKey;
  };

  if (id == "filter") {
    if (isOneOf(value, {"all", "remaining", "abandoned"})) state.filter = value;
  } else if (id == "sort-name") {
    toggle(state.sort, "name", "name-desc");
  } else if (id == "sort-plan") {
    toggle(state.sort, "plan", "plan-desc");
  } else if (id == "sort-updated") {
    toggle(state.sort, "recent", "oldest");
  } else if (id == "sort-gates") {
    toggle(state.sort, "progress", "progress-desc");
  } else if (id == "scope") {
    if (isOneOf(value, {"all", "current"})) state.scopeMode = value;
    // Inspection is cleared even when the scope value was rejected.
    clearInspection();
  } else if (id == "search") {
    // Keeps at most kSearchScalars (240) display-safe scalars, so a 300-character search is cut to
    // 240.
    state.search = plugins::displaySafePrefix(value, kSearchScalars);
    clearInspection();
  } else if (id == "gate-list") {
    if (isOneOf(value, {"remaining", "completed", "abandoned", "all"})) state.gateList = value;
    // Only the gate inspection is dropped; the inspected scope stays open.
    state.gateInspect = kNoKey;
  } else if (id == "clear-filters" || id == "show-all") {
    state.filter = "all";
    state.search.clear();
    clearInspection();
  } else if (id.starts_with(kInspectScopePrefix)) {
    // Strips "inspect." and keeps "scope.<i>" unchecked; pressing the same key again closes it,
    // and any press clears the gate inspection.
    const std::string key = id.substr(kInspectPrefixLength);
    state.inspect = state.inspect == key ? std::string(kNoKey) : key;
    state.gateInspect = kNoKey;
  } else if (id.starts_with(kInspectGatePrefix)) {
    const std::string key = id.substr(kInspectGatePrefixLength);
    state.gateInspect = state.gateInspect == key ? std::string(kNoKey) : key;
  } else {
    return false;
  }
  return true;
}

}  // namespace orvex::progress
