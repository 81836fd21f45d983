/*
 * Exercises `SlotkeeperStore::scan` against throwaway queues built with `TestQueue`. The tests
 * cover queue preparation, malformed entries, the listing and active caps, ordering and summary
 * counts, and confirmation of running records against slot owner files. Process liveness is
 * injected through the store's predicate, so no real process is examined. Every test builds its
 * own queue, and the owner-matching test builds a fresh queue for each case.
 */
#include <gtest/gtest.h>

#include "plugins/buildslots/store.h"
#include "plugins/buildslots/testing/test_queue.h"

namespace orvex::slotkeeper {
namespace {

using testing::TestQueue;

// Reduces records to their tickets so order can be compared directly.
std::vector<std::uint64_t> tickets(const std::vector<SlotkeeperRecord>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.ticket);
  return out;
}

// The run metadata of a running record: started at 1001, in slot "0".
const std::string kRunning = "started=1001\nslot=0\n";
// Builds a slot owner file. The defaults are the values that the "matching owner" case accepts for
// a record made by `simple`; changing one field at a time makes that case fail.
std::string ownerText(int pid = 4242, const std::string& repo = "/w/app", const std::string& acquired = "1001") {
  return "pid=" + std::to_string(pid) + "\nlstart=stamp\nrepo=" + repo + "\nacquired=" + acquired + "\n";
}

// Scanning an absent queue creates the requests directory and the generation file, and returns an
// empty, untruncated snapshot.
TEST(QueueScan, EmptyQueueIsPrepared) {
  TestQueue q;
  auto s = q.store().scan(std::nullopt);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->active.empty() && s->recent.empty());
  EXPECT_EQ(s->malformedCount, 0);
  EXPECT_FALSE(s->truncated);
  EXPECT_EQ(s->slotsInUse, 0);
  EXPECT_TRUE(std::filesystem::is_directory(q.requests()));
  EXPECT_TRUE(std::filesystem::is_regular_file(q.queue() / "generation"));
  EXPECT_EQ(s->queueRoot, q.queue().string());
}

// Four entries are malformed: the stray file, the directory symlink, the FIFO, and the request
// whose request.meta is a FIFO. The dot-prefixed directory is not listed at all and so is not
// counted.
TEST(QueueScan, StrayEntriesCountAsMalformedAndHiddenOnesAreUnseen) {
  TestQueue q;
  q.simple(1, "queued");
  TestQueue::write(q.requests() / "stray-file", "x");
  std::filesystem::create_directory_symlink(q.requests() / "000000000001-r", q.requests() / "link");
  std::filesystem::create_directories(q.requests() / ".hidden");
  ASSERT_EQ(mkfifo((q.requests() / "fifo").c_str(), 0600), 0);
  auto fifoInside = q.request("fifo-inside", {{"state", "state=queued\n"}});
  ASSERT_EQ(mkfifo((fifoInside / "request.meta").c_str(), 0600), 0);
  auto s = q.store().scan(std::nullopt);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(tickets(s->active), std::vector<std::uint64_t>{1});
  EXPECT_EQ(s->malformedCount, 4);
}

// Of 401 completed requests, the listing cut keeps the greatest names, and the newest completion
// (ticket 401 at 2401) leads `recent`. The malformed count of 0 shows that cut entries are not
// counted as malformed.
TEST(QueueScan, ListingIsCutToTheGreatestNames) {
  TestQueue q;
  for (std::uint64_t t = 1; t <= 401; ++t) q.simple(t, "completed", {}, {{"result.meta", "completed=" + std::to_string(2000 + t) + "\n"}});
  auto s = q.store().scan(std::nullopt);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->truncated);
  EXPECT_EQ(s->malformedCount, 0);
  EXPECT_EQ(s->recent.size(), 40u);
  EXPECT_EQ(s->recent.front().ticket, 401u);
}

// The queued records are dated 1001 to 1101, and both running ones are dated 2. Newest-first order
// means the cap of 100 keeps tickets 101 down to 2 and drops ticket 1 along with both running
// records.
TEST(QueueScan, ActiveCapKeepsTheLatestAndSlotsCountBeforeIt) {
  TestQueue q;
  for (std::uint64_t t = 1; t <= 101; ++t) {
    q.simple(t, "queued", {{"enqueued", std::to_string(1000 + t)}});
  }
  // Two more running in slots 0 and 1, updated before every queued one.
  q.simple(200, "running", {{"enqueued", "1"}}, {{"run.meta", "started=2\nslot=0\n"}});
  q.simple(201, "running", {{"enqueued", "1"}}, {{"run.meta", "started=2\nslot=1\n"}});
  q.owner("0", ownerText());
  TestQueue::write(q.root() / "slots" / "1" / "owner", ownerText());
  auto s = q.store().scan(std::nullopt);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->truncated);
  EXPECT_EQ(s->active.size(), 100u);
  EXPECT_EQ(s->queuedCount(), 100);
  EXPECT_EQ(s->active.front().ticket, 101u);
  EXPECT_EQ(s->slotsInUse, 2);  // both running records fell beyond the cap
}

// Tickets 1 and 2 are queued at 500, so the higher ticket 2 comes first. Recent records are dated
// 1500 (ticket 3, by startedAt), 1400 (ticket 4) and the start time 1001 of ticket 5, which has no
// owner and is abandoned. Only ticket 3 is saved, since ticket 4 failed.
TEST(QueueScan, OrderingAndSummaries) {
  TestQueue q;
  q.simple(1, "queued", {{"enqueued", "500"}});
  q.simple(2, "queued", {{"enqueued", "500"}, {"worktree", "/w/other/"}});
  q.simple(3, "completed", {}, {{"run.meta", "started=1500\n"}, {"result.meta", "deduplicated=1\n"}});
  q.simple(4, "failed", {}, {{"result.meta", "completed=1400\ndeduplicated=1\n"}});
  q.simple(5, "running", {}, {{"run.meta", kRunning}});  // no owner: interrupted
  // The path "/w/app/./" normalizes to "/w/app". Ticket 2's worktree "/w/other/" does not match,
  // so the selection is 3, 4, 5, then the older ticket 1.
  auto s = q.store().scan("/w/app/./");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(tickets(s->active), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(tickets(s->recent), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(s->savedCount(), 1);
  EXPECT_EQ(s->interruptedCount(), 1);
  EXPECT_EQ(s->slotsInUse, 0);
  EXPECT_EQ(s->recent[2].state, SlotkeeperState::abandoned);
  EXPECT_EQ(s->selectedWorkspace, "/w/app");
  EXPECT_EQ(tickets(s->selectedRecords()), (std::vector<std::uint64_t>{3, 4, 5, 1}));
  auto none = q.store().scan(std::nullopt);
  EXPECT_TRUE(none->selectedRecords().empty());
}

// Each case changes one thing about the record, the owner file or liveness. A record that is not
// confirmed moves to `recent` as interrupted, and its slot is kept only when run.meta named one.
TEST(QueueScan, RunningRecordsAreConfirmedByLiveMatchingOwners) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> meta;
    std::string runMeta;
    std::optional<std::string> owner;  // slot 0's owner file
    bool alive = true;
    bool staysRunning;
  };
  const std::vector<Case> cases = {
      {"matching owner", {}, kRunning, ownerText(), true, true},
      {"worktree differs only by form", {{"worktree", "/w/./app/"}}, kRunning, ownerText(4242, "/w/app/"), true, true},
      {"no slots directory", {}, kRunning, std::nullopt, true, false},
      {"owner process dead", {}, kRunning, ownerText(), false, false},
      {"start stamp differs", {{"lstart", "stamP"}}, kRunning, ownerText(), true, false},
      {"other worktree", {{"worktree", "/w/app2"}}, kRunning, ownerText(), true, false},
      {"other process", {}, kRunning, ownerText(4343), true, false},
      {"no slot in run.meta", {}, "started=1001\n", ownerText(), true, false},
      {"pid 0 owner", {}, kRunning, ownerText(0), true, false},
      {"relative repo", {}, kRunning, ownerText(4242, "w/app"), true, false},
      {"acquired too far ahead", {}, kRunning, ownerText(4242, "/w/app", std::to_string(testing::kNow + 86'401)), true, false},
      {"owner without lstart", {}, kRunning, "pid=4242\nrepo=/w/app\nacquired=1\n", true, false},
  };
  for (const auto& c : cases) {
    TestQueue q;
    q.simple(1, "running", c.meta, {{"run.meta", c.runMeta}});
    if (c.owner) q.owner("0", *c.owner);
    const bool alive = c.alive;
    // The injected predicate replaces the /proc check, so "owner process dead" can be tested
    // without a real process.
    auto s = q.store([alive](std::int32_t, Seconds) { return alive; }).scan(std::nullopt);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(s->runningCount(), c.staysRunning ? 1 : 0) << c.name;
    if (!c.staysRunning) {
      ASSERT_EQ(s->recent.size(), 1u) << c.name;
      EXPECT_TRUE(s->recent[0].wasInterrupted) << c.name;
      EXPECT_EQ(s->recent[0].slot, c.runMeta == kRunning ? std::optional<std::string>("0") : std::nullopt);
    }
  }
}

// Owner files reached through a file symlink, a hidden slot ".h" or a slot directory symlink "l"
// are all ignored. Only the real "target" slot is read, and no record uses that slot.
TEST(QueueScan, OwnersInLinksAndHiddenSlotsAreIgnored) {
  TestQueue q;
  q.simple(1, "running", {}, {{"run.meta", kRunning}});
  q.simple(2, "running", {}, {{"run.meta", "started=1001\nslot=.h\n"}});
  q.simple(3, "running", {}, {{"run.meta", "started=1001\nslot=l\n"}});
  // The completed record stays completed despite naming slot 0, so only running records are
  // checked against owners.
  q.simple(4, "completed", {}, {{"run.meta", "slot=0\n"}});
  TestQueue::write(q.root() / "real-owner", ownerText());
  std::filesystem::create_directories(q.root() / "slots" / "0");
  std::filesystem::create_symlink(q.root() / "real-owner", q.root() / "slots" / "0" / "owner");
  q.owner(".h", ownerText());
  q.owner("target", ownerText());
  std::filesystem::create_directory_symlink(q.root() / "slots" / "target", q.root() / "slots" / "l");
  auto owners = q.store().readSlotOwners();
  EXPECT_EQ(owners.size(), 1u);  // only "target" itself
  auto s = q.store().scan(std::nullopt);
  EXPECT_EQ(s->runningCount(), 0);
  EXPECT_EQ(s->interruptedCount(), 3);
  EXPECT_EQ(std::count_if(s->recent.begin(), s->recent.end(),
                          [](const auto& r) { return r.state == SlotkeeperState::completed; }),
            1);
}

// All three records run in slot 0. Ticket 2's pid 9 does not match the owner, so it becomes
// interrupted, and the remaining two share one held slot.
TEST(QueueScan, TwoRunningRecordsInOneSlotCountOnce) {
  TestQueue q;
  q.simple(1, "running", {}, {{"run.meta", kRunning}});
  q.simple(2, "running", {{"pid", "9"}}, {{"run.meta", kRunning}});
  q.simple(3, "running", {}, {{"run.meta", kRunning}});
  q.owner("0", ownerText());
  auto s = q.store().scan(std::nullopt);
  EXPECT_EQ(s->runningCount(), 2);
  EXPECT_EQ(s->slotsInUse, 1);
  EXPECT_EQ(tickets(s->recent), std::vector<std::uint64_t>{2});
}

}  // namespace
}  // namespace orvex::slotkeeper
