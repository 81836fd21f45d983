#include "divida/state/recovery.h"

#include <fcntl.h>

#include <algorithm>
#include <new>
#include <vector>

#include "common/crc32.h"
#include "divida/base/integer_text.h"
#include "divida/state/loader.h"
#include "divida/state/store.h"

namespace orvex::divida {
namespace {

// A journal line is valid when it has a TAB, the text before the first TAB
// is a hex number of at most 32 bits, and that number is the CRC-32 of every
// byte after the TAB.
std::optional<std::string_view> validLineDocument(std::string_view line) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  auto crc = parseIntegerText<std::uint32_t>(line.substr(0, tab), 16);
  if (!crc) return std::nullopt;
  const std::string_view document = line.substr(tab + 1);
  if (crc32(document) != *crc) return std::nullopt;
  return document;
}

// A store file opened for reading; an empty handle when there is none.
Result<UniqueFd> openIfPresent(DurableState& state, std::string_view name) {
  auto file = state.io->open(statePath(state, name), O_RDONLY, 0);
  if (!file && file.error() == Error::FileNotFound) return UniqueFd();
  return file;
}

// Reads a file of at most `bound` bytes whole; StreamTooLong above the bound.
Result<std::optional<std::string>> readSnapshotFile(DurableState& state) {
  Io& io = *state.io;
  const auto file = openIfPresent(state, kSnapshotFile);
  if (!file) return fail(file.error());
  if (!file->valid()) return std::optional<std::string>();
  const int fd = file->get();
  auto size = io.fileSize(fd);
  if (!size) return fail(size.error());
  if (*size > kMaxDocumentBytes) return fail(Error::StreamTooLong);
  std::string content(static_cast<std::size_t>(*size), '\0');
  if (auto r = readExactAt(io, fd, content, 0); !r) return fail(r.error());
  // The file may have grown since it was measured; read one byte beyond.
  char extra;
  auto more = io.pread(fd, std::span<char>(&extra, 1), *size);
  if (!more) return fail(more.error());
  if (*more != 0) return fail(Error::StreamTooLong);
  return std::optional<std::string>(std::move(content));
}

Result<void> resetAndCommit(DurableState& state) {
  if (auto r = resetState(state); !r) return r;
  return commitState(state);
}

}  // namespace

Result<std::optional<std::string>> readJournal(DurableState& state, std::uint64_t windowBytes) {
  Io& io = *state.io;
  const auto file = openIfPresent(state, kJournalFile);
  if (!file) return fail(file.error());
  if (!file->valid()) return std::optional<std::string>();
  const int fd = file->get();
  auto size = io.fileSize(fd);
  if (!size) return fail(size.error());
  if (*size == 0) return std::optional<std::string>();

  const std::uint64_t windowLength = std::min(*size, windowBytes);
  std::string window(static_cast<std::size_t>(windowLength), '\0');
  if (auto r = readExactAt(io, fd, window, *size - windowLength); !r) {
    if (r.error() == Error::EndOfStream) return fail(Error::CorruptStore);
    return fail(r.error());
  }

  std::string_view rest(window);
  if (*size > windowLength) {
    // The window starts inside a line; that line is never checked.
    const auto lf = rest.find('\n');
    if (lf == std::string_view::npos || lf + 1 == rest.size()) return fail(Error::CorruptStore);
    rest.remove_prefix(lf + 1);
  }

  std::optional<std::string_view> current;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const bool hasLineFeed = lf != std::string_view::npos;
    const std::string_view line = hasLineFeed ? rest.substr(0, lf) : rest;
    rest.remove_prefix(hasLineFeed ? lf + 1 : rest.size());
    if (line.empty()) continue;
    if (auto document = validLineDocument(line)) {
      current = document;
      continue;
    }
    // Only the torn end of an unfinished append is tolerated.
    const bool tornTail = !hasLineFeed && rest.empty() && current.has_value();
    if (!tornTail) return fail(Error::CorruptStore);
  }
  if (!current) return fail(Error::CorruptStore);
  // Usually the record is nearly the whole window (the journal holds one
  // line after every start and every compaction). Then the window's buffer
  // becomes the record's, shifted into place: no second buffer of up to
  // 64 MiB to fault in and fill, and at most as much memory held during the
  // decode as the record again. A record that is a small part of the window
  // is copied out, and the window freed.
  if (current->size() >= window.size() / 2) {
    const auto offset = static_cast<std::size_t>(current->data() - window.data());
    const std::size_t length = current->size();
    window.erase(0, offset);
    window.resize(length);
    return std::optional<std::string>(std::move(window));
  }
  return std::optional<std::string>(std::string(*current));
}

Result<RecoveryOutcome> recoverStore(DurableState& state) {
  std::optional<std::string> record;
  try {
    auto journal = readJournal(state);
    if (journal) {
      record = std::move(*journal);
    } else if (journal.error() == Error::CorruptStore) {
      if (auto r = quarantineStoreFile(state, kJournalFile); !r) return fail(r.error());
      state.recovery = RecoveryFlag::JournalQuarantined;
    } else {
      return fail(journal.error());
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }

  if (record) {
    if (auto r = decodeState(state, *record); !r) return fail(r.error());
    expectDocumentBytes(state, record->size());  // what the next commit expects
    // Go on from a clean one-line journal. A failed journal rewrite ends
    // start-up, since appending after a torn tail would glue the next line
    // onto it; it runs first so that such a failure leaves both files as
    // they were. A stale snapshot only costs a slower start.
    if (auto r = rewriteJournal(state, *record); !r) return fail(r.error());
    (void)writeSnapshot(state, *record);
  } else {
    std::optional<std::string> snapshot;
    try {
      auto read = readSnapshotFile(state);
      if (read) {
        snapshot = std::move(*read);
      } else if (read.error() == Error::StreamTooLong) {
        if (auto r = quarantineStoreFile(state, kSnapshotFile); !r) return fail(r.error());
        if (state.recovery == RecoveryFlag::None) state.recovery = RecoveryFlag::SnapshotQuarantined;
      } else {
        return fail(read.error());
      }
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
    if (snapshot) {
      if (auto r = decodeState(state, *snapshot); !r) return fail(r.error());
      expectDocumentBytes(state, snapshot->size());
    } else {
      if (auto r = resetAndCommit(state); !r) return fail(r.error());
    }
  }

  if (state.eventStreamResetPending) {
    if (auto r = resetAndCommit(state); !r) return fail(r.error());
  }

  RecoveryOutcome outcome;
  std::string_view notice;
  if (state.recovery == RecoveryFlag::SnapshotQuarantined) notice = kSnapshotQuarantinedNotice;
  if (state.recovery == RecoveryFlag::JournalQuarantined) notice = kJournalQuarantinedNotice;
  if (!notice.empty() && !state.io->writeStderr(notice)) outcome.noticeFailed = true;
  return outcome;
}

}  // namespace orvex::divida
