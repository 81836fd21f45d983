// The hook's command line and event intake as an agent meets them: what is
// printed, that the exit status is always 0, and what bad input does.
#include <gtest/gtest.h>

#include <filesystem>

#include <chrono>

#include "tests/e2e/hook_fixture.h"

namespace orvex::e2e {
namespace {

using HookIntake = HookFixture;

TEST_F(HookIntake, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  };
  const Case cases[] = {
      {{"--version"}, "", "7\n"},
      {{"--version", "stop"}, "", ""},
      {{}, "", ""},
      {{"Claude", "stop"}, "{}", ""},
      {{"claude"}, "{}", ""},
      {{"claude", "stop", "extra"}, "{}", ""},
      {{"codex", "stop"}, "", "{}\n"},
      {{"codex", "stop"}, "[]", "{}\n"},
      {{"codex", "stop"}, "\"text\"", "{}\n"},
      {{"codex", "stop"}, "42", "{}\n"},
      {{"codex", "stop"}, "{\"session_id\":", "{}\n"},
      {{"codex", "stop"}, "{\"a\":\"\\ud800\"}", "{}\n"},
      {{"codex", "Stop"}, "{}", ""},
      {{"codex", "user-prompt"}, "{}", ""},
      {{"claude", "stop"}, "not json", ""},
  };
  for (const Case& c : cases) {
    const ProcessResult r = hook(c.args, c.input);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args) << " " << c.input;
  }
  EXPECT_FALSE(exists(path("orvex")));
}

TEST_F(HookIntake, OtherFormsNeverReadStandardInput) {
  // Standard input stays open and unwritten: a hook that read it would hang.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"claude"}, {"gemini", "stop"}, {"claude", "stop", "x"}}) {
    ProcessOptions o;
    o.argv = {std::string(kHookPath)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.environment = environment();
    o.stdinMode = InputMode::Pipe;
    // Long enough for a loaded machine to start and end the hook; a hook
    // that read its input would never end.
    o.timeLimit = kDefaultTimeLimit;
    Process p(std::move(o));
    const ProcessResult& r = p.wait();
    EXPECT_TRUE(r.exited(0)) << describe(r);
  }
}

TEST_F(HookIntake, EventSizeLimit) {
  // A valid object of exactly 2,097,152 bytes is handled; one byte more and
  // it is read to its end but ignored.
  const std::string head = "{\"session_id\":\"big-1\",\"cwd\":\"/w\",\"pad\":\"";
  const std::string tail = "\"}";
  const std::string exact = head + std::string(2'097'152 - head.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(exact.size(), 2'097'152u);
  EXPECT_EQ(hook({"codex", "session-start"}, exact).out, "");
  EXPECT_TRUE(exists(storeFile("codex", "big-1", ".json")));

  const std::string over = replaceAll(exact, "big-1", "big-2") + " ";
  EXPECT_EQ(hook({"codex", "stop"}, over).out, "{}\n");
  EXPECT_FALSE(exists(storeFile("codex", "big-2", ".json")));

  // Far more than the limit: read to the end without harm.
  const std::string huge = "{\"session_id\":\"big-3\",\"pad\":\"" + std::string(24 << 20, 'x') + "\"}";
  EXPECT_EQ(hook({"codex", "stop"}, huge).out, "{}\n");
  EXPECT_FALSE(exists(storeFile("codex", "big-3", ".json")));
}

TEST_F(HookIntake, MissingTranscriptAndNoRepository) {
  const std::string plain = path("plain");
  std::filesystem::create_directories(plain);
  // A transcript that is not there still gives a summary from the event;
  // a folder outside git gives no baseline, and at the stop no diff.
  hook({"claude", "user-prompt"}, "{\"session_id\":\"m-1\",\"transcript_path\":\"" + path("absent.jsonl") +
                                      "\",\"cwd\":\"" + plain + "\"}");
  hook({"claude", "stop"}, "{\"session_id\":\"m-1\",\"transcript_path\":\"" + path("absent.jsonl") + "\"}");
  EXPECT_EQ(normalisedSummary(storeFile("claude", "m-1", ".json")),
            "{\n  \"agentId\": \"claude\",\n  \"capturedAt\": \"<captured>\",\n  \"cwd\": \"" + plain +
                "\",\n  \"filesTouched\": [],\n  \"schemaVersion\": 1,\n  \"sessionId\": \"m-1\",\n"
                "  \"source\": \"deterministic\",\n  \"transcriptPath\": \"" +
                path("absent.jsonl") + "\",\n  \"validation\": []\n}");
  EXPECT_FALSE(exists(storeFile("claude", "m-1", ".baseline.json")));
  EXPECT_FALSE(exists(storeFile("claude", "m-1", ".diff")));
}

TEST_F(HookIntake, SessionIdsThatCouldNameOtherPathsNameNoFile) {
  const std::string repo = makeRepo("repo", {{"a.txt", "a\n"}});
  const std::vector<std::string> before = filesBelowRoot();
  for (const char* id : {"../../escape", "a/b", "..\\/x", "/abs", "x y"}) {
    const std::string quotedId = replaceAll(id, "\\", "\\\\");
    hook({"codex", "user-prompt"}, "{\"session_id\":\"" + quotedId + "\",\"cwd\":\"" + repo + "\",\"prompt\":\"hi\"}");
    writeFile(repo + "/a.txt", "changed " + std::string(id) + "\n");
    hook({"codex", "stop"}, "{\"session_id\":\"" + quotedId + "\",\"cwd\":\"" + repo + "\"}");
  }
  // Only a.txt changed: no file was written anywhere, inside or outside the store.
  EXPECT_EQ(filesBelowRoot(), before);
  EXPECT_FALSE(exists(path("orvex")));
}

}  // namespace
}  // namespace orvex::e2e
