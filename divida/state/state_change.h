// StateChange: the one way the state changes.
//
// A change is opened once at the top (a request, one step of the service
// tick, start-up) by changeState; every handler called beneath it runs its
// own body through changeState too, and that body stages onto the same open
// change. A handler's body looks up and validates what it needs, stages the
// records it changes and the events that announce them, and install()s
// them: from then on they are in memory, where its later steps (or the next
// handler's) read them, but nothing is written. When the top's body
// succeeds, the top commits the whole change with one write; when any body
// fails, everything that body (and the handlers it called) installed is
// taken back, so an operation of many steps is all or nothing, in memory as
// on disk. The top is the one place an out-of-memory becomes OutOfMemory.
//
// Installing appends the events (each validated), then the staged records
// in the order they were staged. A failure takes back everything installed
// since the body began: the events, the sequence and every record. A failed
// write keeps the change in memory (it has latched lost durability, so
// nothing later commits and the next start-up loads the last written
// state); a change whose records must not outlive a failed write, such as
// an admission whose key must stay unused, asks for them to be taken back.
// While the state's commitsShared is set, the top's commit only marks the
// state's commit pending; its owner (the serve loop) writes every pending
// change with one commitPendingChanges.
//
//   return changeState(state, [&](StateChange& change) -> Result<Run> {
//     const auto at = findIndex<Run>(state, runId);
//     if (!at) return fail(Error::UnknownRun);
//     Run run = state.runs[*at];
//     run.state = RunState::Cancelling;
//     change.eventFor(run, EventKind::Cancellation, kCancellationIntentSummary, nowMs);
//     change.put(state.runs, *at, run);
//     if (auto r = change.install(); !r) return fail(r.error());
//     return run;
//   });
//
// Staged records are addressed by list and position, so staging may take
// place while the lists are still read; a record appended by an earlier
// staged step keeps the positions of the others. Not thread-safe: the state
// lock is held for the whole change.
#pragma once

#include <algorithm>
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
#include "divida/state/event_emission.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

class StateChange {
 public:
  // A top change of its own.
  explicit StateChange(DurableState& state) noexcept;
  // A body's part of `top`: what it installs, `top` takes back or writes.
  StateChange(DurableState& state, StateChange& top);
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
    // Grown geometrically: reserving exactly the new size would move the
    // whole list again for each further append of one change.
    const std::size_t needed = list.size() + noteAppend(&list);
    if (needed > list.capacity()) list.reserve(std::max(needed, 2 * list.capacity()));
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

  enum class OnFailedWrite { Keep, TakeBack };
  // Appends the events and installs the records staged so far, and has the
  // top write them. On failure what this install did is taken back (and the
  // failing body takes back the rest of its own).
  Result<void> install(OnFailedWrite onFailedWrite = OnFailedWrite::Keep);
  // Installs, without having the top write: several changes may then share
  // one commitState of their own.
  Result<void> apply();
  // install(); then, when this change is the top, writes it now: commitState,
  // or marks the state's commit pending while commits are shared. A failed
  // write keeps the change in memory unless some install asked for it to be
  // taken back. A body's part of a top only installs.
  Result<void> commit(OnFailedWrite onFailedWrite = OnFailedWrite::Keep);

  // Takes back everything the whole change installed (when its body fails,
  // or a shared write does).
  void undo();

  // How far the whole change had got: what a failing body takes back to.
  struct Mark {
    std::size_t installed = 0;
    std::uint64_t sequence = 0;
    bool needsWrite = false;
    bool takeBackOnFailedWrite = false;
  };
  Mark mark() const {
    return Mark{top_.installed_.size(), state_.nextEventSequence, top_.needsWrite_, top_.takeBackOnFailedWrite_};
  }
  void undoTo(const Mark& at);

  // Whether anything was installed for the top to write, and whether its
  // write was already made (commit() at the top).
  bool needsWrite() const { return top_.needsWrite_; }
  bool written() const { return top_.written_; }

 private:
  // How many appends to `list` the change holds, this one counted.
  std::size_t noteAppend(const void* list);
  Result<void> write();

  struct Step {
    std::function<Result<void>()> apply;
    std::function<void()> undo;
  };

  DurableState& state_;
  StateChange& top_;
  // Staged and not yet installed.
  std::vector<EventInput> events_;
  std::vector<Step> steps_;
  std::vector<std::pair<const void*, std::size_t>> appends_;
  // Kept by the top for the whole change: how to take back each installed
  // step, newest last, and the event sequence before the change.
  std::vector<std::function<void()>> installed_;
  std::uint64_t sequenceBefore_ = 0;
  bool needsWrite_ = false;
  bool takeBackOnFailedWrite_ = false;
  bool written_ = false;
};

// Writes the changes that wait for a shared commit, if any, with one
// commitState (which latches lost durability when it fails). It returns
// once the journal line is durable; the snapshot follows behind it
// (SnapshotTiming::Deferred), so what waits for the commit is released
// sooner.
Result<void> commitPendingChanges(DurableState& state);

namespace detail {
// Keeps the top change open on the state while it is in scope.
class OpenChange {
 public:
  OpenChange(DurableState& state, StateChange& change) noexcept : state_(state) { state_.openChange = &change; }
  OpenChange(const OpenChange&) = delete;
  OpenChange& operator=(const OpenChange&) = delete;
  ~OpenChange() { state_.openChange = nullptr; }

 private:
  DurableState& state_;
};
}  // namespace detail

// Runs `body` as a part of the state's open change, or opens one and is
// its top. Whatever the body installed is taken back when it fails. The
// top writes what was installed once its body succeeds; an out-of-memory
// anywhere beneath the top takes back the whole change and becomes
// OutOfMemory there. Unlike changeState, it runs the body when durability
// is lost (for a top whose body only reads, or refuses on its own).
template <class Body>
auto withChange(DurableState& state, Body&& body) -> std::invoke_result_t<Body, StateChange&> {
  if (state.openChange != nullptr) {
    StateChange part(state, *state.openChange);
    const StateChange::Mark began = part.mark();
    auto result = std::forward<Body>(body)(part);
    if (!result) part.undoTo(began);
    return result;
  }
  // Opening a change allocates nothing, so only the body and the write
  // need the boundary below.
  StateChange change(state);
  detail::OpenChange open(state, change);
  try {
    auto result = std::forward<Body>(body)(change);
    if (!result) {
      if (!change.written()) change.undo();
      return result;
    }
    if (change.needsWrite() && !change.written()) {
      if (auto committed = change.commit(); !committed) return fail(committed.error());
    }
    return result;
  } catch (const std::bad_alloc&) {
    if (!change.written()) change.undo();
    return fail(Error::OutOfMemory);
  }
}

// Runs `body` as one change of `state` (withChange): DurabilityUnavailable
// before it when durability is lost.
template <class Body>
auto changeState(DurableState& state, Body&& body) -> std::invoke_result_t<Body, StateChange&> {
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  return withChange(state, std::forward<Body>(body));
}

// The failures of a background pass (the service tick's steps, start-up's
// sweeps) that no single record causes: they end the pass, where any other
// failure only skips the record that caused it.
inline bool endsPass(Error error) { return error == Error::DurabilityUnavailable || error == Error::OutOfMemory; }

}  // namespace orvex::divida
