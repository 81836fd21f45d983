/*
 * Builds the default run policy, writes it as compact JSON with a fixed key order, and hashes that
 * text with SHA-256 to get the policy digest. policyDigest depends entirely on policyProfileText,
 * so any change to its keys, order or values changes every digest.
 */
#include "divida/runs/policy_profile.h"

#include "common/json/writer.h"
#include "common/sha256.h"

namespace orvex::divida {

DefaultPolicyProfile defaultPolicyProfile(const std::optional<std::string>& acpExecutable) {
  DefaultPolicyProfile profile;
  // With no executable the allowlist stays empty and is still written, as an empty array.
  if (acpExecutable) profile.executableAllowlist.push_back(*acpExecutable);
  return profile;
}

// Keys follow this call order, not the struct's member order.
std::string policyProfileText(const DefaultPolicyProfile& p) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("filesystem_read"); w.boolean(p.filesystemRead);
  w.key("filesystem_write"); w.boolean(p.filesystemWrite);
  w.key("process_execution"); w.boolean(p.processExecution);
  w.key("network_access"); w.boolean(p.networkAccess);
  w.key("external_mutation"); w.boolean(p.externalMutation);
  w.key("ssh_agent_forwarding"); w.boolean(p.sshAgentForwarding);
  w.key("secret_reveal"); w.boolean(p.secretReveal);
  w.key("maximum_active_runs"); w.uinteger(p.maximumActiveRuns);
  w.key("maximum_child_runs"); w.uinteger(p.maximumChildRuns);
  w.key("maximum_child_depth"); w.uinteger(p.maximumChildDepth);
  w.key("maximum_wall_seconds"); w.uinteger(p.maximumWallSeconds);
  w.key("executable_allowlist");
  w.beginArray();
  for (const auto& e : p.executableAllowlist) w.text(e);
  w.endArray();
  w.key("network_allowlist");
  w.beginArray();
  for (const auto& e : p.networkAllowlist) w.text(e);
  w.endArray();
  w.endObject();
  return out;
}

std::string policyDigest(const DefaultPolicyProfile& profile) { return sha256Hex(policyProfileText(profile)); }

}  // namespace orvex::divida
