#include "divida/state/state_change.h"

#include <algorithm>

#include "divida/state/store.h"

namespace orvex::divida {

StateChange::StateChange(DurableState& state) noexcept
    : state_(state), top_(*this), sequenceBefore_(state.nextEventSequence) {}

StateChange::StateChange(DurableState& state, StateChange& top) : state_(state), top_(top) {}

EventInput& StateChange::event(EventKind kind, std::string_view summary, std::int64_t atMs) {
  EventInput& input = events_.emplace_back();
  input.kind = kind;
  input.summary = std::string(summary);
  input.createdAtMs = atMs;
  return input;
}

EventInput& StateChange::eventFor(const Run& run, EventKind kind, std::string_view summary, std::int64_t atMs) {
  EventInput& input = event(kind, summary, atMs);
  input.runId = run.id;
  input.taskId = run.taskId;
  input.workspaceId = run.workspaceId;
  input.state = run.state;
  input.correlationId = run.id;
  return input;
}

void StateChange::step(std::function<Result<void>()> apply, std::function<void()> undo) {
  steps_.push_back(Step{std::move(apply), std::move(undo)});
}

std::size_t StateChange::noteAppend(const void* list) {
  for (auto& [target, count] : appends_) {
    if (target == list) return ++count;
  }
  appends_.emplace_back(list, 1);
  return 1;
}

Result<void> StateChange::apply() {
  const Mark began = mark();
  std::vector<EventInput> events = std::move(events_);
  std::vector<Step> steps = std::move(steps_);
  events_.clear();
  steps_.clear();
  for (const EventInput& input : events) {
    if (auto r = emitEvent(state_, input); !r) {
      undoTo(began);
      return r;
    }
  }
  // Running out of memory here goes to the change's top, which takes back
  // everything installed beneath it. Grown geometrically, as append() grows
  // a list: reserving exactly would move every step installed so far again
  // on each install of a long change.
  std::vector<std::function<void()>>& installed = top_.installed_;
  const std::size_t needed = installed.size() + steps.size();
  if (needed > installed.capacity()) installed.reserve(std::max(needed, 2 * installed.capacity()));
  for (Step& s : steps) {
    if (auto r = s.apply(); !r) {
      undoTo(began);
      return r;
    }
    installed.push_back(std::move(s.undo));
  }
  return {};
}

Result<void> StateChange::install(OnFailedWrite onFailedWrite) {
  if (auto r = apply(); !r) return r;
  top_.needsWrite_ = true;
  if (onFailedWrite == OnFailedWrite::TakeBack) top_.takeBackOnFailedWrite_ = true;
  return {};
}

void StateChange::undoTo(const Mark& at) {
  std::vector<std::function<void()>>& installed = top_.installed_;
  while (installed.size() > at.installed) {
    installed.back()();
    installed.pop_back();
  }
  // The change's events are the newest in the log even when appending them
  // dropped older ones, so they come off its end.
  if (state_.nextEventSequence > at.sequence) {
    const std::uint64_t added = state_.nextEventSequence - at.sequence;
    for (std::uint64_t i = 0; i < added && !state_.events.empty(); ++i) state_.events.pop_back();
    state_.nextEventSequence = at.sequence;
  }
  // What the taken-back installs asked of the write goes with them.
  top_.needsWrite_ = at.needsWrite;
  top_.takeBackOnFailedWrite_ = at.takeBackOnFailedWrite;
}

void StateChange::undo() {
  undoTo(Mark{0, top_.sequenceBefore_, false, false});
}

Result<void> StateChange::commit(OnFailedWrite onFailedWrite) {
  if (auto r = install(onFailedWrite); !r) return r;
  if (&top_ != this) return {};
  return write();
}

Result<void> StateChange::write() {
  written_ = true;
  if (state_.commitsShared) {
    // The owner of the shared commit writes it, and answers nothing of this
    // change before it is durable. A write that fails then latches lost
    // durability: nothing reads this change's records afterwards, so they
    // need not be taken back.
    if (!state_.commitPending) state_.firstPendingEventSequence = sequenceBefore_;
    state_.commitPending = true;
    ++state_.sharedChanges;
    return {};
  }
  if (auto r = commitState(state_); !r) {
    if (takeBackOnFailedWrite_) undo();
    return r;
  }
  return {};
}

std::uint64_t visibleSnapshotVersion(const DurableState& state) {
  const bool waiting = state.commitPending || (state.openChange != nullptr && state.openChange->needsWrite());
  return state.snapshotVersion + (waiting ? 1 : 0);
}

Result<void> commitPendingChanges(DurableState& state) {
  if (!state.commitPending) return {};
  state.commitPending = false;
  auto committed = commitState(state, SnapshotTiming::Deferred);
  // After a failed commit its events stay marked: they never become durable.
  if (committed) state.firstPendingEventSequence = 0;
  return committed;
}

}  // namespace orvex::divida
