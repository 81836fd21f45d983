// CapabilitySnapshot: what an agent offered when the daemon initialised it
// (protocol version, session operations, structured message kinds, how its
// terminal is held, its credential scope) and which orchestration manifest
// its sessions were offered. Stored inside every runtime session of that
// agent and carried between daemons in remote execution.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/records/fields.h"

namespace orvex::divida {

// Declaration order is stored: a reader accepts a member's index in place of
// its word.

// How a session's terminal is held; a snapshot's mode must match that of
// the session it is stored in.
enum class TerminalMode : std::uint8_t { ZuzaOwned, AgentReported, Opaque };

enum class CredentialScope : std::uint8_t { Process, Session, Unknown };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::TerminalMode> {
  static constexpr std::array<std::string_view, 3> names{"zuza_owned", "agent_reported", "opaque"};
};

template <>
struct EnumNames<divida::CredentialScope> {
  static constexpr std::array<std::string_view, 3> names{"process", "session", "unknown"};
};

}  // namespace orvex::records

namespace orvex::divida {

// The only snapshot form there is; also what a reader gives an old snapshot
// stored without the key.
inline constexpr std::uint32_t kCapabilitySnapshotSchemaVersion = 1;

// Names one orchestration manifest by its version and digest.
struct ManifestRef {
  std::uint32_t manifestVersion = 0;
  std::string manifestDigest;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{
        required("manifest_version", &ManifestRef::manifestVersion),
        required("manifest_digest", &ManifestRef::manifestDigest),
    };
  }
  bool operator==(const ManifestRef&) const = default;
};

// operator== compares every field, the manifest included. Deciding whether
// a stored runtime session may be replaced needs a looser comparison that
// leaves the manifest out (a new manifest is not a different agent); that
// one belongs with the session update rules, not here.
struct CapabilitySnapshot {
  std::uint32_t schemaVersion = kCapabilitySnapshotSchemaVersion;
  std::string executableVersion;
  std::uint8_t protocolVersion = 0;
  bool sessions = false;
  bool supportsResume = false;
  bool supportsClose = false;
  bool structuredMessages = false;
  bool plans = false;
  bool tools = false;
  bool permissions = false;
  bool usage = false;
  bool cancellation = false;
  TerminalMode terminalMode = TerminalMode::ZuzaOwned;
  CredentialScope credentialScope = CredentialScope::Process;
  bool multiplexing = false;
  bool kiroExtensions = false;
  std::optional<ManifestRef> orchestrationManifest;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using C = CapabilitySnapshot;
    return records::FieldTable{
        defaulted("schema_version", &C::schemaVersion),
        required("executable_version", &C::executableVersion),
        required("protocol_version", &C::protocolVersion),
        required("sessions", &C::sessions),
        required("supports_resume", &C::supportsResume),
        required("supports_close", &C::supportsClose),
        required("structured_messages", &C::structuredMessages),
        required("plans", &C::plans),
        required("tools", &C::tools),
        required("permissions", &C::permissions),
        required("usage", &C::usage),
        required("cancellation", &C::cancellation),
        required("terminal_mode", &C::terminalMode),
        required("credential_scope", &C::credentialScope),
        required("multiplexing", &C::multiplexing),
        defaulted("kiro_extensions", &C::kiroExtensions),
        defaulted("orchestration_manifest", &C::orchestrationManifest),
    };
  }
  bool operator==(const CapabilitySnapshot&) const = default;
};

}  // namespace orvex::divida
