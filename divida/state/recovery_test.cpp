/*
 * Tests readJournal's line rules and its window, then recoverStore's choice among journal,
 * snapshot and a new store. The files are written into a StoreFixture's directory, and faults are
 * injected through its FaultyIo. documentWithVersion fixes the installation id and stream epoch,
 * so a document's bytes depend only on its version and results can be compared byte for byte.
 */
#include "divida/state/recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/crc32.h"
#include "divida/state/document.h"
#include "divida/state/loader.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {

using testing::IoOp;
using testing::StoreFixture;

std::string documentWithVersion(std::uint64_t version) {
  testing::FaultyIo io;
  DurableState state(io);
  state.installationId = testing::kTestInstallationId;
  state.streamEpoch = "11111111-1111-4111-8111-111111111111";
  std::string out;
  writeStateDocument(state, version, out);
  return out;
}

// A whole journal line carrying its CRC-32. It ends with a line feed, which the
// last_line_without_lf_but_valid case drops by cutting one byte.
std::string line(std::uint64_t version) {
  const std::string d = documentWithVersion(version);
  return formatJournalLine(crc32(d), d);
}

std::size_t quarantinedCount(const StoreFixture& f, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path())) {
    // rfind at position 0 is a prefix test: this counts each entry whose name starts with name
    // followed by .corrupt-.
    n += e.path().filename().string().rfind(name + ".corrupt-", 0) == 0;
  }
  return n;
}

// What readJournal makes of a journal's bytes: the version of the document
// it returns, none (0), or CorruptStore (-1).
struct JournalCase {
  const char* name;
  std::string bytes;
  long long expected;
};

// Upper-cases the first eight characters, the CRC's hex digits, to show that the CRC parse accepts
// either case.
std::string upperCrcLine(std::uint64_t version) {
  std::string l = line(version);
  for (std::size_t i = 0; i < 8; ++i) l[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(l[i])));
  return l;
}

std::vector<JournalCase> journalCases() {
  const std::string l3 = line(3);
  // A torn third line without a line feed is ignored and version 2 wins, but the same half line
  // ending in a line feed is corrupt. A bad line is corrupt even when a good one follows it. Only
  // line feeds, or only a torn line, leave no valid line, so they are corrupt rather than none. A
  // leading 1 makes the CRC nine hex digits, which is over 32 bits.
  return {
      {"empty", "", 0},
      {"three_valid_lines", line(1) + line(2) + line(3), 3},
      {"torn_last_line_without_lf", line(1) + line(2) + l3.substr(0, l3.size() / 2), 2},
      {"torn_line_with_lf", line(1) + l3.substr(0, l3.size() / 2) + "\n", -1},
      {"valid_bad_crc_valid", line(1) + "00000000\t{}\n" + line(3), -1},
      {"only_line_feeds", "\n\n\n", -1},
      {"empty_lines_skipped", "\n" + line(1) + "\n\n" + line(2), 2},
      {"upper_case_crc", upperCrcLine(4), 4},
      {"crc_with_underscore_and_plus", "+" + line(5).substr(0, 4) + "_" + line(5).substr(4), 5},
      {"only_a_torn_line", l3.substr(0, 20), -1},
      {"no_tab", "cbf43926 123456789\n", -1},
      {"crc_over_32_bits", "1" + line(1), -1},
      {"last_line_without_lf_but_valid", line(1) + l3.substr(0, l3.size() - 1), 3},
  };
}

class JournalReading : public ::testing::TestWithParam<JournalCase> {};

TEST_P(JournalReading, FindsTheNewestValidLine) {
  StoreFixture f;
  // Only the empty case writes a zero-byte file, which reads as no record just like an absent
  // journal; every other case has bytes.
  if (!GetParam().bytes.empty() || std::string(GetParam().name) == "empty") {
    testing::writeFile(f.path("journal.log"), GetParam().bytes);
  }
  auto r = readJournal(*f.state);
  if (GetParam().expected < 0) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::CorruptStore);
  } else if (GetParam().expected == 0) {
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  } else {
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, documentWithVersion(static_cast<std::uint64_t>(GetParam().expected)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalReading, ::testing::ValuesIn(journalCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(JournalReading, MissingJournalIsNoRecord) {
  StoreFixture f;
  auto r = readJournal(*f.state);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(JournalReading, OnlyTheWindowIsRead) {
  StoreFixture f;
  const std::string l2 = line(2);
  const std::string l3 = line(3);
  // A damaged older line that falls before (or is cut by) the window does not matter.
  testing::writeFile(f.path("journal.log"), "garbage\n" + line(1) + l2 + l3);
  // A window of l2, l3 and 5 more bytes starts inside line(1). Its first line feed ends that line,
  // so the cut line and the garbage before it are never checked, and version 3 is returned.
  auto r = readJournal(*f.state, l2.size() + l3.size() + 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, documentWithVersion(3));
  // A window that holds no line feed, or nothing after its first one, is corrupt.
  EXPECT_EQ(readJournal(*f.state, l3.size() - 1).error(), Error::CorruptStore);
  EXPECT_EQ(readJournal(*f.state, l3.size()).error(), Error::CorruptStore);
}

TEST(JournalReading, AJournalShorterThanItsSizeIsCorrupt) {
  StoreFixture f;
  testing::writeFile(f.path("journal.log"), line(1));
  // The reported size of 100000 is larger than the file, so reading the window hits end of stream,
  // which readJournal reports as CorruptStore.
  f.io.sizeOverride = [](const std::string& path) -> std::optional<std::uint64_t> {
    if (path.ends_with("/journal.log")) return 100000;
    return std::nullopt;
  };
  EXPECT_EQ(readJournal(*f.state).error(), Error::CorruptStore);
}

TEST(JournalReading, AReadFailureIsItsOwnError) {
  StoreFixture f;
  testing::writeFile(f.path("journal.log"), line(1));
  // A read failure other than end of stream is returned as it is, not as CorruptStore.
  f.io.failOn(IoOp::Pread, "/journal.log", Error::InputOutput);
  EXPECT_EQ(readJournal(*f.state).error(), Error::InputOutput);
}

TEST(Recovery, NewStoreWhenNothingExists) {
  StoreFixture f;
  auto r = recoverStore(*f.state);
  ASSERT_TRUE(r);
  EXPECT_EQ(f.state->snapshotVersion, 1u);
  EXPECT_EQ(f.state->recovery, RecoveryFlag::None);
  EXPECT_TRUE(f.io.capturedStderr.empty());
  // A new store leaves one journal line whose document matches the snapshot.
  EXPECT_EQ(testing::lineCount(f.journal()), 1u);
  EXPECT_EQ(testing::newestDocument(f.journal()), f.snapshot());
  EXPECT_NE(f.state->streamEpoch, "00000000-0000-4000-8000-000000000000") << "a new store draws a random epoch";
  // Index 14 of a UUID in its 36-character text form is the version digit, and 4 marks a random
  // one.
  EXPECT_EQ(f.state->streamEpoch[14], '4');
}

TEST(Recovery, AJournalRecordRewritesBothFilesFromItself) {
  StoreFixture f;
  // The torn 30-byte tail of version 3 is tolerated, so version 2 is the record. Recovery then
  // rewrites the journal to that one line and rewrites the snapshot from version 1 to version 2.
  testing::writeFile(f.path("journal.log"), line(1) + line(2) + line(3).substr(0, 30));
  testing::writeFile(f.path("snapshot.json"), documentWithVersion(1));
  ASSERT_TRUE(recoverStore(*f.state));
  EXPECT_EQ(f.state->snapshotVersion, 2u);
  EXPECT_EQ(f.journal(), line(2));
  EXPECT_EQ(f.snapshot(), documentWithVersion(2));
  EXPECT_TRUE(f.io.capturedStderr.empty());
  EXPECT_EQ(quarantinedCount(f, "journal.log"), 0u);
}

// The rewrite of snapshot.json from the journal, cut short: snapshot.tmp
// is marked unfinished, so that what is left of it never reads as a
// document, and snapshot.json stays as it was.
TEST(Recovery, ASnapshotRewriteCutShortIsMarkedUnfinished) {
  StoreFixture f;
  testing::writeFile(f.path("journal.log"), line(1) + line(2));
  testing::writeFile(f.path("snapshot.json"), documentWithVersion(1));
  f.io.shortWrites = 8;
  f.io.failOn(IoOp::Pwrite, "/snapshot.tmp", Error::InputOutput, 3);
  // Recovery still succeeds, because the snapshot write's result is ignored and the journal
  // rewrite ran before it.
  ASSERT_TRUE(recoverStore(*f.state));
  EXPECT_EQ(f.journal(), line(2));
  EXPECT_EQ(f.snapshot(), documentWithVersion(1));
  const std::string left = testing::readFile(f.path("snapshot.tmp"));
  EXPECT_EQ(left.substr(0, 1), "~") << left;
}

TEST(Recovery, ACorruptJournalIsQuarantinedAndTheSnapshotLoaded) {
  StoreFixture f;
  // junk ends with a line feed, so it is not a torn tail. The journal is corrupt and quarantined,
  // and the snapshot becomes the source.
  testing::writeFile(f.path("journal.log"), line(1) + "junk\n");
  testing::writeFile(f.path("snapshot.json"), documentWithVersion(1));
  ASSERT_TRUE(recoverStore(*f.state));
  EXPECT_EQ(f.io.capturedStderr, kJournalQuarantinedNotice);
  EXPECT_EQ(f.state->recovery, RecoveryFlag::JournalQuarantined);
  EXPECT_EQ(quarantinedCount(f, "journal.log"), 1u);
  EXPECT_FALSE(testing::fileExists(f.path("journal.log"))) << "the next commit creates a new one";
  EXPECT_EQ(f.state->snapshotVersion, 1u);
  EXPECT_EQ(f.snapshot(), documentWithVersion(1)) << "a loaded snapshot is not rewritten";
}

TEST(Recovery, ASnapshotAtTheBoundIsReadAndOneByteMoreIsQuarantined) {
  {
    StoreFixture f;
    std::string padded = documentWithVersion(4);
    // Padding with spaces keeps the document decodable, and a snapshot of exactly
    // kMaxDocumentBytes is still read.
    padded.resize(kMaxDocumentBytes, ' ');
    testing::writeFile(f.path("snapshot.json"), padded);
    ASSERT_TRUE(recoverStore(*f.state));
    EXPECT_EQ(f.state->snapshotVersion, 4u);
    EXPECT_TRUE(f.io.capturedStderr.empty());
  }
  {
    StoreFixture f;
    std::string padded = documentWithVersion(4);
    padded.resize(kMaxDocumentBytes + 1, ' ');
    testing::writeFile(f.path("snapshot.json"), padded);
    // One byte over the bound gives StreamTooLong, so the snapshot is quarantined and a new store
    // at version 1 is created.
    ASSERT_TRUE(recoverStore(*f.state));
    EXPECT_EQ(f.io.capturedStderr, kSnapshotQuarantinedNotice);
    EXPECT_EQ(quarantinedCount(f, "snapshot.json"), 1u);
    EXPECT_EQ(f.state->snapshotVersion, 1u) << "a new store";
    EXPECT_EQ(f.snapshot(), testing::newestDocument(f.journal()));
  }
}

TEST(Recovery, BothQuarantinedReportsTheJournal) {
  StoreFixture f;
  testing::writeFile(f.path("journal.log"), "junk\n");
  std::string padded = documentWithVersion(4);
  padded.resize(kMaxDocumentBytes + 1, ' ');
  testing::writeFile(f.path("snapshot.json"), padded);
  ASSERT_TRUE(recoverStore(*f.state));
  // The journal flag is set first, and the snapshot flag is set only when no flag is set yet, so
  // only the journal notice is written.
  EXPECT_EQ(f.io.capturedStderr, kJournalQuarantinedNotice);
  EXPECT_EQ(quarantinedCount(f, "journal.log"), 1u);
  EXPECT_EQ(quarantinedCount(f, "snapshot.json"), 1u);
  EXPECT_EQ(f.state->snapshotVersion, 1u);
}

// Faults that end recovery leave every file exactly as it was.
TEST(Recovery, FailuresLeaveTheFilesAlone) {
  struct Case {
    const char* name;
    std::string journal;
    std::string snapshot;
    std::function<void(testing::FaultyIo&)> arrange;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"snapshot_not_json", "", "{not json", nullptr, Error::SyntaxError},
      {"undecodable_journal_record", formatJournalLine(crc32("[]"), "[]"), documentWithVersion(1), nullptr,
       Error::UnexpectedToken},
      {"rewrite_fails", line(2) + line(3).substr(0, 9), documentWithVersion(1),
       [](testing::FaultyIo& io) { io.failOn(IoOp::Rename, "/journal.tmp", Error::NoSpaceLeft); },
       Error::NoSpaceLeft},
      {"quarantine_rename_fails", "junk\n", documentWithVersion(1),
       [](testing::FaultyIo& io) { io.failOn(IoOp::Rename, "/journal.log", Error::AccessDenied); },
       Error::AccessDenied},
      {"snapshot_unreadable", "", documentWithVersion(1),
       [](testing::FaultyIo& io) { io.failOn(IoOp::Open, "/snapshot.json", Error::AccessDenied); },
       Error::AccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    // An empty journal string writes no journal file, so the journal content check below is
    // skipped.
    if (!c.journal.empty()) testing::writeFile(f.path("journal.log"), c.journal);
    testing::writeFile(f.path("snapshot.json"), c.snapshot);
    if (c.arrange) c.arrange(f.io);
    auto r = recoverStore(*f.state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    f.io.fault = nullptr;
    EXPECT_EQ(f.snapshot(), c.snapshot);
    if (!c.journal.empty()) {
      EXPECT_EQ(f.journal(), c.journal);
    }
    EXPECT_EQ(quarantinedCount(f, "journal.log"), 0u);
    EXPECT_TRUE(f.io.capturedStderr.empty());
  }
}

TEST(Recovery, CommitLoadCommitWritesTheSameBytesOneVersionLater) {
  StoreFixture f;
  ASSERT_TRUE(recoverStore(*f.state));
  ASSERT_TRUE(commitState(*f.state));
  const std::string first = f.snapshot();
  f.reopen();
  ASSERT_TRUE(recoverStore(*f.state));
  ASSERT_TRUE(commitState(*f.state));
  std::string expected = first;
  const std::string from = "\"snapshot_version\":2,";
  // The first commit after a new store writes version 2. After reopening and recovering, the next
  // commit writes version 3, and only that field may differ, so decoding and re-encoding keep
  // every other byte.
  expected.replace(expected.find(from), from.size(), "\"snapshot_version\":3,");
  EXPECT_EQ(f.snapshot(), expected);
}

}  // namespace
}  // namespace orvex::divida
