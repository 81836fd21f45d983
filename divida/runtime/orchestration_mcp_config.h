// The orchestration tool server configuration that an agent session may be
// offered: the server program, the daemon socket it talks to, the
// capability that authorises it and the owner's control-token file. Checked
// before a server entry naming it is written into a session request.
//
// Stateless functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/tokenizer.h"
#include "common/json/value_tokens.h"
#include "divida/base/error.h"

namespace orvex::divida {

// Bound of the command and socket paths.
inline constexpr std::size_t kMaxOrchestrationMcpPathBytes = 4096;
// The capability: 64 lowercase hex digits.
inline constexpr std::size_t kOrchestrationMcpCapabilityLength = 64;
// The only server program that may be named, as the command's last component.
inline constexpr std::string_view kOrchestrationMcpProgramName = "orvex-mcp";

struct OrchestrationMcpConfig {
  std::string command;
  std::string socketPath;
  std::string capability;
  std::string ownerControlTokenPath;
  bool operator==(const OrchestrationMcpConfig&) const = default;
};

// In order: command absolute, 1..4096 bytes, no control byte or DEL, and
// its last component (trailing "/" ignored) exactly "orvex-mcp"; socket
// path absolute, 1..4096 bytes, no control byte or DEL (each else
// InvalidOrchestrationMcpPath); capability 64 lowercase hex digits (else
// InvalidOrchestrationMcpCapability). The token path is not examined.
Result<void> validateOrchestrationMcpConfig(const OrchestrationMcpConfig& config);

// Member parser of `orchestration_mcp`: JSON null is none; otherwise an
// object whose members are exactly `command`, `socket_path`, `capability`
// and `owner_control_token_path`, each a required text. A non-object is
// UnexpectedToken, another member UnknownField, a repeated one
// DuplicateField, an absent one MissingField.
Result<std::optional<OrchestrationMcpConfig>> parseOrchestrationMcpParams(json::Tokenizer& tokens);

// The object reader, so a params record may hold a
// std::optional<OrchestrationMcpConfig> member (absent or null is none)
// under the same strict rules, read from text or from a parsed tree.
Result<void> readJson(json::Tokenizer& tokens, OrchestrationMcpConfig& out);
Result<void> readJson(json::ValueTokens& tokens, OrchestrationMcpConfig& out);

}  // namespace orvex::divida
