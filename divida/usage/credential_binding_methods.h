// The credential binding ledger's two operations: recording the binding a
// client reports for a run (idempotent by key and by binding id, checked
// against the run, its orchestration authority and the delegation the run
// works for, numbered, stored, announced by one event and committed), and
// paging through the recorded bindings with a dimension filter and a
// ledger-sequence cursor. Also the check of a binding against a delegation,
// which binding children to a delegation uses as well.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/records/delegation/delegation_records.h"
#include "divida/records/runs/records.h"
#include "divida/records/usage/credential_binding_records.h"
#include "divida/state/state_change.h"
#include "divida/usage/dimension_filter.h"

namespace orvex::divida {

// The ledger and its replay entries each hold at most kMaxCredentialBindings
// records (the state's bound); nothing ever removes one.
inline constexpr std::size_t kReportDigestBytes = 64;
// Bindings per page of credential_binding.list.
inline constexpr std::uint32_t kDefaultCredentialBindingPage = 100;
inline constexpr std::uint32_t kMaxCredentialBindingPage = 100;

inline constexpr std::string_view kCredentialBindingRecordedSummary = "credential binding recorded";

// What credential_binding.apply answers: copies of the stored binding and of
// its run as it stands after the call.
struct CredentialBindingApplyResult {
  CredentialBinding binding;
  Run run;
  bool replayed = false;
};

// Starts an event of `change` about a record that carries `dimensions`:
// their run, task, workspace, room and thread.
EventInput& stageDimensionsEvent(StateChange& change, EventKind kind, std::string_view summary, std::int64_t atMs,
                                 const BindingDimensions& dimensions);

// Records `record` (already screened by validateCredentialBinding as being
// applied) under `idempotencyKey`, or answers a repeat of an earlier
// recording with replayed true. DurabilityUnavailable,
// InvalidIdempotencyKey, the record check's errors, IdempotencyConflict,
// CredentialBindingIdentityConflict, StoreFull, UnknownRun,
// UsageBindingMismatch, OrchestrationAuthorityMismatch, UnknownDelegation,
// DelegationCredentialMismatch, CredentialBindingAlreadySet, CorruptStore,
// OutOfMemory, the event validator's errors, or commitState's error (after
// which the recorded binding stays in memory). Any other failure leaves the
// state as it was.
Result<CredentialBindingApplyResult> applyCredentialBinding(DurableState& state, std::string_view idempotencyKey,
                                                            const CredentialBinding& record, std::int64_t nowMs);

// The binding describes `run` on this daemon (UsageBindingMismatch) and,
// when the run carries an orchestration authority, names the authority's
// agent definition and revision (OrchestrationAuthorityMismatch).
Result<void> checkBindingRunIdentity(std::string_view installationId, const CredentialBinding& binding,
                                     const Run& run);

// Finds the delegation the run of `taskId` works for (the one the binding
// names, which must exist: UnknownDelegation; and every delegation whose
// child tasks hold the task, which must all be that one) and checks the
// binding against it; a run outside every delegation may name none.
// DelegationCredentialMismatch.
Result<void> checkRunDelegationCredential(const StateSections& state, const CredentialBinding& binding,
                                          std::string_view taskId);

// The binding names `delegation` and its parent run, the delegation's
// destination room, thread and agent with its revision, and a credential
// profile that the delegation's policy allows. DelegationCredentialMismatch.
Result<void> checkDelegationCredential(const StateSections& state, const CredentialBinding& binding,
                                       const Delegation& delegation);

// {"binding":...,"run":...,"replayed":...}, absent optional keys left out
// at every level.
void writeCredentialBindingApplyResult(json::Writer& w, const CredentialBindingApplyResult& result);

// The params of credential_binding.list: a cursor, a page size and an
// optional filter on each binding dimension (null is the same as absent).
struct CredentialBindingQuery : BindingDimensionFilter {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::uint64_t afterCursor = 0;
  std::uint32_t maximumRecords = kDefaultCredentialBindingPage;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using Q = CredentialBindingQuery;
    return records::joinFields(records::FieldTable{
                                   required("protocol_major", &Q::protocolMajor),
                                   required("protocol_minor", &Q::protocolMinor),
                                   defaulted("after_cursor", &Q::afterCursor),
                                   defaulted("maximum_records", &Q::maximumRecords),
                               },
                               BindingDimensionFilter::fields());
  }
  bool operator==(const CredentialBindingQuery&) const = default;
};

// maximum_records within 1..100 and every present dimension filter well
// formed (ids canonical, revisions at least 1, metadata texts within their
// bounds, a terminal session id of 32 lowercase hex digits).
bool validateCredentialBindingQuery(const CredentialBindingQuery& query);

// Whether every present filter of `query` equals the binding's dimension of
// the same name; a filter on a dimension the binding lacks never matches.
bool credentialBindingMatchesQuery(const CredentialBinding& binding, const CredentialBindingQuery& query);

// One page: the stored bindings themselves (valid while the state is
// unchanged, so the page is written under the same lock hold).
struct CredentialBindingPage {
  std::optional<std::uint64_t> nextCursor;  // only when a further match follows
  std::vector<const CredentialBinding*> bindings;
};

// The matching bindings after `after_cursor` (exclusive) in ledger order, at
// most maximum_records of them. Allocation failure throws std::bad_alloc.
CredentialBindingPage queryCredentialBindings(std::span<const CredentialBinding> bindings,
                                              const CredentialBindingQuery& query);

// The sequence of the newest binding: next_credential_binding_sequence
// minus one, 0 for a counter of 0.
std::uint64_t currentCredentialBindingCursor(const DurableState& state);

// {["next_cursor":N,]"current_cursor":N,"bindings":[...]}, absent optional
// keys left out.
void writeCredentialBindingListResult(json::Writer& w, const CredentialBindingPage& page,
                                      std::uint64_t currentCursor);

}  // namespace orvex::divida
