// The whole-state document: one compact JSON object with 36 top-level keys
// in a fixed order, in which the whole state is committed (journal line and
// snapshot) and from which it is loaded. The writer emits every key, every
// time, in that order; it never writes whitespace, so a document never holds
// a line feed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "divida/state/durable_state.h"
#include "divida/state/helper_threads.h"
#include "divida/records/record_validators.h"
#include "divida/state/state_document.h"

namespace orvex::divida {

inline constexpr std::uint32_t kStoreSchemaMajor = 1;

// Whether a document without the key still loads (the member then keeps
// its default).
enum class KeyPresence : std::uint8_t { Required, Defaulted };

// A member of the document header.
template <typename T>
struct HeaderKey {
  std::string_view key;
  KeyPresence presence;
  T DocumentHeader::*member;
};

// A section: its key, presence and the most records it may hold.
template <typename T>
struct SectionKey {
  std::string_view key;
  KeyPresence presence;
  std::size_t limit;
  T StateSections::*member;
};

// The mutation list has no bound of its own: it pairs with the message list.
inline constexpr std::size_t kUnboundedSection = static_cast<std::size_t>(-1);

// The document's keys in writer order, with what each holds, whether it is
// required and the bound of each section: the one table the writer and the
// loader both follow.
inline constexpr auto kDocumentMembers = std::tuple{
    HeaderKey{"schema_major", KeyPresence::Required, &DocumentHeader::schemaMajor},
    HeaderKey{"installation_id", KeyPresence::Required, &DocumentHeader::installationId},
    HeaderKey{"snapshot_version", KeyPresence::Required, &DocumentHeader::snapshotVersion},
    HeaderKey{"next_event_sequence", KeyPresence::Required, &DocumentHeader::nextEventSequence},
    SectionKey{"tasks", KeyPresence::Required, kMaxTasks, &StateSections::tasks},
    SectionKey{"runs", KeyPresence::Required, kMaxRuns, &StateSections::runs},
    SectionKey{"events", KeyPresence::Required, std::size_t{kEventRetentionBound}, &StateSections::events},
    SectionKey{"approvals", KeyPresence::Required, kMaxApprovals, &StateSections::approvals},
    SectionKey{"artifacts", KeyPresence::Required, kMaxArtifacts, &StateSections::artifacts},
    SectionKey{"triggers", KeyPresence::Required, kMaxTriggers, &StateSections::triggers},
    SectionKey{"handoffs", KeyPresence::Required, kMaxHandoffs, &StateSections::handoffs},
    SectionKey{"crews", KeyPresence::Required, kMaxCrews, &StateSections::crews},
    SectionKey{"workflow_definitions", KeyPresence::Required, kMaxWorkflowDefinitions,
               &StateSections::workflowDefinitions},
    SectionKey{"workflow_runs", KeyPresence::Required, kMaxWorkflowRuns, &StateSections::workflowRuns},
    SectionKey{"workflow_attachments", KeyPresence::Defaulted, kMaxWorkflowAttachments,
               &StateSections::workflowAttachments},
    SectionKey{"workflow_step_runs", KeyPresence::Defaulted, kMaxWorkflowStepRuns, &StateSections::workflowStepRuns},
    SectionKey{"routine_attachments", KeyPresence::Defaulted, kMaxRoutineAttachments,
               &StateSections::routineAttachments},
    SectionKey{"routine_states", KeyPresence::Defaulted, kMaxRoutineStates, &StateSections::routineStates},
    SectionKey{"routine_firings", KeyPresence::Defaulted, kMaxRoutineFirings, &StateSections::routineFirings},
    SectionKey{"delegations", KeyPresence::Defaulted, kMaxDelegations, &StateSections::delegations},
    SectionKey{"delegation_joins", KeyPresence::Defaulted, kMaxDelegationJoins, &StateSections::delegationJoins},
    SectionKey{"human_input_requests", KeyPresence::Defaulted, kMaxHumanInputRequests,
               &StateSections::humanInputRequests},
    SectionKey{"runtime_sessions", KeyPresence::Defaulted, kMaxRuntimeSessions, &StateSections::runtimeSessions},
    SectionKey{"runtime_messages", KeyPresence::Defaulted, kMaxRuntimeMessages, &StateSections::runtimeMessages},
    SectionKey{"runtime_message_mutations", KeyPresence::Defaulted, kUnboundedSection,
               &StateSections::runtimeMessageMutations},
    SectionKey{"execution_diagnostics", KeyPresence::Defaulted, kMaxDiagnosticsPageRecords,
               &StateSections::executionDiagnostics},
    SectionKey{"idempotency", KeyPresence::Required, kUnboundedSection, &StateSections::idempotency},
    SectionKey{"authority_idempotency", KeyPresence::Defaulted, kMaxOrchestrationReceipts,
               &StateSections::orchestrationReceipts},
    HeaderKey{"next_credential_binding_sequence", KeyPresence::Defaulted,
              &DocumentHeader::nextCredentialBindingSequence},
    HeaderKey{"next_usage_sequence", KeyPresence::Defaulted, &DocumentHeader::nextUsageSequence},
    SectionKey{"credential_bindings", KeyPresence::Defaulted, kMaxCredentialBindings,
               &StateSections::credentialBindings},
    SectionKey{"usage_records", KeyPresence::Defaulted, kMaxUsageRecords, &StateSections::usageRecords},
    SectionKey{"credential_binding_idempotency", KeyPresence::Defaulted, kMaxCredentialBindings,
               &StateSections::credentialBindingIdempotency},
    SectionKey{"usage_idempotency", KeyPresence::Defaulted, kMaxUsageRecords, &StateSections::usageIdempotency},
    HeaderKey{"event_schema_version", KeyPresence::Defaulted, &DocumentHeader::eventSchemaVersion},
    HeaderKey{"stream_epoch", KeyPresence::Defaulted, &DocumentHeader::streamEpoch},
};

inline constexpr std::size_t kDocumentKeyCount = std::tuple_size_v<decltype(kDocumentMembers)>;
static_assert(kDocumentKeyCount == 36);

// The top-level keys in writer order.
inline constexpr std::array<std::string_view, kDocumentKeyCount> kDocumentKeys =
    std::apply([](const auto&... m) { return std::array<std::string_view, kDocumentKeyCount>{m.key...}; },
               kDocumentMembers);

// Whether each key must be present.
inline constexpr std::array<bool, kDocumentKeyCount> kDocumentKeyRequired = std::apply(
    [](const auto&... m) {
      return std::array<bool, kDocumentKeyCount>{(m.presence == KeyPresence::Required)...};
    },
    kDocumentMembers);

// Appends the document of `state`, carrying `snapshotVersion` (the version
// the commit is about to make), to `out`. Throws std::bad_alloc only.
void writeStateDocument(const DurableState& state, std::uint64_t snapshotVersion, std::string& out);

// Takes a document in pieces while it is being written, so that its first
// bytes can go to the files before its last are made.
class DocumentPieces {
 public:
  explicit DocumentPieces(std::size_t pieceBytes) : pieceBytes_(pieceBytes) {}
  DocumentPieces(const DocumentPieces&) = delete;
  DocumentPieces& operator=(const DocumentPieces&) = delete;
  virtual ~DocumentPieces() = default;

  std::size_t pieceBytes() const { return pieceBytes_; }
  // Called between two records of a section once `out` holds at least
  // pieceBytes(): may take the bytes written so far, leaving `out` empty
  // for the writer to go on. False stops the writing.
  virtual bool take(std::string& out) = 0;

 private:
  std::size_t pieceBytes_;
};

// What writing one long document leaves for the next: how many bytes each
// of its top-level values took (in document order), from which the next
// is cut into runs of records; the buffers its runs were written in, kept
// for their capacity; and the threads that helped write them.
struct DocumentRunMemory {
  std::vector<std::uint64_t> valueBytes;
  std::vector<std::string> buffers;
  HelperThreads helpers;
};

// Help with writing a long document: the records of its long lists are
// written by memory->helpers, in runs of consecutive records, while the
// calling thread puts the document together in order (and writes runs
// itself rather than wait). A list is cut into runs of about runBytes from
// what it took in the last document `memory` measured; every document
// written with a memory is measured, helped or not.
struct DocumentHelpers {
  bool helped = false;
  std::size_t runBytes = 65536;
  DocumentRunMemory* memory = nullptr;
};

// The same document, handed to `pieces` as it is written; what is left in
// `out` at the end is its last piece. False when `pieces` stopped it.
// The bytes are the same with helpers or without. Throws std::bad_alloc
// only.
bool writeStateDocument(const DurableState& state, std::uint64_t snapshotVersion, std::string& out,
                        DocumentPieces& pieces, const DocumentHelpers& helpers = {});

}  // namespace orvex::divida
