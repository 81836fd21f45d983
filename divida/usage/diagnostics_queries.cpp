/*
 * Picks one page of diagnostics records that come after a cursor, optionally narrowed by run,
 * runtime session and process instance, and writes it as JSON. collectRuntimeDiagnostics checks
 * the query and then walks store.records, keeping pointers into the store. The page therefore
 * stays valid only while the store is unchanged. writeDiagnosticsPage emits the records it points
 * to, along with the store-wide counters.
 */
#include "divida/usage/diagnostics_queries.h"

#include "common/records/record_writer.h"
#include "common/uuid.h"

namespace orvex::divida {
namespace {

// An absent filter matches every value; a present one needs exact string equality.
bool filterMatches(const std::optional<std::string>& filter, const std::string& value) {
  return !filter || *filter == value;
}

}  // namespace

Result<DiagnosticsPage> collectRuntimeDiagnostics(const ExecutionDiagnosticsPage& store,
                                                  const DiagnosticsQuery& query) {
  if (query.maximumRecords < 1 || query.maximumRecords > kMaxDiagnosticsPage) {
    return fail(Error::InvalidDiagnosticQuery);
  }
  // Only present filters are checked. A malformed id gives InvalidDiagnostic, not the page-size
  // error.
  for (const auto* id : {&query.runId, &query.runtimeSessionId, &query.processInstanceId}) {
    if (*id && !isUuid(**id)) return fail(Error::InvalidDiagnostic);
  }
  DiagnosticsPage page;
  for (const ExecutionDiagnostic& record : store.records) {
    // Appends push back records with rising cursors, and dropping records keeps order, so skipping
    // by cursor resumes exactly after the previous page.
    if (record.cursor <= query.afterCursor) continue;
    const DiagnosticCorrelation& c = record.correlation;
    if (!filterMatches(query.runId, c.runId) || !filterMatches(query.runtimeSessionId, c.runtimeSessionId) ||
        !filterMatches(query.processInstanceId, c.processInstanceId)) {
      continue;
    }
    // The check comes after the filter, so hasMore means one more matching record exists. With
    // maximumRecords 2, three matches give two records and hasMore true; exactly two matches leave
    // it false.
    if (page.records.size() >= query.maximumRecords) {
      page.hasMore = true;
      break;
    }
    page.records.push_back(&record);
  }
  // An empty page echoes afterCursor, so the next request resumes from the same place.
  page.nextCursor = page.records.empty() ? query.afterCursor : page.records.back()->cursor;
  // nextCursor is the cursor the next record would take. A 0 stays 0 instead of wrapping to the
  // maximum.
  page.currentCursor = store.nextCursor == 0 ? 0 : store.nextCursor - 1;
  page.droppedCount = store.droppedCount;
  page.coalescedCount = store.coalescedCount;
  return page;
}

void writeDiagnosticsPage(json::Writer& w, const DiagnosticsPage& page) {
  w.beginObject();
  w.key("schema_version");
  w.uinteger(kDiagnosticsPageSchemaVersion);
  w.key("records");
  w.beginArray();
  for (const ExecutionDiagnostic* record : page.records) {
    records::writeRecord(w, *record, records::AbsentKeys::Omitted);
  }
  w.endArray();
  w.key("next_cursor");
  w.uinteger(page.nextCursor);
  w.key("current_cursor");
  w.uinteger(page.currentCursor);
  w.key("dropped_count");
  w.uinteger(page.droppedCount);
  w.key("coalesced_count");
  w.uinteger(page.coalescedCount);
  w.key("has_more");
  w.boolean(page.hasMore);
  w.endObject();
}

}  // namespace orvex::divida
