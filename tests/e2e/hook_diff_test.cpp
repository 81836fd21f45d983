// Session baselines and diffs through the built hook, against real git
// repositories: repositories without commits, the 2 MiB cut, the transcript
// fallback, and baselines that are kept or gone.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/utf8.h"
#include "tests/e2e/hook_fixture.h"

namespace orvex::e2e {
namespace {

// Codex-side helpers for the diff tests. Each one goes through hook(), which already requires exit
// status 0 and an empty stderr.
class HookDiff : public HookFixture {
 protected:
  // The cwd member is where the hook looks for a repository to take the baseline from. Values are
  // spliced in unescaped.
  void prompt(const std::string& session, const std::string& cwd) {
    hook({"codex", "user-prompt"}, "{\"session_id\":\"" + session + "\",\"cwd\":\"" + cwd + "\"}");
  }
  // Codex's stop answers with an empty JSON object whatever was stored. The transcript member is
  // sent only when one is given.
  void stop(const std::string& session, const std::optional<std::string>& transcript = std::nullopt) {
    std::string event = "{\"session_id\":\"" + session + "\"";
    if (transcript) event += ",\"transcript_path\":\"" + *transcript + "\"";
    EXPECT_EQ(hook({"codex", "stop"}, event + "}").out, "{}\n");
  }
  std::string diffFile(const std::string& session) { return storeFile("codex", session, ".diff"); }
  // One patch_apply_end event with two changes, b.txt listed before a.txt: one is a unified diff
  // and one is a whole-content update. Several tests compare against the text the hook renders
  // from it.
  std::string edits() {
    const std::string t = path("edits.jsonl");
    writeFile(t, R"({"type":"event_msg","payload":{"type":"patch_apply_end","changes":{"/w/b.txt":{"unified_diff":"@@ -1 +1 @@\n-a\n+b"},"/w/a.txt":{"type":"update","content":"new"}}}})"
                 "\n");
    return t;
  }
};

TEST_F(HookDiff, RepositoryWithoutCommits) {
  // Without a commit there is no HEAD, so the baseline starts from an empty tree. The .gitignore
  // hides *.log files.
  const std::string repo = makeRepo("fresh", {{"first.txt", "one\n"}, {".gitignore", "*.log\n"}}, false);
  // The trailing slash checks that a cwd written this way still reaches the repository.
  prompt("s1", repo + "/");
  const std::string baseline = oracleTree(repo);
  writeFile(repo + "/second.txt", "two\n");
  writeFile(repo + "/debug.log", "ignored\n");
  stop("s1");
  const std::string diff = readFile(diffFile("s1"));
  EXPECT_EQ(diff, oracleDiff(repo, baseline, oracleTree(repo)));
  EXPECT_NE(diff.find("+++ b/second.txt"), std::string::npos) << diff;
  // first.txt was already in the baseline, even though it is untracked, so it shows no change.
  EXPECT_EQ(diff.find("first.txt"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("debug.log"), std::string::npos) << diff;
  // The hook stages nothing: every file is still untracked.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "?? .gitignore\n?? first.txt\n?? second.txt\n");
}

TEST_F(HookDiff, UsersIndexWithStagedAndConflictedEntries) {
  const std::string repo = makeRepo("merge", {{"a.txt", "base\n"}, {"b.txt", "b\n"}});
  git(repo, {"checkout", "-q", "-b", "other"});
  writeFile(repo + "/a.txt", "other\n");
  git(repo, {"commit", "-q", "-am", "other"});
  git(repo, {"checkout", "-q", "main"});
  writeFile(repo + "/a.txt", "main\n");
  git(repo, {"commit", "-q", "-am", "main"});
  // The merge is run directly because it must fail, and git() would flag a non-zero exit.
  ProcessOptions merge;
  merge.argv = {"/usr/bin/git", "-C", repo, "merge", "-q", "other"};
  merge.environment = environment();
  EXPECT_FALSE(runProcess(std::move(merge)).exited(0));  // a conflict in a.txt
  // Staging b.txt on top of the conflict leaves both staged and conflicted entries in the user's
  // index.
  writeFile(repo + "/b.txt", "staged\n");
  git(repo, {"add", "b.txt"});
  const std::string index = readFile(repo + "/.git/index");
  prompt("s1", repo);
  EXPECT_EQ(readFile(repo + "/.git/index"), index);
  // The oracle builds its tree in a separate index from HEAD plus the working tree, so the user's
  // staged and conflicted entries play no part.
  EXPECT_NE(readFile(storeFile("codex", "s1", ".baseline.json")).find(oracleTree(repo)), std::string::npos);
}

TEST_F(HookDiff, LargeDiffIsCutAtACharacterBoundary) {
  const std::string repo = makeRepo("big", {{"text.txt", "start\n"}});
  prompt("s1", repo);
  const std::string baseline = oracleTree(repo);
  // Lines of three-byte characters, shifted until the cut point falls
  // inside a character.
  std::string full;
  // Each pad shifts the text by one byte. With three-byte characters, one of the three shifts puts
  // byte 2,097,088 (64 bytes under 2 MiB) inside a character.
  for (int pad = 0; pad < 3; ++pad) {
    std::string content(static_cast<std::size_t>(pad), 'a');
    // 3 << 20 is 3 MiB, well over the 2 MiB limit.
    while (content.size() < (3u << 20)) {
      for (int i = 0; i < 40; ++i) content += "\xE2\x82\xAC";
      content += '\n';
    }
    writeFile(repo + "/text.txt", content);
    full = oracleDiff(repo, baseline, oracleTree(repo));
    // Continuation bytes have the pattern 10xxxxxx, so masking with 0xC0 gives 0x80 exactly when
    // the offset falls inside a character.
    if ((static_cast<unsigned char>(full[2'097'088]) & 0xC0) == 0x80) break;
  }
  ASSERT_EQ(static_cast<unsigned char>(full[2'097'088]) & 0xC0, 0x80);
  stop("s1");
  const std::string diff = readFile(diffFile("s1"));
  ASSERT_GT(full.size(), 2'097'152u);
  EXPECT_TRUE(isValidUtf8(diff));
  // The marker is two line feeds plus a 25-character bracketed note, 27 bytes in all, which the
  // next line strips.
  EXPECT_TRUE(diff.ends_with("\n\n[diff truncated by Orvex]")) << diff.substr(diff.size() - 60);
  const std::string kept = diff.substr(0, diff.size() - 27);
  // The hook may step back to the start of the split character, so the kept part is at most 3
  // bytes short of the cut point and never longer.
  EXPECT_GE(kept.size(), 2'097'088u - 3);
  EXPECT_LE(kept.size(), 2'097'088u);
  EXPECT_EQ(full.compare(0, kept.size(), kept), 0);
  EXPECT_LE(diff.size(), 2'097'116u);
}

TEST_F(HookDiff, DiffOfExactlyTheLimitIsKeptWhole) {
  const std::string repo = makeRepo("edge", {{"f.txt", "x\n"}});
  prompt("s1", repo);
  const std::string baseline = oracleTree(repo);
  // Grow the new file until git's diff output is exactly 2 MiB (the trailing
  // line feed included, as git writes it).
  std::string content(2'097'152 - 200, 'y');
  writeFile(repo + "/g.txt", content);
  // oracleDiff strips git's trailing line feed, so one is added back to get git's real output
  // size.
  const std::size_t gitSize = oracleDiff(repo, baseline, oracleTree(repo)).size() + 1;
  // Each added y lengthens the single diff line by one byte; e.g. a measured 2,097,100 gets 52
  // more.
  content.append(2'097'152 - gitSize, 'y');
  writeFile(repo + "/g.txt", content);
  const std::string full = oracleDiff(repo, baseline, oracleTree(repo));
  ASSERT_EQ(full.size() + 1, 2'097'152u);
  stop("s1");
  // At exactly the limit no marker is added.
  EXPECT_EQ(readFile(diffFile("s1")), full);
}

TEST_F(HookDiff, FallsBackToTheTranscript) {
  const std::string outside = path("outside");
  std::filesystem::create_directories(outside);
  // Outside any repository no baseline is stored, so the stop has only the transcript to go on.
  prompt("s1", outside);
  EXPECT_FALSE(exists(storeFile("codex", "s1", ".baseline.json")));
  stop("s1", edits());
  const std::string separator = "\n\n" + std::string(40, '=') + "\n\n";
  // a.txt comes first although the transcript lists b.txt first. The whole-content update shows
  // its type in upper case between blank lines, and the entries are joined by 40 equals signs set
  // between blank lines.
  EXPECT_EQ(readFile(diffFile("s1")), "/w/a.txt\n\nUPDATE\n\nnew" + separator + "/w/b.txt\n\n@@ -1 +1 @@\n-a\n+b");

  // No edits in the transcript: nothing written.
  writeFile(path("quiet.jsonl"), "{\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"hi\"}}\n");
  stop("s2", path("quiet.jsonl"));
  EXPECT_FALSE(exists(diffFile("s2")));

  // A baseline edited to pass git an option in place of a tree: never run.
  const std::string other = makeRepo("edited", {{"a.txt", "a\n"}});
  prompt("s4", other);
  writeFile(storeFile("codex", "s4", ".baseline.json"),
            "{\"repositoryRoot\":\"" + other + "\",\"tree\":\"--output=" + path("written-by-git") + "\"}");
  stop("s4", edits());
  EXPECT_FALSE(exists(path("written-by-git")));
  EXPECT_EQ(readFile(diffFile("s4")), readFile(diffFile("s1")));

  // A baseline whose repository is gone: the transcript again.
  const std::string repo = makeRepo("gone", {{"a.txt", "a\n"}});
  prompt("s3", repo);
  ASSERT_TRUE(exists(storeFile("codex", "s3", ".baseline.json")));
  // With the repository deleted, the baseline tree can no longer be diffed.
  std::filesystem::remove_all(repo);
  stop("s3", edits());
  EXPECT_EQ(readFile(diffFile("s3")), readFile(diffFile("s1")));
}

TEST_F(HookDiff, UnchangedTreeAndTheFirstBaselineKept) {
  const std::string repo = makeRepo("same", {{"a.txt", "a\n"}});
  prompt("s1", repo);
  const std::string firstBaseline = readFile(storeFile("codex", "s1", ".baseline.json"));
  writeFile(repo + "/a.txt", "changed\n");
  prompt("s1", repo);  // a later prompt keeps the first baseline
  EXPECT_EQ(readFile(storeFile("codex", "s1", ".baseline.json")), firstBaseline);

  // s2's baseline is taken after the change, so it matches the working tree at stop.
  prompt("s2", repo);
  stop("s2");  // nothing changed since: an empty diff file
  // An unchanged tree still leaves a diff file, unlike a transcript without edits.
  EXPECT_TRUE(exists(diffFile("s2")));
  EXPECT_EQ(readFile(diffFile("s2")), "");
  stop("s2", edits());  // with edits in the transcript those are shown instead
  EXPECT_NE(readFile(diffFile("s2")), "");

  // s1 is still diffed against its first baseline, taken before a.txt changed.
  stop("s1");
  EXPECT_NE(readFile(diffFile("s1")).find("+changed"), std::string::npos);
}

}  // namespace
}  // namespace orvex::e2e
