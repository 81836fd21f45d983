// Routine schedule expressions: five blank-separated fields (minute, hour,
// day of month, month, day of week), each a comma list of "*", N or A-B
// items with an optional "/step", evaluated in UTC; and the per-routine
// jitter that places a routine at a fixed second inside its matching
// minutes.
//
// Pure functions; the parsed fields are views into the caller's text, so
// the text must outlive them. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "divida/records/orchestration/routine_records.h"

namespace orvex::divida {

inline constexpr std::size_t kMaxScheduleExpressionBytes = 256;
inline constexpr std::size_t kScheduleFieldCount = 5;
// A step must be at least this; the 8-bit number rule bounds it above.
inline constexpr std::uint32_t kMinScheduleStep = 1;

// The inclusive value range of one field.
struct ScheduleFieldRange {
  std::uint8_t minimum = 0;
  std::uint8_t maximum = 0;
};

// Indexes into ScheduleFields::fields and kScheduleFieldRanges.
enum ScheduleFieldIndex : std::size_t { kMinuteField, kHourField, kDayOfMonthField, kMonthField, kDayOfWeekField };

// Minute, hour, day of month, month (1 = January), day of week (0 = Sunday).
inline constexpr std::array<ScheduleFieldRange, kScheduleFieldCount> kScheduleFieldRanges{{
    {0, 59},
    {0, 23},
    {1, 31},
    {1, 12},
    {0, 6},
}};

// A valid expression, split into its five field texts in table order.
struct ScheduleFields {
  std::array<std::string_view, kScheduleFieldCount> fields;
};

// The five field views of a valid expression, or nothing when it is not
// 1..256 bytes, does not split into exactly five fields at blanks and tabs,
// or holds an invalid field.
std::optional<ScheduleFields> parseScheduleExpression(std::string_view expression);

// Whether `field` is a valid field for the inclusive range [minimum, maximum].
bool parseScheduleField(std::string_view field, std::uint8_t minimum, std::uint8_t maximum);

// Whether one item of `field` (a field that parseScheduleField accepts for a
// range starting at `minimum`) matches `value`: N matches itself, A-B its
// span, "*" every value from `minimum` up, each with an optional step
// counted from the item's low end. Items are read from the text on every
// call.
bool scheduleFieldMatches(std::string_view field, std::uint8_t minimum, unsigned value);

// Hashed in front of the key and the expression when computing the jitter.
inline constexpr std::string_view kRoutineScheduleJitterDomain = "divida-routine-schedule-jitter-v1";

// The routine's fixed offset in seconds inside a matching minute, 0 up to
// the schedule's deterministicJitterSeconds (the maximum), derived from the
// key (a routine attachment id) and the expression. 0 when the maximum is 0.
std::uint32_t routineScheduleJitter(const RoutineSchedule& schedule, std::string_view key);

}  // namespace orvex::divida
