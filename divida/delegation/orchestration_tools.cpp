/*
 * Holds the compiled table of the eight orchestration tools and four name and signature arrays
 * indexed by tool kind or capability value. The check rebuilds each tool's schema digest from its
 * signature and its tool digest from an identity text, then joins every "name:tool digest" into a
 * manifest text whose hash must equal the built-in manifest digest. The writers turn the same
 * table into the manifest JSON. The look-ups are linear scans by exact name.
 */
#include "divida/delegation/orchestration_tools.h"

#include <string>

#include "common/sha256.h"

namespace orvex::divida {
namespace {

using Cap = OrchestrationCapability;
using Kind = OrchestrationToolKind;

// Indexed by the numeric value of OrchestrationToolKind, so this array must stay in the enum's
// declaration order: parseOrchestrationToolKind casts a position back to a kind, and
// entryHoldsTogether compares each entry's name with the slot of its kind.
constexpr std::array<std::string_view, kOrchestrationToolCount> kToolNames = {
    "workflow_catalog",  "workflow_propose",    "workflow_start",   "delegate_to_agent",
    "await_delegations", "request_human_input", "publish_artifact", "report_checkpoint",
};

// Each tool's schema digest is the SHA-256 of these exact bytes. Changing even one character means
// recomputing the matching schemaDigest, the toolDigest that hashes it, and the manifest digest,
// or the table check fails.
constexpr std::array<std::string_view, kOrchestrationToolCount> kSignatures = {
    "workflow_catalog:v1{maximum_records:u32}",
    "workflow_propose:v1{attachment_id:uuid,attachment_revision:u64,input_json:json,idempotency_key:text}",
    "workflow_start:v1{attachment_id:uuid,attachment_revision:u64,input_json:json,idempotency_key:text}",
    "delegate_to_agent:v1{destination_agent_id:uuid,destination_room_id:uuid,context:delegation_context,"
    "join_policy:enum,quorum_required:u32,cancellation_policy:enum,credential_policy:enum,deadline_ms:i64?,"
    "idempotency_key:text}",
    "await_delegations:v1{delegation_ids:[uuid],join_policy:enum,quorum_required:u32,deadline_ms:i64?,"
    "idempotency_key:text}",
    "request_human_input:v1{schema_json:json,prompt:text,options:[text],expires_at_ms:i64?,idempotency_key:text}",
    "publish_artifact:v1{kind:enum,title:text,summary:text?,target_path:text?,content_type:text?,byte_size:u64?,"
    "digest:sha256?,idempotency_key:text}",
    "report_checkpoint:v1{summary:text,artifact_ids:[uuid],idempotency_key:text}",
};

// The underscore forms the manifest lists, indexed by capability value.
constexpr std::array<std::string_view, kOrchestrationCapabilityCount> kManifestNames = {
    "orchestration_v1", "workflow_read",       "workflow_propose", "workflow_invoke",   "delegation_create",
    "delegation_await", "human_input_request", "artifact_publish", "checkpoint_report",
};

// The dotted forms that identity texts hash and that parseOrchestrationCapability accepts, indexed
// like kManifestNames.
constexpr std::array<std::string_view, kOrchestrationCapabilityCount> kDottedNames = {
    "orchestration.v1", "workflow.read",       "workflow.propose", "workflow.invoke",   "delegation.create",
    "delegation.await", "human_input.request", "artifact.publish", "checkpoint.report",
};

// Fields are joined by '|', and the capabilities are comma-joined in their array order. For
// workflow_catalog this gives "workflow_catalog|<schema
// digest>|orchestration.v1,workflow.read|4096|524288". Swapping the two capabilities therefore
// changes the tool digest.
std::string identityText(const OrchestrationTool& tool) {
  std::string text(tool.name);
  text += '|';
  text += tool.schemaDigest;
  text += '|';
  for (std::size_t i = 0; i < tool.capabilities.size(); ++i) {
    if (i > 0) text += ',';
    text += capabilityDottedName(tool.capabilities[i]);
  }
  text += '|';
  text += std::to_string(tool.maximumInputBytes);
  text += '|';
  text += std::to_string(tool.maximumOutputBytes);
  return text;
}

// Checks entry i of the table. The kind is range-checked before it indexes kToolNames, the digests
// must be well-formed hex before they are compared, and both hash comparisons come last.
bool entryHoldsTogether(std::span<const OrchestrationTool> table, std::size_t i) {
  const OrchestrationTool& tool = table[i];
  const auto kind = static_cast<std::size_t>(tool.tool);
  if (kind >= kOrchestrationToolCount || tool.name != kToolNames[kind]) return false;
  if (!isLowercaseHexDigest(tool.schemaDigest) || !isLowercaseHexDigest(tool.toolDigest)) return false;
  if (tool.maximumInputBytes == 0 || tool.maximumOutputBytes == 0) return false;
  // Compares only with earlier entries, so a repeated kind or name fails at its second occurrence.
  for (std::size_t j = 0; j < i; ++j) {
    if (table[j].tool == tool.tool || table[j].name == tool.name) return false;
  }
  // Capabilities must be in range and distinct within the entry. The fixed-size array means every
  // entry carries exactly kMaxToolCapabilities of them.
  for (std::size_t a = 0; a < tool.capabilities.size(); ++a) {
    if (static_cast<std::size_t>(tool.capabilities[a]) >= kOrchestrationCapabilityCount) return false;
    for (std::size_t b = 0; b < a; ++b) {
      if (tool.capabilities[a] == tool.capabilities[b]) return false;
    }
  }
  // The signature is chosen by kind, and the name was already tied to the kind above, so kind,
  // name and signature must all agree.
  if (sha256Hex(kSignatures[kind]) != tool.schemaDigest) return false;
  return sha256Hex(identityText(tool)) == tool.toolDigest;
}

}  // namespace

// Table order feeds the manifest digest and the order of the manifest's tools array, so reordering
// entries changes kOrchestrationManifestDigest even when every entry stays valid.
const std::array<OrchestrationTool, kOrchestrationToolCount> kOrchestrationTools = {{
    {"workflow_catalog", "a97368cc3c2cf7d365fa8c6bd820f2d10d6f0ef5c91c1d938a2eed01394659c4",
     "5b8178dadbf1c662b6cb3ee7674a651e2c3983e9194a61b4b75393a65f926405", {Cap::OrchestrationV1, Cap::WorkflowRead}, 4096,
     524288, Kind::WorkflowCatalog},
    {"workflow_propose", "7520ddc8876ee220f524ecc73f9b753234e6ce459dbda0f4e0b775a911f7287d",
     "0d23ad77bd060163b026a58883d4974613d4ffde9549272c05babb8f53d8484e", {Cap::OrchestrationV1, Cap::WorkflowPropose}, 131072,
     131072, Kind::WorkflowPropose},
    {"workflow_start", "322f2216be86a143c3c7c16f48f5eb6a8ccb5154a02eba0b5812a65858361c3d",
     "cb08b44c16ebccaf15bde970305b2e44cd81fd1cbf4fad8a048ea6b2a22415e2", {Cap::OrchestrationV1, Cap::WorkflowInvoke}, 131072,
     131072, Kind::WorkflowStart},
    {"delegate_to_agent", "cf2dfc8c358c580d57612ab786a393aa8127cdd694c12b7d40300e2bc0826023",
     "9436e376f784ed6c0ed18437f8c24b3b44f48c4e9fb279b399aae1c0a34896d2", {Cap::OrchestrationV1, Cap::DelegationCreate}, 524288,
     1048576, Kind::DelegateToAgent},
    {"await_delegations", "dd658cff44ae0c3831603a600e3021f61015efe26553f4bcf54820724cdbc53f",
     "df89e7714f2004ad5c98a6a882b7f0514463d805a233e4e80e1cd9b4824de7dc", {Cap::OrchestrationV1, Cap::DelegationAwait}, 16384,
     131072, Kind::AwaitDelegations},
    {"request_human_input", "86c0cf4595e82042ba28a724ee37b7338f320e1612f15eb55d1a13a37cec6e54",
     "ba95d7275826c1ff6459c86a81d75622f4c7cb3f93b500f3cab1969b55d4a52c", {Cap::OrchestrationV1, Cap::HumanInputRequest},
     131072, 131072, Kind::RequestHumanInput},
    {"publish_artifact", "8623c76b7ebf1bac7c539126a6640701ea11dbf5cd507b0b26bd4d1c54d1bbcb",
     "36ff0a068e67ad4e62a398a0be8e383c5ece1564ad8530409d324190765b65a2", {Cap::OrchestrationV1, Cap::ArtifactPublish}, 131072,
     131072, Kind::PublishArtifact},
    {"report_checkpoint", "7803c362176849771638e5ecba1e538b2f7a50aa4018147c2c6481642a7636ea",
     "95efbedbc4c58355451ad4bd19283c84731ce6237a4996f4e33706c22f6130a9", {Cap::OrchestrationV1, Cap::CheckpointReport},
     131072, 131072, Kind::ReportCheckpoint},
}};

std::string_view orchestrationToolName(OrchestrationToolKind kind) { return kToolNames[static_cast<std::size_t>(kind)]; }

std::string_view orchestrationToolSignature(OrchestrationToolKind kind) {
  return kSignatures[static_cast<std::size_t>(kind)];
}

std::string_view capabilityManifestName(OrchestrationCapability capability) {
  return kManifestNames[static_cast<std::size_t>(capability)];
}

std::string_view capabilityDottedName(OrchestrationCapability capability) {
  return kDottedNames[static_cast<std::size_t>(capability)];
}

// The manifest text starts as "1" and grows by "|name:tool digest" for each entry, in table order.
// The first bad entry returns at once, before anything is hashed. An empty table hashes just "1".
Result<void> checkOrchestrationToolTable(std::span<const OrchestrationTool> table, std::string_view manifestDigest) {
  std::string manifestText = std::to_string(kOrchestrationManifestVersion);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!entryHoldsTogether(table, i)) return std::unexpected(Error::InvalidManifestCatalog);
    manifestText += '|';
    manifestText += table[i].name;
    manifestText += ':';
    manifestText += table[i].toolDigest;
  }
  if (sha256Hex(manifestText) != manifestDigest) return std::unexpected(Error::InvalidManifestCatalog);
  return {};
}

// Builds nothing: it only reports whether the compiled table and the built-in digest agree.
Result<void> buildOrchestrationManifest() {
  return checkOrchestrationToolTable(kOrchestrationTools, kOrchestrationManifestDigest);
}

void writeOrchestrationManifestRef(json::Writer& w) {
  w.beginObject();
  w.key("manifest_version");
  w.uinteger(kOrchestrationManifestVersion);
  w.key("manifest_digest");
  w.quoted(kOrchestrationManifestDigest);
  w.endObject();
}

// Version and digest appear twice, at the top level and again inside "identity". "tool" comes from
// the kind's name slot and "name" from the entry itself; the two agree only for a table that
// passes the check.
void writeOrchestrationManifest(json::Writer& w) {
  w.beginObject();
  w.key("manifest_version");
  w.uinteger(kOrchestrationManifestVersion);
  w.key("manifest_digest");
  w.quoted(kOrchestrationManifestDigest);
  w.key("identity");
  writeOrchestrationManifestRef(w);
  w.key("tools");
  w.beginArray();
  for (const OrchestrationTool& tool : kOrchestrationTools) {
    w.beginObject();
    w.key("tool");
    w.quoted(orchestrationToolName(tool.tool));
    w.key("name");
    w.quoted(tool.name);
    w.key("schema_digest");
    w.quoted(tool.schemaDigest);
    w.key("tool_digest");
    w.quoted(tool.toolDigest);
    w.key("required_capabilities");
    w.beginArray();
    // The underscore forms are listed here, although the tool digests hash the dotted forms.
    for (const OrchestrationCapability capability : tool.capabilities) w.quoted(capabilityManifestName(capability));
    w.endArray();
    w.key("maximum_input_bytes");
    w.uinteger(tool.maximumInputBytes);
    w.key("maximum_output_bytes");
    w.uinteger(tool.maximumOutputBytes);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

// Returns a pointer into the static table, valid for the life of the program. An unknown name
// gives nullptr.
const OrchestrationTool* findOrchestrationTool(std::string_view name) {
  for (const OrchestrationTool& tool : kOrchestrationTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

// The position found is cast straight to a kind, which relies on kToolNames following the enum
// order.
std::optional<OrchestrationToolKind> parseOrchestrationToolKind(std::string_view name) {
  for (std::size_t i = 0; i < kToolNames.size(); ++i) {
    if (kToolNames[i] == name) return static_cast<OrchestrationToolKind>(i);
  }
  return std::nullopt;
}

// Only dotted names match; "workflow_read" gives nullopt.
std::optional<OrchestrationCapability> parseOrchestrationCapability(std::string_view dotted) {
  for (std::size_t i = 0; i < kDottedNames.size(); ++i) {
    if (kDottedNames[i] == dotted) return static_cast<OrchestrationCapability>(i);
  }
  return std::nullopt;
}

}  // namespace orvex::divida
