/*
 * Rebuilds a text diff of the file edits an agent recorded in its JSON-lines transcript.
 * transcriptDiffText reads the file through a LineSplitter, handing each line to
 * TranscriptDiffBuilder and each raw chunk to Utf8Stream. Invalid UTF-8 anywhere, even in lines
 * too long to be kept, rejects the whole result. The builder parses each line as a JSON object and
 * maps edit records, by the agent's transcript format, to sections of a path, a blank line and a
 * body, joined by kSectionSeparator. It stops growing once past kDiffDataLimit, and finish() hands
 * the text to truncateDiffData.
 */
#include "agent-hook/transcript_diff.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "agent-hook/diff_limits.h"
#include "agent-hook/extraction.h"
#include "agent-hook/json_members.h"
#include "agent-hook/unicode_text.h"
#include "common/utf8.h"

namespace orvex::hook {
namespace {

constexpr std::string_view kSectionSeparator = "\n\n========================================\n\n";
// A record longer than this (16 MiB) is left out of the rebuilt diff; it
// bounds memory while the file is read line by line.
constexpr std::size_t kDiffLineGuard = 16 * 1024 * 1024;

// Only ASCII letters change; other bytes, including multi-byte UTF-8, pass through. A change type
// "add" gives the heading "ADD".
std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Validates UTF-8 across chunk boundaries: the bytes of a sequence cut by a
// chunk end wait for the next chunk.
class Utf8Stream {
 public:
  // The last up to three bytes are checked for a lead byte whose sequence runs past the chunk end.
  // If a chunk ends in E2 82, the lead E2 needs 3 bytes but only 2 are present, so both wait in
  // carry_ for the next chunk. After the first failure, later chunks are ignored.
  void feed(std::string_view chunk) {
    if (!ok_) return;
    carry_.append(chunk);
    std::size_t complete = carry_.size();
    // Back up over a final sequence that may still be incomplete.
    for (std::size_t back = 1; back <= 3 && back <= carry_.size(); ++back) {
      const auto b = static_cast<unsigned char>(carry_[carry_.size() - back]);
      if ((b & 0xC0) == 0x80) continue;
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (need > back) complete = carry_.size() - back;
      break;
    }
    ok_ = isValidUtf8(std::string_view(carry_).substr(0, complete));
    carry_.erase(0, complete);
  }
  // Leftover carry means the input ended inside a sequence, which also counts as invalid.
  bool finish() { return ok_ && carry_.empty(); }

 private:
  std::string carry_;
  bool ok_ = true;
};

}  // namespace

// Plain integer text goes through from_chars. Text with a fraction or exponent, or out of range
// for from_chars, goes through strtod and is truncated towards zero. So "1.9e1" gives 19 and
// "-2.5" gives -2, while "9223372036854775808" reaches 2^63 and yields nothing.
std::optional<std::int64_t> jsonInteger(const json::Value* value) {
  if (value == nullptr || value->kind() != json::Value::Kind::Number) return std::nullopt;
  const std::string& text = value->numberText();
  if (text.find_first_of(".eE") == std::string::npos) {
    std::int64_t parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec == std::errc() && end == text.data() + text.size()) return parsed;
  }
  const double d = std::strtod(text.c_str(), nullptr);
  // 2^63 itself is out of range; every double below it converts exactly.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!std::isfinite(d) || d >= kTwoTo63 || d < -kTwoTo63) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(d));
}

void TranscriptDiffBuilder::addSection(std::string_view path, std::string_view body) {
  // Past the cap the rest cannot show; keeping one byte more than the cap
  // is enough for the cut to happen.
  if (joined_.size() > kDiffDataLimit) return;
  // any_ marks that a section exists, so the separator goes only between sections, and finish()
  // can tell "no edits" from an empty body.
  if (any_) joined_ += kSectionSeparator;
  any_ = true;
  joined_ += path;
  joined_ += "\n\n";
  joined_ += body;
}

// Only one format applies per builder, chosen by the agent id string it was built with.
void TranscriptDiffBuilder::addRecord(const json::Value& record) {
  if (agentId_ == "claude") {
    if (textMember(&record, "type") != "user") return;
    const json::Value* result = objectMember(&record, "toolUseResult");
    const std::optional<std::string> path = textMember(result, "filePath");
    if (!path) return;
    // When the record has a structuredPatch array, each hunk with a lines array becomes an "@@
    // -old +new @@" header followed by its lines, and missing starts print as 0. With such an
    // array present, the create form below is never tried, even if no hunk had lines.
    if (std::optional<std::vector<const json::Value*>> hunks = objectArrayMember(result, "structuredPatch")) {
      std::string body;
      bool anyHunk = false;
      for (const json::Value* hunk : *hunks) {
        std::optional<std::vector<std::string>> lines = textArrayMember(hunk, "lines");
        if (!lines) continue;
        if (anyHunk) body += '\n';
        anyHunk = true;
        body += "@@ -" + std::to_string(jsonInteger(member(hunk, "oldStart")).value_or(0)) + " +" +
                std::to_string(jsonInteger(member(hunk, "newStart")).value_or(0)) + " @@\n";
        for (std::size_t i = 0; i < lines->size(); ++i) {
          if (i > 0) body += '\n';
          body += (*lines)[i];
        }
      }
      if (anyHunk) addSection(*path, body);
      return;
    }
    const std::optional<std::string> content = textMember(result, "content");
    if (textMember(result, "type") == "create" && content) addSection(*path, "CREATE\n\n" + *content);
  } else if (agentId_ == "codex") {
    if (textMember(&record, "type") != "event_msg") return;
    const json::Value* payload = objectMember(&record, "payload");
    if (textMember(payload, "type") != "patch_apply_end") return;
    const json::Value* changes = objectMember(payload, "changes");
    if (changes == nullptr) return;
    std::vector<std::string> names;
    for (const json::Member& m : changes->asObject()) names.push_back(m.first);
    // Sorting gives a stable section order whatever the object's member order. unique then keeps a
    // repeated change name once, so it yields one section.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
      const json::Value* change = objectMember(changes, name);
      if (change == nullptr) continue;
      // A unified diff is used as it stands. Otherwise the full content gets a heading from the
      // change type, or "CHANGE" when there is none.
      if (std::optional<std::string> diff = textMember(change, "unified_diff")) {
        addSection(name, *diff);
      } else if (std::optional<std::string> content = textMember(change, "content")) {
        const std::string heading = upperAscii(textMember(change, "type").value_or("CHANGE"));
        addSection(name, heading + "\n\n" + *content);
      }
    }
  }
}

void TranscriptDiffBuilder::addLine(std::string_view line) {
  if (joined_.size() > kDiffDataLimit) return;
  // splitLines may split one reader line again on other break characters. Each piece that is not a
  // JSON object is skipped.
  for (std::string_view piece : splitLines(line)) {
    if (std::optional<json::Value> record = parseObject(piece)) addRecord(*record);
  }
}

std::optional<std::string> TranscriptDiffBuilder::finish() && {
  if (!any_) return std::nullopt;
  return truncateDiffData(std::move(joined_));
}

std::optional<std::string> transcriptDiffText(const std::string& agentId, const std::string& transcriptPath) {
  // Only the two agent ids handled in addRecord have a known transcript format; any other gives no
  // diff without opening the file.
  if (agentId != "claude" && agentId != "codex") return std::nullopt;
  TranscriptDiffBuilder builder(agentId);
  Utf8Stream utf8;
  // Lines longer than kDiffLineGuard are not passed on, yet their bytes still reach the UTF-8
  // check through the chunk callback.
  LineSplitter splitter(kDiffLineGuard);
  // The UTF-8 check sees every raw chunk, so it covers dropped lines too.
  const bool opened = readLines(
      transcriptPath, splitter, [&](std::string_view line) { builder.addLine(line); },
      [&](std::string_view chunk) { utf8.feed(chunk); });
  // A file that cannot be opened, or that is not valid UTF-8, gives no diff at all rather than a
  // partial one.
  if (!opened || !utf8.finish()) return std::nullopt;
  return std::move(builder).finish();
}

}  // namespace orvex::hook
