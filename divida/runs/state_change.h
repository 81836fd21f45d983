// StateChange: the one way a handler changes the state.
//
// A handler runs its body through changeState, which refuses at once when
// durability is lost and turns an out-of-memory anywhere in the body into
// OutOfMemory. The body looks up and validates what it needs, stages the
// records it changes and the events that announce them, and commits. Until
// the commit nothing in the state has moved, so a body that refuses simply
// returns its error.
//
// The commit appends the events (each validated), then installs the staged
// records in the order they were staged, then writes the whole state. A
// failure before the write takes back everything the change did: the
// events, the sequence and every installed record. A failed write keeps the
// change in memory, as every commit does (it has latched lost durability,
// so nothing later commits and the next start-up loads the last written
// state); a change whose records must not outlive a failed write, such as
// an admission whose key must stay unused, asks for them to be taken back.
// Several changes may share one write: apply() each, then commitState once;
// or, while the state's commitsShared is set, commit() each and then
// commitPendingChanges once.
//
//   return changeState(state, [&](StateChange& change) -> Result<Run> {
//     const auto at = findRunIndex(state, runId);
//     if (!at) return fail(Error::UnknownRun);
//     Run run = state.runs[*at];
//     run.state = RunState::Cancelling;
//     change.eventFor(run, EventKind::Cancellation, kCancellationIntentSummary, nowMs);
//     change.put(state.runs, *at, run);
//     if (auto r = change.commit(); !r) return fail(r.error());
//     return run;
//   });
//
// Staged records are addressed by list and position, so staging may take
// place while the lists are still read; a record appended by an earlier
// staged step keeps the positions of the others. Not thread-safe: the state
// lock is held for the whole change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "divida/base/error.h"
#include "divida/records/event_records.h"
#include "divida/runs/event_emission.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

class StateChange {
 public:
  explicit StateChange(DurableState& state) : state_(state) {}
  StateChange(const StateChange&) = delete;
  StateChange& operator=(const StateChange&) = delete;

  DurableState& state() { return state_; }

  // A new event about `run`, pre-filled with the run's id, task, workspace
  // and state, and the run's id as its correlation id. Records staged with
  // put() after it become its changes.
  EventInput& eventFor(const Run& run, EventKind kind, std::string_view summary, std::int64_t atMs);
  // A new event with only its kind, summary and time filled in.
  EventInput& event(EventKind kind, std::string_view summary, std::int64_t atMs);
  // The event being built (the last one started). Requires one.
  EventInput& currentEvent() { return events_.back(); }

  // Replaces list[at] with `next` and adds `next` to the current event's changes.
  template <class Record>
  void put(std::vector<Record>& list, std::size_t at, Record next) {
    currentEvent().changes.push_back(EventChange{next});
    replace(list, at, std::move(next));
  }

  // Replaces list[at] with `next`; no event change.
  template <class Record>
  void replace(std::vector<Record>& list, std::size_t at, Record next) {
    auto holder = std::make_shared<Record>(std::move(next));
    step([&list, at, holder]() -> Result<void> { std::swap(list[at], *holder); return {}; },
         [&list, at, holder] { std::swap(list[at], *holder); });
  }

  // Appends `next` to `list`; room is reserved now so that installing it
  // cannot fail. No event change.
  template <class Record>
  void append(std::vector<Record>& list, Record next) {
    list.reserve(list.size() + noteAppend(&list));
    auto holder = std::make_shared<Record>(std::move(next));
    step([&list, holder]() -> Result<void> { list.push_back(std::move(*holder)); return {}; },
         [&list] { list.pop_back(); });
  }

  // Removes list[at]; the entries behind it move up. Taking it back puts
  // it in again without allocating (the list keeps its room). No event
  // change. Stage several in descending positions.
  template <class Record>
  void erase(std::vector<Record>& list, std::size_t at) {
    auto holder = std::make_shared<Record>();
    step(
        [&list, at, holder]() -> Result<void> {
          *holder = std::move(list[at]);
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
          return {};
        },
        [&list, at, holder] { list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(*holder)); });
  }

  // A step of the handler's own, run in staged order after the events are
  // appended; `undo` takes it back if a later step or the write fails.
  // Steps should not allocate (stage what they need); one that runs out of
  // memory fails the change, which is then taken back.
  void step(std::function<Result<void>()> apply, std::function<void()> undo);

  // Appends the events and installs the records, without writing. On
  // failure nothing is left changed.
  Result<void> apply();
  enum class OnFailedWrite { Keep, TakeBack };
  // apply(), then commitState; a failed write keeps the change in memory
  // unless asked to take it back. While commits are shared, apply() and
  // mark the state's commit pending instead of writing.
  Result<void> commit(OnFailedWrite onFailedWrite = OnFailedWrite::Keep);

  // Takes back a change that apply() installed (when a shared write fails).
  void undo();

 private:
  // How many appends to `list` the change holds, this one counted.
  std::size_t noteAppend(const void* list);

  struct Step {
    std::function<Result<void>()> apply;
    std::function<void()> undo;
  };

  DurableState& state_;
  std::vector<EventInput> events_;
  std::vector<Step> steps_;
  std::vector<std::pair<const void*, std::size_t>> appends_;
  std::size_t applied_ = 0;  // steps installed
  std::uint64_t sequenceBefore_ = 0;
  bool eventsAppended_ = false;
};

// Writes the changes that wait for a shared commit, if any, with one
// commitState (which latches lost durability when it fails). It returns
// once the journal line is durable; the snapshot follows behind it
// (SnapshotTiming::Deferred), so what waits for the commit is released
// sooner.
Result<void> commitPendingChanges(DurableState& state);

// Runs `body` as one change of `state`: DurabilityUnavailable before it
// when durability is lost; OutOfMemory when anything in it runs out.
template <class Body>
auto changeState(DurableState& state, Body&& body) -> std::invoke_result_t<Body, StateChange&> {
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  try {
    StateChange change(state);
    return std::forward<Body>(body)(change);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace orvex::divida
