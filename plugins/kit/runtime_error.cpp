/*
 * Builds the kit's runtime errors and failure values. Each named constructor sets the kind and
 * that kind's fields, and description turns the kind into text. The PluginFailure factories wrap
 * such texts and leave userFacing empty, except withMessage.
 */
#include "plugins/kit/runtime_error.h"

#include <cstring>
#include <utility>

namespace orvex::plugins {

OrvexPluginRuntimeError OrvexPluginRuntimeError::invalidCapacity(std::string field,
                                                                 std::int64_t value,
                                                                 std::int64_t minimum,
                                                                 std::int64_t maximum) {
  OrvexPluginRuntimeError e;
  // Fields of the other kinds stay zero or empty, so defaulted equality between two errors of this
  // kind differs only in their own values.
  e.kind = Kind::InvalidCapacity;
  e.field = std::move(field);
  e.value = value;
  e.minimum = minimum;
  e.maximum = maximum;
  return e;
}

OrvexPluginRuntimeError OrvexPluginRuntimeError::inputLineTooLarge(std::int64_t limit) {
  OrvexPluginRuntimeError e;
  e.kind = Kind::InputLineTooLarge;
  e.limit = limit;
  return e;
}

OrvexPluginRuntimeError OrvexPluginRuntimeError::malformedJSON() {
  OrvexPluginRuntimeError e;
  e.kind = Kind::MalformedJSON;
  return e;
}

OrvexPluginRuntimeError OrvexPluginRuntimeError::malformedRequest() {
  OrvexPluginRuntimeError e;
  e.kind = Kind::MalformedRequest;
  return e;
}

std::string OrvexPluginRuntimeError::description() const {
  switch (kind) {
    case Kind::InvalidCapacity:
      // For example, field "size" with value 0, minimum 1 and maximum 10 gives "size must be
      // between 1 and 10 (was 0)".
      return field + " must be between " + std::to_string(minimum) + " and " +
             std::to_string(maximum) + " (was " + std::to_string(value) + ")";
    case Kind::InputLineTooLarge:
      return "Plugin request exceeded the " + std::to_string(limit) + "-byte line limit.";
    case Kind::MalformedJSON:
      return "Plugin response was not serializable JSON.";
    case Kind::MalformedRequest:
      return "Plugin received a malformed request line.";
  }
  // Reached only for a kind value outside the four named ones.
  return {};
}

PluginFailure PluginFailure::fromRuntime(const OrvexPluginRuntimeError& error) {
  return PluginFailure{std::nullopt, error.description()};
}

PluginFailure PluginFailure::fromJson(json::JsonError error) {
  return PluginFailure{std::nullopt, std::string(json::jsonErrorName(error))};
}

PluginFailure PluginFailure::fromErrno(int error) {
  return PluginFailure{std::nullopt, std::strerror(error)};
}

PluginFailure PluginFailure::withMessage(std::string message) {
  PluginFailure f;
  // The description is copied before the message is moved into userFacing; in the other order it
  // would read a moved-from string.
  f.description = message;
  f.userFacing = std::move(message);
  return f;
}

}  // namespace orvex::plugins
