// What one panel instance shows: the seven view-state fields, and the one
// grammar of action ids the panel's controls send back. A view-state action
// changes these fields and nothing else; opening and revealing folders is
// the engine's (engine.h). Pure functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.h"

namespace orvex::progress {

// Scalars kept of a search text.
inline constexpr std::size_t kSearchScalars = 240;

inline constexpr std::string_view kNoKey = "none";

struct ViewState {
  std::string filter = "all";           // all, remaining, abandoned
  std::string scopeMode = "all";        // all, current
  std::string sort = "recent";          // recent, oldest, name, name-desc, plan, plan-desc, progress, progress-desc
  std::string inspect = "none";         // none or a scope key ("scope.3")
  std::string gateInspect = "none";     // none or a gate key ("gate.scope.3.0")
  std::string search;                   // display-safe, at most kSearchScalars
  std::string gateList = "remaining";   // remaining, completed, abandoned, all
  bool operator==(const ViewState&) const = default;
};

// "scope.<i>" and "gate.scope.<i>.<j>".
std::string scopeKey(std::size_t index);
std::string gateKey(std::string_view scopeKey, std::size_t index);

// The integer after `prefix` when something follows it and it all reads as
// a decimal integer with an optional sign that fits 64 bits.
std::optional<std::int64_t> indexAfterPrefix(std::string_view id, std::string_view prefix);
// The two integers of "<prefix><i>.<j>"; empty pieces between dots are
// dropped, so "<prefix>1..0" reads as (1, 0).
std::optional<std::pair<std::int64_t, std::int64_t>> indexPairAfterPrefix(std::string_view id,
                                                                         std::string_view prefix);

// An event's `value` as text: a string as it is, a boolean as true/false, a
// number as its decimal text, anything else (or none) as the empty text.
std::string eventValueText(const json::Value* value);

// Applies the view-state action named by the event's `id` to `state`.
// Answers whether the id was one of the actions (the state is then stored,
// changed or not); an unknown id leaves `state` alone and answers false.
bool applyViewAction(ViewState& state, const json::Value& params);

}  // namespace orvex::progress
