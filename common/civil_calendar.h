// The proleptic Gregorian calendar counted in days from 1970-01-01 (day 0),
// over the whole 64-bit range of day numbers that millisecond instants can
// reach (std::chrono's year stops at 32,767). H. Hinnant's era arithmetic.
//
// Pure constexpr functions; thread-safe, allocation-free.
#pragma once

#include <cstdint>

namespace orvex {

inline constexpr std::int64_t kMsPerDay = 86'400'000;
// Days in a 400-year Gregorian cycle.
inline constexpr std::int64_t kDaysPerEra = 146'097;

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 = January
  unsigned day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// Divisible by 4 and not by 100, or divisible by 400.
constexpr bool isLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned daysInMonth(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a valid date.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kDaysPerEra + static_cast<std::int64_t>(doe) - 719468;
}

// The date of day `z` since 1970-01-01 (negative before it).
constexpr CivilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - (kDaysPerEra - 1)) / kDaysPerEra;
  const auto doe = static_cast<unsigned>(z - era * kDaysPerEra);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// 0 = Sunday; 1970-01-01 was a Thursday.
constexpr unsigned weekdayFromDays(std::int64_t z) {
  const std::int64_t r = (z + 4) % 7;
  return static_cast<unsigned>(r < 0 ? r + 7 : r);
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(civilFromDays(0) == CivilDate{1970, 1, 1});
static_assert(weekdayFromDays(0) == 4);

}  // namespace orvex
