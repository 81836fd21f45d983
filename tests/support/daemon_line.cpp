/*
 * Lenient accessors over parsed daemon lines: each look-up checks that a member exists with the
 * expected JSON kind, and otherwise yields an empty string, false, a shared empty array or null.
 * Line uses them to derive a response id and an error code that also explains absent or non-JSON
 * answers. pushedChange walks params.event.changes of a push frame.
 */
#include "tests/support/daemon_line.h"

#include <charconv>

namespace orvex::e2e {
namespace {

// Shared guard for every look-up: a null object, an absent key and a member of another kind all
// yield null.
const json::Value* member(const json::Value* object, std::string_view key, json::Value::Kind kind) {
  if (object == nullptr) return nullptr;
  const json::Value* v = object->find(key);
  return v != nullptr && v->kind() == kind ? v : nullptr;
}

}  // namespace

std::string textOf(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key, json::Value::Kind::String);
  return v != nullptr ? v->asString() : "";
}

std::string numberOf(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key, json::Value::Kind::Number);
  // Gives the number as its text was written, so a caller can compare it as text or parse it at
  // the width it needs.
  return v != nullptr ? v->numberText() : "";
}

bool flagOf(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key, json::Value::Kind::Bool);
  return v != nullptr && v->asBool();
}

const json::Array& arrayOf(const json::Value* object, std::string_view key) {
  // The static empty array lets the function return a reference even when nothing matches.
  static const json::Array kEmpty;
  const json::Value* v = member(object, key, json::Value::Kind::Array);
  return v != nullptr ? v->asArray() : kEmpty;
}

const json::Value* withField(const json::Array& array, std::string_view key, std::string_view value) {
  for (const json::Value& v : array) {
    // An element without the key reads as "" and so matches only an empty `value`.
    if (textOf(&v, key) == value) return &v;
  }
  return nullptr;
}

std::uint64_t Line::id() const {
  const std::string digits = numberOf(&value, "id");
  std::uint64_t id = 0;
  // from_chars leaves id at 0 when the text does not start with a digit, as for an absent id;
  // parsing stops at the first non-digit.
  std::from_chars(digits.data(), digits.data() + digits.size(), id);
  return id;
}

std::string Line::errorCode() const {
  // Checked in this order, so a result means "ok" even beside an error member, and an error
  // without data.error_code gives an empty code.
  if (value.find("result") != nullptr) return "ok";
  if (const json::Value* error = value.find("error")) return textOf(error->find("data"), "error_code");
  if (!unanswered.empty()) return "no answer: " + unanswered;
  return text.empty() ? "no answer was read" : "not an answer: " + text;
}

bool isFinalRunState(std::string_view state) {
  for (std::string_view t : {"succeeded", "failed", "cancelled", "interrupted", "timed_out", "rejected", "lost"}) {
    if (state == t) return true;
  }
  return false;
}

const json::Value* pushedChange(const json::Value& frame, std::string_view change) {
  const json::Value* params = frame.find("params");
  const json::Value* event = params ? params->find("event") : nullptr;
  const json::Value* changes = event ? event->find("changes") : nullptr;
  if (changes == nullptr || changes->kind() != json::Value::Kind::Array) return nullptr;
  for (const json::Value& c : changes->asArray()) {
    // Returns the member of the first change object that has one named `change`, e.g. the inner
    // object of {"run_upsert":{...}} for "run_upsert".
    if (const json::Value* v = c.find(change)) return v;
  }
  return nullptr;
}

}  // namespace orvex::e2e
