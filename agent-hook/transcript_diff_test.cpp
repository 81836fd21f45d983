/*
 * Checks the transcript diff end to end: each case writes a transcript into a temporary file, runs
 * transcriptDiffText on it and compares the whole text, with sections joined by kSeparator. The
 * Claude and Codex cases fix which records count and how hunks and whole-file edits are laid out.
 * The empty cases fix when nothing comes back. The cap cases fix where truncateDiffData cuts and
 * that a cut never splits a character, and jsonInteger is checked on its own at the end.
 */
#include "agent-hook/transcript_diff.h"

#include <gtest/gtest.h>

#include "agent-hook/diff_limits.h"
#include "agent-hook/testing/temp_dir.h"
#include "common/utf8.h"

namespace orvex::hook {
namespace {

using testing::TempDir;

// Expected between two sections: a blank line, forty '=' and another blank line.
const std::string kSeparator = "\n\n" + std::string(40, '=') + "\n\n";

std::optional<std::string> diffOf(const std::string& agent, const std::string& transcript) {
  TempDir dir;
  return transcriptDiffText(agent, dir.write("t.jsonl", transcript));
}

// Traced: oldStart 3.9 is cut to 3, the missing newStart reads as 0, and the hunk without lines
// adds nothing. The create that also carries a structuredPatch gives no section, the non-user
// record is skipped, and a CR LF line end is accepted.
TEST(TranscriptDiff, ClaudeHunksAndCreates) {
  const std::string transcript =
      R"({"type":"user","toolUseResult":{"filePath":"/a.c","structuredPatch":[{"oldStart":12,"newStart":14,"lines":["-x","+y"]},{"oldStart":3.9,"lines":[" z"]},{"newStart":1}]}})"
      "\r\n"
      R"({"type":"user","toolUseResult":{"filePath":"/none","type":"create","content":"ignored","structuredPatch":[{"oldStart":1}]}})"
      "\n"
      R"({"type":"assistant","toolUseResult":{"filePath":"/not-user","type":"create","content":"x"}})"
      "\n"
      R"({"type":"user","toolUseResult":{"filePath":"/new.txt","type":"create","content":"hello\nworld"}})";
  EXPECT_EQ(diffOf("claude", transcript),
            "/a.c\n\n@@ -12 +14 @@\n-x\n+y\n@@ -3 +0 @@\n z" + kSeparator + "/new.txt\n\nCREATE\n\nhello\nworld");
}

// Sections come out sorted by path, not in JSON order, and a failed patch still counts. A change
// of type add reads ADD, content without a type reads CHANGE, a change with neither gives nothing,
// and a unified_diff is shown as it is.
TEST(TranscriptDiff, CodexChangesInNameOrder) {
  const std::string transcript =
      R"({"type":"event_msg","payload":{"type":"patch_apply_end","success":false,"changes":{"/z":{"unified_diff":"@@ z"},"/b":{"type":"add","content":"B"},"/c":{"content":"C"},"/d":{}}}})";
  EXPECT_EQ(diffOf("codex", transcript),
            "/b\n\nADD\n\nB" + kSeparator + "/c\n\nCHANGE\n\nC" + kSeparator + "/z\n\n@@ z");
}

TEST(TranscriptDiff, NothingToShow) {
  EXPECT_EQ(diffOf("claude", R"({"type":"user","message":{"content":"hi"}})"), std::nullopt);
  EXPECT_EQ(diffOf("gemini", R"({"type":"user","toolUseResult":{"filePath":"/a","type":"create","content":"x"}})"),
            std::nullopt);
  // Not valid UTF-8 anywhere in the file: nothing, even with edits in it.
  EXPECT_EQ(diffOf("claude", std::string(R"({"type":"user","toolUseResult":{"filePath":"/a","type":"create","content":"x"}})") +
                                 "\n\xFF\n"),
            std::nullopt);
  EXPECT_EQ(transcriptDiffText("claude", "/nonexistent.jsonl"), std::nullopt);
}

TEST(TranscriptDiff, CapsAtACharacterBoundary) {
  // Sections of three-byte characters pass the cap somewhere inside one.
  std::string content;
  // 800,000 characters of three bytes each make 2,400,000 bytes, well over the cap.
  for (int i = 0; i < 800'000; ++i) content += "\xE2\x82\xAC";
  std::optional<std::string> d =
      diffOf("claude", R"({"type":"user","toolUseResult":{"filePath":"/euro","type":"create","content":")" + content +
                           R"("}})");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(isValidUtf8(*d));
  EXPECT_TRUE(d->ends_with(kDiffTruncationMarker));
  // The marker may follow at most kDiffKeptBytes of kept text.
  EXPECT_LE(d->size(), kDiffKeptBytes + kDiffTruncationMarker.size());
}

TEST(DiffLimits, TruncateKeepsUpToTheLimitAndCutsAtABoundary) {
  EXPECT_EQ(truncateDiffData(std::string(kDiffDataLimit, 'a')).size(), kDiffDataLimit);
  const std::string over = truncateDiffData(std::string(kDiffDataLimit + 1, 'a'));
  EXPECT_EQ(over, std::string(kDiffKeptBytes, 'a') + std::string(kDiffTruncationMarker));
  // The total is kDiffKeptBytes plus the marker's length.
  EXPECT_EQ(over.size(), 2'097'116u);
  // A four-byte character straddling the cut point is left out whole.
  std::string straddle(kDiffKeptBytes - 2, 'a');
  straddle += "\xF0\x9F\x98\x80";
  straddle += std::string(100, 'b');
  const std::string cut = truncateDiffData(straddle);
  EXPECT_EQ(cut, std::string(kDiffKeptBytes - 2, 'a') + std::string(kDiffTruncationMarker));
}

TEST(TranscriptDiff, JsonIntegerForms) {
  const auto num = [](std::string text) { return json::Value::number(std::move(text)); };
  const json::Value big = num("1e300");
  const json::Value neg = num("-2.7");
  const json::Value whole = num("42");
  const json::Value text = json::Value::string("4");
  EXPECT_EQ(jsonInteger(&whole), 42);
  // -2.7 is cut toward zero to -2, not down to -3; 1e300 lies outside the 64-bit range, and a
  // string of digits is still not a number.
  EXPECT_EQ(jsonInteger(&neg), -2);
  EXPECT_EQ(jsonInteger(&big), std::nullopt);
  EXPECT_EQ(jsonInteger(&text), std::nullopt);
  EXPECT_EQ(jsonInteger(nullptr), std::nullopt);
}

}  // namespace
}  // namespace orvex::hook
