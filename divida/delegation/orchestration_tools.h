// The orchestration tool table: the eight governed tools a launched agent
// may call, each with the signature of its arguments, the capabilities it
// needs and its input and output bounds, and the digests that identify the
// tools and the manifest as a whole. Callers name a tool and its digests in
// every call, so the table is the one source of those values; the manifest
// method and runtime.capabilities both read it.
//
// The table and its digests are compiled in; `checkOrchestrationToolTable`
// recomputes every digest from the texts, so a table edited without
// recomputing them is caught before it is served. Everything here is
// constant data or a pure function; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/json/writer.h"
#include "divida/base/error.h"

namespace orvex::divida {

// Declaration order is table order and wire order.
enum class OrchestrationToolKind : std::uint8_t {
  WorkflowCatalog,
  WorkflowPropose,
  WorkflowStart,
  DelegateToAgent,
  AwaitDelegations,
  RequestHumanInput,
  PublishArtifact,
  ReportCheckpoint,
};
inline constexpr std::size_t kOrchestrationToolCount = 8;

enum class OrchestrationCapability : std::uint8_t {
  OrchestrationV1,
  WorkflowRead,
  WorkflowPropose,
  WorkflowInvoke,
  DelegationCreate,
  DelegationAwait,
  HumanInputRequest,
  ArtifactPublish,
  CheckpointReport,
};
inline constexpr std::size_t kOrchestrationCapabilityCount = 9;

// A tool's capability list; every tool of version 1 needs two.
inline constexpr std::size_t kMaxToolCapabilities = 2;

struct OrchestrationTool {
  std::string_view name;
  std::string_view schemaDigest;  // SHA-256 of the tool's signature text
  std::string_view toolDigest;    // SHA-256 of the tool's identity text
  std::array<OrchestrationCapability, kMaxToolCapabilities> capabilities;
  std::uint64_t maximumInputBytes;
  std::uint64_t maximumOutputBytes;
  OrchestrationToolKind tool;
};

inline constexpr std::uint32_t kOrchestrationManifestVersion = 1;
// SHA-256 of "1" followed by "|<name>:<tool digest>" for each tool in table order.
inline constexpr std::string_view kOrchestrationManifestDigest =
    "5b0f961a88f20298b340676d9053aa9f064b5db4de450e6f04e68fef2ed46b0d";

extern const std::array<OrchestrationTool, kOrchestrationToolCount> kOrchestrationTools;

// The tool's name; also the key of its call object.
std::string_view orchestrationToolName(OrchestrationToolKind kind);
// The argument signature hashed into the tool's schema digest (ASCII, no blanks).
std::string_view orchestrationToolSignature(OrchestrationToolKind kind);
// "workflow_read": the form the manifest lists.
std::string_view capabilityManifestName(OrchestrationCapability capability);
// "workflow.read": the form digests hash and callers send.
std::string_view capabilityDottedName(OrchestrationCapability capability);

// Checks `table` against its own texts: names match kinds, digests are 64
// lowercase hex digits and equal what the signature and identity texts hash
// to, bounds are not zero, no kind, name or capability repeats, and the
// manifest text hashes to `manifestDigest`. The first failure is
// InvalidManifestCatalog.
Result<void> checkOrchestrationToolTable(std::span<const OrchestrationTool> table, std::string_view manifestDigest);
// The compiled table against the built-in manifest digest.
Result<void> buildOrchestrationManifest();

// The manifest result object: version, digest, identity and the tools in
// table order.
void writeOrchestrationManifest(json::Writer& w);
// {"manifest_version":1,"manifest_digest":"..."}
void writeOrchestrationManifestRef(json::Writer& w);

// Exact, case-sensitive look-ups.
const OrchestrationTool* findOrchestrationTool(std::string_view name);
std::optional<OrchestrationToolKind> parseOrchestrationToolKind(std::string_view name);
// Dotted names only; the manifest's underscore names are not capabilities here.
std::optional<OrchestrationCapability> parseOrchestrationCapability(std::string_view dotted);

}  // namespace orvex::divida
