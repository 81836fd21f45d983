// The executing side of remote execution: the agents this daemon runs for
// runs that another daemon coordinates. Each lives in one of four slots of
// the ExecutionRuntimeTable, only in memory (nothing of it is committed);
// what it reports leaves on the table's execution source. The table also
// holds the trace source that mirrors the daemon's own pool agents.
//
// Starting one checks the binding against this daemon (its source and
// epoch, policy, backend and executable), launches the agent, opens its
// session (new, resumed or loaded and replaced) and sends the first prompt.
// The coordinating side then answers its permission requests, cancels its
// turns and closes it by the binding's identity and digest.
//
// Not thread-safe: the serve loop's thread, state lock held. Starting and
// closing wait for the agent's replies on that thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/writer.h"
#include "divida/base/error.h"
#include "divida/execution/execution_source.h"
#include "divida/records/remote/capability_snapshot.h"
#include "divida/records/remote/execution_binding.h"
#include "divida/records/runs/approval_records.h"
#include "divida/runtime/acp_process_client.h"
#include "divida/runtime/agent_pool.h"
#include "divida/runtime/agent_runtime_context.h"

namespace orvex::divida {

inline constexpr std::size_t kMaxExecutionRuntimes = 4;
inline constexpr std::string_view kExecutionFeatureSet = "sessions-prompt-permission-usage-cancel";

struct ExecutionRuntime {
  std::unique_ptr<ProcessClient> process;
  ExecutionBinding binding;  // the identity copied from the binding it was started with
  std::string bindingDigest;
  std::string backendId;
  std::string executableVersion;
  std::string workspaceAccess;  // "read_only" or "writable"
  std::optional<std::string> backendSessionId;
  std::optional<std::uint8_t> negotiatedProtocolVersion;
  CapabilitySnapshot capabilities;
  std::int64_t promptRequestId = 0;
  bool promptInFlight = false;
  bool filesystemWrite = false;   // the launch's policy permissions
  bool externalMutation = false;
  bool lossPushed = false;
  bool closeSent = false;  // session/close was answered once already
  std::uint64_t nextSequence = 1;  // the binding's event sequence

  PushIdentity pushIdentity() {
    return PushIdentity{binding.coordinatorId, binding.runId, binding.runGeneration, binding.runtimeSessionId,
                        binding.processInstanceId, bindingDigest, &nextSequence};
  }
};

// Mirrors the thought, plan and tool observations of linked pool agents on
// the trace source, under the identity of each agent's runtime session.
struct TraceSink final : ExecutionPushSink {
  ExecutionSource* source = nullptr;
  std::string coordinatorId;  // this daemon's installation id
  void traceObservation(const AgentPoolEntry& entry, const ObservationBody& observation, std::int64_t nowMs) override;
};

struct ExecutionRuntimeTable {
  std::array<std::unique_ptr<ExecutionRuntime>, kMaxExecutionRuntimes> slots;
  ExecutionSource execution;
  ExecutionSource trace;  // initialised at its first subscription
  TraceSink traceSink;
};

// runtime.execution.trace.subscribe: makes the trace source at its first
// subscription, opens it and links every pool agent to it.
// runtime.execution.trace.unsubscribe: unlinks them and ends it, whatever
// subscription id is named.
Result<ExecutionSubscribeResult> openTraceSubscription(ExecutionRuntimeTable& table, AgentPool& pool, Io& io,
                                              const ExecutionSubscribeRequest& request);
void clearTraceSubscription(ExecutionRuntimeTable& table, AgentPool* pool);

struct ExecutionStartRequest {
  ExecutionBinding binding;
  std::string executionBindingDigest;
  std::string cwd;
  std::string initialPrompt;
  std::optional<std::string> resumeBackendSessionId;
};

// The table of a daemon whose installation id is `sourceId`, with a fresh
// epoch. InvalidExecutionSource unless the id is a canonical lowercase UUID.
Result<void> initExecutionRuntimeTable(ExecutionRuntimeTable& table, std::string_view sourceId, Io& io);

ExecutionRuntime* findExecutionRuntime(ExecutionRuntimeTable& table, std::string_view runtimeSessionId);
void removeExecutionRuntime(ExecutionRuntimeTable& table, ExecutionRuntime& runtime);
// Ends every runtime's agent and frees it (serve loop thread only).
void releaseExecutionRuntimes(ExecutionRuntimeTable& table);

// runtime.execution.start: the running runtime of the binding (a repeat),
// or a new one with its first prompt in flight.
Result<ExecutionRuntime*> startExecution(ExecutionRuntimeTable& table, AgentRuntimeContext& context,
                                         const ExecutionStartRequest& request);
void writeExecutionStartResult(json::Writer& w, const ExecutionRuntime& runtime, std::uint64_t cursor);

struct ExecutionPermissionRequest {
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string executionBindingDigest;
  std::string approvalId;
  std::string requestPayloadBindingDigest;
  ApprovalDecision decision = ApprovalDecision::Pending;
};

struct ExecutionControlRequest {
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string executionBindingDigest;
};

Result<void> resolveExecutionPermission(ExecutionRuntimeTable& table, const ExecutionPermissionRequest& request);
Result<void> cancelOrCloseExecution(ExecutionRuntimeTable& table, const ExecutionControlRequest& request, bool close,
                                    std::int64_t nowMs);

// Ends the runtime's agent and, once, pushes its loss notice (a lost state
// with `reason`), after dropping its own frames still queued.
void pushExecutionLoss(ExecutionSource& source, ExecutionRuntime& runtime, std::string_view reason, std::int64_t nowMs);

}  // namespace orvex::divida
