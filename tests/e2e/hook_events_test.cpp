// Both agents' events through the built hook: what lands in the history
// store (summary, baseline, diff) for each event, with real repositories.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/hook_fixture.h"

namespace orvex::e2e {
namespace {

// Builds hook events and compares stored files with fixture texts in which @REPO@ and @ROOT@ are
// filled in.
class HookEvents : public HookFixture {
 protected:
  std::string expected(std::string_view name, const std::string& repo) {
    std::string text = fixture(name, repo);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Values are raw JSON, so strings go through quoted(). The map emits keys in sorted order, and
  // an empty map gives {}.
  std::string event(const std::map<std::string, std::string>& members) {
    std::string out = "{";
    for (const auto& [key, value] : members) {
      if (out.size() > 1) out += ",";
      out += "\"" + key + "\":" + value;
    }
    return out + "}";
  }
  // Quotes only, with no escaping, so a \\n in the texts below reaches the hook as a JSON escape.
  static std::string quoted(const std::string& text) { return "\"" + text + "\""; }
};

TEST_F(HookEvents, ClaudeSessionFromPromptToStop) {
  // A text file, a binary file with NUL bytes, and a .gitignore, all committed.
  const std::string repo = makeRepo("repo", {{"util.c", "int util(void);\n"},
                                             {"logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\x01", 11)},
                                             {".gitignore", "build/\n"}});
  const std::string transcript = path("claude.jsonl");
  // The Claude events carry no cwd, so the repository can only be reached through this transcript.
  writeFile(transcript, fixture("claude_turn1.jsonl", repo));
  const std::string indexBefore = readFile(repo + "/.git/index");

  const ProcessResult prompt =
      hook({"claude", "user-prompt"}, event({{"session_id", quoted("c-session-1")},
                                             {"transcript_path", quoted(transcript)},
                                             {"hook_event_name", quoted("UserPromptSubmit")}}));
  // Claude's hooks print nothing, unlike Codex's stop, which prints {}.
  EXPECT_EQ(prompt.out, "");
  EXPECT_EQ(readFile(repo + "/.git/index"), indexBefore) << "the user's index was touched";
  EXPECT_EQ(normalisedSummary(storeFile("claude", "c-session-1", ".json")), expected("claude_after_prompt.json", repo));
  const std::string baselineTree = oracleTree(repo);
  // The baseline is compact JSON holding the repository root and the tree id.
  EXPECT_EQ(readFile(storeFile("claude", "c-session-1", ".baseline.json")),
            "{\"repositoryRoot\":\"" + repo + "\",\"tree\":\"" + baselineTree + "\"}");

  // The agent's turn: a rename, a changed binary, an untracked file, an
  // ignored file; the user staged nothing.
  git(repo, {"mv", "util.c", "helpers.c"});
  writeFile(repo + "/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\x02\xff", 12));
  writeFile(repo + "/notes.md", "notes\n");
  writeFile(repo + "/build/out.o", "ignored");
  writeFile(transcript, readFile(transcript) + fixture("claude_turn2.jsonl", repo));
  const std::string indexBeforeStop = readFile(repo + "/.git/index");

  // The extra variable, surrounding spaces included, is set for this hook run only.
  const ProcessResult stop = hook({"claude", "stop"},
                                  event({{"session_id", quoted("c-session-1")}, {"transcript_path", quoted(transcript)}}),
                                  {{"ORVEX_PARENT_SESSION_KEY", " codex:parent-7 "}});
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(readFile(repo + "/.git/index"), indexBeforeStop) << "the user's index was touched";
  EXPECT_EQ(normalisedSummary(storeFile("claude", "c-session-1", ".json")), expected("claude_after_stop.json", repo));

  const std::string diff = readFile(storeFile("claude", "c-session-1", ".diff"));
  // The hook's diff must match git's between the two trees: the rename, the binary patch and the
  // untracked file, but not the ignored build output.
  EXPECT_EQ(diff, oracleDiff(repo, baselineTree, oracleTree(repo)));
  EXPECT_NE(diff.find("rename from util.c\nrename to helpers.c"), std::string::npos) << diff;
  EXPECT_NE(diff.find("GIT binary patch"), std::string::npos) << diff;
  EXPECT_NE(diff.find("new file mode 100644\nindex 0000000..") , std::string::npos) << diff;
  EXPECT_EQ(diff.find("out.o"), std::string::npos) << diff;

  // Each store file is readable only by its owner, as are the agent folder and the app-support
  // folder.
  for (const char* suffix : {".json", ".baseline.json", ".diff"}) {
    EXPECT_EQ(modeOf(storeFile("claude", "c-session-1", suffix)), 0600u) << suffix;
  }
  EXPECT_EQ(modeOf(store() + "/claude"), 0700u);
  EXPECT_EQ(modeOf(path("orvex/app-support")), 0700u);
}

TEST_F(HookEvents, ClaudeStatusOnlyEventsAndEventsWithoutEffect) {
  const std::string transcript = path("claude.jsonl");
  // The transcript names a path that does not exist, so no baseline can be taken.
  writeFile(transcript, fixture("claude_turn1.jsonl", path("nowhere")));
  // Without a session id nothing happens; the status-only events store
  // nothing; an event name of no meaning of its own still stores the summary.
  hook({"claude", "stop"}, event({{"session_id", quoted("   ")}, {"transcript_path", quoted(transcript)}}));
  hook({"claude", "notification"}, event({{"session_id", quoted("n-1")}, {"message", quoted("Needs permission")}}));
  hook({"claude", "user-input-start"}, event({{"session_id", quoted("n-1")}, {"tool_name", quoted("AskUserQuestion")}}));
  hook({"claude", "stop"}, event({{"session_id", quoted("n-2")}}));
  // None of these calls created even the top Orvex folder.
  EXPECT_FALSE(exists(path("orvex")));

  hook({"claude", "pre-compact"}, event({{"session_id", quoted("n-3")}, {"transcript_path", quoted(transcript)}}));
  EXPECT_TRUE(exists(storeFile("claude", "n-3", ".json")));
  // A long id is cut to 197 characters and "...", which still names a file.
  hook({"claude", "pre-compact"},
       event({{"session_id", quoted(std::string(250, 'k'))}, {"transcript_path", quoted(transcript)}}));
  // 197 characters plus three dots make 200.
  EXPECT_TRUE(exists(storeFile("claude", std::string(197, 'k') + "...", ".json")));
  // pre-compact stores the summary only.
  EXPECT_FALSE(exists(storeFile("claude", "n-3", ".diff")));
  EXPECT_FALSE(exists(storeFile("claude", "n-3", ".baseline.json")));
}

TEST_F(HookEvents, CodexSessionFromPromptToStop) {
  const std::string repo = makeRepo("repo", {{"README.md", "hello\n"}});
  const ProcessResult prompt = hook(
      {"codex", "user-prompt"},
      event({{"session_id", quoted("x-session-1")}, {"cwd", quoted(repo)}, {"prompt", quoted("Update the\\nchangelog")}}));
  EXPECT_EQ(prompt.out, "");
  EXPECT_EQ(normalisedSummary(storeFile("codex", "x-session-1", ".json")), expected("codex_after_prompt.json", repo));
  const std::string baselineTree = oracleTree(repo);

  writeFile(repo + "/CHANGELOG.md", "- entry\n");
  const std::string transcript = path("codex.jsonl");
  writeFile(transcript, fixture("codex_rollout.jsonl", repo));
  const ProcessResult stop =
      hook({"codex", "stop"}, event({{"session_id", quoted("x-session-1")},
                                     {"transcript_path", quoted(transcript)},
                                     {"last_assistant_message", quoted("Added the entry.\\nLint check passed.")}}));
  // Codex's stop prints an empty JSON object.
  EXPECT_EQ(stop.out, "{}\n");
  EXPECT_EQ(normalisedSummary(storeFile("codex", "x-session-1", ".json")), expected("codex_after_stop.json", repo));
  EXPECT_EQ(readFile(storeFile("codex", "x-session-1", ".diff")), oracleDiff(repo, baselineTree, oracleTree(repo)));
  // CHANGELOG.md stays untracked, so the hook staged nothing.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "?? CHANGELOG.md\n");
}

TEST_F(HookEvents, CodexWithoutTranscriptUsesTheEventsOwnTexts) {
  // Without a transcript, the summary holds only the event's own cwd and session id, with empty
  // lists.
  hook({"codex", "notification"}, event({{"session_id", quoted("x-2")}, {"cwd", quoted("/work/x")}}));
  const std::string summary = normalisedSummary(storeFile("codex", "x-2", ".json"));
  EXPECT_EQ(summary,
            "{\n  \"agentId\": \"codex\",\n  \"capturedAt\": \"<captured>\",\n  \"cwd\": \"/work/x\",\n"
            "  \"filesTouched\": [],\n  \"schemaVersion\": 1,\n  \"sessionId\": \"x-2\",\n"
            "  \"source\": \"deterministic\",\n  \"validation\": []\n}");
  // A prompt that is a stop hook's feedback is not a request.
  hook({"codex", "user-prompt"},
       event({{"session_id", quoted("x-3")}, {"prompt", quoted("\\n\\nStop hook feedback: again")}}));
  EXPECT_EQ(readFile(storeFile("codex", "x-3", ".json")).find("request"), std::string::npos);
  // A stop without anything: result absent, still "{}", no diff.
  const ProcessResult stop = hook({"codex", "stop"}, event({{"session_id", quoted("x-3")}}));
  EXPECT_EQ(stop.out, "{}\n");
  // With no cwd there was no baseline, and without a transcript there were no edits, so no diff
  // file is written.
  EXPECT_FALSE(exists(storeFile("codex", "x-3", ".diff")));
}

}  // namespace
}  // namespace orvex::e2e
