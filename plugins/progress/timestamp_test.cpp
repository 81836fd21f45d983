/*
 * Checks both parseTimestamp overloads against instants that utc builds directly from calendar
 * fields, so no expected value passes through the parser. One table lists texts that must parse,
 * another lists texts that must be refused, and the last cases check the JSON type test.
 */
#include "plugins/progress/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orvex::progress {
namespace {

Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  using namespace std::chrono;
  return Date(sys_days(year_month_day{year(y), month(mo), day(d)})) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

TEST(Timestamp, AcceptsInternetDateTimesWithOrWithoutFractions) {
  struct Case {
    const char* text;
    Date at;
  };
  // The cases cover a fraction cut after nine digits, offsets of both signs that cross a day or
  // year boundary, and a leap day.
  const Case cases[] = {
      {"2025-01-01T00:00:00Z", utc(2025, 1, 1, 0, 0, 0)},
      {"2025-01-01T00:00:00.5Z", utc(2025, 1, 1, 0, 0, 0, 500'000'000)},
      {"2025-01-01T00:00:00.123456789123Z", utc(2025, 1, 1, 0, 0, 0, 123'456'789)},
      {"2025-01-01T02:30:00+02:30", utc(2025, 1, 1, 0, 0, 0)},
      {"2024-12-31T22:00:00.000001-02:00", utc(2025, 1, 1, 0, 0, 0, 1'000)},
      {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59)},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTimestamp(c.text), c.at) << c.text;
}

TEST(Timestamp, RefusesEverythingElse) {
  // Each text breaks one rule: a missing part, lower case, no zone, an empty fraction, an offset
  // without a colon, a field out of range, a trailing blank, a non-ASCII first character or a
  // one-digit month.
  for (const char* text : {"", "2025-01-01", "1735689600", "2025-01-01 00:00:00Z", "2025-01-01t00:00:00Z",
                           "2025-01-01T00:00:00z", "2025-01-01T00:00:00", "2025-01-01T00:00:00.Z",
                           "2025-01-01T00:00:00+0200", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                           "2025-01-01T24:00:00Z", "2025-01-01T00:60:00Z", "2025-01-01T00:00:61Z",
                           "2025-01-01T00:00:00+24:00", "2025-01-01T00:00:00Z ", "\u0662025-01-01T00:00:00Z",
                           "2025-1-01T00:00:00Z"}) {
    EXPECT_FALSE(parseTimestamp(std::string_view(text))) << text;
  }
  const json::Value number = json::Value::integer(1735689600);
  EXPECT_FALSE(parseTimestamp(&number));
  // The cast selects the JSON overload for the null pointer.
  EXPECT_FALSE(parseTimestamp(static_cast<const json::Value*>(nullptr)));
  const json::Value text = json::Value::string("2025-01-01T00:00:00Z");
  EXPECT_EQ(parseTimestamp(&text), utc(2025, 1, 1, 0, 0, 0));
}

}  // namespace
}  // namespace orvex::progress
