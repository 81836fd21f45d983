// Record types owned by usage, credential bindings and diagnostics.
//
// Each record is a plain struct whose field table (common/records/fields.h)
// gives its JSON keys in the writer's order; member initialisers are the
// values a reader gives to an absent Defaulted key.
//
// Types whose field table is still empty are not yet stored by any
// handler: their sections are written as empty lists until the owning
// subsystem gives them their full form.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/records/fields.h"

namespace orvex::divida {

inline constexpr std::uint32_t kDiagnosticsPageSchemaVersion = 1;
// Cursors start at 1, so 0 never names a record.
inline constexpr std::uint64_t kFirstDiagnosticCursor = 1;

struct CredentialBinding {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const CredentialBinding&) const = default;
};

struct UsageRecord {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const UsageRecord&) const = default;
};

struct ExecutionDiagnostic {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const ExecutionDiagnostic&) const = default;
};

// Replay record of the request that recorded one credential binding.
struct CredentialBindingReport {
  std::string key;
  std::string bindingId;
  std::string reportDigest;

  static constexpr auto fields() {
    using records::required;
    return std::tuple{
        required("key", &CredentialBindingReport::key),
        required("binding_id", &CredentialBindingReport::bindingId),
        required("report_digest", &CredentialBindingReport::reportDigest),
    };
  }
  bool operator==(const CredentialBindingReport&) const = default;
};

// Replay record of the usage report that made one usage record.
struct UsageReport {
  std::string key;
  std::string usageRecordId;
  std::string reportDigest;

  static constexpr auto fields() {
    using records::required;
    return std::tuple{
        required("key", &UsageReport::key),
        required("usage_record_id", &UsageReport::usageRecordId),
        required("report_digest", &UsageReport::reportDigest),
    };
  }
  bool operator==(const UsageReport&) const = default;
};

// The diagnostics store as one object: its counters and its records,
// oldest first. A default-constructed page is the store of a new state.
struct ExecutionDiagnosticsPage {
  std::uint32_t schemaVersion = kDiagnosticsPageSchemaVersion;
  std::uint64_t nextCursor = kFirstDiagnosticCursor;
  std::uint64_t droppedCount = 0;
  std::uint64_t coalescedCount = 0;
  std::vector<ExecutionDiagnostic> records;

  static constexpr auto fields() {
    using orvex::records::defaulted;  // unqualified `records` is the member
    using P = ExecutionDiagnosticsPage;
    return std::tuple{
        defaulted("schema_version", &P::schemaVersion),
        defaulted("next_cursor", &P::nextCursor),
        defaulted("dropped_count", &P::droppedCount),
        defaulted("coalesced_count", &P::coalescedCount),
        defaulted("records", &P::records),
    };
  }
  bool operator==(const ExecutionDiagnosticsPage&) const = default;
};

}  // namespace orvex::divida
