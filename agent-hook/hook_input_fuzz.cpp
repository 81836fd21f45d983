// Fuzzes the hook's parsers of outside bytes: the first byte chooses what
// the rest is fed to (an event for either agent, or transcript bytes for
// the extraction of either agent and the rebuilt diff).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent-hook/extraction.h"
#include "agent-hook/json_members.h"
#include "agent-hook/transcript_diff.h"
#include "common/utf8.h"

namespace {

// Small guard, so the over-long-line path is reached with small inputs.
constexpr std::size_t kFuzzLineGuard = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvex::hook;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode % 2 == 0) {
    // An event object: every member read the handlers make.
    if (std::optional<orvex::json::Value> event = parseObject(bytes)) {
      (void)textMember(&*event, "session_id");
      (void)objectArrayMember(objectMember(&*event, "tool_input"), "questions");
      (void)textMember(&*event, "transcript_path");
    }
    return 0;
  }
  ExtractedSession claude;
  ExtractedSession codex;
  TranscriptDiffBuilder claudeDiff("claude");
  TranscriptDiffBuilder codexDiff("codex");
  LineSplitter splitter(kFuzzLineGuard);
  const auto onLine = [&](std::string_view line) {
    applyClaudeLine(line, claude);
    applyCodexLine(line, codex);
    claudeDiff.addLine(line);
    codexDiff.addLine(line);
  };
  // Fed in two pieces, so a line can span chunks.
  const std::size_t half = bytes.size() / 2;
  splitter.feed(bytes.substr(0, half), onLine);
  splitter.feed(bytes.substr(half), onLine);
  splitter.finish(onLine);
  finishClaudeSession(claude);
  finishCodexSession(codex);
  for (const std::optional<std::string>& d : {std::move(claudeDiff).finish(), std::move(codexDiff).finish()}) {
    if (d && orvex::isValidUtf8(bytes) && !orvex::isValidUtf8(*d)) __builtin_trap();
  }
  return 0;
}
