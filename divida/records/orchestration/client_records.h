// Records the client keeps in the daemon's state and the daemon only stores,
// lists and announces: crews (workspaces grouped under one name and limits),
// triggers (ways work starts in a workspace) and handoffs (work passed from
// a run in one workspace to another workspace). Ids and times are taken as
// the client gives them.
//
// Each record is a plain struct whose field table (common/records/fields.h)
// gives its JSON keys in the writer's order; absent optionals are written
// as null in the stored form.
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
#include <vector>

#include "common/records/fields.h"
#include "divida/records/runs/records.h"

namespace orvex::divida {

// Declaration order is stored: a reader accepts a member's index in place of
// its word.

enum class TriggerKind : std::uint8_t { Manual, Schedule, Heartbeat, Webhook, Handoff, Recovery, Monitor };

enum class MissedFirePolicy : std::uint8_t { Skip, Coalesce, RunOnce };

enum class ContextPolicy : std::uint8_t { Fresh, ContinuePrevious };

enum class HandoffDisposition : std::uint8_t { Offered, Accepted, Rejected, Completed, Failed, Cancelled };

// An absent delivery state counts as Pending wherever states are compared.
enum class HandoffDeliveryState : std::uint8_t { NotApplicable, Pending, Delivered, Acknowledged, Blocked, Expired };

enum class EnvironmentSharing : std::uint8_t { Reference, SameEnvironment, NewManagedWorktree };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::TriggerKind> {
  static constexpr std::array<std::string_view, 7> names{"manual",  "schedule", "heartbeat", "webhook",
                                                         "handoff", "recovery", "monitor"};
};

template <>
struct EnumNames<divida::MissedFirePolicy> {
  static constexpr std::array<std::string_view, 3> names{"skip", "coalesce", "run_once"};
};

template <>
struct EnumNames<divida::ContextPolicy> {
  static constexpr std::array<std::string_view, 2> names{"fresh", "continue_previous"};
};

template <>
struct EnumNames<divida::HandoffDisposition> {
  static constexpr std::array<std::string_view, 6> names{"offered",   "accepted", "rejected",
                                                         "completed", "failed",   "cancelled"};
};

template <>
struct EnumNames<divida::HandoffDeliveryState> {
  static constexpr std::array<std::string_view, 6> names{"not_applicable", "pending", "delivered",
                                                         "acknowledged",   "blocked", "expired"};
};

template <>
struct EnumNames<divida::EnvironmentSharing> {
  static constexpr std::array<std::string_view, 3> names{"reference", "same_environment",
                                                         "new_managed_worktree"};
};

}  // namespace orvex::records

namespace orvex::divida {

// A coordinator workspace and member workspaces under one name. The run
// scheduler reads maximumConcurrentRuns; the rest is stored as given.
struct Crew {
  std::string id;
  std::string name;
  std::optional<std::string> coordinatorWorkspaceId;
  std::vector<std::string> memberWorkspaceIds;
  std::uint32_t maximumConcurrentRuns = 0;
  std::uint32_t maximumChildDepth = 0;
  std::uint32_t exchangeBudget = 0;
  std::string policyProfileId;
  bool enabled = false;
  std::int64_t updatedAtMs = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using C = Crew;
    return records::FieldTable{
        required("id", &C::id),
        required("name", &C::name),
        defaulted("coordinator_workspace_id", &C::coordinatorWorkspaceId),
        required("member_workspace_ids", &C::memberWorkspaceIds),
        required("maximum_concurrent_runs", &C::maximumConcurrentRuns),
        required("maximum_child_depth", &C::maximumChildDepth),
        required("exchange_budget", &C::exchangeBudget),
        required("policy_profile_id", &C::policyProfileId),
        required("enabled", &C::enabled),
        required("updated_at_ms", &C::updatedAtMs),
    };
  }
  bool operator==(const Crew&) const = default;
};

// The four parts of a trigger: every key of a present part is required.
// Expressions, zones and jitters are stored, never evaluated.

struct TriggerSchedule {
  std::string expression;
  std::string timeZoneIdentifier;
  MissedFirePolicy missedFirePolicy = MissedFirePolicy::Skip;
  std::uint32_t deterministicJitterSeconds = 0;

  static constexpr auto fields() {
    using records::required;
    using S = TriggerSchedule;
    return records::FieldTable{
        required("expression", &S::expression),
        required("time_zone_identifier", &S::timeZoneIdentifier),
        required("missed_fire_policy", &S::missedFirePolicy),
        required("deterministic_jitter_seconds", &S::deterministicJitterSeconds),
    };
  }
  bool operator==(const TriggerSchedule&) const = default;
};

struct TriggerHeartbeat {
  std::uint32_t intervalSeconds = 0;
  std::uint32_t deterministicJitterSeconds = 0;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{
        required("interval_seconds", &TriggerHeartbeat::intervalSeconds),
        required("deterministic_jitter_seconds", &TriggerHeartbeat::deterministicJitterSeconds),
    };
  }
  bool operator==(const TriggerHeartbeat&) const = default;
};

struct TriggerWebhook {
  std::string endpointId;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{required("endpoint_id", &TriggerWebhook::endpointId)};
  }
  bool operator==(const TriggerWebhook&) const = default;
};

struct TriggerMonitor {
  std::string provider;
  std::string subject;
  std::string deduplicationKey;
  std::uint32_t minimumIntervalSeconds = 0;

  static constexpr auto fields() {
    using records::required;
    using M = TriggerMonitor;
    return records::FieldTable{
        required("provider", &M::provider),
        required("subject", &M::subject),
        required("deduplication_key", &M::deduplicationKey),
        required("minimum_interval_seconds", &M::minimumIntervalSeconds),
    };
  }
  bool operator==(const TriggerMonitor&) const = default;
};

// One way work starts in a workspace, with the part its kind needs (the
// reader does not relate the parts to the kind; validation does) and the
// client's own bookkeeping of its next firing and last outcome.
struct Trigger {
  std::string id;
  std::string workspaceId;
  TriggerKind kind = TriggerKind::Manual;
  bool enabled = false;
  std::uint32_t timeoutSeconds = 0;
  std::uint32_t maximumConcurrentRuns = 0;
  ContextPolicy contextPolicy = ContextPolicy::Fresh;
  std::optional<TriggerSchedule> schedule;
  std::optional<TriggerHeartbeat> heartbeat;
  std::optional<TriggerWebhook> webhook;
  std::optional<TriggerMonitor> monitor;
  std::optional<std::int64_t> nextEligibleAtMs;
  std::optional<TaskState> lastOutcome;
  std::int64_t createdAtMs = 0;
  std::int64_t updatedAtMs = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using T = Trigger;
    return records::FieldTable{
        required("id", &T::id),
        required("workspace_id", &T::workspaceId),
        required("kind", &T::kind),
        required("enabled", &T::enabled),
        required("timeout_seconds", &T::timeoutSeconds),
        required("maximum_concurrent_runs", &T::maximumConcurrentRuns),
        required("context_policy", &T::contextPolicy),
        defaulted("schedule", &T::schedule),
        defaulted("heartbeat", &T::heartbeat),
        defaulted("webhook", &T::webhook),
        defaulted("monitor", &T::monitor),
        defaulted("next_eligible_at_ms", &T::nextEligibleAtMs),
        defaulted("last_outcome", &T::lastOutcome),
        required("created_at_ms", &T::createdAtMs),
        required("updated_at_ms", &T::updatedAtMs),
    };
  }
  bool operator==(const Trigger&) const = default;
};

// Work handed from a parent run in one workspace to another workspace: the
// brief and artifacts that go with it, the receiving side's decision and how
// far the delivery has come. deliveryId is optional in this form although
// every accepted submission must carry one.
struct Handoff {
  std::string id;
  std::string parentRunId;
  std::optional<std::string> childTaskId;
  std::optional<std::string> childRunId;
  std::string sourceWorkspaceId;
  std::string destinationWorkspaceId;
  std::string brief;
  std::vector<std::string> artifactIds;
  EnvironmentSharing environmentSharing = EnvironmentSharing::Reference;
  HandoffDisposition disposition = HandoffDisposition::Offered;
  std::optional<std::string> deliveryId;
  std::optional<HandoffDeliveryState> deliveryState;
  std::int64_t createdAtMs = 0;
  std::optional<std::int64_t> completedAtMs;
  std::optional<std::int64_t> acknowledgedAtMs;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using H = Handoff;
    return records::FieldTable{
        required("id", &H::id),
        required("parent_run_id", &H::parentRunId),
        defaulted("child_task_id", &H::childTaskId),
        defaulted("child_run_id", &H::childRunId),
        required("source_workspace_id", &H::sourceWorkspaceId),
        required("destination_workspace_id", &H::destinationWorkspaceId),
        required("brief", &H::brief),
        required("artifact_ids", &H::artifactIds),
        required("environment_sharing", &H::environmentSharing),
        required("disposition", &H::disposition),
        defaulted("delivery_id", &H::deliveryId),
        defaulted("delivery_state", &H::deliveryState),
        required("created_at_ms", &H::createdAtMs),
        defaulted("completed_at_ms", &H::completedAtMs),
        defaulted("acknowledged_at_ms", &H::acknowledgedAtMs),
    };
  }
  bool operator==(const Handoff&) const = default;
};

}  // namespace orvex::divida
