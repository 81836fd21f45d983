// The validators of records that several subsystems share: workflow
// definitions, the answer schema of a human input request, orchestration
// authority objects, approvals, runtime messages and the execution
// diagnostics page, with the small list helpers that handlers use for id
// lists and optional texts.
//
// A handler runs a validator before it stores a record and passes its error
// on; the loader runs the same validator over every stored record and
// refuses the store on any failure. Each validator returns the error of the
// first rule that fails, so the order of the rules is part of its contract.
//
// Pure functions over records held by the caller; nothing is changed or
// kept. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/records/remote/records.h"
#include "divida/records/runs/approval_records.h"
#include "divida/records/runs/orchestration_authority.h"
#include "divida/records/usage/diagnostic_records.h"

namespace orvex::divida {

// Workflow definitions.
inline constexpr std::size_t kMaxWorkflowSteps = 64;
inline constexpr std::uint32_t kMaxWorkflowConcurrentRuns = 4;

// Human input answer schemas: the longest string or number in the text.
inline constexpr std::size_t kHumanInputSchemaValueLimit = 65536;

// Orchestration authority lists, and the context references a run may hold.
inline constexpr std::size_t kMaxAuthorityGrants = 64;
inline constexpr std::uint32_t kMaxContextReferences = 64;

// Approval texts.
inline constexpr std::size_t kMaxApprovalTargetBytes = 512;
inline constexpr std::size_t kMaxApprovalShortTextBytes = 256;
inline constexpr std::size_t kMaxApprovalActorBytes = 128;

// A set of texts or ids a record holds (a step's tasks, a delegation's
// children and ancestors): at most this many entries, each text 1 to
// kMaxSetTextBytes bytes.
inline constexpr std::size_t kMaxSetEntries = 64;
inline constexpr std::size_t kMaxSetTextBytes = 256;

// Runtime messages, and how many one runtime session may hold and one
// message may count changes of. The table's own bound is the state's
// (kMaxRuntimeMessages); the text bound also bounds one chunk.
inline constexpr std::size_t kMaxRuntimeMessageIdBytes = 512;
inline constexpr std::size_t kMaxRuntimeMessageTextBytes = 16384;
inline constexpr std::size_t kMaxRuntimeMessagesPerSession = 512;
inline constexpr std::uint32_t kMaxRuntimeMessageMutations = 1024;

// Execution diagnostics.
inline constexpr std::size_t kMaxDiagnosticsPageRecords = 512;
inline constexpr std::size_t kMaxDiagnosticFields = 8;
inline constexpr std::size_t kMaxDiagnosticSummaryBytes = 192;

// Steps: 1..64, concurrency 1..4, a timeout; each step named, titled, with
// the fields its kind needs; every dependency names an earlier step.
// InvalidWorkflow, InvalidWorkflowDependency or WorkflowCycle.
Result<void> validateWorkflowDefinition(const WorkflowDefinition& definition);

// The schema must parse (duplicate keys refused, no string or number above
// 65,536 bytes) to an object with "type":"string" and an "enum" array equal
// to `options`, in order. Any failure, the parse's included, is
// InvalidHumanInputSchema.
Result<void> validateHumanInputSchema(std::string_view schemaJson, std::span<const std::string> options);

// A canonical profile id first (InvalidUuid); then non-zero revisions, an
// alias or an identifier, a known provider, and clean alias (256),
// identifier (256) and region (128) when present (InvalidEventEnvelope).
Result<void> validateCredentialProfileSnapshot(const CredentialProfileSnapshot& snapshot);

// InvalidUuid for an id that is not canonical, InvalidEventEnvelope for any
// other broken rule, or the error of a grant's credential profile snapshot.
Result<void> validateOrchestrationAuthority(const OrchestrationAuthority& authority);

// InvalidUuid, InvalidUsage (a proposal's idempotency key) or
// InvalidEventEnvelope.
Result<void> validateApproval(const Approval& approval);

// InvalidUuid for the session or run id, InvalidEventEnvelope otherwise.
Result<void> validateRuntimeMessage(const RuntimeMessage& message);

// InvalidDiagnosticState for the page and the cursor order,
// InvalidDiagnostic for a record, or the error of a record's correlation.
Result<void> validateExecutionDiagnostics(const ExecutionDiagnosticsPage& page);

// The one summary text a diagnostic of `reason` carries.
std::string_view diagnosticReasonSummary(DiagnosticReason reason);

// Both absent, or both present with equal bytes (absent never equals empty).
bool optionalStringEql(const std::optional<std::string>& a, const std::optional<std::string>& b);

// Same length and pairwise equal in order.
bool stringListsEqual(std::span<const std::string> a, std::span<const std::string> b);

// Index of the first entry equal to `text`.
std::optional<std::size_t> indexOfString(std::span<const std::string> list, std::string_view text);

// The first grant for that attachment id and revision.
std::optional<WorkflowGrant> findWorkflowGrant(std::span<const WorkflowGrant> grants, std::string_view attachmentId,
                                               std::uint64_t attachmentRevision);

// `text` without leading and trailing space, tab, line feed and carriage
// return; a view into `text`.
std::string_view trimAsciiWhitespace(std::string_view text);

}  // namespace orvex::divida
