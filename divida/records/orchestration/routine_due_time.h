// When a schedule routine is due: whether a UTC minute matches a parsed
// expression, the next due instant after a given one (the first matching
// minute, plus the routine's jitter, strictly later than it), and the text
// that names one scheduled occurrence.
//
// The next due instant is defined as a scan of at most kRoutineScheduleHorizonMinutes
// minutes from the minute that holds `after`; it is found by stepping over
// months, days, hours and minutes that cannot match instead, so a schedule
// that never matches costs at most one step per day of the horizon, and the
// answers (the horizon and the cursor's overflow included) are those of the
// scan.
//
// Pure functions over their arguments; no allocation except the source key
// text. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/orchestration/routine_records.h"
#include "divida/records/orchestration/routine_schedule.h"

namespace orvex::divida {

inline constexpr std::int64_t kMsPerMinute = 60'000;
// How many minutes, counted from the one holding `after` and including it,
// nextRoutineDueAt looks at before it gives up: 1,830 days.
inline constexpr std::int64_t kRoutineScheduleHorizonMinutes = 2'635'200;

// Whether the UTC minute holding `atMs` matches `fields`. A negative instant
// never matches. Minute, hour and month must match; of the two day fields,
// both must match when either is written exactly "*", else either may.
bool scheduleMatchesMinute(const ScheduleFields& fields, std::int64_t atMs);

// A mask's answer when no value at or above the asked one is set.
inline constexpr unsigned kNoScheduleValue = 64;

// Each field of a parsed expression as the set of the values it matches
// within its range, bit v for value v: read once instead of once per
// minute or day looked at. Holds no view into the expression.
class ScheduleMasks {
 public:
  explicit ScheduleMasks(const ScheduleFields& fields);

  bool has(ScheduleFieldIndex field, unsigned value) const { return ((masks_[field] >> value) & 1U) != 0; }
  // The least value of `field` at or above `from`, or kNoScheduleValue.
  unsigned firstFrom(ScheduleFieldIndex field, unsigned from) const;
  // Whether the day-of-month and day-of-week answers make a matching day.
  bool daysMatch(bool dayOfMonth, bool dayOfWeek) const {
    return bothDayFields_ ? dayOfMonth && dayOfWeek : dayOfMonth || dayOfWeek;
  }
  // Whether day `day` (since 1970-01-01) matches in month and day fields,
  // so that its minutes match exactly where minute and hour do.
  bool dayMatches(std::int64_t day) const;

 private:
  std::array<std::uint64_t, kScheduleFieldCount> masks_{};
  bool bothDayFields_ = false;
};

// The first instant strictly after `afterMs` that lies the routine's jitter
// (routineScheduleJitter of `schedule` and `key`) past the start of a
// matching minute, looking no further than the horizon. InvalidRoutineSchedule
// for a negative `afterMs`, a time zone other than exactly "UTC", a jitter
// maximum of 60 or more, or an invalid expression (checked in that order);
// RoutineScheduleOverflow when the minute cursor would pass the 64-bit range
// first; RoutineScheduleHorizonExceeded when no minute within the horizon
// matches.
Result<std::int64_t> nextRoutineDueAt(const RoutineSchedule& schedule, std::string_view key, std::int64_t afterMs);

inline constexpr std::string_view kScheduleSourceKeyPrefix = "schedule:";

// "schedule:" and the scheduled time in decimal milliseconds.
std::string formatScheduleSourceKey(std::int64_t scheduledAtMs);

}  // namespace orvex::divida
