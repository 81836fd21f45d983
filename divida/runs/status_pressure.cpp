/*
 * Builds a point-in-time pressure snapshot from the scheduler's slot counts, stamped with the
 * request time, and writes it through the record field table.
 */
#include "divida/runs/status_pressure.h"

#include "common/records/record_writer.h"

namespace orvex::divida {

StatusPressure computeStatusPressure(const Scheduler& scheduler, std::int64_t nowMs) {
  StatusPressure status;
  status.generatedAtMs = nowMs;
  const SchedulerCounts counts = scheduler.counts();
  status.activeRuns = counts.active;
  status.queuedTasks = counts.queued;
  status.coldStarts = counts.coldStarts;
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
