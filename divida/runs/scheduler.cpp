/*
 * Implements the slot table: each method finds a slot by a linear scan over the used prefix of
 * slots_, checks the state that slot must be in, and changes only that slot. admitQueuedRun and
 * unblockSlot both go through testAdmission, which tries the active limit before canStartRun's
 * workspace, cold-start and group rules. counts() recomputes every tally from the slot states on
 * each call, so nothing is cached that could drift. Finished slots stay in the table and still
 * answer find until insertSchedulerSlot overwrites one.
 */
#include "divida/runs/scheduler.h"

#include <algorithm>
#include <utility>

namespace orvex::divida {


namespace {

bool isActive(SchedulerSlotState s) { return s == SchedulerSlotState::Admitted || s == SchedulerSlotState::Started; }
// Admitted and Started slots take an active place and count toward group limits; Blocked slots
// take no active place but still hold their workspace.
bool isOccupying(SchedulerSlotState s) {
  return s == SchedulerSlotState::Admitted || s == SchedulerSlotState::Started || s == SchedulerSlotState::Blocked;
}

}  // namespace

// One pass fills all four tallies. Finished slots add to none. A cold slot stops counting once
// markSlotStarted moves it from Admitted to Started.
SchedulerCounts Scheduler::counts() const {
  SchedulerCounts c;
  for (const SchedulerSlot& slot : slots()) {
    if (isActive(slot.state)) ++c.active;
    if (slot.state == SchedulerSlotState::Queued) ++c.queued;
    if (slot.state == SchedulerSlotState::Admitted && slot.coldStart) ++c.coldStarts;
    if (isOccupying(slot.state)) ++c.occupying;
  }
  return c;
}

// Insertion refuses duplicate ids, so the first match is the only one. A text of the wrong width
// matches nothing, because equals needs a present id and exactly N bytes.
const SchedulerSlot* Scheduler::find(std::string_view runId) const {
  for (const SchedulerSlot& slot : slots()) {
    if (slot.runId.equals(runId)) return &slot;
  }
  return nullptr;
}

SchedulerSlot* Scheduler::findMutable(std::string_view runId) {
  // Casting away const is permitted here because this method runs on a non-const Scheduler, so the
  // slot itself is modifiable.
  return const_cast<SchedulerSlot*>(std::as_const(*this).find(runId));
}

bool Scheduler::wellFormed(const SchedulerSlot& slot) const {
  // Accepts a room limit only from 1 to kMaxSlotLimit; a warm reuse needs a recorded admission and
  // a present key.
  if (slot.destinationRoomLimit < 1 || slot.destinationRoomLimit > kMaxSlotLimit) return false;
  if (slot.warmReuse && (!slot.runtimeAdmissionRecorded || !slot.reuseKey.present())) return false;
  return true;
}

bool Scheduler::canStartRun(const SchedulerSlot& candidate, std::optional<std::string_view> excluded) const {
  // The cold-start tally ignores excluded and counts only Admitted cold slots.
  if (candidate.coldStart && counts().coldStarts >= limits.maxColdStarts) return false;
  // excluded takes effect only at full id width; any other length excludes nothing.
  const bool excluding = excluded && excluded->size() == kUuidTextLength;
  std::uint32_t parent = 0, crew = 0, workflow = 0, room = 0;
  for (const SchedulerSlot& slot : slots()) {
    if (excluding && slot.runId.equals(*excluded)) continue;
    // The workspace check comes before the active filter, so a Blocked slot still refuses a
    // candidate in its workspace.
    if (isOccupying(slot.state) && slot.workspaceId.sameAs(candidate.workspaceId)) return false;
    if (!isActive(slot.state)) continue;
    // Each comparison adds 0 or 1, and an absent id on either side adds 0.
    parent += candidate.parentRunId.sameAs(slot.parentRunId);
    crew += candidate.crewId.sameAs(slot.crewId);
    workflow += candidate.workflowRunId.sameAs(slot.workflowRunId);
    room += candidate.destinationRoomId.sameAs(slot.destinationRoomId);
  }
  if (parent >= limits.maxChildrenPerParent || crew >= candidate.crewLimit || workflow >= candidate.workflowLimit) {
    return false;
  }
  // With a room limit of 2 and maxRoomConcurrency 4, the cap is min(2,4)=2, so two active slots
  // already in the room refuse a third.
  return room < std::min(candidate.destinationRoomLimit, limits.maxRoomConcurrency);
}

bool Scheduler::hasQueueCapacity() const {
  // The queue limit is checked before free places: 100 queued slots refuse even with places left
  // past count_.
  if (counts().queued >= limits.maxQueuedTasks) return false;
  if (count_ < kSchedulerSlotCount) return true;
  return std::any_of(slots().begin(), slots().end(),
                     [](const SchedulerSlot& s) { return s.state == SchedulerSlotState::Finished; });
}

Result<void> Scheduler::testAdmission(const SchedulerSlot& candidate,
                                      std::optional<std::string_view> excluded) const {
  if (!hasActivePlace()) return fail(Error::ActiveLimitReached);
  // Reached only with an active place free, so ActiveLimitReached outranks every start rule.
  if (!canStartRun(candidate, excluded)) return fail(Error::RunBlocked);
  return {};
}

Result<void> Scheduler::checkAdmission(const SchedulerSlot& candidate) const {
  if (!wellFormed(candidate)) return fail(Error::InvalidRuntimeAdmission);
  return testAdmission(candidate, std::nullopt);
}

Result<void> Scheduler::insertSchedulerSlot(const SchedulerSlot& slot) {
  if (!wellFormed(slot)) return fail(Error::InvalidRuntimeAdmission);
  // A Finished slot still holds its id here, so a finished run cannot be inserted again.
  if (find(slot.runId.view()) != nullptr) return fail(Error::DuplicateRun);
  // Counts Queued slots only, whatever state the new slot carries.
  if (counts().queued >= limits.maxQueuedTasks) return fail(Error::QueueFull);
  for (std::size_t i = 0; i < count_; ++i) {
    // Overwriting the first Finished slot keeps the table within kSchedulerSlotCount and keeps
    // count_ unchanged.
    if (slots_[i].state == SchedulerSlotState::Finished) {
      slots_[i] = slot;
      return {};
    }
  }
  if (count_ == kSchedulerSlotCount) return fail(Error::QueueFull);
  slots_[count_++] = slot;
  return {};
}

Result<void> Scheduler::insertSchedulerSlotInState(SchedulerSlot slot, SchedulerSlotState state) {
  if (!wellFormed(slot)) return fail(Error::InvalidRuntimeAdmission);
  if (find(slot.runId.view()) != nullptr) return fail(Error::DuplicateRun);
  if (count_ == kSchedulerSlotCount) return fail(Error::QueueFull);
  // The state argument replaces whatever state the slot carried.
  slot.state = state;
  slots_[count_++] = slot;
  return {};
}

Result<void> Scheduler::admitQueuedRun(std::string_view runId) {
  // A full scheduler answers so before it looks at the run at all.
  if (!hasActivePlace()) return fail(Error::ActiveLimitReached);
  SchedulerSlot* slot = findMutable(runId);
  if (slot == nullptr) return fail(Error::UnknownRun);
  if (slot->state != SchedulerSlotState::Queued) return fail(Error::NotQueued);
  // A Queued slot neither occupies nor is active, so it needs no exclusion from its own test.
  if (auto admitted = testAdmission(*slot, std::nullopt); !admitted) return admitted;
  slot->state = SchedulerSlotState::Admitted;
  return {};
}

Result<void> Scheduler::markSlotStarted(std::string_view runId) {
  SchedulerSlot* slot = findMutable(runId);
  if (slot == nullptr) return fail(Error::UnknownRun);
  // No admission test is needed: the place is already held.
  if (slot->state != SchedulerSlotState::Admitted) return fail(Error::InvalidTransition);
  slot->state = SchedulerSlotState::Started;
  return {};
}

void Scheduler::putBackSlotState(std::string_view runId, SchedulerSlotState state) {
  // Sets any state without a transition check.
  if (SchedulerSlot* slot = findMutable(runId)) slot->state = state;
}

Result<void> Scheduler::unblockSlot(std::string_view runId) {
  SchedulerSlot* slot = findMutable(runId);
  if (slot == nullptr) return fail(Error::UnknownRun);
  if (slot->state != SchedulerSlotState::Blocked) return fail(Error::InvalidTransition);
  // The run's own Blocked slot occupies its workspace, so it must be excluded or it would refuse
  // itself.
  if (auto admitted = testAdmission(*slot, runId); !admitted) return admitted;
  // Goes straight to Started, skipping Admitted, so the run does not count as a cold start.
  slot->state = SchedulerSlotState::Started;
  return {};
}

Result<void> Scheduler::requeueBlockedSlot(std::string_view runId) {
  SchedulerSlot* slot = findMutable(runId);
  if (slot == nullptr) return fail(Error::UnknownRun);
  if (slot->state != SchedulerSlotState::Blocked) return fail(Error::InvalidTransition);
  // A Queued slot neither occupies nor is active, so this frees the run's workspace and its group
  // places.
  slot->state = SchedulerSlotState::Queued;
  slot->coldStart = false;  // the run's agent process still exists
  return {};
}

Result<void> Scheduler::finishSchedulerSlot(std::string_view runId) {
  SchedulerSlot* slot = findMutable(runId);
  if (slot == nullptr) return fail(Error::UnknownRun);
  // Any non-Finished state may finish, Queued included.
  if (slot->state == SchedulerSlotState::Finished) return fail(Error::AlreadyTerminal);
  slot->state = SchedulerSlotState::Finished;
  return {};
}

Result<void> Scheduler::blockStartedSlot(std::string_view runId) {
  SchedulerSlot* slot = findMutable(runId);
  if (slot == nullptr) return fail(Error::UnknownRun);
  if (slot->state != SchedulerSlotState::Started) return fail(Error::InvalidTransition);
  slot->state = SchedulerSlotState::Blocked;
  return {};
}

Result<void> Scheduler::setRunSlotAdmission(std::string_view runId, std::optional<std::string_view> room,
                                            std::uint32_t limit) {
  // The limit is checked before the lookup, so an out-of-range limit is refused even for an
  // unknown run.
  if (limit < 1 || limit > kMaxSlotLimit) return fail(Error::InvalidRuntimeAdmission);
  SchedulerSlot* slot = findMutable(runId);
  if (slot == nullptr) return fail(Error::UnknownRun);
  if (slot->state == SchedulerSlotState::Finished) return fail(Error::AlreadyTerminal);
  // A room id of the wrong width becomes absent and then matches no other slot's room.
  slot->destinationRoomId = SlotId::fromOptional(room);
  slot->destinationRoomLimit = limit;
  return {};
}

Result<void> Scheduler::recordRuntimeAdmission(std::string_view runId, std::optional<std::string_view> reuseKey) {
  SchedulerSlot* slot = findMutable(runId);
  if (slot == nullptr) return fail(Error::SchedulerRunMissing);
  if (slot->state != SchedulerSlotState::Queued) return fail(Error::RunAlreadyStarted);
  // Both branches set all three fields, so a later call fully replaces an earlier one.
  slot->runtimeAdmissionRecorded = true;
  if (reuseKey) {
    slot->warmReuse = true;
    slot->reuseKey = FixedText<kReuseKeyLength>::from(*reuseKey);
    slot->coldStart = false;
  } else {
    slot->warmReuse = false;
    slot->reuseKey = {};
    slot->coldStart = true;
  }
  return {};
}

}  // namespace orvex::divida
