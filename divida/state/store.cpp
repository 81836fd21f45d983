#include "divida/state/store.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/crc32.h"
#include "common/posix/unique_fd.h"
#include "divida/state/commit_check.h"
#include "divida/state/document.h"
#include "divida/base/ids.h"

namespace orvex::divida {
namespace {

// The state directory, one "/" and the name.
std::string joinStatePath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  const bool dirSlash = !path.empty() && path.back() == '/';
  const bool nameSlash = !name.empty() && name.front() == '/';
  if (dirSlash && nameSlash) {
    name.remove_prefix(1);
  } else if (!dirSlash && !nameSlash) {
    path.push_back('/');
  }
  path.append(name);
  return path;
}

}  // namespace

// The store's machinery, from attachStore to releaseDurableState. Only the
// functions of this file reach into it.
class Store {
 public:
  // The buffers a commit makes its document in: the whole document, or, when
  // it is written in pieces, its pieces (the last of them in `document`).
  struct CommitBuffers {
    std::string document;
    std::vector<std::string> pieces;
  };

  Store(Io& ioRef, std::string directoryPath, UniqueFd lock)
      : io(ioRef), directory(std::move(directoryPath)), writerLock(std::move(lock)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string path(std::string_view name) const { return joinStatePath(directory, name); }

  Io& io;
  const std::string directory;
  // writer.lock, locked: held for as long as the store is attached.
  UniqueFd writerLock;
  // Two sets of buffers that commits make their documents in, kept from one
  // commit to the next for their capacity: a commit uses the set the last
  // one used, unless that one's deferred snapshot is still being written
  // from it; then it uses the other.
  std::array<CommitBuffers, 2> commitBuffers;
  std::size_t lastCommitBuffers = 0;
  // The length of the last document committed or loaded: what the next
  // commit expects its own to be, before it knows.
  std::uint64_t lastDocumentBytes = 0;
  // What the threads that help write a long document (DocumentHelpers)
  // keep from one commit to the next.
  DocumentRunMemory documentRuns;
  // The journals that commits written in pieces replaced, held open so that
  // freeing their blocks is not part of any commit's wait: each later
  // commit frees a slice of them beside its own work.
  std::vector<UniqueFd> retiredFiles;
  // The last commit's snapshot when it is still being written after the
  // commit returned (a commit that defers it, so that its line is durable
  // sooner): the commit's document stays in its buffers until it is done.
  // The next commit that defers its own snapshot makes and writes its line
  // meanwhile and waits for it only before it starts its own; every other
  // store operation waits for it first. Declared last, so that it is
  // joined before the buffers it reads are freed.
  std::jthread deferredSnapshot;
};

void StoreDeleter::operator()(Store* store) const noexcept { delete store; }

namespace {

// Writes the journal line framing `body` (the document, in one part or
// several) at `offset`: the CRC header, the body and the line feed, without
// copying the document into a line. The line feed goes last, so a line cut
// short anywhere is a torn tail.
Result<void> writeJournalLineAt(Io& io, int fd, std::uint64_t offset, std::string_view header,
                                std::span<const std::string_view> body) {
  if (auto r = writeAllAt(io, fd, header, offset); !r) return r;
  std::uint64_t at = offset + header.size();
  for (const std::string_view part : body) {
    if (auto r = writeAllAt(io, fd, part, at); !r) return r;
    at += part.size();
  }
  return writeAllAt(io, fd, "\n", at);
}

// Gives a store file kStoreFileMode unless it has it (a change of mode
// waits its turn in the file system's journal, which a commit's writes are
// busy with); returns the file's size.
Result<std::uint64_t> narrowMode(Io& io, int fd) {
  auto status = io.fileStatus(fd);
  if (!status) return fail(status.error());
  if (status->permissions != kStoreFileMode) {
    if (auto r = io.fchmod(fd, kStoreFileMode); !r) return fail(r.error());
  }
  return status->size;
}

// Creates (or truncates) `path`, narrows its mode, fills it and syncs its
// data (fdatasync: the size and blocks of a new file are part of it). The
// descriptor is returned open for the caller to rename the file first.
template <typename Fill>
Result<UniqueFd> stageFile(Io& io, const std::string& path, Fill fill) {
  auto file = io.open(path, O_WRONLY | O_CREAT | O_TRUNC, kStoreFileMode);
  if (!file) return fail(file.error());
  if (auto r = io.fchmod(file->get(), kStoreFileMode); !r) return fail(r.error());
  if (auto r = fill(file->get()); !r) return fail(r.error());
  if (auto r = io.fdatasync(file->get()); !r) return fail(r.error());
  return file;
}

// Replaces `finalName` in the state directory with a synced `tmpName`
// holding what `fill` writes.
template <typename Fill>
Result<void> replaceFile(Store& store, std::string_view tmpName, std::string_view finalName, Fill fill) {
  const std::string tmpPath = store.path(tmpName);
  const auto file = stageFile(store.io, tmpPath, fill);
  if (!file) return fail(file.error());
  return store.io.rename(tmpPath, store.path(finalName));
}

// snapshot.tmp is kept from one snapshot to the next: the snapshot written
// to it takes the name snapshot.json by exchanging the two names, so the
// old snapshot's file becomes snapshot.tmp and the next snapshot is written
// over it. Writing over blocks a file already has spares the disk
// allocating a new file's and freeing the old one's, about half of what a
// snapshot costs it. While the new document is written, the file begins
// with kUnfinishedSnapshot instead of the document's first byte (the "{"
// of its object), so that a snapshot.tmp cut short never reads as a
// document, whatever is left of the old one past the new bytes.
constexpr std::string_view kUnfinishedSnapshot = "~";

// What a snapshot's fill wrote: every byte of the document but its first,
// which the stage writes last.
struct SnapshotBody {
  std::uint64_t bytes = 0;
  char first = 0;
};

// Writes the document made of `parts` to `fd` from its second byte on.
Result<SnapshotBody> writeSnapshotBody(Io& io, int fd, std::span<const std::string_view> parts) {
  SnapshotBody body;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    std::uint64_t at = body.bytes;
    if (body.bytes == 0) {
      body.first = part.front();
      part.remove_prefix(1);
      at = 1;
    }
    if (auto r = writeAllAt(io, fd, part, at); !r) return fail(r.error());
    body.bytes = at + part.size();
  }
  return body;
}

// Writes a snapshot over snapshot.tmp (making it when there is none):
// marked unfinished, filled, cut to the document's length, its first byte
// put in and its data synced. The descriptor is left in `file`.
template <typename Fill>
Result<void> stageSnapshot(Io& io, const std::string& path, UniqueFd& file, Fill fill) {
  auto fd = io.open(path, O_WRONLY | O_CREAT, kStoreFileMode);
  if (!fd) return fail(fd.error());
  file = std::move(*fd);
  // What is written goes from the start, so past the document only the
  // old one's tail can be left.
  const auto oldSize = narrowMode(io, file.get());
  if (!oldSize) return fail(oldSize.error());
  if (auto r = writeAllAt(io, file.get(), kUnfinishedSnapshot, 0); !r) return r;
  const Result<SnapshotBody> body = fill(file.get());
  if (!body) return fail(body.error());
  if (std::max<std::uint64_t>(*oldSize, kUnfinishedSnapshot.size()) > body->bytes) {
    if (auto r = io.truncate(file.get(), body->bytes); !r) return r;
  }
  if (body->bytes > 0) {
    if (auto r = writeAllAt(io, file.get(), std::string_view(&body->first, 1), 0); !r) return r;
  }
  return io.fdatasync(file.get());
}

// Puts the staged snapshot.tmp in place of snapshot.json, the old one
// taking its name; renamed when there is nothing to exchange with.
Result<void> placeSnapshot(Io& io, const std::string& tmpPath, const std::string& finalPath) {
  if (io.exchange(tmpPath, finalPath)) return {};
  return io.rename(tmpPath, finalPath);
}

template <typename Fill>
Result<void> replaceSnapshotAt(Io& io, const std::string& tmpPath, const std::string& finalPath, Fill fill) {
  UniqueFd file;
  if (auto r = stageSnapshot(io, tmpPath, file, fill); !r) return r;
  return placeSnapshot(io, tmpPath, finalPath);
}

std::atomic<std::uint64_t> compactionBytes{kJournalCompactionBytes};
std::atomic<std::size_t> pieceBytesSetting{kCommitPieceBytes};

// Whether a line of `lineBytes` goes to a fresh journal instead of after
// the `journalBytes` that journal.log holds.
bool startsFreshJournal(std::uint64_t journalBytes, std::uint64_t lineBytes) {
  return journalBytes > 0 && journalBytes + lineBytes > compactionBytes.load(std::memory_order_relaxed);
}

// A journal line as writeJournal places it.
class JournalLine {
 public:
  JournalLine() = default;
  JournalLine(const JournalLine&) = delete;
  JournalLine& operator=(const JournalLine&) = delete;
  virtual ~JournalLine() = default;
  // The line's length; for a line still being made, what it is expected to be.
  virtual std::uint64_t expectedBytes() const = 0;
  // Writes the line at `offset` of `fd`: the one line of a fresh journal
  // when `fresh`, else an append after the `journalBytes` of journal.log.
  virtual Result<void> writeAt(Io& io, int fd, std::uint64_t offset, std::uint64_t journalBytes, bool fresh) = 0;
};

// A line whose document is all there.
class WholeLine final : public JournalLine {
 public:
  WholeLine(std::uint32_t crc, std::span<const std::string_view> body) : header_(journalLineHeader(crc)), body_(body) {
    for (const std::string_view part : body_) documentBytes_ += part.size();
  }
  std::uint64_t expectedBytes() const override { return header_.size() + documentBytes_ + 1; }
  Result<void> writeAt(Io& io, int fd, std::uint64_t offset, std::uint64_t, bool) override {
    return writeJournalLineAt(io, fd, offset, header_, body_);
  }

 private:
  std::string header_;
  std::span<const std::string_view> body_;
  std::uint64_t documentBytes_ = 0;
};

// Makes the commit's line durable in journal.log: appended at its end and
// synced, or, when the append would leave the journal above the compaction
// size, as the one line of a fresh journal renamed over it. Either way the
// journal ends up as compaction would leave it, without writing the
// document a third time. Creating or replacing the journal syncs the
// directory, so its entry is as durable as the line in it. A replaced
// journal is left open in `replaced`: its blocks are freed when that last
// descriptor closes, which the caller can do beside other work.
Result<void> writeJournal(Store& store, JournalLine& line, UniqueFd& replaced) {
  Io& io = store.io;
  const std::string path = store.path(kJournalFile);
  bool created = false;
  auto fd = io.open(path, O_RDWR, kStoreFileMode);
  if (!fd && fd.error() == Error::FileNotFound) {
    fd = io.open(path, O_RDWR | O_CREAT, kStoreFileMode);
    created = true;
  }
  if (!fd) return fail(fd.error());
  UniqueFd file = std::move(*fd);
  if (auto r = narrowMode(io, file.get()); !r) return fail(r.error());
  auto size = io.fileSize(file.get());
  if (!size) return fail(size.error());
  if (startsFreshJournal(*size, line.expectedBytes())) {
    auto fresh = replaceFile(store, kJournalTmpFile, kJournalFile,
                             [&](int tmp) { return line.writeAt(io, tmp, 0, *size, true); });
    if (!fresh) return fresh;
    // Only a journal that no longer has a name is handed on.
    replaced = std::move(file);
    return io.syncDirectory(store.directory);
  }
  if (auto r = line.writeAt(io, file.get(), *size, *size, false); !r) return r;
  if (auto r = io.fdatasync(file.get()); !r) return r;
  file.reset();
  if (created) {
    if (auto r = io.syncDirectory(store.directory); !r) return r;
  }
  return {};
}

// The pieces of a document as the committing thread makes them, for the
// threads that write them out. A published piece never changes and never
// moves (the list's room is reserved before the first), so the writers
// read it without the lock.
class PieceStream {
 public:
  explicit PieceStream(std::vector<std::string>& pieces) : pieces_(pieces) {}

  // Reserves room for every piece a document within the bound can have.
  void reserve(std::size_t pieceBytes) { pieces_.reserve(kMaxDocumentBytes / pieceBytes + 2); }

  // Makes the bytes of `out` the next piece; `out` is left empty, with the
  // buffer of an earlier commit's piece. False when there is no room left.
  bool publish(std::string& out) {
    const std::lock_guard lock(mutex_);
    if (count_ == pieces_.size()) {
      if (pieces_.size() == pieces_.capacity()) return false;
      pieces_.emplace_back();
    }
    std::string& piece = pieces_[count_];
    piece.clear();
    piece.swap(out);
    ++count_;
    ready_.notify_all();
    return true;
  }

  // No more pieces; `whole` when they make the whole document.
  void close(bool whole) {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    whole_ = whole;
    ready_.notify_all();
  }

  // The piece at `index`, waiting for it; nullopt once the stream closed
  // without it.
  std::optional<std::string_view> wait(std::size_t index) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return index < count_ || closed_; });
    if (index < count_) return std::string_view(pieces_[index]);
    return std::nullopt;
  }

  // Whether the stream closed with the whole document.
  bool whole() {
    const std::lock_guard lock(mutex_);
    return closed_ && whole_;
  }

  // Every piece, once the stream is closed.
  std::vector<std::string_view> all() {
    const std::lock_guard lock(mutex_);
    return {pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(count_)};
  }

  // The journal could not take the line: making more pieces is useless.
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::string>& pieces_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool whole_ = false;
  std::atomic<bool> cancelled_{false};
};

// Writes the pieces of `stream` from offset `at` of `fd` as they come and
// returns where they end; Canceled when the stream closed without the
// whole document. `each` sees every piece first, and returns true to have
// the piece's first byte left out (its place is kept). Every kInterimSyncPieces
// pieces the file is synced: the disk then writes while the rest is made,
// and the last sync finds only the last stretch to write (a disk behind a
// cache of its own takes about as long to empty it as what it holds). An
// interim sync that fails fails the writing: the pages it could not write
// may be gone.
constexpr std::size_t kInterimSyncPieces = 8;

template <typename Each>
Result<std::uint64_t> writePieces(Io& io, int fd, std::uint64_t at, PieceStream& stream, Each each) {
  for (std::size_t i = 0;; ++i) {
    const auto piece = stream.wait(i);
    if (!piece) break;
    std::string_view bytes = *piece;
    if (each(bytes)) {
      bytes.remove_prefix(1);
      ++at;
    }
    if (auto r = writeAllAt(io, fd, bytes, at); !r) return fail(r.error());
    at += bytes.size();
    if ((i + 1) % kInterimSyncPieces == 0) {
      if (auto r = io.fdatasync(fd); !r) return fail(r.error());
    }
  }
  if (!stream.whole()) return fail(Error::Canceled);
  return at;
}

// A line whose document comes piece by piece from a stream, each written
// as it comes, the CRC computed along. Until the document is whole, the
// header's place holds "ffffffff" and the TAB: a line cut short is still
// the start of a line, and a cut right after it is not taken for a line of
// an empty document (whose CRC is 0). The real header goes in next, the
// line feed last.
//
// Whether the line goes to a fresh journal is chosen before its length is
// known, from the length of the last document. When the whole line would
// have chosen the other way, it is left unfinished (a torn tail, or a
// journal.tmp never renamed) and reported as mispredicted, for the caller
// to write it again the right way.
class StreamedLine final : public JournalLine {
 public:
  StreamedLine(PieceStream& stream, std::uint64_t expectedDocumentBytes)
      : stream_(stream), expectedDocumentBytes_(expectedDocumentBytes) {}
  std::uint64_t expectedBytes() const override { return kJournalLineHeaderBytes + expectedDocumentBytes_ + 1; }
  Result<void> writeAt(Io& io, int fd, std::uint64_t offset, std::uint64_t journalBytes, bool fresh) override {
    static constexpr std::string_view kPlaceholder = "ffffffff\t";
    static_assert(kPlaceholder.size() == kJournalLineHeaderBytes);
    if (auto r = writeAllAt(io, fd, kPlaceholder, offset); !r) return r;
    std::uint32_t crc = 0;
    auto end = writePieces(io, fd, offset + kPlaceholder.size(), stream_, [&](std::string_view piece) {
      crc = crc32(piece, crc);
      return false;
    });
    if (!end) return fail(end.error());
    crc_ = crc;
    if (startsFreshJournal(journalBytes, *end + 1 - offset) != fresh) {
      mispredicted_ = true;
      return fail(Error::Canceled);
    }
    if (auto r = writeAllAt(io, fd, journalLineHeader(crc), offset); !r) return r;
    return writeAllAt(io, fd, "\n", *end);
  }
  bool mispredicted() const { return mispredicted_; }
  std::uint32_t crc() const { return crc_; }

 private:
  PieceStream& stream_;
  std::uint64_t expectedDocumentBytes_;
  std::uint32_t crc_ = 0;
  bool mispredicted_ = false;
};

// Below this size a document's snapshot is staged after the journal line,
// on the committing thread: its write and sync take less than starting a
// thread and waking it on a busy machine.
constexpr std::size_t kConcurrentSnapshotBytes = 65536;

// snapshot.tmp written and synced on a thread of its own while the journal
// line is written and synced, so the two waits for the disk overlap. Only
// the rename waits for the journal: snapshot.json is never newer than the
// journal's newest durable line.
class SnapshotStager {
 public:
  using Fill = std::function<Result<SnapshotBody>(int fd)>;

  SnapshotStager(Io& io, std::string path, Fill fill, bool concurrent)
      : io_(io), path_(std::move(path)), fill_(std::move(fill)) {
    if (!concurrent) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to spare: the snapshot is staged after the journal.
    }
  }
  SnapshotStager(const SnapshotStager&) = delete;
  SnapshotStager& operator=(const SnapshotStager&) = delete;
  ~SnapshotStager() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the staged snapshot (staging it now when no thread ran) and
  // renames it over `finalPath`; a failure leaves snapshot.json as it was.
  Result<void> finish(const std::string& finalPath) {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      run();
    }
    if (!staged_) return staged_;
    return placeSnapshot(io_, path_, finalPath);
  }

 private:
  void run() {
    try {
      staged_ = stageSnapshot(io_, path_, file_, fill_);
    } catch (const std::bad_alloc&) {
      staged_ = fail(Error::OutOfMemory);
    }
  }

  Io& io_;
  std::string path_;
  Fill fill_;
  UniqueFd file_;
  Result<void> staged_;
  std::thread thread_;
};

// A commit whose document is longer than a piece: from the first piece on,
// one thread appends the journal line and another writes snapshot.tmp,
// each taking the pieces as the committing thread makes them, so that the
// files are written (and the disk busy) while the rest of the document is
// made. A document within one piece is never handed over: it goes the
// plain way, without the threads.
class StreamedCommit final : public DocumentPieces {
 public:
  // The journal thread leaves a replaced journal in `replaced` (see
  // writeJournal), which the caller reads once finish returned.
  // With `snapshotAlong`, snapshot.tmp is written beside the line from the
  // first piece on; else not at all (the caller defers it).
  StreamedCommit(Store& store, std::vector<std::string>& pieces, std::size_t pieceBytes, UniqueFd& replaced,
                 bool snapshotAlong)
      : DocumentPieces(pieceBytes),
        store_(store),
        replaced_(replaced),
        stream_(pieces),
        line_(stream_, store.lastDocumentBytes),
        snapshotAlong_(snapshotAlong) {}
  ~StreamedCommit() override { abandon(); }

  bool started() const { return started_; }
  std::uint64_t documentBytes() const { return documentBytes_; }
  // The snapshot written beside the line; null when it was not.
  SnapshotStager* snapshot() { return snapshot_ ? &*snapshot_ : nullptr; }
  // Every piece of the document, once finish succeeded.
  std::vector<std::string_view> pieces() { return stream_.all(); }

  bool take(std::string& out) override {
    if (passive_) return true;
    if (!started_ && !start()) {
      passive_ = true;  // no thread to spare: the document is made whole first
      return true;
    }
    if (stream_.cancelled()) return false;
    return publish(out);
  }

  // After the writer returned `complete`, with `rest` the document's last
  // bytes: hands them over and waits for the journal line. A line that went
  // the wrong way between append and fresh journal is written again, now
  // that its length is known.
  Result<void> finish(bool complete, std::string& rest) {
    if (complete && publish(rest)) stream_.close(true);
    abandon();
    if (error_) return fail(*error_);
    if (!line_.mispredicted()) return journal_;
    const std::vector<std::string_view> body = stream_.all();
    WholeLine line(line_.crc(), body);
    return writeJournal(store_, line, replaced_);
  }

  // Closes the stream short of the whole document (when it is not closed
  // yet) and waits for the journal thread.
  void abandon() {
    stream_.close(false);
    if (journalThread_.joinable()) journalThread_.join();
  }

 private:
  bool start() {
    stream_.reserve(pieceBytes());
    try {
      journalThread_ = std::thread([this] {
        try {
          journal_ = writeJournal(store_, line_, replaced_);
        } catch (const std::bad_alloc&) {
          journal_ = fail(Error::OutOfMemory);
        }
        if (!journal_) stream_.cancel();
      });
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
    if (!snapshotAlong_) return true;
    Io& io = store_.io;
    snapshot_.emplace(io, store_.path(kSnapshotTmpFile), [this, &io](int fd) -> Result<SnapshotBody> {
      SnapshotBody body;
      auto end = writePieces(io, fd, 0, stream_, [&](std::string_view piece) {
        if (body.bytes > 0) return false;
        body.first = piece.front();
        body.bytes = 1;
        return true;
      });
      if (!end) return fail(end.error());
      body.bytes = *end;
      return body;
    }, true);
    return true;
  }

  bool publish(std::string& out) {
    if (out.empty()) return true;
    documentBytes_ += out.size();
    if (documentBytes_ > kMaxDocumentBytes || !stream_.publish(out)) {
      error_ = Error::StoreFull;
      return false;
    }
    if (out.capacity() < 2 * pieceBytes()) out.reserve(2 * pieceBytes());
    return true;
  }

  Store& store_;
  UniqueFd& replaced_;
  PieceStream stream_;
  StreamedLine line_;
  std::optional<SnapshotStager> snapshot_;
  std::thread journalThread_;
  Result<void> journal_;
  std::optional<Error> error_;
  std::uint64_t documentBytes_ = 0;
  bool started_ = false;
  bool passive_ = false;
  bool snapshotAlong_ = true;
};

// A document expected to be longer than a piece has the records of its long
// lists written by helper threads while the committing thread puts it
// together, in runs of an eighth of a piece: serialising is the one part of
// a commit no disk overlaps, and what the next piece waits for. Every
// commit measures its document for the next.
DocumentHelpers documentHelpers(Store& store) {
  const std::size_t pieceBytes = pieceBytesSetting.load(std::memory_order_relaxed);
  return DocumentHelpers{.helped = store.lastDocumentBytes >= pieceBytes,
                         .runBytes = std::max<std::size_t>(pieceBytes / 8, 1),
                         .memory = &store.documentRuns};
}

// Keeps `file` open until the next commit (or releaseDurableState); closed
// now when there is no room to keep it.
void retire(Store& store, UniqueFd file) {
  try {
    store.retiredFiles.push_back(std::move(file));
  } catch (const std::bad_alloc&) {
  }
}

// A replaced journal's blocks are freed this many pieces' worth at a time
// (8 MiB), or one document's worth if more.
constexpr std::uint64_t kRetiredSlicePieces = 16;
// Replaced journals kept for freeing slice by slice; any older one is
// closed whole.
constexpr std::size_t kMaxRetiredFiles = 2;

// Frees the blocks of the journals that earlier commits replaced while a
// commit is made: each commit cuts one slice off the end of each and syncs
// the cut at once. Closing a whole 32 MiB journal instead freed its blocks in the
// transaction of the next line's sync, which then waited for all of them
// to be released (and, on a disk mounted with online discard, trimmed):
// about three times an append. A slice of a document's size is freed
// while the next document is made, so a journal is gone before the next
// compaction replaces another. A descriptor whose file still has a name
// is only closed, never cut. Whatever is left at the end goes back to the
// state for the next commit.
class RetiredFiles {
 public:
  explicit RetiredFiles(Store& store)
      : store_(store),
        slice_(std::max(kRetiredSlicePieces * pieceBytesSetting.load(std::memory_order_relaxed),
                        store.lastDocumentBytes)) {
    files_.swap(store.retiredFiles);
    if (files_.empty()) return;
    try {
      thread_ = std::thread([this] { freeSlices(); });
    } catch (const std::system_error&) {
      files_.clear();
    }
  }
  RetiredFiles(const RetiredFiles&) = delete;
  RetiredFiles& operator=(const RetiredFiles&) = delete;
  ~RetiredFiles() {
    if (thread_.joinable()) thread_.join();
    for (UniqueFd& file : files_) {
      if (store_.retiredFiles.size() < kMaxRetiredFiles) retire(store_, std::move(file));
    }
  }

 private:
  void freeSlices() {
    Io& io = store_.io;
    std::size_t kept = 0;
    for (UniqueFd& file : files_) {
      auto status = io.fileStatus(file.get());
      if (status && status->linkCount == 0 && status->size > 0) {
        const std::uint64_t rest = status->size > slice_ ? status->size - slice_ : 0;
        if (io.truncate(file.get(), rest) && io.fdatasync(file.get()) && rest > 0) {
          files_[kept++] = std::move(file);
          continue;
        }
      }
      file.reset();
    }
    files_.resize(kept);
  }

  Store& store_;
  std::uint64_t slice_;
  std::vector<UniqueFd> files_;
  std::thread thread_;
};

// The snapshot of a commit that deferred it, once the line is durable:
// `pieces` (the committed document, which stays where the commit left it
// until the snapshot is finished) written to snapshot.tmp, synced and
// renamed over snapshot.json, on a thread of its own. The line is the
// commit: a stale snapshot is only a slower start, so nothing here can fail
// the commit, and when no thread can be started the snapshot stays as it
// was (the next commit writes a whole one again).
void deferSnapshot(Store& store, std::string tmpPath, std::string finalPath,
                   std::vector<std::string_view> pieces) {
  auto write = [&io = store.io, tmpPath = std::move(tmpPath), finalPath = std::move(finalPath),
                pieces = std::move(pieces)] {
    (void)replaceSnapshotAt(io, tmpPath, finalPath, [&](int fd) { return writeSnapshotBody(io, fd, pieces); });
  };
  try {
    store.deferredSnapshot = std::jthread(std::move(write));
  } catch (const std::system_error&) {
  }
}

}  // namespace

std::string statePath(const DurableState& state, std::string_view name) {
  return joinStatePath(state.store ? std::string_view(state.store->directory) : std::string_view(), name);
}

Result<void> attachStore(DurableState& state, std::string directory) {
  releaseDurableState(state);
  Io& io = *state.io;
  if (auto r = io.chmod(directory, kStoreDirectoryMode); !r) return r;
  auto lock = io.open(joinStatePath(directory, kWriterLockFile), O_RDWR | O_CREAT, kStoreFileMode);
  if (!lock) return fail(lock.error());
  if (auto r = io.lockExclusive(lock->get()); !r) return r;
  if (auto r = io.fchmod(lock->get(), kStoreFileMode); !r) return r;
  try {
    state.store.reset(new Store(io, std::move(directory), std::move(*lock)));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

std::uint64_t expectedDocumentBytes(const DurableState& state) {
  return state.store ? state.store->lastDocumentBytes : 0;
}

void expectDocumentBytes(DurableState& state, std::uint64_t bytes) {
  if (state.store) state.store->lastDocumentBytes = bytes;
}

std::string journalLineHeader(std::uint32_t crc) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string header(kJournalLineHeaderBytes, '\t');
  for (std::size_t i = 0; i < 8; ++i) header[i] = kHex[(crc >> (28 - 4 * i)) & 0xF];
  return header;
}

std::string formatJournalLine(std::uint32_t crc, std::string_view document) {
  std::string line = journalLineHeader(crc);
  line.reserve(document.size() + kJournalLineHeaderBytes + 1);
  line.append(document);
  line.push_back('\n');
  return line;
}

void finishDeferredSnapshot(DurableState& state) {
  if (state.store && state.store->deferredSnapshot.joinable()) state.store->deferredSnapshot.join();
}

Result<void> commitState(DurableState& state, SnapshotTiming timing) {
  const bool deferred = timing == SnapshotTiming::Deferred;
  // A commit that defers its snapshot may make and write its line while
  // the last one's is still written (from the other buffers); any other
  // commit writes snapshot.tmp itself, so it waits for that first.
  if (!deferred) finishDeferredSnapshot(state);
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  if (state.snapshotVersion == std::numeric_limits<std::uint64_t>::max()) return fail(Error::StoreFull);
  const std::uint64_t version = state.snapshotVersion + 1;
#ifdef ORVEX_COMMIT_CHECK
  checkCommitLoads(state, version);
#endif
  if (!state.store) {
    state.snapshotVersion = version;
    return {};
  }
  Store& store = *state.store;

  // The journals earlier commits replaced are freed a slice further while
  // this one is made; joined on every way out.
  const RetiredFiles retired(store);

  // The buffers keep their capacity from one commit to the next: growing a
  // fresh string by doubling would copy and fault in the document again.
  const std::size_t bufferSet = store.lastCommitBuffers ^ (store.deferredSnapshot.joinable() ? 1 : 0);
  Store::CommitBuffers& buffers = store.commitBuffers[bufferSet];
  std::string& document = buffers.document;
  document.clear();

  // The journal line is the commit; a stale snapshot is only a slower
  // start, so a failure to replace it does not fail the commit.
  UniqueFd replacedJournal;
  StreamedCommit streamed(store, buffers.pieces, pieceBytesSetting.load(std::memory_order_relaxed), replacedJournal,
                          !deferred);
  std::optional<SnapshotStager> wholeSnapshot;
  Result<void> appended;
  try {
    const bool complete = writeStateDocument(state, version, document, streamed, documentHelpers(store));
    if (streamed.started()) {
      appended = streamed.finish(complete, document);
    } else if (document.size() > kMaxDocumentBytes) {
      appended = fail(Error::StoreFull);
    } else {
      // A deferred snapshot of a small document is still written here,
      // after the line: a thread would cost more than the write.
      if (!deferred || document.size() < kConcurrentSnapshotBytes) {
        wholeSnapshot.emplace(
            store.io, store.path(kSnapshotTmpFile),
            [&](int fd) {
              const std::string_view parts[] = {document};
              return writeSnapshotBody(store.io, fd, parts);
            },
            !deferred && document.size() >= kConcurrentSnapshotBytes);
      }
      const std::string_view body[] = {document};
      WholeLine line(crc32(document), body);
      appended = writeJournal(store, line, replacedJournal);
    }
  } catch (const std::bad_alloc&) {
    appended = fail(Error::OutOfMemory);
  }
  if (!appended) {
    streamed.abandon();
    wholeSnapshot.reset();  // staged, never renamed
    state.durabilityLost = true;
    return appended;
  }
  state.snapshotVersion = version;
  store.lastDocumentBytes = streamed.started() ? streamed.documentBytes() : document.size();
  store.lastCommitBuffers = bufferSet;
  // The last commit's snapshot, if still being written, goes first.
  finishDeferredSnapshot(state);
  SnapshotStager* snapshot = wholeSnapshot ? &*wholeSnapshot : streamed.snapshot();
  std::string snapshotPath;
  std::string deferredTmpPath;
  std::vector<std::string_view> deferredPieces;
  try {
    snapshotPath = store.path(kSnapshotFile);
    if (snapshot == nullptr) {
      deferredTmpPath = store.path(kSnapshotTmpFile);
      deferredPieces = streamed.started() ? streamed.pieces() : std::vector<std::string_view>{document};
    }
  } catch (const std::bad_alloc&) {
    return {};  // the snapshot stays as it was (a staged one stays snapshot.tmp)
  }
  if (snapshot == nullptr) {
    // Deferred: the files this commit replaced are closed by the next one.
    if (replacedJournal.valid()) retire(store, std::move(replacedJournal));
    deferSnapshot(store, std::move(deferredTmpPath), std::move(snapshotPath), std::move(deferredPieces));
    return {};
  }
  if (streamed.started()) {
    // A large document's replaced journal is closed (its blocks freed) by
    // the next commit, beside its work.
    if (replacedJournal.valid()) retire(store, std::move(replacedJournal));
    (void)snapshot->finish(snapshotPath);
    return {};
  }
  // The replaced journal's blocks are freed while the snapshot is put in
  // place.
  std::thread closer;
  if (replacedJournal.valid()) {
    try {
      closer = std::thread([&] { replacedJournal.reset(); });
    } catch (const std::system_error&) {
    }
  }
  (void)snapshot->finish(snapshotPath);
  if (closer.joinable()) closer.join();
  return {};
}

Result<void> writeSnapshot(DurableState& state, std::string_view document) {
  if (!state.store) return fail(Error::DurabilityUnavailable);
  finishDeferredSnapshot(state);
  Store& store = *state.store;
  // Staged as every snapshot is, so that one cut short is marked
  // unfinished; renamed rather than exchanged, so that no snapshot.tmp is
  // left beside it.
  const std::string_view parts[] = {document};
  const std::string tmpPath = store.path(kSnapshotTmpFile);
  UniqueFd file;
  auto staged = stageSnapshot(store.io, tmpPath, file, [&](int fd) { return writeSnapshotBody(store.io, fd, parts); });
  if (!staged) return staged;
  return store.io.rename(tmpPath, store.path(kSnapshotFile));
}

Result<void> rewriteJournal(DurableState& state, std::string_view document) {
  if (!state.store) return fail(Error::DurabilityUnavailable);
  finishDeferredSnapshot(state);
  Store& store = *state.store;
  const std::string header = journalLineHeader(crc32(document));
  const std::string_view body[] = {document};
  auto written = replaceFile(store, kJournalTmpFile, kJournalFile, [&](int fd) {
    return writeJournalLineAt(store.io, fd, 0, header, body);
  });
  if (!written) return written;
  return store.io.syncDirectory(store.directory);
}

void setJournalCompactionBytes(std::uint64_t bytes) { compactionBytes.store(bytes, std::memory_order_relaxed); }

void setCommitPieceBytes(std::size_t bytes) {
  pieceBytesSetting.store(std::max(bytes, kMinCommitPieceBytes), std::memory_order_relaxed);
}

Result<void> resetState(DurableState& state) {
  std::string epoch;
  try {
    epoch = newUuidV4(*state.io);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  state.streamEpoch = std::move(epoch);
  std::vector<Event>().swap(state.events);
  state.nextEventSequence = 1;
  state.eventStreamResetPending = false;
  return {};
}

Result<void> quarantineStoreFile(DurableState& state, std::string_view name) {
  finishDeferredSnapshot(state);
  const std::string from = statePath(state, name);
  std::string to = from;
  to.append(".corrupt-");
  to.append(newUuidV4(*state.io));
  auto r = state.io->rename(from, to);
  if (!r && r.error() == Error::FileNotFound) return {};
  return r;
}

void releaseDurableState(DurableState& state) {
  // The store's deferred snapshot is joined first, then every descriptor
  // closed, writer.lock last.
  state.store.reset();
}

}  // namespace orvex::divida
