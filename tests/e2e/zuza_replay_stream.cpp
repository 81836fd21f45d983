/*
 * Splits terminal output into live bytes and replays framed by start and end markers, and builds
 * those markers. findMarker finds one complete marker, and parseReplayStream walks the output left
 * to right, alternating live and replay segments. ReplayWatch answers the same question as the
 * parser's first replay, but incrementally, with each of its searches starting where the previous
 * one matched.
 */
#include "tests/e2e/zuza_replay_stream.h"

namespace orvex::e2e {
namespace {

constexpr std::string_view kStartPrefix = "\x1b]7727;action=pty-replay-start;value=";
constexpr std::string_view kEndPrefix = "\x18\x1b]7727;action=pty-replay-end;value=";
constexpr std::string_view kTerminator = "\x1b\\";

// Finds a whole marker with `prefix` at or after `from`: its position, its
// end, and its value. npos when none is complete.
struct Marker {
  std::size_t at = std::string_view::npos;
  std::size_t end = 0;
  std::string value;
};

// A prefix whose terminator has not arrived yet yields at == npos, exactly like no prefix at all.
// A half-received marker at the end of growing output is therefore not yet a marker.
Marker findMarker(std::string_view text, std::string_view prefix, std::size_t from) {
  Marker m;
  const std::size_t at = text.find(prefix, from);
  if (at == std::string_view::npos) return m;
  const std::size_t valueAt = at + prefix.size();
  const std::size_t stop = text.find(kTerminator, valueAt);
  if (stop == std::string_view::npos) return m;
  m.at = at;
  m.end = stop + kTerminator.size();
  m.value = std::string(text.substr(valueAt, stop - valueAt));
  return m;
}

}  // namespace

std::string ParsedStream::withoutMarkers() const {
  std::string out;
  for (const StreamSegment& s : segments) out += s.bytes;
  return out;
}

std::vector<const StreamSegment*> ParsedStream::replays() const {
  std::vector<const StreamSegment*> out;
  for (const StreamSegment& s : segments) {
    if (s.kind == StreamSegment::Kind::Replay) out.push_back(&s);
  }
  return out;
}

std::string ParsedStream::live() const {
  std::string out;
  for (const StreamSegment& s : segments) {
    if (s.kind == StreamSegment::Kind::Live) out += s.bytes;
  }
  return out;
}

// An end marker with no start before it stays inside the live bytes. A start with no end makes the
// rest of the output an incomplete replay. The two values are stored separately and never compared
// here.
ParsedStream parseReplayStream(std::string_view output) {
  ParsedStream parsed;
  std::size_t pos = 0;
  while (pos < output.size()) {
    const Marker start = findMarker(output, kStartPrefix, pos);
    if (start.at == std::string_view::npos) {
      parsed.segments.push_back({StreamSegment::Kind::Live, std::string(output.substr(pos)), "", true, ""});
      break;
    }
    // Live bytes before a start marker get their own segment only when non-empty, so back-to-back
    // replays produce no empty live segments.
    if (start.at > pos) {
      parsed.segments.push_back(
          {StreamSegment::Kind::Live, std::string(output.substr(pos, start.at - pos)), "", true, ""});
    }
    const Marker end = findMarker(output, kEndPrefix, start.end);
    if (end.at == std::string_view::npos) {
      parsed.segments.push_back(
          {StreamSegment::Kind::Replay, std::string(output.substr(start.end)), start.value, false, ""});
      break;
    }
    parsed.segments.push_back({StreamSegment::Kind::Replay,
                               std::string(output.substr(start.end, end.at - start.end)), start.value, true,
                               end.value});
    pos = end.end;
  }
  return parsed;
}

ReplayWatch::ReplayWatch(std::size_t from) : start_(kStartPrefix, from) {}

// Each stage's search begins where the previous match ended, just as the parser looks for the
// terminator after the prefix and for the end marker after the whole start marker. For example, a
// start prefix found at 5 starts the terminator search at 5 plus the prefix size. A stage that
// matched is never searched again.
bool ReplayWatch::complete(std::string_view output) {
  if (!startClose_) {
    const auto at = start_.in(output);
    if (!at) return false;
    startClose_.emplace(kTerminator, *at + kStartPrefix.size());
  }
  if (!end_) {
    const auto stop = startClose_->in(output);
    if (!stop) return false;
    end_.emplace(kEndPrefix, *stop + kTerminator.size());
  }
  if (!endClose_) {
    const auto at = end_->in(output);
    if (!at) return false;
    endClose_.emplace(kTerminator, *at + kEndPrefix.size());
  }
  return endClose_->in(output).has_value();
}

std::string replayStartMarker(std::string_view value) {
  return std::string(kStartPrefix) + std::string(value) + std::string(kTerminator);
}

std::string replayEndMarker(std::string_view value) {
  return std::string(kEndPrefix) + std::string(value) + std::string(kTerminator);
}

}  // namespace orvex::e2e
