// What a gate's evidence is worth. A runnable gate (CHECK and EXPECT) is
// backed by automatic evidence that outside tooling writes after running the
// check, bound to the exact gate definition by a digest; a manual gate by a
// person's note. The plug-in never runs a check or verifies an output
// digest: it checks only that evidence has the right form and is bound to
// the current definition, so editing a gate makes its old evidence stale.
// Only the strict status tool can confirm a gate as met. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/progress/values.h"

namespace orvex::progress {

// The longest automatic evidence record accepted as current, in
// user-perceived characters, and the largest output it may report.
inline constexpr std::size_t kAutomaticEvidenceCharacterLimit = 900;
inline constexpr std::uint64_t kAutomaticEvidenceOutputLimit = 1'048'576;

// The exact bytes the definition digest is taken over: the compact JSON
// array ["stelko.gate-definition",1,CHECK,EXPECT,CWD or null], strings
// escaping only what JSON must ('/' and non-ASCII as they are). Nothing when
// CHECK or EXPECT is absent or empty, or a text is not valid UTF-8.
std::optional<std::string> gateDefinitionDigestInput(const std::optional<std::string>& check,
                                                     const std::optional<std::string>& expect,
                                                     const std::optional<std::string>& cwd);

// SHA-256 of that input as 64 lower-case hex digits.
std::optional<std::string> gateDefinitionDigest(const std::optional<std::string>& check,
                                                const std::optional<std::string>& expect,
                                                const std::optional<std::string>& cwd);

enum class EvidenceWord { Pending, AutomaticCurrent, AutomaticStale, Human };

EvidenceWord parseAutomaticEvidence(const std::optional<std::string>& check, const std::optional<std::string>& expect,
                                    const std::optional<std::string>& cwd,
                                    const std::optional<std::string>& evidence);

// The state the draft's evidence gives it, and nothing more: what the
// totals count for every gate, however few of them are shown.
GateState gateStateOf(const GateDraft& draft);

// The item shown for a draft: its state, a one-line reason and a short
// summary of the evidence's form.
GateItem classifiedGate(const GateDraft& draft);

// One item per draft, in the drafts' order.
std::vector<GateItem> classifyGateEvidence(const std::vector<GateDraft>& drafts);

}  // namespace orvex::progress
