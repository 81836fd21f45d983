// The validity rules of a routine attachment revision: canonical ids,
// firing limits, the input and its digest form, and exactly the one trigger
// part its trigger kind selects, each part within its own bounds.
//
// Pure function over one record; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/orchestration/routine_records.h"

namespace orvex::divida {

inline constexpr std::uint32_t kMaxRoutineCatchUpFirings = 32;
inline constexpr std::size_t kMaxRoutineInputJsonBytes = 65536;
inline constexpr std::size_t kMaxRoutineTriggerTextBytes = 256;
// The jitter maximum must stay below one minute.
inline constexpr std::uint32_t kRoutineJitterLimitSeconds = 60;
// The only time zone schedules are evaluated in.
inline constexpr std::string_view kRoutineScheduleTimeZone = "UTC";

// Success, or the error of the first broken rule: InvalidCanonicalId for a
// malformed id (and for an event part's malformed subject id, checked last),
// InvalidRoutineAttachment for everything else.
Result<void> validateRoutineAttachment(const RoutineAttachment& attachment);

}  // namespace orvex::divida
