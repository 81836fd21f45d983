// DurableState: the daemon's whole orchestration state in memory, with the
// store it is committed to. Every record collection is a plain list in document
// order; tasks and runs also have id indexes. Every change of it is made
// through a StateChange (state_change.h), whose top ends in commitState
// (store.h), which writes the whole state as one document.
//
// Not thread-safe: after start-up it is used only under the state lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "divida/base/id_index.h"
#include "divida/base/io.h"
#include "divida/state/state_sections.h"

namespace orvex::divida {

class StateChange;

// How many records each section of the state may hold: the loader refuses
// a document over any of them and the handlers refuse to grow past them.
// The id indexes have twice the slots of their section.
inline constexpr std::size_t kMaxTasks = 2048;
inline constexpr std::size_t kMaxRuns = 4096;
inline constexpr std::size_t kTaskIndexSlots = 2 * kMaxTasks;
inline constexpr std::size_t kRunIndexSlots = 2 * kMaxRuns;
static_assert(kTaskIndexSlots == 4096 && kRunIndexSlots == 8192);
inline constexpr std::uint64_t kEventRetentionBound = 16384;
// The event log also keeps at most this many bytes of stored JSON. Every
// agent chunk's event carries the whole message so far, so a few long
// replies would otherwise fill the document long before the count bound.
inline constexpr std::uint64_t kEventLogByteBound = 16777216;  // 16 MiB
inline constexpr std::size_t kMaxApprovals = 2048;
inline constexpr std::size_t kMaxArtifacts = 4096;
inline constexpr std::size_t kMaxTriggers = 2048;
inline constexpr std::size_t kMaxHandoffs = 2048;
inline constexpr std::size_t kMaxCrews = 256;
inline constexpr std::size_t kMaxWorkflowDefinitions = 512;
inline constexpr std::size_t kMaxWorkflowRuns = 2048;
inline constexpr std::size_t kMaxWorkflowAttachments = 2048;
inline constexpr std::size_t kMaxWorkflowStepRuns = 16384;
inline constexpr std::size_t kMaxRoutineAttachments = 2048;
inline constexpr std::size_t kMaxRoutineStates = 2048;
inline constexpr std::size_t kMaxRoutineFirings = 8192;
inline constexpr std::size_t kMaxDelegations = 4096;
inline constexpr std::size_t kMaxDelegationJoins = 2048;
inline constexpr std::size_t kMaxHumanInputRequests = 512;
inline constexpr std::size_t kMaxRuntimeSessions = 4096;
inline constexpr std::size_t kMaxRuntimeMessages = 1000;
inline constexpr std::size_t kMaxOrchestrationReceipts = 16384;
inline constexpr std::size_t kMaxCredentialBindings = 4096;
inline constexpr std::size_t kMaxUsageRecords = 8192;

// The stored JSON bytes of each event in the log, oldest first, as
// emitEvent counted them: what it needs to keep the log within its byte
// bound without writing the whole log again on every append.
struct EventLogBytes {
  struct Entry {
    std::uint64_t sequence = 0;
    std::uint64_t bytes = 0;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
};

// Which store file start-up moved aside, if any.
enum class RecoveryFlag : std::uint8_t { None = 0, SnapshotQuarantined = 1, JournalQuarantined = 2 };

// The store's machinery: its directory and writer lock, the buffers and
// helper threads commits keep from one to the next, the journals they
// replaced and a snapshot still being written (store.cpp). Only the store
// reaches into it; the state owns it once attached.
class Store;
struct StoreDeleter {
  void operator()(Store* store) const noexcept;
};

struct DurableState : StateSections {
  explicit DurableState(Io& ioRef) : io(&ioRef) {}
  DurableState(const DurableState&) = delete;
  DurableState& operator=(const DurableState&) = delete;

  Io* io;

  // Identity and counters of the whole-state document.
  std::string installationId;
  std::uint64_t snapshotVersion = 0;
  std::uint64_t nextEventSequence = 1;
  std::uint64_t eventRetentionBound = kEventRetentionBound;
  std::uint64_t eventByteBound = kEventLogByteBound;
  std::uint64_t nextCredentialBindingSequence = 1;
  std::uint64_t nextUsageSequence = 1;
  std::string streamEpoch;


  IdIndex taskIndex{kTaskIndexSlots, kMaxTasks};
  IdIndex runIndex{kRunIndexSlots, kMaxRuns};

  // The attached store; null before attachStore and after
  // releaseDurableState, when commits only count versions in memory.
  std::unique_ptr<Store, StoreDeleter> store;
  // Latched by the first failed journal write: every later commit fails.
  bool durabilityLost = false;
  // While set, a change that commits is applied in memory only and marks
  // commitPending; its owner (the serve loop) writes every pending change
  // with one commit. Changes then share a snapshot version, and nothing of
  // them may leave the process before that commit is durable.
  bool commitsShared = false;
  bool commitPending = false;
  // Changes applied while commits are shared, ever: a request that moves it
  // has its own change in the next shared commit.
  std::uint64_t sharedChanges = 0;
  // The change open on the state, if any (state_change.h): every change
  // made meanwhile is a part of it.
  StateChange* openChange = nullptr;
  // Of the first event waiting for the shared commit, or of a shared commit
  // that failed; 0 when every event in the log was committed.
  std::uint64_t firstPendingEventSequence = 0;
  // Kept by emitEvent alone; it counts again whatever no longer matches the log.
  EventLogBytes eventBytes;
  bool eventStreamResetPending = false;
  RecoveryFlag recovery = RecoveryFlag::None;
};

// The snapshot version of the state as it is in memory now: the last
// commit's, or the next one's while changes wait for it (installed in the
// open change, or pending a shared commit). An answer built now is
// released only once that version is durable.
std::uint64_t visibleSnapshotVersion(const DurableState& state);

}  // namespace orvex::divida
