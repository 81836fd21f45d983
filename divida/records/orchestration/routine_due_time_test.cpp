/*
 * Tests the three entry points of the due-time header against answers computed independently of
 * the calendar under test. Instants are built with the C library's timegm through utc(), so a
 * calendar fault in the code under test cannot also shape the expected values.
 * scheduleMatchesMinute and nextRoutineDueAt are each driven by a table of cases, where each case
 * carries its own explanation that is printed on failure. nextRoutineDueAt is also compared, over
 * pseudo-random instants and jitter maxima, with the minute-by-minute reference scan from the
 * testing helper. formatScheduleSourceKey is checked against literal strings, including the most
 * negative 64-bit value.
 */
#include "divida/records/orchestration/routine_due_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "divida/records/orchestration/testing/minute_scan.h"

namespace orvex::divida {
namespace {

// Milliseconds in a minute and in a UTC day, matching the header's kMsPerMinute and the day length
// the scan steps by.
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 86'400'000;
// The top of the 64-bit range, where the scan's minute cursor runs out before the horizon does.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kKey = "11111111-2222-4333-8444-555555555555";
// Its jitter for "*/15 * * * *" with maximum 59 is 45 s (the rule, worked
// out independently).
constexpr std::string_view kKeyWithJitter45 = "00000000-0000-4000-8000-000000000148";

// A UTC instant in ms by the C library's calendar, not the one under test.
std::int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
  // Value-initialised so that every field not set below, such as tm_isdst, starts at zero.
  std::tm t{};
  // struct tm counts years from 1900 and months from 0, so 2025-01 is stored as 125 and 0.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm yields whole seconds since the epoch. Adding ms after the multiplication lets a case
  // name any millisecond, and utc(1970, 1, 1) - 1 gives -1.
  return static_cast<std::int64_t>(::timegm(&t)) * 1000 + ms;
}

// Parses the expression and then matches it. An expression that fails to parse is reported as its
// own test failure, not just as a false match.
bool matches(const std::string& expression, std::int64_t at) {
  const std::optional<ScheduleFields> fields = parseScheduleExpression(expression);
  EXPECT_TRUE(fields.has_value()) << expression;
  return fields && scheduleMatchesMinute(*fields, at);
}

// One row of the matching table: the expression, the instant, the expected answer and the reason,
// which is printed with any mismatch.
struct MatchCase {
  std::string expression;
  std::int64_t at;
  bool expected;
  std::string why;
};

TEST(ScheduleMatchesMinute, ByTheFieldsOfTheUtcMinute) {
  const std::vector<MatchCase> cases = {
      // Both day fields when the day of month is "*".
      {"0 9 * * 1-5", utc(2025, 1, 6, 9, 0), true, "Monday 09:00"},
      {"0 9 * * 1-5", utc(2025, 1, 10, 9, 0, 59, 999), true, "Friday, the last millisecond of the minute"},
      {"0 9 * * 1-5", utc(2025, 1, 4, 9, 0), false, "Saturday"},
      {"0 9 * * 1-5", utc(2025, 1, 6, 9, 1), false, "minute 1"},
      {"0 9 * * 1-5", utc(2025, 1, 6, 10, 0), false, "hour 10"},
      // Either day field when neither is "*".
      {"0 0 1 * 1", utc(2025, 2, 1), true, "the 1st, a Saturday"},
      {"0 0 1 * 1", utc(2025, 1, 6), true, "a Monday, the 6th"},
      {"0 0 1 * 1", utc(2025, 1, 7), false, "neither"},
      {"0 0 */2 * 1", utc(2025, 1, 3), true, "odd day: */2 is not *"},
      {"0 0 */2 * 1", utc(2025, 1, 4), false, "even Saturday"},
      {"0 0 */2 * 1", utc(2025, 1, 6), true, "even Monday"},
      {"0 0 *,3 * 1", utc(2025, 1, 4), true, "*,3 is not *: every day matches"},
      {"0 0 30 2 1", utc(2025, 2, 3), true, "a Monday in February"},
      {"0 0 30 2 1", utc(2025, 3, 3), false, "a Monday in March"},
      {"0 0 * * *", utc(2025, 3, 3), true, "both *"},
      // Steps count from the item's low end; "*" starts at the field's minimum.
      {"*/15 * * * *", utc(2025, 1, 1, 0, 45), true, "minute 45"},
      {"*/15 * * * *", utc(2025, 1, 1, 0, 50), false, "minute 50"},
      {"0 0 */10 * *", utc(2025, 1, 31), true, "day 31"},
      {"0 0 */10 * *", utc(2025, 1, 30), false, "day 30"},
      {"0 0 1 */3 *", utc(2025, 10, 1), true, "October"},
      {"0 0 1 */3 *", utc(2025, 11, 1), false, "November"},
      {"8-18/5 * * * *", utc(2025, 1, 1, 0, 13), true, "13 of 8-18/5"},
      {"8-18/5 * * * *", utc(2025, 1, 1, 0, 14), false, "14 of 8-18/5"},
      {"*/100 * * * *", utc(2025, 1, 1, 7, 0), true, "a step longer than the field"},
      {"1_5 * * * *", utc(2025, 1, 1, 7, 15), true, "underscore ignored"},
      // The calendar.
      {"0 0 29 2 *", utc(2024, 2, 29), true, "2024 is a leap year"},
      {"0 0 29 2 *", utc(2000, 2, 29), true, "2000 is a leap year"},
      {"0 0 29 2 *", utc(2400, 2, 29), true, "2400 is a leap year"},
      {"0 0 1 3 *", utc(2100, 2, 28) + kDay, true, "2100 is not: the day after Feb 28 is March 1"},
      {"* * * * 4", 0, true, "1970-01-01 was a Thursday"},
      {"59 23 31 12 *", utc(1970, 1, 1) - 1, false, "a negative instant never matches"},
      {"* * * * *", -kMinute, false, "a negative instant never matches"},
      {"0 0 1 1 *", utc(10000, 1, 1), true, "past year 9999"},
      // Evaluated in UTC: the days clocks change in US and EU zones are
      // ordinary days, with no gap and no repeated hour.
      {"30 2 * * *", utc(2026, 3, 8, 2, 30), true, "US spring-forward day"},
      {"30 1 * * *", utc(2026, 11, 1, 1, 30), true, "US fall-back day"},
      {"30 1 * * 0", utc(2026, 3, 29, 1, 30), true, "EU spring-forward Sunday"},
      {"30 0 * * 0", utc(2026, 10, 25, 0, 30), true, "EU fall-back Sunday"},
  };
  // Every case is checked even after one fails, and each message names its expression and reason.
  for (const MatchCase& c : cases) EXPECT_EQ(matches(c.expression, c.at), c.expected) << c.expression << ": " << c.why;
}

// Builds a RoutineSchedule in member order (expression, zone, jitter maximum). The defaults,
// jitter 0 and zone "UTC", pass the argument checks, so a case only overrides the field it is
// about.
RoutineSchedule schedule(std::string expression, std::uint32_t jitter = 0, std::string zone = "UTC") {
  return {std::move(expression), std::move(zone), jitter};
}

// One row of the due-time table. expected is a whole Result, so a row may expect a time or a
// specific error.
struct DueCase {
  std::string why;
  RoutineSchedule schedule;
  std::string_view key;
  std::int64_t after;
  Result<std::int64_t> expected;
};

TEST(NextRoutineDueAt, FirstJitteredMatchingMinuteStrictlyAfter) {
  // The scan tests minutes 1 to horizon - 1 after the held minute when the jitter is 0 and after
  // sits on a minute start. Starting here, the last tested minute is therefore 2104-02-29 00:00.
  // Starting one minute earlier, that day falls just outside the scan, giving HorizonExceeded.
  const std::int64_t horizonEnd = utc(2104, 2, 29) - (kRoutineScheduleHorizonMinutes - 1) * kMinute;
  // Trace for "no room after the held minute": after = kMax leaves less than a minute above its
  // minute start, so lastFitting is 0. The first tested minute, 1, then exceeds it, and because 0
  // is below the horizon the error is Overflow, not HorizonExceeded.
  const std::vector<DueCase> cases = {
      {"the next quarter", schedule("*/15 * * * *"), kKey, utc(2025, 1, 1, 10, 7), utc(2025, 1, 1, 10, 15)},
      {"strictly later", schedule("*/15 * * * *"), kKey, utc(2025, 1, 1, 10, 15), utc(2025, 1, 1, 10, 30)},
      {"inside a matching minute", schedule("*/15 * * * *"), kKey, utc(2025, 1, 1, 10, 15, 0, 1),
       utc(2025, 1, 1, 10, 30)},
      {"the held minute while its jitter is ahead", schedule("*/15 * * * *", 59), kKeyWithJitter45,
       utc(2025, 1, 1, 10, 15, 30), utc(2025, 1, 1, 10, 15, 45)},
      {"the next minute once the jitter is past", schedule("*/15 * * * *", 59), kKeyWithJitter45,
       utc(2025, 1, 1, 10, 15, 50), utc(2025, 1, 1, 10, 30, 45)},
      {"exactly at the jittered time", schedule("*/15 * * * *", 59), kKeyWithJitter45,
       utc(2025, 1, 1, 10, 15, 45), utc(2025, 1, 1, 10, 30, 45)},
      {"jittered from the epoch", schedule("*/15 * * * *", 59), kKeyWithJitter45, 0, 45'000},
      {"into the next year", schedule("0 9 * * 1-5"), kKey, utc(2025, 12, 31, 9, 0), utc(2026, 1, 1, 9, 0)},
      {"over a weekend", schedule("0 9 * * 1-5"), kKey, utc(2025, 1, 3, 9, 0), utc(2025, 1, 6, 9, 0)},
      {"later hour on the same day", schedule("5 7,19 * * *"), kKey, utc(2025, 1, 3, 7, 6), utc(2025, 1, 3, 19, 5)},
      {"next Monday of February", schedule("0 0 30 2 1"), kKey, utc(2025, 1, 1), utc(2025, 2, 3)},
      {"leap day", schedule("0 0 29 2 *"), kKey, utc(2023, 6, 1), utc(2024, 2, 29)},
      {"leap day past 2100", schedule("0 0 29 2 *"), kKey, utc(2099, 3, 1), utc(2104, 2, 29)},
      {"the last minute of the horizon", schedule("0 0 29 2 *"), kKey, horizonEnd, utc(2104, 2, 29)},
      {"one minute past the horizon", schedule("0 0 29 2 *"), kKey, horizonEnd - kMinute,
       fail(Error::RoutineScheduleHorizonExceeded)},
      {"the 8 years from 2096", schedule("0 0 29 2 *"), kKey, utc(2096, 3, 1),
       fail(Error::RoutineScheduleHorizonExceeded)},
      {"never matches", schedule("0 0 30 2 *"), kKey, utc(2025, 1, 1), fail(Error::RoutineScheduleHorizonExceeded)},
      {"never matches, every month tried", schedule("0 0 31 2,4,6,9,11 *"), kKey, 0,
       fail(Error::RoutineScheduleHorizonExceeded)},
      // At the top of the 64-bit range the cursor overflows before the horizon.
      {"no room after the held minute", schedule("* * * * *"), kKey, kMax, fail(Error::RoutineScheduleOverflow)},
      {"never matches near the top", schedule("0 0 30 2 *"), kKey, kMax - 1000 * kMinute,
       fail(Error::RoutineScheduleOverflow)},
      {"matches near the top", schedule("* * * * *"), kKey, kMax - 1000 * kMinute,
       (kMax - 1000 * kMinute) - (kMax - 1000 * kMinute) % kMinute + kMinute},
      // Argument checks.
      {"negative after", schedule("* * * * *"), kKey, -1, fail(Error::InvalidRoutineSchedule)},
      {"lower-case zone", schedule("* * * * *", 0, "utc"), kKey, 0, fail(Error::InvalidRoutineSchedule)},
      {"zone alias", schedule("* * * * *", 0, "Etc/UTC"), kKey, 0, fail(Error::InvalidRoutineSchedule)},
      {"trailing blank", schedule("* * * * *", 0, "UTC "), kKey, 0, fail(Error::InvalidRoutineSchedule)},
      {"a zone with clock changes", schedule("* * * * *", 0, "Europe/Berlin"), kKey, 0,
       fail(Error::InvalidRoutineSchedule)},
      {"jitter maximum 60", schedule("* * * * *", 60), kKey, 0, fail(Error::InvalidRoutineSchedule)},
      {"invalid expression", schedule("60 * * * *"), kKey, 0, fail(Error::InvalidRoutineSchedule)},
  };
  for (const DueCase& c : cases) {
    // Compares the whole Result, so a wrong error kind fails just as a wrong time does.
    EXPECT_EQ(nextRoutineDueAt(c.schedule, c.key, c.after), c.expected) << c.why;
  }
}

// Held to the minute-by-minute scan that defines the answer, on schedules
// that match within days so that the scan stays short.
TEST(NextRoutineDueAt, AgreesWithTheMinuteScan) {
  // These expressions cover both day-field rules, steps, ranges, lists and a leap-day schedule.
  // Each one matches within days, so the reference scan stays short.
  const std::vector<std::string> expressions = {
      "* * * * *",      "*/15 * * * *",   "0 9 * * 1-5",       "0 0 1 * 1",        "0 0 */2 * 1",
      "59 23 31 * *",   "30 2 * 2 0",     "0,30 */6 1-7 * 5", "17 3 15 */4 *",    "5-10/2 22-23 * * 6",
      "0 12 * 1,7 *",   "45 * 29 2 *",
  };
  // Two keys, so both the zero-jitter answers and a known 45-second jitter pass through the
  // comparison.
  const std::vector<std::string_view> keys = {kKey, kKeyWithJitter45};
  std::uint64_t seed = 12345;
  // A 64-bit linear congruential step from a fixed seed, so every run draws the same instants. The
  // shift drops the low 11 bits.
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 11;
  };
  for (const std::string& expression : expressions) {
    // Six rounds per expression. round % 2 alternates the keys, giving three rounds with each key.
    for (int round = 0; round < 6; ++round) {
      // Instants between 2023 and 2029, at any millisecond.
      const std::int64_t after = utc(2023, 1, 1) + static_cast<std::int64_t>(next() % (6 * 365 * kDay));
      // Jitter maxima are drawn from 0 to 59, all below the limit of 60, so the argument checks
      // never reject a drawn schedule.
      const RoutineSchedule s = schedule(expression, static_cast<std::uint32_t>(next() % 60));
      const std::string_view key = keys[round % keys.size()];
      // Compares the whole Result with the reference scan, including any error.
      EXPECT_EQ(nextRoutineDueAt(s, key, after), testing::scanMinutes(s, key, after))
          << expression << " after " << after;
    }
  }
}

TEST(FormatScheduleSourceKey, DecimalMillisecondsAfterThePrefix) {
  EXPECT_EQ(formatScheduleSourceKey(0), "schedule:0");
  EXPECT_EQ(formatScheduleSourceKey(1735689600000), "schedule:1735689600000");
  // Negative times are formatted with their minus sign, the same as std::to_string gives.
  EXPECT_EQ(formatScheduleSourceKey(-5), "schedule:-5");
  // The most negative 64-bit value has the longest decimal form, so this key is the widest the
  // function can produce: 9 prefix characters plus 20.
  const std::string widest = formatScheduleSourceKey(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(widest, "schedule:-9223372036854775808");
  // The widest key is 29 characters, checked against a bound of 64.
  EXPECT_LE(widest.size(), 64u);
}

}  // namespace
}  // namespace orvex::divida
