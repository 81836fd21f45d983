// What the hook takes from an agent's transcript (a JSONL file the agent
// writes; the hook only reads it): working directory, title, first real
// request, latest result, validation lines and touched files.
//
// The transcript is read from its first byte on every event, in chunks, one
// line at a time, so memory stays at one line (bounded) plus one chunk.
// Extraction never fails: what cannot be read is left out.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace orvex::hook {

struct ExtractedSession {
  std::optional<std::string> cwd;
  std::optional<std::string> headline;
  std::optional<std::string> request;
  std::optional<std::string> result;
  std::vector<std::string> validation;
  std::vector<std::string> files;

  bool operator==(const ExtractedSession&) const = default;
};

// A headline made from the first request is shorter than a summary's own.
inline constexpr std::size_t kHeadlineFromRequestLimit = 120;

// Bytes read from a transcript per read call.
inline constexpr std::size_t kTranscriptChunkBytes = 64 * 1024;
// A line longer than this (2 MiB) is dropped while it is read, which keeps
// memory bounded whatever the file holds.
inline constexpr std::size_t kTranscriptLineGuard = 2 * 1024 * 1024;

// Splits bytes at the line feed byte. Once no line feed is left and the
// pending bytes exceed the guard, they are dropped (what follows up to the
// next line feed then arrives as a line of its own).
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view)>;
  explicit LineSplitter(std::size_t guard) : guard_(guard) {}
  void feed(std::string_view chunk, const OnLine& onLine);
  void finish(const OnLine& onLine);  // the last line, when it has no line feed

 private:
  std::size_t guard_;
  std::string pending_;
};

// Reads a regular file in chunks into `splitter`; false when it cannot be
// opened or is not a regular file (a read error ends the file early).
// `onChunk`, when given, sees every chunk as read, before it is split.
bool readLines(const std::string& path, LineSplitter& splitter, const LineSplitter::OnLine& onLine,
               const std::function<void(std::string_view)>& onChunk = nullptr);

std::optional<std::string> messageContentText(const json::Value* message);
std::vector<std::string> validationLines(std::string_view text);

void applyClaudeRecord(const json::Value& record, ExtractedSession& session);
void applyCodexRecord(const json::Value& record, ExtractedSession& session);

// One transcript line as the reader hands it on: parsed, and applied when it
// is an object.
void applyClaudeLine(std::string_view line, ExtractedSession& session);
void applyCodexLine(std::string_view line, ExtractedSession& session);

// The final steps that follow the last record.
void finishClaudeSession(ExtractedSession& session);
void finishCodexSession(ExtractedSession& session);

ExtractedSession extractClaudeTranscript(const std::string& path);
ExtractedSession extractCodexTranscript(const std::string& path);

}  // namespace orvex::hook
