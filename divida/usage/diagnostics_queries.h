// Paging through the execution diagnostics store in cursor order, all of
// it or only the records of one run, runtime session or process instance.
//
// Not thread-safe: called with the state lock held; a page points into the
// store and is written before the lock is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/usage/diagnostic_records.h"

namespace orvex::divida {

// Records per page of runtime.diagnostics.list.
inline constexpr std::uint32_t kDefaultDiagnosticsPage = 100;
inline constexpr std::uint32_t kMaxDiagnosticsPage = 100;

// The params of runtime.diagnostics.list. Unlike most params, a key outside
// this table is refused: a misspelt filter would otherwise list everything.
struct DiagnosticsQuery {
  std::optional<std::string> runId;
  std::optional<std::string> runtimeSessionId;
  std::optional<std::string> processInstanceId;
  std::uint64_t afterCursor = 0;
  std::uint32_t maximumRecords = kDefaultDiagnosticsPage;
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using Q = DiagnosticsQuery;
    return records::FieldTable{
        defaulted("run_id", &Q::runId),
        defaulted("runtime_session_id", &Q::runtimeSessionId),
        defaulted("process_instance_id", &Q::processInstanceId),
        defaulted("after_cursor", &Q::afterCursor),
        defaulted("maximum_records", &Q::maximumRecords),
        required("protocol_major", &Q::protocolMajor),
        required("protocol_minor", &Q::protocolMinor),
    };
  }
  bool operator==(const DiagnosticsQuery&) const = default;
};

// One page, with the store-wide figures that go with it.
struct DiagnosticsPage {
  std::vector<const ExecutionDiagnostic*> records;
  std::uint64_t nextCursor = 0;     // the last record's cursor, or the query's own for an empty page
  std::uint64_t currentCursor = 0;  // the newest cursor the store handed out
  std::uint64_t droppedCount = 0;
  std::uint64_t coalescedCount = 0;
  bool hasMore = false;  // a further matching record follows
};

// InvalidDiagnosticQuery (maximum_records outside 1..100), InvalidDiagnostic
// (a filter that is not a canonical id). Allocation failure throws
// std::bad_alloc.
Result<DiagnosticsPage> collectRuntimeDiagnostics(const ExecutionDiagnosticsPage& store,
                                                  const DiagnosticsQuery& query);

// {"schema_version":1,"records":[...],"next_cursor":N,"current_cursor":N,
// "dropped_count":N,"coalesced_count":N,"has_more":B}, absent correlation
// keys left out.
void writeDiagnosticsPage(json::Writer& w, const DiagnosticsPage& page);

}  // namespace orvex::divida
