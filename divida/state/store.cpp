#include "divida/state/store.h"

#include <fcntl.h>

#include <limits>
#include <new>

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
  int fd() const { return fd_; }

 private:
  Io& io_;
  int fd_;
};

// Writes the journal line framing `document` at `offset`: the CRC header,
// the document and the line feed, without copying the document into a line.
Result<void> writeJournalLineAt(Io& io, int fd, std::uint64_t offset, std::string_view document) {
  const std::string header = journalLineHeader(crc32(document));
  if (auto r = writeAllAt(io, fd, header, offset); !r) return r;
  if (auto r = writeAllAt(io, fd, document, offset + header.size()); !r) return r;
  return writeAllAt(io, fd, "\n", offset + header.size() + document.size());
}

// Creates (or truncates) a temporary file, fills it with `fill`, syncs it
// and renames it over `finalName`.
template <typename Fill>
Result<void> replaceFile(DurableState& state, std::string_view tmpName, std::string_view finalName, Fill fill) {
  Io& io = *state.io;
  const std::string tmpPath = statePath(state, tmpName);
  const std::string finalPath = statePath(state, finalName);
  auto fd = io.open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC, kStoreFileMode);
  if (!fd) return fail(fd.error());
  FileGuard file(io, *fd);
  if (auto r = io.fchmod(file.fd(), kStoreFileMode); !r) return r;
  if (auto r = fill(file.fd()); !r) return r;
  if (auto r = io.fsync(file.fd()); !r) return r;
  if (auto r = io.rename(tmpPath, finalPath); !r) return r;
  file.close();
  return {};
}

// Appends one line to journal.log at its current size and syncs it. Creating
// the journal also syncs the directory, so the new entry is as durable as
// the line in it.
Result<void> appendJournalLine(DurableState& state, std::string_view document) {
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
  if (auto r = writeJournalLineAt(io, file.fd(), *size, document); !r) return r;
  if (auto r = io.fsync(file.fd()); !r) return r;
  file.close();
  if (created) {
    if (auto r = io.syncDirectory(state.stateDirectory); !r) return r;
  }
  return {};
}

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

  Result<void> appended;
  try {
    appended = appendJournalLine(state, document);
  } catch (const std::bad_alloc&) {
    appended = fail(Error::OutOfMemory);
  }
  if (!appended) {
    state.durabilityLost = true;
    return appended;
  }
  state.snapshotVersion = version;

  // The journal line is the commit; a stale snapshot is only a slower start.
  if (writeSnapshot(state, document)) compactJournalIfLarge(state, document);
  return {};
}

Result<void> writeSnapshot(DurableState& state, std::string_view document) {
  return replaceFile(state, kSnapshotTmpFile, kSnapshotFile,
                     [&](int fd) { return writeAllAt(*state.io, fd, document, 0); });
}

Result<void> rewriteJournal(DurableState& state, std::string_view document) {
  auto written = replaceFile(state, kJournalTmpFile, kJournalFile,
                             [&](int fd) { return writeJournalLineAt(*state.io, fd, 0, document); });
  if (!written) return written;
  return state.io->syncDirectory(state.stateDirectory);
}

void compactJournalIfLarge(DurableState& state, std::string_view document) {
  Io& io = *state.io;
  auto fd = io.open(statePath(state, kJournalFile), O_RDONLY, 0);
  if (!fd) return;
  FileGuard file(io, *fd);
  auto size = io.fileSize(file.fd());
  if (!size || *size <= kJournalCompactionBytes) return;
  // A failed compaction keeps every line of the journal, which stays valid.
  (void)rewriteJournal(state, document);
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
