// The runtime configuration that start-up hands to the serve loop and the
// configuration check.
// Thread-safe, pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "divida/base/error.h"
#include "divida/daemon/protocol_windows.h"
#include "divida/runs/policy_profile.h"
#include "divida/runs/event_subscription.h"
#include "divida/runs/scheduler.h"
#include "divida/runs/snapshot_projection.h"
#include "divida/state/document.h"

namespace orvex::divida {

struct DaemonContext;

inline constexpr std::string_view kRuntimeVersion = "0.1.0";
inline constexpr std::size_t kMaxRuntimeVersionLength = 64;
inline constexpr std::size_t kCapabilityKindCount = 15;  // control API method families
inline constexpr std::size_t kMaxCapabilities = 16;

struct RuntimeConfiguration {
  std::string runtimeVersion{kRuntimeVersion};
  std::string installationId;
  std::vector<std::uint8_t> capabilities;  // capability kinds, one byte each
  DaemonContext* context = nullptr;
  std::uint32_t storeSchemaMajor = kStoreSchemaMajor;
  std::uint32_t maxActiveRuns = kDefaultSchedulerLimits.maxActiveRuns;
  std::uint32_t maxQueuedTasks = kDefaultSchedulerLimits.maxQueuedTasks;
  std::uint32_t maxColdStarts = kDefaultSchedulerLimits.maxColdStarts;
  std::uint32_t maxEventPageRecords = kMaxEventPageRecords;
  std::uint32_t maxSnapshotRecords = kMaxSnapshotRecords;
  ProtocolWindows windows;  // as the environment set them
};

// The scheduler's limits as the configuration announces them.
SchedulerLimits schedulerLimitsOf(const RuntimeConfiguration& config);

// Every capability kind, 0..14 in order.
std::vector<std::uint8_t> allCapabilities();

// The first of InvalidRuntimeVersion, InvalidInstallationId,
// TooManyCapabilities, RuntimeInstallationMismatch.
Result<void> validateRuntimeConfiguration(const RuntimeConfiguration& config);


}  // namespace orvex::divida
