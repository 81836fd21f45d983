// Fuzzes the hook's parsers of outside bytes: the first byte chooses what
// the rest is fed to (an event for both agents' handlers under one of the
// event names, or transcript bytes for the extraction of either agent and
// the rebuilt diff).
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "agent-hook/extraction.h"
#include "agent-hook/hook_events.h"
#include "agent-hook/json_members.h"
#include "agent-hook/terminal_control.h"
#include "agent-hook/transcript_diff.h"
#include "common/utf8.h"

namespace {

// Small guard, so the over-long-line path is reached with small inputs.
constexpr std::size_t kFuzzLineGuard = 4096;

// A message holds exactly two ESC bytes (its start and its end) and no other
// control byte.
void checkFraming(const std::string& message) {
  std::size_t escapes = 0;
  for (const char c : message) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0x1b) ++escapes;
    if ((b < 0x20 && b != 0x1b) || b == 0x7f) __builtin_trap();
  }
  if (escapes != 2 || message.find("\xC2\x9B") != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvex::hook;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode % 2 == 0) {
    // An event through both handlers, with no store (so no file is written
    // and no git started); every terminal message they would send must keep
    // its values inside the message.
    std::optional<orvex::json::Value> event = parseObject(bytes);
    if (!event) return 0;
    HookEnvironment env;
    env.storeDirectory = [] { return std::optional<std::string>(); };
    env.parentSessionKey = [] { return std::optional<std::string>("codex:p-1"); };
    env.nowSeconds = [] { return std::int64_t{1741356309}; };
    env.tabStatus = [](std::string_view status, std::string_view activity, std::string_view session,
                       std::string_view runState) {
      checkFraming(buildControlMessage(tabStatusFields(status, activity, session, runState, 1)));
    };
    env.tabSummary = [](const std::optional<std::string>& summary, std::string_view session) {
      checkFraming(buildControlMessage(tabSummaryFields(summary, session)));
    };
    static constexpr std::string_view kEvents[] = {"notification", "user-input-start", "user-input-end",
                                                   "user-prompt", "stop", "other"};
    const std::string_view name = kEvents[(mode / 2) % std::size(kEvents)];
    handleClaudeHook(*event, name, env);
    handleCodexHook(*event, name, env);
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
