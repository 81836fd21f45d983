// A readable diff rebuilt from the edits an agent recorded in its own
// transcript (Claude edit results, Codex patch events), for sessions where
// git gives no diff. A text for people, not a patch for git; held to the
// diff file's byte cap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace orvex::hook {

// A JSON integer as it is, a finite number inside the 64-bit range cut
// toward zero, anything else nothing.
std::optional<std::int64_t> jsonInteger(const json::Value* value);

// Collects the sections of one transcript; fed one line at a time.
class TranscriptDiffBuilder {
 public:
  explicit TranscriptDiffBuilder(std::string agentId) : agentId_(std::move(agentId)) {}
  void addLine(std::string_view line);
  // The joined sections, capped; nothing when no section was found.
  std::optional<std::string> finish() &&;

 private:
  void addSection(std::string_view path, std::string_view body);
  void addRecord(const json::Value& record);

  std::string agentId_;
  std::string joined_;
  bool any_ = false;
};

// Nothing when the agent is neither "claude" nor "codex", the transcript
// cannot be read or is not valid UTF-8, or it records no edit.
std::optional<std::string> transcriptDiffText(const std::string& agentId, const std::string& transcriptPath);

}  // namespace orvex::hook
