/*
 * Records the credential binding a client reports for a run, and pages through the recorded ones.
 * applyCredentialBinding runs inside changeState: it screens the key and record, answers repeats
 * from what is stored (by idempotency key, then by binding id), then checks the store's bounds,
 * the run's identity and the delegation the run works for. Only then does it stage the numbered
 * binding, its replay entry, the run's new binding id, one event and the counter increment in a
 * single StateChange that install applies together. queryCredentialBindings walks the ledger past
 * a cursor, and the writers shape both answers as JSON.
 */
#include "divida/usage/credential_binding_methods.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/records/record_writer.h"
#include "divida/usage/ledger_page.h"
#include "common/uuid.h"
#include "divida/base/text_screen.h"
#include "divida/state/event_emission.h"
#include "divida/runs/run_transition.h"
#include "divida/state/state_change.h"
#include "divida/records/usage/credential_binding_validation.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Equal when both are absent or both hold the same text; an absent value and an empty string
// differ.
bool sameOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Replays answer with the stored binding and the run its dimensions name.
Result<CredentialBindingApplyResult> replayOf(const DurableState& state, const CredentialBinding& stored) {
  // The run is looked up at replay time, so a replay answers with the run as it stands now; a
  // stored binding whose run is gone means the store is inconsistent.
  const auto runAt = findIndex<Run>(state, stored.dimensions.runId);
  if (!runAt) return fail(Error::CorruptStore);
  return CredentialBindingApplyResult{stored, state.runs[*runAt], true};
}

}  // namespace

Result<void> checkBindingRunIdentity(std::string_view installationId, const CredentialBinding& binding,
                                     const Run& run) {
  // Dimensions are checked first, so a binding wrong on both counts reports UsageBindingMismatch.
  if (!bindingDimensionsMatch(binding.dimensions, run, installationId)) return fail(Error::UsageBindingMismatch);
  if (run.orchestrationAuthority) {
    const OrchestrationAuthority& authority = *run.orchestrationAuthority;
    if (binding.dimensions.agentDefinitionId != authority.agentDefinitionId ||
        binding.dimensions.agentDefinitionRevision != authority.agentDefinitionRevision) {
      return fail(Error::OrchestrationAuthorityMismatch);
    }
  }
  return {};
}

Result<void> checkRunDelegationCredential(const StateSections& state, const CredentialBinding& binding,
                                          std::string_view taskId) {
  const BindingDimensions& d = binding.dimensions;
  const Delegation* candidate = nullptr;
  // A delegation the binding names must exist, even when the task is no delegation's child.
  if (d.delegationId) {
    candidate = findRecord<Delegation>(state, *d.delegationId);
    if (candidate == nullptr) return fail(Error::UnknownDelegation);
  }
  // Every delegation listing the task as a child must be the same one as any named or already
  // found; a binding naming D1 for a child of D2, or a task listed by two delegations, is a
  // mismatch.
  for (const Delegation& delegation : state.delegations) {
    if (std::ranges::find(delegation.childTaskIds, taskId) == delegation.childTaskIds.end()) continue;
    if (candidate != nullptr && candidate->id != delegation.id) return fail(Error::DelegationCredentialMismatch);
    candidate = &delegation;
  }
  if (candidate == nullptr) {
    // A run outside every delegation may not claim one through either field.
    if (d.delegationId || d.parentRunId) return fail(Error::DelegationCredentialMismatch);
    return {};
  }
  return checkDelegationCredential(state, binding, *candidate);
}

Result<void> checkDelegationCredential(const StateSections& state, const CredentialBinding& binding,
                                       const Delegation& delegation) {
  const BindingDimensions& d = binding.dimensions;
  const auto mismatch = [] { return fail(Error::DelegationCredentialMismatch); };
  // Both delegation fields are required here, unlike in checkRunDelegationCredential, because a
  // delegation is known to apply.
  if (!d.delegationId || !d.parentRunId) return mismatch();
  if (*d.delegationId != delegation.id || *d.parentRunId != delegation.parentRunId) return mismatch();
  if (d.roomId != delegation.destinationRoomId || d.threadId != delegation.destinationThreadId) return mismatch();
  if (d.agentDefinitionId != delegation.destinationAgentId ||
      d.agentDefinitionRevision != delegation.destinationCredentialDefault.agentDefinitionRevision) {
    return mismatch();
  }
  // DestinationDefault compares against the profile snapshot taken at delegation; InheritParent
  // compares each credential field with the parent's stored binding. A policy value matching
  // neither case falls through to the final mismatch.
  switch (delegation.credentialPolicy) {
    case CredentialPolicy::DestinationDefault:
      if (!bindingMatchesProfileSnapshot(d, delegation.destinationCredentialDefault)) return mismatch();
      return {};
    case CredentialPolicy::InheritParent: {
      // A missing parent binding id, or one not in the ledger, counts as a mismatch rather than as
      // corruption.
      if (!delegation.parentCredentialBindingId) return mismatch();
      const auto parentAt = findIndex<CredentialBinding>(state, *delegation.parentCredentialBindingId);
      if (!parentAt) return mismatch();
      const BindingDimensions& parent = state.credentialBindings[*parentAt].dimensions;
      if (d.credentialProfileId != parent.credentialProfileId ||
          d.credentialProfileRevision != parent.credentialProfileRevision ||
          !sameOptional(d.accountAlias, parent.accountAlias) ||
          !sameOptional(d.accountIdentifier, parent.accountIdentifier) || d.providerKind != parent.providerKind ||
          !sameOptional(d.region, parent.region)) {
        return mismatch();
      }
      return {};
    }
  }
  return mismatch();
}

EventInput& stageDimensionsEvent(StateChange& change, EventKind kind, std::string_view summary, std::int64_t atMs,
                                 const BindingDimensions& dimensions) {
  // The event carries the binding's location dimensions so that event queries by run, task,
  // workspace, room or thread find it.
  EventInput& input = change.event(kind, summary, atMs);
  input.runId = dimensions.runId;
  input.taskId = dimensions.taskId;
  input.workspaceId = dimensions.workspaceId;
  input.roomId = dimensions.roomId;
  input.threadId = dimensions.threadId;
  return input;
}

Result<CredentialBindingApplyResult> applyCredentialBinding(DurableState& state, std::string_view idempotencyKey,
                                                            const CredentialBinding& record, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<CredentialBindingApplyResult> {
    // The request is screened before any lookup, so a malformed request fails the same way whether
    // or not it repeats an earlier one.
    if (auto r = validateIdempotencyKey(idempotencyKey); !r) return fail(r.error());
    if (auto r = validateCredentialBinding(record, false); !r) return fail(r.error());
    auto digest = credentialBindingReportDigest(record);
    if (!digest) return fail(digest.error());

    const CredentialBindingReport* report = findRecord<CredentialBindingReport>(state, idempotencyKey);
    if (report != nullptr) {
      // A stored digest of the wrong length can never equal a fresh one and is reported as a
      // conflict.
      if (report->reportDigest.size() != kReportDigestBytes || report->reportDigest != *digest) {
        return fail(Error::IdempotencyConflict);
      }
      const auto storedAt = findIndex<CredentialBinding>(state, report->bindingId);
      if (!storedAt) return fail(Error::CorruptStore);
      return replayOf(state, state.credentialBindings[*storedAt]);
    }
    // The same binding under a new key is a replay too; the new key is not kept.
    if (const auto storedAt = findIndex<CredentialBinding>(state, record.id)) {
      const CredentialBinding& stored = state.credentialBindings[*storedAt];
      auto storedDigest = credentialBindingReportDigest(stored);
      if (!storedDigest) return fail(storedDigest.error());
      // Same binding id with different content under another key is a distinct error from a key
      // reused with different content.
      if (*storedDigest != *digest) return fail(Error::CredentialBindingIdentityConflict);
      return replayOf(state, stored);
    }

    // Bounds are checked before the run lookup; the counter check keeps the staged increment from
    // wrapping.
    if (state.credentialBindings.size() >= kMaxCredentialBindings ||
        state.credentialBindingIdempotency.size() >= kMaxCredentialBindings ||
        state.nextCredentialBindingSequence == std::numeric_limits<std::uint64_t>::max()) {
      return fail(Error::StoreFull);
    }
    const auto runAt = findIndex<Run>(state, record.dimensions.runId);
    if (!runAt) return fail(Error::UnknownRun);
    if (auto r = checkBindingRunIdentity(state.installationId, record, state.runs[*runAt]); !r) return fail(r.error());
    if (auto r = checkRunDelegationCredential(state, record, state.runs[*runAt].taskId); !r) return fail(r.error());
    // A run already bound to a different binding keeps its first one.
    if (state.runs[*runAt].credentialBindingId && *state.runs[*runAt].credentialBindingId != record.id) {
      return fail(Error::CredentialBindingAlreadySet);
    }

    // Copies are staged so nothing in the state changes before install; a counter at 7 gives this
    // binding sequence 7 and leaves the counter at 8.
    CredentialBinding stored = record;
    stored.ledgerSequence = state.nextCredentialBindingSequence;
    Run run = state.runs[*runAt];
    run.credentialBindingId = stored.id;

    EventInput& input = stageDimensionsEvent(change, EventKind::CredentialBindingChanged,
                                             kCredentialBindingRecordedSummary, nowMs, stored.dimensions);
    input.correlationId = stored.id;
    input.causationId = run.id;
    input.changes.push_back(EventChange{stored});
    CredentialBindingReport entry{std::string(idempotencyKey), stored.id, std::move(*digest)};
    change.append(state.credentialBindings, std::move(stored));
    change.append(state.credentialBindingIdempotency, std::move(entry));
    change.put(state.runs, *runAt, std::move(run));
    // The undo lets a failed install put the counter back along with the appended records.
    change.step([&state]() -> Result<void> { ++state.nextCredentialBindingSequence; return {}; },
                [&state] { --state.nextCredentialBindingSequence; });
    if (auto r = change.install(); !r) return fail(r.error());
    // After a successful install the appended binding is the ledger's last.
    return CredentialBindingApplyResult{state.credentialBindings.back(), state.runs[*runAt], false};
  });
}

void writeCredentialBindingApplyResult(json::Writer& w, const CredentialBindingApplyResult& result) {
  w.beginObject();
  w.key("binding");
  records::writeRecord(w, result.binding, records::AbsentKeys::Omitted);
  w.key("run");
  records::writeRecord(w, result.run, records::AbsentKeys::Omitted);
  w.key("replayed");
  w.boolean(result.replayed);
  w.endObject();
}

bool validateCredentialBindingQuery(const CredentialBindingQuery& q) {
  // Page size within 1..kMaxCredentialBindingPage; the filter is checked by
  // validateDimensionFilter.
  return q.maximumRecords >= 1 && q.maximumRecords <= kMaxCredentialBindingPage && validateDimensionFilter(q);
}

bool credentialBindingMatchesQuery(const CredentialBinding& binding, const CredentialBindingQuery& q) {
  return dimensionsMatchFilter(binding.dimensions, q);
}

CredentialBindingPage queryCredentialBindings(std::span<const CredentialBinding> bindings,
                                              const CredentialBindingQuery& query) {
  CredentialBindingPage page;
  for (const CredentialBinding& binding : bindings) {
    // The cursor is exclusive and relies on the ledger being in ascending sequence order.
    if (binding.ledgerSequence <= query.afterCursor) continue;
    if (!credentialBindingMatchesQuery(binding, query)) continue;
    // A next cursor is set only when one more match turns up after the page is full: with a page
    // size of 2 and matches at 3, 5 and 9 after cursor 0, the page holds 3 and 5 with next cursor
    // 5; matches at only 3 and 5 give no next cursor.
    if (page.bindings.size() >= query.maximumRecords) {
      // The cursor is the last binding handed out (the query's own cursor
      // for a page that holds none).
      page.nextCursor = page.bindings.empty() ? query.afterCursor : page.bindings.back()->ledgerSequence;
      break;
    }
    page.bindings.push_back(&binding);
  }
  return page;
}

std::uint64_t currentCredentialBindingCursor(const DurableState& state) {
  // A counter of 0 gives 0 instead of wrapping; a counter of 8 gives 7, the newest binding's
  // sequence.
  return state.nextCredentialBindingSequence == 0 ? 0 : state.nextCredentialBindingSequence - 1;
}

void writeCredentialBindingListResult(json::Writer& w, const CredentialBindingPage& page,
                                      std::uint64_t currentCursor) {
  // The page holds pointers into the state, so this must run before the state changes again.
  writeLedgerPage<CredentialBinding>(w, page.nextCursor, currentCursor, "bindings", page.bindings);
}

}  // namespace orvex::divida
