#include "divida/records/orchestration/routine_due_time.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>

#include "common/civil_calendar.h"
#include "divida/records/orchestration/routine_attachment_validation.h"

namespace orvex::divida {
namespace {

constexpr std::int64_t kMsPerSecond = 1000;
constexpr unsigned kMinutesPerHour = 60;
constexpr unsigned kHoursPerDay = 24;
constexpr std::int64_t kMaxInstant = std::numeric_limits<std::int64_t>::max();
static_assert(kScheduleFieldRanges[kMinuteField].maximum < kNoScheduleValue);

// Of the two day fields, both must match when either is written exactly
// "*"; otherwise one is enough ("*/2" and "*,3" are not "*").
bool dayFieldsBothRequired(const ScheduleFields& f) {
  return f.fields[kDayOfMonthField] == "*" || f.fields[kDayOfWeekField] == "*";
}

bool daysMatch(const ScheduleFields& f, bool dayOfMonth, bool dayOfWeek) {
  return dayFieldsBothRequired(f) ? dayOfMonth && dayOfWeek : dayOfMonth || dayOfWeek;
}

bool fieldMatches(const ScheduleFields& f, ScheduleFieldIndex at, unsigned value) {
  return scheduleFieldMatches(f.fields[at], kScheduleFieldRanges[at].minimum, value);
}

// The first matching minute of a matching day at or after minute-of-day
// `from`, as a minute of the day, or nothing when the day has none left.
std::optional<unsigned> firstMinuteOfDay(const ScheduleMasks& m, unsigned from) {
  const unsigned fromHour = from / kMinutesPerHour;
  for (unsigned hour = m.firstFrom(kHourField, fromHour); hour < kHoursPerDay;
       hour = m.firstFrom(kHourField, hour + 1)) {
    const unsigned minute = m.firstFrom(kMinuteField, hour == fromHour ? from % kMinutesPerHour : 0);
    if (minute < kMinutesPerHour) return hour * kMinutesPerHour + minute;
  }
  return std::nullopt;
}

// The first matching minute start in [first, last] (both minute starts, not
// negative), stepping a month at a time through months that do not match
// and a day at a time through days that do not.
std::optional<std::int64_t> firstMatchingMinute(const ScheduleMasks& m, std::int64_t first,
                                                std::int64_t last) {
  std::int64_t day = first / kMsPerDay;
  auto fromMinute = static_cast<unsigned>(first % kMsPerDay / kMsPerMinute);
  const std::int64_t lastDay = last / kMsPerDay;
  while (day <= lastDay) {
    const CivilDate date = civilFromDays(day);
    if (!m.has(kMonthField, date.month)) {
      day = date.month == 12 ? daysFromCivil(date.year + 1, 1, 1) : daysFromCivil(date.year, date.month + 1, 1);
      fromMinute = 0;
      continue;
    }
    if (m.daysMatch(m.has(kDayOfMonthField, date.day), m.has(kDayOfWeekField, weekdayFromDays(day)))) {
      if (const std::optional<unsigned> minute = firstMinuteOfDay(m, fromMinute)) {
        const std::int64_t offset = std::int64_t{*minute} * kMsPerMinute;
        // Compared without forming a start past `last`, which may sit at
        // the top of the 64-bit range.
        if (day * kMsPerDay > last - offset) return std::nullopt;
        return day * kMsPerDay + offset;
      }
    }
    ++day;
    fromMinute = 0;
  }
  return std::nullopt;
}

}  // namespace

bool scheduleMatchesMinute(const ScheduleFields& f, std::int64_t atMs) {
  if (atMs < 0) return false;
  const std::int64_t day = atMs / kMsPerDay;
  const CivilDate date = civilFromDays(day);
  const auto second = static_cast<unsigned>(atMs / kMsPerSecond % (kMsPerDay / kMsPerSecond));
  const unsigned hour = second / 3600;
  const unsigned minute = second % 3600 / 60;
  if (!fieldMatches(f, kMinuteField, minute) || !fieldMatches(f, kHourField, hour) ||
      !fieldMatches(f, kMonthField, date.month)) {
    return false;
  }
  return daysMatch(f, fieldMatches(f, kDayOfMonthField, date.day),
                   fieldMatches(f, kDayOfWeekField, weekdayFromDays(day)));
}

ScheduleMasks::ScheduleMasks(const ScheduleFields& f) : bothDayFields_(dayFieldsBothRequired(f)) {
  for (std::size_t at = 0; at < kScheduleFieldCount; ++at) {
    const auto field = static_cast<ScheduleFieldIndex>(at);
    for (unsigned v = kScheduleFieldRanges[at].minimum; v <= kScheduleFieldRanges[at].maximum; ++v) {
      if (fieldMatches(f, field, v)) masks_[at] |= std::uint64_t{1} << v;
    }
  }
}

unsigned ScheduleMasks::firstFrom(ScheduleFieldIndex field, unsigned from) const {
  if (from >= kNoScheduleValue) return kNoScheduleValue;
  const std::uint64_t rest = masks_[field] >> from << from;
  return rest == 0 ? kNoScheduleValue : static_cast<unsigned>(std::countr_zero(rest));
}

bool ScheduleMasks::dayMatches(std::int64_t day) const {
  const CivilDate date = civilFromDays(day);
  return has(kMonthField, date.month) &&
         daysMatch(has(kDayOfMonthField, date.day), has(kDayOfWeekField, weekdayFromDays(day)));
}

Result<std::int64_t> nextRoutineDueAt(const RoutineSchedule& schedule, std::string_view key, std::int64_t afterMs) {
  if (afterMs < 0 || schedule.timeZoneIdentifier != kRoutineScheduleTimeZone ||
      schedule.deterministicJitterSeconds >= kRoutineJitterLimitSeconds) {
    return fail(Error::InvalidRoutineSchedule);
  }
  const std::optional<ScheduleFields> fields = parseScheduleExpression(schedule.expression);
  if (!fields) return fail(Error::InvalidRoutineSchedule);

  const std::int64_t start = afterMs - afterMs % kMsPerMinute;
  const std::int64_t jitterMs = std::int64_t{routineScheduleJitter(schedule, key)} * kMsPerSecond;
  // Minute i of the scan starts at start + i minutes. The scan tests
  // minutes 0 .. horizon - 1 and fails with an overflow as soon as the
  // minute after a failed one is past the 64-bit range, so it ends at the
  // first of the two bounds.
  const std::int64_t lastFitting = (kMaxInstant - start) / kMsPerMinute;
  const std::int64_t lastTested = std::min(lastFitting, kRoutineScheduleHorizonMinutes - 1);
  const auto exhausted = [&]() -> Result<std::int64_t> {
    return fail(lastFitting <= kRoutineScheduleHorizonMinutes - 1 ? Error::RoutineScheduleOverflow
                                                                   : Error::RoutineScheduleHorizonExceeded);
  };
  // The minute holding `after` counts only while its jittered time is still
  // ahead; every later minute's is.
  const std::int64_t firstTested = jitterMs > afterMs - start ? 0 : 1;
  if (firstTested > lastTested) return exhausted();

  const ScheduleMasks masks(*fields);
  const std::optional<std::int64_t> minute = firstMatchingMinute(
      masks, start + firstTested * kMsPerMinute, start + lastTested * kMsPerMinute);
  if (!minute) return exhausted();
  if (*minute > kMaxInstant - jitterMs) return fail(Error::RoutineScheduleOverflow);
  return *minute + jitterMs;
}

std::string formatScheduleSourceKey(std::int64_t scheduledAtMs) {
  return std::string(kScheduleSourceKeyPrefix) + std::to_string(scheduledAtMs);
}

}  // namespace orvex::divida
