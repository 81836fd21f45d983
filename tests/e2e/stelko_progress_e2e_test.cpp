// stelko-progress driven through real pipes as the host drives it: the
// line loop's framing and error reporting, the engine's answers and host
// exchange, and the command line's modes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/json/value.h"
#include "common/posix/child_process.h"
#include "plugins/progress/testing/scratch_tree.h"
#include "tests/e2e/plugin_host.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {
namespace {

using namespace std::chrono_literals;
const std::string kProgress = orvex::e2e::builtPath("plugins/progress/stelko-progress");

// Runs stelko-progress once with TZ=UTC in its environment, writes all input at once, and returns
// its status and outputs after it ends.
PluginHost::Ending run(const std::vector<std::string>& arguments, const std::string& input = "") {
  std::vector<std::string> argv{kProgress};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  PluginHost host(argv, {"TZ=UTC"});
  host.send(input);
  return host.finish();
}

TEST(StelkoProgressE2e, AnswersUntilShutdownAndReportsBadLinesOnStandardError) {
  // Seven lines: an answered activate, a notification without id, a non-object line, an unknown
  // method with an id, an event with a null id, shutdown, and an activate after shutdown.
  const auto ending = run({}, R"({"jsonrpc":"2.0","id":1,"method":"plugin/activate"})" "\n"
                              R"({"jsonrpc":"2.0","method":"plugin/activate"})" "\n"
                              "[1]\n"
                              R"({"jsonrpc":"2.0","id":2,"method":"plugin/panelInvalidated"})" "\n"
                              R"({"jsonrpc":"2.0","id":null,"method":"plugin/panelEvent","params":{"id":"sort-name"}})" "\n"
                              R"({"jsonrpc":"2.0","id":3,"method":"plugin/shutdown"})" "\n"
                              R"({"jsonrpc":"2.0","id":4,"method":"plugin/activate"})" "\n");
  EXPECT_EQ(ending.status, 0);
  // The notification gets no answer, [1] gets only the standard-error line, and nothing after
  // shutdown is answered, yet the exit status stays 0.
  EXPECT_EQ(ending.rest,
            R"({"id":1,"jsonrpc":"2.0","result":{"activated":true,"readOnly":true}})" "\n"
            R"({"error":{"code":-32601,"message":"Method not found."},"id":2,"jsonrpc":"2.0"})" "\n"
            R"({"id":null,"jsonrpc":"2.0","result":{"handled":true}})" "\n"
            R"({"id":3,"jsonrpc":"2.0","result":{"stopped":true}})" "\n");
  EXPECT_EQ(ending.err, "stelko-progress: The Stelko status response was malformed.\n");
}

TEST(StelkoProgressE2e, LineFramingSkipsEmptyLinesStripsCrAndDropsOverlongLines) {
  // Exactly the limit is accepted; one byte more is dropped and serving goes on.
  const std::string head = R"({"id":"big","method":"plugin/activate","pad":")";
  // head, its padding and the closing quote and brace come to exactly 4,194,304 bytes; overLimit
  // is one byte longer, at 4,194,305.
  const std::string atLimit = head + std::string(4'194'304 - head.size() - 2, 'p') + "\"}";
  const std::string overLimit = head + std::string(4'194'304 - head.size() - 1, 'p') + "\"}";
  // Input order: a bare LF and a bare CRLF, the at-limit line with CR, the over-limit line, a bare
  // number, blanks, a string-id activate with CR, 9,000,000 x's, and a shutdown with no line feed.
  const auto ending = run({}, "\n\r\n" + atLimit + "\r\n" + overLimit + "\n" + "1\n" + "   \n" +
                                  R"({"id":"a/b","method":"plugin/activate"})" "\r\n" +
                                  std::string(9'000'000, 'x') + "\n" +
                                  R"({"id":5,"method":"plugin/shutdown"})");
  EXPECT_EQ(ending.status, 0);
  // Three answers only: the CR after the at-limit and a/b lines is stripped, and neither the
  // over-limit line nor the 9,000,000-byte line is answered.
  EXPECT_EQ(ending.rest,
            R"({"id":"big","jsonrpc":"2.0","result":{"activated":true,"readOnly":true}})" "\n"
            R"({"id":"a/b","jsonrpc":"2.0","result":{"activated":true,"readOnly":true}})" "\n"
            R"({"id":5,"jsonrpc":"2.0","result":{"stopped":true}})" "\n");
  // Each report is one line prefixed with the program name, and serving goes on after all four.
  EXPECT_EQ(ending.err,
            "stelko-progress: The Stelko status response was malformed.\n"
            "stelko-progress: SyntaxError\n"
            "stelko-progress: UnexpectedEndOfInput\n"
            "stelko-progress: The Stelko status response was malformed.\n");
}

TEST(StelkoProgressE2e, SnapshotWaitsForTheHostsWorkspaceList) {
  PluginHost host({kProgress}, {"TZ=UTC"});
  // The snapshot cannot be answered until the host lists its workspaces, so the plug-in sends its
  // own request, numbered from 1.
  host.send(R"({"jsonrpc":"2.0","id":"s1","method":"plugin/panelSnapshot","params":{"panel":"progress"}})" "\n");
  EXPECT_EQ(host.readLine(10s), R"({"id":1,"jsonrpc":"2.0","method":"workspaces/list","params":{}})");
  host.send(R"({"jsonrpc":"2.0","id":"s2","method":"plugin/panelSnapshot","params":{}})" "\n");
  // A second snapshot gets its own list request, id 2, while s1 is still waiting.
  EXPECT_EQ(host.readLine(10s), R"({"id":2,"jsonrpc":"2.0","method":"workspaces/list","params":{}})");
  // An error for id 2 and a result carrying the string id "1": the error turns s2 into the
  // access-off state, and the string id is not taken as an answer to request 1.
  host.send(R"({"id":2,"error":{"code":-32000}})" "\n" R"({"id":"1","result":{"workspaces":[]}})" "\n");
  EXPECT_EQ(host.readLine(10s),
            R"({"id":"s2","jsonrpc":"2.0","result":{"content":{"kind":"error","message":"Grant workspaces.read to inspect local ledgers.","systemImageName":"lock","title":"Workspace access is off","type":"state"}}})");
  // Only the numeric id 1 completes s1.
  host.send(R"({"id":1,"result":{"workspaces":[]}})" "\n");
  const auto answer = host.readLine(10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->starts_with(R"({"id":"s1","jsonrpc":"2.0","result":{"content":{"children":[)")) << *answer;
  const auto ending = host.finish();
  EXPECT_EQ(ending.status, 0);
  // Nothing is left unread once both snapshots are answered.
  EXPECT_EQ(ending.rest, "");
  EXPECT_EQ(ending.err, "");
}

TEST(StelkoProgressE2e, CommandLineRefusesWhatItDoesNotKnow) {
  progress::testing::ScratchTree dir;
  // A symbolic link to a real folder is refused like a missing path.
  std::filesystem::create_directory_symlink(dir.root(), dir.root() / "link");
  const std::string usage = "stelko-progress: usage: stelko-progress [--self-test | --snapshot ROOT]\n";
  const std::string notReal = "stelko-progress: The workspace root is not a readable real directory.\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  // Each case exits 1 with nothing on standard output: a wrong argument count or an unknown flag
  // prints usage, and a linked or missing root prints the not-real message.
  for (const Case& c : {Case{{"--self-test", "x"}, usage}, Case{{"--snapshot"}, usage}, Case{{"--snapshot", "a", "b"}, usage},
                        Case{{"--help"}, usage}, Case{{"--snapshot", (dir.root() / "link").string()}, notReal},
                        Case{{"--snapshot", (dir.root() / "missing").string()}, notReal}}) {
    const auto ending = run(c.arguments);
    EXPECT_EQ(ending.status, 1) << c.arguments[0];
    EXPECT_EQ(ending.rest, "");
    EXPECT_EQ(ending.err, c.err);
  }
}

TEST(StelkoProgressE2e, SnapshotOfAFolderWithoutPipelines) {
  progress::testing::ScratchTree dir;
  // A trailing slash on the root is accepted.
  const auto ending = run({"--snapshot", dir.root().string() + "/"});
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
  ASSERT_TRUE(ending.rest.ends_with("\n"));
  const auto tree = json::parse(ending.rest.substr(0, ending.rest.size() - 1));
  ASSERT_TRUE(tree.has_value()) << ending.rest;
  // An empty folder still gives four children, starting with the search field.
  ASSERT_EQ(tree->find("children")->asArray().size(), 4u);
  const std::string& text = ending.rest;
  EXPECT_TRUE(text.starts_with(R"({"children":[{"id":"search","placeholder":"Pipeline name, ID, or directory","type":"searchField","value":""},)"));
  EXPECT_NE(text.find(R"("subtitle":"No Stelko ledgers found.","systemImageName":"line.3.horizontal.decrease.circle","title":"Pipelines","type":"section"})"), std::string::npos);
  EXPECT_NE(text.find(R"("subtitle":"Complete within configured safety budgets","systemImageName":"checkmark.shield","title":"Coverage","type":"section"})"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(],"direction":"vertical","type":"stack"})" "\n"));
}

// A workspace folder "fx" with one pipeline whose only gate is open; the
// strict status tool is named but absent, so the pipeline is read from its
// ledger alone.
struct OneLedgerWorkspace {
  // dir is declared before fx, so the scratch tree exists when fx is made from it.
  progress::testing::ScratchTree dir;
  std::filesystem::path fx = dir.folder("fx");
  // One unchecked gate with pending evidence; read from the ledger alone, it shows as Fallback ·
  // 0/1.
  OneLedgerWorkspace() { dir.write("fx/.stelko/p/GATES.md", "# Gates: p\n\n- [ ] G1: in progress\n  EVIDENCE: pending"); }
};

// STELKO_GATE_CHECK names a path that does not exist, so no strict status can be had and each
// pipeline falls back on its ledger.
const std::vector<std::string> kNoStatusTool{"TZ=UTC", "STELKO_GATE_CHECK=/missing"};

TEST(StelkoProgressE2e, SnapshotReadsTheLedgersOfTheFolder) {
  OneLedgerWorkspace workspace;
  PluginHost host({kProgress, "--snapshot", workspace.fx.string()}, kNoStatusTool);
  const auto ending = host.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
  ASSERT_TRUE(ending.rest.ends_with("\n"));
  const std::string& text = ending.rest;
  // The first line feed is the last byte, so the snapshot is a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
  ASSERT_TRUE(json::parse(text.substr(0, text.size() - 1)).has_value()) << text;
  EXPECT_TRUE(text.starts_with(R"({"children":[)")) << text;
  EXPECT_TRUE(text.ends_with(R"(],"direction":"vertical","type":"stack"})" "\n")) << text;
  for (const char* expected : {R"("title":"Pipelines in fx")", R"("value":"Fallback · 0/1")",
                               R"("title":"Verification incomplete")",
                               R"("subtitle":"Complete within configured safety budgets")"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
  }
}

TEST(StelkoProgressE2e, HostExchangeCollectsTheListedWorkspaces) {
  OneLedgerWorkspace workspace;
  PluginHost host({kProgress}, kNoStatusTool);
  // The same exchange as the waiting test, written in one go: two snapshots, an error for the
  // plug-in's id 2, and a result under the string id "1".
  host.send(R"({"jsonrpc":"2.0","id":"s1","method":"plugin/panelSnapshot","params":{"panel":"progress"}})" "\n"
            R"({"jsonrpc":"2.0","id":"s2","method":"plugin/panelSnapshot","params":{}})" "\n"
            R"({"id":2,"error":{"code":-32000}})" "\n"
            R"({"id":"1","result":{"workspaces":[]}})" "\n");
  const json::Value record = json::Value::object(
      {{"name", json::Value::string("fx")}, {"target", json::Value::string("local")},
       {"running", json::Value::boolean(true)}, {"visible", json::Value::boolean(true)},
       {"directory", json::Value::string(workspace.fx.string())}});
  // The real list, under the numeric id 1, names fx as a running, visible local workspace.
  host.send(R"({"id":1,"result":{"workspaces":[)" + json::serialize(record) + "]}}\n");
  const auto ending = host.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
  // The two list requests and the s2 error state come before anything else.
  const std::string requests = R"({"id":1,"jsonrpc":"2.0","method":"workspaces/list","params":{}})" "\n"
                               R"({"id":2,"jsonrpc":"2.0","method":"workspaces/list","params":{}})" "\n"
                               R"({"id":"s2","jsonrpc":"2.0","result":{"content":{"kind":"error","message":"Grant workspaces.read to inspect local ledgers.","systemImageName":"lock","title":"Workspace access is off","type":"state"}}})" "\n";
  ASSERT_TRUE(ending.rest.starts_with(requests)) << ending.rest;
  // Nothing answers the string id "1"; the next and last line answers s1.
  const std::string answer = ending.rest.substr(requests.size());
  EXPECT_EQ(answer.find('\n'), answer.size() - 1) << answer;
  EXPECT_TRUE(answer.starts_with(R"({"id":"s1","jsonrpc":"2.0","result":{"content":{"children":[)")) << answer;
  // Reading the listed folder fills s1 with fx's pipeline and with the attention and coverage
  // sections.
  for (const char* expected : {R"("title":"Needs attention")", R"("title":"Incomplete coverage")",
                               R"("title":"Pipelines in fx")"}) {
    EXPECT_NE(answer.find(expected), std::string::npos) << expected << " in " << answer;
  }
}

TEST(StelkoProgressE2e, SnapshotOfTheCurrentWorkspaceReadsItsFolderAtOnce) {
  OneLedgerWorkspace workspace;
  PluginHost host({kProgress}, kNoStatusTool);
  host.send(R"({"jsonrpc":"2.0","id":7,"method":"plugin/panelSnapshot","params":{"workspace":{"name":"fx","directory":")" +
            workspace.fx.string() + R"("}}})" "\n");
  const auto ending = host.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
  // No workspace list is asked for: the one answer carries the folder's pipeline.
  EXPECT_TRUE(ending.rest.starts_with(R"({"id":7,"jsonrpc":"2.0","result":{"content":{"children":[)")) << ending.rest;
  // The answer is the only line written.
  EXPECT_EQ(ending.rest.find('\n'), ending.rest.size() - 1) << ending.rest;
  EXPECT_NE(ending.rest.find(R"("value":"Fallback · 0/1")"), std::string::npos) << ending.rest;
}

// A workspace reached through a symbolic link to a folder whose name is not
// UTF-8, as are the names of its pipeline folder and ledger file.
struct OddlyNamedWorkspace {
  progress::testing::ScratchTree dir;
  // The folder name ends in the byte 0xff, which never occurs in valid UTF-8.
  std::filesystem::path real = dir.folder("real\xff");
  // Snapshots reach the workspace through this link, yet the paths shown and handed to openers are
  // those of the real folder.
  std::filesystem::path link = dir.link("link", real);
  std::filesystem::path pipeline = dir.folder("real\xff/.stelko/al\xfepha");
  // How the real path is shown: the invalid byte is replaced by U+FFFD.
  std::string shownReal = dir.root().string() + "/real\uFFFD";
  OddlyNamedWorkspace() {
    dir.write("real\xff/.stelko/al\xfepha/leaf-\xfd.md", "# Gates: p\n\n- [ ] G1: in progress\n  EVIDENCE: pending");
  }
};

bool holds(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// What a stand-in opener wrote down, once it has (it runs unawaited).
std::string openedPath(const std::filesystem::path& record) {
  // Polls for up to 400 × 25 ms, ten seconds. The script writes a .tmp file and renames it, so
  // once the record exists its content is complete.
  for (int i = 0; i < 400 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(25ms);
  std::ifstream in(record, std::ios::binary);
  // Reads the whole record as bytes; the result is empty if the record never appeared.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StelkoProgressE2e, NamesThatAreNotUtf8AreShownWithReplacementsWhileOpenersGetTheirBytes) {
  OddlyNamedWorkspace workspace;
  const std::filesystem::path record = workspace.dir.path("opened");
  // The desktop's opener, standing in: it writes down the folder it was given.
  const std::filesystem::path opener = workspace.dir.write(
      "bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + ".tmp' && mv '" + record.string() +
                          ".tmp' '" + record.string() + "'\n");
  // The script writes its first argument byte for byte with printf %s; owner_all gives the owner
  // read, write and execute, so it can be run.
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The script's folder goes first on PATH, so its xdg-open is found before any other; an unset
  // PATH leaves just that folder.
  PluginHost host({kProgress}, {"TZ=UTC", "STELKO_GATE_CHECK=/missing",
                                "PATH=" + opener.parent_path().string() + ":" + (path != nullptr ? path : "")});
  const auto ask = [&](const std::string& line) {
    EXPECT_TRUE(host.send(line + "\n"));
    // Each exchange waits up to 30 seconds for one line; no line gives an empty string.
    return host.readLine(30s).value_or("");
  };
  const auto snapshot = [&](int id) {
    return ask(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"plugin/panelSnapshot","params":{"workspace":{"name":"w","directory":")" +
               workspace.link.string() + R"("}}})");
  };
  const auto press = [&](int id, const std::string& control) {
    return ask(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"plugin/panelEvent","params":{"event":"press","id":")" + control + R"("}})");
  };
  const auto handled = [](int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"handled":true}})"; };

  const std::string first = snapshot(1);
  EXPECT_TRUE(first.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"content":{"children":[)")) << first;
  // The current workspace is shown by its real path, not the link, with the invalid byte replaced.
  EXPECT_TRUE(holds(first, R"("text":"Current workspace: w · )" + workspace.shownReal + "\"")) << first;
  EXPECT_TRUE(holds(first, R"("subtitle":")" + workspace.shownReal + R"( · 0 authoritative · 1 fallback")")) << first;
  // The pipeline folder's name is shown capitalised, with the invalid byte replaced.
  EXPECT_TRUE(holds(first, "\"title\":\"Al\uFFFDpha\"")) << first;

  // The gate's own view names its ledger file.
  EXPECT_EQ(press(2, "inspect.scope.0"), handled(2));
  // After the scope is opened, its first gate is inspected, and the next snapshot shows that
  // gate's view.
  EXPECT_EQ(press(3, "inspect-gate.gate.scope.0.0"), handled(3));
  const std::string inspected = snapshot(4);
  EXPECT_TRUE(holds(inspected, "\"subtitle\":\"leaf-\uFFFD.md · G1\"")) << inspected;
  EXPECT_TRUE(holds(inspected, R"("label":"Ledger","systemImageName":"doc.text","value":")" + workspace.shownReal +
                                   "/.stelko/al\uFFFDpha/leaf-\uFFFD.md\"")) << inspected;

  EXPECT_EQ(press(5, "open-workspace.scope.0"), handled(5));
  // xdg-open receives the real folder's raw bytes, not the replaced form shown in the panel.
  EXPECT_EQ(openedPath(record), workspace.real.string());
  // Removed so that the next wait sees only the record of the next press.
  std::filesystem::remove(record);
  EXPECT_EQ(press(6, "reveal-ledger.scope.0.0"), handled(6));
  // Revealing the ledger opens its pipeline folder, again as raw bytes.
  EXPECT_EQ(openedPath(record), workspace.pipeline.string());

  const auto ending = host.finish();
  EXPECT_EQ(ending.status, 0);
  // Every answer was read through ask, so nothing is left over.
  EXPECT_EQ(ending.rest, "");
  EXPECT_EQ(ending.err, "");
}

TEST(StelkoProgressE2e, SnapshotOfAFolderWhoseNameIsNotUtf8) {
  OddlyNamedWorkspace workspace;
  // Given the real folder directly, the snapshot is still valid JSON, with every name shown with
  // replacements.
  const auto ending = PluginHost({kProgress, "--snapshot", workspace.real.string()}, kNoStatusTool).finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
  const std::string& text = ending.rest;
  EXPECT_TRUE(text.starts_with(R"({"children":[)")) << text;
  EXPECT_TRUE(json::parse(text).has_value()) << text;
  EXPECT_TRUE(holds(text, "\"title\":\"Pipelines in real\uFFFD\"")) << text;
  EXPECT_TRUE(holds(text, "\"detail\":\"Pipeline ID al\uFFFDpha · " + workspace.shownReal + "/.stelko/al\uFFFDpha")) << text;
}

// The stelko skill installed under $HOME, and node found on PATH or under
// $HOME's toolbox: with no script chosen, the installed one gives the
// strict status, even when $HOME is not the account's home folder.
TEST(StelkoProgressE2e, StrictStatusComesFromTheSkillUnderHome) {
  progress::testing::ScratchTree dir;
  const std::filesystem::path fx = dir.folder("fx");
  dir.write("fx/.stelko/p/GATES.md", "# Gates: p\n\n- [x] G1: done\n  EVIDENCE: reviewed by the owner\n");
  const std::filesystem::path home = dir.folder("home");
  // The script reports one gate, all met, which the plug-in shows as Complete · 1/1 with strict
  // status.
  dir.write("home/.codex/skills/stelko/scripts/gate-check.mjs",
            "process.stdout.write('GATES.md: 1 gates\\nALL MET (1 met)\\n');\n");
  std::optional<std::filesystem::path> node;
  // Takes the first of three fixed folders that holds an executable node; if none does, the test
  // fails at the next line.
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / "node";
    if (!node && ::access(candidate.c_str(), X_OK) == 0) node = candidate;
  }
  ASSERT_TRUE(node.has_value()) << "node is not installed";
  // The toolbox link lets the second case find node with PATH empty.
  dir.link("home/.toolbox/bin/node", *node);
  struct Case {
    const char* how;
    std::string path;
  };
  // First with node's folder as the whole PATH, then with an empty PATH, where only the toolbox
  // link under HOME can supply node.
  for (const Case& c : {Case{"node on PATH", node->parent_path().string()}, Case{"node in the toolbox", ""}}) {
    PluginHost host({kProgress, "--snapshot", fx.string()}, {"TZ=UTC", "HOME=" + home.string(), "PATH=" + c.path});
    const auto ending = host.finish();
    EXPECT_EQ(ending.status, 0) << c.how;
    EXPECT_EQ(ending.err, "") << c.how;
    for (const char* expected : {R"("value":"Complete · 1/1")", R"(· strict status")"}) {
      EXPECT_NE(ending.rest.find(expected), std::string::npos) << c.how << ": " << expected << " in " << ending.rest;
    }
  }
}

// A scope folder whose only ledger the walk's entry budget leaves unread is
// named in the coverage section, not dropped without a word. The ledger
// lies at the end of a chain of folders, so it is past the budget whatever
// order the file system lists entries in.
TEST(StelkoProgressE2e, PipelineWhoseLedgerLiesPastTheWalkBudgetIsNamed) {
  progress::testing::ScratchTree dir;
  const std::filesystem::path fx = dir.folder("fx");
  std::string chain = "fx/.stelko/p";
  // A chain of 400 folders named d below the pipeline folder, with the ledger at its end.
  for (int depth = 0; depth < 400; ++depth) chain += "/d";
  dir.write(chain + "/GATES.md", "# Gates: p\n\n- [ ] G1: in progress\n  EVIDENCE: pending\n");

  PluginHost host({kProgress, "--snapshot", fx.string()}, kNoStatusTool);
  const auto ending = host.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
  const std::string& text = ending.rest;
  // The ledger is never read, so no pipeline row for fx is shown.
  EXPECT_EQ(text.find(R"("title":"Pipelines in fx")"), std::string::npos) << text;
  // 400 folders and the ledger: 17 entries past the 384 walked.
  for (const std::string& row :
       {R"("detail":")" + fx.string() + R"( · p","systemImageName":"shield.lefthalf.filled","title":"1 scope omitted")",
        R"("detail":")" + fx.string() +
            R"(#p · recursive inventory budget","systemImageName":"shield.lefthalf.filled","title":"17 entry omitted")"}) {
    EXPECT_NE(text.find(row), std::string::npos) << row << " in " << text;
  }
}

// Folders the plug-in may not read, as a user who does not own them finds
// them: a folder inside a scope ends the walk of its ledgers there, and a
// .stelko that cannot be listed hides every scope in it. Both are named in
// the coverage section. As root, the plug-in (copied where any user may run
// it) runs as nobody, since root reads every folder.
TEST(StelkoProgressE2e, FoldersThatCannotBeReadAreNamed) {
  progress::testing::ScratchTree dir;
  // 0755 lets another user enter the scratch root, which matters when the test runs as root and
  // the plug-in does not.
  std::filesystem::permissions(dir.root(), std::filesystem::perms(0755));
  const std::filesystem::path fx = dir.folder("fx");
  dir.write("fx/.stelko/p/GATES.md", "# Gates: p\n\n- [ ] G1: in progress\n  EVIDENCE: pending\n");
  dir.write("fx/.stelko/p/private/notes.md", "x");
  // No permissions at all: the walk of p stops at this folder.
  std::filesystem::permissions(dir.path("fx/.stelko/p/private"), std::filesystem::perms::none);
  const std::filesystem::path gx = dir.folder("gx");
  dir.write("gx/.stelko/q/GATES.md", "# Gates: q\n\n- [ ] G1: in progress\n");
  // 0311 gives no one read permission, so .stelko can be entered but not listed.
  std::filesystem::permissions(dir.path("gx/.stelko"), std::filesystem::perms(0311));
  std::vector<std::string> asUser{kProgress};
  if (::geteuid() == 0) {
    const std::vector<std::string> nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // A temporary folder below one only root may enter leaves nobody
    // nothing to read at all.
    std::vector<std::string> probe = nobody;
    probe.insert(probe.end(), {"/usr/bin/test", "-r", fx.string()});
    // Runs test -r on fx as that user; a non-zero status means the scratch tree is out of its
    // reach, and the test is skipped.
    if (PluginHost(probe, {}).finish().status != 0) GTEST_SKIP() << "nobody cannot reach " << fx;
    const std::filesystem::path copy = dir.path("stelko-progress");
    // The copy sits in the scratch tree, whose root that user can enter.
    std::filesystem::copy_file(kProgress, copy);
    asUser = nobody;
    asUser.push_back(copy.string());
  }
  struct Case {
    std::filesystem::path root;
    std::string row;
  };
  // The first case names the unreadable private folder in p's walk; the second reports the whole
  // .stelko of gx as unlisted.
  for (const Case& c :
       {Case{fx, R"("detail":")" + fx.string() + R"(#p · walk cut short at private","systemImageName":"shield.lefthalf.filled","title":"1 entry omitted")"},
        Case{gx, R"("detail":")" + gx.string() + R"( · .stelko could not be listed","systemImageName":"shield.lefthalf.filled","title":"1 scope omitted")"}}) {
    std::vector<std::string> argv = asUser;
    argv.insert(argv.end(), {"--snapshot", c.root.string()});
    PluginHost host(argv, kNoStatusTool);
    const auto ending = host.finish();
    EXPECT_EQ(ending.status, 0) << ending.err;
    EXPECT_NE(ending.rest.find(c.row), std::string::npos) << c.row << " in " << ending.rest;
  }
  // Permissions are put back so that the scratch tree's folders can be listed and removed again.
  std::filesystem::permissions(dir.path("fx/.stelko/p/private"), std::filesystem::perms(0755));
  std::filesystem::permissions(dir.path("gx/.stelko"), std::filesystem::perms(0755));
}

// The self-test needs nothing from the caller's PATH: its collectors search
// an empty one, and its fixtures live and die in the temporary directory.
TEST(StelkoProgressE2e, SelfTestPassesWithoutPathAndLeavesNoFixtures) {
  progress::testing::ScratchTree dir;
  const std::filesystem::path tmp = dir.folder("tmp");
  // Runs the self-test through runChild with PATH empty, the given TMPDIR and TZ=UTC, capturing
  // standard error, within two minutes.
  const auto selfTest = [&](const std::string& tmpdir) {
    ChildOptions options;
    options.argv = {kProgress, "--self-test"};
    options.environment = environmentWith({{"PATH", ""}, {"TMPDIR", tmpdir}, {"TZ", "UTC"}});
    options.errors = OutputTarget::Capture;
    options.timeLimitMs = 120'000;
    auto result = runChild(options);
    EXPECT_TRUE(result.has_value());
    // A failed launch is recorded and a default ChildResult is returned, so the checks below fail
    // instead of throwing.
    return result.value_or(ChildResult{});
  };
  const ChildResult passed = selfTest(tmp.string());
  EXPECT_TRUE(passed.exitedWith(0)) << passed.errors;
  EXPECT_EQ(passed.output, "STELKO_PROGRESS_SELF_TEST_OK\n");
  EXPECT_EQ(passed.errors, "");
  // The fixtures are gone once the self-test ends.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // A temporary directory that is a file: the fixtures cannot be written,
  // and the file system's error is reported as it is.
  const ChildResult refused = selfTest(dir.write("plain-file", "x").string());
  EXPECT_TRUE(refused.exitedWith(1));
  EXPECT_EQ(refused.output, "");
  // The message is the file system's own text, with the program prefix and nothing added.
  EXPECT_EQ(refused.errors, "stelko-progress: Not a directory\n");
}

}  // namespace
}  // namespace orvex::e2e
