// The run scheduler: the slots of the runs that wait for or hold one of the
// limited places to run. Start-up creates it empty with its limits and
// rebuilds its slots from the stored runs.
//
// Not thread-safe: used under the state lock.
#pragma once

#include <cstdint>
#include <vector>

namespace orvex::divida {

inline constexpr std::uint32_t kSchedulerSlotCount = 104;

struct SchedulerLimits {
  std::uint32_t maxActiveRuns = 4;
  std::uint32_t maxQueuedTasks = 100;
  std::uint32_t maxColdStarts = 2;
  std::uint32_t parentRunLimit = 4;
  std::uint32_t specialistLimitCap = 4;
};

// Declaration order is part of the format.
enum class SchedulerSlotState : std::uint8_t { Queued, Admitted, Started, Blocked, Finished };

struct SchedulerSlot {
  SchedulerSlotState state = SchedulerSlotState::Queued;
  bool coldStart = false;  // starting the run launches a new agent process
};

struct Scheduler {
  SchedulerLimits limits;
  std::vector<SchedulerSlot> slots;  // at most kSchedulerSlotCount
};

}  // namespace orvex::divida
