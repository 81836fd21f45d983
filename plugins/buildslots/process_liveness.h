// Whether the process holding a build slot is alive and was already running
// when the slot was taken (so a reused process id does not count), read from
// /proc. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace orvex::slotkeeper {

// The process's start in whole seconds since the Unix epoch, or nothing when
// it does not exist, has ended (a zombie) or cannot be read.
std::optional<std::int64_t> processStartSeconds(std::int32_t processID);

// The boot time in /proc/stat has whole seconds and shifts with clock
// adjustments, so a computed start may lie up to a second late.
inline constexpr double kProcessStartToleranceSeconds = 1.0;

bool isProcessAliveSince(std::int32_t processID, double acquiredSeconds);

}  // namespace orvex::slotkeeper
