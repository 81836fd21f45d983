// Crashes of the commit path with real processes: crash_committer commits in
// a loop and is killed with SIGKILL at random moments, or is ended by the
// kernel with SIGXFSZ in the middle of a journal append (a file size limit
// set inside the next line). After every crash the state directory is judged
// by the independent checker twice, as the crash left it and after recovery.
// Recovery must go on from the newest valid line: the newest acknowledged
// commit, or the one after it when the crash fell after its journal line was
// whole but before the acknowledgement. A torn tail is dropped silently:
// no notice, nothing moved aside.
//
// The snapshot is written on a second thread while the journal line is, and
// renamed once the line is durable; some runs lower the compaction size so
// that commits start fresh journals (journal.tmp renamed over journal.log),
// and some lower the piece size so that their documents are written in
// pieces while they are made (the line's header going in last).
// The checker judges the temporary files a crash leaves in those windows,
// and the tally counts how often each was hit.
//
// The PRNG seed is printed; ORVEX_CRASH_SEED=<n> replays the same choices
// (the kill moments still depend on the machine's speed).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemon_fixture.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;
using ::orvex::e2e::PrintTo;

// Each committer run gets a budget for the result texts of its state
// between these bounds (the document is then up to about a third larger),
// so the document grows and shrinks from one run to the next. Sanitizer
// builds run each process several times slower; they keep the same number
// of crashes on smaller documents.
constexpr std::uint64_t kMinTextBudgetBytes = 4 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kMaxTextBudgetBytes = 96 * 1024;
#else
constexpr std::uint64_t kMaxTextBudgetBytes = 320 * 1024;
#endif
constexpr int kKills = 200;
// One kill in this many falls at a random moment of start-up (recovery and
// its rewrite of both files); the others at a random moment of the commit
// loop that follows, up to kCommitWindow after start-up.
constexpr int kStartUpKillEvery = 4;
constexpr std::chrono::microseconds kCommitWindow{15'000};
// Every this-many-th crash is a torn append (SIGXFSZ) instead of a kill.
constexpr int kTearEvery = 8;
// Every this-many-th kill run lowers the compaction size to a small
// multiple of its text budget, so that most of its commits replace the
// journal instead of appending to it.
constexpr int kCompactEvery = 3;
// Every this-many-th run writes its documents in pieces of 4 to 64 KiB.
constexpr int kPiecesEvery = 2;
// A torn append comes after 0 to this many acknowledged commits.
constexpr std::uint64_t kMaxCommitsBeforeTear = 4;

const std::string kCommitter = orvex::e2e::builtPath("tests/e2e/divida_crash_committer");

// What a committer printed: its starting version, the cut of a torn
// append, and the acknowledged versions in order. Only whole lines count.
struct CommitterOutput {
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> tearKept;  // bytes of the cut line that reached the file
  std::optional<std::uint64_t> tearLine;  // the cut line's whole length
  std::vector<std::uint64_t> acks;
  bool wellFormed = true;
};

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

CommitterOutput parseOutput(std::string_view out) {
  CommitterOutput parsed;
  for (auto lf = out.find('\n'); lf != std::string_view::npos; lf = out.find('\n')) {
    std::string_view line = out.substr(0, lf);
    out.remove_prefix(lf + 1);
    if (line.starts_with("start ")) {
      parsed.start = parseNumber(line.substr(6));
      parsed.wellFormed = parsed.wellFormed && parsed.start;
    } else if (line.starts_with("tear ")) {
      line.remove_prefix(5);
      const auto space = line.find(' ');
      parsed.tearKept = parseNumber(line.substr(0, space));
      parsed.tearLine = space == std::string_view::npos ? std::nullopt : parseNumber(line.substr(space + 1));
      parsed.wellFormed = parsed.wellFormed && parsed.tearKept && parsed.tearLine;
    } else if (const auto ack = parseNumber(line)) {
      parsed.acks.push_back(*ack);
    } else {
      parsed.wellFormed = false;
    }
  }
  return parsed;
}

// The checker's summary line, as far as these tests read it.
struct Summary {
  std::uint64_t lines = 0;
  std::uint64_t torn = 0;
  std::optional<std::uint64_t> newest;        // snapshot_version of the newest complete line
  std::optional<std::uint64_t> snapshotFile;  // snapshot_version of snapshot.json
  // A tail that holds the whole next document but not its line feed: its
  // CRC matches, so recovery takes it as the newest record.
  std::optional<std::uint64_t> unterminated;
  // The temporary files: "none", "partial" or the version of the whole
  // document they hold.
  std::string snapshotTmp;
  std::string journalTmp;

  std::optional<std::uint64_t> newestValid() const { return unterminated ? unterminated : newest; }
};

std::optional<std::uint64_t> summaryField(const std::string& out, std::string_view key) {
  const std::string needle = " " + std::string(key) + "=";
  const std::string padded = " " + out;
  const auto at = padded.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + needle.size();
  const auto end = padded.find_first_of(" \n", begin);
  return parseNumber(std::string_view(padded).substr(begin, end - begin));
}

std::string summaryText(const std::string& out, std::string_view key) {
  const std::string needle = " " + std::string(key) + "=";
  const std::string padded = " " + out;
  const auto at = padded.find(needle);
  if (at == std::string::npos) return "";
  const auto begin = at + needle.size();
  return padded.substr(begin, padded.find_first_of(" \n", begin) - begin);
}

Summary parseSummary(const std::string& out) {
  Summary s;
  s.snapshotTmp = summaryText(out, "snapshot_tmp");
  s.journalTmp = summaryText(out, "journal_tmp");
  s.lines = summaryField(out, "lines").value_or(0);
  s.torn = summaryField(out, "torn").value_or(0);
  s.newest = summaryField(out, "snapshot_version");
  s.snapshotFile = summaryField(out, "snapshot_file_version");
  s.unterminated = summaryField(out, "unterminated_version");
  return s;
}

std::uintmax_t sizeOf(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

bool hasQuarantinedFile(const fs::path& dir) {
  for (const auto& name : listNames(dir)) {
    if (name.find(".corrupt-") != std::string::npos) return true;
  }
  return false;
}

// The counts a run reports, so a reader can see which crash windows it hit.
struct Tally {
  int kills = 0;
  int tears = 0;
  int killsAfterAnAck = 0;
  int killsBeforeStart = 0;            // before the committer printed its start line
  int tornByKill = 0;                  // a kill that left a partial line
  int unterminated = 0;                // a whole document without its line feed
  int snapshotBehind = 0;              // crash between the journal sync and the snapshot rename
  int committedButUnacknowledged = 0;  // recovery went on from one past the last acknowledgement
  int compactingRuns = 0;              // kill runs with a lowered compaction size
  int piecedRuns = 0;                  // runs whose documents were written in pieces
  int snapshotTmpPartial = 0;          // killed while snapshot.tmp was being written
  int snapshotTmpWhole = 0;            // snapshot.tmp whole, not renamed (yet or ever)
  int snapshotTmpBesideTornLine = 0;   // both writes of a commit cut at once
  int snapshotTmpAheadOfJournal = 0;   // staged snapshot one past the newest line
  int journalTmpPartial = 0;           // killed while a fresh journal was being written
  int journalTmpWhole = 0;             // a whole fresh journal, not renamed
  std::uint64_t largestJournal = 0;
};

// Log-uniform between the bounds: small documents as often as large ones.
std::uint64_t textBudget(std::mt19937_64& rng) {
  const double low = std::log(static_cast<double>(kMinTextBudgetBytes));
  const double high = std::log(static_cast<double>(kMaxTextBudgetBytes));
  return static_cast<std::uint64_t>(std::exp(std::uniform_real_distribution<double>(low, high)(rng)));
}

class E2eStoreCrashTest : public DaemonE2eTest {
 protected:
  void SetUp() override {
    DaemonE2eTest::SetUp();
    dir_ = root() / "state";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }

  std::vector<std::string> committerArgs() const {
    return {kCommitter, dir_.string(), std::string(kInstallationId)};
  }

  static ProcessOptions checkerOptions(const fs::path& dir, bool afterCrash) {
    ProcessOptions options;
    // -S: the checker needs only the standard library, and skipping the
    // site packages shortens its start-up, which this test pays twice a crash.
    options.argv = {pythonInterpreter(), "-S", orvex::e2e::sourcePath("tests/e2e/check_store.py"), "--installation-id",
                    std::string(kInstallationId)};
    if (afterCrash) options.argv.emplace_back("--after-crash");
    options.argv.push_back(dir.string());
    return options;
  }

  // Recovers the store as start-up does and returns the loaded version.
  // Its duration is what the next committer's start-up is expected to take.
  std::uint64_t recover() {
    ProcessOptions options;
    options.argv = committerArgs();
    options.argv.emplace_back("--check");
    options.stdinMode = InputMode::DevNull;
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = runProcess(std::move(options));
    startUp_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(r.exited(0)) << describe(r);
    // A torn tail is tolerated silently: no quarantine notice, nothing moved.
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(hasQuarantinedFile(dir_)) << printTree(readTree(dir_));
    std::optional<std::uint64_t> loaded;
    if (r.out.starts_with("loaded ") && r.out.ends_with("\n")) {
      loaded = parseNumber(std::string_view(r.out).substr(7, r.out.size() - 8));
    }
    EXPECT_TRUE(loaded.has_value()) << r.out;
    return loaded.value_or(0);
  }

  // When to kill the next committer, counted from its start.
  std::chrono::microseconds killDelay(std::mt19937_64& rng) const {
    const bool duringStartUp = rng() % kStartUpKillEvery == 0;
    const auto from = duringStartUp ? std::chrono::microseconds(0) : startUp_;
    const auto span = duringStartUp ? startUp_ : kCommitWindow;
    return from + std::chrono::microseconds(rng() % static_cast<std::uint64_t>(span.count() + 1));
  }

  // One crash and the restart after it. `expected` is the version the last
  // recovery loaded; it becomes the version this one loads.
  void crashAndRecover(std::mt19937_64& rng, bool tear, std::uint64_t& expected, Tally& tally) {
    ProcessOptions options;
    options.argv = committerArgs();
    const std::uint64_t budget = textBudget(rng);
    options.argv.insert(options.argv.end(), {"--seed", std::to_string(rng()), "--text-budget",
                                             std::to_string(budget)});
    const std::uint64_t commitsBeforeTear = rng() % (kMaxCommitsBeforeTear + 1);
    if (tear) options.argv.insert(options.argv.end(), {"--tear-after", std::to_string(commitsBeforeTear)});
    const bool compacting = !tear && rng() % kCompactEvery == 0;
    if (compacting) {
      options.argv.insert(options.argv.end(), {"--compact-above", std::to_string(budget * (1 + rng() % 3))});
      ++tally.compactingRuns;
    }
    if (rng() % kPiecesEvery == 0) {
      options.argv.insert(options.argv.end(), {"--piece-bytes", std::to_string(std::uint64_t{4096} << (rng() % 5))});
      ++tally.piecedRuns;
    }
    options.stdinMode = InputMode::DevNull;
    const auto delay = killDelay(rng);

    Process committer(std::move(options));
    ASSERT_TRUE(committer.started());
    if (!tear) {
      std::this_thread::sleep_for(delay);
      ::kill(committer.pid(), SIGKILL);
    }
    const ProcessResult result = committer.wait();
    ASSERT_EQ(result.termSignal, tear ? SIGXFSZ : SIGKILL) << describe(result);
    EXPECT_EQ(result.err, "");

    // Acknowledgements follow the version recovery loaded, one per commit.
    const CommitterOutput out = parseOutput(result.out);
    ASSERT_TRUE(out.wellFormed) << result.out;
    if (out.start) {
      EXPECT_EQ(*out.start, expected);
    }
    for (std::size_t i = 0; i < out.acks.size(); ++i) ASSERT_EQ(out.acks[i], expected + i + 1) << result.out;
    const std::uint64_t lastAck = out.acks.empty() ? expected : out.acks.back();

    // The files as the crash left them are judged on a copy while the
    // original goes through recovery, so that the two checks overlap.
    const fs::path crashedCopy = root() / "crashed";
    fs::remove_all(crashedCopy);
    fs::copy(dir_, crashedCopy, fs::copy_options::recursive);
    tally.largestJournal = std::max<std::uint64_t>(tally.largestJournal, sizeOf(crashedCopy / "journal.log"));
    Process crashedCheck(checkerOptions(crashedCopy, true));

    // The restart, and the files after it.
    const std::uint64_t loaded = recover();
    const ProcessResult recovered = runProcess(checkerOptions(dir_, false));

    const ProcessResult& crashed = crashedCheck.wait();
    ASSERT_TRUE(crashed.exited(0)) << "as the crash left it: " << describe(crashed)
                                   << printTree(readTree(crashedCopy));
    const Summary before = parseSummary(crashed.out);
    ASSERT_TRUE(before.newestValid().has_value()) << crashed.out;
    const std::uint64_t newestValid = *before.newestValid();
    EXPECT_GE(newestValid, lastAck) << "an acknowledged commit is missing from the journal";
    EXPECT_LE(newestValid, lastAck + 1) << "more than one commit in flight";
    if (tear) {
      ++tally.tears;
      ASSERT_TRUE(out.tearKept.has_value()) << result.out;
      EXPECT_EQ(out.acks.size(), commitsBeforeTear);
      EXPECT_EQ(before.newest, lastAck);
      EXPECT_EQ(before.torn, *out.tearKept) << "the cut line is not the journal's tail";
      // Only a cut right before the line feed leaves the whole document.
      EXPECT_EQ(before.unterminated.has_value(), *out.tearKept + 1 == *out.tearLine) << crashed.out;
      EXPECT_EQ(before.snapshotFile, before.newest);
    } else {
      ++tally.kills;
      tally.killsAfterAnAck += out.acks.empty() ? 0 : 1;
      tally.killsBeforeStart += out.start ? 0 : 1;
      tally.tornByKill += before.torn > 0 && !before.unterminated ? 1 : 0;
    }
    tally.unterminated += before.unterminated ? 1 : 0;
    tally.committedButUnacknowledged += newestValid == lastAck + 1 ? 1 : 0;
    tally.snapshotBehind += before.snapshotFile < before.newest ? 1 : 0;
    const auto tmpVersion = parseNumber(before.snapshotTmp);
    tally.snapshotTmpPartial += before.snapshotTmp == "partial" ? 1 : 0;
    tally.snapshotTmpWhole += tmpVersion ? 1 : 0;
    tally.snapshotTmpBesideTornLine += before.snapshotTmp != "none" && before.torn > 0 ? 1 : 0;
    tally.snapshotTmpAheadOfJournal += tmpVersion && before.newest && *tmpVersion > *before.newest ? 1 : 0;
    tally.journalTmpPartial += before.journalTmp == "partial" ? 1 : 0;
    tally.journalTmpWhole += parseNumber(before.journalTmp) ? 1 : 0;
    EXPECT_NE(before.snapshotTmp, "") << crashed.out;
    EXPECT_NE(before.journalTmp, "") << crashed.out;

    // Recovery goes on from the newest valid line, so nothing acknowledged
    // is lost.
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_EQ(loaded, newestValid);
    ASSERT_GE(loaded, lastAck);

    // After recovery: one line, the snapshot equal to it, nothing torn.
    ASSERT_TRUE(recovered.exited(0)) << "after recovery: " << describe(recovered) << printTree(readTree(dir_));
    const Summary after = parseSummary(recovered.out);
    EXPECT_EQ(after.lines, 1u) << recovered.out;
    EXPECT_EQ(after.torn, 0u) << recovered.out;
    EXPECT_EQ(after.newest, loaded) << recovered.out;
    expected = loaded;
  }

  fs::path dir_;
  std::chrono::microseconds startUp_{0};
};

std::uint64_t chooseSeed() {
  if (const char* given = std::getenv("ORVEX_CRASH_SEED")) {
    if (auto seed = parseNumber(given)) return *seed;
  }
  return std::random_device{}();
}

TEST_F(E2eStoreCrashTest, NoAcknowledgedCommitIsLostToKillsOrTornAppends) {
  const std::uint64_t seed = chooseSeed();
  std::cout << "crash test seed " << seed << " (ORVEX_CRASH_SEED=" << seed << " replays it)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  // A new store first, so that every crash below falls on a store that has
  // a committed line to go back to.
  std::uint64_t expected = recover();
  ASSERT_EQ(expected, 1u);
  ASSERT_FALSE(HasFailure());

  const auto started = std::chrono::steady_clock::now();
  Tally tally;
  for (int crash = 1; tally.kills < kKills; ++crash) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", crash " + std::to_string(crash));
    crashAndRecover(rng, crash % kTearEvery == 0, expected, tally);
    if (HasFailure()) break;
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "kills " << tally.kills << " (before the start line " << tally.killsBeforeStart
            << ", after an acknowledgement " << tally.killsAfterAnAck << ", leaving a torn line "
            << tally.tornByKill << "), torn appends " << tally.tears << "; whole document without its line feed "
            << tally.unterminated << ", recovered one past the last acknowledgement "
            << tally.committedButUnacknowledged << ", snapshot behind the journal " << tally.snapshotBehind
            << "; compacting runs " << tally.compactingRuns << ", runs in pieces " << tally.piecedRuns
            << ", snapshot.tmp left partial "
            << tally.snapshotTmpPartial << " / whole " << tally.snapshotTmpWhole << " / beside a torn line "
            << tally.snapshotTmpBesideTornLine << " / one past the newest line " << tally.snapshotTmpAheadOfJournal
            << ", journal.tmp left partial " << tally.journalTmpPartial << " / whole " << tally.journalTmpWhole
            << "; final version " << expected << ", largest journal " << tally.largestJournal << " bytes, "
            << seconds << " s\n";
  EXPECT_EQ(tally.kills, kKills);
  EXPECT_GE(tally.tears, kKills / kTearEvery);
}

// The after-crash judgement must refuse what no crash can leave behind, or
// its approval above proves nothing. The cases start from a real crash: two
// acknowledged commits after the first, then an append cut by SIGXFSZ.
struct AfterCrashCase {
  const char* name;
  // Given the folder and the documents of versions 1 to 3 (index 0 to 2)
  // and the torn tail, changes the folder.
  std::function<void(const fs::path&, const std::vector<std::string>&, const std::string&)> change;
  const char* refusal;  // part of the checker's complaint; nullptr when it accepts
};

class AfterCrashCheckTest : public E2eStoreCrashTest, public ::testing::WithParamInterface<AfterCrashCase> {};

std::vector<std::string> journalDocuments(const std::string& journal, std::string& torn) {
  std::vector<std::string> documents;
  std::string_view rest = journal;
  for (auto lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
    const std::string_view line = rest.substr(0, lf);
    documents.emplace_back(line.substr(line.find('\t') + 1));
    rest.remove_prefix(lf + 1);
  }
  torn = std::string(rest);
  return documents;
}

std::string withCounter(const std::string& document, std::string_view key, std::string_view from,
                        std::string_view to) {
  return replaceOnce(document, "\"" + std::string(key) + "\":" + std::string(from) + ",",
                     "\"" + std::string(key) + "\":" + std::string(to) + ",");
}

TEST_P(AfterCrashCheckTest, JudgesTheFiles) {
  ASSERT_EQ(recover(), 1u);
  ProcessOptions options;
  options.argv = committerArgs();
  options.argv.insert(options.argv.end(), {"--seed", "7", "--tear-after", "2"});
  const ProcessResult r = runProcess(std::move(options));
  ASSERT_EQ(r.termSignal, SIGXFSZ) << describe(r);
  std::string torn;
  const auto documents = journalDocuments(readFile(dir_ / "journal.log"), torn);
  ASSERT_EQ(documents.size(), 3u);
  ASSERT_FALSE(torn.empty());
  ASSERT_EQ(readFile(dir_ / "snapshot.json"), documents[2]);

  GetParam().change(dir_, documents, torn);
  const ProcessResult check = runProcess(checkerOptions(dir_, true));
  if (GetParam().refusal == nullptr) {
    EXPECT_TRUE(check.exited(0)) << describe(check);
  } else {
    EXPECT_TRUE(check.exited(1)) << describe(check);
    EXPECT_TRUE(check.err.starts_with("check_store: ")) << check.err;
    EXPECT_NE(check.err.find(GetParam().refusal), std::string::npos) << check.err;
  }
}

using Docs = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    E2e, AfterCrashCheckTest,
    ::testing::Values(
        AfterCrashCase{"AsTheCrashLeftIt", [](const fs::path&, const Docs&, const std::string&) {}, nullptr},
        AfterCrashCase{"StagedSnapshotOfTheCommitInFlight",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "snapshot.tmp", withCounter(docs[2], "snapshot_version", "3", "4"));
                       },
                       nullptr},
        AfterCrashCase{"StagedSnapshotTwoCommitsAhead",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "snapshot.tmp", withCounter(docs[2], "snapshot_version", "3", "5"));
                       },
                       "snapshot.tmp version 5 is more than one commit past the journal's 3"},
        AfterCrashCase{"SnapshotWrittenHalfOverTheOneItReplaced",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         const std::size_t half = docs[2].size() / 2;
                         writeFile(d / "snapshot.tmp", "~" + docs[2].substr(1, half - 1) + docs[1].substr(half));
                       },
                       nullptr},
        AfterCrashCase{"ReplacedSnapshotKeptForTheNext",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "snapshot.tmp", docs[1]);
                       },
                       nullptr},
        AfterCrashCase{"PartialSnapshotWithoutItsMark",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "snapshot.tmp", docs[2].substr(0, docs[2].size() / 2));
                       },
                       "snapshot.tmp is neither whole nor marked unfinished"},
        AfterCrashCase{"PartialFreshJournal",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "journal.tmp", journalLine(docs[2]).substr(0, 20));
                       },
                       nullptr},
        AfterCrashCase{"FreshJournalWithTwoLines",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "journal.tmp", journalLine(docs[1]) + journalLine(docs[2]));
                       },
                       "journal.tmp holds more than one line"},
        AfterCrashCase{"FreshJournalWithAWrongCrc",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "journal.tmp", "00000000\t" + docs[2] + "\n");
                       },
                       "journal.tmp: CRC"},
        AfterCrashCase{"SnapshotOneCommitBehind",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "snapshot.json", docs[1]);
                       },
                       nullptr},
        AfterCrashCase{"SnapshotOlderThanARewrittenJournal",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "journal.log", journalLine(docs[2]));
                         writeFile(d / "snapshot.json", docs[0]);
                       },
                       nullptr},
        AfterCrashCase{"FirstCommitCutBeforeItsSnapshot",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "journal.log", journalLine(docs[0]));
                         fs::remove(d / "snapshot.json");
                       },
                       nullptr},
        AfterCrashCase{"FirstLineTornAndNothingElse",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "journal.log", journalLine(docs[0]).substr(0, 20));
                         fs::remove(d / "snapshot.json");
                       },
                       nullptr},
        AfterCrashCase{"WholeNextDocumentWithoutItsLineFeed",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         const std::string third = journalLine(docs[2]);
                         writeFile(d / "journal.log",
                                   journalLine(docs[0]) + journalLine(docs[1]) + third.substr(0, third.size() - 1));
                         writeFile(d / "snapshot.json", docs[1]);
                       },
                       nullptr},
        AfterCrashCase{"NothingCommittedYet",
                       [](const fs::path& d, const Docs&, const std::string&) {
                         fs::remove(d / "journal.log");
                         fs::remove(d / "snapshot.json");
                       },
                       nullptr},
        AfterCrashCase{"SnapshotNewerThanTheJournal",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "journal.log", journalLine(docs[0]) + journalLine(docs[1]));
                       },
                       "is newer than the journal's 2"},
        AfterCrashCase{"SnapshotWithOtherBytesForAJournalVersion",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         writeFile(d / "snapshot.json", withCounter(docs[2], "snapshot_version", "3", "2"));
                       },
                       "differs from the journal document of version 2"},
        AfterCrashCase{"SnapshotWithoutJournal",
                       [](const fs::path& d, const Docs&, const std::string&) { fs::remove(d / "journal.log"); },
                       "snapshot.json without a complete journal line"},
        AfterCrashCase{"SnapshotMissingBehindTwoLines",
                       [](const fs::path& d, const Docs&, const std::string&) { fs::remove(d / "snapshot.json"); },
                       "snapshot.json missing"},
        AfterCrashCase{"TornLineFollowedByALineFeed",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         const std::string third = journalLine(docs[2]);
                         writeFile(d / "journal.log", journalLine(docs[0]) + journalLine(docs[1]) +
                                                          third.substr(0, third.size() / 2) + "\n");
                         writeFile(d / "snapshot.json", docs[1]);
                       },
                       "line 3: CRC"},
        AfterCrashCase{"UnterminatedDocumentNotFollowingTheNewestLine",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         const std::string third = journalLine(docs[2]);
                         writeFile(d / "journal.log", journalLine(docs[0]) + third.substr(0, third.size() - 1));
                         writeFile(d / "snapshot.json", docs[0]);
                       },
                       "unterminated last line: snapshot_version 3 does not follow 1"},
        AfterCrashCase{"VersionsNotConsecutive",
                       [](const fs::path& d, const Docs& docs, const std::string& torn) {
                         writeFile(d / "journal.log", journalLine(docs[0]) + journalLine(docs[2]) + torn);
                       },
                       "line 2: snapshot_version 3 does not follow 1"},
        AfterCrashCase{"EventSequenceAheadOfAnEmptyLog",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         const std::string newest = withCounter(docs[2], "next_event_sequence", "1", "2");
                         writeFile(d / "journal.log", journalLine(docs[0]) + journalLine(docs[1]) + journalLine(newest));
                         writeFile(d / "snapshot.json", newest);
                       },
                       "no events but next_event_sequence 2"},
        AfterCrashCase{"UsageSequenceAheadOfItsLedger",
                       [](const fs::path& d, const Docs& docs, const std::string&) {
                         const std::string newest = withCounter(docs[2], "next_usage_sequence", "1", "2");
                         writeFile(d / "journal.log", journalLine(docs[0]) + journalLine(docs[1]) + journalLine(newest));
                         writeFile(d / "snapshot.json", newest);
                       },
                       "next_usage_sequence 2 with 0 usage_records"}),
    CaseName());

}  // namespace
}  // namespace orvex::e2e
