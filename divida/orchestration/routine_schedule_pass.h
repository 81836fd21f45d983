// The schedule pass of the service tick: schedule routines fire without a
// client. Every tick walks the routine attachments; an enabled schedule
// routine without a deadline gets its first one (the first jittered
// matching instant after now), and one whose deadline has passed has every
// occurrence missed since then worked out and handed to the routine's
// catch-up, which fires what its policy allows and moves the deadline past
// now. There is no timer: a routine not yet due costs one comparison.
//
// The missed occurrences are counted a day at a time from the hour and
// minute lists of the schedule, and over 400-year calendar cycles (which
// repeat dates and weekdays exactly) once the span is longer than one, so
// the work never grows with the length of an outage: at most one cycle of
// day matches to count, fewer than one more for the remainder, and one more
// walking back to collect the newest occurrences (at most
// kMaxCatchUpOccurrences).
//
// One routine's data never stops the daemon: a routine the pass cannot take
// (a broken schedule, a missing state, a catch-up refused) is skipped for
// this pass and the others go on; only lost durability and running out of
// memory end it. A stored deadline that is not an instant of the schedule
// is moved to the next one at or after it. A routine at its limit of open
// firings, or whose workflow definition or attachment is at its limit of
// runs, is left due without a catch-up (a look-up, not a catch-up refused);
// the next tick tries again.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "divida/base/error.h"
#include "divida/orchestration/routine_catch_up.h"
#include "divida/records/orchestration/routine_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kRoutineDeadlineInitializedSummary = "routine schedule deadline initialized";
inline constexpr std::string_view kRoutineDeadlineMovedSummary = "routine schedule deadline moved onto the schedule";
inline constexpr std::string_view kScheduleCatchUpKeyKind = "routine-schedule-catch-up-v1";
// The key of a catch-up that goes on from where an earlier catch-up of the
// same window stopped for lack of open firings: it adds the deadline it
// starts from, which every such catch-up moves forward.
inline constexpr std::string_view kScheduleContinuedCatchUpKeyKind = "routine-schedule-catch-up-continued-v1";

// What one due routine misses, worked out from its schedule, its deadline
// and now: how many occurrences lie in [deadline, now], the newest of them
// (at most kMaxCatchUpOccurrences, newest first) and the first due time
// after now.
struct MissedOccurrences {
  std::uint64_t count = 0;
  std::vector<std::int64_t> newest;  // newest first
  std::int64_t nextDueAtMs = 0;
};

// The occurrences of `routine` (a schedule routine) in [dueAtMs, nowMs],
// `dueAtMs` being an instant of its schedule: the count and the `keep`
// newest. InvalidRoutineSchedule (a schedule the daemon cannot evaluate, a
// deadline off it or after now), RoutineScheduleOverflow,
// RoutineScheduleHorizonExceeded, or nextRoutineDueAt's errors.
Result<MissedOccurrences> missedScheduleOccurrences(const RoutineAttachment& routine, std::int64_t dueAtMs,
                                                    std::int64_t nowMs, std::size_t keep);

// The idempotency key of the pass's catch-up of `params`.
std::string scheduleCatchUpKey(const RoutineCatchUpParams& params);
// The key of a catch-up that goes on from deadline `dueAtMs`.
std::string continuedScheduleCatchUpKey(const RoutineCatchUpParams& params, std::int64_t dueAtMs);

struct RoutineSchedulePassCounts {
  // Deadlines initialised or moved, plus admitted + 1 for each catch-up
  // that was not a replay.
  std::uint64_t changes = 0;
  // Routines left due because their firings, runs or invocations are at
  // their limit.
  std::uint64_t waiting = 0;
  // Routines the pass could not take this time.
  std::uint64_t skipped = 0;
};

// One pass over every stored routine attachment at `nowMs`, staged onto the
// state's open change (or one of its own); each routine's part is taken back
// alone when it fails. DurabilityUnavailable (before anything, or once a
// write has failed), InvalidRoutineObservation for a clock before 1970, or
// OutOfMemory.
Result<RoutineSchedulePassCounts> routineSchedulePass(DurableState& state, std::int64_t nowMs);

}  // namespace orvex::divida
