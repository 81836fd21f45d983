// snapshot.get's projection of the whole state: the newest records of every
// section up to a limit, the runtime sessions and messages that belong to
// the runs shown, the scheduler's load, and the two event cursors a client
// follows the stream from. Reads only.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <vector>

#include "common/json/writer.h"
#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/runs/scheduler.h"

namespace orvex::divida {

inline constexpr std::uint32_t kMaxSnapshotRecords = 1000;
inline constexpr std::uint32_t kMaxSnapshotLedgerRecords = 100;  // credential bindings, usage records

struct SnapshotSelection {
  std::vector<RuntimeSession> runtimeSessions;
  std::vector<RuntimeMessage> runtimeMessages;
};

// The sessions and messages of the runs in the runs window. CorruptStore
// when a session or message disagrees with its run's generation.
Result<SnapshotSelection> selectRuntimeRecords(const DurableState& state, std::uint32_t maximumRecords);

// Writes the snapshot result object. CorruptStore as selectRuntimeRecords.
Result<void> writeSnapshotResult(json::Writer& w, const DurableState& state, const Scheduler& scheduler,
                                 std::int64_t nowMs, std::uint32_t maximumRecords);

}  // namespace orvex::divida
