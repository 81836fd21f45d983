#include "divida/usage/credential_binding_methods.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/records/record_writer.h"
#include "common/uuid.h"
#include "divida/base/text_screen.h"
#include "divida/state/event_emission.h"
#include "divida/runs/run_transition.h"
#include "divida/state/state_change.h"
#include "divida/records/usage/credential_binding_validation.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

bool sameOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// An absent filter matches; a present one only an equal present value.
template <typename T>
bool filterMatches(const std::optional<T>& filter, const T& value) {
  return !filter || *filter == value;
}

template <typename T>
bool filterMatches(const std::optional<T>& filter, const std::optional<T>& value) {
  return !filter || (value && *filter == *value);
}

bool optionalIdValid(const std::optional<std::string>& id) { return !id || isUuid(*id); }

bool optionalRevisionValid(const std::optional<std::uint64_t>& revision) { return !revision || *revision >= 1; }

bool optionalMetadataValid(const std::optional<std::string>& text, std::size_t max) {
  return !text || validateMetadataText(*text, max).has_value();
}

// Replays answer with the stored binding and the run its dimensions name.
Result<CredentialBindingApplyResult> replayOf(const DurableState& state, const CredentialBinding& stored) {
  const auto runAt = findIndex<Run>(state, stored.dimensions.runId);
  if (!runAt) return fail(Error::CorruptStore);
  return CredentialBindingApplyResult{stored, state.runs[*runAt], true};
}

}  // namespace

Result<void> checkBindingRunIdentity(std::string_view installationId, const CredentialBinding& binding,
                                     const Run& run) {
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
  if (d.delegationId) {
    candidate = findRecord<Delegation>(state, *d.delegationId);
    if (candidate == nullptr) return fail(Error::UnknownDelegation);
  }
  for (const Delegation& delegation : state.delegations) {
    if (std::ranges::find(delegation.childTaskIds, taskId) == delegation.childTaskIds.end()) continue;
    if (candidate != nullptr && candidate->id != delegation.id) return fail(Error::DelegationCredentialMismatch);
    candidate = &delegation;
  }
  if (candidate == nullptr) {
    if (d.delegationId || d.parentRunId) return fail(Error::DelegationCredentialMismatch);
    return {};
  }
  return checkDelegationCredential(state, binding, *candidate);
}

Result<void> checkDelegationCredential(const StateSections& state, const CredentialBinding& binding,
                                       const Delegation& delegation) {
  const BindingDimensions& d = binding.dimensions;
  const auto mismatch = [] { return fail(Error::DelegationCredentialMismatch); };
  if (!d.delegationId || !d.parentRunId) return mismatch();
  if (*d.delegationId != delegation.id || *d.parentRunId != delegation.parentRunId) return mismatch();
  if (d.roomId != delegation.destinationRoomId || d.threadId != delegation.destinationThreadId) return mismatch();
  if (d.agentDefinitionId != delegation.destinationAgentId ||
      d.agentDefinitionRevision != delegation.destinationCredentialDefault.agentDefinitionRevision) {
    return mismatch();
  }
  switch (delegation.credentialPolicy) {
    case CredentialPolicy::DestinationDefault:
      if (!bindingMatchesProfileSnapshot(d, delegation.destinationCredentialDefault)) return mismatch();
      return {};
    case CredentialPolicy::InheritParent: {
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
    if (auto r = validateIdempotencyKey(idempotencyKey); !r) return fail(r.error());
    if (auto r = validateCredentialBinding(record, false); !r) return fail(r.error());
    auto digest = credentialBindingReportDigest(record);
    if (!digest) return fail(digest.error());

    const CredentialBindingReport* report = findRecord<CredentialBindingReport>(state, idempotencyKey);
    if (report != nullptr) {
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
      if (*storedDigest != *digest) return fail(Error::CredentialBindingIdentityConflict);
      return replayOf(state, stored);
    }

    if (state.credentialBindings.size() >= kMaxCredentialBindings ||
        state.credentialBindingIdempotency.size() >= kMaxCredentialBindings ||
        state.nextCredentialBindingSequence == std::numeric_limits<std::uint64_t>::max()) {
      return fail(Error::StoreFull);
    }
    const auto runAt = findIndex<Run>(state, record.dimensions.runId);
    if (!runAt) return fail(Error::UnknownRun);
    if (auto r = checkBindingRunIdentity(state.installationId, record, state.runs[*runAt]); !r) return fail(r.error());
    if (auto r = checkRunDelegationCredential(state, record, state.runs[*runAt].taskId); !r) return fail(r.error());
    if (state.runs[*runAt].credentialBindingId && *state.runs[*runAt].credentialBindingId != record.id) {
      return fail(Error::CredentialBindingAlreadySet);
    }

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
    change.step([&state]() -> Result<void> { ++state.nextCredentialBindingSequence; return {}; },
                [&state] { --state.nextCredentialBindingSequence; });
    if (auto r = change.install(); !r) return fail(r.error());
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
  if (q.maximumRecords < 1 || q.maximumRecords > kMaxCredentialBindingPage) return false;
  for (const auto* id : {&q.credentialProfileId, &q.agentDefinitionId, &q.roomId, &q.threadId, &q.taskId, &q.runId,
                         &q.workflowDefinitionId, &q.workflowRunId, &q.delegationId, &q.parentRunId, &q.workspaceId,
                         &q.executionHostId, &q.runtimeSessionLinkId}) {
    if (!optionalIdValid(*id)) return false;
  }
  if (!optionalRevisionValid(q.credentialProfileRevision) || !optionalRevisionValid(q.agentDefinitionRevision) ||
      !optionalRevisionValid(q.workflowDefinitionRevision)) {
    return false;
  }
  if (!optionalMetadataValid(q.accountAlias, kMaxAccountAliasBytes) ||
      !optionalMetadataValid(q.accountIdentifier, kMaxAccountIdentifierBytes) ||
      !optionalMetadataValid(q.model, kMaxModelBytes) || !optionalMetadataValid(q.region, kMaxRegionBytes) ||
      !optionalMetadataValid(q.workflowStepId, kMaxWorkflowStepIdBytes)) {
    return false;
  }
  return !q.zuzaSessionId || validateZuzaSessionId(*q.zuzaSessionId).has_value();
}

bool credentialBindingMatchesQuery(const CredentialBinding& binding, const CredentialBindingQuery& q) {
  const BindingDimensions& d = binding.dimensions;
  return filterMatches(q.credentialProfileId, d.credentialProfileId) &&
         filterMatches(q.credentialProfileRevision, d.credentialProfileRevision) &&
         filterMatches(q.accountAlias, d.accountAlias) && filterMatches(q.accountIdentifier, d.accountIdentifier) &&
         filterMatches(q.agentDefinitionId, d.agentDefinitionId) &&
         filterMatches(q.agentDefinitionRevision, d.agentDefinitionRevision) && filterMatches(q.roomId, d.roomId) &&
         filterMatches(q.threadId, d.threadId) && filterMatches(q.taskId, d.taskId) &&
         filterMatches(q.runId, d.runId) && filterMatches(q.workflowDefinitionId, d.workflowDefinitionId) &&
         filterMatches(q.workflowDefinitionRevision, d.workflowDefinitionRevision) &&
         filterMatches(q.workflowRunId, d.workflowRunId) && filterMatches(q.workflowStepId, d.workflowStepId) &&
         filterMatches(q.delegationId, d.delegationId) && filterMatches(q.parentRunId, d.parentRunId) &&
         filterMatches(q.workspaceId, d.workspaceId) && filterMatches(q.executionHostId, d.executionHostId) &&
         filterMatches(q.runtimeSessionLinkId, d.runtimeSessionLinkId) &&
         filterMatches(q.zuzaSessionId, d.zuzaSessionId) && filterMatches(q.model, d.model) &&
         filterMatches(q.providerKind, d.providerKind) && filterMatches(q.region, d.region);
}

CredentialBindingPage queryCredentialBindings(std::span<const CredentialBinding> bindings,
                                              const CredentialBindingQuery& query) {
  CredentialBindingPage page;
  for (const CredentialBinding& binding : bindings) {
    if (binding.ledgerSequence <= query.afterCursor) continue;
    if (!credentialBindingMatchesQuery(binding, query)) continue;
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
  return state.nextCredentialBindingSequence == 0 ? 0 : state.nextCredentialBindingSequence - 1;
}

void writeCredentialBindingListResult(json::Writer& w, const CredentialBindingPage& page,
                                      std::uint64_t currentCursor) {
  w.beginObject();
  if (page.nextCursor) {
    w.key("next_cursor");
    w.uinteger(*page.nextCursor);
  }
  w.key("current_cursor");
  w.uinteger(currentCursor);
  w.key("bindings");
  w.beginArray();
  for (const CredentialBinding* binding : page.bindings) {
    records::writeRecord(w, *binding, records::AbsentKeys::Omitted);
  }
  w.endArray();
  w.endObject();
}

}  // namespace orvex::divida
