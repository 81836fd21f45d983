// Store recovery at start-up as an operator sees it: which record the daemon
// goes on from, what it says on stderr, which files it moves aside and what
// the state directory holds afterwards. The journals and snapshots are made
// here byte by byte, from a document the daemon itself wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;
using ::orvex::e2e::PrintTo;

// The bounds recovery works with: the longest document, and the journal
// window (two longest lines).
constexpr std::uint64_t kMaxDocumentBytes = 67'108'864;
constexpr std::uint64_t kJournalWindowBytes = 134'217'748;
// The version of the snapshot placed beside the journal in the table, so
// that a state taken from it can be told from one taken from the journal.
constexpr std::uint64_t kSnapshotVersion = 7;
// Files up to this size are compared byte for byte, larger ones by size.
constexpr std::uintmax_t kWholeCompareBytes = 1 << 20;

// A file of `size` bytes that holds `tail` at its end and a hole before it.
void writeSparse(const fs::path& path, std::uint64_t size, std::string_view tail) {
  ASSERT_LE(tail.size(), size);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  const auto offset = static_cast<off_t>(size - tail.size());
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), offset), static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

std::uintmax_t sizeOf(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Names in `dir` of the form `<file>.corrupt-<v4 id>`.
std::vector<std::string> quarantined(const fs::path& dir, const std::string& file) {
  std::vector<std::string> found;
  const std::string prefix = file + ".corrupt-";
  for (const auto& name : listNames(dir)) {
    if (!name.starts_with(prefix)) continue;
    EXPECT_TRUE(isV4Id(std::string_view(name).substr(prefix.size()))) << name;
    found.push_back(name);
  }
  return found;
}

// Documents of the installation that differ only in snapshot_version.
struct Docs {
  std::string base;  // version 1
  std::string operator()(std::uint64_t version) const { return withVersion(base, version); }
  std::string line(std::uint64_t version) const { return journalLine((*this)(version)); }
};

enum class SnapshotFile { None, Version7, Exactly64MiB, Over64MiB };

enum class Outcome {
  JournalLoaded,  // files rewritten from the journal record `version`
  SnapshotKept,   // the snapshot loaded; it and an unquarantined journal unchanged
  NewStore,       // a new, empty store at version 1
};

struct RecoveryCase {
  const char* name;
  // Writes journal.log (or leaves it missing).
  std::function<void(const fs::path&, const Docs&)> journal;
  SnapshotFile snapshot;
  Outcome outcome;
  std::uint64_t version = 0;  // for JournalLoaded
  std::string_view notice = "";
  bool journalQuarantined = false;
  bool snapshotQuarantined = false;
};

class RecoveryTest : public DaemonE2eTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryTest, StartsFromTheRightRecord) {
  const RecoveryCase& c = GetParam();
  const Docs docs{freshDocument()};
  ASSERT_FALSE(HasFatalFailure());
  const fs::path dir = root() / "s";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const fs::path journal = dir / "journal.log";
  const fs::path snapshot = dir / "snapshot.json";

  c.journal(journal, docs);
  switch (c.snapshot) {
    case SnapshotFile::None:
      break;
    case SnapshotFile::Version7:
      writeFile(snapshot, docs(kSnapshotVersion));
      break;
    case SnapshotFile::Exactly64MiB: {
      std::string padded = docs(kSnapshotVersion);
      padded.resize(kMaxDocumentBytes, ' ');  // whitespace may follow the document
      writeFile(snapshot, padded);
      break;
    }
    case SnapshotFile::Over64MiB:
      writeSparse(snapshot, kMaxDocumentBytes + 1, docs(kSnapshotVersion));
      break;
  }
  ASSERT_FALSE(HasFatalFailure());
  const bool journalExisted = fs::exists(journal);
  const bool snapshotExisted = fs::exists(snapshot);
  const auto journalSize = sizeOf(journal);
  const auto snapshotSize = sizeOf(snapshot);
  const std::string journalBefore = journalExisted && journalSize < kWholeCompareBytes ? readFile(journal) : "";
  const std::string snapshotBefore = snapshotExisted && snapshotSize < kWholeCompareBytes ? readFile(snapshot) : "";

  const ProcessResult r = runDaemon(serveArgs("s"));
  ASSERT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err, c.notice);
  EXPECT_EQ(r.out, "");

  const auto movedJournal = quarantined(dir, "journal.log");
  ASSERT_EQ(movedJournal.size(), c.journalQuarantined ? 1u : 0u);
  if (c.journalQuarantined) {
    EXPECT_EQ(sizeOf(dir / movedJournal[0]), journalSize);
    if (journalSize < kWholeCompareBytes) {
      EXPECT_EQ(readFile(dir / movedJournal[0]), journalBefore);
    }
  }
  const auto movedSnapshot = quarantined(dir, "snapshot.json");
  ASSERT_EQ(movedSnapshot.size(), c.snapshotQuarantined ? 1u : 0u);
  if (c.snapshotQuarantined) {
    EXPECT_EQ(sizeOf(dir / movedSnapshot[0]), snapshotSize);
  }

  switch (c.outcome) {
    case Outcome::JournalLoaded:
      EXPECT_EQ(readFile(journal), docs.line(c.version));
      EXPECT_EQ(readFile(snapshot), docs(c.version));
      expectValidStore(dir);
      break;
    case Outcome::SnapshotKept:
      EXPECT_EQ(sizeOf(snapshot), snapshotSize);
      if (snapshotSize < kWholeCompareBytes) {
        EXPECT_EQ(readFile(snapshot), snapshotBefore);
      }
      EXPECT_EQ(fs::exists(journal), journalExisted && !c.journalQuarantined);
      if (fs::exists(journal)) {
        EXPECT_EQ(readFile(journal), journalBefore);
      }
      break;
    case Outcome::NewStore: {
      expectValidStore(dir);
      const std::string fresh = readFile(snapshot);
      EXPECT_EQ(numberField(fresh, "snapshot_version"), 1u);
      EXPECT_TRUE(isV4Id(stringField(fresh, "stream_epoch")));
      EXPECT_NE(stringField(fresh, "stream_epoch"), stringField(docs.base, "stream_epoch"));
      break;
    }
  }
  for (const auto& name : listNames(dir)) EXPECT_EQ(permissions(dir / name), 0600u) << name;
  EXPECT_EQ(readFile(dir / "writer.lock"), "");
}

using JournalWriter = std::function<void(const fs::path&, const Docs&)>;

JournalWriter journalOf(std::function<std::string(const Docs&)> content) {
  return [content](const fs::path& path, const Docs& docs) { writeFile(path, content(docs)); };
}

void noJournal(const fs::path&, const Docs&) {}

std::string tornHalf(const std::string& line) { return line.substr(0, line.size() / 2); }

// A journal that begins with a line of `size - tail` NUL bytes (a hole) and
// ends with the valid line of version 1.
JournalWriter damagedFirstLineThenValid(std::uint64_t size) {
  return [size](const fs::path& path, const Docs& docs) { writeSparse(path, size, "\n" + docs.line(1)); };
}

INSTANTIATE_TEST_SUITE_P(
    E2e, RecoveryTest,
    ::testing::Values(
        RecoveryCase{"ThreeValidLines",
                     journalOf([](const Docs& d) { return d.line(1) + d.line(2) + d.line(3); }),
                     SnapshotFile::Version7, Outcome::JournalLoaded, 3},
        RecoveryCase{"TornTailWithoutLineFeed",
                     journalOf([](const Docs& d) { return d.line(1) + d.line(2) + tornHalf(d.line(3)); }),
                     SnapshotFile::Version7, Outcome::JournalLoaded, 2},
        RecoveryCase{"TornTailWithLineFeed",
                     journalOf([](const Docs& d) { return d.line(1) + d.line(2) + tornHalf(d.line(3)) + "\n"; }),
                     SnapshotFile::Version7, Outcome::SnapshotKept, 0, kJournalNotice, true},
        RecoveryCase{"JunkLineAppended", journalOf([](const Docs& d) { return d.line(1) + "junk\n"; }),
                     SnapshotFile::Version7, Outcome::SnapshotKept, 0, kJournalNotice, true},
        RecoveryCase{"WrongCrcBetweenValidLines",
                     journalOf([](const Docs& d) {
                       std::string bad = d.line(2);
                       bad[7] = bad[7] == '0' ? '1' : '0';
                       return d.line(1) + bad + d.line(3);
                     }),
                     SnapshotFile::Version7, Outcome::SnapshotKept, 0, kJournalNotice, true},
        RecoveryCase{"LineWithoutTabBetweenValidLines",
                     journalOf([](const Docs& d) { return d.line(1) + "0badc0de{}\n" + d.line(3); }),
                     SnapshotFile::Version7, Outcome::SnapshotKept, 0, kJournalNotice, true},
        RecoveryCase{"OnlyLineFeeds", journalOf([](const Docs&) { return "\n\n\n"; }), SnapshotFile::Version7,
                     Outcome::SnapshotKept, 0, kJournalNotice, true},
        RecoveryCase{"TornLineWithNothingBeforeIt",
                     journalOf([](const Docs& d) { return tornHalf(d.line(1)); }), SnapshotFile::Version7,
                     Outcome::SnapshotKept, 0, kJournalNotice, true},
        RecoveryCase{"EmptyLinesAreSkipped",
                     journalOf([](const Docs& d) { return "\n" + d.line(1) + "\n\n" + d.line(2) + "\n"; }),
                     SnapshotFile::Version7, Outcome::JournalLoaded, 2},
        RecoveryCase{"CrcWithALeadingZeroDigit", journalOf([](const Docs& d) { return "0" + d.line(2); }),
                     SnapshotFile::Version7, Outcome::JournalLoaded, 2},
        RecoveryCase{"EmptyJournal", journalOf([](const Docs&) { return ""; }), SnapshotFile::Version7,
                     Outcome::SnapshotKept},
        RecoveryCase{"NoJournal", noJournal, SnapshotFile::Version7, Outcome::SnapshotKept},
        RecoveryCase{"NeitherFile", noJournal, SnapshotFile::None, Outcome::NewStore},
        RecoveryCase{"JournalWithoutSnapshot", journalOf([](const Docs& d) { return d.line(1) + d.line(2); }),
                     SnapshotFile::None, Outcome::JournalLoaded, 2},
        RecoveryCase{"CorruptJournalWithoutSnapshot", journalOf([](const Docs&) { return "junk\n"; }),
                     SnapshotFile::None, Outcome::NewStore, 0, kJournalNotice, true},
        RecoveryCase{"JournalLongerThanTheWindowSkipsItsCutFirstLine",
                     damagedFirstLineThenValid(kJournalWindowBytes + 1), SnapshotFile::Version7,
                     Outcome::JournalLoaded, 1},
        RecoveryCase{"JournalOfExactlyTheWindowChecksItsFirstLine", damagedFirstLineThenValid(kJournalWindowBytes),
                     SnapshotFile::Version7, Outcome::SnapshotKept, 0, kJournalNotice, true},
        RecoveryCase{"SnapshotOfExactly64MiB", noJournal, SnapshotFile::Exactly64MiB, Outcome::SnapshotKept},
        RecoveryCase{"SnapshotOver64MiB", noJournal, SnapshotFile::Over64MiB, Outcome::NewStore, 0,
                     kSnapshotNotice, false, true},
        RecoveryCase{"CorruptJournalAndSnapshotOver64MiB", journalOf([](const Docs&) { return "junk\n"; }),
                     SnapshotFile::Over64MiB, Outcome::NewStore, 0, kJournalNotice, true, true}),
    CaseName());

TEST_F(DaemonE2eTest, RestartOfAValidStoreCommitsNothing) {
  startCleanly("s");
  const fs::path dir = root() / "s";
  const std::string journal = readFile(dir / "journal.log");
  const std::string snapshot = readFile(dir / "snapshot.json");
  for (int restart = 0; restart < 2; ++restart) {
    startCleanly("s");
    EXPECT_EQ(readFile(dir / "journal.log"), journal);
    EXPECT_EQ(readFile(dir / "snapshot.json"), snapshot);
    EXPECT_EQ(listNames(dir), (std::vector<std::string>{"journal.log", "snapshot.json", "writer.lock"}));
  }
  expectValidStore(dir);
}

TEST_F(DaemonE2eTest, CrcInUpperCaseHexIsValid) {
  const Docs docs{freshDocument()};
  // Take the first version whose CRC shows a letter, so the case matters.
  std::uint64_t version = 2;
  while (docs.line(version).find_first_of("abcdef") >= 8) ++version;
  std::string line = docs.line(version);
  for (std::size_t i = 0; i < 8; ++i) line[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
  const fs::path dir = root() / "s";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  writeFile(dir / "journal.log", line);

  startCleanly("s");
  EXPECT_EQ(readFile(dir / "journal.log"), docs.line(version));  // rewritten in lower case
  EXPECT_EQ(readFile(dir / "snapshot.json"), docs(version));
}

// A document without a usable event stream is loaded, and the stream reset
// is committed on top of it before the daemon serves.
struct StreamResetCase {
  const char* name;
  std::function<std::string(const std::string&)> edit;
};

class StreamResetTest : public DaemonE2eTest, public ::testing::WithParamInterface<StreamResetCase> {};

TEST_P(StreamResetTest, IsCommittedAtStartUp) {
  const Docs docs{freshDocument()};
  const std::string document = GetParam().edit(docs(3));
  const fs::path dir = root() / "s";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  writeFile(dir / "journal.log", docs.line(1) + journalLine(document));

  startCleanly("s");
  const std::string journal = readFile(dir / "journal.log");
  const std::string snapshot = readFile(dir / "snapshot.json");
  EXPECT_TRUE(journal.starts_with(journalLine(document))) << "the loaded record is kept as the first line";
  EXPECT_EQ(journal, journalLine(document) + journalLine(snapshot));
  EXPECT_EQ(numberField(snapshot, "snapshot_version"), 4u);
  EXPECT_EQ(numberField(snapshot, "event_schema_version"), 1u);
  EXPECT_TRUE(isV4Id(stringField(snapshot, "stream_epoch"))) << snapshot;
  EXPECT_NE(stringField(snapshot, "stream_epoch"), stringField(docs.base, "stream_epoch"));
  EXPECT_EQ(numberField(snapshot, "next_event_sequence"), 1u);
  expectValidStore(dir);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, StreamResetTest,
    ::testing::Values(StreamResetCase{"EmptyStreamEpoch",
                                      [](const std::string& d) {
                                        const std::string epoch = stringField(d, "stream_epoch");
                                        return replaceOnce(d, "\"stream_epoch\":\"" + epoch + "\"",
                                                            "\"stream_epoch\":\"\"");
                                      }},
                      StreamResetCase{"EventSchemaVersionZero",
                                      [](const std::string& d) {
                                        return replaceOnce(d, "\"event_schema_version\":1",
                                                            "\"event_schema_version\":0");
                                      }}),
    CaseName());

// snapshot.tmp stays between commits (the next snapshot is written over
// the one replaced), and start-up never reads it: whether it holds a whole
// document one commit newer than snapshot.json or one cut short (marked
// unfinished, as a commit leaves it), the daemon loads what it would load
// without it, from the journal or, with the journal damaged, from
// snapshot.json, and writes none of it back.
struct KeptSnapshotTmpCase {
  const char* name;
  bool whole;
  bool journalDamaged;
};

class KeptSnapshotTmpTest : public DaemonE2eTest, public ::testing::WithParamInterface<KeptSnapshotTmpCase> {
 protected:
  // Runs the daemon on `dir` with `input`, expecting `notice` on standard
  // error; its standard output.
  std::string serveOn(const std::string& dir, std::string input, std::string_view notice = "") {
    ProcessOptions options = daemonOptions(serveArgs(dir));
    options.stdinText = std::move(input);
    const ProcessResult r = runProcess(std::move(options));
    EXPECT_TRUE(r.exited(0) && r.err == notice) << describe(r);
    return r.out;
  }
};

TEST_P(KeptSnapshotTmpTest, IsNeverReadAtStartUp) {
  // "a" holds one task; "b", a copy of it, went on to a second: its
  // snapshot is whole and one commit newer than a's.
  serveOn("a", submitTaskLine(1, 1));
  const fs::path dir = root() / "a";
  fs::copy(dir, root() / "b", fs::copy_options::recursive);
  serveOn("b", submitTaskLine(1, 2, "newer"));
  const std::string newer = readFile(root() / "b" / "snapshot.json");
  ASSERT_EQ(numberField(newer, "snapshot_version"), numberField(readFile(dir / "snapshot.json"), "snapshot_version") + 1);

  const std::string tmp = GetParam().whole ? newer : "~" + newer.substr(1, newer.size() / 2);
  writeFile(dir / "snapshot.tmp", tmp);
  if (GetParam().journalDamaged) writeFile(dir / "journal.log", "junk\n");

  const std::string out =
      serveOn("a", requestLine(1, "task.list"), GetParam().journalDamaged ? kJournalNotice : std::string_view());
  auto page = json::parse(out.substr(0, out.find('\n')));
  ASSERT_TRUE(page.has_value()) << out;
  const json::Value* result = page->find("result");
  ASSERT_NE(result, nullptr) << out;
  std::vector<std::string> tasks;
  for (const json::Value& task : arrayOf(result, "tasks")) tasks.push_back(textOf(&task, "id"));
  EXPECT_EQ(tasks, std::vector<std::string>{numberedId(1)});
  // Start-up may write a snapshot of what it loaded (over snapshot.tmp);
  // nothing of the newer document reaches it.
  EXPECT_EQ(readFile(dir / "snapshot.json").find(numberedId(2)), std::string::npos);
  // A journal moved aside leaves the store to be judged only after its next
  // commit; an intact one is judged now.
  if (!GetParam().journalDamaged) expectValidStore(dir);
}

INSTANTIATE_TEST_SUITE_P(E2e, KeptSnapshotTmpTest,
                         ::testing::Values(KeptSnapshotTmpCase{"WholeAndNewer", true, false},
                                           KeptSnapshotTmpCase{"CutShort", false, false},
                                           KeptSnapshotTmpCase{"WholeAndNewerBesideADamagedJournal", true, true},
                                           KeptSnapshotTmpCase{"CutShortBesideADamagedJournal", false, true}),
                         CaseName());

// What the operator sees across several starts: a torn append is dropped
// silently; junk after it quarantines the journal; the next start goes on
// from the snapshot alone, without a notice.
TEST_F(DaemonE2eTest, RecoverySequenceAsAnOperatorSeesIt) {
  startCleanly("s");
  const fs::path dir = root() / "s";
  const std::string first = readFile(dir / "journal.log");
  const std::string snapshot = readFile(dir / "snapshot.json");

  appendFile(dir / "journal.log", "0badc0de\t{\"schema_major\":1,\"ins");
  startCleanly("s");
  EXPECT_EQ(readFile(dir / "journal.log"), first);
  EXPECT_EQ(quarantined(dir, "journal.log").size(), 0u);

  appendFile(dir / "journal.log", "junk\n");
  const ProcessResult r = runDaemon(serveArgs("s"));
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err, kJournalNotice);
  const auto moved = quarantined(dir, "journal.log");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(readFile(dir / moved[0]), first + "junk\n");
  EXPECT_FALSE(fs::exists(dir / "journal.log"));
  EXPECT_EQ(readFile(dir / "snapshot.json"), snapshot);

  startCleanly("s");
  EXPECT_FALSE(fs::exists(dir / "journal.log"));
  EXPECT_EQ(readFile(dir / "snapshot.json"), snapshot);
  EXPECT_EQ(quarantined(dir, "journal.log"), moved);
}

}  // namespace
}  // namespace orvex::e2e
