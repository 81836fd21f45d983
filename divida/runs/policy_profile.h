// The default policy profile that every run submitted without a policy of
// its own is held to, and its digest. Thread-safe, pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::divida {

struct DefaultPolicyProfile {
  std::vector<std::string> executableAllowlist;  // the ACP executable, if given
  std::vector<std::string> networkAllowlist;
  std::uint32_t maximumActiveRuns = 4;
  std::uint32_t maximumChildRuns = 4;
  std::uint32_t maximumChildDepth = 1;
  std::uint32_t maximumWallSeconds = 86400;
  bool filesystemRead = true;
  bool filesystemWrite = true;
  bool processExecution = true;
  bool networkAccess = true;
  bool externalMutation = true;
  bool sshAgentForwarding = false;
  bool secretReveal = false;
};

DefaultPolicyProfile defaultPolicyProfile(const std::optional<std::string>& acpExecutable);
// The profile's compact JSON text; its SHA-256 is the default policy digest.
std::string policyProfileText(const DefaultPolicyProfile& profile);
std::string policyDigest(const DefaultPolicyProfile& profile);

}  // namespace orvex::divida
