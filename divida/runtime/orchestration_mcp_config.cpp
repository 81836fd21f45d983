/*
 * Checks and reads the orchestration tool server settings. Validation and parsing are separate
 * steps: parsing only checks the JSON shape and that each member is text, and never looks at the
 * values. validateOrchestrationMcpConfig returns the first failure in a fixed order: command path,
 * then the command's last component, then socket path, then capability.
 * parseOrchestrationMcpParams peeks at the next token and treats null as none. Anything else goes
 * through readJson, whose two overloads share one template that fills the four string fields from
 * four exact keys.
 */
#include "divida/runtime/orchestration_mcp_config.h"

#include <array>
#include <utility>

#include "common/text_checks.h"
#include "divida/runtime/strict_text_members.h"

namespace orvex::divida {

namespace {

bool isAbsolutePlainPath(std::string_view path) {
  // The length bound counts bytes. "/" alone passes this line; a 4097-byte path or one not
  // starting with '/' fails.
  if (path.empty() || path.size() > kMaxOrchestrationMcpPathBytes || path.front() != '/') return false;
  for (unsigned char c : path) {
    // Only bytes 0x00..0x1F and DEL are refused. Bytes from 0x80 up pass, so multi-byte UTF-8 is
    // accepted.
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Trailing slashes are dropped before the last '/' is found. For example, "/opt/orvex-mcp///"
// becomes "/opt/orvex-mcp", which gives "orvex-mcp". Text with no '/' comes back whole.
std::string_view lastComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<void> validateOrchestrationMcpConfig(const OrchestrationMcpConfig& config) {
  if (!isAbsolutePlainPath(config.command)) return fail(Error::InvalidOrchestrationMcpPath);
  // A command of "/" characters only has an empty last component.
  if (lastComponent(config.command) != kOrchestrationMcpProgramName) return fail(Error::InvalidOrchestrationMcpPath);
  if (!isAbsolutePlainPath(config.socketPath)) return fail(Error::InvalidOrchestrationMcpPath);
  // The length is tested first, so a 63- or 65-character value fails before any digit is looked
  // at.
  if (config.capability.size() != kOrchestrationMcpCapabilityLength || !isLowercaseHex(config.capability)) {
    return fail(Error::InvalidOrchestrationMcpCapability);
  }
  return {};
}

namespace {

template <json::TokenSource S>
Result<void> readMcpConfig(S& tokens, OrchestrationMcpConfig& out) {
  // Keys and destinations line up by position: kKeys[i] belongs with outs[i]. Reordering one array
  // without the other would store values in the wrong fields.
  static constexpr std::array<std::string_view, 4> kKeys{"command", "socket_path", "capability",
                                                         "owner_control_token_path"};
  std::string* const outs[] = {&out.command, &out.socketPath, &out.capability, &out.ownerControlTokenPath};
  return readExactTextMembers(tokens, kKeys, outs);
}

}  // namespace

Result<void> readJson(json::Tokenizer& tokens, OrchestrationMcpConfig& out) { return readMcpConfig(tokens, out); }
Result<void> readJson(json::ValueTokens& tokens, OrchestrationMcpConfig& out) { return readMcpConfig(tokens, out); }

Result<std::optional<OrchestrationMcpConfig>> parseOrchestrationMcpParams(json::Tokenizer& tokens) {
  // Peek does not consume, so on a non-null value readJson still sees the opening token.
  auto token = tokens.peek();
  if (!token) return fail(fromJsonError(token.error()));
  if (token->kind == json::TokenKind::Null) {
    (void)tokens.next();
    return std::optional<OrchestrationMcpConfig>{};
  }
  OrchestrationMcpConfig config;
  if (auto r = readJson(tokens, config); !r) return fail(r.error());
  return std::optional<OrchestrationMcpConfig>{std::move(config)};
}

}  // namespace orvex::divida
