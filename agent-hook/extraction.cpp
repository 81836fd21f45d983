/*
 * Turns an agent's JSONL transcript into one ExtractedSession: readLines streams the file through
 * a LineSplitter, each line is parsed as a JSON object, and the Claude or Codex record functions
 * fold it into the session in file order. The first cwd and the first real request stick, later
 * results replace earlier ones, and touched paths collect without repeats up to kMaxFilesTouched.
 * A finish step then fills what needs the whole file: the Claude headline from the request, or the
 * Codex validation lines from the surviving result.
 */
#include "agent-hook/extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "agent-hook/json_members.h"
#include "agent-hook/summary_artifact.h"
#include "agent-hook/text_limits.h"
#include "agent-hook/unicode_text.h"
#include "common/posix/unique_fd.h"

namespace orvex::hook {
namespace {

// The summary keeps at most kMaxFilesTouched distinct paths in first-seen
// order; Codex stops at 32 by its own rule, and keeping Claude's list to the
// same count changes nothing the summary shows while bounding memory.

constexpr std::array<std::string_view, 6> kValidationWords = {"test", "build", "lint", "check", "passed", "verified"};

// The cap is checked before the repeat search, so once kMaxFilesTouched paths are held every later
// path is dropped, and the linear search stays short.
void addFile(ExtractedSession& session, std::string path) {
  if (session.files.size() >= kMaxFilesTouched) return;
  if (std::find(session.files.begin(), session.files.end(), path) != session.files.end()) return;
  session.files.push_back(std::move(path));
}

// Assigns even an empty optional, so a Codex record with no usable message clears an earlier
// result.
void setResult(ExtractedSession& session, std::optional<std::string> text) {
  session.result = std::move(text);
}

void applyClaudeUser(const json::Value& record, ExtractedSession& session) {
  if (boolMember(&record, "isMeta") == true) return;
  if (const json::Value* toolResult = objectMember(&record, "toolUseResult")) {
    // Taken before the tool_result check below, so a record that reports a tool's outcome still
    // adds its file path.
    if (std::optional<std::string> path = compactText(textMember(toolResult, "filePath"), kMaxFilePathCharacters)) {
      addFile(session, std::move(*path));
    }
  }
  const json::Value* message = objectMember(&record, "message");
  if (auto content = objectArrayMember(message, "content")) {
    for (const json::Value* element : *content) {
      if (textMember(element, "type") == "tool_result") return;
    }
  }
  std::optional<std::string> text = messageContentText(message);
  // The '<' test sees the raw text before compaction: leading command markup is skipped, but "
  // <b>spaced</b>" with its leading space still counts as a request.
  if (!text || text->starts_with('<')) return;
  if (isContinuationOrFeedback(*text)) return;
  if (session.request) return;
  if (std::optional<std::string> request = compactText(*text, kRequestLimit)) session.request = std::move(request);
}

void applyCodexEvent(const json::Value& payload, ExtractedSession& session) {
  const std::optional<std::string> type = textMember(&payload, "type");
  if (!type) return;
  if (*type == "user_message") {
    if (session.request) return;
    const std::optional<std::string> message = textMember(&payload, "message");
    if (!message || isContinuationOrFeedback(*message)) return;
    if (std::optional<std::string> request = compactText(*message, kRequestLimit)) {
      session.headline = compactText(*request, kHeadlineFromRequestLimit);
      session.request = std::move(request);
    }
  } else if (*type == "agent_message") {
    setResult(session, compactText(textMember(&payload, "message"), kResultLimit));
  } else if (*type == "task_complete") {
    setResult(session, compactText(textMember(&payload, "last_agent_message"), kResultLimit));
  } else if (*type == "patch_apply_end") {
    // Only an explicit false skips the patch; a record without the flag counts as applied.
    if (boolMember(&payload, "success") == false) return;
    const json::Value* changes = objectMember(&payload, "changes");
    if (changes == nullptr) return;
    // Paths are the change keys in object order, so {"/b":{},"/a":{}} adds /b before /a.
    for (const json::Member& change : changes->asObject()) addFile(session, change.first);
  }
}

}  // namespace

void LineSplitter::feed(std::string_view chunk, const OnLine& onLine) {
  // The pending bytes hold no line feed, so only the new chunk is searched.
  const std::size_t searchFrom = pending_.size();
  pending_.append(chunk);
  std::size_t start = 0;
  for (std::size_t lf = pending_.find('\n', searchFrom); lf != std::string::npos; lf = pending_.find('\n', start)) {
    // The view points into pending_ and is valid only during this call, since the next append may
    // move the buffer.
    onLine(std::string_view(pending_).substr(start, lf - start));
    start = lf + 1;
  }
  pending_.erase(0, start);
  // Checked only after a whole chunk is appended, so pending_ may reach guard plus one chunk; with
  // guard 8, feeding ab, a line feed, then cdefghijkl leaves 10 bytes, which are dropped, and the
  // bytes up to the next line feed arrive as a line of their own.
  if (pending_.size() > guard_) pending_.clear();
}

void LineSplitter::finish(const OnLine& onLine) {
  // An empty remainder sends nothing, so a file ending in a line feed gives no trailing empty
  // line.
  if (!pending_.empty()) onLine(pending_);
  pending_.clear();
}

bool readLines(const std::string& path, LineSplitter& splitter, const LineSplitter::OnLine& onLine,
               const std::function<void(std::string_view)>& onChunk) {
  // Non-blocking open, so a FIFO at the path cannot hold the agent; only a
  // regular file is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st{};
  // The check is made on the opened descriptor, so directories, devices and FIFOs are refused.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string chunk(kTranscriptChunkBytes, '\0');
  for (;;) {
    const ssize_t n = readRetry(fd.get(), chunk.data(), chunk.size());
    if (n <= 0) break;  // end of file, or a read error treated as one
    const std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
    if (onChunk) onChunk(bytes);
    splitter.feed(bytes, onLine);
  }
  splitter.finish(onLine);
  // True even when a read error cut the file short, since the loop treats such an error as end of
  // file.
  return true;
}

std::optional<std::string> messageContentText(const json::Value* message) {
  if (message == nullptr || message->kind() != json::Value::Kind::Object) return std::nullopt;
  const json::Value* content = member(*message, "content");
  if (content == nullptr) return std::nullopt;
  if (content->kind() == json::Value::Kind::String) return content->asString();
  std::optional<std::vector<const json::Value*>> elements = objectArrayMember(message, "content");
  if (!elements) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const json::Value* element : *elements) {
    if (textMember(element, "type") != "text") continue;
    std::optional<std::string> text = textMember(element, "text");
    if (!text) continue;
    if (!first) joined += ' ';
    joined += *text;
    first = false;
  }
  // An array without text parts gives an empty string, not nullopt; compactText then yields
  // nothing, so a tool-only assistant message keeps the earlier result.
  return joined;
}

std::vector<std::string> validationLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : splitLines(text)) {
    if (out.size() >= kMaxValidationLines) break;
    const std::string_view trimmed = trimWhitespace(line);
    const std::string lower = lowercased(trimmed);
    // Plain substring matching, so "latest" matches through "test".
    const bool mentions = std::any_of(kValidationWords.begin(), kValidationWords.end(),
                                      [&](std::string_view word) { return lower.find(word) != std::string::npos; });
    if (!mentions) continue;
    if (std::optional<std::string> kept = compactText(trimmed, kValidationLineLimit)) out.push_back(std::move(*kept));
  }
  return out;
}

void applyClaudeRecord(const json::Value& record, ExtractedSession& session) {
  // Taken from the first record that carries a cwd, of any type, even one skipped below.
  if (!session.cwd) session.cwd = compactText(textMember(&record, "cwd"), kCwdLimit);
  const std::optional<std::string> type = textMember(&record, "type");
  if (!type) return;
  if (*type == "ai-title") {
    if (std::optional<std::string> title = compactText(textMember(&record, "aiTitle"), kHeadlineLimit)) {
      session.headline = std::move(title);
    }
  } else if (*type == "assistant") {
    if (std::optional<std::string> text =
            compactText(messageContentText(objectMember(&record, "message")), kResultLimit)) {
      // Result and validation change together; since compaction folds line breaks into spaces, the
      // result is one line here and yields at most one validation line.
      session.validation = validationLines(*text);
      session.result = std::move(text);
    }
  } else if (*type == "user") {
    applyClaudeUser(record, session);
  }
}

void applyCodexRecord(const json::Value& record, ExtractedSession& session) {
  const json::Value* payload = objectMember(&record, "payload");
  const std::optional<std::string> type = textMember(&record, "type");
  if (payload == nullptr || !type) return;
  if (*type == "session_meta") {
    if (!session.cwd) session.cwd = compactText(textMember(payload, "cwd"), kCwdLimit);
  } else if (*type == "event_msg") {
    applyCodexEvent(*payload, session);
  }
}

void applyClaudeLine(std::string_view line, ExtractedSession& session) {
  if (std::optional<json::Value> record = parseObject(line)) applyClaudeRecord(*record, session);
}

void applyCodexLine(std::string_view line, ExtractedSession& session) {
  if (std::optional<json::Value> record = parseObject(line)) applyCodexRecord(*record, session);
}

void finishClaudeSession(ExtractedSession& session) {
  if (!session.headline) session.headline = compactText(session.request, kHeadlineFromRequestLimit);
}

void finishCodexSession(ExtractedSession& session) {
  // Computed once, from the result that survived the last record, rather than for every agent
  // message.
  if (session.result) session.validation = validationLines(*session.result);
}

ExtractedSession extractClaudeTranscript(const std::string& path) {
  ExtractedSession session;
  LineSplitter splitter(kTranscriptLineGuard);
  readLines(path, splitter, [&](std::string_view line) { applyClaudeLine(line, session); });
  finishClaudeSession(session);
  return session;
}

ExtractedSession extractCodexTranscript(const std::string& path) {
  ExtractedSession session;
  LineSplitter splitter(kTranscriptLineGuard);
  readLines(path, splitter, [&](std::string_view line) { applyCodexLine(line, session); });
  finishCodexSession(session);
  return session;
}

}  // namespace orvex::hook
