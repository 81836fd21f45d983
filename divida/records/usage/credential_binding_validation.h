// Checks and comparisons of credential bindings and of the binding
// dimensions that bindings and usage records carry: the bounded metadata
// text rule, the record check of a dimensions object, whether dimensions
// describe a given run, the record check of a binding, its report digest
// (which decides when two applications are the same), and the comparisons
// of credential profiles.
//
// Pure functions over the caller's records; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/runs/orchestration_authority.h"
#include "divida/records/runs/records.h"
#include "divida/records/usage/binding_dimensions.h"
#include "divida/records/usage/credential_binding_records.h"

namespace orvex::divida {

// Metadata text bounds of binding dimensions.
inline constexpr std::size_t kMaxAccountAliasBytes = 120;
inline constexpr std::size_t kMaxAccountIdentifierBytes = 160;
inline constexpr std::size_t kMaxRegionBytes = 120;
inline constexpr std::size_t kMaxModelBytes = 240;
inline constexpr std::size_t kMaxWorkflowStepIdBytes = 128;
inline constexpr std::size_t kMaxDecisionReasonCodeBytes = 128;
inline constexpr std::size_t kCurrencyCodeBytes = 3;

// 1..max bytes, no space, tab, LF or CR at either end, no control byte
// (InvalidMetadata); no credential marker (SecretMaterialRejected).
Result<void> validateMetadataText(std::string_view text, std::size_t max);

// Exactly 32 bytes of 0-9 a-f; else InvalidMetadata.
Result<void> validateZuzaSessionId(std::string_view text);

// Exactly three bytes A-Z.
bool isCurrencyCode(std::string_view text);

// The check of a dimensions object that belongs to a record: InvalidUuid,
// InvalidCredentialBinding, InvalidMetadata or SecretMaterialRejected.
Result<void> validateRecordDimensions(const BindingDimensions& dimensions);

// Whether the dimensions describe `run` on the daemon whose installation id
// is `installationId` (run, task, workspace, parent, workflow run, executing
// host and terminal session).
bool bindingDimensionsMatch(const BindingDimensions& dimensions, const Run& run, std::string_view installationId);

// The record check of a binding; `stored` is true for a binding read from
// the state (ledger sequence at least 1), false for one being applied
// (ledger sequence 0). UnsupportedSchema, InvalidCredentialBinding,
// InvalidUuid, InvalidMetadata, SecretMaterialRejected or
// InvalidBudgetDecision.
Result<void> validateCredentialBinding(const CredentialBinding& binding, bool stored);

// The canonical text: the binding as compact JSON with absent optional keys
// left out and text bytes written unchanged (only what JSON requires is
// escaped).
std::string writeCredentialBindingCanonical(const CredentialBinding& binding);

// SHA-256 of the canonical text of the binding with its ledger sequence set
// to 0, as 64 lowercase hex digits; a stored binding and the same binding
// as applied give the same digest.
Result<std::string> credentialBindingReportDigest(const CredentialBinding& binding);

// Whether the dimensions carry the snapshot's credential profile (id,
// revision, alias, identifier, provider, region).
bool bindingMatchesProfileSnapshot(const BindingDimensions& dimensions, const CredentialProfileSnapshot& snapshot);

// Field-by-field equality of two snapshots.
bool profileSnapshotsEqual(const CredentialProfileSnapshot& a, const CredentialProfileSnapshot& b);

}  // namespace orvex::divida
