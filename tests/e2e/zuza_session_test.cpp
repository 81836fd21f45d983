// orvex-zuza with a real bash on pseudo-terminals the test owns: ensure,
// attach, type, detach, output while detached, reattach with a replay that is
// byte-equal to what a continuously attached client saw; the shell's exit
// code; graceful and forced kill; takeover refusal; the clean-up after a
// keeper dies.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/zuza_fixture.h"
#include "tests/e2e/zuza_replay_stream.h"

namespace orvex::e2e {
namespace {

// The replay ring's size.
constexpr std::size_t kReplayBytes = 1 << 20;

using ZuzaSession = ZuzaFixture;

// Waits until the output from `from` on holds a complete replay, and
// returns the parsed stream of that part.
ParsedStream waitForReplay(PtyProcess& client, std::size_t from = 0) {
  ReplayWatch watch(from);
  EXPECT_TRUE(client.waitUntil([&](const std::string& out) { return watch.complete(out); }))
      << "no complete replay in: " << client.output().substr(from, 400);
  return parseReplayStream(std::string_view(client.output()).substr(from));
}

// The watch sees the replay complete exactly when the parser does, however
// the output arrives: here a byte at a time, around live bytes and a
// terminator-like byte inside the replay.
TEST(ReplayWatch, SeesTheFirstReplayCompleteWhenTheParserDoes) {
  const std::string output = "live \x1b" + replayStartMarker("v1") + "replayed \x1b bytes" + replayEndMarker("v1") +
                             "after" + replayStartMarker("v2");
  for (std::size_t from : {std::size_t{0}, std::size_t{3}}) {
    ReplayWatch watch(from);
    for (std::size_t seen = from; seen <= output.size(); ++seen) {
      const std::string_view part = std::string_view(output).substr(0, seen);
      const ParsedStream parsed = parseReplayStream(part.substr(from));
      const auto replays = parsed.replays();
      ASSERT_EQ(watch.complete(part), !replays.empty() && replays.front()->complete) << "after " << seen << " bytes";
    }
  }
}

bool cooked(PtyProcess& p) {
  auto t = p.attributes();
  return t && (t->c_lflag & ECHO) && (t->c_lflag & ICANON) && (t->c_oflag & OPOST);
}

TEST_F(ZuzaSession, TypedCommandsRunAndTheReplayMatchesAContinuousClient) {
  const std::string id = newId();
  auto first = ensureAttached(id);
  EXPECT_FALSE(cooked(*first)) << "the client runs its terminal raw";

  std::size_t mark = first->output().size();
  first->type("echo \"[$ORVEX_SHELL_ID] $((6*7))\"\r");
  ASSERT_TRUE(first->waitFor("[" + id + "] 42", mark)) << first->output();
  mark = first->output().size();
  first->type("stty size\r");
  ASSERT_TRUE(first->waitFor("30 100", mark));

  // A second client stays attached for the whole test.
  auto watcher = pty({"attach", id});
  waitForReplay(*watcher);

  // Detach the first client the way a dropped SSH connection would.
  first->signal(SIGHUP);
  auto gone = first->waitExit();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->exited(130));
  EXPECT_TRUE(cooked(*first)) << "terminal attributes restored on exit";

  // Output produced while detached.
  std::size_t watched = watcher->output().size();
  watcher->type("for i in $(seq 1 3000); do echo \"line $i\"; done; echo DONE\r");
  ASSERT_TRUE(watcher->waitFor("DONE\r\n$ ", watched)) << watcher->output().substr(watched, 300);

  auto again = pty({"attach", id});
  const ParsedStream replayed = waitForReplay(*again);
  const auto replays = replayed.replays();
  ASSERT_EQ(replays.size(), 1u);
  EXPECT_EQ(replays[0]->value, replays[0]->endValue);
  EXPECT_EQ(replays[0]->value.size(), 32u);
  EXPECT_NE(replays[0]->bytes.find("line 3000\r\nDONE\r\n$ "), std::string::npos);

  // Everything the watcher saw (its own replay, then live output) is the
  // whole history; with less than the ring's size it is the replay exactly.
  watcher->drain();
  const std::string history = parseReplayStream(watcher->output()).withoutMarkers();
  ASSERT_LT(history.size(), kReplayBytes);
  EXPECT_TRUE(replays[0]->bytes == history) << "replay " << replays[0]->bytes.size() << " bytes, history "
                                            << history.size() << " bytes";

  // Live output reaches both clients, and input from either reaches the shell.
  const std::size_t liveFrom = again->output().size();
  watched = watcher->output().size();
  again->type("echo from-again\r");
  EXPECT_TRUE(watcher->waitFor("from-again\r\n", watched));
  EXPECT_TRUE(again->waitFor("from-again\r\n", liveFrom));
  watched = watcher->output().size();
  watcher->type("echo from-watcher\r");
  EXPECT_TRUE(again->waitFor("from-watcher\r\n", liveFrom));

  // The keeper survived the detach and lists the session as attached.
  const ProcessResult listed = run({"list", "--json"});
  EXPECT_TRUE(listed.exited(0)) << describe(listed);
  EXPECT_NE(listed.out.find("\"session_id\":\"" + id + "\""), std::string::npos);
  EXPECT_EQ(listed.out.find("\"last_attached_at\":0,"), std::string::npos);
}

TEST_F(ZuzaSession, ReplayKeepsExactlyTheLastMebibyte) {
  const std::string id = newId();
  auto watcher = ensureAttached(id);
  std::size_t from = watcher->output().size();
  watcher->type("seq 1 300000; echo SEQ-END\r");
  ASSERT_TRUE(watcher->waitFor("SEQ-END\r\n$ ", from, std::chrono::seconds(60)));

  auto late = pty({"attach", id});
  const ParsedStream replayed = waitForReplay(*late);
  const auto replays = replayed.replays();
  ASSERT_EQ(replays.size(), 1u);
  ASSERT_EQ(replays[0]->bytes.size(), kReplayBytes);
  const std::string history = parseReplayStream(watcher->output()).withoutMarkers();
  ASSERT_GT(history.size(), kReplayBytes);
  EXPECT_TRUE(history.ends_with(replays[0]->bytes)) << "the replay is the suffix of the history";

  // The raw bytes around it: start marker, replay, CAN + end marker.
  const std::string& raw = late->output();
  EXPECT_TRUE(raw.starts_with(replayStartMarker(replays[0]->value)));
  EXPECT_NE(raw.find(replayEndMarker(replays[0]->value)), std::string::npos);
}

TEST_F(ZuzaSession, ConnectAnnouncesTheSessionAndFollowsTheTerminalSize) {
  auto client = pty({"connect", "--cols", "70"}, 132, 43);
  ASSERT_TRUE(client->waitFor(kPrompt)) << client->output();
  const std::string& shown = client->output();
  const std::string lead = "\x1b[2m[orvex] persistent shell ";
  ASSERT_TRUE(shown.starts_with(lead)) << shown;
  const std::size_t at = shown.find("`orvex-zuza attach ");
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string id = shown.substr(at + 19, 32);
  track(id);
  // The banner is written before raw mode, so the terminal still turns its
  // line feed into carriage return + line feed.
  EXPECT_EQ(shown.substr(0, at + 19 + 32 + 8),
            lead + id.substr(0, 8) + " \xe2\x80\x94 ssh disconnect won't kill it; reattach with `orvex-zuza attach " +
                id + "`\x1b[0m\r\r\n");
  EXPECT_EQ(meta(id).at("cols"), "132") << "the child new gets the terminal's size, not --cols";

  std::size_t from = client->output().size();
  client->type("echo \"[$ORVEX_SHELL_ID]\"; stty size\r");
  EXPECT_TRUE(client->waitFor("[" + id + "]\r\n43 132\r\n", from)) << client->output().substr(from);

  // A resized terminal reaches the shell (the client hears SIGWINCH).
  client->resize(120, 40);
  from = client->output().size();
  EXPECT_TRUE(eventually([&] {
    client->type("stty size\r");
    return client->waitFor("40 120\r\n", from, std::chrono::milliseconds(500));
  }));

  client->type("exit 5\r");
  auto ended = client->waitExit();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited(5));
}

TEST_F(ZuzaSession, ShellExitCodeEndsTheClientAndRemovesTheSession) {
  const std::string id = newId();
  auto client = ensureAttached(id);
  ASSERT_TRUE(exists(id + ".sock"));
  client->type("exit 3\r");
  auto ended = client->waitExit();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited(3));
  EXPECT_TRUE(cooked(*client));
  EXPECT_TRUE(eventually([&] { return !exists(id + ".sock") && !exists(id + ".meta"); }));
  EXPECT_TRUE(exists(id + ".sock.lock"));
  EXPECT_TRUE(exists(id + ".log"));
  const ProcessResult inspected = run({"inspect", id});
  EXPECT_TRUE(inspected.exited(1));
  EXPECT_EQ(inspected.err, "session " + id + ": not running\n");
}

TEST_F(ZuzaSession, EnsureWithPipedInputRunsAndEndsWithTheShellsStatus) {
  // Standard input is a pipe that stays open: no raw mode, 80 by 24, and the
  // shell's exit ends the client before its input does.
  const std::string id = newId();
  ProcessOptions options;
  options.argv = {std::string(kZuzaPath), "ensure", id, "--dir", dir()};
  options.environment = environment();
  options.stdinMode = InputMode::Pipe;
  Process client(std::move(options));
  ASSERT_TRUE(client.writeStdin("echo \"[$ORVEX_SHELL_ID] $COLUMNS\"\nexit 7\n"));
  const ProcessResult& r = client.wait();
  EXPECT_TRUE(r.exited(7)) << describe(r);
  EXPECT_NE(r.out.find("[" + id + "] 80"), std::string::npos) << r.out;
}

TEST_F(ZuzaSession, GracefulKillEndsACommandSessionButNotAnInteractiveShell) {
  // A session running a command: SIGTERM ends it, the client exits 143.
  const std::string cmdId = newId();
  auto client = pty({"ensure", cmdId, "--cmd", "echo RUNNING; sleep 1000"});
  ASSERT_TRUE(client->waitFor("RUNNING"));
  const ProcessResult killed = run({"kill", cmdId});
  EXPECT_TRUE(killed.exited(0)) << describe(killed);
  auto ended = client->waitExit();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited(143));

  // An interactive login bash ignores SIGTERM: acknowledged, still running.
  const std::string shellId = newId();
  auto shell = ensureAttached(shellId);
  const ProcessResult polite = run({"kill", shellId});
  EXPECT_TRUE(polite.exited(0)) << describe(polite);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ProcessResult still = run({"inspect", shellId});
  EXPECT_TRUE(still.exited(0)) << describe(still);

  // Forced: the client sees the shell killed (128 + 9), the socket is gone.
  const ProcessResult forced = run({"kill", shellId, "--force"});
  EXPECT_TRUE(forced.exited(0)) << describe(forced);
  auto shellEnded = shell->waitExit();
  ASSERT_TRUE(shellEnded);
  EXPECT_TRUE(shellEnded->exited(137));
  EXPECT_FALSE(exists(shellId + ".sock"));

  const ProcessResult none = run({"kill", shellId});
  EXPECT_TRUE(none.exited(1));
  EXPECT_EQ(none.err, "session " + shellId + ": not running\n");
}

// A SIGTERM that reaches the keeper while the login wrapper is still reading
// its profile is taken by the wrapper (here through a trap, as an interactive
// bash would ignore it); the keeper signals again while it waits, so the
// command started afterwards still ends and the client sees 143. The gate in
// the profile holds the wrapper until the test has seen the first signal
// consumed, which makes the lost-signal order happen on every try.
TEST_F(ZuzaSession, EarlyTerminateSignalEndsACommandSessionEveryTime) {
  // Tries of the whole sequence; each one used to hang with the lost signal.
  constexpr int kTries = 20;
  const std::string home = file("gated-home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  std::ofstream(home + "/.bash_profile") << "trap 'echo WRAPPER-GOT-TERM' TERM\n"
                                            "echo WRAPPER-WAITS\n"
                                            "while [ ! -e \"$HOME/go-$ORVEX_SHELL_ID\" ]; do sleep 0.01; done\n";
  setEnv("HOME", home);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt + 1));
    const ProcessResult created = run({"new", "--cmd", "sleep 300"});
    ASSERT_TRUE(created.exited(0)) << describe(created);
    const std::string id = created.out.substr(0, 32);
    track(id);
    const auto fields = meta(id);
    ASSERT_TRUE(fields.contains("keeper_pid"));
    auto client = pty({"attach", id});
    ASSERT_TRUE(client->waitFor("WRAPPER-WAITS"));
    ASSERT_EQ(::kill(std::stoi(fields.at("keeper_pid")), SIGTERM), 0);
    ASSERT_TRUE(client->waitFor("WRAPPER-GOT-TERM")) << "the wrapper took the first signal: " << client->output();
    std::ofstream(home + "/go-" + id) << "";
    auto ended = client->waitExit();
    ASSERT_TRUE(ended) << "no exit after the early SIGTERM";
    EXPECT_TRUE(ended->exited(143));
    EXPECT_TRUE(eventually([&] { return !exists(id + ".sock"); }));
  }
}

// The keeper's repeated SIGTERM changes nothing for an interactive shell
// that ignores it: the session lives until a forced kill.
TEST_F(ZuzaSession, InteractiveShellOutlivesRepeatedTerminateSignals) {
  const std::string id = newId();
  auto shell = ensureAttached(id);
  const auto fields = meta(id);
  ASSERT_TRUE(fields.contains("keeper_pid"));
  ASSERT_EQ(::kill(std::stoi(fields.at("keeper_pid")), SIGTERM), 0);
  // Several resend periods pass while the shell answers.
  for (int round = 1; round <= 3; ++round) {
    const std::string mark = "[" + std::to_string(round * 111) + "]";
    ASSERT_TRUE(shell->type("echo \"[$((" + std::to_string(round) + "*111))]\"\n"));
    ASSERT_TRUE(shell->waitFor(mark)) << "the shell answers after SIGTERM";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(run({"inspect", id}).exited(0));
  const ProcessResult forced = run({"kill", id, "--force"});
  EXPECT_TRUE(forced.exited(0)) << describe(forced);
  auto ended = shell->waitExit();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited(137));
}

TEST_F(ZuzaSession, TakeoverWithAnotherLeaseIsRefusedWithExit3) {
  const std::string id = newId();
  const std::vector<std::string> lease5 = {"--workspace-id", "0123abcd-0000-4000-8000-00000000000a",
                                           "--replica-id",   "0123abcd-0000-4000-8000-00000000000b",
                                           "--lease-generation", "5"};
  auto owner = ensureAttached(id, lease5);
  owner->signal(SIGHUP);
  ASSERT_TRUE(owner->waitExit());

  std::vector<std::string> newer = {"ensure", id};
  newer.insert(newer.end(), lease5.begin(), lease5.end() - 1);
  newer.push_back("7");
  const ProcessResult refused = run(newer);
  EXPECT_TRUE(refused.exited(3)) << describe(refused);
  EXPECT_EQ(refused.err, "ensure: portable_metadata_stale expected_generation=7 observed_generation=5\n");
  EXPECT_EQ(refused.out, "");

  std::vector<std::string> older = newer;
  older.back() = "3";
  const ProcessResult stale = run(older);
  EXPECT_TRUE(stale.exited(3)) << describe(stale);
  EXPECT_EQ(stale.err, "ensure: portable_request_stale expected_generation=5 received_generation=3\n");

  std::vector<std::string> other = newer;
  other.back() = "5";
  other[3] = "0123abcd-0000-4000-8000-00000000000c";
  const ProcessResult mismatch = run(other);
  EXPECT_TRUE(mismatch.exited(3)) << describe(mismatch);
  EXPECT_EQ(mismatch.err, "ensure: portable_metadata_mismatch field=workspace_id\n");

  // The matching lease attaches: both checks pass, the keeper's included.
  std::vector<std::string> same = {"ensure", id};
  same.insert(same.end(), lease5.begin(), lease5.end());
  auto rejoined = pty(same);
  EXPECT_TRUE(rejoined->waitFor(kPrompt)) << rejoined->output();
  rejoined->type("exit 4\r");
  auto ended = rejoined->waitExit();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited(4));
}

// A reconnection attempt limit out of its bounds is refused by every command
// that attaches, before it starts a keeper or touches the terminal.
TEST_F(ZuzaSession, AReconnectAttemptLimitOutOfBoundsIsRefusedBeforeAnythingStarts) {
  setEnv("ORVEX_ZUZA_RECONNECT_ATTEMPTS", "0");
  const std::string id = newId();
  for (const auto& [args, name] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"ensure", id}, "ensure"}, {{"attach", id}, "attach"}, {{"connect"}, "connect"}}) {
    const ProcessResult r = run(args);
    EXPECT_TRUE(r.exited(2)) << describe(r);
    EXPECT_EQ(r.err, name + ": ORVEX_ZUZA_RECONNECT_ATTEMPTS must be a whole number from 1 to 1000\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists(id + ".sock"));
  EXPECT_FALSE(exists(id + ".meta"));
  const ProcessResult listed = run({"list"});
  EXPECT_TRUE(listed.exited(0)) << describe(listed);
  EXPECT_EQ(listed.out, "") << "no keeper was started";
}

TEST_F(ZuzaSession, KilledKeeperLeavesFilesThatTheNextCommandRemoves) {
  // Five reconnection attempts (about 3 s of back-off) in place of the
  // default twenty (about 33 s): the client is still trying while `list`
  // runs, and the test does not sit out the whole default series.
  setEnv("ORVEX_ZUZA_RECONNECT_ATTEMPTS", "5");
  const std::string id = newId();
  auto client = ensureAttached(id);
  const auto fields = meta(id);
  ASSERT_TRUE(fields.contains("keeper_pid"));
  const pid_t keeper = std::stoi(fields.at("keeper_pid"));
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return ::kill(keeper, 0) != 0; }));
  ASSERT_TRUE(exists(id + ".sock"));
  ASSERT_TRUE(exists(id + ".meta"));

  const ProcessResult listed = run({"list"});
  EXPECT_TRUE(listed.exited(0)) << describe(listed);
  EXPECT_EQ(listed.out, "");
  EXPECT_FALSE(exists(id + ".sock"));
  EXPECT_FALSE(exists(id + ".meta"));
  EXPECT_TRUE(exists(id + ".sock.lock"));
  EXPECT_TRUE(exists(id + ".log"));

  // The attached client tries to reconnect as often as it was told, then
  // ends with 130 and its terminal restored.
  auto ended = client->waitExit(std::chrono::seconds(90));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited(130));
  EXPECT_TRUE(cooked(*client));
}

}  // namespace
}  // namespace orvex::e2e
