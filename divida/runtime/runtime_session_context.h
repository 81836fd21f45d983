// RuntimeSessionContext: the identity of one agent session as a pool entry
// (or a remote execution binding) holds it: which run, generation, runtime
// session and process an observation or an answer must belong to, with
// what the agent offered and the policy it was launched under. Every gate
// into the durable state that acts for an agent session takes one.
//
// publishClientSessionState turns the live values of such a session into a
// new version of its runtime session record and stores it.
//
// Plain values and a link to the state: not thread-safe, used under the
// state lock on the serve loop's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/records/remote/capability_snapshot.h"
#include "divida/records/remote/records.h"
#include "divida/runtime/agent_session_identity.h"

namespace orvex::divida {

struct AgentPoolEntry;

struct RuntimeSessionContext {
  DurableState* state = nullptr;
  AgentSessionIdentity session;
  std::string backendId;
  std::optional<std::string> backendSessionId;  // the bound agent session
  std::string launchDigest;                     // the record's pool_key_digest
  std::optional<CapabilitySnapshot> capabilitySnapshot;
  std::string policyDigest;
  bool filesystemWrite = false;
  bool externalMutation = false;
  std::optional<std::uint8_t> negotiatedProtocolVersion;
  TerminalMode terminalMode = TerminalMode::AgentReported;
};

// The context of a pool entry as it stands now, acting on `state`.
RuntimeSessionContext runtimeSessionContextOf(const AgentPoolEntry& entry, DurableState& state);

// Builds the next version of the context's runtime session record (fields
// from the context, state `next`, cancellation flags added to the stored
// ones, times, the stored execution binding kept) and stores it with
// setRuntimeSessionState: whether it changed, or that call's error.
Result<bool> publishClientSessionState(const RuntimeSessionContext& context, RuntimeSessionState next,
                                       bool cancellationRequested, bool cancellationConfirmed, std::int64_t nowMs);

// Whether a live execution binding exists for this run and generation: an
// agent this daemon runs in its execution table for a run of its own
// state. That never happens: an execution runtime runs for a run that
// another daemon coordinates and keeps no run here, and a run this daemon
// coordinates remotely keeps its binding in its runtime session record,
// which must not count as a live local agent (its observations arrive
// through the remote intake, not through a local process). So this is
// false.
bool hasExecutionBinding(const DurableState& state, std::string_view runId, std::uint64_t runGeneration);

}  // namespace orvex::divida
