// What a client reads from orvex-divida: one line, parsed, and the lenient
// look-ups that read members of it (an absent member or one of another kind
// reads as empty, so a test compares values instead of checking shapes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "tests/support/piped_child.h"

namespace orvex::e2e {

// The member `key` of `object` as text, number text, flag or array; empty
// (false) when `object` is null or the member is absent or of another kind.
std::string textOf(const json::Value* object, std::string_view key);
std::string numberOf(const json::Value* object, std::string_view key);
bool flagOf(const json::Value* object, std::string_view key);
const json::Array& arrayOf(const json::Value* object, std::string_view key);
// The first element of `array` whose `key` is the text `value`, or null.
const json::Value* withField(const json::Array& array, std::string_view key, std::string_view value);

// A run state from which a run never moves again.
bool isFinalRunState(std::string_view state);
// The first change of kind `change` (such as "run_upsert") that an
// events/push frame carries, or null.
const json::Value* pushedChange(const json::Value& frame, std::string_view change);

// One line the daemon wrote; its value is null when the line is not JSON.
struct Line {
  std::string text;
  json::Value value;
  Clock::time_point at{};  // when the read that completed it returned

  bool isResponse() const { return value.find("id") != nullptr; }
  // The id of a response; 0 for a notification.
  std::uint64_t id() const;
  // The method of a notification; empty for a response.
  std::string method() const { return textOf(&value, "method"); }
  const json::Value* params() const { return value.find("params"); }
  const json::Value* result() const { return value.find("result"); }
  // The error_code of an error answer, "ok" for a result.
  std::string errorCode() const;
};

}  // namespace orvex::e2e
