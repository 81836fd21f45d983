/*
 * Judges a gate's evidence by its form. gateStateOf picks a state from the abandoned flag, the
 * CHECK/EXPECT pair, the checked mark and parseAutomaticEvidence, and classifiedGate adds a reason
 * and an evidence summary. Evidence is current only when it starts with the v1 prefix holding the
 * SHA-256 of gateDefinitionDigestInput, followed by the fixed record fields. Automatic-looking
 * text that fails this is stale; any other text is a human note.
 */
#include "plugins/progress/gate_evidence.h"

#include "common/json/writer.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "plugins/kit/unicode_text.h"

namespace orvex::progress {

namespace {

// A bound v1 record starts with kBoundPrefixHead, then the 64-digit digest and a semicolon.
// kLegacyPrefix marks the form staleDetail calls legacy.
constexpr std::string_view kDigestDomain = "stelko.gate-definition";
constexpr std::string_view kEvidencePrefix = "automatic-evidence=";
constexpr std::string_view kVersionOnePrefix = "automatic-evidence=v1;";
constexpr std::string_view kBoundPrefixHead = "automatic-evidence=v1; definition-sha256=";
constexpr std::string_view kLegacyPrefix = "exit=0; shell=";
// Shown evidence is cut to this many scalars before its form is judged.
constexpr std::size_t kShownEvidenceScalars = 200;

// Only ASCII letters are folded, so Pending and PENDING match, but surrounding spaces do not.
bool isPendingWord(std::string_view text) {
  constexpr std::string_view kPending = "pending";
  if (text.size() != kPending.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPending[i]) return false;
  }
  return true;
}

// Absent, empty and pending all count as none, which leaves a checked runnable gate stale and a
// manual gate manual.
bool hasNoEvidence(const std::optional<std::string>& evidence) {
  return !evidence || evidence->empty() || isPendingWord(*evidence);
}

// Any character but a line terminator, as a regular expression's "." takes it.
bool isLineTerminator(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool consume(std::string_view& rest, std::string_view literal) {
  if (!rest.starts_with(literal)) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// Matches, at the start of `rest`,
//   " exit=0; EXPECT=matched; output-sha256=<64 a-f0-9>; output-bytes=<0 or
//   1 to 7 digits without a leading zero>; shell=<one character>"
// and yields the output byte count.
std::optional<std::uint64_t> matchRecordFields(std::string_view rest) {
  if (!consume(rest, " exit=0; EXPECT=matched; output-sha256=")) return std::nullopt;
  if (rest.size() < 64) return std::nullopt;
  for (char c : rest.substr(0, 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  rest.remove_prefix(64);
  if (!consume(rest, "; output-bytes=")) return std::nullopt;
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // Accepts 0, or 1 to 7 digits without a leading zero: 4096 passes, 012 and 12345678 fail. The
  // value stays under 10,000,000, so it cannot overflow.
  if (digits == 0 || digits > 7 || (digits > 1 && rest[0] == '0')) return std::nullopt;
  std::uint64_t bytes = 0;
  for (char c : rest.substr(0, digits)) bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
  rest.remove_prefix(digits);
  // At least one character that is not a line terminator must follow shell=; nothing after that
  // first scalar is examined.
  if (!consume(rest, "; shell=") || rest.empty()) return std::nullopt;
  std::size_t at = 0;
  if (isLineTerminator(plugins::nextScalar(rest, at))) return std::nullopt;
  return bytes;
}

// True when the prefix of limit grapheme clusters is shorter than the text, so the text has more
// user-perceived characters than limit.
bool longerThanCharacters(std::string_view text, std::size_t limit) {
  return plugins::graphemePrefixCount(text, limit).size() < text.size();
}

// The most specific reason wins, in this order: missing, legacy, another automatic version, a v1
// record bound to a different digest, and otherwise malformed.
std::string staleDetail(const GateDraft& draft) {
  const std::optional<std::string>& evidence = draft.evidence;
  if (hasNoEvidence(evidence)) return "Checked runnable gate has missing automatic evidence";
  if (evidence->starts_with(kLegacyPrefix)) return "Checked runnable gate has legacy automatic evidence";
  if (evidence->starts_with(kEvidencePrefix) && !evidence->starts_with(kVersionOnePrefix)) {
    return "Checked runnable gate has unsupported future/legacy evidence";
  }
  if (const auto digest = gateDefinitionDigest(draft.check, draft.expect, draft.cwd);
      digest && evidence->starts_with(kVersionOnePrefix) &&
      !evidence->starts_with(std::string(kBoundPrefixHead) + *digest + ";")) {
    return "Checked runnable gate evidence does not match its definition";
  }
  return "Checked runnable gate has malformed automatic evidence";
}

// Describes the evidence's form only; the state carries the verdict.
std::string evidenceSummary(const std::optional<std::string>& evidence) {
  // The cut to 200 scalars comes first, so labels are chosen from the shown text, and a long human
  // note is shown cut.
  std::string shown = plugins::displaySafePrefix(evidence.value_or(""), kShownEvidenceScalars);
  if (isPendingWord(shown)) return "Pending";
  if (shown.starts_with(kVersionOnePrefix)) return "Definition-bound automatic evidence";
  if (shown.starts_with(kEvidencePrefix) || shown.starts_with(kLegacyPrefix)) return "Stale automatic evidence";
  if (shown.empty()) return "No evidence recorded";
  return shown;
}

}  // namespace

std::optional<std::string> gateDefinitionDigestInput(const std::optional<std::string>& check,
                                                     const std::optional<std::string>& expect,
                                                     const std::optional<std::string>& cwd) {
  // No input means no digest, so such a gate's automatic evidence always falls back in
  // parseAutomaticEvidence.
  if (!check || check->empty() || !expect || expect->empty()) return std::nullopt;
  if (!isValidUtf8(*check) || !isValidUtf8(*expect) || (cwd && !isValidUtf8(*cwd))) return std::nullopt;
  std::string out = "[";
  json::appendQuoted(out, kDigestDomain);
  out += ",1,";
  json::appendQuoted(out, *check);
  out += ',';
  json::appendQuoted(out, *expect);
  out += ',';
  // An absent cwd writes null and an empty one "", so their digests differ. For example, CHECK
  // make, EXPECT ok and no cwd yield ["stelko.gate-definition",1,"make","ok",null].
  if (cwd) {
    json::appendQuoted(out, *cwd);
  } else {
    out += "null";
  }
  out += ']';
  return out;
}

std::optional<std::string> gateDefinitionDigest(const std::optional<std::string>& check,
                                                const std::optional<std::string>& expect,
                                                const std::optional<std::string>& cwd) {
  const std::optional<std::string> input = gateDefinitionDigestInput(check, expect, cwd);
  if (!input) return std::nullopt;
  return sha256Hex(*input);
}

EvidenceWord parseAutomaticEvidence(const std::optional<std::string>& check, const std::optional<std::string>& expect,
                                    const std::optional<std::string>& cwd,
                                    const std::optional<std::string>& evidence) {
  if (hasNoEvidence(evidence)) return EvidenceWord::Pending;
  const std::string& text = *evidence;
  // Automatic-looking text that fails any test below is stale; other text is a human note.
  const auto fallback = [&] {
    return text.starts_with(kEvidencePrefix) || text.starts_with(kLegacyPrefix) ? EvidenceWord::AutomaticStale
                                                                                 : EvidenceWord::Human;
  };
  const std::optional<std::string> digest = gateDefinitionDigest(check, expect, cwd);
  // Length is judged before the prefix, so a well-formed record of more than 900 characters is
  // still not current.
  if (!digest || longerThanCharacters(text, kAutomaticEvidenceCharacterLimit)) return fallback();
  const std::string prefix = std::string(kBoundPrefixHead) + *digest + ";";
  if (!text.starts_with(prefix)) return fallback();
  const std::optional<std::uint64_t> outputBytes = matchRecordFields(std::string_view(text).substr(prefix.size()));
  // For example, output-bytes=1048577 passes the 7-digit form but exceeds the limit.
  if (!outputBytes || *outputBytes > kAutomaticEvidenceOutputLimit) return fallback();
  return EvidenceWord::AutomaticCurrent;
}

GateState gateStateOf(const GateDraft& draft) {
  const bool hasCheck = draft.check.has_value();
  // Abandoned wins over every other field, even a CHECK without an EXPECT.
  if (draft.abandoned) return GateState::Abandoned;
  if (hasCheck != draft.expect.has_value()) return GateState::Invalid;
  // A manual gate is Checked only when it is marked and holds a human note; pending or
  // automatic-looking evidence leaves it Manual.
  if (!hasCheck) {
    const bool human = draft.checked && parseAutomaticEvidence(draft.check, draft.expect, draft.cwd, draft.evidence) ==
                                            EvidenceWord::Human;
    return human ? GateState::Checked : GateState::Manual;
  }
  // A checked runnable gate without current automatic evidence, pending included, is Stale.
  if (!draft.checked) return GateState::Unmet;
  if (parseAutomaticEvidence(draft.check, draft.expect, draft.cwd, draft.evidence) == EvidenceWord::AutomaticCurrent) {
    return GateState::Checked;
  }
  return GateState::Stale;
}

GateItem classifiedGate(const GateDraft& draft) {
  const GateState state = gateStateOf(draft);
  std::optional<std::string> detail;
  switch (state) {
    case GateState::Abandoned: detail = "Durable ledger handoff"; break;
    case GateState::Invalid: detail = "CHECK and EXPECT must be declared together"; break;
    case GateState::Checked:
      detail = draft.check ? "Definition-bound automatic evidence" : "Human evidence mark; strict status required";
      break;
    case GateState::Manual: detail = "Manual evidence is missing or unchecked"; break;
    case GateState::Unmet: detail = "Runnable gate is unchecked"; break;
    case GateState::Stale: detail = staleDetail(draft); break;
    case GateState::Met: break;  // only the strict status makes a gate met
  }
  return GateItem{draft.id,    draft.title, draft.ledger, draft.ledgerPath, state, draft.check, draft.expect,
                  evidenceSummary(draft.evidence), draft.cwd, std::move(detail)};
}

std::vector<GateItem> classifyGateEvidence(const std::vector<GateDraft>& drafts) {
  std::vector<GateItem> items;
  items.reserve(drafts.size());
  for (const GateDraft& draft : drafts) items.push_back(classifiedGate(draft));
  return items;
}

}  // namespace orvex::progress
