/*
 * Builds every LoadLookups index once in the constructor by walking each document list from the
 * front and adding each record's key with its position. Since add keeps the first position of a
 * repeated key, later look-ups return the earliest record. Keys are either a plain id or an id
 * with a revision.
 */
#include "divida/state/load_lookups.h"

namespace orvex::divida {
namespace {

template <typename T, typename Index, typename KeyOf>
void indexList(Index& index, const std::vector<T>& list, KeyOf keyOf) {
  // Reserving the list's size avoids rehashing during the walk; duplicate keys leave some reserved
  // slots unused.
  index.reserve(list.size());
  // Positions are added in ascending order, so a key held at positions 2 and 5 maps to 2.
  for (std::size_t i = 0; i < list.size(); ++i) index.add(keyOf(list[i]), i);
}

// The returned view points into the record's own text, so the document must not change while the
// index exists.
std::string_view idOf(const auto& record) { return record.id; }
IdRevision idRevisionOf(const auto& record) { return {record.id, record.revision}; }

}  // namespace

LoadLookups::LoadLookups(const StateDocument& d) : doc(d) {
  indexList(tasks, d.tasks, [](const Task& r) { return idOf(r); });
  indexList(runs, d.runs, [](const Run& r) { return idOf(r); });
  indexList(approvals, d.approvals, [](const Approval& r) { return idOf(r); });
  indexList(artifacts, d.artifacts, [](const Artifact& r) { return idOf(r); });
  indexList(workflowDefinitions, d.workflowDefinitions, [](const WorkflowDefinition& r) { return idRevisionOf(r); });
  indexList(workflowRuns, d.workflowRuns, [](const WorkflowRun& r) { return idOf(r); });
  indexList(workflowAttachments, d.workflowAttachments, [](const WorkflowAttachment& r) { return idRevisionOf(r); });
  indexList(routineAttachments, d.routineAttachments, [](const RoutineAttachment& r) { return idRevisionOf(r); });
  // Routine states are keyed by their attachment's id and revision, not an id of their own.
  indexList(routineStates, d.routineStates, [](const RoutineState& r) {
    return IdRevision{r.routineAttachmentId, r.routineAttachmentRevision};
  });
  indexList(routineFirings, d.routineFirings, [](const RoutineFiring& r) { return idOf(r); });
  indexList(delegations, d.delegations, [](const Delegation& r) { return idOf(r); });
  indexList(delegationJoins, d.delegationJoins, [](const DelegationJoin& r) { return idOf(r); });
  indexList(humanInputRequests, d.humanInputRequests, [](const HumanInputRequest& r) { return idOf(r); });
  indexList(runtimeSessions, d.runtimeSessions, [](const RuntimeSession& r) { return idOf(r); });
  indexList(credentialBindings, d.credentialBindings, [](const CredentialBinding& r) { return idOf(r); });
  indexList(usageRecords, d.usageRecords, [](const UsageRecord& r) { return idOf(r); });
}

}  // namespace orvex::divida
