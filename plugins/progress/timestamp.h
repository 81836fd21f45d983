// Timestamps of the pipeline files: RFC 3339 internet date-times,
// "2025-01-01T12:30:00Z" or "2025-01-01T14:30:00.250+02:00", with or without
// fractional seconds. Anything else (a date alone, an epoch number, a lower
// case "t" or "z", a field out of range) is no timestamp. Fractions are kept
// to the nanosecond, so events a moment apart never compare equal. Pure.
#pragma once

#include <optional>
#include <string_view>

#include "common/json/value.h"
#include "plugins/progress/values.h"

namespace orvex::progress {

std::optional<Date> parseTimestamp(std::string_view text);

// A JSON value is a timestamp only when it is a string holding one.
std::optional<Date> parseTimestamp(const json::Value* value);

}  // namespace orvex::progress
