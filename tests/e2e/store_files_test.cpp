// The state directory as the daemon leaves it: a new store's files, their
// modes, the writer lock between processes, and start-ups that are refused
// without touching a byte. Also checks that the independent store checker
// itself notices broken stores, so that its approval means something.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/records/record_writer.h"
#include "divida/records/orchestration/records.h"
#include "tests/e2e/daemon_fixture.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;
using ::orvex::e2e::PrintTo;

// Compared whole against listNames, so these three names and their order must match what listNames
// returns for a store holding exactly these files; the mode loops below walk the same list.
const std::vector<std::string> kStoreFiles = {"journal.log", "snapshot.json", "writer.lock"};

TEST_F(DaemonE2eTest, NewStoreHoldsOneCommitInJournalAndSnapshot) {
  ProcessOptions options = daemonOptions(serveArgs("s"));
  // With standard input at /dev/null the daemon meets end of input at once, so it finishes
  // start-up, commits the new store and exits 0 with both streams empty.
  options.stdinMode = InputMode::DevNull;
  const ProcessResult r = runProcess(options);
  ASSERT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  const fs::path dir = root() / "s";
  EXPECT_EQ(listNames(dir), kStoreFiles);
  const std::string journal = readFile(dir / "journal.log");
  const std::string snapshot = readFile(dir / "snapshot.json");
  // The journal must be exactly the one line journalLine builds from the snapshot, so the first
  // commit's journal record and the snapshot hold the same document.
  EXPECT_EQ(journal, journalLine(snapshot));
  EXPECT_EQ(numberField(snapshot, "snapshot_version"), 1u);
  EXPECT_EQ(stringField(snapshot, "installation_id"), kInstallationId);
  EXPECT_TRUE(isV4Id(stringField(snapshot, "stream_epoch"))) << snapshot;
  // writer.lock only carries the lock between processes; it never holds data.
  EXPECT_EQ(readFile(dir / "writer.lock"), "");
  EXPECT_EQ(permissions(dir), 0700u);
  for (const auto& name : kStoreFiles) EXPECT_EQ(permissions(dir / name), 0600u) << name;

  // The independent checker must also accept this new store, not just the assertions above.
  const ProcessResult check = checkStore(dir);
  EXPECT_TRUE(check.exited(0)) << describe(check);
  // Pins the checker's whole summary: one journal line, no torn tail, a good CRC, 36 top-level
  // keys, exact compact JSON and a snapshot equal to the journal's last record. Adding a document
  // field changes keys=36.
  EXPECT_EQ(check.out, "lines=1 torn=0 crc=ok keys=36 exact_json=ok snapshot_equal=True snapshot_version=1\n");

  // Each new store draws its own stream epoch.
  startCleanly("t");
  EXPECT_NE(stringField(readFile(root() / "t" / "snapshot.json"), "stream_epoch"),
            stringField(snapshot, "stream_epoch"));
}

TEST_F(DaemonE2eTest, RestartNarrowsWiderModes) {
  startCleanly("s");
  const fs::path dir = root() / "s";
  const std::string journal = readFile(dir / "journal.log");
  // Widen every mode first, so the restart below has something to narrow.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  for (const auto& name : kStoreFiles) ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0);

  startCleanly("s");
  EXPECT_EQ(permissions(dir), 0700u);
  for (const auto& name : kStoreFiles) EXPECT_EQ(permissions(dir / name), 0600u) << name;
  // The journal's bytes are unchanged, so narrowing the modes did not need a new commit.
  EXPECT_EQ(readFile(dir / "journal.log"), journal);
  expectValidStore(dir);
}

TEST_F(DaemonE2eTest, SecondDaemonOnTheSameStoreIsRefusedWhileTheFirstRuns) {
  const fs::path dir = root() / "s";
  ProcessOptions options = daemonOptions(serveArgs("s"));
  // A piped, open stdin keeps the first daemon serving, and so holding the lock, until closeStdin.
  options.stdinMode = InputMode::Pipe;
  Process first(options);
  ASSERT_TRUE(first.started());
  // The tree is read only once the first daemon is reading its input, that is, after its start-up
  // has taken the lock and committed.
  waitUntilReadingStdin(first.pid());
  const Tree before = readTree(dir);

  const ProcessResult second = runDaemon(serveArgs("s"));
  EXPECT_TRUE(second.exited(2)) << describe(second);
  EXPECT_EQ(second.err, "orvex-divida: durable store failed: WouldBlock\n");
  EXPECT_EQ(second.out, "");

  // The same refusal with nowhere to report it.
  ProcessOptions mute = daemonOptions(serveArgs("s"));
  // With stderr closed the report cannot be written, and the exit status is 1 instead of 2.
  mute.stderrMode = OutputMode::Closed;
  const ProcessResult third = runProcess(mute);
  EXPECT_TRUE(third.exited(1)) << describe(third);

  // This one comparison covers both refused starts.
  EXPECT_EQ(readTree(dir), before) << printTree(readTree(dir));
  // A second wait shows the first daemon is still reading stdin after both refusals.
  waitUntilReadingStdin(first.pid());  // still serving, undisturbed
  // End of input makes the first daemon exit 0, which releases the lock.
  first.closeStdin();
  const ProcessResult& done = first.wait();
  EXPECT_TRUE(done.exited(0)) << describe(done);
  EXPECT_EQ(done.err, "");
  expectValidStore(dir);

  // The lock went with the first daemon.
  startCleanly("s");
  // The version is still 1: that later start reloaded the store without committing anything.
  EXPECT_EQ(numberField(readFile(dir / "snapshot.json"), "snapshot_version"), 1u);
}

TEST_F(DaemonE2eTest, LockHeldByAnotherProgramRefusesTheStart) {
  const std::string flock = findProgram("flock");
  const std::string sleep = findProgram("sleep");
  ASSERT_FALSE(flock.empty() || sleep.empty()) << "util-linux flock and sleep are needed";
  startCleanly("s");
  const fs::path dir = root() / "s";
  {
    ProcessOptions holderOptions;
    // flock -n fails at once instead of waiting if the lock is taken; --no-fork makes flock exec
    // sleep, so the process Process owns is the one holding the lock on writer.lock.
    holderOptions.argv = {flock, "-n", "--no-fork", (dir / "writer.lock").string(), sleep, "30"};
    holderOptions.stdinMode = InputMode::DevNull;
    Process holder(holderOptions);  // killed when it goes out of scope
    ASSERT_TRUE(holder.started());
    // Without this wait the daemon could start before flock has the lock and succeed.
    waitUntilLocked(dir / "writer.lock");
    const Tree before = readTree(dir);

    const ProcessResult r = runDaemon(serveArgs("s"));
    EXPECT_TRUE(r.exited(2)) << describe(r);
    EXPECT_EQ(r.err, "orvex-divida: durable store failed: WouldBlock\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readTree(dir), before) << printTree(readTree(dir));
  }
  // The holder was killed at the end of the block, so the lock is free and the store is still
  // valid.
  startCleanly("s");
  expectValidStore(dir);
}

// Start-ups that fail after the store was found: the report, status 2, and
// not one byte, mode or name changed in the state directory. (The writer
// lock rows are the two tests above.)
struct RefusedCase {
  const char* name;
  // Gets the test and root()/s; it must leave that directory in the state to be refused.
  std::function<void(DaemonE2eTest&, const fs::path&)> prepare;  // makes root()/s
  // The exact text expected on stderr, line feed included.
  std::string report;
};

class RefusedStartTest : public DaemonE2eTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedStartTest, ChangesNothing) {
  const fs::path dir = root() / "s";
  GetParam().prepare(*this, dir);
  // A failed ASSERT inside prepare only returns from prepare, so the test stops here rather than
  // snapshotting a half-built directory.
  ASSERT_FALSE(HasFatalFailure());
  const Tree before = readTree(dir);

  const ProcessResult r = runDaemon(serveArgs("s"));
  EXPECT_TRUE(r.exited(2)) << describe(r);
  EXPECT_EQ(r.err, GetParam().report);
  EXPECT_EQ(r.out, "");
  const Tree after = readTree(dir);
  EXPECT_EQ(after, before) << "before:\n" << printTree(before) << "after:\n" << printTree(after);
}

// The store is made under kOtherInstallationId, while serveArgs("s") starts the daemon with the
// default installation id.
void otherInstallation(DaemonE2eTest& t, const fs::path&) { t.startCleanly("s", kOtherInstallationId); }

void otherInstallationSnapshotOnly(DaemonE2eTest& t, const fs::path& dir) {
  t.startCleanly("s", kOtherInstallationId);
  // With the journal gone, the mismatch has to be found in the snapshot alone.
  fs::remove(dir / "journal.log");
}

// A store whose journal is gone and whose snapshot holds `bytes`.
std::function<void(DaemonE2eTest&, const fs::path&)> snapshotHolding(std::string bytes) {
  // bytes is captured by value because the returned function runs long after this call returns.
  return [bytes](DaemonE2eTest& t, const fs::path& dir) {
    t.startCleanly("s");
    fs::remove(dir / "journal.log");
    // Only the content is replaced; the directory, modes and lock file are the ones the daemon
    // made.
    writeFile(dir / "snapshot.json", bytes);
  };
}

// A store whose journal is one line with a matching CRC over `edit(document)`:
// such a line is trusted, so a document it cannot load is fatal, never
// quarantined.
std::function<void(DaemonE2eTest&, const fs::path&)> journalDocument(
    std::function<std::string(const std::string&)> edit) {
  return [edit](DaemonE2eTest& t, const fs::path& dir) {
    t.startCleanly("s");
    // The fresh snapshot is the same document as the daemon's first journal line, so edit works on
    // exactly what the daemon wrote.
    const std::string document = edit(readFile(dir / "snapshot.json"));
    // The edited document gets a matching CRC, and its line replaces the whole journal;
    // snapshot.json keeps the unedited document.
    writeFile(dir / "journal.log", journalLine(document));
  };
}

INSTANTIATE_TEST_SUITE_P(
    E2e, RefusedStartTest,
    ::testing::Values(
        RefusedCase{"JournalOfAnotherInstallation", otherInstallation,
                    "orvex-divida: durable store failed: InstallationMismatch\n"},
        RefusedCase{"SnapshotOfAnotherInstallation", otherInstallationSnapshotOnly,
                    "orvex-divida: durable store failed: InstallationMismatch\n"},
        RefusedCase{"SnapshotNotJson", snapshotHolding("not json"),
                    "orvex-divida: durable store failed: SyntaxError\n"},
        RefusedCase{"SnapshotEmpty", snapshotHolding(""),
                    "orvex-divida: durable store failed: UnexpectedEndOfInput\n"},
        RefusedCase{"SnapshotWithTrailingValue", snapshotHolding("{}{}"),
                    "orvex-divida: durable store failed: SyntaxError\n"},
        RefusedCase{"JournalLineOfSchema2",
                    journalDocument([](const std::string& d) {
                      // The daemon writes compact JSON, so the text "schema_major":1, with no
                      // spaces is what gets matched.
                      return replaceOnce(d, "\"schema_major\":1,", "\"schema_major\":2,");
                    }),
                    "orvex-divida: durable store failed: UnsupportedStoreSchema\n"},
        RefusedCase{"JournalLineOfAnotherInstallationInOtherCase",
                    journalDocument([](const std::string& d) {
                      // The replacement id is written in upper case; the expected report shows the
                      // daemon refuses it as another installation instead of taking it as its own.
                      return replaceOnce(d, std::string(kInstallationId), "123E4567-E89B-42D3-A456-426614174000");
                    }),
                    "orvex-divida: durable store failed: InstallationMismatch\n"},
        RefusedCase{"JournalLineNotJson", journalDocument([](const std::string&) { return "not json"; }),
                    "orvex-divida: durable store failed: SyntaxError\n"},
        RefusedCase{"JournalLineOverTheCrewLimit",
                    journalDocument([](const std::string& d) {
                      std::string crews = "\"crews\":[";
                      const std::string crew = records::toJson(orvex::divida::Crew{});
                      // Builds 257 default crews: no comma before the first, a comma before each
                      // of the other 256.
                      for (int i = 0; i < 257; ++i) crews += std::string(i ? "," : "") + crew;
                      // The 257 crews go first in "crews", and the array that was there becomes
                      // the value of an "ignored" key, so the document stays well-formed JSON.
                      return replaceOnce(d, "\"crews\":[", crews + "],\"ignored\":[");
                    }),
                    "orvex-divida: durable store failed: CorruptStore\n"}),
    CaseName());

// The checker must refuse what the daemon must never leave behind;
// otherwise its approval elsewhere proves nothing.
struct DamageCase {
  const char* name;
  // Gets the store directory and the text of its fresh snapshot; accepted is false unless a case
  // sets it.
  std::function<void(const fs::path& dir, const std::string& document)> damage;
  bool accepted = false;
};

class CheckStoreTest : public DaemonE2eTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(CheckStoreTest, JudgesTheDamage) {
  startCleanly("s");
  const fs::path dir = root() / "s";
  GetParam().damage(dir, readFile(dir / "snapshot.json"));
  const ProcessResult r = checkStore(dir);
  if (GetParam().accepted) {
    EXPECT_TRUE(r.exited(0)) << describe(r);
  } else {
    EXPECT_TRUE(r.exited(1)) << describe(r);
    // A refusal must be the checker's own message, not a crash or a fault in some other tool.
    EXPECT_TRUE(r.err.starts_with("check_store: ")) << r.err;
  }
}

// Overwrites both files and leaves writer.lock and every mode as the daemon made them.
void storeOf(const fs::path& dir, const std::string& journal, const std::string& snapshot) {
  writeFile(dir / "journal.log", journal);
  writeFile(dir / "snapshot.json", snapshot);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, CheckStoreTest,
    ::testing::Values(
        DamageCase{"Untouched", [](const fs::path&, const std::string&) {}, true},
        DamageCase{"TornTailWithoutLineFeed",
                   [](const fs::path& dir, const std::string& d) {
                     const std::string next = journalLine(withVersion(d, 2));
                     storeOf(dir, journalLine(d) + next.substr(0, next.size() / 2), d);
                   },
                   true},
        DamageCase{"TwoConsecutiveLines",
                   [](const fs::path& dir, const std::string& d) {
                     // Versions 1 then 2, with the snapshot equal to the last line, as two commits
                     // leave a store.
                     storeOf(dir, journalLine(d) + journalLine(withVersion(d, 2)), withVersion(d, 2));
                   },
                   true},
        DamageCase{"CrcMismatch",
                   [](const fs::path& dir, const std::string& d) {
                     std::string line = journalLine(d);
                     // Flips the first CRC digit between 0 and 1, so it differs whatever digit was
                     // there.
                     line[0] = line[0] == '0' ? '1' : '0';
                     storeOf(dir, line, d);
                   }},
        DamageCase{"DamagedLineBeforeAValidOne",
                   [](const fs::path& dir, const std::string& d) { storeOf(dir, "junk\n" + journalLine(d), d); }},
        DamageCase{"VersionsNotConsecutive",
                   [](const fs::path& dir, const std::string& d) {
                     // Version 2 is skipped between the two lines.
                     storeOf(dir, journalLine(d) + journalLine(withVersion(d, 3)), withVersion(d, 3));
                   }},
        DamageCase{"KeysOutOfOrder",
                   [](const fs::path& dir, const std::string& d) {
                     // Works only because the fresh document has empty tasks and runs next to each
                     // other; the checker requires the exact key order.
                     const std::string swapped = replaceOnce(d, "\"tasks\":[],\"runs\":[]", "\"runs\":[],\"tasks\":[]");
                     storeOf(dir, journalLine(swapped), swapped);
                   }},
        DamageCase{"Whitespace",
                   [](const fs::path& dir, const std::string& d) {
                     // A single space after the colon breaks the exact compact form, even though
                     // the JSON value is the same.
                     const std::string spaced = replaceOnce(d, "\"schema_major\":1", "\"schema_major\": 1");
                     storeOf(dir, journalLine(spaced), spaced);
                   }},
        DamageCase{"SnapshotOlderThanJournal",
                   [](const fs::path& dir, const std::string& d) {
                     // The journal ends at version 2 while the snapshot is still version 1.
                     storeOf(dir, journalLine(d) + journalLine(withVersion(d, 2)), d);
                   }},
        DamageCase{"NoJournal", [](const fs::path& dir, const std::string&) { fs::remove(dir / "journal.log"); }},
        DamageCase{"WideJournalMode",
                   [](const fs::path& dir, const std::string&) {
                     ::chmod((dir / "journal.log").c_str(), 0644);
                   }},
        DamageCase{"WideDirectoryMode", [](const fs::path& dir, const std::string&) { ::chmod(dir.c_str(), 0755); }},
        DamageCase{"WriterLockNotEmpty",
                   [](const fs::path& dir, const std::string&) { writeFile(dir / "writer.lock", "x"); }}),
    CaseName());

}  // namespace
}  // namespace orvex::e2e
