#include "divida/core/loader.h"

#include <array>
#include <bitset>
#include <new>
#include <tuple>

#include "common/json/tokenizer.h"
#include "common/uuid.h"
#include "divida/core/document.h"
#include "divida/core/load_checks.h"
#include "divida/base/record_reader.h"
#include "divida/core/state_document.h"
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

// A record type whose form is not built yet has an empty field table.
template <typename R>
constexpr bool hasNoFields() {
  return std::tuple_size_v<decltype(R::fields())> == 0;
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
    if (!empty) return fail(Error::CorruptStore);
    return {};
  }
}

template <std::integral T>
Result<void> readScalar(json::Tokenizer& tokens, T& out) {
  return readValueInto(tokens, out);
}

Result<void> readKey(json::Tokenizer& tokens, std::size_t index, StateDocument& d) {
  switch (index) {
    case 0: return readScalar(tokens, d.schemaMajor);
    case 1: return readValueInto(tokens, d.installationId);
    case 2: return readScalar(tokens, d.snapshotVersion);
    case 3: return readScalar(tokens, d.nextEventSequence);
    case 4: return readSection(tokens, d.tasks);
    case 5: return readSection(tokens, d.runs);
    case 6: return readSection(tokens, d.events);
    case 7: return readSection(tokens, d.approvals);
    case 8: return readSection(tokens, d.artifacts);
    case 9: return readSection(tokens, d.triggers);
    case 10: return readSection(tokens, d.handoffs);
    case 11: return readSection(tokens, d.crews);
    case 12: return readSection(tokens, d.workflowDefinitions);
    case 13: return readSection(tokens, d.workflowRuns);
    case 14: return readSection(tokens, d.workflowAttachments);
    case 15: return readSection(tokens, d.workflowStepRuns);
    case 16: return readSection(tokens, d.routineAttachments);
    case 17: return readSection(tokens, d.routineStates);
    case 18: return readSection(tokens, d.routineFirings);
    case 19: return readSection(tokens, d.delegations);
    case 20: return readSection(tokens, d.delegationJoins);
    case 21: return readSection(tokens, d.humanInputRequests);
    case 22: return readSection(tokens, d.runtimeSessions);
    case 23: return readSection(tokens, d.runtimeMessages);
    case 24: return readSection(tokens, d.runtimeMessageMutations);
    case 25: {
      ExecutionDiagnosticsPage page;  // present: schema version 1 unless it says otherwise
      if (auto r = readRecordInto(tokens, page); !r) return r;
      if (hasNoFields<ExecutionDiagnostic>() && !page.records.empty()) return fail(Error::CorruptStore);
      d.executionDiagnostics = std::move(page);
      return {};
    }
    case 26: return readSection(tokens, d.idempotency);
    case 27: return readSection(tokens, d.orchestrationReceipts);
    case 28: return readScalar(tokens, d.nextCredentialBindingSequence);
    case 29: return readScalar(tokens, d.nextUsageSequence);
    case 30: return readSection(tokens, d.credentialBindings);
    case 31: return readSection(tokens, d.usageRecords);
    case 32: return readSection(tokens, d.credentialBindingIdempotency);
    case 33: return readSection(tokens, d.usageIdempotency);
    case 34: return readScalar(tokens, d.eventSchemaVersion);
    case 35: return readValueInto(tokens, d.streamEpoch);
    default: return skipValue(tokens);
  }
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
    if (isRequired(i) && !seen[i]) return fail(Error::MissingField);
  }
  return {};
}

// Section limits, tested in this order, all with CorruptStore.
Result<void> checkSectionLimits(const StateDocument& d) {
  const std::array<std::pair<std::size_t, std::size_t>, 26> limits = {{
      {d.tasks.size(), 2048},
      {d.runs.size(), 4096},
      {d.events.size(), 16384},
      {d.approvals.size(), 2048},
      {d.artifacts.size(), 4096},
      {d.triggers.size(), 2048},
      {d.handoffs.size(), 2048},
      {d.crews.size(), 256},
      {d.workflowDefinitions.size(), 512},
      {d.workflowRuns.size(), 2048},
      {d.workflowAttachments.size(), 2048},
      {d.workflowStepRuns.size(), 16384},
      {d.routineAttachments.size(), 2048},
      {d.routineStates.size(), 2048},
      {d.routineFirings.size(), 8192},
      {d.delegations.size(), 4096},
      {d.delegationJoins.size(), 2048},
      {d.humanInputRequests.size(), 512},
      {d.orchestrationReceipts.size(), kMaxOrchestrationReceipts},
      {d.runtimeSessions.size(), 4096},
      {d.runtimeMessages.size(), 1000},
      {d.executionDiagnostics.records.size(), 512},
      {d.credentialBindings.size(), 4096},
      {d.usageRecords.size(), 8192},
      {d.credentialBindingIdempotency.size(), 4096},
      {d.usageIdempotency.size(), 8192},
  }};
  for (std::size_t i = 0; i < limits.size(); ++i) {
    if (limits[i].first > limits[i].second) return fail(Error::CorruptStore);
    // The mutation list belongs to the message list, element by element.
    if (i == 20 && d.runtimeMessageMutations.size() != d.runtimeMessages.size()) return fail(Error::CorruptStore);
  }
  return {};
}

namespace {

// A diagnostics page of schema version 0 is only ever the empty page.
Result<void> checkDiagnosticsPage(const ExecutionDiagnosticsPage& page) {
  if (page.schemaVersion == 0 &&
      (page.nextCursor != 1 || page.droppedCount != 0 || page.coalescedCount != 0 || !page.records.empty())) {
    return fail(Error::CorruptStore);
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
    if (event.sourceId != d.installationId) return fail(Error::CorruptStore);
    if (event.streamEpoch.size() != kUuidTextLength || event.streamEpoch != d.streamEpoch) {
      return fail(Error::CorruptStore);
    }
    if (previous == nullptr ? event.sequence == 0 : event.sequence != previous->sequence + 1) {
      return fail(Error::CorruptStore);
    }
    if (event.sequence >= d.nextEventSequence) return fail(Error::CorruptStore);
    if (previous != nullptr && event.snapshotVersion < previous->snapshotVersion) return fail(Error::CorruptStore);
    if (event.snapshotVersion > d.snapshotVersion) return fail(Error::CorruptStore);
    previous = &event;
  }
  if (previous != nullptr && previous->sequence + 1 != d.nextEventSequence) return fail(Error::CorruptStore);
  return {};
}

// The stored event log may be carried over only when it is in the current
// format under a canonical epoch, consecutive, of this installation and
// stream, and no newer than the document.
Result<void> checkEventLog(const StateDocument& d) {
  if (!isUuid(d.streamEpoch)) return fail(Error::CorruptStore);
  if (d.nextEventSequence == 0) return fail(Error::CorruptStore);
  if (d.events.empty() && d.nextEventSequence != 1) return fail(Error::CorruptStore);
  for (const Event& event : d.events) {
    if (auto r = validateEventRecord(event); !r) return fail(Error::CorruptStore);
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
    if (auto r = readStateDocument(text, d); !r) return r;
    if (d.schemaMajor != kStoreSchemaMajor) return fail(Error::UnsupportedStoreSchema);
    if (d.installationId != state.installationId) return fail(Error::InstallationMismatch);
    if (auto r = checkSectionLimits(d); !r) return r;
    if (auto r = runConsistencyChecks(d); !r) return r;
    if (auto r = verifyRestoredState(d); !r) return r;
    if (d.eventSchemaVersion > kEventSchemaVersion) return fail(Error::UnsupportedStoreSchema);
    const bool carryOver = d.eventSchemaVersion == kEventSchemaVersion && !d.streamEpoch.empty();
    if (carryOver) {
      if (auto r = checkEventLog(d); !r) return r;
    }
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
