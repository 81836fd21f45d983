// slotkeeper's protocol and command line over real pipes and a real queue.
#include <sys/stat.h>

#include <thread>

#include "common/json/value.h"
#include "tests/e2e/slotkeeper_fixture.h"

namespace orvex::e2e {
namespace {

using namespace std::chrono_literals;
using Q = slotkeeper::testing::TestQueue;

// Builds a slot owner file as the outside tools would write it: pid, a fixed lstart, repo, and
// acquired truncated to whole seconds, so acquired 1234.9 becomes acquired=1234.
std::string ownerOf(pid_t pid, double acquired, const std::string& repo = "/w/app") {
  return "pid=" + std::to_string(pid) + "\nlstart=stamp\nrepo=" + repo + "\nacquired=" +
         std::to_string(static_cast<long long>(acquired)) + "\n";
}

// Returns where piece first occurs and records a failure naming it when it is absent; callers
// compare the returned positions to check the order of rows.
std::size_t at(const std::string& text, const std::string& piece) {
  const auto found = text.find(piece);
  EXPECT_NE(found, std::string::npos) << piece;
  return found;
}

TEST_F(SlotkeeperE2e, QueueWithLiveAndDeadOwnersRecentBuildsAndOrdering) {
  SleepingProcess alive;
  SleepingProcess dead;
  const double now = nowSeconds();
  const std::string t = std::to_string(static_cast<long long>(now));
  // Every ticket time is either now or 100 seconds earlier, so the ordering checks below rest on
  // these two times, with ticket numbers breaking ties.
  const std::string older = std::to_string(static_cast<long long>(now) - 100);
  // Outside writers: requests in all states, owners for slots 0 and 1.
  queue_.simple(1, "running", {{"pid", std::to_string(alive.pid())}, {"enqueued", older}},
                {{"run.meta", "started=" + t + "\nslot=0\n"}});
  queue_.simple(2, "running", {{"pid", std::to_string(dead.pid())}, {"enqueued", older}},
                {{"run.meta", "started=" + t + "\nslot=1\n"}});
  queue_.simple(3, "queued", {{"enqueued", older}, {"branch", "first"}});
  queue_.simple(4, "queued", {{"enqueued", t}, {"worktree", "/w/other"}});
  queue_.simple(5, "completed", {{"enqueued", older}},
                {{"result.meta", "exit_code=0\ncompleted=" + older + "\ndeduplicated=1\n"}});
  queue_.simple(6, "failed", {{"enqueued", older}}, {{"result.meta", "exit_code=2\ncompleted=" + t + "\n"}});
  queue_.owner("0", ownerOf(alive.pid(), now));
  queue_.owner("1", ownerOf(dead.pid(), now));
  // Ended only after its pid went into request 2 and slot 1's owner file, so the plug-in finds an
  // owner whose process is gone; that build is the one counted as crashed.
  dead.end();

  auto host = start();
  // The workspace directory carries a trailing slash yet still selects request 1, whose owner repo
  // is /w/app.
  const std::string answer = request(*host, R"({"jsonrpc":"2.0","id":7,"method":"plugin/panelSnapshot","params":{"instanceId":"i","workspace":{"directory":"/w/app/"}}})");
  ASSERT_EQ(answer.rfind(R"({"id":7,"jsonrpc":"2.0","result":{"content":{"children":[)", 0), 0u) << answer;
  at(answer, R"("title":"1 build running")");
  at(answer, R"("message":"2 queued requests remain.")");
  at(answer, R"({"detail":"1 machine slot held","label":"Running")");
  at(answer, R"("detail":"Next: first · build")");
  at(answer, R"("text":"1 crashed build record(s) shown as interrupted")");
  EXPECT_EQ(answer.find("SECRETDIGEST"), std::string::npos);
  // Active: 4 and 1 both updated now (the larger ticket first), then 3.
  const std::size_t active = at(answer, R"("title":"Active queue")");
  EXPECT_LT(at(answer, R"("actionID":"open-active-4")"), at(answer, R"("actionID":"open-active-1")"));
  EXPECT_LT(at(answer, R"("actionID":"open-active-1")"), at(answer, R"("actionID":"open-active-3")"));
  EXPECT_LT(at(answer, R"("actionID":"open-selected-1")"), active);
  // Recent: the dead owner's build (6 and 2 both at now, larger ticket first), then 5.
  EXPECT_LT(at(answer, R"("actionID":"open-recent-6")"), at(answer, R"("actionID":"open-recent-2")"));
  EXPECT_LT(at(answer, R"("actionID":"open-recent-2")"), at(answer, R"("actionID":"open-recent-5")"));
  at(answer, R"("value":"Failed 2")");
  at(answer, R"("value":"Joined ✓")");

  // Opening a row goes through the host and comes back to the event.
  EXPECT_EQ(request(*host, R"({"jsonrpc":"2.0","id":8,"method":"plugin/panelEvent","params":{"instanceId":"i","event":"press","id":"open-recent-2"}})"),
            R"({"id":1,"jsonrpc":"2.0","method":"workspaces/spawn","params":{"createWorktree":false,"directory":"/w/app","name":"app","reuseExisting":true}})");
  // Pressing a row makes the plug-in send its own request, id 1, which request returns as the next
  // line; the answer to event 8 comes only after the host's result for id 1.
  EXPECT_EQ(request(*host, R"({"jsonrpc":"2.0","id":1,"result":{"workspaceId":"x"}})"),
            R"({"id":8,"jsonrpc":"2.0","result":{"handled":true}})");

  // The owner's process ends: the same build is interrupted at the next look.
  alive.end();
  // No params this time; with both owners dead the running build turns interrupted, so two crashed
  // records and a waiting title appear.
  const std::string later = request(*host, R"({"jsonrpc":"2.0","id":9,"method":"plugin/panelSnapshot"})");
  at(later, R"("text":"2 crashed build record(s) shown as interrupted")");
  at(later, R"("title":"Build requests are waiting")");
  auto ending = host->finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
}

TEST_F(SlotkeeperE2e, PlantedFifoAndLinksAreRefusedWithoutHanging) {
  queue_.simple(1, "queued");
  auto fifoMeta = queue_.request("000000000002-fifo", {{"state", "state=queued\n"}});
  // Opening a FIFO for reading blocks until a writer appears, and none of these ever gets one, so
  // a plug-in that opened them plainly would hang.
  ASSERT_EQ(mkfifo((fifoMeta / "request.meta").c_str(), 0600), 0);
  auto fifoRun = queue_.simple(3, "running", {}, {});
  ASSERT_EQ(mkfifo((fifoRun / "run.meta").c_str(), 0600), 0);
  auto linked = queue_.request("000000000004-link", {{"state", "state=queued\n"}});
  Q::write(queue_.root() / "meta", Q::requestMeta(4));
  // This request.meta is a symbolic link to a well-formed meta file outside the request folder.
  std::filesystem::create_symlink(queue_.root() / "meta", linked / "request.meta");
  std::filesystem::create_directories(queue_.root() / "slots" / "0");
  ASSERT_EQ(mkfifo((queue_.root() / "slots" / "0" / "owner").c_str(), 0600), 0);

  auto ending = run({"--snapshot"});
  EXPECT_EQ(ending.status, 0);
  at(ending.rest, R"("text":"3 malformed record(s) were ignored")");
  // Of the planted records, request 1 must still be listed as active.
  at(ending.rest, R"("actionID":"open-active-1")");
}

TEST_F(SlotkeeperE2e, LineLimitsAndBadLines) {
  const std::string generic = "slotkeeper: Slotkeeper failed without exposing build data.\n";
  const std::string activate = R"({"id":1,"method":"plugin/activate"})" "\n";
  const std::string activated = R"({"id":1,"jsonrpc":"2.0","result":{"activated":true,"localOnly":true}})" "\n";
  // Empty, a non-object array, a bare boolean and broken JSON each end serving with status 1,
  // after only the first activate has been answered.
  for (const std::string& bad : {std::string("\n"), std::string("[1]\n"), std::string("true\n"),
                                 std::string("{x}\n")}) {
    auto ending = run({}, activate + bad + activate);
    EXPECT_EQ(ending.status, 1);
    EXPECT_EQ(ending.rest, activated);
    EXPECT_EQ(ending.err, generic);
  }
  // An over-long line: refused once more than 1 MiB is pending, without
  // waiting for its end (the plug-in stops reading; the host's writes fail).
  auto host = start();
  // request adds the line feed and returns the line without one, so both strings are trimmed by
  // their last character.
  EXPECT_EQ(request(*host, activate.substr(0, activate.size() - 1)), activated.substr(0, activated.size() - 1));
  const std::string chunk(1 << 20, 'x');
  // At most 64 MiB is offered, which keeps the loop finite should every write succeed.
  int accepted = 0;
  while (accepted < 64 && host->send(chunk)) ++accepted;
  EXPECT_LT(accepted, 64);
  auto ending = host->finish();
  EXPECT_EQ(ending.status, 1);
  EXPECT_EQ(ending.err, generic);
  // The last line needs no line feed.
  auto last = run({}, R"({"id":"a/b","method":"plugin/shutdown"})");
  EXPECT_EQ(last.status, 0);
  // The string id with a slash is echoed unchanged.
  EXPECT_EQ(last.rest, R"({"id":"a/b","jsonrpc":"2.0","result":{"shutdown":true}})" "\n");
}

TEST_F(SlotkeeperE2e, CommandLineForms) {
  auto bare = run({"--snapshot"});
  EXPECT_EQ(bare.status, 0);
  // Without a directory, no selected-worktree section appears, and the output is one JSON document
  // ending in a line feed.
  EXPECT_EQ(bare.rest.find("Selected worktree"), std::string::npos);
  EXPECT_EQ(bare.rest.back(), '\n');
  auto parsed = json::parse(bare.rest);
  ASSERT_TRUE(parsed.has_value());
  queue_.simple(1, "queued");
  auto selected = run({"--snapshot", "/w/app"});
  // The section title names the last component of the given directory.
  at(selected.rest, R"("title":"Selected worktree · app")");
  // An extra argument, an argument after --self-test, an upper-case flag and an unknown word all
  // print usage, with nothing on standard output.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--snapshot", "a", "b"}, {"--self-test", "x"}, {"--SELF-TEST"}, {"serve"}}) {
    auto usage = run(args);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.rest, "");
    EXPECT_EQ(usage.err, "slotkeeper: usage: slotkeeper [--self-test | --snapshot <dir>]\n");
  }
  // A queue that cannot be prepared ends serving before any input is read.
  Q::write(queue_.root() / "file", "x");
  // Built directly instead of through start, so that the root points at a regular file instead of
  // the fixture's directory.
  PluginHost blocked({kSlotkeeper}, {"ORVEX_BUILDPOOL_ROOT=" + (queue_.root() / "file").string()});
  auto failed = blocked.finish();
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "slotkeeper: Slotkeeper failed without exposing build data.\n");
}

TEST_F(SlotkeeperE2e, SelfTestPassesTwiceAtOnceAndLeavesNothing) {
  const auto tmp = queue_.root() / "tmp";
  std::filesystem::create_directories(tmp);
  std::vector<std::unique_ptr<PluginHost>> runs;
  // Both self-tests start before either is waited for, so they run at the same time and share one
  // TMPDIR.
  for (int i = 0; i < 2; ++i) {
    runs.push_back(std::make_unique<PluginHost>(std::vector<std::string>{kSlotkeeper, "--self-test"},
                                                std::vector<std::string>{"TMPDIR=" + tmp.string()}));
  }
  for (auto& r : runs) {
    auto ending = r->finish();
    EXPECT_EQ(ending.status, 0) << ending.err;
    EXPECT_EQ(ending.rest, "SLOTKEEPER_SELF_TEST_OK\n");
  }
  // Neither run leaves a file or folder behind in the shared temporary directory.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace orvex::e2e
