// The kit's runtime errors and the failure value every plug-in action
// returns. A runtime error carries only a plain description: the entry
// routines report it with the plug-in's generic failure text, so nothing of a
// request or a queue file reaches standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json_error.h"

namespace orvex::plugins {

struct OrvexPluginRuntimeError {
  enum class Kind { InvalidCapacity, InputLineTooLarge, MalformedJSON, MalformedRequest };
  Kind kind = Kind::MalformedRequest;
  std::string field;            // InvalidCapacity
  std::int64_t value = 0;       // InvalidCapacity
  std::int64_t minimum = 0;     // InvalidCapacity
  std::int64_t maximum = 0;     // InvalidCapacity
  std::int64_t limit = 0;       // InputLineTooLarge

  static OrvexPluginRuntimeError invalidCapacity(std::string field, std::int64_t value,
                                                 std::int64_t minimum, std::int64_t maximum);
  static OrvexPluginRuntimeError inputLineTooLarge(std::int64_t limit);
  static OrvexPluginRuntimeError malformedJSON();
  static OrvexPluginRuntimeError malformedRequest();

  std::string description() const;
  bool operator==(const OrvexPluginRuntimeError&) const = default;
};

// Why a plug-in action failed. `userFacing` is set only for errors whose
// type carries a text meant for the user (usage errors, a plug-in's own error
// enumeration); every other failure is reported with the generic text.
struct PluginFailure {
  std::optional<std::string> userFacing;
  std::string description;

  static PluginFailure fromRuntime(const OrvexPluginRuntimeError& error);
  static PluginFailure fromJson(json::JsonError error);
  static PluginFailure fromErrno(int error);
  static PluginFailure withMessage(std::string message);  // user-facing
};

}  // namespace orvex::plugins
