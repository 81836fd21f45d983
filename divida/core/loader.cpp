#include "divida/core/loader.h"

#include <bitset>
#include <new>

#include "common/json/tokenizer.h"
#include "common/uuid.h"
#include "divida/core/document.h"
#include "divida/core/record_reader.h"
#include "divida/core/store.h"

namespace orvex::divida {
namespace {

constexpr std::size_t kKeyCount = kDocumentKeys.size();

constexpr std::size_t keyIndex(std::string_view key) {
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (kDocumentKeys[i] == key) return i;
  }
  return kKeyCount;
}

// Keys without a default: absent is MissingField.
constexpr bool isRequired(std::size_t index) {
  return index <= keyIndex("workflow_runs") || index == keyIndex("idempotency");
}

Result<json::Token> nextToken(json::Tokenizer& tokens) {
  auto t = tokens.next();
  if (!t) return fail(fromJsonError(t.error()));
  return *t;
}

// Reads one section. Records of a section are read only once their type has
// a reader; until then a section must be empty, and a stored record is
// refused rather than dropped.
Result<void> readEmptySection(json::Tokenizer& tokens) {
  auto open = nextToken(tokens);
  if (!open) return fail(open.error());
  if (open->kind != json::TokenKind::BeginArray) return fail(Error::UnexpectedToken);
  auto close = tokens.peek();
  if (!close) return fail(fromJsonError(close.error()));
  if (close->kind != json::TokenKind::EndArray) {
    // Make sure the rest is well-formed before refusing what it holds.
    while (true) {
      auto t = tokens.peek();
      if (!t) return fail(fromJsonError(t.error()));
      if (t->kind == json::TokenKind::EndArray) break;
      if (auto r = skipValue(tokens); !r) return r;
    }
    return fail(Error::CorruptStore);
  }
  (void)tokens.next();
  return {};
}

struct DiagnosticsPageFields {
  std::uint32_t schemaVersion = 1;
  std::uint64_t nextCursor = 1;
  std::uint64_t droppedCount = 0;
  std::uint64_t coalescedCount = 0;
};

Result<DiagnosticsPageFields> readDiagnosticsPage(json::Tokenizer& tokens) {
  auto open = nextToken(tokens);
  if (!open) return fail(open.error());
  if (open->kind != json::TokenKind::BeginObject) return fail(Error::UnexpectedToken);
  static constexpr std::array<std::string_view, 5> kKeys = {"schema_version", "next_cursor", "dropped_count",
                                                            "coalesced_count", "records"};
  DiagnosticsPageFields page;
  std::bitset<kKeys.size()> seen;
  for (;;) {
    auto key = nextToken(tokens);
    if (!key) return fail(key.error());
    if (key->kind == json::TokenKind::EndObject) break;
    std::size_t index = kKeys.size();
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (kKeys[i] == key->text) index = i;
    }
    if (index == kKeys.size()) {
      if (auto r = skipValue(tokens); !r) return fail(r.error());
      continue;
    }
    if (seen[index]) return fail(Error::DuplicateField);
    seen[index] = true;
    Result<void> r;
    switch (index) {
      case 0: {
        auto v = readInteger<std::uint32_t>(tokens);
        if (v) page.schemaVersion = *v; else r = fail(v.error());
        break;
      }
      case 4: r = readEmptySection(tokens); break;
      default: {
        auto v = readInteger<std::uint64_t>(tokens);
        if (!v) {
          r = fail(v.error());
        } else if (index == 1) {
          page.nextCursor = *v;
        } else if (index == 2) {
          page.droppedCount = *v;
        } else {
          page.coalescedCount = *v;
        }
      }
    }
    if (!r) return fail(r.error());
  }
  return page;
}

struct DocumentScalars {
  std::uint32_t schemaMajor = 0;
  std::string installationId;
  std::uint64_t snapshotVersion = 0;
  std::uint64_t nextEventSequence = 0;
  std::uint64_t nextCredentialBindingSequence = 1;
  std::uint64_t nextUsageSequence = 1;
  std::uint32_t eventSchemaVersion = 0;
  std::string streamEpoch;
  DiagnosticsPageFields diagnostics{0, 1, 0, 0};  // absent: the empty page of version 0
};

Result<DocumentScalars> readDocument(std::string_view document) {
  json::Tokenizer tokens(document, kMaxDocumentBytes);
  DocumentScalars doc;
  auto open = nextToken(tokens);
  if (!open) return fail(open.error());
  if (open->kind != json::TokenKind::BeginObject) return fail(Error::UnexpectedToken);
  std::bitset<kKeyCount> seen;
  for (;;) {
    auto key = nextToken(tokens);
    if (!key) return fail(key.error());
    if (key->kind == json::TokenKind::EndObject) break;
    const std::size_t index = keyIndex(key->text);
    if (index == kKeyCount) {
      if (auto r = skipValue(tokens); !r) return fail(r.error());
      continue;
    }
    if (seen[index]) return fail(Error::DuplicateField);
    seen[index] = true;
    const std::string_view name = kDocumentKeys[index];
    Result<void> r;
    auto u64 = [&](std::uint64_t& target) {
      auto v = readInteger<std::uint64_t>(tokens);
      if (v) target = *v; else r = fail(v.error());
    };
    auto u32 = [&](std::uint32_t& target) {
      auto v = readInteger<std::uint32_t>(tokens);
      if (v) target = *v; else r = fail(v.error());
    };
    auto text = [&](std::string& target) {
      auto v = readText(tokens);
      if (v) target = std::move(*v); else r = fail(v.error());
    };
    if (name == "schema_major") {
      u32(doc.schemaMajor);
    } else if (name == "installation_id") {
      text(doc.installationId);
    } else if (name == "snapshot_version") {
      u64(doc.snapshotVersion);
    } else if (name == "next_event_sequence") {
      u64(doc.nextEventSequence);
    } else if (name == "next_credential_binding_sequence") {
      u64(doc.nextCredentialBindingSequence);
    } else if (name == "next_usage_sequence") {
      u64(doc.nextUsageSequence);
    } else if (name == "event_schema_version") {
      u32(doc.eventSchemaVersion);
    } else if (name == "stream_epoch") {
      text(doc.streamEpoch);
    } else if (name == "execution_diagnostics") {
      auto page = readDiagnosticsPage(tokens);
      if (page) doc.diagnostics = *page; else r = fail(page.error());
    } else {
      r = readEmptySection(tokens);
    }
    if (!r) return fail(r.error());
  }
  if (auto r = tokens.finish(); !r) return fail(fromJsonError(r.error()));
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (isRequired(i) && !seen[i]) return fail(Error::MissingField);
  }
  return doc;
}

}  // namespace

Result<void> decodeState(DurableState& state, std::string_view document) {
  Result<DocumentScalars> read;
  try {
    read = readDocument(document);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  if (!read) return fail(read.error());
  DocumentScalars& doc = *read;

  if (doc.schemaMajor != kStoreSchemaMajor) return fail(Error::UnsupportedStoreSchema);
  if (doc.installationId != state.installationId) return fail(Error::InstallationMismatch);
  // A diagnostics page of version 0 is only ever the empty page.
  if (doc.diagnostics.schemaVersion == 0 &&
      (doc.diagnostics.nextCursor != 1 || doc.diagnostics.droppedCount != 0 || doc.diagnostics.coalescedCount != 0)) {
    return fail(Error::CorruptStore);
  }
  if (doc.eventSchemaVersion > kEventSchemaVersion) return fail(Error::UnsupportedStoreSchema);

  const bool carryOver = doc.eventSchemaVersion == kEventSchemaVersion && !doc.streamEpoch.empty();
  if (carryOver) {
    if (!isUuid(doc.streamEpoch)) return fail(Error::CorruptStore);
    if (doc.nextEventSequence == 0) return fail(Error::CorruptStore);
    if (doc.nextEventSequence != 1) return fail(Error::CorruptStore);  // the events section is empty
  }

  state.taskIndex.clear();
  state.runIndex.clear();
  state.executionDiagnostics.nextCursor = doc.diagnostics.nextCursor;
  state.executionDiagnostics.droppedCount = doc.diagnostics.droppedCount;
  state.executionDiagnostics.coalescedCount = doc.diagnostics.coalescedCount;
  state.nextCredentialBindingSequence = doc.nextCredentialBindingSequence;
  state.nextUsageSequence = doc.nextUsageSequence;
  state.snapshotVersion = doc.snapshotVersion;
  if (carryOver) {
    state.streamEpoch = std::move(doc.streamEpoch);
    state.nextEventSequence = doc.nextEventSequence;
  } else {
    state.nextEventSequence = 1;
    state.eventStreamResetPending = true;
  }
  return {};
}

}  // namespace orvex::divida
