// The status pressure object: how loaded the run scheduler is at one
// moment. `status.get` answers it, `snapshot.get` embeds it and the
// `host_status_replace` event change carries it, all through the one field
// table below, so the three can never disagree on its form.
//
// Plain values and pure functions; thread-safety is that of the Scheduler
// read (the caller holds the state lock).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/runs/scheduler.h"

namespace orvex::divida {

// Declaration order is part of the format.
enum class PressureLevel : std::uint8_t { Idle, Nominal, Saturated };

}  // namespace orvex::divida

template <>
struct orvex::records::EnumNames<orvex::divida::PressureLevel> {
  static constexpr std::array<std::string_view, 3> names{"idle", "nominal", "saturated"};
};

namespace orvex::divida {

struct StatusPressure {
  std::uint32_t activeRuns = 0;   // slots admitted or started
  std::uint32_t queuedTasks = 0;  // slots queued
  std::uint32_t coldStarts = 0;   // admitted slots that will launch a new agent process
  PressureLevel pressure = PressureLevel::Idle;
  std::int64_t generatedAtMs = 0;  // the request time

  static constexpr auto fields() {
    using records::required;
    using S = StatusPressure;
    return records::FieldTable{
        required("active_runs", &S::activeRuns),   required("queued_tasks", &S::queuedTasks),
        required("cold_starts", &S::coldStarts),   required("pressure", &S::pressure),
        required("generated_at_ms", &S::generatedAtMs),
    };
  }
  bool operator==(const StatusPressure&) const = default;
};

// Counts the scheduler's slots. Queued slots never raise the pressure:
// idle with no active run, nominal below the active-run limit, saturated
// at or above it. Blocked and finished slots count nowhere.
StatusPressure computeStatusPressure(const Scheduler& scheduler, std::int64_t nowMs);

// The object, keys in table order.
void writeStatusPressure(json::Writer& w, const StatusPressure& status);

}  // namespace orvex::divida
