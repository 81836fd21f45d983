/*
 * Checks extraction end to end by writing each transcript to a temporary file and reading it back
 * with the Claude or Codex extractor. Cases cover which user message becomes the request, titles
 * and results, lines that are malformed, too long or unterminated, each Codex record kind, the
 * file cap, and the splitter's guard.
 */
#include "agent-hook/extraction.h"

#include <gtest/gtest.h>

#include "agent-hook/testing/temp_dir.h"

namespace orvex::hook {
namespace {

using testing::TempDir;

// Ends every record with a line feed, matching the JSONL layout.
std::string lines(std::initializer_list<std::string> records) {
  std::string out;
  for (const std::string& r : records) out += r + "\n";
  return out;
}

ExtractedSession claude(const std::string& transcript) {
  // The temporary directory lives until extraction returns, so the file exists while it is read.
  TempDir dir;
  return extractClaudeTranscript(dir.write("t.jsonl", transcript));
}

ExtractedSession codex(const std::string& transcript) {
  TempDir dir;
  return extractCodexTranscript(dir.write("t.jsonl", transcript));
}

// Trace: the first record gives only the cwd; the meta, continuation and feedback records are
// skipped; the tool_result record adds /a.cpp; the spaced record becomes the request; the repeated
// /a.cpp and the second request change nothing.
TEST(ClaudeTranscript, RequestSkipsMarkupToolResultsMetaAndNotices) {
  const ExtractedSession s = claude(lines({
      R"({"type":"user","cwd":"/first","message":{"content":"<command-name>/clear</command-name>"}})",
      R"({"type":"user","cwd":"/second","isMeta":true,"toolUseResult":{"filePath":"/meta.txt"},"message":{"content":"meta"}})",
      R"({"type":"user","message":{"content":"\n This session is being continued from a previous conversation that ran out of context. more"}})",
      R"({"type":"user","message":{"content":"Stop hook feedback: x"}})",
      R"({"type":"user","toolUseResult":{"filePath":"/a.cpp"},"message":{"content":[{"type":"tool_result","content":"ok"}]}})",
      R"({"type":"user","message":{"content":" <b>spaced</b> first real\n request"}})",
      R"({"type":"user","toolUseResult":{"filePath":"/a.cpp"}})",
      R"({"type":"user","message":{"content":"second request"}})",
  }));
  EXPECT_EQ(s.cwd, "/first");
  EXPECT_EQ(s.request, "<b>spaced</b> first real request");
  EXPECT_EQ(s.headline, s.request);
  EXPECT_EQ(s.files, (std::vector<std::string>{"/a.cpp"}));
}

TEST(ClaudeTranscript, TitleResultAndValidation) {
  const ExtractedSession s = claude(lines({
      R"({"type":"user","message":{"content":")" + std::string(200, 'r') + R"("}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"All"},{"type":"image"},{"type":"text","text":"tests\npassed"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit"}]}})",
  }));
  // 200 characters exceed kHeadlineFromRequestLimit of 120, so 117 are kept and "..." fills the
  // rest.
  EXPECT_EQ(s.headline, std::string(117, 'r') + "...");
  // The image part is skipped, the text parts are joined and the line break folded; the following
  // tool_use-only record leaves this result in place.
  EXPECT_EQ(s.result, "All tests passed");
  EXPECT_EQ(s.validation, (std::vector<std::string>{"All tests passed"}));

  const ExtractedSession titled = claude(lines({
      R"({"type":"ai-title","aiTitle":"Old"})",
      R"({"type":"ai-title","aiTitle":"Fix  the\nparser"})",
      R"({"type":"user","message":{"content":"do it"}})",
  }));
  EXPECT_EQ(titled.headline, "Fix the parser");
}

TEST(ClaudeTranscript, SkipsBadLinesAndOverlongLinesAndReadsAnUnterminatedLast) {
  // Three MiB of content exceeds the 2 MiB guard, so the line is dropped while it is read and its
  // remaining tail fails to parse; the request after it is still found.
  const std::string longLine = R"({"type":"assistant","message":{"content":")" + std::string(3 << 20, 'x') + R"("}})";
  const ExtractedSession s = claude(lines({
                                        R"({"type":"assistant","message":{"content":"before"}})",
                                        "not json",
                                        "[1,2]",
                                        "",
                                        longLine,
                                        R"({"type":"user","message":{"content":"the ask"}})",
                                    }) +
                                    R"({"type":"assistant","message":{"content":"after"}})");
  // The last record has no line feed and is read by finish.
  EXPECT_EQ(s.result, "after");
  EXPECT_EQ(s.request, "the ask");
  // An unreadable path yields a default session.
  EXPECT_EQ(extractClaudeTranscript("/nonexistent/transcript.jsonl"), ExtractedSession{});
}

TEST(CodexTranscript, RecordsOfEachKind) {
  const ExtractedSession s = codex(lines({
      R"({"type":"session_meta","payload":{"cwd":"/repo"}})",
      R"({"type":"session_meta","payload":{"cwd":"/other"}})",
      R"({"type":"event_msg","payload":{"type":"user_message","message":"Stop hook feedback: no"}})",
      R"({"type":"event_msg","payload":{"type":"user_message","message":"first ask"}})",
      R"({"type":"event_msg","payload":{"type":"user_message","message":"second ask"}})",
      R"({"type":"event_msg","payload":{"type":"patch_apply_end","success":false,"changes":{"/no":{}}}})",
      R"({"type":"event_msg","payload":{"type":"patch_apply_end","changes":{"/b":{},"/a":{}}}})",
      R"({"type":"event_msg","payload":{"type":"patch_apply_end","success":true,"changes":{"/a":{},"/c":{}}}})",
      R"({"type":"event_msg","payload":{"type":"agent_message","message":"build is green"}})",
  }));
  EXPECT_EQ(s.cwd, "/repo");
  EXPECT_EQ(s.request, "first ask");
  EXPECT_EQ(s.headline, "first ask");
  // The failed patch adds nothing, the unflagged one adds /b and /a in key order, and the third
  // adds only /c since /a is already held.
  EXPECT_EQ(s.files, (std::vector<std::string>{"/b", "/a", "/c"}));
  EXPECT_EQ(s.result, "build is green");
  EXPECT_EQ(s.validation, (std::vector<std::string>{"build is green"}));

  const ExtractedSession cleared = codex(lines({
      R"({"type":"event_msg","payload":{"type":"agent_message","message":"done"}})",
      R"({"type":"event_msg","payload":{"type":"task_complete"}})",
  }));
  // A task_complete with no last_agent_message clears the earlier result.
  EXPECT_EQ(cleared.result, std::nullopt);
}

TEST(CodexTranscript, FilesStopAtThirtyTwo) {
  std::string changes;
  for (int i = 0; i < 40; ++i) changes += (i ? "," : "") + std::string("\"/f") + std::to_string(i) + "\":{}";
  const ExtractedSession s =
      codex(lines({R"({"type":"event_msg","payload":{"type":"patch_apply_end","changes":{)" + changes + "}}}"}));
  // 40 changes are offered; addFile stops at kMaxFilesTouched.
  EXPECT_EQ(s.files.size(), 32u);
}

TEST(LineSplitter, DropsPendingBytesOverTheGuard) {
  std::vector<std::string> seen;
  LineSplitter splitter(8);
  const auto on = [&](std::string_view l) { seen.emplace_back(l); };
  splitter.feed("ab\ncdefghijkl", on);  // 10 pending bytes > 8: dropped
  // "mn" is the tail of the dropped line, arriving as its own line; "op" waits for finish.
  splitter.feed("mn\nop", on);
  splitter.finish(on);
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "mn", "op"}));
}

}  // namespace
}  // namespace orvex::hook
