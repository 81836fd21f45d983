// Execution diagnostics: small structured records of what happened to an
// agent runtime (started, closed, lost continuity, an observation replayed
// or rejected, a permission decided), with the identities of the runtime
// concerned, a few typed details, the numbered event stream they come from
// and when they were observed; and the diagnostics store as one page.
//
// A detail (DiagnosticField) is a one-key choice object: its only key names
// the tag and holds the tag's value. It has its own writer and reader.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/tokenizer.h"
#include "common/json/writer.h"
#include "common/records/fields.h"
#include "common/records/record_writer.h"
#include "divida/base/error.h"
#include "divida/base/record_reader.h"

namespace orvex::divida {

// Declaration order is stored: a reader accepts a member's index in place of
// its word.

enum class DiagnosticKind : std::uint8_t {
  RuntimeLifecycle,
  RuntimeFailure,
  Continuity,
  ManifestDecision,
  PoolDecision,
  PermissionDecision,
  Retention,
};

enum class DiagnosticSeverity : std::uint8_t { Info, Warning, Error };

// Which side observed the event.
enum class DiagnosticSource : std::uint8_t { Coordinator, LocalRuntime, RemoteRuntime };

// Every record of a reason carries that reason's fixed summary text.
enum class DiagnosticReason : std::uint8_t {
  ProcessStarted,
  ProcessClosed,
  ProcessLost,
  StartupFailed,
  RuntimeUnavailable,
  ObservationGap,
  ObservationReplayed,
  ObservationRejected,
  FenceRejected,
  ManifestAccepted,
  ManifestRejected,
  PoolReused,
  PoolCreated,
  PoolRejected,
  PermissionApproved,
  PermissionDenied,
  JournalRetained,
};

enum class DiagnosticOperation : std::uint8_t {
  AcpStart,
  AcpClose,
  RemoteBind,
  RemoteAttach,
  RemoteObserve,
  RemoteLost,
  RemoteClose,
  PermissionResolve,
  OrchestrationCall,
};

enum class DiagnosticProcessState : std::uint8_t { Starting, Active, Waiting, Closing, Closed, Lost, Rejected };

enum class DiagnosticDecision : std::uint8_t { Accepted, Rejected, Reused, Created, Approved, Denied };

// The identity that did not match an identity fence.
enum class FenceMismatchField : std::uint8_t {
  RunId,
  RunGeneration,
  RuntimeSessionId,
  ProcessInstanceId,
  SourceId,
  StreamEpoch,
  CoordinatorId,
  ExecutionSourceId,
  ExecutionEpoch,
  ExecutionBindingDigest,
  RequestBindingDigest,
};

// A stored record keeps these enumerations in bit fields of these widths.
inline constexpr std::size_t kDiagnosticKindBits = 3;
inline constexpr std::size_t kDiagnosticSeverityBits = 2;
inline constexpr std::size_t kDiagnosticSourceBits = 2;
inline constexpr std::size_t kDiagnosticReasonBits = 5;

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::DiagnosticKind> {
  static constexpr std::array<std::string_view, 7> names{"runtime_lifecycle",   "runtime_failure",
                                                         "continuity",          "manifest_decision",
                                                         "pool_decision",       "permission_decision",
                                                         "retention"};
  static_assert(names.size() <= (std::size_t{1} << divida::kDiagnosticKindBits));
};

template <>
struct EnumNames<divida::DiagnosticSeverity> {
  static constexpr std::array<std::string_view, 3> names{"info", "warning", "error"};
  static_assert(names.size() <= (std::size_t{1} << divida::kDiagnosticSeverityBits));
};

template <>
struct EnumNames<divida::DiagnosticSource> {
  static constexpr std::array<std::string_view, 3> names{"coordinator", "local_runtime", "remote_runtime"};
  static_assert(names.size() <= (std::size_t{1} << divida::kDiagnosticSourceBits));
};

template <>
struct EnumNames<divida::DiagnosticReason> {
  static constexpr std::array<std::string_view, 17> names{
      "process_started",     "process_closed",       "process_lost",        "startup_failed",
      "runtime_unavailable", "observation_gap",      "observation_replayed", "observation_rejected",
      "fence_rejected",      "manifest_accepted",    "manifest_rejected",    "pool_reused",
      "pool_created",        "pool_rejected",        "permission_approved",  "permission_denied",
      "journal_retained"};
  static_assert(names.size() <= (std::size_t{1} << divida::kDiagnosticReasonBits));
};

template <>
struct EnumNames<divida::DiagnosticOperation> {
  static constexpr std::array<std::string_view, 9> names{
      "acp_start",   "acp_close",    "remote_bind",        "remote_attach",     "remote_observe",
      "remote_lost", "remote_close", "permission_resolve", "orchestration_call"};
};

template <>
struct EnumNames<divida::DiagnosticProcessState> {
  static constexpr std::array<std::string_view, 7> names{"starting", "active", "waiting", "closing",
                                                         "closed",   "lost",   "rejected"};
};

template <>
struct EnumNames<divida::DiagnosticDecision> {
  static constexpr std::array<std::string_view, 6> names{"accepted", "rejected", "reused",
                                                         "created",  "approved", "denied"};
};

template <>
struct EnumNames<divida::FenceMismatchField> {
  static constexpr std::array<std::string_view, 11> names{
      "run_id",          "run_generation",           "runtime_session_id",    "process_instance_id",
      "source_id",       "stream_epoch",             "coordinator_id",        "execution_source_id",
      "execution_epoch", "execution_binding_digest", "request_binding_digest"};
};

}  // namespace orvex::records

namespace orvex::divida {

inline constexpr std::uint32_t kExecutionDiagnosticSchemaVersion = 1;
inline constexpr std::uint32_t kDiagnosticsPageSchemaVersion = 1;
// Cursors start at 1, so 0 never names a record.
inline constexpr std::uint64_t kFirstDiagnosticCursor = 1;

// The identities of the runtime a diagnostic concerns. A runtime driven
// through a remote execution source has all three execution keys, a local
// one none.
struct DiagnosticCorrelation {
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::optional<std::string> coordinatorId;
  std::optional<std::string> executionSourceId;
  std::optional<std::string> executionEpoch;
  std::optional<std::string> executionBindingDigest;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using C = DiagnosticCorrelation;
    return records::FieldTable{
        required("run_id", &C::runId),
        required("run_generation", &C::runGeneration),
        required("runtime_session_id", &C::runtimeSessionId),
        required("process_instance_id", &C::processInstanceId),
        defaulted("coordinator_id", &C::coordinatorId),
        defaulted("execution_source_id", &C::executionSourceId),
        defaulted("execution_epoch", &C::executionEpoch),
        defaulted("execution_binding_digest", &C::executionBindingDigest),
    };
  }
  bool operator==(const DiagnosticCorrelation&) const = default;
};

// One typed detail of a diagnostic. The variant's index is the stored tag,
// so the alternatives follow the tag order: operation, state, decision,
// fence_mismatch, count, retryable.
struct DiagnosticField {
  using Value = std::variant<DiagnosticOperation, DiagnosticProcessState, DiagnosticDecision, FenceMismatchField,
                             std::uint32_t, bool>;
  Value value;

  bool operator==(const DiagnosticField&) const = default;
};

// The JSON key of each tag, by variant index.
inline constexpr std::array<std::string_view, 6> kDiagnosticFieldKeys{"operation",      "state", "decision",
                                                                      "fence_mismatch", "count", "retryable"};
static_assert(kDiagnosticFieldKeys.size() == std::variant_size_v<DiagnosticField::Value>);

inline void writeJson(json::Writer& w, const DiagnosticField& field) {
  w.beginObject();
  w.key(kDiagnosticFieldKeys[field.value.index()]);
  std::visit([&](const auto& value) { records::writeValue(w, value); }, field.value);
  w.endObject();
}

// Exactly one known key: an unknown key is UnknownField; an empty object, a
// second key or anything but an object is UnexpectedToken.
inline Result<void> readJson(json::Tokenizer& tokens, DiagnosticField& out) {
  auto open = tokens.next();
  if (!open) return fail(fromJsonError(open.error()));
  if (open->kind != json::TokenKind::BeginObject) return fail(Error::UnexpectedToken);
  auto key = tokens.next();
  if (!key) return fail(fromJsonError(key.error()));
  if (key->kind != json::TokenKind::Key) return fail(Error::UnexpectedToken);
  std::size_t tag = 0;
  while (tag < kDiagnosticFieldKeys.size() && kDiagnosticFieldKeys[tag] != key->text) ++tag;
  if (tag == kDiagnosticFieldKeys.size()) return fail(Error::UnknownField);

  Result<void> read;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto readAlternative = [&]<std::size_t Tag>(std::integral_constant<std::size_t, Tag>) {
      std::variant_alternative_t<Tag, DiagnosticField::Value> value{};
      read = readValueInto(tokens, value);
      if (read) out.value.emplace<Tag>(value);
    };
    ((I == tag ? readAlternative(std::integral_constant<std::size_t, I>{}) : void()), ...);
  }(std::make_index_sequence<kDiagnosticFieldKeys.size()>{});
  if (!read) return read;

  auto close = tokens.next();
  if (!close) return fail(fromJsonError(close.error()));
  if (close->kind != json::TokenKind::EndObject) return fail(Error::UnexpectedToken);
  return {};
}

// One diagnostic, standing for the events first_source_sequence through
// last_source_sequence of its stream (identical events that followed each
// other fold into one record). `summary` is the fixed text of `reason`.
// `diagnosticFields` holds the `fields` key: the name `fields` is taken by
// the field table.
struct ExecutionDiagnostic {
  std::uint32_t schemaVersion = kExecutionDiagnosticSchemaVersion;
  std::uint64_t cursor = 0;
  std::string sourceId;
  std::uint64_t firstSourceSequence = 0;
  std::uint64_t lastSourceSequence = 0;
  DiagnosticKind kind = DiagnosticKind::RuntimeLifecycle;
  DiagnosticSeverity severity = DiagnosticSeverity::Info;
  DiagnosticSource source = DiagnosticSource::Coordinator;
  DiagnosticReason reason = DiagnosticReason::ProcessStarted;
  std::string summary;
  DiagnosticCorrelation correlation;
  std::vector<DiagnosticField> diagnosticFields;
  std::int64_t firstObservedAtMs = 0;
  std::int64_t lastObservedAtMs = 0;
  std::uint32_t occurrenceCount = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using D = ExecutionDiagnostic;
    return records::FieldTable{
        defaulted("schema_version", &D::schemaVersion),
        required("cursor", &D::cursor),
        required("source_id", &D::sourceId),
        required("first_source_sequence", &D::firstSourceSequence),
        required("last_source_sequence", &D::lastSourceSequence),
        required("kind", &D::kind),
        required("severity", &D::severity),
        required("source", &D::source),
        required("reason", &D::reason),
        required("summary", &D::summary),
        required("correlation", &D::correlation),
        required("fields", &D::diagnosticFields),
        required("first_observed_at_ms", &D::firstObservedAtMs),
        required("last_observed_at_ms", &D::lastObservedAtMs),
        required("occurrence_count", &D::occurrenceCount),
    };
  }
  bool operator==(const ExecutionDiagnostic&) const = default;
};

// The diagnostics store as one object: its counters and its records,
// oldest first. A default-constructed page is the store of a new state,
// and every key a reader finds absent takes its value from it.
struct ExecutionDiagnosticsPage {
  std::uint32_t schemaVersion = kDiagnosticsPageSchemaVersion;
  std::uint64_t nextCursor = kFirstDiagnosticCursor;
  std::uint64_t droppedCount = 0;
  std::uint64_t coalescedCount = 0;
  std::vector<ExecutionDiagnostic> records;

  static constexpr auto fields() {
    using orvex::records::defaulted;  // unqualified `records` is the member
    using P = ExecutionDiagnosticsPage;
    return records::FieldTable{
        defaulted("schema_version", &P::schemaVersion),
        defaulted("next_cursor", &P::nextCursor),
        defaulted("dropped_count", &P::droppedCount),
        defaulted("coalesced_count", &P::coalescedCount),
        defaulted("records", &P::records),
    };
  }
  bool operator==(const ExecutionDiagnosticsPage&) const = default;
};

}  // namespace orvex::divida
