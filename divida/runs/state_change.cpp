#include "divida/runs/state_change.h"

#include <new>

#include "divida/state/store.h"

namespace orvex::divida {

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
  sequenceBefore_ = state_.nextEventSequence;
  eventsAppended_ = true;
  for (const EventInput& input : events_) {
    if (auto r = emitEvent(state_, input); !r) {
      applied_ = 0;
      undo();
      return r;
    }
  }
  try {
    for (applied_ = 0; applied_ < steps_.size(); ++applied_) {
      if (auto r = steps_[applied_].apply(); !r) {
        undo();
        return r;
      }
    }
  } catch (const std::bad_alloc&) {
    undo();
    return fail(Error::OutOfMemory);
  }
  return {};
}

void StateChange::undo() {
  while (applied_ > 0) {
    --applied_;
    steps_[applied_].undo();
  }
  if (eventsAppended_) {
    // The change's events are the newest in the log even when appending
    // them dropped older ones, so they come off its end.
    const std::uint64_t added = state_.nextEventSequence - sequenceBefore_;
    for (std::uint64_t i = 0; i < added && !state_.events.empty(); ++i) state_.events.pop_back();
    state_.nextEventSequence = sequenceBefore_;
    eventsAppended_ = false;
  }
}

Result<void> StateChange::commit(OnFailedWrite onFailedWrite) {
  if (auto r = apply(); !r) return r;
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
    if (onFailedWrite == OnFailedWrite::TakeBack) undo();
    return r;
  }
  return {};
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
