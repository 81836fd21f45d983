#include "divida/state/store.h"

#include <fcntl.h>

#include <atomic>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/crc32.h"
#include "divida/state/document.h"
#include "divida/base/ids.h"

namespace orvex::divida {
namespace {

// Closes a descriptor on every path out of a scope.
class FileGuard {
 public:
  FileGuard(Io& io, int fd) : io_(io), fd_(fd) {}
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard() { close(); }
  void close() {
    if (fd_ >= 0) io_.close(fd_);
    fd_ = -1;
  }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }
  int fd() const { return fd_; }

 private:
  Io& io_;
  int fd_;
};

// Writes the journal line framing `document` at `offset`: the CRC header,
// the document and the line feed, without copying the document into a line.
// The line feed goes last, so a line cut short anywhere is a torn tail.
Result<void> writeJournalLineAt(Io& io, int fd, std::uint64_t offset, std::string_view header,
                                std::string_view document) {
  if (auto r = writeAllAt(io, fd, header, offset); !r) return r;
  if (auto r = writeAllAt(io, fd, document, offset + header.size()); !r) return r;
  return writeAllAt(io, fd, "\n", offset + header.size() + document.size());
}

// Creates (or truncates) `path`, narrows its mode, fills it and syncs its
// data (fdatasync: the size and blocks of a new file are part of it). The
// descriptor is left in `file` for the caller to rename and close.
template <typename Fill>
Result<void> stageFile(Io& io, const std::string& path, FileGuard& file, Fill fill) {
  auto fd = io.open(path, O_WRONLY | O_CREAT | O_TRUNC, kStoreFileMode);
  if (!fd) return fail(fd.error());
  file.reset(*fd);
  if (auto r = io.fchmod(file.fd(), kStoreFileMode); !r) return r;
  if (auto r = fill(file.fd()); !r) return r;
  return io.fdatasync(file.fd());
}

// Replaces `finalName` with a synced `tmpName` holding what `fill` writes.
template <typename Fill>
Result<void> replaceFile(DurableState& state, std::string_view tmpName, std::string_view finalName, Fill fill) {
  Io& io = *state.io;
  const std::string tmpPath = statePath(state, tmpName);
  FileGuard file(io, -1);
  if (auto r = stageFile(io, tmpPath, file, fill); !r) return r;
  return io.rename(tmpPath, statePath(state, finalName));
}

std::atomic<std::uint64_t> compactionBytes{kJournalCompactionBytes};

// Makes the commit's line durable in journal.log: appended at its end and
// synced, or, when the append would leave the journal above the compaction
// size, as the one line of a fresh journal renamed over it. Either way the
// journal ends up as compaction would leave it, without writing the
// document a third time. Creating or replacing the journal syncs the
// directory, so its entry is as durable as the line in it. A replaced
// journal is left open in `replaced`: its blocks are freed when that last
// descriptor closes, which the caller can do beside other work.
Result<void> writeJournal(DurableState& state, std::string_view document, FileGuard& replaced) {
  Io& io = *state.io;
  const std::string path = statePath(state, kJournalFile);
  bool created = false;
  auto fd = io.open(path, O_RDWR, kStoreFileMode);
  if (!fd && fd.error() == Error::FileNotFound) {
    fd = io.open(path, O_RDWR | O_CREAT, kStoreFileMode);
    created = true;
  }
  if (!fd) return fail(fd.error());
  FileGuard file(io, *fd);
  if (auto r = io.fchmod(file.fd(), kStoreFileMode); !r) return r;
  auto size = io.fileSize(file.fd());
  if (!size) return fail(size.error());
  const std::string header = journalLineHeader(crc32(document));
  const std::uint64_t lineBytes = header.size() + document.size() + 1;
  if (*size > 0 && *size + lineBytes > compactionBytes.load(std::memory_order_relaxed)) {
    replaced.reset(file.release());
    auto fresh = replaceFile(state, kJournalTmpFile, kJournalFile, [&](int tmp) {
      return writeJournalLineAt(io, tmp, 0, header, document);
    });
    if (!fresh) return fresh;
    return io.syncDirectory(state.stateDirectory);
  }
  if (auto r = writeJournalLineAt(io, file.fd(), *size, header, document); !r) return r;
  if (auto r = io.fdatasync(file.fd()); !r) return r;
  file.close();
  if (created) {
    if (auto r = io.syncDirectory(state.stateDirectory); !r) return r;
  }
  return {};
}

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
  SnapshotStager(Io& io, std::string path, std::string_view document)
      : io_(io), path_(std::move(path)), document_(document), file_(io, -1) {
    if (document.size() < kConcurrentSnapshotBytes) return;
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
    return io_.rename(path_, finalPath);
  }

 private:
  void run() {
    try {
      staged_ = stageFile(io_, path_, file_, [&](int fd) { return writeAllAt(io_, fd, document_, 0); });
    } catch (const std::bad_alloc&) {
      staged_ = fail(Error::OutOfMemory);
    }
  }

  Io& io_;
  std::string path_;
  std::string_view document_;
  FileGuard file_;
  Result<void> staged_;
  std::thread thread_;
};

}  // namespace

std::string statePath(const DurableState& state, std::string_view name) {
  std::string path = state.stateDirectory;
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

Result<void> attachStore(DurableState& state, std::string directory) {
  Io& io = *state.io;
  state.stateDirectory = std::move(directory);
  state.storeAttached = true;
  if (auto r = io.chmod(state.stateDirectory, kStoreDirectoryMode); !r) return r;
  auto fd = io.open(statePath(state, kWriterLockFile), O_RDWR | O_CREAT, kStoreFileMode);
  if (!fd) return fail(fd.error());
  if (auto r = io.lockExclusive(*fd); !r) {
    io.close(*fd);
    return r;
  }
  if (auto r = io.fchmod(*fd, kStoreFileMode); !r) {
    io.close(*fd);
    return r;
  }
  state.writerLockFd = *fd;
  return {};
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

Result<void> commitState(DurableState& state) {
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  if (state.snapshotVersion == std::numeric_limits<std::uint64_t>::max()) return fail(Error::StoreFull);
  const std::uint64_t version = state.snapshotVersion + 1;
  if (!state.storeAttached) {
    state.snapshotVersion = version;
    return {};
  }

  // The buffer keeps its capacity from one commit to the next: growing a
  // fresh string by doubling would copy and fault in the document again.
  std::string& document = state.commitBuffer;
  document.clear();
  try {
    writeStateDocument(state, version, document);
  } catch (const std::bad_alloc&) {
    state.durabilityLost = true;
    return fail(Error::OutOfMemory);
  }
  if (document.size() > kMaxDocumentBytes) {
    state.durabilityLost = true;
    return fail(Error::StoreFull);
  }

  // The journal line is the commit; a stale snapshot is only a slower
  // start, so a failure to replace it does not fail the commit.
  FileGuard replacedJournal(*state.io, -1);
  std::optional<SnapshotStager> snapshot;
  Result<void> appended;
  try {
    snapshot.emplace(*state.io, statePath(state, kSnapshotTmpFile), document);
    appended = writeJournal(state, document, replacedJournal);
  } catch (const std::bad_alloc&) {
    appended = fail(Error::OutOfMemory);
  }
  if (!appended) {
    snapshot.reset();  // staged, never renamed
    state.durabilityLost = true;
    return appended;
  }
  state.snapshotVersion = version;
  std::string snapshotPath;
  try {
    snapshotPath = statePath(state, kSnapshotFile);
  } catch (const std::bad_alloc&) {
    return {};  // the staged snapshot stays snapshot.tmp
  }
  // Freeing the replaced journal's blocks takes about as long as freeing
  // the old snapshot's in the rename: the two go side by side.
  std::thread closer;
  if (replacedJournal.fd() >= 0) {
    try {
      closer = std::thread([&] { replacedJournal.close(); });
    } catch (const std::system_error&) {
    }
  }
  (void)snapshot->finish(snapshotPath);
  if (closer.joinable()) closer.join();
  return {};
}

Result<void> writeSnapshot(DurableState& state, std::string_view document) {
  return replaceFile(state, kSnapshotTmpFile, kSnapshotFile,
                     [&](int fd) { return writeAllAt(*state.io, fd, document, 0); });
}

Result<void> rewriteJournal(DurableState& state, std::string_view document) {
  const std::string header = journalLineHeader(crc32(document));
  auto written = replaceFile(state, kJournalTmpFile, kJournalFile, [&](int fd) {
    return writeJournalLineAt(*state.io, fd, 0, header, document);
  });
  if (!written) return written;
  return state.io->syncDirectory(state.stateDirectory);
}

void setJournalCompactionBytes(std::uint64_t bytes) { compactionBytes.store(bytes, std::memory_order_relaxed); }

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
  const std::string from = statePath(state, name);
  std::string to = from;
  to.append(".corrupt-");
  to.append(newUuidV4(*state.io));
  auto r = state.io->rename(from, to);
  if (!r && r.error() == Error::FileNotFound) return {};
  return r;
}

void releaseDurableState(DurableState& state) {
  if (state.writerLockFd >= 0) {
    state.io->close(state.writerLockFd);
    state.writerLockFd = -1;
  }
}

}  // namespace orvex::divida
