// The store: the state directory with its writer lock, journal and snapshot.
//
// Every change of the state ends in commitState, which writes the whole
// state as one document (document.h) and appends it as one CRC-framed line
// to journal.log, synced: that line is the commit. Side by side with the
// journal, on a second thread (after it, for a document under 64 KiB), it
// writes and syncs snapshot.tmp, which takes the place of snapshot.json once
// the line is durable, so the snapshot is never newer than the journal (a
// commit may instead defer the snapshot until its line is durable and
// return before it is written: SnapshotTiming). The two names are
// exchanged, so snapshot.tmp then holds the snapshot replaced, and the
// next snapshot is written over it in place: its first byte is "~" until
// it is whole (recovery never reads snapshot.tmp). A
// commit whose append would leave the journal above 32 MiB writes its line
// to a fresh journal instead (journal.tmp, synced, renamed over
// journal.log, directory synced): the compacted journal, without writing
// the document a third time. The first failed journal write latches
// durabilityLost; every later commit fails with DurabilityUnavailable.
//
// A document longer than one piece (kCommitPieceBytes) is not made whole
// before it is written: from its first piece on, one thread appends the
// line and another writes snapshot.tmp, piece by piece, while the rest is
// made. The line's header then holds "ffffffff" and the TAB until the
// document is whole and its CRC known; the header goes in after the
// document, the line feed last, so a line cut short anywhere is still a
// torn tail. Whether it goes to a fresh journal is chosen from the last
// document's length; when the line's own length would have chosen the
// other way, it is left unfinished and written again the other way.
//
// Journal line: 8 lowercase hex digits of the CRC-32 of the document, TAB,
// the document, LF.
//
// Everything the store keeps between commits (the directory, the writer
// lock, buffers, helper threads, replaced journals, a deferred snapshot) is
// one Store object that the attached state owns and only these functions
// reach; every descriptor in it is owned and closed with it.
//
// Not thread-safe: callers hold the state lock (or are single-threaded
// start-up). The writer lock keeps other processes out of the directory,
// which is what makes the fixed temporary names and positional appends safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "divida/state/document_bounds.h"
#include "divida/state/durable_state.h"
#include "divida/base/error.h"

namespace orvex::divida {

inline constexpr std::size_t kJournalLineHeaderBytes = 9;  // 8 hex digits and a TAB
inline constexpr std::uint64_t kMaxJournalLineBytes = kMaxDocumentBytes + kJournalLineHeaderBytes + 1;
inline constexpr std::uint64_t kJournalCompactionBytes = 33554432;  // 32 MiB
// A document longer than this is handed to the file writers in pieces of
// about this size (whole records), each written while the next is made.
inline constexpr std::size_t kCommitPieceBytes = 524288;  // 512 KiB
inline constexpr std::size_t kMinCommitPieceBytes = 4096;
inline constexpr mode_t kStoreFileMode = 0600;
inline constexpr mode_t kStoreDirectoryMode = 0700;

inline constexpr std::string_view kWriterLockFile = "writer.lock";
inline constexpr std::string_view kJournalFile = "journal.log";
inline constexpr std::string_view kJournalTmpFile = "journal.tmp";
inline constexpr std::string_view kSnapshotFile = "snapshot.json";
inline constexpr std::string_view kSnapshotTmpFile = "snapshot.tmp";

// The attached store's directory, one "/" and the name.
std::string statePath(const DurableState& state, std::string_view name);

// Narrows `directory` (absolute) to 0700, takes writer.lock (WouldBlock
// when another process holds it) and attaches the store there to the
// state, releasing any store attached before. On failure nothing is
// attached and nothing is left open. The lock is held until
// releaseDurableState (or the state's end).
Result<void> attachStore(DurableState& state, std::string directory);

// The length the next commit expects its document to have (the last one
// committed or loaded), from which it chooses how to write it; 0 without
// a store. Recovery sets it from the document it loaded.
std::uint64_t expectedDocumentBytes(const DurableState& state);
void expectDocumentBytes(DurableState& state, std::uint64_t bytes);

// When a commit's snapshot is written. WithCommit: beside the journal
// line, renamed before the commit returns. Deferred: once the line is
// durable, the commit returns and the snapshot is written and put in place
// on a thread of its own, without taking the disk from the line (a
// document under 64 KiB is still written before the commit returns). The
// next store operation waits for it first, except a commit that defers
// its own: that one makes and writes its line meanwhile, from a second set
// of buffers, and waits only before its own snapshot. The snapshot is
// never newer than the journal either way.
enum class SnapshotTiming { WithCommit, Deferred };

Result<void> commitState(DurableState& state, SnapshotTiming timing = SnapshotTiming::WithCommit);

// Waits for a deferred snapshot still being written, if any. Every store
// operation does this (see SnapshotTiming); so must whoever reads the
// store's files.
void finishDeferredSnapshot(DurableState& state);

Result<void> writeSnapshot(DurableState& state, std::string_view document);
// Replaces journal.log with one line holding `document`, then syncs the
// directory so later appends cannot vanish with an unsynced rename.
Result<void> rewriteJournal(DurableState& state, std::string_view document);
// Lowers (or restores) the journal size above which commits start a fresh
// journal, for tests that cannot write 32 MiB; process-wide.
void setJournalCompactionBytes(std::uint64_t bytes);
// Sets (or restores) the piece size of documents written in pieces, at
// least kMinCommitPieceBytes, for tests that write small documents that
// way; process-wide.
void setCommitPieceBytes(std::size_t bytes);
std::string formatJournalLine(std::uint32_t crc, std::string_view document);
// The 8 lowercase hex digits of `crc` and the TAB that open a journal line.
std::string journalLineHeader(std::uint32_t crc);

// Starts a new, empty event stream with a fresh random epoch; writes nothing.
Result<void> resetState(DurableState& state);

// Renames `name` to name + ".corrupt-" + a random id; a missing file is success.
Result<void> quarantineStoreFile(DurableState& state, std::string_view name);

// Waits for a deferred snapshot, closes every descriptor of the store and
// writer.lock last (releasing it) and detaches the store: later commits
// only count versions in memory. Writes nothing; cannot fail.
void releaseDurableState(DurableState& state);

}  // namespace orvex::divida
