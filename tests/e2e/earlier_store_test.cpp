// A store an earlier build wrote stays readable and is written back the
// same: fixtures/earlier-store holds journal.log and snapshot.json as that
// build left them after a client's session with agents (make_store.py tells
// how they were recorded). The current build must
//   - load it and, on its next commit, write the very same document, only
//     its snapshot_version one higher, appended to the journal it recovered;
//   - start on it as a daemon and leave the document as it is: every run is
//     terminal and no agent session open, so there is nothing to
//     reconcile and nothing to commit.
// Any change in how a record is read or written shows up as a byte that
// differs, in the daemon's own document and in the independent checker's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/base/io.h"
#include "divida/state/durable_state.h"
#include "divida/state/recovery.h"
#include "divida/state/store.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(orvex::e2e::sourcePath("tests/e2e")) / "fixtures" / "earlier-store";

// The stored document opens with this frame; the first snapshot_version in
// it is therefore the document's own, not an event's.
std::string framePrefix(std::string_view installationId) {
  return R"({"schema_major":1,"installation_id":")" + std::string(installationId) + R"(","snapshot_version":)";
}

// Where two documents of a few hundred KiB part, with the bytes around it:
// a readable failure instead of both documents whole.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto at = static_cast<std::size_t>(
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first - actual.begin());
  const auto around = [&](const std::string& text) {
    const std::size_t from = at < 80 ? 0 : at - 80;
    return ::testing::PrintToString(text.substr(from, 160));
  };
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at byte " << at << "\n  actual:   " << around(actual)
                                       << "\n  expected: " << around(expected);
}

struct EarlierStore {
  std::string journal;
  std::string snapshot;
  std::string installationId;
  std::uint64_t version = 0;
  std::string newestLine;  // the journal's last line, with its line feed
};

class EarlierStoreTest : public DaemonE2eTest {
 protected:
  void SetUp() override {
    DaemonE2eTest::SetUp();
    store_.journal = readFile(kFixture / "journal.log");
    store_.snapshot = readFile(kFixture / "snapshot.json");
    ASSERT_FALSE(store_.journal.empty());
    ASSERT_FALSE(store_.snapshot.empty());
    store_.installationId = stringField(store_.snapshot, "installation_id");
    ASSERT_TRUE(isV4Id(store_.installationId)) << store_.installationId;
    ASSERT_TRUE(store_.snapshot.starts_with(framePrefix(store_.installationId)));
    store_.version = numberField(store_.snapshot, "snapshot_version");
    ASSERT_GT(store_.version, 1u);
    // The fixture is a store at rest: the snapshot is the newest line.
    ASSERT_EQ(store_.journal.back(), '\n');
    const auto start = store_.journal.rfind('\n', store_.journal.size() - 2);
    store_.newestLine = store_.journal.substr(start == std::string::npos ? 0 : start + 1);
    ASSERT_TRUE(sameBytes(store_.newestLine, journalLine(store_.snapshot))) << "fixture's snapshot is its newest line";
  }

  // A copy of the fixture in a state directory of its own, as the daemon
  // would have left it on disk.
  fs::path copyStore(const std::string& name) {
    const fs::path dir = root() / name;
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    writeFile(dir / "journal.log", store_.journal);
    writeFile(dir / "snapshot.json", store_.snapshot);
    return dir;
  }

  std::string documentAt(std::uint64_t version) const {
    return replaceOnce(store_.snapshot, framePrefix(store_.installationId) + std::to_string(store_.version) + ",",
                       framePrefix(store_.installationId) + std::to_string(version) + ",");
  }

  EarlierStore store_;
};

TEST_F(EarlierStoreTest, LoadedAndCommittedOnceItIsWrittenBackUnchangedButForItsVersion) {
  const fs::path dir = copyStore("state");
  {
    divida::PosixIo io;
    divida::DurableState state(io);
    // As start-up sets them before it recovers the store.
    state.installationId = store_.installationId;
    state.streamEpoch = nameBasedUuid(store_.installationId, divida::kNsMemoryEventStream);
    ASSERT_TRUE(divida::attachStore(state, dir.string()));
    const auto recovered = divida::recoverStore(state);
    ASSERT_TRUE(recovered) << divida::errorName(recovered.error());
    EXPECT_FALSE(recovered->noticeFailed);
    EXPECT_EQ(state.recovery, divida::RecoveryFlag::None) << "nothing was quarantined";
    EXPECT_FALSE(state.eventStreamResetPending) << "the event stream is carried over";
    ASSERT_EQ(state.snapshotVersion, store_.version);
    const auto committed = divida::commitState(state);
    ASSERT_TRUE(committed) << divida::errorName(committed.error());
  }

  const std::string expected = documentAt(store_.version + 1);
  EXPECT_TRUE(sameBytes(readFile(dir / "snapshot.json"), expected));
  // Recovery goes on from a one-line journal holding the newest record; the
  // commit appends exactly its own line after it.
  EXPECT_TRUE(sameBytes(readFile(dir / "journal.log"), store_.newestLine + journalLine(expected)));
  expectValidStore(dir, store_.installationId);
}

TEST_F(EarlierStoreTest, DaemonStartsOnItAndLeavesTheDocumentAsItIs) {
  copyStore("state");
  startCleanly("state", store_.installationId);
  EXPECT_TRUE(sameBytes(readFile(root() / "state" / "snapshot.json"), store_.snapshot));
  EXPECT_TRUE(sameBytes(readFile(root() / "state" / "journal.log"), store_.newestLine));
  expectValidStore(root() / "state", store_.installationId);
}

}  // namespace
}  // namespace orvex::e2e
