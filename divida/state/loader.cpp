#include "divida/state/loader.h"

#include <array>
#include <bitset>
#include <new>
#include <tuple>

#include "common/json/tokenizer.h"
#include "common/uuid.h"
#include "divida/state/document.h"
#include "divida/state/load_checks.h"
#include "divida/state/load_refusal.h"
#include "divida/base/record_reader.h"
#include "divida/state/state_document.h"

namespace orvex::divida {
namespace {

constexpr std::size_t kKeyCount = kDocumentKeyCount;

constexpr std::size_t keyIndex(std::string_view key) {
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (kDocumentKeys[i] == key) return i;
  }
  return kKeyCount;
}

// A record type whose form is not built yet has an empty field table.
template <typename R>
constexpr bool hasNoFields() {
  return decltype(R::fields())::size == 0;
}

// Reads one section. A record type without its form cannot be read: its
// section must be empty, and a stored record is refused rather than dropped.
template <typename R>
Result<void> readSection(json::Tokenizer& tokens, std::vector<R>& out) {
  if constexpr (!hasNoFields<R>()) {
    return readValueInto(tokens, out);
  } else {
    auto open = tokens.next();
    if (!open) return fail(fromJsonError(open.error()));
    if (open->kind != json::TokenKind::BeginArray) return fail(Error::UnexpectedToken);
    bool empty = true;
    for (;;) {
      auto t = tokens.peek();
      if (!t) return fail(fromJsonError(t.error()));
      if (t->kind == json::TokenKind::EndArray) break;
      empty = false;
      if (auto r = skipValue(tokens); !r) return r;
    }
    (void)tokens.next();
    if (!empty) return refuseLoad();
    return {};
  }
}

// The diagnostics page is one record, not a list; present, it has schema
// version 1 unless it says otherwise.
Result<void> readSection(json::Tokenizer& tokens, ExecutionDiagnosticsPage& out) {
  ExecutionDiagnosticsPage page;
  if (auto r = readRecordInto(tokens, page); !r) return r;
  if (hasNoFields<ExecutionDiagnostic>() && !page.records.empty()) return refuseLoad();
  out = std::move(page);
  return {};
}

template <typename T>
Result<void> readMember(json::Tokenizer& tokens, const HeaderKey<T>& m, StateDocument& d) {
  return readValueInto(tokens, static_cast<DocumentHeader&>(d).*m.member);
}

template <typename T>
Result<void> readMember(json::Tokenizer& tokens, const SectionKey<T>& m, StateDocument& d) {
  return readSection(tokens, static_cast<StateSections&>(d).*m.member);
}

// Reads the value of the key at `index` of the document table; an unknown
// key's value is skipped.
Result<void> readKey(json::Tokenizer& tokens, std::size_t index, StateDocument& d) {
  if (index >= kKeyCount) return skipValue(tokens);
  Result<void> result;
  std::size_t at = 0;
  std::apply([&](const auto&... m) { ((at++ == index ? (void)(result = readMember(tokens, m, d)) : (void)0), ...); },
             kDocumentMembers);
  return result;
}

std::size_t sectionSize(const ExecutionDiagnosticsPage& page) { return page.records.size(); }
template <typename R>
std::size_t sectionSize(const std::vector<R>& section) {
  return section.size();
}

template <typename T>
bool withinLimit(const HeaderKey<T>&, const StateDocument&) {
  return true;
}
template <typename T>
bool withinLimit(const SectionKey<T>& m, const StateDocument& d) {
  return sectionSize(static_cast<const StateSections&>(d).*m.member) <= m.limit;
}

}  // namespace

Result<void> readStateDocument(std::string_view text, StateDocument& d) {
  json::Tokenizer tokens(text, kLoadValueLimit);
  auto open = tokens.next();
  if (!open) return fail(fromJsonError(open.error()));
  if (open->kind != json::TokenKind::BeginObject) return fail(Error::UnexpectedToken);
  std::bitset<kKeyCount> seen;
  for (;;) {
    auto key = tokens.next();
    if (!key) return fail(fromJsonError(key.error()));
    if (key->kind == json::TokenKind::EndObject) break;
    const std::size_t index = keyIndex(key->text);
    if (index < kKeyCount) {
      if (seen[index]) return fail(Error::DuplicateField);
      seen[index] = true;
    }
    if (auto r = readKey(tokens, index, d); !r) return r;
  }
  if (auto r = tokens.finish(); !r) return fail(fromJsonError(r.error()));
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (kDocumentKeyRequired[i] && !seen[i]) return fail(Error::MissingField);
  }
  return {};
}

// Every section within its bound, and the mutation list as long as the
// message list it belongs to, element by element; else CorruptStore.
Result<void> checkSectionLimits(const StateDocument& d) {
  const bool within = std::apply([&](const auto&... m) { return (withinLimit(m, d) && ...); }, kDocumentMembers);
  if (!within || d.runtimeMessageMutations.size() != d.runtimeMessages.size()) return refuseLoad();
  return {};
}

namespace {

// A diagnostics page of schema version 0 is only ever the empty page.
Result<void> checkDiagnosticsPage(const ExecutionDiagnosticsPage& page) {
  if (page.schemaVersion == 0 &&
      (page.nextCursor != 1 || page.droppedCount != 0 || page.coalescedCount != 0 || !page.records.empty())) {
    return refuseLoad();
  }
  return {};
}

// Each stored event belongs to this installation and stream, follows the one
// before it without a gap, lies below the next sequence and is no newer than
// the document. The first may start anywhere from 1, so a log that kept only
// its newest events loads.
Result<void> checkEventSequence(const StateDocument& d) {
  const Event* previous = nullptr;
  for (const Event& event : d.events) {
    if (event.sourceId != d.installationId) return refuseLoad();
    if (event.streamEpoch.size() != kUuidTextLength || event.streamEpoch != d.streamEpoch) {
      return refuseLoad();
    }
    if (previous == nullptr ? event.sequence == 0 : event.sequence != previous->sequence + 1) {
      return refuseLoad();
    }
    if (event.sequence >= d.nextEventSequence) return refuseLoad();
    if (previous != nullptr && event.snapshotVersion < previous->snapshotVersion) return refuseLoad();
    if (event.snapshotVersion > d.snapshotVersion) return refuseLoad();
    previous = &event;
  }
  if (previous != nullptr && previous->sequence + 1 != d.nextEventSequence) return refuseLoad();
  return {};
}

// The stored event log may be carried over only when it is in the current
// format under a canonical epoch, consecutive, of this installation and
// stream, and no newer than the document.
Result<void> checkEventLog(const StateDocument& d) {
  if (!isUuid(d.streamEpoch)) return refuseLoad();
  if (d.nextEventSequence == 0) return refuseLoad();
  if (d.events.empty() && d.nextEventSequence != 1) return refuseLoad();
  for (const Event& event : d.events) {
    if (auto r = validateEventRecord(event); !r) return refuseLoad();
  }
  return checkEventSequence(d);
}

// Installs the sections in the order their failures must come in: the id
// indexes of tasks and runs first, then the diagnostics page, then the rest.
Result<void> install(DurableState& state, StateDocument& d) {
  if (d.tasks.size() > state.taskIndex.maxEntries() || d.runs.size() > state.runIndex.maxEntries()) {
    return fail(Error::IndexFull);
  }
  state.taskIndex.clear();
  for (std::size_t i = 0; i < d.tasks.size(); ++i) {
    if (auto r = state.taskIndex.insert(std::span<const Task>(d.tasks), d.tasks[i].id, i); !r) return r;
  }
  state.runIndex.clear();
  for (std::size_t i = 0; i < d.runs.size(); ++i) {
    if (auto r = state.runIndex.insert(std::span<const Run>(d.runs), d.runs[i].id, i); !r) return r;
  }
  if (auto r = checkDiagnosticsPage(d.executionDiagnostics); !r) return r;
  // The indexes hold positions, not references, so they stay valid when
  // the lists move.
  static_cast<StateSections&>(state) = std::move(static_cast<StateSections&>(d));
  state.executionDiagnostics.schemaVersion = kDiagnosticsPageSchemaVersion;
  state.nextCredentialBindingSequence = d.nextCredentialBindingSequence;
  state.nextUsageSequence = d.nextUsageSequence;
  state.snapshotVersion = d.snapshotVersion;
  return {};
}

}  // namespace

Result<void> decodeState(DurableState& state, std::string_view text) {
  try {
    StateDocument d;
    enterLoadStage("reading the document");
    if (auto r = readStateDocument(text, d); !r) return r;
    enterLoadStage("the schema and installation");
    if (d.schemaMajor != kStoreSchemaMajor) return fail(Error::UnsupportedStoreSchema);
    if (d.installationId != state.installationId) return fail(Error::InstallationMismatch);
    enterLoadStage("the section limits");
    if (auto r = checkSectionLimits(d); !r) return r;
    enterLoadStage("the consistency checks");
    if (auto r = runConsistencyChecks(d); !r) return r;
    enterLoadStage("the integrity pass");
    if (auto r = verifyRestoredState(d); !r) return r;
    enterLoadStage("the event log");
    if (d.eventSchemaVersion > kEventSchemaVersion) return fail(Error::UnsupportedStoreSchema);
    const bool carryOver = d.eventSchemaVersion == kEventSchemaVersion && !d.streamEpoch.empty();
    if (carryOver) {
      if (auto r = checkEventLog(d); !r) return r;
    }
    enterLoadStage("installing the sections");
    if (auto r = install(state, d); !r) return r;
    if (carryOver) {
      // The events were installed with the other sections. Each was just
      // read from its JSON form by the stored-record reader, so it already
      // is what materializeEventJson would make of it (writing it and
      // reading it back gives an equal event; the loader fuzz target checks
      // this), and it owns all its texts: the round trip was half of the
      // whole load.
      state.streamEpoch = std::move(d.streamEpoch);
      state.nextEventSequence = d.nextEventSequence;
    } else {
      state.events.clear();
      state.nextEventSequence = 1;
      state.eventStreamResetPending = true;
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace orvex::divida
