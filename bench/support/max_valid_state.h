// Benchmark support: a whole-state document at the section limits that
// passes every load check, so that a load runs every check to its end.
//
// It puts 512 copies of the small orchestration state of the load check
// tests side by side (each copy with its own ids and keys: 4 tasks, 8 runs,
// a delegation with its join and continuation, a workflow proposal, a
// routine, an answered human input request, both ledgers, sessions and a
// message), and fills the sections that the copies leave below their limit
// (runs, receipts, events) with records that link to them: 2,048 tasks,
// 4,096 runs, 16,384 receipts and 16,384 events at their limits, and
// 512 to 1,536 records in each orchestration section.
//
// Test-only; single-threaded.
#pragma once

#include <cstdint>
#include <string>

#include "divida/state/state_document.h"
#include "divida/state/testing/orchestration_state.h"

namespace orvex::divida::bench {

inline constexpr std::uint32_t kCopies = 512;            // 4 tasks each: the 2,048-task limit
inline constexpr std::size_t kExtraRunsPerCopy = 2;      // 8 runs each: the 4,096-run limit
inline constexpr std::size_t kReceiptLimit = 16384;
inline constexpr std::size_t kEventLimit = 16384;
inline constexpr std::string_view kStreamEpoch = "5e5e5e5e-0000-4000-8000-000000000001";

namespace detail {

template <typename T>
void append(std::vector<T>& to, std::vector<T>& from) {
  for (auto& r : from) to.push_back(std::move(r));
}

inline void appendCopy(StateDocument& d, StateDocument& c) {
  append(d.tasks, c.tasks);
  append(d.runs, c.runs);
  append(d.approvals, c.approvals);
  append(d.artifacts, c.artifacts);
  append(d.workflowDefinitions, c.workflowDefinitions);
  append(d.workflowRuns, c.workflowRuns);
  append(d.workflowAttachments, c.workflowAttachments);
  append(d.workflowStepRuns, c.workflowStepRuns);
  append(d.routineAttachments, c.routineAttachments);
  append(d.routineStates, c.routineStates);
  append(d.routineFirings, c.routineFirings);
  append(d.delegations, c.delegations);
  append(d.delegationJoins, c.delegationJoins);
  append(d.humanInputRequests, c.humanInputRequests);
  append(d.runtimeSessions, c.runtimeSessions);
  append(d.runtimeMessages, c.runtimeMessages);
  append(d.runtimeMessageMutations, c.runtimeMessageMutations);
  append(d.orchestrationReceipts, c.orchestrationReceipts);
  append(d.credentialBindings, c.credentialBindings);
  append(d.usageRecords, c.usageRecords);
  append(d.credentialBindingIdempotency, c.credentialBindingIdempotency);
  append(d.usageIdempotency, c.usageIdempotency);
}

// Earlier failed attempts of a copy's child task, with agent report texts.
inline void addFailedAttempts(StateDocument& c, std::uint32_t unit) {
  const Run child = c.runs[testing::at::kChildRun];
  for (std::size_t i = 0; i < kExtraRunsPerCopy; ++i) {
    Run r = child;
    r.id = testing::orchestrationId("0e0e0000", i, unit);
    r.state = RunState::Failed;
    r.credentialBindingId.reset();
    r.zuzaSessionId = "0123456789abcdef0123456789abcdef";
    r.resultSummary =
        "Ran \"ctest --preset default\": 411 tests passed, 1 failed (store_recovery_test, timing).\n"
        "Changed files:\n\t- divida/core/store.cpp (+42 \xE2\x88\x92 7)\n\t- divida/core/store_test.cpp (+118)\n"
        "Retrying once the flaky case is quarantined; see NOTES.md for the log excerpt.\n";
    c.runs.push_back(r);
  }
}

// Receipts that name the copy's records, up to the copy's share of the limit.
inline void addReceipts(StateDocument& c, std::uint32_t unit, std::size_t share) {
  const std::string* entities[] = {&c.delegations[0].id,        &c.delegations[0].id,
                                   &c.delegationJoins[0].id,    &c.humanInputRequests[0].id,
                                   &c.artifacts[0].id,          &c.artifacts[0].id,
                                   &c.workflowRuns[1].id,       &c.routineFirings[0].id};
  const OrchestrationReceiptKind kinds[] = {
      OrchestrationReceiptKind::Delegation,          OrchestrationReceiptKind::DelegationChildren,
      OrchestrationReceiptKind::DelegationJoin,      OrchestrationReceiptKind::OrchestrationHumanInput,
      OrchestrationReceiptKind::OrchestrationArtifact, OrchestrationReceiptKind::OrchestrationCheckpoint,
      OrchestrationReceiptKind::WorkflowStart,       OrchestrationReceiptKind::RoutineFiring};
  for (std::size_t i = 0; c.orchestrationReceipts.size() < share; ++i) {
    c.orchestrationReceipts.push_back({"tool-call-" + std::to_string(unit) + "-" + std::to_string(i), kinds[i % 8],
                                       *entities[i % 8], std::nullopt, std::string(64, 'c'), std::nullopt});
  }
}

// The newest events of a long history: each run's transitions, carrying
// the run as it stood.
inline void addEvents(StateDocument& d) {
  const std::uint64_t first = 1000001;
  for (std::size_t i = 0; i < kEventLimit; ++i) {
    const Run& run = d.runs[i % d.runs.size()];
    Event e;
    e.sequence = first + i;
    e.runId = run.id;
    e.kind = EventKind::StateTransition;
    e.summary = "run " + std::string(records::enumName(run.state));
    e.createdAtMs = run.createdAtMs + static_cast<std::int64_t>(i % 97);
    e.schemaVersion = 1;
    e.sourceId = d.installationId;
    e.streamEpoch = std::string(kStreamEpoch);
    e.snapshotVersion = 1 + i;
    e.occurredAtMs = e.createdAtMs;
    e.taskId = run.taskId;
    e.workspaceId = run.workspaceId;
    e.state = run.state;
    e.actor = "divida";
    e.changes.push_back({run});
    d.events.push_back(std::move(e));
  }
  d.nextEventSequence = first + kEventLimit;
  d.snapshotVersion = kEventLimit + 1;
}

}  // namespace detail

inline StateDocument maxValidState() {
  StateDocument d = testing::validOrchestrationState(0);
  StateDocument all;
  all.schemaMajor = d.schemaMajor;
  all.installationId = d.installationId;
  all.executionDiagnostics = d.executionDiagnostics;
  all.eventSchemaVersion = 1;
  all.streamEpoch = std::string(kStreamEpoch);
  for (std::uint32_t unit = 0; unit < kCopies; ++unit) {
    StateDocument c = unit == 0 ? std::move(d) : testing::validOrchestrationState(unit);
    detail::addFailedAttempts(c, unit);
    detail::addReceipts(c, unit, kReceiptLimit / kCopies);
    detail::appendCopy(all, c);
  }
  for (std::size_t i = 0; i < all.credentialBindings.size(); ++i) all.credentialBindings[i].ledgerSequence = i + 1;
  for (std::size_t i = 0; i < all.usageRecords.size(); ++i) all.usageRecords[i].ledgerSequence = i + 1;
  all.nextCredentialBindingSequence = all.credentialBindings.size() + 1;
  all.nextUsageSequence = all.usageRecords.size() + 1;
  detail::addEvents(all);
  return all;
}

}  // namespace orvex::divida::bench
