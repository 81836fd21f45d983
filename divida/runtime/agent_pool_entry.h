// What the agent process pool holds: its slots, each entry with the
// identity it was launched under, the run it serves and its agent process,
// and the sink the pump mirrors an entry's reports to. The pool's
// operations are in agent_pool.h; the parts that only pass an entry along
// (the pump, the drivers, the session context) need no more than this.
//
// Plain data, used under the state lock on the serve loop's thread, which
// owns every entry's ProcessClient.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "divida/base/io.h"
#include "divida/records/remote/capability_snapshot.h"
#include "divida/records/remote/runtime_observation.h"
#include "divida/runs/policy_profile.h"
#include "divida/runtime/acp_process_client.h"
#include "divida/runtime/agent_session_identity.h"

namespace orvex::divida {

inline constexpr std::size_t kMaxPoolEntries = 4;

// What a launch is for; the fields in hashing order.
struct LaunchIdentity {
  std::string executionHostId;
  std::string backendId;
  std::string executableKey;
  std::uint8_t acpProtocolVersion = 1;
  std::string agentDefinitionId;
  std::uint64_t agentDefinitionRevision = 0;
  std::string credentialProfileId;
  std::uint64_t credentialProfileRevision = 0;
  std::optional<std::string> accountIdentifier;
  std::string policyDigest;
  std::string workspaceConversationKey;
  std::string featureSet;

  bool operator==(const LaunchIdentity&) const = default;
};

struct AgentPoolEntry;

// Where the pump mirrors what a linked entry's agent reports (the trace
// subscription); the sink picks what it takes and ignores a refusal.
struct ExecutionPushSink {
  virtual void traceObservation(const AgentPoolEntry& entry, const ObservationBody& observation,
                                std::int64_t nowMs) = 0;

 protected:
  ~ExecutionPushSink() = default;
};

struct AgentPoolEntry {
  // policy: a copy of the default policy profile taken at launch or rebind
  // (filesystemWrite cleared for a read-only start).
  DefaultPolicyProfile policy;
  // prompt: the open session/prompt request.
  std::int64_t promptRequestId = 0;
  bool promptInFlight = false;
  // links
  Io* io = nullptr;
  ExecutionPushSink* pushSink = nullptr;
  // binding: the run the entry serves now.
  std::string taskId;
  AgentSessionIdentity session;
  std::string backendId;
  std::string executableVersion;
  std::string policyDigest;
  // process
  std::unique_ptr<ProcessClient> client;
  // idle
  bool idle = false;
  std::int64_t idleSinceMs = 0;
  LaunchIdentity launchIdentity;
  // initialize outcome
  std::optional<CapabilitySnapshot> capabilitySnapshot;
  std::optional<std::uint8_t> negotiatedProtocolVersion;
  AgentCapabilities agentCapabilities;
  bool initialized = false;
  // session: the agent session the entry serves.
  std::optional<std::string> boundBackendSessionId;
  // keys
  std::array<std::uint8_t, 32> poolKey{};
  std::string launchDigest;
  // flags
  bool reusable = false;
  bool delegationParked = false;
  bool delegationUnparking = false;
  bool writable = false;
  TerminalMode terminalMode = TerminalMode::AgentReported;
};

struct AgentPoolSlot {
  std::unique_ptr<AgentPoolEntry> entry;
  bool owning = false;  // set and cleared together with entry
};

struct AgentPool {
  std::array<AgentPoolSlot, kMaxPoolEntries> slots;
  ExecutionPushSink* pushSink = nullptr;
  bool pushSinkEnabled = false;
  // Where the service tick's next pass starts: the slot a pass that ran out
  // of budget did not reach, else 0.
  std::size_t nextTickSlot = 0;
};

}  // namespace orvex::divida
