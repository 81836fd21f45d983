// The run scheduler: one slot per run that waits for a place to work, holds
// one, or is paused in one, and the concurrency rules between them (active
// runs, queued runs, agent processes started at once, one occupant per
// workspace, and per parent run, crew, workflow run and destination room).
//
// In memory only: start-up rebuilds it from the stored runs, and no
// operation here commits — callers commit the run changes that go with a
// scheduler change. A fixed table: every operation is a linear scan over at
// most 104 slots and allocates nothing.
//
// Not thread-safe: used under the state lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/uuid.h"
#include "divida/base/error.h"

namespace orvex::divida {

inline constexpr std::size_t kReuseKeyLength = 64;
inline constexpr std::uint32_t kMaxSlotLimit = 4;  // cap of every per-slot limit

struct SchedulerLimits {
  std::uint32_t maxActiveRuns = 4;
  std::uint32_t maxQueuedTasks = 100;
  std::uint32_t maxColdStarts = 2;
  std::uint32_t maxChildrenPerParent = 4;
  std::uint32_t maxRoomConcurrency = 4;
};

// The limits the daemon runs with; hello announces them from the runtime
// configuration, which takes them from here.
inline constexpr SchedulerLimits kDefaultSchedulerLimits{};

// A slot for every task that may wait and every run that may be active.
inline constexpr std::size_t kSchedulerSlotCount =
    std::size_t{kDefaultSchedulerLimits.maxQueuedTasks} + kDefaultSchedulerLimits.maxActiveRuns;
static_assert(kSchedulerSlotCount == 104);

// Declaration order is part of the format.
enum class SchedulerSlotState : std::uint8_t { Queued, Admitted, Started, Blocked, Finished };

// A fixed-width id: only a text of exactly `N` bytes is held; any other is
// absent, and an absent id equals nothing.
template <std::size_t N>
class FixedText {
 public:
  FixedText() = default;
  static FixedText from(std::string_view text) {
    FixedText t;
    if (text.size() == N) {
      t.present_ = true;
      for (std::size_t i = 0; i < N; ++i) t.bytes_[i] = text[i];
    }
    return t;
  }
  static FixedText fromOptional(const std::optional<std::string_view>& text) {
    return text ? from(*text) : FixedText{};
  }

  bool present() const { return present_; }
  std::string_view view() const { return present_ ? std::string_view(bytes_.data(), N) : std::string_view(); }
  // Both present and byte-equal.
  bool sameAs(const FixedText& other) const { return present_ && other.present_ && bytes_ == other.bytes_; }
  bool equals(std::string_view text) const { return present_ && text.size() == N && view() == text; }

 private:
  std::array<char, N> bytes_{};
  bool present_ = false;
};

// Every id a slot holds is a canonical id.
using SlotId = FixedText<kUuidTextLength>;

struct SchedulerSlot {
  std::uint32_t destinationRoomLimit = kMaxSlotLimit;
  std::uint32_t crewLimit = kMaxSlotLimit;
  std::uint32_t workflowLimit = kMaxSlotLimit;
  SlotId runId;
  SlotId workspaceId;
  SlotId parentRunId;
  SlotId destinationRoomId;
  SlotId crewId;
  SlotId workflowRunId;
  bool coldStart = true;
  bool runtimeAdmissionRecorded = false;
  bool warmReuse = false;
  FixedText<kReuseKeyLength> reuseKey;
  SchedulerSlotState state = SchedulerSlotState::Queued;
};

struct SchedulerCounts {
  std::uint32_t active = 0;      // admitted or started
  std::uint32_t queued = 0;
  std::uint32_t coldStarts = 0;  // admitted with cold_start
  std::uint32_t occupying = 0;   // admitted, started or blocked
};

class Scheduler {
 public:
  SchedulerLimits limits;

  std::span<const SchedulerSlot> slots() const { return {slots_.data(), count_}; }
  SchedulerCounts counts() const;

  // The slot of `runId` (finished ones included); nothing for an id that is
  // not 36 bytes.
  const SchedulerSlot* find(std::string_view runId) const;

  bool canStartRun(const SchedulerSlot& candidate, std::optional<std::string_view> excluded) const;
  bool hasActivePlace() const { return counts().active < limits.maxActiveRuns; }
  bool hasQueueCapacity() const;
  // The one admission test: may `candidate` take an active place now?
  // ActiveLimitReached when every place is taken, else RunBlocked when a
  // concurrency rule holds it back. `excluded` names a run left out of the
  // count (the candidate's own, when it already holds a place); changes
  // nothing.
  Result<void> testAdmission(const SchedulerSlot& candidate, std::optional<std::string_view> excluded) const;
  // InvalidRuntimeAdmission, ActiveLimitReached, RunBlocked; changes nothing.
  Result<void> checkAdmission(const SchedulerSlot& candidate) const;

  // Reuses the first finished place, else appends. InvalidRuntimeAdmission,
  // DuplicateRun (a finished slot of the run counts), QueueFull.
  Result<void> insertSchedulerSlot(const SchedulerSlot& slot);
  // Appends in `state`: no queue limit, no reuse of finished places.
  Result<void> insertSchedulerSlotInState(SchedulerSlot slot, SchedulerSlotState state);

  Result<void> admitQueuedRun(std::string_view runId);     // ActiveLimitReached, UnknownRun, NotQueued, RunBlocked
  Result<void> markSlotStarted(std::string_view runId);    // UnknownRun, InvalidTransition
  Result<void> unblockSlot(std::string_view runId);        // UnknownRun, InvalidTransition, ActiveLimitReached, RunBlocked
  Result<void> requeueBlockedSlot(std::string_view runId); // UnknownRun, InvalidTransition; clears cold_start
  Result<void> finishSchedulerSlot(std::string_view runId);  // UnknownRun, AlreadyTerminal
  Result<void> blockStartedSlot(std::string_view runId);   // UnknownRun, InvalidTransition
  // Replaces the destination room; InvalidRuntimeAdmission, UnknownRun, AlreadyTerminal.
  Result<void> setRunSlotAdmission(std::string_view runId, std::optional<std::string_view> room, std::uint32_t limit);
  // How the run's agent process is obtained, recorded on its queued slot:
  // a warm reuse of the process with `reuseKey`, or a cold start.
  // SchedulerRunMissing, RunAlreadyStarted.
  Result<void> recordRuntimeAdmission(std::string_view runId, std::optional<std::string_view> reuseKey);

  // Puts the slot of `runId` back in `state`, as it was before a move that
  // is taken back; nothing without a slot.
  void putBackSlotState(std::string_view runId, SchedulerSlotState state);

  // Appends without the run-time limits, for start-up restoration:
  // InvalidRuntimeAdmission, DuplicateRun, QueueFull (table full).
  Result<void> restoreSlot(SchedulerSlot slot, SchedulerSlotState state) { return insertSchedulerSlotInState(slot, state); }

 private:
  SchedulerSlot* findMutable(std::string_view runId);
  bool wellFormed(const SchedulerSlot& slot) const;

  std::array<SchedulerSlot, kSchedulerSlotCount> slots_{};
  std::size_t count_ = 0;
};

}  // namespace orvex::divida
