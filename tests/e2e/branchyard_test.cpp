// branchyard end to end: the built plug-in driven through pipes as the host
// drives it, over real repositories made with git.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json/value.h"
#include "common/posix/child_process.h"
#include "plugins/kit/fnv1a.h"
#include "plugins/worktrees/testing/test_repository.h"
#include "tests/e2e/plugin_host.h"
#include "tests/support/build_paths.h"
#include "tests/support/piped_child.h"

namespace orvex::e2e {
namespace {

using namespace std::chrono_literals;
using branchyard::testing::TestRepository;

// Runs the built branchyard plug-in as a child process and talks to it over its standard streams.
// `run` sends all input at once and then collects the ending. Other tests use a `PluginHost` with
// an `ask` lambda that sends one line and waits up to `kAnswerBound` for one reply. Request lines
// are assembled as raw JSON-RPC text by `snapshotRequest` and `eventRequest`, and answers are
// checked exactly or by substring through `holds`. Worktree rows are addressed by control ids made
// of an action prefix and `fnv1a64Hex` of the worktree path. The clipboard test owns a private X
// display and an `AdoptedOrphans` guard that reaps what the clipboard tool leaves behind.
const std::string kBranchyard = builtPath("plugins/worktrees/branchyard");
// Bound on each single `readLine` wait. It is generous because a snapshot runs git and, in the
// large-status test, reads output up to the 2 MiB cap.
constexpr std::chrono::milliseconds kAnswerBound{30'000};

// Suits cases whose answers only need comparing once the process has ended: `rest` holds what was
// left on stdout and `err` what went to stderr.
PluginHost::Ending run(const std::vector<std::string>& arguments, const std::string& input = "",
                       const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv{kBranchyard};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  PluginHost host(argv, environment);
  // Input may be empty or lack a final line feed; the fault cases use both to check how end of
  // input and an unterminated last line are treated.
  host.send(input);
  return host.finish();
}

// Puts a line feed after every request, the last one included, because messages are framed one
// JSON object per line.
std::string lines(const std::vector<std::string>& requests) {
  std::string out;
  for (const std::string& r : requests) out += r + "\n";
  return out;
}

// `extra` is spliced verbatim just before the `"workspace"` key, so it must be empty or end with a
// comma, e.g. `"panel":"x",`.
std::string snapshotRequest(int id, const std::string& directory, const std::string& extra = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"plugin/panelSnapshot","params":{)" + extra + R"("workspace":{"directory":")" + directory + R"("}}})";
}

// `control` is a panel control id such as `confirm`, `toggle-target` or `merge-<hash>`. `value` is
// always sent, as an empty string by default.
std::string eventRequest(int id, const std::string& control, const std::string& value = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"plugin/panelEvent","params":{"id":")" +
         control + R"(","value":")" + value + R"("}})";
}

// Used where the full answer is too large to compare or carries changing fields, such as the
// number after `"updated":`.
bool holds(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// No repository at all: a snapshot whose directory is a number, an unknown method, shutdown, and
// then a snapshot of another panel. Answers keep request order, and lines after shutdown are still
// answered.
TEST(BranchyardE2e, AnswersTheProtocolWithoutARepository) {
  const auto ending = run({}, lines({R"({"jsonrpc":"2.0","id":1,"method":"plugin/activate"})",
                                     R"({"jsonrpc":"2.0","id":2,"method":"plugin/panelSnapshot","params":{"workspace":{"directory":7}}})",
                                     R"({"jsonrpc":"2.0","id":3,"method":"plugin/command"})",
                                     R"({"jsonrpc":"2.0","id":4,"method":"plugin/shutdown"})",
                                     R"({"jsonrpc":"2.0","id":5,"method":"plugin/panelSnapshot","params":{"panel":"other"}})"}));
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
  // Keys come out in alphabetical order (`error`, `id`, `jsonrpc`, `result`), and this
  // exact-string comparison depends on that order.
  EXPECT_EQ(ending.rest,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"activated\":true,\"localOnly\":true}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":{\"kind\":\"error\",\"message\":\"Focus a local "
            "terminal inside a Git repository.\",\"systemImageName\":\"exclamationmark.triangle\",\"title\":"
            "\"Worktrees unavailable\",\"type\":\"state\"}}}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"Unsupported method.\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{\"shutdown\":true}}\n"
            "{\"error\":{\"code\":-32602,\"message\":\"Unknown panel.\"},\"id\":5,\"jsonrpc\":\"2.0\"}\n");
}

TEST(BranchyardE2e, CommandLineAndInputFaults) {
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  // Each case gives arguments, stdin, and the expected status, stdout and stderr. An empty line
  // between requests stops serving with status 1 after the first answer. A line that is not an
  // object, such as `[1]`, fails the same way.
  const std::vector<Case> cases = {
      {{}, "", 0, "", ""},
      // A notification is not answered; a last line without its line feed is.
      {{}, "{\"method\":\"plugin/activate\"}\n{\"id\":1,\"method\":\"plugin/panelAction\"}", 0,
       "{\"error\":{\"code\":-32601,\"message\":\"Unsupported method.\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n", ""},
      {{}, "{\"id\":1,\"method\":\"plugin/activate\"}\n\n{\"id\":2,\"method\":\"plugin/activate\"}\n", 1,
       "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"activated\":true,\"localOnly\":true}}\n",
       "branchyard: Branchyard failed.\n"},
      {{}, "[1]\n", 1, "", "branchyard: Branchyard failed.\n"},
      // An event for an instance that never had a snapshot is not handled.
      {{}, "{\"id\":\"e\",\"method\":\"plugin/panelEvent\",\"params\":{\"id\":\"bulk-merge\"}}\n", 0,
       "{\"id\":\"e\",\"jsonrpc\":\"2.0\",\"result\":{\"handled\":false}}\n", ""},
      {{"--snapshot"}, "", 1, "", "branchyard: usage: branchyard [--self-test | --snapshot <dir>]\n"},
      {{"--self-test", "x"}, "", 1, "", "branchyard: usage: branchyard [--self-test | --snapshot <dir>]\n"},
      {{"--self-test"}, "", 0, "BRANCHYARD_SELF_TEST_OK\nBRANCHYARD_LARGE_BRANCH_TEST_OK\n", ""},
      {{"--snapshot", "/"}, "", 1, "",
       "branchyard: fatal: not a git repository (or any of the parent directories): .git\n"},
  };
  // The case's input is streamed with each failed expectation so the failing case can be
  // identified.
  for (const Case& c : cases) {
    const auto ending = run(c.arguments, c.input);
    EXPECT_EQ(ending.status, c.status) << c.input;
    EXPECT_EQ(ending.rest, c.out) << c.input;
    EXPECT_EQ(ending.err, c.err) << c.input;
  }
  // The self-test needs neither git nor a working PATH.
  const auto bare = run({"--self-test"}, "", {"PATH=/nonexistent"});
  // Only the status is checked here; the self-test's output was already compared in the table
  // above.
  EXPECT_EQ(bare.status, 0);
}

TEST(BranchyardE2e, SnapshotOfARepositoryWithAWorktree) {
  TestRepository repo;
  // `addWorktree` returns the new worktree's path. The commit made there puts its branch one
  // commit ahead of main, hence Unmerged and +1 below.
  const std::string feature = repo.addWorktree("feature", "app.feature");
  repo.commit("f", feature);
  const auto ending = run({"--snapshot", repo.root()});
  ASSERT_EQ(ending.status, 0) << ending.err;
  const std::string& tree = ending.rest;
  // `rfind` at position 0 tests for a prefix: the command-line snapshot is the bare panel tree,
  // not wrapped in a JSON-RPC answer.
  EXPECT_EQ(tree.rfind("{\"children\":[", 0), 0u);
  // The value 2 counts the main checkout plus the one added worktree.
  EXPECT_TRUE(holds(tree, R"("label":"Worktrees","systemImageName":"arrow.triangle.branch","tone":"accent","value":"2")"));
  EXPECT_TRUE(holds(tree, "\"title\":\"main  \u00b7  focused\""));
  EXPECT_TRUE(holds(tree, R"("metadata":"Unmerged","systemImageName":"arrow.triangle.branch","title":"feature","tone":"accent","updated":)"));
  EXPECT_TRUE(holds(tree, R"("value":"+1"})"));
  EXPECT_TRUE(holds(tree, R"("title":"Merge target · main")"));
}

TEST(BranchyardE2e, MergeAfterConfirmationAndTheOpenExchange) {
  TestRepository repo;
  const std::string feature = repo.addWorktree("feature", "app.feature");
  repo.commit("f", feature);
  // Controls for this worktree are named by action and this hash of its path, e.g. `merge-<hex>`,
  // `open-<hex>`, `copy-<hex>`.
  const std::string id = plugins::fnv1a64Hex(feature);
  PluginHost host({kBranchyard}, {});
  // Each `ask` sends one line and returns the next line read, or empty on timeout, so every step
  // must produce exactly one line of output.
  const auto ask = [&](const std::string& line) {
    EXPECT_TRUE(host.send(line + "\n"));
    return host.readLine(kAnswerBound).value_or("");
  };
  EXPECT_TRUE(holds(ask(snapshotRequest(1, repo.root())), "\"id\":1"));
  // `merge` only opens a confirmation. The next snapshot shows the question, and nothing is merged
  // until `confirm`.
  EXPECT_EQ(ask(eventRequest(2, "merge-" + id)), R"({"id":2,"jsonrpc":"2.0","result":{"handled":true}})");
  EXPECT_TRUE(holds(ask(snapshotRequest(3, repo.root())), R"("title":"Merge feature into main?")"));
  EXPECT_EQ(ask(eventRequest(4, "confirm")), R"({"id":4,"jsonrpc":"2.0","result":{"handled":true}})");
  const std::string after = ask(snapshotRequest(5, repo.root()));
  EXPECT_TRUE(holds(after, R"("message":"Operation completed.","systemImageName":"checkmark.circle","title":"Worktrees updated")"));
  // Only the subjects `f` and `init` appear on main, so no separate merge commit was written.
  EXPECT_EQ(repo.git({"log", "--format=%s", "main"}), "f\ninit\n");

  // "open" asks the host and answers the event only when the host replies.
  EXPECT_EQ(ask(eventRequest(6, "open-" + id)),
            R"({"id":1,"jsonrpc":"2.0","method":"workspaces/spawn","params":{"createWorktree":false,"directory":")" +
                feature + R"(","name":"feature"}})");
  // No line is read back here, since the string id `"1"` does not match the plug-in's numeric
  // request id 1.
  EXPECT_TRUE(host.send("{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{}}\n"));  // a string id is another request
  // Only the reply carrying numeric id 1 releases the held answer to event 6.
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":1,"result":{}})"), R"({"id":6,"jsonrpc":"2.0","result":{"handled":true}})");
  EXPECT_TRUE(holds(ask(snapshotRequest(7, repo.root())), R"("message":"Opened the worktree in Orvex.")"));
  // The plug-in numbers its own requests separately from the host's, so the second open is its id
  // 2.
  EXPECT_TRUE(holds(ask(eventRequest(8, "open-" + id)), R"("id":2,)"));
  // An error reply still answers the event as handled; the failure shows only in the following
  // snapshot.
  EXPECT_EQ(ask(R"({"id":2,"error":{"code":1}})"), R"({"id":8,"jsonrpc":"2.0","result":{"handled":true}})");
  EXPECT_TRUE(holds(ask(snapshotRequest(9, repo.root())),
                    R"("kind":"error","message":"Orvex could not open the worktree.")"));
  // An empty `rest` shows every line the plug-in wrote was consumed by an `ask`.
  const auto ending = host.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest, "");
}

// The array of byte values in which a text that is not UTF-8 travels.
std::string byteValues(std::string_view bytes) {
  // E.g. the bytes `"a\xff"` give `[97,255]`. A comma goes before every value except the first,
  // which is told by `out` already being longer than `"["`.
  std::string out = "[";
  for (unsigned char b : bytes) out += (out.size() > 1 ? "," : "") + std::to_string(b);
  return out + "]";
}

TEST(BranchyardE2e, AWorktreeAndBranchWhoseNamesAreNotUtf8) {
  TestRepository repo;
  // `\xff` and `\xfe` never occur in valid UTF-8, so both the branch and the directory name need
  // replacing when shown.
  const std::string odd = repo.addWorktree("fe\xffx", "app.fe\xfe");
  repo.commit("f", odd);
  const std::string id = plugins::fnv1a64Hex(odd);
  const std::string shownBranch = "fe\uFFFDx";
  const std::string shownPath = repo.path("app.fe\uFFFD");

  // The command line's snapshot shows both names with replacements.
  const auto snapshot = run({"--snapshot", repo.root()});
  EXPECT_EQ(snapshot.status, 0);
  EXPECT_EQ(snapshot.err, "");
  // The output must still parse as JSON, so the raw invalid bytes cannot appear in it as text.
  EXPECT_TRUE(json::parse(snapshot.rest).has_value()) << snapshot.rest;
  EXPECT_TRUE(holds(snapshot.rest, "\"title\":\"" + shownBranch + "\"")) << snapshot.rest;
  EXPECT_TRUE(holds(snapshot.rest, "\"detail\":\"" + shownPath + "\"")) << snapshot.rest;

  // Serving: the panel lists it; open, merge and git get the real bytes.
  PluginHost host({kBranchyard}, {});
  const auto ask = [&](const std::string& line) {
    EXPECT_TRUE(host.send(line + "\n"));
    return host.readLine(kAnswerBound).value_or("");
  };
  const std::string listed = ask(snapshotRequest(1, repo.root()));
  EXPECT_TRUE(holds(listed, "\"metadata\":\"Unmerged\",\"systemImageName\":\"arrow.triangle.branch\",\"title\":\"" +
                                shownBranch + "\"")) << listed;
  // In the spawn request the directory travels as `byteValues` of the real path, while `name` is
  // the replaced text meant for display.
  EXPECT_EQ(ask(eventRequest(2, "open-" + id)),
            R"({"id":1,"jsonrpc":"2.0","method":"workspaces/spawn","params":{"createWorktree":false,"directory":)" +
                byteValues(odd) + R"(,"name":")" + shownBranch + R"("}})");
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":1,"result":{}})"), R"({"id":2,"jsonrpc":"2.0","result":{"handled":true}})");
  // Toggling the target first makes the confirmation list merge targets, where the odd branch
  // appears as a label.
  EXPECT_EQ(ask(eventRequest(3, "toggle-target")), R"({"id":3,"jsonrpc":"2.0","result":{"handled":true}})");
  EXPECT_EQ(ask(eventRequest(4, "merge-" + id)), R"({"id":4,"jsonrpc":"2.0","result":{"handled":true}})");
  const std::string confirming = ask(snapshotRequest(5, repo.root()));
  EXPECT_TRUE(holds(confirming, "\"label\":\"" + shownBranch + "\"")) << confirming;  // a merge target to choose
  EXPECT_TRUE(holds(confirming, "\"title\":\"Merge " + shownBranch + " into main?\"")) << confirming;
  EXPECT_EQ(ask(eventRequest(6, "confirm")), R"({"id":6,"jsonrpc":"2.0","result":{"handled":true}})");
  EXPECT_TRUE(holds(ask(snapshotRequest(7, repo.root())), R"("message":"Operation completed.")"));
  // The merge went through git with the real branch bytes, so the feature commit reached main.
  EXPECT_EQ(repo.git({"log", "--format=%s", "main"}), "f\ninit\n");
  const auto ending = host.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest, "");
  EXPECT_EQ(ending.err, "");
}

TEST(BranchyardE2e, AStatusListingThatFillsTheOutputCapMeansChanges) {
  TestRepository repo;
  // Thousands of untracked files whose names are long enough that git's
  // status listing of them passes the 2 MiB output cap.
  const std::string stem(240, 'u');
  // 9,000 names of about 245 bytes each, plus git's per-line prefix and line feed, come to roughly
  // 2.2 MB, above the 2,097,152-byte cap.
  for (int i = 0; i < 9'000; ++i) TestRepository::write(repo.root(), stem + std::to_string(i), "");
  // The main checkout's own row is addressed by the hash of the repository root.
  const std::string id = plugins::fnv1a64Hex(repo.root());
  PluginHost host({kBranchyard}, {});
  const auto ask = [&](const std::string& line) {
    EXPECT_TRUE(host.send(line + "\n"));
    return host.readLine(kAnswerBound).value_or("");
  };
  const std::string first = ask(snapshotRequest(1, repo.root()));
  // The cut-off listing still counts as changes. `substr` keeps a failure message to its first
  // 2,000 characters.
  EXPECT_TRUE(holds(first, R"("metadata":"Dirty · merged")")) << first.substr(0, 2'000);
  // The refresh of the row asks git again, with its own time limit.
  EXPECT_EQ(ask(eventRequest(2, "refresh-" + id)), R"({"id":2,"jsonrpc":"2.0","result":{"handled":true}})");
  const std::string refreshed = ask(snapshotRequest(3, repo.root()));
  EXPECT_TRUE(holds(refreshed, R"("message":"Refreshed main.")")) << refreshed.substr(0, 2'000);
  EXPECT_TRUE(holds(refreshed, R"("metadata":"Dirty · merged")"));
  EXPECT_EQ(host.finish().status, 0);
}

// The processes `pid` started and has not reaped, zombies included.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ignored;
  // Each thread has its own children file, which lists only the children that thread started, so
  // every task is read. A missing `/proc` entry leaves the list empty through the ignored error
  // code.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream in(task.path() / "children");
    // Pids are whitespace-separated; extraction stops at end of file.
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// While it lives, orphans of this test process come back to it: the
// clipboard tool's server outlives the tool that forked it, and is reaped
// here once its display is gone instead of being left to whichever process
// would adopt it. Made first in a test, so that it goes last.
class AdoptedOrphans {
 public:
  // As a child subreaper, this process receives orphaned descendants instead of them being
  // reparented further up.
  AdoptedOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptedOrphans() {
    // Everything the test started itself has been reaped by now.
    for (int tries = 0; tries < kReapTries && !childrenOf(::getpid()).empty(); ++tries) {
      // Halfway through, after about 5 s, whatever is still alive gets SIGKILL, so the remaining
      // tries can reap it.
      if (tries == kReapTries / 2) {
        for (pid_t child : childrenOf(::getpid())) ::kill(child, SIGKILL);
      }
      // Reaps every child that has already exited, without blocking. `waitpid` returns 0 while
      // others still run, and -1 when none are left.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(25ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  // Copying is disabled because a copy's destructor would also reap and clear the subreaper flag.
  AdoptedOrphans(const AdoptedOrphans&) = delete;
  AdoptedOrphans& operator=(const AdoptedOrphans&) = delete;

 private:
  static constexpr int kReapTries = 400;  // 25 ms apart
};

TEST(BranchyardE2e, CopyPathPutsTheRealPathOnTheClipboardOfAPrivateDisplay) {
  AdoptedOrphans orphans;
  TestRepository repo;
  // The directory name holds `\xfe`, so the pasted bytes show whether the real path was copied
  // rather than the replaced one in the message.
  const std::string odd = repo.addWorktree("copied", "app.c\xfeopied");
  const std::string id = plugins::fnv1a64Hex(odd);
  // A display of the test's own: Xvfb picks a free number and prints it.
  PipedChild xvfb({.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"},
                   .stderrPath = repo.path("xvfb.log")});
  ASSERT_TRUE(xvfb.started()) << xvfb.startError();
  // `-displayfd 1` makes Xvfb print its chosen display number as one line on stdout, which is
  // awaited here.
  const auto number = xvfb.nextLine(Clock::now() + kAnswerBound);
  ASSERT_TRUE(number.has_value()) << "Xvfb gave no display";
  const std::string display = ":" + number->text;

  // A snapshot goes first because an event for an instance that never had a snapshot is not
  // handled, as the fault cases show.
  const auto copyAnswer = [&](PluginHost& host) {
    EXPECT_TRUE(host.send(snapshotRequest(1, repo.root()) + "\n"));
    EXPECT_TRUE(holds(host.readLine(kAnswerBound).value_or(""), "\"id\":1,"));
    EXPECT_TRUE(host.send(eventRequest(2, "copy-" + id) + "\n"));
    return host.readLine(kAnswerBound).value_or("");
  };
  // Setting `WAYLAND_DISPLAY` empty leaves `DISPLAY`, the private server, as the only display in
  // the plug-in's environment.
  PluginHost host({kBranchyard}, {"DISPLAY=" + display, "WAYLAND_DISPLAY="});
  EXPECT_EQ(copyAnswer(host), R"({"id":2,"jsonrpc":"2.0","result":{"handled":true}})");
  // The clipboard tool was waited for; the server it forked is not the plug-in's.
  EXPECT_EQ(childrenOf(host.pid()), std::vector<pid_t>{});
  EXPECT_TRUE(host.send(snapshotRequest(3, repo.root()) + "\n"));
  EXPECT_TRUE(holds(host.readLine(kAnswerBound).value_or(""),
                    "\"message\":\"Copied " + repo.path("app.c\uFFFDopied") + ".\""));
  // The plug-in is finished before pasting, so the clipboard content read next is held by the
  // server the tool forked.
  EXPECT_EQ(host.finish().status, 0);

  ChildOptions paste;
  paste.argv = {"/usr/bin/xclip", "-o", "-selection", "clipboard"};
  paste.environment = environmentWith({{"DISPLAY", display}});
  // A 10 s limit keeps a stuck `xclip` from stalling the test.
  paste.timeLimitMs = 10'000;
  const auto pasted = runChild(paste);
  ASSERT_TRUE(pasted.has_value());
  EXPECT_TRUE(pasted->exitedWith(0));
  EXPECT_EQ(pasted->output, odd);  // the path's own bytes, without a line end

  // Without any display there is no clipboard to write.
  PluginHost headless({kBranchyard}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  // -32603 is the JSON-RPC internal error; here it answers the event itself, unlike a failed open.
  EXPECT_EQ(copyAnswer(headless),
            R"({"error":{"code":-32603,"message":"Could not copy the path."},"id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(headless.finish().status, 0);
  // Once the display is gone the forked clipboard server can end, and `AdoptedOrphans` reaps it on
  // leaving the test.
  xvfb.kill();
}

}  // namespace
}  // namespace orvex::e2e
