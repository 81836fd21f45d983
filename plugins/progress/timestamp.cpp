/*
 * Parses RFC 3339 date-times left to right with two helpers that shorten the string_view only on
 * success: fixed-width ASCII digit fields and single literal characters. Clock and calendar ranges
 * are checked only once the whole text is consumed, and the zone offset is subtracted so every
 * result is in UTC. The JSON overload only unwraps a string.
 */
#include "plugins/progress/timestamp.h"

#include <chrono>

namespace orvex::progress {

namespace {

// Reads exactly `count` ASCII digits.
bool digits(std::string_view& rest, std::size_t count, int& value) {
  // Widths are fixed, so "2025-1-01" fails at the month, because "1-" is not two digits.
  if (rest.size() < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = rest[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  rest.remove_prefix(count);
  return true;
}

bool literal(std::string_view& rest, char c) {
  if (rest.empty() || rest.front() != c) return false;
  rest.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<Date> parseTimestamp(std::string_view text) {
  using namespace std::chrono;
  std::string_view rest = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(rest, 4, year) || !literal(rest, '-') || !digits(rest, 2, month) || !literal(rest, '-') ||
      !digits(rest, 2, day) || !literal(rest, 'T') || !digits(rest, 2, hour) || !literal(rest, ':') ||
      !digits(rest, 2, minute) || !literal(rest, ':') || !digits(rest, 2, second)) {
    return std::nullopt;
  }
  std::int64_t fraction = 0;  // nanoseconds; digits past the ninth are dropped
  if (literal(rest, '.')) {
    std::size_t count = 0;
    // Each digit is weighted by scale, which starts at a tenth of a second in nanoseconds and
    // reaches 0 after the ninth digit, so later digits add nothing; ".250" gives 200,000,000 +
    // 50,000,000 = 250,000,000.
    std::int64_t scale = 100'000'000;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      fraction += (rest.front() - '0') * scale;
      scale /= 10;
      rest.remove_prefix(1);
      ++count;
    }
    // A dot with no digit after it is refused.
    if (count == 0) return std::nullopt;
  }
  int offsetMinutes = 0;
  // Without "Z" an offset "+HH:MM" or "-HH:MM" must follow; "+0200" fails at the missing colon.
  if (!literal(rest, 'Z')) {
    if (rest.empty() || (rest.front() != '+' && rest.front() != '-')) return std::nullopt;
    const int sign = rest.front() == '-' ? -1 : 1;
    rest.remove_prefix(1);
    int offsetHour = 0, offsetMinute = 0;
    if (!digits(rest, 2, offsetHour) || !literal(rest, ':') || !digits(rest, 2, offsetMinute) || offsetHour > 23 ||
        offsetMinute > 59) {
      return std::nullopt;
    }
    offsetMinutes = sign * (offsetHour * 60 + offsetMinute);
  }
  // Any trailing character, even a blank, refuses the text, and so does a second of 60.
  if (!rest.empty() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects month 13 and days the month lacks, such as 29 February 2025.
  if (!date.ok()) return std::nullopt;
  // "02:30:00+02:30" gives offsetMinutes 150, and 2h30m minus 150m is 00:00 UTC.
  return Date(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(fraction) -
         minutes(offsetMinutes);
}

std::optional<Date> parseTimestamp(const json::Value* value) {
  if (value == nullptr || value->kind() != json::Value::Kind::String) return std::nullopt;
  return parseTimestamp(value->asString());
}

}  // namespace orvex::progress
