// Routine records: the revisioned routine attachment that binds a source of
// occurrences (a schedule, an event kind or a monitored subject) to one
// workflow attachment revision; the one RoutineState per revision (enabled
// flag, change count, source cursor); and the RoutineFiring of each
// occurrence a revision fired for.
//
// Each record is a plain struct whose field table (common/records/fields.h)
// gives its JSON keys in the writer's order. Member initialisers are the
// values a reader gives to an absent Defaulted key; for Required keys they
// are only what a default-constructed record holds.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/records/fields.h"

namespace orvex::divida {

// Declaration order is stored: a reader accepts a member's index in place of
// its word.

// Selects which one of a routine attachment's three parts it carries.
enum class RoutineTriggerKind : std::uint8_t { Schedule, Event, Monitor };

// What catch-up does with occurrences missed while a routine could not fire.
enum class CatchUpPolicy : std::uint8_t { Skip, RunOnce, Bounded };

// Admitted and Started are open; the others are terminal.
enum class RoutineFiringState : std::uint8_t { Admitted, Started, Succeeded, Failed, Cancelled, Skipped };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::RoutineTriggerKind> {
  static constexpr std::array<std::string_view, 3> names{"schedule", "event", "monitor"};
};

template <>
struct EnumNames<divida::CatchUpPolicy> {
  static constexpr std::array<std::string_view, 3> names{"skip", "run_once", "bounded"};
};

template <>
struct EnumNames<divida::RoutineFiringState> {
  static constexpr std::array<std::string_view, 6> names{"admitted",  "started",   "succeeded",
                                                         "failed",    "cancelled", "skipped"};
};

}  // namespace orvex::records

namespace orvex::divida {

// What a reader gives to a routine attachment stored without these keys.
inline constexpr std::uint32_t kDefaultMaximumCatchUpFirings = 1;
inline constexpr std::uint32_t kDefaultMaximumConcurrentFirings = 1;
inline constexpr std::string_view kDefaultRoutineInputJson = "{}";

// The part of a schedule routine.
struct RoutineSchedule {
  std::string expression;
  std::string timeZoneIdentifier;
  std::uint32_t deterministicJitterSeconds = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using S = RoutineSchedule;
    return records::FieldTable{
        required("expression", &S::expression),
        required("time_zone_identifier", &S::timeZoneIdentifier),
        defaulted("deterministic_jitter_seconds", &S::deterministicJitterSeconds),
    };
  }
  bool operator==(const RoutineSchedule&) const = default;
};

// The part of an event routine; without a subject it fires for any.
struct RoutineEventTrigger {
  std::string eventKind;
  std::optional<std::string> subjectId;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    return records::FieldTable{
        required("event_kind", &RoutineEventTrigger::eventKind),
        defaulted("subject_id", &RoutineEventTrigger::subjectId),
    };
  }
  bool operator==(const RoutineEventTrigger&) const = default;
};

// The part of a monitor routine.
struct RoutineMonitorTrigger {
  std::string provider;
  std::string subject;
  std::uint32_t minimumIntervalSeconds = 0;

  static constexpr auto fields() {
    using records::required;
    using M = RoutineMonitorTrigger;
    return records::FieldTable{
        required("provider", &M::provider),
        required("subject", &M::subject),
        required("minimum_interval_seconds", &M::minimumIntervalSeconds),
    };
  }
  bool operator==(const RoutineMonitorTrigger&) const = default;
};

// One revision of a routine, named by (id, revision). The reader does not
// relate the parts to triggerKind; validation does. inputJson is the
// workflow input as the client wrote it, never parsed here.
struct RoutineAttachment {
  std::string id;
  std::uint64_t revision = 0;
  std::string workflowAttachmentId;
  std::uint64_t workflowAttachmentRevision = 0;
  RoutineTriggerKind triggerKind = RoutineTriggerKind::Schedule;
  std::optional<RoutineSchedule> schedule;
  std::optional<RoutineEventTrigger> event;
  std::optional<RoutineMonitorTrigger> monitor;
  CatchUpPolicy catchUpPolicy = CatchUpPolicy::Skip;
  std::uint32_t maximumCatchUpFirings = kDefaultMaximumCatchUpFirings;
  std::uint32_t maximumConcurrentFirings = kDefaultMaximumConcurrentFirings;
  std::string inputJson{kDefaultRoutineInputJson};
  std::string inputDigest;
  std::int64_t createdAtMs = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using A = RoutineAttachment;
    return records::FieldTable{
        required("id", &A::id),
        required("revision", &A::revision),
        required("workflow_attachment_id", &A::workflowAttachmentId),
        required("workflow_attachment_revision", &A::workflowAttachmentRevision),
        required("trigger_kind", &A::triggerKind),
        defaulted("schedule", &A::schedule),
        defaulted("event", &A::event),
        defaulted("monitor", &A::monitor),
        required("catch_up_policy", &A::catchUpPolicy),
        defaulted("maximum_catch_up_firings", &A::maximumCatchUpFirings),
        defaulted("maximum_concurrent_firings", &A::maximumConcurrentFirings),
        defaulted("input_json", &A::inputJson),
        required("input_digest", &A::inputDigest),
        required("created_at_ms", &A::createdAtMs),
    };
  }
  bool operator==(const RoutineAttachment&) const = default;
};

// The one state of a routine attachment revision: whether it may fire, how
// often it changed, and its source cursor (the latest occurrence taken into
// account and, for a schedule, the next due time).
struct RoutineState {
  std::string routineAttachmentId;
  std::uint64_t routineAttachmentRevision = 0;
  bool enabled = false;
  std::uint64_t generation = 0;
  std::optional<std::string> lastSourceKey;
  std::optional<std::int64_t> lastScheduledAtMs;
  std::optional<std::int64_t> nextDueAtMs;
  std::int64_t updatedAtMs = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using S = RoutineState;
    return records::FieldTable{
        required("routine_attachment_id", &S::routineAttachmentId),
        required("routine_attachment_revision", &S::routineAttachmentRevision),
        required("enabled", &S::enabled),
        required("generation", &S::generation),
        defaulted("last_source_key", &S::lastSourceKey),
        defaulted("last_scheduled_at_ms", &S::lastScheduledAtMs),
        defaulted("next_due_at_ms", &S::nextDueAtMs),
        required("updated_at_ms", &S::updatedAtMs),
    };
  }
  bool operator==(const RoutineState&) const = default;
};

// One occurrence a routine revision fired for, with the workflow run
// started for it.
struct RoutineFiring {
  std::string id;
  std::string routineAttachmentId;
  std::uint64_t routineAttachmentRevision = 0;
  std::string sourceKey;
  std::int64_t observedAtMs = 0;
  std::string observationDigest;
  std::optional<std::int64_t> scheduledAtMs;
  std::optional<std::string> workflowRunId;
  RoutineFiringState state = RoutineFiringState::Admitted;
  std::int64_t createdAtMs = 0;
  std::optional<std::int64_t> completedAtMs;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using F = RoutineFiring;
    return records::FieldTable{
        required("id", &F::id),
        required("routine_attachment_id", &F::routineAttachmentId),
        required("routine_attachment_revision", &F::routineAttachmentRevision),
        required("source_key", &F::sourceKey),
        required("observed_at_ms", &F::observedAtMs),
        required("observation_digest", &F::observationDigest),
        defaulted("scheduled_at_ms", &F::scheduledAtMs),
        defaulted("workflow_run_id", &F::workflowRunId),
        required("state", &F::state),
        required("created_at_ms", &F::createdAtMs),
        defaulted("completed_at_ms", &F::completedAtMs),
    };
  }
  bool operator==(const RoutineFiring&) const = default;
};

}  // namespace orvex::divida
