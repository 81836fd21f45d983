// Store recovery at start-up: fills the freshly attached state from the
// newest journal line whose CRC-32 matches, else from snapshot.json, else
// creates a new store. A journal damaged beyond a torn last line, and a
// snapshot over the document bound, are moved aside (quarantined) with one
// notice on standard error; every other fault ends start-up.
//
// Single-threaded: runs once, before the serve loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"

namespace orvex::divida {

// Only the last this-many bytes of journal.log are read: two longest lines
// always hold the newest whole line and the line feed before it.
inline constexpr std::uint64_t kJournalWindowBytes = 134217748;

inline constexpr std::string_view kSnapshotQuarantinedNotice =
    "orvex-divida: durable store recovered: snapshot quarantined, state rebuilt\n";
inline constexpr std::string_view kJournalQuarantinedNotice =
    "orvex-divida: durable store recovered: journal quarantined, state rebuilt\n";

// The newest valid record's document, nothing (no journal or an empty one),
// or CorruptStore. `windowBytes` is a parameter so tests can exercise the
// window without a 128 MiB file.
Result<std::optional<std::string>> readJournal(DurableState& state,
                                               std::uint64_t windowBytes = kJournalWindowBytes);

// The whole of recovery. A notice that cannot be written is returned as the
// write's error after the store is recovered; `noticeFailed` tells start-up
// to end with status 1 rather than report a store failure.
struct RecoveryOutcome {
  bool noticeFailed = false;
};
Result<RecoveryOutcome> recoverStore(DurableState& state);

}  // namespace orvex::divida
