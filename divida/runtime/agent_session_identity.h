// AgentSessionIdentity: which agent session something belongs to — the run
// and its generation, the runtime session and the agent process serving it.
// A pool entry, a launch request, a runtime-session context and a stored
// runtime session each carry one; an observation or an answer is accepted
// only when the identity it arrives under is the one the session holds.
//
// Plain values: no locking of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::divida {

struct AgentSessionIdentity {
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;

  bool operator==(const AgentSessionIdentity&) const = default;
};

// The first field in which two identities differ, in this order.
enum class IdentityDifference : std::uint8_t { None, RunId, RunGeneration, RuntimeSessionId, ProcessInstanceId };

inline IdentityDifference compareRunIdentity(std::string_view runIdA, std::uint64_t generationA,
                                             std::string_view runIdB, std::uint64_t generationB) {
  if (runIdA != runIdB) return IdentityDifference::RunId;
  if (generationA != generationB) return IdentityDifference::RunGeneration;
  return IdentityDifference::None;
}

inline IdentityDifference compareSessionIdentity(const AgentSessionIdentity& a, const AgentSessionIdentity& b) {
  const IdentityDifference run = compareRunIdentity(a.runId, a.runGeneration, b.runId, b.runGeneration);
  if (run != IdentityDifference::None) return run;
  if (a.runtimeSessionId != b.runtimeSessionId) return IdentityDifference::RuntimeSessionId;
  if (a.processInstanceId != b.processInstanceId) return IdentityDifference::ProcessInstanceId;
  return IdentityDifference::None;
}

}  // namespace orvex::divida
