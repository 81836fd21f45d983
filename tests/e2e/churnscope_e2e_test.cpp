// churnscope end to end: the built binary driven through its standard
// streams as the host drives it, over real repositories with crafted
// histories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/churn/testing/git_repository.h"
#include "tests/e2e/plugin_host.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using churn::testing::GitRepository;
using churn::testing::kBaseTime;
using churn::testing::kDay;
using namespace std::chrono_literals;

// Drives the built churnscope binary through its standard streams. `run` sends all input and then
// finishes the process, while a `PluginHost` is used directly where an answer must be read before
// the next request. The tests cover the one-shot `--snapshot` mode, JSON-RPC serving, argument and
// input failures, and the self-test. `writeFrictionHistory` dates its commits from `kBaseTime` in
// steps of `kDay`, yielding one hotspot whose repeated snapshot in the same process is served from
// memory.
const std::string kChurnscope = builtPath("plugins/churn/churnscope");
// One stderr line shared by many different failures below; only a few faults get a message of
// their own.
const std::string kGeneric = "churnscope: Churnscope failed without exposing source data.\n";

PluginHost::Ending run(const std::vector<std::string>& arguments, const std::string& input = "",
                       const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv{kChurnscope};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  PluginHost host(argv, environment);
  host.send(input);
  return host.finish();
}

std::string snapshotRequest(int id, const std::string& directory) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"plugin/panelSnapshot","params":{"workspace":{"directory":")" + directory + R"("}}})";
}

// A history with one component touched on days 0, 1, 2 and 5, where the
// day-2 commit reverts day 1 and so restores day 0's tree.
void writeFrictionHistory(GitRepository& repository) {
  // Four commits in all, on days 0, 1, 2 and 5, which the panel reports as 4 commits spanning Nov
  // 14 to Nov 19.
  repository.commit(kBaseTime, {{"src/feature/a.txt", "zero\n"}});
  repository.commit(kBaseTime + kDay, {{"src/feature/a.txt", "one\n"}});
  // The revert commits the inverse of the day-1 change, bringing back `zero`, which the panel
  // reports as tree restoration.
  repository.revertHead(kBaseTime + 2 * kDay);
  repository.commit(kBaseTime + 5 * kDay, {{"src/feature/a.txt", "five\n"}});
}

TEST(ChurnscopeE2e, SnapshotOfANonRepositoryIsTheUnavailablePanel) {
  // A directory that is not a repository still exits with status 0, with an error panel written on
  // stdout.
  const auto ending = run({"--snapshot", "/"});
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest,
            R"({"children":[{"kind":"error","message":"A bounded read-only Git metadata query failed.","systemImageName":"exclamationmark.triangle","title":"Friction evidence unavailable","type":"state"},{"style":"caption","text":"No finding was inferred. Select a readable local Git workspace and retry.","tone":"secondary","type":"text"}],"direction":"vertical","type":"stack"})"
            "\n");
  EXPECT_EQ(ending.err, "");
}

TEST(ChurnscopeE2e, ProtocolAnswers) {
  const std::string longest = "/" + std::string(4095, 'd');  // 4,096 bytes: evaluated, too long for the system
  const std::string tooLong = longest + "d";                  // 4,097 bytes: no workspace
  // One stream of eleven lines: a notification with no id, a string id, a null id, and no line
  // feed after the last request.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"plugin/activate"})" "\n"
      R"({"jsonrpc":"2.0","method":"plugin/activate"})" "\n"
      R"({"jsonrpc":"2.0","id":"e","method":"plugin/panelEvent","params":{"id":"x"}})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"plugin/command"})" "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"plugin/panelAction"})" "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"plugin/shutdown"})" "\n"
      R"({"jsonrpc":"2.0","id":6,"method":"plugin/panelSnapshot","params":{"panel":"other"}})" "\n"
      R"({"jsonrpc":"2.0","id":7,"method":"plugin/panelSnapshot","params":{"panel":"churnscope"}})" "\n" +
      snapshotRequest(8, tooLong) + "\n" + snapshotRequest(9, longest) + "\n" +
      R"({"jsonrpc":"2.0","id":null,"method":"plugin/panelSnapshot","params":{"workspace":{"directory":7}}})";
  // Shared by id 7 (no workspace given), id 8 (a path one byte too long) and the null id (a
  // directory that is not a string).
  const std::string unavailable =
      R"({"content":{"children":[{"kind":"error","message":"No local workspace is selected.","systemImageName":"exclamationmark.triangle","title":"Friction evidence unavailable","type":"state"}],"direction":"vertical","type":"stack"}})";
  const auto ending = run({}, input);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
  // Eleven lines yield ten answers, because only the notification is left unanswered. Activation
  // also reports `readOnly`.
  EXPECT_EQ(ending.rest,
            R"({"id":1,"jsonrpc":"2.0","result":{"activated":true,"localOnly":true,"readOnly":true}})" "\n"
            R"({"id":"e","jsonrpc":"2.0","result":{"handled":false}})" "\n"
            R"({"error":{"code":-32601,"message":"Unsupported method."},"id":3,"jsonrpc":"2.0"})" "\n"
            R"({"error":{"code":-32601,"message":"Unsupported method."},"id":4,"jsonrpc":"2.0"})" "\n"
            R"({"id":5,"jsonrpc":"2.0","result":{"shutdown":true}})" "\n"
            R"({"error":{"code":-32602,"message":"Unknown panel."},"id":6,"jsonrpc":"2.0"})" "\n"
            R"({"id":7,"jsonrpc":"2.0","result":)" + unavailable + "}\n" +
            R"({"id":8,"jsonrpc":"2.0","result":)" + unavailable + "}\n" +
            R"({"id":9,"jsonrpc":"2.0","result":{"content":{"children":[{"kind":"error","message":"Local Git metadata evaluation failed without exposing source data.","systemImageName":"exclamationmark.triangle","title":"Friction evidence unavailable","type":"state"}],"direction":"vertical","type":"stack"}}})" "\n"
            R"({"id":null,"jsonrpc":"2.0","result":)" + unavailable + "}\n");
}

TEST(ChurnscopeE2e, CommandLineFailures) {
  const std::string usage = "churnscope: usage: churnscope [--self-test | --snapshot <dir>]\n";
  GitRepository repository;
  // A symlink to the real repository is refused with its own message, unlike a missing path, which
  // gets the generic line.
  fs::create_directory_symlink(repository.root(), repository.scratch() / "link");
  const struct {
    std::vector<std::string> arguments;
    std::string input;
    std::string err;
  } cases[] = {
      {{"--self-test", "x"}, "", usage},
      {{"--snapshot"}, "", usage},
      {{"--snapshot", "/", "x"}, "", usage},
      {{"serve"}, "", usage},
      {{"--snapshot", (repository.scratch() / "link").string()}, "",
       "churnscope: The selected workspace is not a readable real directory.\n"},
      {{"--snapshot", (repository.scratch() / "missing").string()}, "", kGeneric},
      {{}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"plugin/shutdown\"}\n\n", kGeneric},
      {{}, "[1]\n", kGeneric},
      {{}, "{\"id\":\n", kGeneric},
  };
  for (const auto& c : cases) {
    const auto ending = run(c.arguments, c.input);
    // Every case here must exit with status 1; stdout is not compared.
    EXPECT_EQ(ending.status, 1) << c.err;
    EXPECT_EQ(ending.err, c.err);
  }
  // End of input at once: nothing written, status 0.
  const auto quiet = run({});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.rest, "");
}

TEST(ChurnscopeE2e, FrictionFindingAndCacheReuseAcrossRequests) {
  GitRepository repository;
  writeFrictionHistory(repository);
  const std::string snapshot = run({"--snapshot", repository.root().string()}).rest;
  EXPECT_EQ(snapshot.rfind("{\"children\":[", 0), 0u);
  EXPECT_THAT(snapshot, HasSubstr(R"("title":"1 recurring change hotspot")"));
  EXPECT_THAT(snapshot, HasSubstr(R"("title":"src/feature")"));
  EXPECT_THAT(snapshot, HasSubstr(R"("subtitle":"High confidence · 4 commits · Nov 14–Nov 19")"));
  // Each of the three patterns the crafted history shows gets its own titled evidence row.
  for (const char* title : {"Recurring touch pattern", "Rapid follow-up pattern", "Tree restoration topology"}) {
    EXPECT_THAT(snapshot, HasSubstr(std::string("\"title\":\"") + title + "\""));
  }
  EXPECT_THAT(snapshot, HasSubstr(R"("value":"Read from local Git")"));

  PluginHost host({kChurnscope}, {});
  host.send(snapshotRequest(1, repository.root().string()) + "\n");
  // The first request in a fresh process reads git, so its answer says Read from local Git.
  const auto first = host.readLine(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(*first, HasSubstr(R"("value":"Read from local Git")"));
  // With no line feed, this request ends only at end of input, which `closeInput` provides, so its
  // answer arrives in `rest`.
  host.send(snapshotRequest(2, repository.root().string()));  // the last line has no line feed
  host.closeInput();
  const auto ending = host.finish();
  EXPECT_EQ(ending.status, 0);
  // Same process and an unchanged repository, so the second answer comes from memory.
  EXPECT_THAT(ending.rest, HasSubstr(R"("value":"Reused in-memory result")"));
  EXPECT_THAT(ending.rest, HasSubstr(R"("title":"src/feature")"));
}

TEST(ChurnscopeE2e, SelfTestNeedsNoGit) {
  // Run twice in fresh processes; both runs must give the same output.
  for (int i = 0; i < 2; ++i) {
    const auto ending = run({"--self-test"}, "", {"PATH=/nonexistent"});
    EXPECT_EQ(ending.status, 0);
    EXPECT_EQ(ending.rest, "CHURNSCOPE_SELF_TEST_OK\n");
    EXPECT_EQ(ending.err, "");
  }
  // The workspace check of suite 2 fails before any check does.
  const auto missing = run({"--self-test"}, "", {"TMPDIR=/nonexistent/tmp"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, kGeneric);
  // A regular file as `TMPDIR` gets the specific workspace message, while the missing path above
  // gets only the generic line.
  const auto file = run({"--self-test"}, "", {"TMPDIR=/etc/hostname"});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err, "churnscope: The selected workspace is not a readable real directory.\n");
}

}  // namespace
}  // namespace orvex::e2e
