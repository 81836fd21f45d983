/*
 * Derives the scheduler limits a runtime configuration announces, lists every capability kind, and
 * checks a configuration field by field. The check returns the first failure it finds, in the
 * order version, installation id, capability count, then context installation.
 */
#include "divida/daemon/runtime_config.h"

#include "common/uuid.h"
#include "divida/daemon/daemon_context.h"

namespace orvex::divida {

SchedulerLimits schedulerLimitsOf(const RuntimeConfiguration& config) {
  // Starting from the defaults keeps every limit the configuration does not carry. Only these
  // three limits are overwritten.
  SchedulerLimits limits = kDefaultSchedulerLimits;
  limits.maxActiveRuns = config.maxActiveRuns;
  limits.maxQueuedTasks = config.maxQueuedTasks;
  limits.maxColdStarts = config.maxColdStarts;
  return limits;
}

std::vector<std::uint8_t> allCapabilities() {
  std::vector<std::uint8_t> kinds;
  // This yields kCapabilityKindCount bytes, 0 to 14, in order.
  for (std::size_t k = 0; k < kCapabilityKindCount; ++k) kinds.push_back(static_cast<std::uint8_t>(k));
  return kinds;
}

Result<void> validateRuntimeConfiguration(const RuntimeConfiguration& config) {
  const std::string_view version = config.runtimeVersion;
  // The version must be 1 to kMaxRuntimeVersionLength characters, drawn only from letters, digits,
  // '+', '-' and '.'.
  if (version.empty() || version.size() > kMaxRuntimeVersionLength) return fail(Error::InvalidRuntimeVersion);
  for (char c : version) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return fail(Error::InvalidRuntimeVersion);
  }
  if (!isUuid(config.installationId)) return fail(Error::InvalidInstallationId);
  if (config.capabilities.size() > kMaxCapabilities) return fail(Error::TooManyCapabilities);
  // The installation check runs only when a context is attached, and it compares with the
  // installation id the context's state holds.
  if (config.context != nullptr && config.context->state->installationId != config.installationId) {
    return fail(Error::RuntimeInstallationMismatch);
  }
  return {};
}

}  // namespace orvex::divida
