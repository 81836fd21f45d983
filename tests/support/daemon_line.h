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
// A request that got no answer reads as a Line too, with `unanswered`
// saying why; it is never an answer.
struct Line {
  std::string text;
  json::Value value;
  Clock::time_point at{};  // when the read that completed it returned
  // Why no answer was read (the daemon's end and its standard error), for
  // the Line a client's call returns when none came; empty for a line read.
  std::string unanswered = {};

  bool isResponse() const { return value.find("id") != nullptr; }
  // The id of a response; 0 for a notification.
  std::uint64_t id() const;
  // The method of a notification; empty for a response.
  std::string method() const { return textOf(&value, "method"); }
  const json::Value* params() const { return value.find("params"); }
  const json::Value* result() const { return value.find("result"); }
  // "ok" for a result, the error_code of an error answer; for anything
  // else, above all a request never answered, a text that says what came
  // instead, so that an assertion expecting any code fails showing why.
  std::string errorCode() const;
};

}  // namespace orvex::e2e
