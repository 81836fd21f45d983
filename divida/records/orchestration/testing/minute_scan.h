// The next due time as it is defined: every minute of the horizon in turn,
// from the one holding `after`, the first that matches and whose jittered
// time lies after `after`. The reference nextRoutineDueAt's search is held
// to by the tests and timed against by the benchmark; it ignores the 64-bit
// edge (no overflow check) and takes a valid schedule.
//
// Test and benchmark support; pure, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "divida/records/orchestration/routine_due_time.h"

namespace orvex::divida::testing {

inline Result<std::int64_t> scanMinutes(const RoutineSchedule& s, std::string_view key, std::int64_t after) {
  const ScheduleFields fields = *parseScheduleExpression(s.expression);
  const std::int64_t jitter = std::int64_t{routineScheduleJitter(s, key)} * 1000;
  std::int64_t m = after - after % kMsPerMinute;
  for (std::int64_t i = 0; i < kRoutineScheduleHorizonMinutes; ++i, m += kMsPerMinute) {
    if (scheduleMatchesMinute(fields, m) && m + jitter > after) return m + jitter;
  }
  return fail(Error::RoutineScheduleHorizonExceeded);
}

}  // namespace orvex::divida::testing
