// The look-ups of the state's records: the one way every folder finds a
// record in the state, by its key or by the run it belongs to.
//
//   findIndex<Run>(state, runId)          position in state.runs, or nullopt
//   findRecord<Approval>(state, id)       const or mutable pointer, or null
//   findRecord<WorkflowDefinition>(state, id, revision)
//   findRecord<RuntimeMessage>(state, runtimeSessionId, runtimeMessageId)
//   findRecord<OrchestrationReceipt>(state, idempotencyKey)
//   findRecord<RoutineFiring>(state, routineAttachmentId, revision, sourceKey)
//   findLatestRevision<WorkflowAttachment>(state, id)
//   ofRun<RuntimeSession>(state, runId, generation)   the run's records
//
// Tasks and runs are found through their id indexes, so their look-ups take
// the DurableState that keeps them; every other kind is found by a scan in
// list order (the first record with the key, which in a loaded state is the
// only one), so those work on any StateSections. A position stays valid
// until the list is changed; a pointer, until the list is changed or moves.
//
// The loader's look-ups over a document being checked (load_lookups.h) are
// a different thing: a document may still hold duplicate keys, and its
// checks ask "which record holds this key first" and "does an earlier one",
// over every kind at once, which these look-ups never need.
//
// Not thread-safe: used under the state lock (or on the start-up thread).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "divida/state/durable_state.h"
#include "divida/state/state_sections.h"

namespace orvex::divida {

namespace lookup_detail {

// Which list of the state holds a record kind, and how a record is named.
// Kinds named by one id need only the list; the others say what names them.
template <class Record>
struct Kind;

template <class Record>
struct ById {
  static bool named(const Record& r, std::string_view id) { return r.id == id; }
};
template <class Record>
struct ByIdAndRevision {
  static bool named(const Record& r, std::string_view id, std::uint64_t revision) {
    return r.revision == revision && r.id == id;
  }
};
template <class Record>
struct ByKey {
  static bool named(const Record& r, std::string_view key) { return r.key == key; }
};

template <> struct Kind<Task> : ById<Task> { static constexpr auto list = &StateSections::tasks; };
template <> struct Kind<Run> : ById<Run> { static constexpr auto list = &StateSections::runs; };
template <> struct Kind<Approval> : ById<Approval> { static constexpr auto list = &StateSections::approvals; };
template <> struct Kind<Artifact> : ById<Artifact> { static constexpr auto list = &StateSections::artifacts; };
template <> struct Kind<Trigger> : ById<Trigger> { static constexpr auto list = &StateSections::triggers; };
template <> struct Kind<Handoff> : ById<Handoff> { static constexpr auto list = &StateSections::handoffs; };
template <> struct Kind<Crew> : ById<Crew> { static constexpr auto list = &StateSections::crews; };
template <> struct Kind<WorkflowRun> : ById<WorkflowRun> { static constexpr auto list = &StateSections::workflowRuns; };
// A firing by its id, or by the occurrence it fired for: the routine
// revision and the source key, which name at most one firing.
template <> struct Kind<RoutineFiring> : ById<RoutineFiring> {
  static constexpr auto list = &StateSections::routineFirings;
  using ById<RoutineFiring>::named;
  static bool named(const RoutineFiring& r, std::string_view attachmentId, std::uint64_t revision,
                    std::string_view sourceKey) {
    return r.routineAttachmentRevision == revision && r.sourceKey == sourceKey && r.routineAttachmentId == attachmentId;
  }
};
template <> struct Kind<Delegation> : ById<Delegation> { static constexpr auto list = &StateSections::delegations; };
template <> struct Kind<DelegationJoin> : ById<DelegationJoin> {
  static constexpr auto list = &StateSections::delegationJoins;
};
template <> struct Kind<HumanInputRequest> : ById<HumanInputRequest> {
  static constexpr auto list = &StateSections::humanInputRequests;
};
template <> struct Kind<RuntimeSession> : ById<RuntimeSession> {
  static constexpr auto list = &StateSections::runtimeSessions;
};
template <> struct Kind<CredentialBinding> : ById<CredentialBinding> {
  static constexpr auto list = &StateSections::credentialBindings;
};
template <> struct Kind<UsageRecord> : ById<UsageRecord> { static constexpr auto list = &StateSections::usageRecords; };
template <> struct Kind<WorkflowDefinition> : ByIdAndRevision<WorkflowDefinition> {
  static constexpr auto list = &StateSections::workflowDefinitions;
};
template <> struct Kind<WorkflowAttachment> : ByIdAndRevision<WorkflowAttachment> {
  static constexpr auto list = &StateSections::workflowAttachments;
};
template <> struct Kind<RoutineAttachment> : ByIdAndRevision<RoutineAttachment> {
  static constexpr auto list = &StateSections::routineAttachments;
};
template <> struct Kind<TaskAdmission> : ByKey<TaskAdmission> { static constexpr auto list = &StateSections::idempotency; };
template <> struct Kind<UsageReport> : ByKey<UsageReport> {
  static constexpr auto list = &StateSections::usageIdempotency;
};
template <> struct Kind<CredentialBindingReport> : ByKey<CredentialBindingReport> {
  static constexpr auto list = &StateSections::credentialBindingIdempotency;
};
template <> struct Kind<OrchestrationReceipt> : ByKey<OrchestrationReceipt> {
  static constexpr auto list = &StateSections::orchestrationReceipts;
};
// A routine's state is named by the attachment (and its revision) it keeps.
template <> struct Kind<RoutineState> {
  static constexpr auto list = &StateSections::routineStates;
  static bool named(const RoutineState& r, std::string_view attachmentId, std::uint64_t revision) {
    return r.routineAttachmentRevision == revision && r.routineAttachmentId == attachmentId;
  }
};
// A step run by its workflow run and step: the first attempt in list order.
template <> struct Kind<WorkflowStepRun> {
  static constexpr auto list = &StateSections::workflowStepRuns;
  static bool named(const WorkflowStepRun& r, std::string_view workflowRunId, std::string_view stepId) {
    return r.workflowRunId == workflowRunId && r.stepId == stepId;
  }
};
// A message by the runtime session that wrote it and its id within it.
template <> struct Kind<RuntimeMessage> {
  static constexpr auto list = &StateSections::runtimeMessages;
  static bool named(const RuntimeMessage& r, std::string_view runtimeSessionId, std::string_view runtimeMessageId) {
    return r.runtimeSessionId == runtimeSessionId && r.runtimeMessageId == runtimeMessageId;
  }
};

// Kinds whose records belong to one generation of a run; a delegation and
// its join belong to the parent run that made them.
template <class Record>
concept OfRun = requires(const Record& r) {
  { r.runId == std::string_view() } -> std::convertible_to<bool>;
  { r.runGeneration == std::uint64_t() } -> std::convertible_to<bool>;
};
template <class Record>
concept OfParentRun = requires(const Record& r) {
  { r.parentRunId == std::string_view() } -> std::convertible_to<bool>;
  { r.parentRunGeneration == std::uint64_t() } -> std::convertible_to<bool>;
};

template <class Record>
bool belongsTo(const Record& r, std::string_view runId, std::uint64_t generation) {
  if constexpr (OfRun<Record>) {
    return r.runGeneration == generation && r.runId == runId;
  } else {
    return r.parentRunGeneration == generation && r.parentRunId == runId;
  }
}

template <class Record>
inline constexpr bool kIdIndexed = std::same_as<Record, Task> || std::same_as<Record, Run>;

inline const IdIndex& idIndexOf(const DurableState& state, std::type_identity<Task>) { return state.taskIndex; }
inline const IdIndex& idIndexOf(const DurableState& state, std::type_identity<Run>) { return state.runIndex; }

template <class State, class Record>
using PointerLike = std::conditional_t<std::is_const_v<State>, const Record*, Record*>;

}  // namespace lookup_detail

// The list of the state that holds `Record`s.
template <class Record, class State>
  requires std::derived_from<std::remove_const_t<State>, StateSections>
auto& recordsOf(State& state) {
  return state.*lookup_detail::Kind<Record>::list;
}

// The position of the task or run with `id`, through its id index.
template <class Record>
  requires lookup_detail::kIdIndexed<Record>
std::optional<std::size_t> findIndex(const DurableState& state, std::string_view id) {
  const auto at = lookup_detail::idIndexOf(state, std::type_identity<Record>{})
                      .lookup(std::span<const Record>(recordsOf<Record>(state)), id);
  if (!at) return std::nullopt;
  return static_cast<std::size_t>(*at);
}

// The position of the first record named by `key` (the kind's id, id and
// revision, or pair of ids), by a scan in list order.
template <class Record, class... Key>
  requires(!lookup_detail::kIdIndexed<Record>)
std::optional<std::size_t> findIndex(const StateSections& state, const Key&... key) {
  const auto& list = recordsOf<Record>(state);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (lookup_detail::Kind<Record>::named(list[i], key...)) return i;
  }
  return std::nullopt;
}

// The record findIndex finds, or null: const from a const state, mutable
// from a mutable one (a handler stages its change rather than writing
// through it).
template <class Record, class State, class... Key>
  requires std::derived_from<std::remove_const_t<State>, StateSections>
lookup_detail::PointerLike<State, Record> findRecord(State& state, const Key&... key) {
  const auto at = findIndex<Record>(std::as_const(state), key...);
  return at ? &recordsOf<Record>(state)[*at] : nullptr;
}

// The revision of `id` with the highest revision number, or null, for the
// kinds stored as revisions side by side (attachments).
template <class Record>
  requires requires(const Record& r) {
    { r.id } -> std::convertible_to<std::string_view>;
    { r.revision } -> std::convertible_to<std::uint64_t>;
  }
const Record* findLatestRevision(const StateSections& state, std::string_view id) {
  const Record* latest = nullptr;
  for (const Record& stored : recordsOf<Record>(state)) {
    if (stored.id == id && (latest == nullptr || stored.revision > latest->revision)) latest = &stored;
  }
  return latest;
}

// The records of one generation of a run, in list order (for delegations
// and joins: those the run made as their parent), as a view that reads the
// list when walked; `runId` must outlive it. ofRun gives the records,
// positionsOfRun their positions, for a handler that stages changes to
// them; neither may be walked while the list grows or shrinks.
template <class Record, class State>
  requires std::derived_from<std::remove_const_t<State>, StateSections> &&
           (lookup_detail::OfRun<Record> || lookup_detail::OfParentRun<Record>)
auto ofRun(State& state, std::string_view runId, std::uint64_t generation) {
  return recordsOf<Record>(state) | std::views::filter([runId, generation](const Record& r) {
           return lookup_detail::belongsTo(r, runId, generation);
         });
}

template <class Record>
  requires(lookup_detail::OfRun<Record> || lookup_detail::OfParentRun<Record>)
auto positionsOfRun(const StateSections& state, std::string_view runId, std::uint64_t generation) {
  const auto& list = recordsOf<Record>(state);
  return std::views::iota(std::size_t{0}, list.size()) |
         std::views::filter([&list, runId, generation](std::size_t i) {
           return lookup_detail::belongsTo(list[i], runId, generation);
         });
}

}  // namespace orvex::divida
