// The coordinating side of a run that another daemon executes: binding the
// run to its remote agent session (runtime.remote.bind), recording the
// agent's own session and capabilities once the executing side has them
// (runtime.remote.attach), and ending the coordinating side after the run
// has finished (runtime.remote.close).
//
// A binding lives in the run's runtime session record: the session's
// execution fields hold the binding's source, epoch, workspace access and
// digest, and every later request names the session by that identity.
// A bound session becomes a RuntimeSessionContext (its "remote view") so
// that the agent runtime's gates (observations, turns, approvals) act on
// it exactly as on a local agent session.
//
// Not thread-safe: serve loop thread, state lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/remote/capability_snapshot.h"
#include "divida/records/remote/execution_binding.h"
#include "divida/records/remote/records.h"
#include "divida/records/runs/records.h"
#include "divida/runtime/agent_runtime_context.h"
#include "divida/runtime/runtime_session_context.h"

namespace orvex::divida {

struct RemoteBindResult {
  Run run;
  RuntimeSession session;
  std::string executionBindingDigest;
};

// The identity every remote method after bind names its session by.
struct RemoteSessionParams {
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string executionSourceId;
  std::string executionEpoch;
  std::string executionBindingDigest;

  BoundSessionIdentity identity() const {
    return {runId, runGeneration, runtimeSessionId, processInstanceId, executionSourceId, executionEpoch,
            executionBindingDigest};
  }
};

struct RemoteAttachParams {
  RemoteSessionParams session;
  std::string backendSessionId;
  CapabilitySnapshot capabilitySnapshot;
};

// The snapshot checks for remote use: a manifest needs a version, tools and
// a 64-digit lowercase digest (InvalidOrchestrationManifest); the protocol
// must be 1 or 2 (UnsupportedAcpVersion).
Result<void> checkCapabilitySnapshot(std::string_view backendId, const CapabilitySnapshot& snapshot);

// The remote view of a stored bound session, acting on context.state:
// RemoteExecutionNotAttached (no backend session or snapshot yet),
// UnsupportedAcpVersion, InvalidOrchestrationManifest,
// RuntimeWorkspaceReadDenied, RuntimeWorkspaceWriteDenied. Write is
// withheld for a read-only binding whatever the policy says.
Result<RuntimeSessionContext> buildRemoteSessionView(const AgentRuntimeContext& context,
                                                     const RuntimeSession& session);

// The stored run (UnknownRun) and runtime session (RuntimeIntentMissing) by id.
Result<Run> storedRemoteRun(const DurableState& state, std::string_view runId);
Result<RuntimeSession> storedRemoteSession(const DurableState& state, std::string_view id);

// The bound session named by `params`: RuntimeIntentMissing, then the
// errors of matchBoundSession.
Result<RuntimeSession> findBoundSession(const DurableState& state, const RemoteSessionParams& params);

// A repeated bind of the same binding answers the stored run and session
// and changes nothing. Otherwise the run is admitted as its scheduler slot
// allows, moved through starting to working, and its session created in
// "running"; each of those steps commits on its own.
Result<RemoteBindResult> handleRemoteBind(AgentRuntimeContext& context, const ExecutionBinding& binding,
                                          std::int64_t nowMs);

// Records the executing side's backend session and snapshot once; a repeat
// with the same values changes nothing.
Result<RuntimeSession> handleRemoteAttach(AgentRuntimeContext& context, const RemoteAttachParams& params,
                                          std::int64_t nowMs);

// Moves the bound session of a finished run to "closing"; a closed session
// is answered as it is. RunNotTerminal while the run goes on.
Result<RuntimeSession> handleRemoteClose(AgentRuntimeContext& context, const RemoteSessionParams& params,
                                         std::int64_t nowMs);

}  // namespace orvex::divida
