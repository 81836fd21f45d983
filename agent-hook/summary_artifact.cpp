/*
 * Builds, shrinks, checks, encodes and decodes session summary records. makeSessionSummary clips a
 * draft to the per-field limits, and fitSessionSummary then drops list items and halves long
 * texts, measuring each try with encodedSummarySize, which runs the full encoder. encodeSummary
 * writes the pretty, key-sorted JSON through PrettyObject and refuses invalid UTF-8 or a year
 * outside 0 to 9999. decodeSummary parses a file back, requiring the core members and refusing
 * wrong types or unknown names. validate checks schema, identities and size, in that order.
 * capturedAt moves between epoch seconds and its text form through civilFromDays and
 * daysFromCivil.
 */
#include "agent-hook/summary_artifact.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "agent-hook/json_members.h"
#include "agent-hook/text_limits.h"
#include "agent-hook/unicode_text.h"
#include "common/civil_calendar.h"
#include "common/json/writer.h"
#include "common/utf8.h"

namespace orvex::hook {
namespace {

// Halving stops at these lengths: below them a text is not worth cutting.
constexpr std::size_t kLongTextFloor = 256;
constexpr std::size_t kUnresolvedFloor = 128;
// A stored file is parsed from at most this many bytes (its reader's bound).
constexpr std::size_t kDecodeValueLimit = 1 << 20;

// Each name here is the one sourceFromName accepts back, so the two must stay in step. The return
// after the switch covers an enum value outside the three listed.
std::string_view sourceName(SummarySource source) {
  switch (source) {
    case SummarySource::Agent: return "agent";
    case SummarySource::FinalResponse: return "finalResponse";
    case SummarySource::Deterministic: return "deterministic";
  }
  return "deterministic";
}

// Inverts sourceName by trying each enum value in turn. An unknown name gives nothing, and
// decodeSummary then refuses the whole file.
std::optional<SummarySource> sourceFromName(std::string_view name) {
  for (SummarySource s : {SummarySource::Agent, SummarySource::FinalResponse, SummarySource::Deterministic}) {
    if (sourceName(s) == name) return s;
  }
  return std::nullopt;
}

// Any value other than Subagent is written as "fork".
std::string_view relationshipName(SessionRelationship r) {
  return r == SessionRelationship::Subagent ? "subagent" : "fork";
}

std::optional<SessionRelationship> relationshipFromName(std::string_view name) {
  if (name == "subagent") return SessionRelationship::Subagent;
  if (name == "fork") return SessionRelationship::Fork;
  return std::nullopt;
}

// Reads exactly `count` ASCII digits starting at `at`. A sign, a space or running past the end
// gives nothing. For example, digits("2025-03", 5, 2) is 3.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// Pads with leading zeros up to `width` and never cuts a longer number: 7 at width 2 gives "07".
// formatInternetTime passes only non-negative values here.
void appendPaddedNumber(std::string& out, std::int64_t value, int width) {
  std::string digitsText = std::to_string(value);
  if (static_cast<int>(digitsText.size()) < width) out.append(static_cast<std::size_t>(width) - digitsText.size(), '0');
  out += digitsText;
}

// Pretty form: one member per line, two spaces per level.
class PrettyObject {
 public:
  // The opening brace is written at once, and each member call appends to out_. close must
  // therefore come last, and only once.
  explicit PrettyObject(std::string& out) : out_(out) { out_ += "{"; }
  void text(std::string_view key, std::string_view value) {
    open(key);
    json::appendQuoted(out_, value);
  }
  void optionalText(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  void integer(std::string_view key, std::int64_t value) {
    open(key);
    json::appendInt(out_, value);
  }
  // An empty list stays on the key's line as []. Otherwise each item takes its own line indented
  // four spaces, and the bracket closes at two spaces, as the encoding test expects.
  void list(std::string_view key, const std::vector<std::string>& items) {
    open(key);
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      out_ += i == 0 ? "\n    " : ",\n    ";
      json::appendQuoted(out_, items[i]);
    }
    out_ += "\n  ]";
  }
  // An object with no members closes as "{}". Otherwise the brace goes on its own line.
  void close() { out_ += first_ ? "}" : "\n}"; }

 private:
  // first_ decides both the separator here and the form close uses. The first member gets only a
  // newline and indent, and each later one a comma first.
  void open(std::string_view key) {
    out_ += first_ ? "\n  " : ",\n  ";
    first_ = false;
    json::appendQuoted(out_, key);
    out_ += ": ";
  }
  std::string& out_;
  bool first_ = true;
};

// Every text, each list item included, must be valid UTF-8. When one is not, encodeSummary writes
// nothing, and encodedSummarySize then reports SIZE_MAX.
bool allTextsValid(const SessionSummaryArtifact& a) {
  const auto ok = [](const std::optional<std::string>& t) { return !t || isValidUtf8(*t); };
  const auto allOk = [](const std::vector<std::string>& v) {
    return std::all_of(v.begin(), v.end(), [](const std::string& t) { return isValidUtf8(t); });
  };
  return isValidUtf8(a.agentId) && isValidUtf8(a.sessionId) && ok(a.cwd) && ok(a.transcriptPath) &&
         ok(a.headline) && ok(a.request) && ok(a.result) && ok(a.unresolved) && ok(a.parentSessionKey) &&
         allOk(a.validation) && allOk(a.filesTouched);
}

// Decodes an optional text member: absent or null is nothing; another type
// makes the file unreadable.
bool optionalText(const json::Value& object, std::string_view key, std::optional<std::string>& into) {
  const json::Value* v = member(object, key);
  // Null counts as absent, so `into` keeps what it held before.
  if (v == nullptr || v->isNull()) return true;
  if (v->kind() != json::Value::Kind::String) return false;
  into = v->asString();
  return true;
}

// The number's own text must be an integer in its entirety. from_chars stops at "1.0"'s dot or at
// an exponent, so those fail, and a value beyond int64 fails with an out-of-range error.
std::optional<std::int64_t> integerValue(const json::Value* v) {
  if (v == nullptr || v->kind() != json::Value::Kind::Number) return std::nullopt;
  const std::string& text = v->numberText();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `text` cut to `limit` characters with clipText when it is longer than
// `floor`: to half its length, but to `floor` below twice the floor.
bool halve(std::optional<std::string>& text, std::size_t floor) {
  if (!text) return false;
  const std::size_t count = characterCount(*text);
  // With floor 256, the counts run 3600 to 1800, 900, 450, then 256 (450 is below 512), then
  // false. That false is what moves fitSessionSummary on to the next text.
  if (count <= floor) return false;
  text = clipText(text, count < 2 * floor ? floor : count / 2);
  return true;
}

}  // namespace

// The empty text covers an enum value outside the three listed.
std::string_view describe(SummaryValidationError error) {
  switch (error) {
    case SummaryValidationError::UnsupportedSchema: return "Unsupported session summary schema.";
    case SummaryValidationError::InvalidIdentity: return "Invalid agent or session identity.";
    case SummaryValidationError::Oversized: return "Session summary exceeds the 8 KiB limit.";
  }
  return "";
}

// Every code point is checked, and the length only afterwards. A 201-character name of allowed
// characters fails on the count, not the characters.
bool isValidIdentity(std::string_view text) {
  if (text.empty()) return false;
  bool ok = true;
  forEachCodePoint(text, [&](char32_t c, std::size_t, std::size_t) {
    if (!(isAlphanumeric(c) || c == '.' || c == '_' || c == '-')) ok = false;
  });
  return ok && characterCount(text) <= kMaxIdentityCharacters;
}

bool allValidIdentities(const std::vector<std::string>& texts) {
  return std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return isValidIdentity(t); });
}

// For "::claude:abc-1", start is 2, the colon is 8, and the pieces are "claude" and "abc-1".
// "claude:" fails because nothing follows the colon. "claude:a:b" fails because ":" is not allowed
// in "a:b". A key made only of colons fails at once.
bool isValidParentSessionKey(std::string_view text) {
  const std::size_t start = text.find_first_not_of(':');
  if (start == std::string_view::npos) return false;
  const std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return false;
  return isValidIdentity(text.substr(start, colon - start)) && isValidIdentity(text.substr(colon + 1));
}

// The identity is checked on the unclipped text, so an overlong id fails rather than being cut. An
// invalid parent key is dropped instead of failing the record, and schemaVersion is forced to 1
// whatever the draft held.
std::expected<SessionSummaryArtifact, SummaryValidationError> makeSessionSummary(SessionSummaryArtifact draft) {
  if (!isValidIdentity(draft.agentId) || !isValidIdentity(draft.sessionId)) {
    return std::unexpected(SummaryValidationError::InvalidIdentity);
  }
  SessionSummaryArtifact a = std::move(draft);
  a.schemaVersion = kSummarySchemaVersion;
  a.cwd = clipText(a.cwd, kCwdLimit);
  a.transcriptPath = clipText(a.transcriptPath, kTranscriptPathLimit);
  a.headline = clipText(a.headline, kHeadlineLimit);
  a.request = clipText(a.request, kRequestLimit);
  a.result = clipText(a.result, kResultLimit);
  a.unresolved = clipText(a.unresolved, kUnresolvedLimit);
  a.validation = clipList(a.validation, kMaxValidationLines, kValidationLineLimit);
  a.filesTouched = clipList(a.filesTouched, kMaxFilesTouched, kMaxFilePathCharacters);
  if (a.parentSessionKey && !isValidParentSessionKey(*a.parentSessionKey)) a.parentSessionKey.reset();
  return a;
}

// Each turn re-encodes the whole record and either returns or removes one list item or halves one
// text, so the loop ends. The short-circuit halves result down to its floor first, then request,
// then unresolved. headline, cwd and transcriptPath are never shrunk. A record that cannot be
// encoded measures as SIZE_MAX, so it sheds every list item and halves its texts to their floors
// before returning Oversized.
std::expected<SessionSummaryArtifact, SummaryValidationError> fitSessionSummary(SessionSummaryArtifact a) {
  for (;;) {
    if (encodedSummarySize(a) <= kMaxSummaryBytes) return a;
    if (!a.filesTouched.empty()) {
      a.filesTouched.pop_back();
    } else if (!a.validation.empty()) {
      a.validation.pop_back();
    } else if (!halve(a.result, kLongTextFloor) && !halve(a.request, kLongTextFloor) &&
               !halve(a.unresolved, kUnresolvedFloor)) {
      return std::unexpected(SummaryValidationError::Oversized);
    }
  }
}

std::optional<std::string> encodeSummary(const SessionSummaryArtifact& a) {
  // Both checks come before any output, so nothing partial is returned.
  if (!allTextsValid(a)) return std::nullopt;
  std::optional<std::string> captured = formatInternetTime(a.capturedAt);
  if (!captured) return std::nullopt;
  std::string out;
  PrettyObject o(out);
  // Members in sorted key order.
  o.text("agentId", a.agentId);
  o.text("capturedAt", *captured);
  o.optionalText("cwd", a.cwd);
  o.list("filesTouched", a.filesTouched);
  o.optionalText("headline", a.headline);
  o.optionalText("parentSessionKey", a.parentSessionKey);
  // The key is written only when a relationship is set.
  if (a.relationship) o.text("relationship", relationshipName(*a.relationship));
  o.optionalText("request", a.request);
  o.optionalText("result", a.result);
  o.integer("schemaVersion", a.schemaVersion);
  o.text("sessionId", a.sessionId);
  o.text("source", sourceName(a.source));
  o.optionalText("transcriptPath", a.transcriptPath);
  o.optionalText("unresolved", a.unresolved);
  o.list("validation", a.validation);
  o.close();
  return out;
}

// The full encoding is built just to measure it. SIZE_MAX on failure makes every size check fail.
std::size_t encodedSummarySize(const SessionSummaryArtifact& artifact) {
  std::optional<std::string> bytes = encodeSummary(artifact);
  return bytes ? bytes->size() : std::numeric_limits<std::size_t>::max();
}

std::expected<void, SummaryValidationError> validate(const SessionSummaryArtifact& a,
                                                     std::optional<std::size_t> encodedSize) {
  // The order matters: schema, then identities, then size, and the tests expect exactly this
  // order. A caller that already encoded the record passes its size, so it is not encoded a second
  // time. The per-field limits are not checked here.
  if (a.schemaVersion != kSummarySchemaVersion) return std::unexpected(SummaryValidationError::UnsupportedSchema);
  if (!isValidIdentity(a.agentId) || !isValidIdentity(a.sessionId)) {
    return std::unexpected(SummaryValidationError::InvalidIdentity);
  }
  const std::size_t size = encodedSize ? *encodedSize : encodedSummarySize(a);
  if (size > kMaxSummaryBytes) return std::unexpected(SummaryValidationError::Oversized);
  return {};
}

std::optional<SessionSummaryArtifact> decodeSummary(std::string_view bytes) {
  json::ParseOptions options;
  // The parser's bound sits far above 8,192 bytes, so an oversized but well-formed summary still
  // decodes.
  options.valueLimit = kDecodeValueLimit;
  std::expected<json::Value, json::JsonError> parsed = json::parse(bytes, options);
  if (!parsed || parsed->kind() != json::Value::Kind::Object) return std::nullopt;
  const json::Value& o = *parsed;
  SessionSummaryArtifact a;
  // All required members are read first and checked together; any missing one makes the file
  // unreadable. schemaVersion is not compared with 1 here, and neither identity nor field limits
  // are checked, so a decoded record may break makeSessionSummary's rules.
  std::optional<std::int64_t> version = integerValue(member(o, "schemaVersion"));
  std::optional<std::string> agentId = textMember(&o, "agentId");
  std::optional<std::string> sessionId = textMember(&o, "sessionId");
  std::optional<std::string> captured = textMember(&o, "capturedAt");
  std::optional<std::string> source = textMember(&o, "source");
  std::optional<std::vector<std::string>> validation = textArrayMember(&o, "validation");
  std::optional<std::vector<std::string>> files = textArrayMember(&o, "filesTouched");
  if (!version || !agentId || !sessionId || !captured || !source || !validation || !files) return std::nullopt;
  std::optional<std::int64_t> capturedAt = parseInternetTime(*captured);
  std::optional<SummarySource> sourceValue = sourceFromName(*source);
  if (!capturedAt || !sourceValue) return std::nullopt;
  a.schemaVersion = *version;
  a.agentId = std::move(*agentId);
  a.sessionId = std::move(*sessionId);
  a.capturedAt = *capturedAt;
  a.source = *sourceValue;
  a.validation = std::move(*validation);
  a.filesTouched = std::move(*files);
  if (!optionalText(o, "cwd", a.cwd) || !optionalText(o, "transcriptPath", a.transcriptPath) ||
      !optionalText(o, "headline", a.headline) || !optionalText(o, "request", a.request) ||
      !optionalText(o, "result", a.result) || !optionalText(o, "unresolved", a.unresolved) ||
      !optionalText(o, "parentSessionKey", a.parentSessionKey)) {
    return std::nullopt;
  }
  // The relationship is read into a text first because the field itself holds an enum. Absent or
  // null leaves it unset, while an unknown name refuses the file.
  std::optional<std::string> relationship;
  if (!optionalText(o, "relationship", relationship)) return std::nullopt;
  if (relationship) {
    a.relationship = relationshipFromName(*relationship);
    if (!a.relationship) return std::nullopt;
  }
  return a;
}

std::optional<std::string> formatInternetTime(std::int64_t seconds) {
  constexpr std::int64_t kSecondsPerDay = 86'400;
  // Division truncates toward zero, so negative times are corrected below. For -1, days is 0 and
  // rest -1, which becomes rest 86399 and days -1: 23:59:59 on the day before the epoch.
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const auto [year, month, day] = civilFromDays(days);
  // Only four-digit years are written; anything else refuses the whole encoding.
  if (year < 0 || year > 9999) return std::nullopt;
  std::string out;
  appendPaddedNumber(out, year, 4);
  out += '-';
  appendPaddedNumber(out, month, 2);
  out += '-';
  appendPaddedNumber(out, day, 2);
  out += 'T';
  appendPaddedNumber(out, rest / 3600, 2);
  out += ':';
  appendPaddedNumber(out, rest / 60 % 60, 2);
  out += ':';
  appendPaddedNumber(out, rest % 60, 2);
  out += 'Z';
  return out;
}

std::optional<std::int64_t> parseInternetTime(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS then Z or +HH:MM / -HH:MM.
  constexpr std::size_t kDateTimeLength = 19;
  // Fixed positions, plus at least one zone character after the 19-character date and time.
  if (t.size() < kDateTimeLength + 1 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(t, 0, 4);
  const auto month = digits(t, 5, 2);
  const auto day = digits(t, 8, 2);
  const auto hour = digits(t, 11, 2);
  const auto minute = digits(t, 14, 2);
  const auto second = digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // daysInMonth refuses dates such as 2025-02-30. A leap second of 60 is refused too.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  std::int64_t offset = 0;
  const std::string_view zone = t.substr(kDateTimeLength);
  // The zone is everything after the seconds. A fraction such as ".5Z" is neither "Z" nor a
  // six-character offset, so it is refused.
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const auto oh = digits(zone, 1, 2);
    const auto om = digits(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (zone[0] == '+' ? 1 : -1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  }
  // The offset is subtracted to reach UTC. For "2025-03-07T15:05:09+01:00", the offset is +3600,
  // so the result is the 14:05:09Z instant.
  return daysFromCivil(*year, *month, *day) * 86'400 + *hour * 3600 + *minute * 60 + *second - offset;
}

}  // namespace orvex::hook
