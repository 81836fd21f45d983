// The member of a JSON object a reader takes when a key is repeated: the
// last one written. The parser keeps every repeat (ParseOptions can refuse
// them instead); readers of outside records that accept repeats use this.
// Pure; thread-safe.
#pragma once

#include <string_view>

#include "common/json/value.h"

namespace orvex::json {

// The last member named `key`, or nullptr (also when `object` is not one).
inline const Value* lastMember(const Value& object, std::string_view key) {
  if (object.kind() != Value::Kind::Object) return nullptr;
  const Object& members = object.asObject();
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    if (member->first == key) return &member->second;
  }
  return nullptr;
}

}  // namespace orvex::json
