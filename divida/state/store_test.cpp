#include "divida/state/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "common/crc32.h"
#include "common/uuid.h"
#include "divida/state/document.h"
#include "divida/state/receipts.h"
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

// Pads the state with one receipt so its document is exactly `size` bytes.
void padDocumentTo(DurableState& state, std::size_t size) {
  state.orchestrationReceipts.clear();
  ASSERT_TRUE(appendOrchestrationReceipt(state, "", OrchestrationReceiptKind{}, "", std::nullopt, ""));
  const std::size_t base = documentOf(state, state.snapshotVersion + 1).size();
  ASSERT_LE(base, size);
  state.orchestrationReceipts.back().key.assign(size - base, 'k');
  ASSERT_EQ(documentOf(state, state.snapshotVersion + 1).size(), size);
}

// Documents of either size class: a small one, whose snapshot is staged
// after the journal line, and one large enough to be staged on a thread of
// its own while the line is written.
constexpr std::size_t kDocumentSizes[] = {0, 128 * 1024};

std::string sizeName(std::size_t size) { return size == 0 ? "small document" : "large document"; }

TEST(JournalLine, IsEightLowercaseHexDigitsTabDocumentLineFeed) {
  EXPECT_EQ(formatJournalLine(0x0000abcd, "{}"), "0000abcd\t{}\n");
  EXPECT_EQ(formatJournalLine(0xCBF43926, "x"), "cbf43926\tx\n");
  EXPECT_EQ(formatJournalLine(0, ""), "00000000\t\n");
}

TEST(StatePath, JoinsWithExactlyOneSlash) {
  StoreFixture f;
  const std::string dir = f.state->stateDirectory;
  EXPECT_EQ(statePath(*f.state, "journal.log"), dir + "/journal.log");
  EXPECT_EQ(statePath(*f.state, "/journal.log"), dir + "/journal.log");
  f.state->stateDirectory = dir + "/";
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
  for (const std::size_t size : kDocumentSizes) {
    SCOPED_TRACE(sizeName(size));
    StoreFixture f;
    if (size > 0) padDocumentTo(*f.state, size);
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
                                           AppendFault{IoOp::Fchmod, Error::AccessDenied},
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
  for (const std::size_t size : kDocumentSizes) {
    SCOPED_TRACE(sizeName(size));
    StoreFixture f;
    if (size > 0) padDocumentTo(*f.state, size);
    ASSERT_TRUE(commitState(*f.state));
    const std::string oldSnapshot = f.snapshot();
    ASSERT_EQ(::truncate(f.path("journal.log").c_str(), static_cast<off_t>(kJournalCompactionBytes + 100)), 0);
    f.io.failOn(GetParam().op, GetParam().path, Error::InputOutput);
    ASSERT_TRUE(commitState(*f.state));
    EXPECT_EQ(f.state->snapshotVersion, 2u);
    EXPECT_FALSE(f.state->durabilityLost);
    EXPECT_EQ(f.snapshot(), oldSnapshot);
    const std::string document = documentOf(*f.state, 2);
    EXPECT_EQ(f.journal(), formatJournalLine(crc32(document), document));
    f.io.fault = nullptr;
    ASSERT_TRUE(commitState(*f.state));
    EXPECT_EQ(f.snapshot(), documentOf(*f.state, 3));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CommitSnapshotFault,
                         ::testing::Values(SnapshotFault{IoOp::Open, "/snapshot.tmp"},
                                           SnapshotFault{IoOp::Fchmod, "/snapshot.tmp"},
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
  for (const std::size_t size : kDocumentSizes) {
    SCOPED_TRACE(sizeName(size));
    StoreFixture f;
    if (size > 0) padDocumentTo(*f.state, size);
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
  EXPECT_FALSE(testing::fileExists(f.path("snapshot.tmp")));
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
