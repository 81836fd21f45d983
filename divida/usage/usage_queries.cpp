/*
 * Checks usage.query params, pages the ledger by sequence, and writes report and query results as
 * JSON. queryUsageRecords walks the span once and keeps pointers into it, so the page must be
 * written before the ledger changes.
 */
#include "divida/usage/usage_queries.h"

#include "common/records/record_writer.h"
#include "divida/usage/ledger_page.h"
#include "common/uuid.h"

namespace orvex::divida {

bool validateUsageQuery(const UsageQuery& query) {
  // A limit of 0 or anything above kMaxUsagePage (100) is refused.
  if (query.maximumRecords < 1 || query.maximumRecords > kMaxUsagePage) return false;
  if (query.filter.credentialBindingId && !isUuid(*query.filter.credentialBindingId)) return false;
  return validateDimensionFilter(query.filter);
}

bool usageRecordMatchesFilter(const UsageRecord& record, const UsageQueryFilter& filter) {
  if (filter.credentialBindingId && *filter.credentialBindingId != record.credentialBindingId) return false;
  if (filter.measurementKind && *filter.measurementKind != record.measurementKind) return false;
  return dimensionsMatchFilter(record.dimensions, filter);
}

UsagePage queryUsageRecords(std::span<const UsageRecord> ledger, const UsageQuery& query) {
  UsagePage page;
  for (const UsageRecord& record : ledger) {
    if (record.ledgerSequence <= query.afterCursor) continue;
    if (!usageRecordMatchesFilter(record, query.filter)) continue;
    if (page.records.size() >= query.maximumRecords) {
      // A further match past a full page sets nextCursor to the page's last sequence. Example:
      // limit 2 with matches at 3, 5 and 8 gives [3, 5] and cursor 5, so the next query starts at
      // 8.
      page.nextCursor = page.records.back()->ledgerSequence;
      break;
    }
    page.records.push_back(&record);
  }
  return page;
}

std::uint64_t currentUsageCursor(const DurableState& state) {
  // Guards the unsigned subtraction: a counter of 0 gives 0, and a counter of 2 gives 1.
  return state.nextUsageSequence == 0 ? 0 : state.nextUsageSequence - 1;
}

void writeUsageReportResult(json::Writer& w, const RecordedUsage& recorded) {
  w.beginObject();
  w.key("record");
  records::writeRecord(w, recorded.record, records::AbsentKeys::Omitted);
  w.key("replayed");
  w.boolean(recorded.replayed);
  w.endObject();
}

void writeUsageQueryResult(json::Writer& w, const UsagePage& page, std::uint64_t currentCursor) {
  writeLedgerPage<UsageRecord>(w, page.nextCursor, currentCursor, "records", page.records);
}

}  // namespace orvex::divida
