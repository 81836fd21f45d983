#include "divida/state/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crc32.h"
#include "common/uuid.h"
#include "divida/state/document.h"
#include "divida/state/receipts.h"
#include "divida/state/recovery.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {

using testing::IoOp;
using testing::StoreFixture;

std::string documentOf(const DurableState& state, std::uint64_t version) {
  std::string out;
  writeStateDocument(state, version, out);
  return out;
}

// The records tests grow the document with: events of the stored log,
// each with a summary of the length wanted. An event written before the
// envelope existed is checked at load for little more than its place in
// the sequence, so any summary loads.
void appendPaddingEvent(DurableState& state, std::size_t summaryBytes) {
  Event event;
  event.sequence = state.nextEventSequence++;
  event.runId = testing::canonicalId(1);
  event.summary.assign(summaryBytes, 'k');
  event.sourceId = state.installationId;
  event.streamEpoch = state.streamEpoch;
  state.events.push_back(std::move(event));
}

void dropPadding(DurableState& state) {
  state.events.clear();
  state.nextEventSequence = 1;
}

// Pads the state with one event so its document is exactly `size` bytes.
void padDocumentTo(DurableState& state, std::size_t size) {
  dropPadding(state);
  appendPaddingEvent(state, 0);
  const std::size_t base = documentOf(state, state.snapshotVersion + 1).size();
  ASSERT_LE(base, size);
  state.events.back().summary.assign(size - base, 'k');
  ASSERT_EQ(documentOf(state, state.snapshotVersion + 1).size(), size);
}

// Sets the piece size of documents written in pieces for one test and
// restores it on every way out.
class PiecesOf {
 public:
  explicit PiecesOf(std::size_t bytes) { setCommitPieceBytes(bytes); }
  ~PiecesOf() { setCommitPieceBytes(kCommitPieceBytes); }
  PiecesOf(const PiecesOf&) = delete;
  PiecesOf& operator=(const PiecesOf&) = delete;
};

// Documents of each way a commit writes them: a small one, whose snapshot
// is staged after the journal line; one large enough to be staged on a
// thread of its own while the line is written; and one of many records,
// longer than a piece, written to both files piece by piece while it is
// made (32 pieces: a few interim syncs of each file).
struct DocumentClass {
  std::string_view name;
  std::size_t bytes;  // 0: the state as it is
  std::size_t pieceBytes;
};

constexpr DocumentClass kDocumentClasses[] = {
    {"small document", 0, kCommitPieceBytes},
    {"large document", 128 * 1024, kCommitPieceBytes},
    {"document in pieces", 128 * 1024, kMinCommitPieceBytes},
};

// Grows the state's document to about `c.bytes`: with one long event, or,
// for a document written in pieces, with events of 1 KiB summaries.
void growDocument(DurableState& state, const DocumentClass& c) {
  if (c.bytes == 0) return;
  if (c.pieceBytes >= c.bytes) {
    padDocumentTo(state, c.bytes);
    return;
  }
  for (std::size_t i = 0; i < c.bytes / 1024; ++i) appendPaddingEvent(state, 1024);
}

// Runs `body` on a new store whose document is grown to each class, with
// each snapshot timing.
template <typename Body>
void forEveryTimingAndClass(Body body) {
  for (const auto timing : {SnapshotTiming::WithCommit, SnapshotTiming::Deferred}) {
    for (const DocumentClass& c : kDocumentClasses) {
      SCOPED_TRACE(std::string(c.name) + (timing == SnapshotTiming::Deferred ? ", deferred" : ""));
      const PiecesOf pieces(c.pieceBytes);
      StoreFixture f;
      growDocument(*f.state, c);
      body(f, timing);
    }
  }
}

TEST(JournalLine, IsEightLowercaseHexDigitsTabDocumentLineFeed) {
  EXPECT_EQ(formatJournalLine(0x0000abcd, "{}"), "0000abcd\t{}\n");
  EXPECT_EQ(formatJournalLine(0xCBF43926, "x"), "cbf43926\tx\n");
  EXPECT_EQ(formatJournalLine(0, ""), "00000000\t\n");
}

TEST(StatePath, JoinsWithExactlyOneSlash) {
  StoreFixture f;
  const std::string dir = f.dir.path();
  EXPECT_EQ(statePath(*f.state, "journal.log"), dir + "/journal.log");
  EXPECT_EQ(statePath(*f.state, "/journal.log"), dir + "/journal.log");
  ASSERT_TRUE(attachStore(*f.state, dir + "/"));
  EXPECT_EQ(statePath(*f.state, "journal.log"), dir + "/journal.log");
  EXPECT_EQ(statePath(*f.state, "/journal.log"), dir + "/journal.log");
}

TEST(Commit, FirstCommitCreatesOneLineJournalAndEqualSnapshot) {
  StoreFixture f;
  ASSERT_TRUE(commitState(*f.state));
  EXPECT_EQ(f.state->snapshotVersion, 1u);
  const std::string journal = f.journal();
  const std::string document = documentOf(*f.state, 1);
  EXPECT_EQ(journal, formatJournalLine(crc32(document), document));
  EXPECT_EQ(f.snapshot(), document);
  EXPECT_EQ(testing::fileMode(f.path("journal.log")), 0600u);
  EXPECT_EQ(testing::fileMode(f.path("snapshot.json")), 0600u);
  EXPECT_EQ(testing::fileMode(f.dir.path()), 0700u);

  ASSERT_TRUE(commitState(*f.state));
  EXPECT_EQ(testing::lineCount(f.journal()), 2u);
  EXPECT_EQ(testing::newestDocument(f.journal()), documentOf(*f.state, 2));
  EXPECT_EQ(f.snapshot(), documentOf(*f.state, 2));
}

TEST(Commit, ShortWritesStillWriteTheWholeLine) {
  StoreFixture f;
  f.io.shortWrites = 7;
  ASSERT_TRUE(commitState(*f.state));
  const std::string document = documentOf(*f.state, 1);
  EXPECT_EQ(f.journal(), formatJournalLine(crc32(document), document));
  EXPECT_EQ(f.snapshot(), document);
}

TEST(Commit, WithoutStoreOnlyCountsVersions) {
  testing::FaultyIo io;
  DurableState state(io);
  ASSERT_TRUE(commitState(state));
  ASSERT_TRUE(commitState(state));
  EXPECT_EQ(state.snapshotVersion, 2u);
}

TEST(Commit, AtTheLastVersionFailsWithoutLatching) {
  StoreFixture f;
  f.state->snapshotVersion = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(commitState(*f.state).error(), Error::StoreFull);
  EXPECT_FALSE(f.state->durabilityLost);
  EXPECT_FALSE(testing::fileExists(f.path("journal.log")));
}

// Each failing step of the append fails the commit with its own error,
// keeps the version and latches lost durability for every later commit.
struct AppendFault {
  IoOp op;
  Error error;
};

class CommitAppendFault : public ::testing::TestWithParam<AppendFault> {};

TEST_P(CommitAppendFault, LatchesLostDurability) {
  for (const DocumentClass& c : kDocumentClasses) {
    SCOPED_TRACE(c.name);
    const PiecesOf pieces(c.pieceBytes);
    StoreFixture f;
    growDocument(*f.state, c);
    ASSERT_TRUE(commitState(*f.state));
    const std::string before = f.journal();
    f.io.failOn(GetParam().op, "/journal.log", GetParam().error);
    auto r = commitState(*f.state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
    EXPECT_TRUE(f.state->durabilityLost);
    EXPECT_EQ(f.state->snapshotVersion, 1u);
    EXPECT_EQ(f.snapshot(), documentOf(*f.state, 1));
    f.io.fault = nullptr;
    EXPECT_EQ(commitState(*f.state).error(), Error::DurabilityUnavailable);
    EXPECT_EQ(f.state->snapshotVersion, 1u);
    // At most a partial line was added at the very end.
    EXPECT_EQ(f.journal().substr(0, before.size()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CommitAppendFault,
                         ::testing::Values(AppendFault{IoOp::Open, Error::AccessDenied},
                                           AppendFault{IoOp::FileStatus, Error::AccessDenied},
                                           AppendFault{IoOp::FileSize, Error::InputOutput},
                                           AppendFault{IoOp::Pwrite, Error::NoSpaceLeft},
                                           AppendFault{IoOp::Fsync, Error::InputOutput}));

TEST(Commit, CreatingTheJournalSyncsTheDirectory) {
  StoreFixture f;
  int syncs = 0;
  f.io.fault = [&](IoOp op, const std::string&) -> std::optional<Error> {
    if (op == IoOp::SyncDirectory) ++syncs;
    return std::nullopt;
  };
  ASSERT_TRUE(commitState(*f.state));
  EXPECT_EQ(syncs, 1);
  ASSERT_TRUE(commitState(*f.state));
  EXPECT_EQ(syncs, 1) << "an append to an existing journal needs no directory sync";

  StoreFixture g;
  g.io.failOn(IoOp::SyncDirectory, g.dir.path(), Error::InputOutput);
  EXPECT_EQ(commitState(*g.state).error(), Error::InputOutput);
  EXPECT_TRUE(g.state->durabilityLost);
}

TEST(Commit, NarrowsAWiderJournalModeTo0600) {
  StoreFixture f;
  ASSERT_TRUE(commitState(*f.state));
  ASSERT_EQ(::chmod(f.path("journal.log").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(f.path("snapshot.json").c_str(), 0644), 0);
  ASSERT_TRUE(commitState(*f.state));
  EXPECT_EQ(testing::fileMode(f.path("journal.log")), 0600u);
  EXPECT_EQ(testing::fileMode(f.path("snapshot.json")), 0600u);
}

// The snapshot is staged beside the journal line; any failure of it keeps
// the commit and leaves snapshot.json as it was. A journal past the
// compaction size is still compacted: the commit's line starts a fresh one.
struct SnapshotFault {
  IoOp op;
  std::string path;
};

class CommitSnapshotFault : public ::testing::TestWithParam<SnapshotFault> {};

TEST_P(CommitSnapshotFault, KeepsTheCommitAndTheOldSnapshot) {
  forEveryTimingAndClass([this](StoreFixture& f, SnapshotTiming timing) {
    ASSERT_TRUE(commitState(*f.state));
    const std::string oldSnapshot = f.snapshot();
    ASSERT_EQ(::truncate(f.path("journal.log").c_str(), static_cast<off_t>(kJournalCompactionBytes + 100)), 0);
    f.io.failOn(GetParam().op, GetParam().path, Error::InputOutput);
    ASSERT_TRUE(commitState(*f.state, timing));
    finishDeferredSnapshot(*f.state);
    EXPECT_EQ(f.state->snapshotVersion, 2u);
    EXPECT_FALSE(f.state->durabilityLost);
    EXPECT_EQ(f.snapshot(), oldSnapshot);
    const std::string document = documentOf(*f.state, 2);
    EXPECT_EQ(f.journal(), formatJournalLine(crc32(document), document));
    f.io.fault = nullptr;
    ASSERT_TRUE(commitState(*f.state));
    EXPECT_EQ(f.snapshot(), documentOf(*f.state, 3));
  });
}

INSTANTIATE_TEST_SUITE_P(Steps, CommitSnapshotFault,
                         ::testing::Values(SnapshotFault{IoOp::Open, "/snapshot.tmp"},
                                           SnapshotFault{IoOp::FileStatus, "/snapshot.tmp"},
                                           SnapshotFault{IoOp::Pwrite, "/snapshot.tmp"},
                                           SnapshotFault{IoOp::Fsync, "/snapshot.tmp"},
                                           SnapshotFault{IoOp::Rename, "/snapshot.tmp"}));

TEST(Commit, ASnapshotTmpThatCannotBeOpenedKeepsTheCommit) {
  StoreFixture f;
  ASSERT_TRUE(commitState(*f.state));
  const std::string oldSnapshot = f.snapshot();
  std::filesystem::create_directory(f.path("snapshot.tmp"));
  ASSERT_TRUE(commitState(*f.state));
  EXPECT_EQ(f.state->snapshotVersion, 2u);
  EXPECT_FALSE(f.state->durabilityLost);
  EXPECT_EQ(f.snapshot(), oldSnapshot);
  EXPECT_EQ(testing::newestDocument(f.journal()), documentOf(*f.state, 2));
}

// Lowers the compaction size for one test and restores it on every way out.
class CompactAbove {
 public:
  explicit CompactAbove(std::uint64_t bytes) { setJournalCompactionBytes(bytes); }
  ~CompactAbove() { setJournalCompactionBytes(kJournalCompactionBytes); }
  CompactAbove(const CompactAbove&) = delete;
  CompactAbove& operator=(const CompactAbove&) = delete;
};

// Each failing step of a commit that starts a fresh journal fails the
// commit, latches lost durability and leaves journal.log and snapshot.json
// as they were (the line is durable only once the rename is).
class CommitFreshJournalFault : public ::testing::TestWithParam<AppendFault> {};

TEST_P(CommitFreshJournalFault, LatchesLostDurabilityAndKeepsBothFiles) {
  for (const DocumentClass& c : kDocumentClasses) {
    SCOPED_TRACE(c.name);
    const PiecesOf pieces(c.pieceBytes);
    StoreFixture f;
    growDocument(*f.state, c);
    ASSERT_TRUE(commitState(*f.state));
    ASSERT_TRUE(commitState(*f.state));
    const std::string journal = f.journal();
    const std::string snapshot = f.snapshot();
    // The next line would take the journal past the compaction size.
    std::optional<CompactAbove> compact(journal.size() + 1);
    const std::string suffix = GetParam().op == IoOp::SyncDirectory ? f.dir.path() : "/journal.tmp";
    f.io.failOn(GetParam().op, suffix, GetParam().error);
    auto r = commitState(*f.state);
    compact.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
    EXPECT_TRUE(f.state->durabilityLost);
    EXPECT_EQ(f.state->snapshotVersion, 2u);
    EXPECT_EQ(f.snapshot(), snapshot);
    if (GetParam().op == IoOp::SyncDirectory) {
      // Renamed but not known durable: the new journal, never acknowledged.
      EXPECT_EQ(testing::lineCount(f.journal()), 1u);
    } else {
      EXPECT_EQ(f.journal(), journal);
    }
    f.io.fault = nullptr;
    EXPECT_EQ(commitState(*f.state).error(), Error::DurabilityUnavailable);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CommitFreshJournalFault,
                         ::testing::Values(AppendFault{IoOp::Open, Error::AccessDenied},
                                           AppendFault{IoOp::Fchmod, Error::AccessDenied},
                                           AppendFault{IoOp::Pwrite, Error::NoSpaceLeft},
                                           AppendFault{IoOp::Fsync, Error::InputOutput},
                                           AppendFault{IoOp::Rename, Error::AccessDenied},
                                           AppendFault{IoOp::SyncDirectory, Error::InputOutput}));

// A commit that defers its snapshot returns once its line is durable: the
// snapshot is not begun before (it would share the disk with the line) and
// is never renamed before the line is durable; the next commit, or
// finishDeferredSnapshot, finds it written. Both ways to the journal: an
// append and a fresh journal.
TEST(Commit, ADeferredSnapshotFollowsItsDurableLine) {
  for (const bool fresh : {false, true})
  for (const DocumentClass& c : kDocumentClasses) {
    SCOPED_TRACE(std::string(c.name) + (fresh ? ", fresh journal" : ", appended"));
    const PiecesOf pieces(c.pieceBytes);
    StoreFixture f;
    growDocument(*f.state, c);
    ASSERT_TRUE(commitState(*f.state));
    std::optional<CompactAbove> compact;
    if (fresh) compact.emplace(f.journal().size() + 1);
    // What the disk saw, in order: the line's last step, and the snapshot's
    // first and last.
    std::mutex mutex;
    std::vector<std::string> steps;
    const std::string lineDone = fresh ? "rename /journal.tmp" : "sync /journal.log";
    f.io.fault = [&](IoOp op, const std::string& path) -> std::optional<Error> {
      const auto endsWith = [&](std::string_view tail) { return path.ends_with(tail); };
      std::string step;
      if (op == IoOp::Fsync && endsWith("/journal.log")) step = "sync /journal.log";
      if (op == IoOp::Rename && endsWith("/journal.tmp")) step = "rename /journal.tmp";
      if (op == IoOp::Open && endsWith("/snapshot.tmp")) step = "open /snapshot.tmp";
      if (op == IoOp::Rename && endsWith("/snapshot.tmp")) step = "rename /snapshot.tmp";
      if (!step.empty()) {
        const std::lock_guard lock(mutex);
        steps.push_back(step);
      }
      return std::nullopt;
    };
    ASSERT_TRUE(commitState(*f.state, SnapshotTiming::Deferred));
    const std::string document = documentOf(*f.state, 2);
    EXPECT_EQ(testing::newestDocument(f.journal()), document);
    finishDeferredSnapshot(*f.state);
    f.io.fault = nullptr;
    EXPECT_EQ(f.snapshot(), document);
    const auto at = [&](const std::string& step) {
      return std::find(steps.begin(), steps.end(), step) - steps.begin();
    };
    ASSERT_LT(at(lineDone), static_cast<std::ptrdiff_t>(steps.size()));
    EXPECT_LT(at(lineDone), at("open /snapshot.tmp")) << "the snapshot was begun before the line was durable";
    EXPECT_LT(at("open /snapshot.tmp"), at("rename /snapshot.tmp"));
    if (fresh) {
      EXPECT_EQ(testing::lineCount(f.journal()), 1u);
    }

    // The next commit waits for a deferred snapshot still being written
    // before it reuses the document's buffers; so does releasing the store.
    ASSERT_TRUE(commitState(*f.state, SnapshotTiming::Deferred));
    ASSERT_TRUE(commitState(*f.state));
    EXPECT_EQ(f.snapshot(), documentOf(*f.state, 4));
    ASSERT_TRUE(commitState(*f.state, SnapshotTiming::Deferred));
    releaseDurableState(*f.state);
    EXPECT_EQ(f.snapshot(), documentOf(*f.state, 5));
    EXPECT_EQ(testing::newestDocument(f.journal()), documentOf(*f.state, 5));
  }
}

// Every snapshot after the first is written over the file of the one
// before the last: a document shorter than that file leaves none of its
// tail, and a longer one none of its head.
TEST(Commit, ASnapshotWrittenOverAnOlderOneIsExactlyItsDocument) {
  forEveryTimingAndClass([](StoreFixture& f, SnapshotTiming timing) {
    ASSERT_TRUE(commitState(*f.state, timing));
    ASSERT_TRUE(commitState(*f.state, timing));
    finishDeferredSnapshot(*f.state);
    const std::string longer = documentOf(*f.state, 1);
    EXPECT_EQ(testing::readFile(f.path("snapshot.tmp")), longer);
    // Shorter than the file it is written over, then longer again.
    dropPadding(*f.state);
    ASSERT_TRUE(commitState(*f.state, timing));
    finishDeferredSnapshot(*f.state);
    const std::string shorter = documentOf(*f.state, 3);
    EXPECT_EQ(f.snapshot(), shorter);
    padDocumentTo(*f.state, longer.size() + 4096);
    ASSERT_TRUE(commitState(*f.state, timing));
    finishDeferredSnapshot(*f.state);
    EXPECT_EQ(f.snapshot(), documentOf(*f.state, 4));
    EXPECT_EQ(testing::readFile(f.path("snapshot.tmp")), shorter);
    EXPECT_EQ(testing::newestDocument(f.journal()), f.snapshot());
  });
}

// Holds the data sync of snapshot.tmp while held, and notes when a
// snapshot is begun (snapshot.tmp opened) and put in place.
class HeldSnapshotIo : public testing::FaultyIo {
 public:
  Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) override {
    auto fd = FaultyIo::open(path, flags, mode);
    if (fd) {
      // A descriptor is closed by its handle, unseen here: a number that
      // comes back for another file stops being the snapshot's.
      const std::lock_guard lock(mutex_);
      if (path.ends_with("/snapshot.tmp")) {
        snapshotFds_.insert(fd->get());
        steps_.push_back("begun");
      } else {
        snapshotFds_.erase(fd->get());
      }
    }
    return fd;
  }
  Result<void> fdatasync(int fd) override {
    std::unique_lock lock(mutex_);
    if (snapshotFds_.contains(fd) && held_) {
      steps_.push_back("held");
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    lock.unlock();
    return FaultyIo::fdatasync(fd);
  }
  Result<void> exchange(const std::string& a, const std::string& b) override {
    auto r = FaultyIo::exchange(a, b);
    if (r) note("placed");
    return r;
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    auto r = FaultyIo::rename(from, to);
    if (r && from.ends_with("/snapshot.tmp")) note("placed");
    return r;
  }

  void hold() { setHeld(true); }
  void release() { setHeld(false); }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(steps_.begin(), steps_.end(), "held") != steps_.end();
    });
  }
  std::vector<std::string> steps() {
    const std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  void note(const std::string& step) {
    const std::lock_guard lock(mutex_);
    steps_.push_back(step);
  }
  void setHeld(bool held) {
    const std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> snapshotFds_;
  std::vector<std::string> steps_;
  bool held_ = false;
};

// A commit that defers its snapshot makes and writes its line while the
// last commit's deferred snapshot is still being written (from the other
// buffers), and begins its own only once that one is in place: one writer
// of snapshot.tmp at a time, and the snapshot never newer than the journal.
TEST(Commit, ADeferringCommitWritesItsLineWhileTheLastSnapshotIsWritten) {
  for (const DocumentClass& c : kDocumentClasses) {
    if (c.bytes == 0) continue;  // a small document's snapshot is written before its commit returns
    SCOPED_TRACE(c.name);
    const PiecesOf pieces(c.pieceBytes);
    testing::TempDir dir;
    HeldSnapshotIo io;
    DurableState state(io);
    state.installationId = testing::kTestInstallationId;
    ASSERT_TRUE(attachStore(state, dir.path()));
    growDocument(state, c);
    ASSERT_TRUE(commitState(state));
    const std::string first = testing::readFile(dir / "snapshot.json");

    io.hold();
    ASSERT_TRUE(commitState(state, SnapshotTiming::Deferred));
    const std::string second = documentOf(state, 2);
    ASSERT_TRUE(io.waitUntilHeld());
    Result<void> third;
    std::thread committer([&] { third = commitState(state, SnapshotTiming::Deferred); });
    bool lineWritten = false;
    for (int i = 0; i < 1000 && !lineWritten; ++i) {
      const std::string journal = testing::readFile(dir / "journal.log");
      lineWritten = !journal.empty() && journal.back() == '\n' &&
                    testing::newestDocument(journal).find("\"snapshot_version\":3,") != std::string::npos;
      if (!lineWritten) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(lineWritten) << "the third commit's line waited for the second commit's snapshot";
    EXPECT_EQ(testing::readFile(dir / "snapshot.json"), first);
    io.release();
    committer.join();
    ASSERT_TRUE(third);
    finishDeferredSnapshot(state);
    EXPECT_EQ(testing::readFile(dir / "snapshot.json"), documentOf(state, 3));
    EXPECT_EQ(testing::readFile(dir / "snapshot.tmp"), second);
    const std::vector<std::string> expected = {"begun", "placed", "begun", "held", "placed", "begun", "placed"};
    EXPECT_EQ(io.steps(), expected);
    releaseDurableState(state);
  }
}

TEST(Commit, AFreshJournalHoldsOnlyTheCommitsLine) {
  StoreFixture f;
  ASSERT_TRUE(commitState(*f.state));
  {
    const CompactAbove compact(f.journal().size() + 1);
    ASSERT_TRUE(commitState(*f.state));
    ASSERT_TRUE(commitState(*f.state));
  }
  const std::string document = documentOf(*f.state, 3);
  EXPECT_EQ(f.journal(), formatJournalLine(crc32(document), document));
  EXPECT_EQ(f.snapshot(), document);
  EXPECT_FALSE(testing::fileExists(f.path("journal.tmp")));
  // The snapshot it replaced is kept, to be written over by the next.
  EXPECT_EQ(testing::readFile(f.path("snapshot.tmp")), documentOf(*f.state, 2));
  EXPECT_EQ(testing::fileMode(f.path("journal.log")), 0600u);
}

TEST(Commit, DocumentBoundHoldsAtItsExactEdge) {
  StoreFixture f;
  padDocumentTo(*f.state, kMaxDocumentBytes);
  ASSERT_TRUE(commitState(*f.state));
  EXPECT_EQ(f.snapshot().size(), kMaxDocumentBytes);

  padDocumentTo(*f.state, kMaxDocumentBytes + 1);
  const std::string journal = f.journal();
  EXPECT_EQ(commitState(*f.state).error(), Error::StoreFull);
  EXPECT_TRUE(f.state->durabilityLost);
  EXPECT_EQ(f.state->snapshotVersion, 1u);
  EXPECT_EQ(f.journal(), journal);
}

// The journal is compacted by the commit that leaves it larger than 32 MiB,
// never at exactly 32 MiB.
TEST(Commit, CompactionHoldsAtItsExactEdge) {
  for (const std::uint64_t target : {kJournalCompactionBytes, kJournalCompactionBytes + 1}) {
    StoreFixture f;
    ASSERT_TRUE(commitState(*f.state));
    const std::size_t lineLength = f.journal().size();  // version 2 writes a line of the same length
    ASSERT_EQ(::truncate(f.path("journal.log").c_str(), static_cast<off_t>(target - lineLength)), 0);
    ASSERT_TRUE(commitState(*f.state));
    const auto size = std::filesystem::file_size(f.path("journal.log"));
    if (target == kJournalCompactionBytes) {
      EXPECT_EQ(size, kJournalCompactionBytes);
    } else {
      const std::string document = documentOf(*f.state, 2);
      EXPECT_EQ(f.journal(), formatJournalLine(crc32(document), document));
    }
  }
}

// A document written in pieces.
constexpr DocumentClass kInPieces = kDocumentClasses[2];

TEST(CommitInPieces, WritesTheSameBytesAsAWholeCommit) {
  for (const std::optional<std::size_t> shortWrites : {std::optional<std::size_t>(), std::optional<std::size_t>(1000)}) {
    SCOPED_TRACE(shortWrites ? "short writes" : "whole writes");
    const PiecesOf pieces(kInPieces.pieceBytes);
    StoreFixture f;
    growDocument(*f.state, kInPieces);
    f.io.shortWrites = shortWrites;
    ASSERT_TRUE(commitState(*f.state));
    ASSERT_TRUE(commitState(*f.state));
    const std::string first = documentOf(*f.state, 1);
    const std::string second = documentOf(*f.state, 2);
    ASSERT_GT(second.size(), 16 * kInPieces.pieceBytes);
    EXPECT_EQ(f.journal(), formatJournalLine(crc32(first), first) + formatJournalLine(crc32(second), second));
    EXPECT_EQ(f.snapshot(), second);
  }
}

// Which call of one kind, on one file, a fault falls on, among those of a
// commit in pieces: for journal.log's writes the first is the placeholder
// header, then come the pieces, the header and the line feed; for its syncs,
// interim ones every few pieces, then the last.
enum class Call { First, Second, Middle, NextToLast, Last };

struct StepFault {
  IoOp op;
  std::string_view file;
  Call call;
  // The version journal.log recovers to afterwards: 1, or 2 when the whole
  // line was in the file by then (a line feed or a sync that failed).
  std::uint64_t recovered;
};

// The number of calls of `op` on `file` a commit in pieces makes, counted on
// a commit of the same state in a store of its own.
std::size_t callsOfACommit(IoOp op, std::string_view file, bool freshJournal) {
  StoreFixture f;
  growDocument(*f.state, kInPieces);
  EXPECT_TRUE(commitState(*f.state));
  std::optional<CompactAbove> compact;
  if (freshJournal) compact.emplace(f.journal().size() + 1);
  std::size_t calls = 0;
  f.io.fault = [&](IoOp o, const std::string& path) -> std::optional<Error> {
    if (o == op && path.ends_with(file)) ++calls;
    return std::nullopt;
  };
  EXPECT_TRUE(commitState(*f.state));
  return calls;
}

int skipFor(Call call, std::size_t calls) {
  switch (call) {
    case Call::First: return 0;
    case Call::Second: return 1;
    case Call::Middle: return static_cast<int>(calls / 2);
    case Call::NextToLast: return static_cast<int>(calls - 2);
    case Call::Last: return static_cast<int>(calls - 1);
  }
  return 0;
}

// Every step of writing a commit's line in pieces, failed: the commit fails
// and latches lost durability, the snapshot is kept, and the journal still
// recovers, to the last commit or (once the whole line was there) to the
// one that failed; a fresh journal that fails is never renamed in.
// A store whose first commit was written in pieces, before the commit
// whose step fails.
class StepFaultTest : public ::testing::TestWithParam<StepFault> {
 protected:
  void SetUp() override {
    calls_ = callsOfACommit(GetParam().op, GetParam().file, fresh());
    ASSERT_GE(calls_, 3u);
    growDocument(*f.state, kInPieces);
    ASSERT_TRUE(commitState(*f.state));
  }
  bool fresh() const { return GetParam().file == "/journal.tmp"; }
  void failTheStep() {
    f.io.failOn(GetParam().op, std::string(GetParam().file), Error::InputOutput, skipFor(GetParam().call, calls_));
  }

  const PiecesOf pieces_{kInPieces.pieceBytes};
  StoreFixture f;
  std::size_t calls_ = 0;
};

class CommitInPiecesJournalFault : public StepFaultTest {};

TEST_P(CommitInPiecesJournalFault, LeavesAJournalThatRecovers) {
  const StepFault& step = GetParam();
  const std::string before = f.journal();
  const std::string snapshot = f.snapshot();
  std::optional<CompactAbove> compact;
  if (fresh()) compact.emplace(before.size() + 1);
  failTheStep();
  auto r = commitState(*f.state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InputOutput);
  EXPECT_TRUE(f.state->durabilityLost);
  EXPECT_EQ(f.state->snapshotVersion, 1u);
  EXPECT_EQ(f.snapshot(), snapshot);
  f.io.fault = nullptr;
  if (fresh()) {
    EXPECT_EQ(f.journal(), before);
  } else {
    EXPECT_EQ(f.journal().substr(0, before.size()), before);
  }
  const auto journal = readJournal(*f.state);
  ASSERT_TRUE(journal && *journal);
  EXPECT_TRUE(**journal == documentOf(*f.state, step.recovered)) << "the journal does not recover to version "
                                                                 << step.recovered;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CommitInPiecesJournalFault,
    ::testing::Values(StepFault{IoOp::Pwrite, "/journal.log", Call::First, 1},
                      StepFault{IoOp::Pwrite, "/journal.log", Call::Second, 1},
                      StepFault{IoOp::Pwrite, "/journal.log", Call::Middle, 1},
                      StepFault{IoOp::Pwrite, "/journal.log", Call::NextToLast, 1},
                      StepFault{IoOp::Pwrite, "/journal.log", Call::Last, 2},
                      StepFault{IoOp::Fsync, "/journal.log", Call::First, 1},
                      StepFault{IoOp::Fsync, "/journal.log", Call::Last, 2},
                      StepFault{IoOp::Pwrite, "/journal.tmp", Call::First, 1},
                      StepFault{IoOp::Pwrite, "/journal.tmp", Call::Middle, 1},
                      StepFault{IoOp::Pwrite, "/journal.tmp", Call::NextToLast, 1},
                      StepFault{IoOp::Pwrite, "/journal.tmp", Call::Last, 1},
                      StepFault{IoOp::Fsync, "/journal.tmp", Call::First, 1},
                      StepFault{IoOp::Fsync, "/journal.tmp", Call::Last, 1}));

// Every step of writing snapshot.tmp in pieces, failed: the commit stands
// and snapshot.json is kept until the next commit replaces it.
class CommitInPiecesSnapshotFault : public StepFaultTest {};

TEST_P(CommitInPiecesSnapshotFault, KeepsTheCommitAndTheOldSnapshot) {
  const std::string snapshot = f.snapshot();
  failTheStep();
  ASSERT_TRUE(commitState(*f.state));
  EXPECT_FALSE(f.state->durabilityLost);
  EXPECT_EQ(f.snapshot(), snapshot);
  EXPECT_EQ(testing::newestDocument(f.journal()), documentOf(*f.state, 2));
  f.io.fault = nullptr;
  ASSERT_TRUE(commitState(*f.state));
  EXPECT_EQ(f.snapshot(), documentOf(*f.state, 3));
}

INSTANTIATE_TEST_SUITE_P(Steps, CommitInPiecesSnapshotFault,
                         ::testing::Values(StepFault{IoOp::Pwrite, "/snapshot.tmp", Call::First, 2},
                                           StepFault{IoOp::Pwrite, "/snapshot.tmp", Call::Middle, 2},
                                           StepFault{IoOp::Pwrite, "/snapshot.tmp", Call::Last, 2},
                                           StepFault{IoOp::Fsync, "/snapshot.tmp", Call::First, 2},
                                           StepFault{IoOp::Fsync, "/snapshot.tmp", Call::Last, 2}));

// A line written in pieces chooses between an append and a fresh journal
// before its length is known, from the last document's length. Whichever
// way that guess goes, the journal ends as the line's real length decides,
// at the exact edge of the compaction size too.
struct EdgeCase {
  std::uint64_t journalAfterAppend;  // what an append would leave
  std::uint64_t expectedDocumentBytes;
};

class CommitInPiecesCompactionEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(CommitInPiecesCompactionEdge, EndsAsTheLinesLengthDecides) {
  const PiecesOf pieces(kInPieces.pieceBytes);
  StoreFixture f;
  growDocument(*f.state, kInPieces);
  ASSERT_TRUE(commitState(*f.state));
  const std::size_t lineLength = f.journal().size();  // version 2 writes a line of the same length
  const std::uint64_t target = GetParam().journalAfterAppend;
  ASSERT_EQ(::truncate(f.path("journal.log").c_str(), static_cast<off_t>(target - lineLength)), 0);
  expectDocumentBytes(*f.state, GetParam().expectedDocumentBytes);
  ASSERT_TRUE(commitState(*f.state));
  const std::string document = documentOf(*f.state, 2);
  if (target <= kJournalCompactionBytes) {
    EXPECT_EQ(std::filesystem::file_size(f.path("journal.log")), target);
    EXPECT_EQ(testing::newestDocument(f.journal()), document);
  } else {
    EXPECT_EQ(f.journal(), formatJournalLine(crc32(document), document));
  }
  EXPECT_EQ(f.snapshot(), document);
  // The next line is appended to the journal as it is, whichever way the
  // guess went: a journal handed on as replaced is one that no longer has
  // a name, never the one in use.
  const std::string second = f.journal();
  {
    const CompactAbove roomy(2 * kJournalCompactionBytes);
    ASSERT_TRUE(commitState(*f.state));
  }
  const std::string third = f.journal();
  EXPECT_TRUE(third.compare(0, second.size(), second) == 0) << "the journal in use was cut";
  EXPECT_EQ(testing::newestDocument(third), documentOf(*f.state, 3));
}

INSTANTIATE_TEST_SUITE_P(Guesses, CommitInPiecesCompactionEdge,
                         ::testing::Values(EdgeCase{kJournalCompactionBytes, 0},
                                           EdgeCase{kJournalCompactionBytes, kMaxDocumentBytes},
                                           EdgeCase{kJournalCompactionBytes + 1, 0},
                                           EdgeCase{kJournalCompactionBytes + 1, kMaxDocumentBytes}));

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// The bytes of the replaced journal this process still holds open; nullopt
// when it holds none.
std::optional<std::uint64_t> replacedJournalBytes() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.ends_with("/journal.log (deleted)")) return std::filesystem::file_size(entry.path());
  }
  return std::nullopt;
}

// A journal that a fresh one replaced is not freed whole beside the next
// commit, whose line's sync would then wait for all of its blocks: each
// commit cuts one slice off it (sixteen pieces, or a document if longer)
// until it is gone, and the journal in use is never cut.
TEST(CommitInPieces, FreesAReplacedJournalASliceAtATime) {
  const PiecesOf pieces(kInPieces.pieceBytes);
  StoreFixture f;
  growDocument(*f.state, kInPieces);
  ASSERT_TRUE(commitState(*f.state));
  const auto sliceOfTheNextCommit = [&] {
    return std::max<std::uint64_t>(16 * kInPieces.pieceBytes, expectedDocumentBytes(*f.state));
  };
  while (f.journal().size() <= 3 * sliceOfTheNextCommit()) ASSERT_TRUE(commitState(*f.state));
  const std::uint64_t replaced = f.journal().size();
  {
    const CompactAbove compact(replaced + 1);
    ASSERT_TRUE(commitState(*f.state));
  }
  ASSERT_EQ(testing::lineCount(f.journal()), 1u);
  ASSERT_EQ(replacedJournalBytes(), replaced);
  std::optional<std::uint64_t> left = replaced;
  int commits = 0;
  while (left) {
    const std::uint64_t slice = sliceOfTheNextCommit();
    ASSERT_TRUE(commitState(*f.state));
    ++commits;
    left = *left > slice ? std::optional(*left - slice) : std::nullopt;
    EXPECT_EQ(replacedJournalBytes(), left);
    const auto journal = readJournal(*f.state);
    ASSERT_TRUE(journal && *journal);
    EXPECT_TRUE(**journal == documentOf(*f.state, f.state->snapshotVersion));
    EXPECT_EQ(testing::lineCount(f.journal()), static_cast<std::size_t>(commits) + 1);
  }
  EXPECT_EQ(commits, 4);
}

// The files a commit in pieces replaces are held open only until later
// commits have freed them (or the release of the state): no descriptor
// piles up.
TEST(CommitInPieces, ClosesTheFilesItReplacedByTheNextCommitOrRelease) {
  const PiecesOf pieces(kInPieces.pieceBytes);
  StoreFixture f;
  growDocument(*f.state, kInPieces);
  ASSERT_TRUE(commitState(*f.state));
  const std::size_t attached = openDescriptors();
  {
    const CompactAbove compact(1);  // every commit starts a fresh journal
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(commitState(*f.state));
      EXPECT_LE(openDescriptors(), attached + 2);
    }
  }
  f.state.reset();
  EXPECT_EQ(openDescriptors(), attached - 1) << "the writer lock and every held file are closed";
}

// Every descriptor a failed attach or recovery opened is closed on its way
// out: a store that fails start-up holds nothing but its writer lock (none
// after a failed attach), so the directory can be attached again at once.
struct OpenFault {
  const char* name;
  IoOp op;
  const char* file;  // a suffix of the path that fails
};

TEST(Attach, AFailedAttachLeavesNoDescriptorOpen) {
  const OpenFault faults[] = {{"directory mode", IoOp::Chmod, ""},
                              {"writer.lock open", IoOp::Open, "/writer.lock"},
                              {"writer.lock taken", IoOp::Lock, "/writer.lock"},
                              {"writer.lock mode", IoOp::Fchmod, "/writer.lock"}};
  for (const OpenFault& c : faults) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FaultyIo io;
    DurableState state(io);
    io.failOn(c.op, c.file, Error::InputOutput);
    const std::size_t before = openDescriptors();
    EXPECT_FALSE(attachStore(state, dir.path()));
    EXPECT_EQ(openDescriptors(), before);
    ASSERT_TRUE(commitState(state)) << "a state whose attach failed has no store to write";
    EXPECT_FALSE(std::filesystem::exists(dir / "journal.log"));
    io.fault = nullptr;
    EXPECT_TRUE(attachStore(state, dir.path())) << "the failed attach left writer.lock locked";
  }
}

TEST(Recovery, AFailedRecoveryLeavesOnlyTheWriterLockOpen) {
  struct Case {
    OpenFault fault;
    bool journal;   // the store has a journal (else only a snapshot)
    bool snapshot;  // and a snapshot
  };
  const Case cases[] = {{{"journal unreadable", IoOp::Pread, "/journal.log"}, true, true},
                        {{"journal rewrite unsynced", IoOp::Fsync, "/journal.tmp"}, true, true},
                        {{"journal rewrite not renamed", IoOp::Rename, "/journal.tmp"}, true, true},
                        {{"snapshot unreadable", IoOp::Pread, "/snapshot.json"}, false, true},
                        {{"first commit unsynced", IoOp::Fsync, "/journal.log"}, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.name);
    StoreFixture f;
    ASSERT_TRUE(commitState(*f.state));
    if (!c.journal) std::filesystem::remove(f.path("journal.log"));
    if (!c.snapshot) std::filesystem::remove(f.path("snapshot.json"));
    f.reopen();
    const std::size_t attached = openDescriptors();
    f.io.failOn(c.fault.op, c.fault.file, Error::InputOutput);
    EXPECT_FALSE(recoverStore(*f.state));
    EXPECT_EQ(openDescriptors(), attached);
    releaseDurableState(*f.state);
    EXPECT_EQ(openDescriptors(), attached - 1) << "the writer lock is closed with the store";
  }
}

TEST(ResetState, StartsANewEmptyStreamAndKeepsEverythingElse) {
  StoreFixture f;
  f.state->snapshotVersion = 7;
  f.state->nextEventSequence = 42;
  f.state->eventStreamResetPending = true;
  f.state->events.resize(3);
  ASSERT_TRUE(appendOrchestrationReceipt(*f.state, "key", OrchestrationReceiptKind{}, "", std::nullopt, ""));
  const std::string oldEpoch = f.state->streamEpoch;
  ASSERT_TRUE(resetState(*f.state));
  EXPECT_TRUE(f.state->events.empty());
  EXPECT_EQ(f.state->nextEventSequence, 1u);
  EXPECT_FALSE(f.state->eventStreamResetPending);
  EXPECT_EQ(f.state->snapshotVersion, 7u);
  EXPECT_EQ(f.state->orchestrationReceipts.size(), 1u);
  EXPECT_NE(f.state->streamEpoch, oldEpoch);
  EXPECT_TRUE(isUuid(f.state->streamEpoch));
  EXPECT_EQ(f.state->streamEpoch[14], '4');
  EXPECT_FALSE(testing::fileExists(f.path("journal.log"))) << "resetting writes no file";
}

TEST(Quarantine, MovesTheFileAsideUnderARandomIdAndToleratesAMissingFile) {
  StoreFixture f;
  ASSERT_TRUE(commitState(*f.state));
  ASSERT_EQ(::chmod(f.path("journal.log").c_str(), 0640), 0);
  const std::string content = f.journal();
  ASSERT_TRUE(quarantineStoreFile(*f.state, "journal.log"));
  EXPECT_FALSE(testing::fileExists(f.path("journal.log")));
  int moved = 0;
  for (const auto& entry : std::filesystem::directory_iterator(f.dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("journal.log.corrupt-", 0) != 0) continue;
    ++moved;
    const std::string id = name.substr(std::string("journal.log.corrupt-").size());
    EXPECT_TRUE(isUuid(id)) << name;
    EXPECT_EQ(testing::readFile(entry.path().string()), content);
    EXPECT_EQ(testing::fileMode(entry.path().string()), 0640u) << "the mode is left as it was";
  }
  EXPECT_EQ(moved, 1);
  EXPECT_TRUE(quarantineStoreFile(*f.state, "journal.log")) << "a missing file is not an error";
}

TEST(WriterLock, IsExclusiveBetweenStatesAndReleasedWithTheState) {
  StoreFixture f;
  {
    DurableState other(f.io);
    EXPECT_EQ(attachStore(other, f.dir.path()).error(), Error::WouldBlock);
  }
  f.state.reset();
  DurableState again(f.io);
  EXPECT_TRUE(attachStore(again, f.dir.path()));
  EXPECT_EQ(testing::fileMode(f.path("writer.lock")), 0600u);
  EXPECT_EQ(std::filesystem::file_size(f.path("writer.lock")), 0u);
}

}  // namespace
}  // namespace orvex::divida
