/*
 * Builds the JSON result of a snapshot. Each state section is cut to its newest maximumRecords
 * entries, and the credential and usage ledgers to at most kMaxSnapshotLedgerRecords. Runtime
 * sessions and messages are included only when they belong to a run inside the runs window.
 * selectRuntimeRecords runs before anything is written, so a CorruptStore failure leaves the
 * writer untouched. The state is only read.
 */
#include "divida/runs/snapshot_projection.h"

#include <algorithm>
#include <span>
#include <string>

#include "common/records/record_writer.h"
#include "divida/runs/event_subscription.h"
#include "divida/runs/status_pressure.h"
#include "divida/runs/task_submission.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The newest `limit` records of a section, oldest first.
template <typename R>
std::span<const R> window(const std::vector<R>& records, std::size_t limit) {
  // Clamping to the section's size keeps the subspan offset valid. With 5 records and limit 3,
  // count is 3 and the span starts at index 2. A limit of 0 yields an empty span.
  const std::size_t count = std::min(records.size(), limit);
  return std::span<const R>(records).subspan(records.size() - count);
}

template <typename R>
void writeArray(json::Writer& w, std::string_view key, std::span<const R> records) {
  w.key(key);
  w.beginArray();
  // Absent optional fields are left out of each record's object rather than written as explicit
  // nulls.
  for (const R& record : records) records::writeRecord(w, record, records::AbsentKeys::Omitted);
  w.endArray();
}

// The run among those the snapshot shows (a window of the state's runs).
const Run* shownRun(std::span<const Run> runs, std::string_view id) {
  for (const Run& run : runs) {
    if (run.id == id) return &run;
  }
  return nullptr;
}

// The canonical id form of a kept terminal's 32 hex digits.
std::string terminalAsCanonicalId(std::string_view hex) {
  // Splits the digits into groups of 8, 4, 4, 4 and 12 joined by hyphens, giving 36 characters.
  // The caller must already have checked the length, as isTerminalReply does first.
  return std::string(hex.substr(0, 8)) + "-" + std::string(hex.substr(8, 4)) + "-" + std::string(hex.substr(12, 4)) +
         "-" + std::string(hex.substr(16, 4)) + "-" + std::string(hex.substr(20, 12));
}

// A terminal-bound run's reply recorded under its terminal rather than under
// a runtime session.
bool isTerminalReply(const Run& run, const RuntimeMessage& message) {
  // The && order matters: zuzaSessionId is tested before it is dereferenced, and isZuzaSessionId
  // is checked before its digits are reformatted.
  return run.state == RunState::Succeeded && message.finalized && message.runtimeMessageId == run.id &&
         run.zuzaSessionId && isZuzaSessionId(*run.zuzaSessionId) &&
         message.runtimeSessionId == terminalAsCanonicalId(*run.zuzaSessionId);
}

}  // namespace

Result<SnapshotSelection> selectRuntimeRecords(const DurableState& state, std::uint32_t maximumRecords) {
  // Sessions and messages are filtered against this same window, so those of runs older than the
  // newest maximumRecords runs are dropped.
  const auto runs = window(state.runs, maximumRecords);
  SnapshotSelection selection;
  for (const RuntimeSession& session : window(state.runtimeSessions, maximumRecords)) {
    const Run* run = shownRun(runs, session.runId);
    if (run == nullptr) continue;
    // A session whose run generation differs from its run's generation fails the whole snapshot
    // rather than being skipped.
    if (run->generation != session.runGeneration) return fail(Error::CorruptStore);
    selection.runtimeSessions.push_back(session);
  }
  for (const RuntimeMessage& message : window(state.runtimeMessages, maximumRecords)) {
    const Run* run = shownRun(runs, message.runId);
    if (run == nullptr) continue;
    if (run->generation != message.runGeneration) return fail(Error::CorruptStore);
    // Linear search over the sessions already selected, so a message's session counts as shown
    // only if it was kept by the loop above.
    const auto shown = std::find_if(selection.runtimeSessions.begin(), selection.runtimeSessions.end(),
                                    [&](const RuntimeSession& s) { return s.id == message.runtimeSessionId; });
    if (shown != selection.runtimeSessions.end()) {
      // A shown session that belongs to a different run or generation than the message is treated
      // as store corruption.
      if (shown->runId != message.runId || shown->runGeneration != message.runGeneration) {
        return fail(Error::CorruptStore);
      }
      selection.runtimeMessages.push_back(message);
      continue;
    }
    // The lookup spans the whole state, so a message whose session exists but lies outside the
    // window is dropped. It is kept only when no session exists at all and it is a terminal reply.
    const bool sessionExists = findIndex<RuntimeSession>(state, message.runtimeSessionId).has_value();
    if (!sessionExists && isTerminalReply(*run, message)) selection.runtimeMessages.push_back(message);
  }
  return selection;
}

Result<void> writeSnapshotResult(json::Writer& w, const DurableState& state, const Scheduler& scheduler,
                                 std::int64_t nowMs, std::uint32_t maximumRecords) {
  // Selecting first means a corrupt store returns before beginObject, with nothing partially
  // written.
  auto selection = selectRuntimeRecords(state, maximumRecords);
  if (!selection) return fail(selection.error());
  const EventCursors cursors = eventCursors(state);
  const std::size_t n = maximumRecords;
  // Example: n of 1000 gives 100 ledger records, and n of 50 gives 50.
  const std::size_t ledger = std::min<std::size_t>(n, kMaxSnapshotLedgerRecords);
  w.beginObject();
  w.key("snapshot_version");
  w.uinteger(visibleSnapshotVersion(state));
  w.key("next_event_cursor");
  w.uinteger(cursors.current);
  w.key("status");
  writeStatusPressure(w, computeStatusPressure(scheduler, nowMs));
  writeArray(w, "tasks", window(state.tasks, n));
  writeArray(w, "runs", window(state.runs, n));
  writeArray(w, "approvals", window(state.approvals, n));
  writeArray(w, "artifacts", window(state.artifacts, n));
  writeArray(w, "triggers", window(state.triggers, n));
  writeArray(w, "handoffs", window(state.handoffs, n));
  writeArray(w, "crews", window(state.crews, n));
  writeArray(w, "workflow_definitions", window(state.workflowDefinitions, n));
  writeArray(w, "workflow_runs", window(state.workflowRuns, n));
  writeArray(w, "workflow_attachments", window(state.workflowAttachments, n));
  writeArray(w, "workflow_step_runs", window(state.workflowStepRuns, n));
  writeArray(w, "routine_attachments", window(state.routineAttachments, n));
  writeArray(w, "routine_states", window(state.routineStates, n));
  writeArray(w, "routine_firings", window(state.routineFirings, n));
  writeArray(w, "delegations", window(state.delegations, n));
  writeArray(w, "delegation_joins", window(state.delegationJoins, n));
  writeArray(w, "human_input_requests", window(state.humanInputRequests, n));
  // Already bounded by the windows used in selectRuntimeRecords, so no further window is applied.
  writeArray(w, "runtime_sessions", std::span<const RuntimeSession>(selection->runtimeSessions));
  writeArray(w, "runtime_messages", std::span<const RuntimeMessage>(selection->runtimeMessages));
  writeArray(w, "credential_bindings", window(state.credentialBindings, ledger));
  writeArray(w, "usage_records", window(state.usageRecords, ledger));
  w.key("event_schema_version");
  w.uinteger(1);
  w.key("source_id");
  w.text(state.installationId);
  w.key("stream_epoch");
  w.text(state.streamEpoch);
  w.key("minimum_available_cursor");
  w.uinteger(cursors.minimumAvailable);
  w.endObject();
  return {};
}

}  // namespace orvex::divida
