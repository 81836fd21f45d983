/*
 * Turns a granted workflow attachment revision into a catalog entry by copying its fields, and
 * writes the workflow_catalog answer as an object holding the tool name and an array of those
 * entries.
 */
#include "divida/delegation/workflow_catalog.h"

#include "common/records/record_writer.h"

namespace orvex::divida {

// The braces fill the entry positionally, so this list must stay in WorkflowCatalogEntry's member
// order; a reordered member would silently receive the wrong attachment field.
WorkflowCatalogEntry catalogEntryOf(const WorkflowAttachment& a) {
  return WorkflowCatalogEntry{a.id,
                              a.revision,
                              a.displayName,
                              a.intentDescription,
                              a.invocationAuthority,
                              a.inputSchemaJson,
                              a.inputSchemaDigest,
                              a.allowedDelegateAgentIds,
                              a.allowedDestinationRoomIds,
                              a.maximumConcurrentInvocations,
                              a.timeoutSeconds,
                              a.maximumDelegationDepth,
                              a.maximumDelegationFanOut,
                              a.maximumSpecialistConcurrency};
}

void writeWorkflowCatalogResult(json::Writer& w, std::span<const WorkflowCatalogEntry> entries) {
  w.beginObject();
  w.key("tool");
  w.quoted("workflow_catalog");
  w.key("entries");
  w.beginArray();
  // Each entry's keys come out in the order of its field table.
  for (const WorkflowCatalogEntry& entry : entries) records::writeRecord(w, entry, records::AbsentKeys::Omitted);
  w.endArray();
  w.endObject();
}

}  // namespace orvex::divida
