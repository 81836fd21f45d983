// The credential binding record: which credential pool a run was given and
// why (the run's circumstances, the selected pool, where the selection came
// from and the budget decision in force), and the replay entry of the
// request that recorded it.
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
#include "divida/records/usage/binding_dimensions.h"

namespace orvex::divida {

// Declaration order is stored: a reader accepts a member's index in place of
// its word.

enum class SelectionSource : std::uint8_t {
  RunOverride,
  ThreadOverride,
  RoomDefault,
  AgentDefault,
  LegacyWorkspaceFallback,
  SystemDefault,
};

enum class BudgetState : std::uint8_t { Allowed, Warning, ApprovalRequired, Denied, Unavailable };

enum class BudgetEvidence : std::uint8_t {
  UsageLedger,
  EstimatedCost,
  ProviderBalance,
  ReconciledBilling,
  Unavailable,
};

enum class BudgetFreshness : std::uint8_t { Fresh, Stale, Unavailable };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::SelectionSource> {
  static constexpr std::array<std::string_view, 6> names{
      "run_override", "thread_override", "room_default", "agent_default", "legacy_workspace_fallback",
      "system_default"};
};

template <>
struct EnumNames<divida::BudgetState> {
  static constexpr std::array<std::string_view, 5> names{"allowed", "warning", "approval_required", "denied",
                                                         "unavailable"};
};

template <>
struct EnumNames<divida::BudgetEvidence> {
  static constexpr std::array<std::string_view, 5> names{"usage_ledger", "estimated_cost", "provider_balance",
                                                         "reconciled_billing", "unavailable"};
};

template <>
struct EnumNames<divida::BudgetFreshness> {
  static constexpr std::array<std::string_view, 3> names{"fresh", "stale", "unavailable"};
};

}  // namespace orvex::records

namespace orvex::divida {

inline constexpr std::uint32_t kCredentialBindingSchemaVersion = 1;

// The budget decision recorded as the client reported it. The two amounts
// are micros of `currency`.
struct BudgetDecision {
  BudgetState state = BudgetState::Allowed;
  BudgetEvidence evidenceKind = BudgetEvidence::UsageLedger;
  BudgetFreshness freshness = BudgetFreshness::Fresh;
  std::optional<std::int64_t> observedAtMs;
  std::optional<std::int64_t> validUntilMs;
  std::int64_t evaluatedAtMs = 0;
  std::optional<std::uint64_t> observedCostMicros;
  std::optional<std::uint64_t> budgetLimitMicros;
  std::optional<std::string> currency;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using D = BudgetDecision;
    return records::FieldTable{
        required("state", &D::state),
        required("evidence_kind", &D::evidenceKind),
        required("freshness", &D::freshness),
        defaulted("observed_at_ms", &D::observedAtMs),
        defaulted("valid_until_ms", &D::validUntilMs),
        required("evaluated_at_ms", &D::evaluatedAtMs),
        defaulted("observed_cost_micros", &D::observedCostMicros),
        defaulted("budget_limit_micros", &D::budgetLimitMicros),
        defaulted("currency", &D::currency),
    };
  }
  bool operator==(const BudgetDecision&) const = default;
};

// ledger_sequence is 0 while a binding is being applied and its position in
// the ledger (from 1) once stored.
struct CredentialBinding {
  std::uint32_t schemaVersion = kCredentialBindingSchemaVersion;
  std::uint64_t ledgerSequence = 0;
  std::string id;
  BindingDimensions dimensions;
  std::optional<std::string> selectedPoolId;
  std::optional<std::uint64_t> selectedPoolRevision;
  SelectionSource selectionSource = SelectionSource::RunOverride;
  BudgetDecision budgetDecision;
  std::string decisionReasonCode;
  std::int64_t resolvedAtMs = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using B = CredentialBinding;
    return records::FieldTable{
        defaulted("schema_version", &B::schemaVersion),
        defaulted("ledger_sequence", &B::ledgerSequence),
        required("id", &B::id),
        required("dimensions", &B::dimensions),
        defaulted("selected_pool_id", &B::selectedPoolId),
        defaulted("selected_pool_revision", &B::selectedPoolRevision),
        required("selection_source", &B::selectionSource),
        required("budget_decision", &B::budgetDecision),
        required("decision_reason_code", &B::decisionReasonCode),
        required("resolved_at_ms", &B::resolvedAtMs),
    };
  }
  bool operator==(const CredentialBinding&) const = default;
};

// Replay record of the request that recorded one credential binding.
struct CredentialBindingReport {
  std::string key;
  std::string bindingId;
  std::string reportDigest;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{
        required("key", &CredentialBindingReport::key),
        required("binding_id", &CredentialBindingReport::bindingId),
        required("report_digest", &CredentialBindingReport::reportDigest),
    };
  }
  bool operator==(const CredentialBindingReport&) const = default;
};

}  // namespace orvex::divida
