#include "divida/runs/status_pressure.h"

#include "common/records/record_writer.h"

namespace orvex::divida {

StatusPressure computeStatusPressure(const Scheduler& scheduler, std::int64_t nowMs) {
  StatusPressure status;
  status.generatedAtMs = nowMs;
  for (const SchedulerSlot& slot : scheduler.slots) {
    switch (slot.state) {
      case SchedulerSlotState::Queued:
        ++status.queuedTasks;
        break;
      case SchedulerSlotState::Admitted:
        ++status.activeRuns;
        if (slot.coldStart) ++status.coldStarts;
        break;
      case SchedulerSlotState::Started:
        ++status.activeRuns;
        break;
      case SchedulerSlotState::Blocked:
      case SchedulerSlotState::Finished:
        break;
    }
  }
  if (status.activeRuns == 0) {
    status.pressure = PressureLevel::Idle;
  } else if (status.activeRuns < scheduler.limits.maxActiveRuns) {
    status.pressure = PressureLevel::Nominal;
  } else {
    status.pressure = PressureLevel::Saturated;
  }
  return status;
}

void writeStatusPressure(json::Writer& w, const StatusPressure& status) { records::writeRecord(w, status); }

}  // namespace orvex::divida
