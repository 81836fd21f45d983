/*
 * Tests that drive a BranchyardPluginEngine with JSON-RPC lines, as a host would, against a real
 * temporary git repository, a desktop fake that records what it is asked to do, and a clock fixed
 * by the fixture. A successful panel snapshot for an instance stores the view state that later
 * panel events read and change. Destructive actions such as merge, remove and prune are first
 * staged as a pending operation and run only on a "confirm" event. Every reply is compared as
 * canonical JSON text, one line per message. Creation runs beside the engine, so those tests poll
 * the file system and later snapshots for its result.
 */
#include "plugins/worktrees/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plugins/kit/envelope.h"
#include "plugins/worktrees/testing/test_repository.h"

namespace orvex::branchyard {
namespace {

using json::Value;
using testing::TestRepository;

// Desktop fake that keeps every path passed to reveal and copy; with failCopy set, copy returns a
// commandFailed error and records nothing.
class RecordingDesktop final : public Desktop {
 public:
  std::vector<std::string> revealed, copied;
  bool failCopy = false;
  std::expected<void, BranchyardError> reveal(const std::string& path) override {
    revealed.push_back(path);
    return {};
  }
  std::expected<void, BranchyardError> copy(const std::string& path) override {
    if (failCopy) return std::unexpected(BranchyardError::commandFailed(kCopyFailed));
    copied.push_back(path);
    return {};
  }
};

class Engine : public ::testing::Test {
 protected:
  TestRepository repo;
  RecordingDesktop desktop;
  // A fixed time in seconds; the engine reads it through the lambda below, which captures the
  // fixture, so a test could move it.
  Seconds now = 1'800'000'000;
  // Declared after repo and desktop, so both already exist when the engine is built, because
  // members are initialised in declaration order.
  BranchyardPluginEngine engine{WorktreeRepository(), desktop, [this] { return now; }};

  // Parses one request line, passes it to handleLine and joins every reply in canonical JSON, each
  // ending in a newline; it returns an empty string when the engine sends nothing back.
  std::string send(const std::string& line) {
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed) << line;
    std::string out;
    for (const Value& v : handleLine(engine, *parsed)) out += *plugins::pluginCanonicalJSON(v) + "\n";
    return out;
  }
  // A panelSnapshot request for the repository root; the instance id defaults to "default", the id
  // that state() reads.
  std::string snapshot(const std::string& instance = "default") {
    return send(R"({"id":"s","method":"plugin/panelSnapshot","params":{"instanceId":")" + instance +
                R"(","workspace":{"directory":")" + repo.root() + R"("}}})");
  }
  std::string event(const std::string& control, const std::string& value = "") {
    return send(R"({"id":"e","method":"plugin/panelEvent","params":{"id":")" + control + R"(","value":")" + value +
                R"("}})");
  }
  // Requires a successful snapshot for "default" first, because the pointer is dereferenced
  // without a check.
  const WorktreeViewState& state() { return *engine.viewState("default"); }
  std::string message() { return state().message.value_or("<none>"); }
  // The reply to a handled event with id "e"; failure() builds the -32603 error reply that an
  // event with id "e" gets for the given text.
  static constexpr const char* kHandled = "{\"id\":\"e\",\"jsonrpc\":\"2.0\",\"result\":{\"handled\":true}}\n";
  static std::string failure(const std::string& text) {
    return "{\"error\":{\"code\":-32603,\"message\":\"" + text + "\"},\"id\":\"e\",\"jsonrpc\":\"2.0\"}\n";
  }
  // Waits for a started creation to end (it runs beside the engine).
  static void waitForPath(const std::string& path) {
    // Polls up to 600 times at 50 ms, about 30 seconds, and returns quietly on timeout, so the
    // expectations that follow report the failure.
    for (int i = 0; i < 600 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

// Covers sorting, filters, search, selection and bulk staging, including how events behave before
// any snapshot has succeeded.
TEST_F(Engine, ControlsChangeTheViewState) {
  repo.addWorktree("feature", "app.feature");
  const std::string notHandled = "{\"id\":\"e\",\"jsonrpc\":\"2.0\",\"result\":{\"handled\":false}}\n";
  // With no view state stored yet, an event is not handled.
  EXPECT_EQ(event("sort-name"), notHandled);
  // A snapshot that fails stores nothing for the instance.
  EXPECT_NE(send(R"({"id":"s","method":"plugin/panelSnapshot","params":{"workspace":{"directory":")" + repo.path("home") +
                 R"("}}})").find("\"title\":\"Worktrees unavailable\""),
            std::string::npos);
  EXPECT_EQ(engine.viewState("default"), nullptr);
  EXPECT_EQ(event("sort-name"), notHandled);
  snapshot();
  struct Step {
    std::string control, value;
    WorktreeSort sort;
  };
  // Pressing the same sort control again flips between its two orders, and the first press of a
  // control gives the first order listed here, e.g. sort-ahead gives AheadDescending, then Ahead,
  // then AheadDescending.
  const std::vector<Step> sorts = {
      {"sort-updated", "", WorktreeSort::Oldest}, {"sort-updated", "", WorktreeSort::Recent},
      {"sort-ahead", "", WorktreeSort::AheadDescending}, {"sort-ahead", "", WorktreeSort::Ahead},
      {"sort-ahead", "", WorktreeSort::AheadDescending}, {"sort-name", "", WorktreeSort::Name},
      {"sort-name", "", WorktreeSort::NameDescending}, {"sort-state", "", WorktreeSort::State},
      {"sort-state", "", WorktreeSort::StateDescending},
  };
  for (const Step& s : sorts) {
    EXPECT_EQ(event(s.control), kHandled);
    EXPECT_EQ(state().sort, s.sort) << s.control;
  }
  event("merge-filter", "unmerged");
  // "dirty" is not a merge-filter value, so the filter keeps Unmerged.
  event("merge-filter", "dirty");
  EXPECT_EQ(state().mergeFilter, WorktreeMergeFilter::Unmerged);
  event("cleanliness-filter", "dirty");
  EXPECT_EQ(state().cleanlinessFilter, WorktreeCleanlinessFilter::Dirty);
  // 150 a's, an escaped right-to-left override, then 250 b's: the stored search drops the override
  // and is cut to 300 characters, which keeps only 150 of the b's.
  event("search", std::string(150, 'a') + "\\u202e" + std::string(250, 'b'));
  EXPECT_EQ(state().search, std::string(150, 'a') + std::string(150, 'b'));
  event("toggle-target");
  EXPECT_TRUE(state().targetPickerExpanded);
  event("refresh-targets");
  EXPECT_EQ(message(), "Branches refreshed.");
  // Every event clears the last message.
  event("toggle-target");
  EXPECT_EQ(message(), "<none>");
  // An id that is not a current row, and a control id with no dash, both fail with the
  // unknownWorktree text, while an unknown action on a valid id is still reported as handled.
  EXPECT_EQ(event("worktree-selection", "0000000000000000"), failure("That worktree is no longer registered."));
  EXPECT_EQ(event("nodash"), failure("That worktree is no longer registered."));
  EXPECT_EQ(event("frobnicate-" + worktreeID(repo.root())), kHandled);
  // With nothing selected, both bulk actions fail with their own text.
  EXPECT_EQ(event("bulk-merge"), failure("No selected worktrees are currently mergeable."));
  EXPECT_EQ(event("bulk-remove"), failure("No selected worktrees are currently removable."));
  const std::string feature = repo.path("app.feature");
  event("worktree-selection", worktreeID(feature));
  event("worktree-selection", worktreeID(repo.root()));
  EXPECT_EQ(state().selectedWorktreeIDs.size(), 2u);
  EXPECT_EQ(event("bulk-remove"), kHandled);
  // Both the feature worktree and the root are selected, yet only the feature worktree is staged,
  // so the root is left out of the bulk removal.
  EXPECT_EQ(state().pending, PendingOperation(RemoveMany{{worktreeID(feature)}}));
  event("clear-selection");
  EXPECT_TRUE(state().selectedWorktreeIDs.empty());
  // Clearing the selection also drops the staged operation.
  EXPECT_FALSE(state().pending);
}

// Choosing a merge target writes it to the local git config and closes the picker, and a choice
// that cannot be resolved leaves the config as it was.
TEST_F(Engine, TargetChoiceWritesTheConfiguration) {
  repo.git({"branch", "release"});
  repo.git({"branch", "develop"});
  snapshot();
  // The filter "rel" makes option 1 name release, as the next message shows.
  event("target-search", "rel");
  event("target-choice", "target-option-1");
  EXPECT_EQ(message(), "Merge target set to release.");
  EXPECT_EQ(repo.git({"config", "--local", kTargetBranchKey}), "release\n");
  EXPECT_FALSE(state().targetPickerExpanded);
  EXPECT_EQ(state().targetSearch, "");
  // An id the chooser does not offer now, and a branch deleted since the snapshot.
  event("target-choice", "target-option-7");
  EXPECT_EQ(message(), "Enter an existing branch name or a valid name for a new branch.");
  EXPECT_TRUE(state().messageIsError);
  repo.git({"branch", "-D", "develop"});
  event("target-choice", "target-option-1");
  EXPECT_EQ(message(), "Enter an existing branch name or a valid name for a new branch.");
  EXPECT_EQ(repo.git({"config", "--local", kTargetBranchKey}), "release\n");
  // Option 0 names the current target, so nothing is written.
  event("target-choice", "target-option-0");
  EXPECT_EQ(message(), "Merge target remains main.");
}

// Row actions on a named branch and on a detached worktree, including an open that waits for the
// host to answer.
TEST_F(Engine, RowActionsRefreshRevealCopyAndOpen) {
  const std::string feature = repo.addWorktree("feature/a", "app.feature");
  const std::string detached = repo.addDetached("app.detached");
  snapshot();
  const std::string id = worktreeID(feature);
  // The untracked file makes the worktree dirty, and the row refresh records this in the
  // repository's dirty cache.
  TestRepository::write(feature, "dirty.txt", "x");
  EXPECT_EQ(event("refresh-" + id), kHandled);
  EXPECT_EQ(message(), "Refreshed feature/a.");
  EXPECT_TRUE(engine.repository().dirtyCache().at(feature).dirty);
  event("reveal-" + id);
  EXPECT_EQ(desktop.revealed, std::vector<std::string>{feature});
  event("copy-" + id);
  EXPECT_EQ(message(), "Copied " + feature + ".");
  desktop.failCopy = true;
  EXPECT_EQ(event("copy-" + id), failure("Could not copy the path."));
  EXPECT_EQ(message(), "Copied " + feature + ".") << "a failed event stores nothing";
  // A detached worktree has no branch name to merge, so the merge fails at once and nothing is
  // staged.
  EXPECT_EQ(event("merge-" + worktreeID(detached)), failure("Detached worktrees cannot be merged by branch name."));
  event("remove-" + worktreeID(detached));
  const std::string head = repo.git({"rev-parse", "HEAD"}).substr(0, 8);
  // The row name of a detached worktree is "detached-" followed by the first 8 characters of its
  // HEAD commit.
  EXPECT_EQ(state().pending, PendingOperation(RemoveOne{worktreeID(detached), "detached-" + head, detached}));
  // Open sends the host a workspaces/spawn request with id 1 and createWorktree false; the reply
  // to the event with id "o" is held until the host answers.
  EXPECT_EQ(send(R"({"id":"o","method":"plugin/panelEvent","params":{"id":"open-)" + worktreeID(detached) + R"("}})"),
            R"({"id":1,"jsonrpc":"2.0","method":"workspaces/spawn","params":{"createWorktree":false,"directory":")" +
                detached + R"(","name":"detached-)" + head + "\"}}\n");
  // The host's error answer releases the held reply as handled, and its text, with the override
  // character dropped, becomes the error message.
  EXPECT_EQ(send(R"({"id":1,"error":{"message":"No \u202eaccess"}})"),
            "{\"id\":\"o\",\"jsonrpc\":\"2.0\",\"result\":{\"handled\":true}}\n");
  EXPECT_EQ(message(), "No access");
  EXPECT_TRUE(state().messageIsError);
  // A second answer to request 1 matches nothing waiting, so no output is produced.
  EXPECT_EQ(send(R"({"id":1,"result":{}})"), "") << "answered once";
}

// Sources a, b and c each commit, and b and main both change shared.txt, so merging them in
// selection order conflicts at b.
TEST_F(Engine, MergeRefusesDirtyWorktreesAndLeavesConflictsForTheUser) {
  const std::string a = repo.addWorktree("a", "app.a");
  const std::string b = repo.addWorktree("b", "app.b");
  const std::string c = repo.addWorktree("c", "app.c");
  repo.commitFile("a.txt", "a", a);
  repo.commitFile("shared.txt", "from b", b);
  repo.commitFile("c.txt", "c", c);
  repo.commitFile("shared.txt", "from main");
  snapshot();
  for (const std::string& path : {a, b, c}) event("worktree-selection", worktreeID(path));
  // The dirty source is named and nothing is merged.
  TestRepository::write(c, "c.txt", "changed");
  event("bulk-merge");
  event("confirm");
  EXPECT_EQ(message(), "Commit or stash changes in c before merging.");
  EXPECT_TRUE(state().messageIsError);
  EXPECT_TRUE(state().pending) << "a failed confirmation keeps the operation";
  // main's newest commit is still its own change, so nothing was merged.
  EXPECT_EQ(repo.git({"log", "--format=%s", "-1"}), "change shared.txt\n");
  // When the target has changes too, its text comes first.
  TestRepository::write(repo.root(), "loose.txt", "x");
  event("confirm");
  // Changes in the target are reported before a dirty source, even while c is still dirty.
  EXPECT_EQ(message(), "Commit or stash changes in the main worktree first.");
  std::filesystem::remove(repo.root() + "/loose.txt");
  repo.git({"checkout", "--", "c.txt"}, c);
  // b conflicts: a stays merged, the conflict stays in main, c is not tried.
  event("confirm");
  EXPECT_EQ(message(), "Merge needs attention in " + repo.root() + ".");
  EXPECT_NE(repo.git({"log", "--format=%s", "main"}).find("change a.txt"), std::string::npos);
  EXPECT_EQ(repo.git({"log", "--format=%s", "main"}).find("change c.txt"), std::string::npos);
  EXPECT_NE(repo.git({"status", "--porcelain"}).find("AA shared.txt"), std::string::npos);
  // After the partial merge, a's dirty-cache entry is dropped, so the next status read takes it
  // again.
  EXPECT_FALSE(engine.repository().dirtyCache().contains(a)) << "the merged source is checked again";
}

// A branch named "-x" must reach git as a branch name and not as an option.
TEST_F(Engine, ABranchThatLooksLikeAnOptionIsMergedAsABranch) {
  const std::string x = repo.addWorktree("plain", "app.x");
  repo.commit("on dash x", x);
  // Plumbing can make a branch name no porcelain command would accept.
  repo.git({"update-ref", "refs/heads/-x", repo.git({"rev-parse", "plain"}).substr(0, 40)});
  repo.git({"checkout", "-q", "--detach"}, x);
  // Moves x's HEAD onto -x without a checkout, which would refuse the name.
  repo.git({"symbolic-ref", "HEAD", "refs/heads/-x"}, x);
  snapshot();
  EXPECT_EQ(event("merge-" + worktreeID(x)), kHandled);
  EXPECT_EQ(state().pending, PendingOperation(MergeOne{worktreeID(x), "-x", "main"}));
  event("confirm");
  EXPECT_EQ(message(), "Operation completed.");
  EXPECT_EQ(repo.git({"log", "--format=%s", "-1", "main"}), "on dash x\n");
}

// Removal refuses the focused worktree, a locked worktree and a dirty one, removes a clean
// worktree while keeping its branch, and checks a staged bulk removal again against the latest
// snapshot.
TEST_F(Engine, RemovalChecksThenRemovesAndPruneClearsStaleRegistrations) {
  // A path with a bidirectional isolate: shown filtered, removed as it is.
  const std::string odd = repo.addWorktree("odd", "app.\u2066odd\u2069");
  const std::string locked = repo.addWorktree("locked", "app.locked");
  repo.git({"worktree", "lock", locked});
  snapshot();
  event("remove-" + worktreeID(repo.root()));
  event("confirm");
  EXPECT_EQ(message(), "The focused or target worktree cannot be removed here.");
  event("remove-" + worktreeID(locked));
  event("confirm");
  EXPECT_EQ(message(), "Unlock this worktree before removing it.");
  event("remove-" + worktreeID(odd));
  EXPECT_NE(snapshot().find("\"subtitle\":\"This unregisters and deletes the clean worktree at " + repo.path("app.odd") +
                            ". The branch is kept.\""),
            std::string::npos);
  TestRepository::write(odd, "new.txt", "x");
  // The dirty check runs at confirmation, so a change made after staging is still refused.
  event("confirm");
  EXPECT_EQ(message(), "Commit or stash local changes before removing this worktree.");
  std::filesystem::remove(odd + "/new.txt");
  event("confirm");
  EXPECT_EQ(message(), "Operation completed.");
  EXPECT_FALSE(std::filesystem::exists(odd));
  EXPECT_EQ(repo.git({"branch", "--list", "odd"}), "  odd\n") << "the branch is kept";

  // A bulk removal stops before removing anything when one worktree was locked since.
  const std::string first = repo.addWorktree("first", "app.first");
  const std::string second = repo.addWorktree("second", "app.second");
  snapshot();
  event("worktree-selection", worktreeID(first));
  event("worktree-selection", worktreeID(second));
  event("bulk-remove");
  repo.git({"worktree", "lock", second});
  // Takes the lock into account before confirming, so the whole bulk removal stops and first is
  // kept.
  snapshot();  // the operation waits across snapshots and checks the rows they read
  event("confirm");
  EXPECT_EQ(message(), "Unlock this worktree before removing it.");
  EXPECT_TRUE(std::filesystem::exists(first));
  // A worktree that went away since the snapshot is no longer a row.
  repo.git({"worktree", "unlock", second});
  repo.git({"worktree", "remove", first});
  snapshot();
  // first was removed outside the panel, so the confirmation fails before second is touched.
  event("confirm");
  EXPECT_EQ(message(), "That worktree is no longer registered.");
  EXPECT_TRUE(std::filesystem::exists(second));
}

// Prune clears every stale registration, even one made after the prune was staged, and confirming
// with nothing staged still succeeds.
TEST_F(Engine, PruneRemovesEveryStaleRegistration) {
  const std::string one = repo.addWorktree("one", "app.one");
  const std::string two = repo.addWorktree("two", "app.two");
  std::filesystem::remove_all(one);
  std::filesystem::remove_all(two);
  snapshot();
  event("prune-" + worktreeID(one));
  // Pruning names no worktree of its own: a registration gone since still prunes the rest.
  repo.git({"worktree", "prune"});
  std::filesystem::create_directories(repo.path("app.three"));
  // A third registration made stale after the prune was staged; confirming must clear it too.
  const std::string three = repo.addWorktree("three", "app.three/x");
  std::filesystem::remove_all(three);
  event("confirm");
  EXPECT_EQ(message(), "Operation completed.");
  EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("app.three"), std::string::npos);
  EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("app.two"), std::string::npos);
  // Nothing pending: confirming succeeds and clears the selection.
  event("worktree-selection", worktreeID(repo.root()));
  // Nothing is staged here, so confirming succeeds and clears the selection.
  event("confirm");
  EXPECT_EQ(message(), "Operation completed.");
  EXPECT_TRUE(state().selectedWorktreeIDs.empty());
}

TEST(CreationDestination, SitsBesideTheMainWorktreeWithASafeName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"feature/login", "/src/app.feature-login"},
      {"fix_1.2-b", "/src/app.fix_1.2-b"},
      {"caf\u00e9", "/src/app.caf\u00e9"},
      {"cafe\u0301/x", "/src/app.cafe\u0301-x"},  // a combining accent stays with its letter
      {"a b\u202ec", "/src/app.a-b-c"},
  };
  for (const auto& [branch, destination] : cases) EXPECT_EQ(creationDestination("/src/app", branch), destination);
}

TEST_F(Engine, CreationUsesTheSetupScriptOrGitAndIsCollectedBySnapshot) {
  const std::string script = repo.root() + "/scripts/dev-worktree.sh";
  std::filesystem::create_directories(repo.root() + "/scripts");
  const std::string record = repo.path("script-ran");
  // The script records its argument count, first argument and working directory in a temporary
  // file and then renames it, so the reader never sees a partial file; it exits with status 3.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s|%s' \"$#\" \"$1\" \"$PWD\" > " << record << ".tmp\nmv " << record
                        << ".tmp " << record << "\nexit 3\n";
  ::chmod(script.c_str(), 0755);
  snapshot();
  // The value is trimmed of spaces and the escaped line feed, so the branch is fix-1.
  event("create", "  fix-1\\n");
  EXPECT_EQ(message(), "Creating fix-1\u2026");
  // A second creation while the first runs is refused with a message, but the event still counts
  // as handled.
  EXPECT_EQ(event("create", "other"), kHandled);
  EXPECT_EQ(message(), "Another worktree is still being created.");
  waitForPath(record);
  std::ifstream in(record);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1|fix-1|" + repo.root());
  // The script's status reaches the next snapshot once it has ended.
  std::string content;
  // Polls snapshots until none shows a loading row, up to about 30 seconds.
  for (int i = 0; i < 600; ++i) {
    content = snapshot();
    if (content.find("\"kind\":\"loading\"") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The script's exit status 3 is reported as a failed creation.
  EXPECT_EQ(message(), "Creation of fix-1 failed.");
  EXPECT_TRUE(state().messageIsError);

  // A name outside the script's pattern branches off the target with git.
  event("create", "feature/login");
  const std::string destination = repo.path("app.feature-login");
  waitForPath(destination + "/.git");
  for (int i = 0; i < 600 && state().message != "feature/login was created."; ++i) {
    snapshot();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(message(), "feature/login was created.");
  EXPECT_NE(snapshot().find("\"title\":\"feature/login\""), std::string::npos);

  // Each name is refused with the invalid-branch text, including feature/login, created just
  // above.
  const std::vector<std::string> refused = {"", "feature/login", "two words", "a..b", "-x"};
  for (const std::string& name : refused) {
    event("create", name);
    EXPECT_EQ(message(), "Enter an existing branch name or a valid name for a new branch.") << name;
  }
  std::filesystem::create_directories(repo.path("app.taken"));
  ::chmod(script.c_str(), 0644);  // no longer executable: git is used
  event("create", "taken");
  // An existing destination directory is refused before git runs.
  EXPECT_EQ(message(), "The destination already exists: " + repo.path("app.taken"));
}

}  // namespace
}  // namespace orvex::branchyard
