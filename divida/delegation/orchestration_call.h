// runtime.orchestration.call: one governed tool call that an agent the
// daemon launched made through its tool server. The handler decides, in a
// fixed order, whether the call may run at all (the fence names a live run
// and the session serving it, the caller's manifest expectation matches the
// served one exactly, the run's state allows the tool, its authority grants
// the tool and admits the arguments, a replay-only call finds an earlier
// result), then carries the tool out through the operation that owns its
// effect and writes the tool's result, bounded by the tool's output limit.
//
// Every check only reads: a refused call leaves the state as it was. The
// changes, their event and receipt belong to the operation that carries the
// tool out, staged onto the request's change; an answer refused for its size
// keeps that effect (a repeat answers from the receipt), except a request
// for human input, which is taken back: a run must not wait for an answer
// its agent was never told it asked for.
//
// Not thread-safe: the serve loop's thread, state lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/writer.h"
#include "divida/base/error.h"
#include "divida/delegation/tool_call.h"
#include "divida/records/remote/capability_snapshot.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

class Scheduler;

// The outcome of comparing a call's manifest expectation with the manifest
// served; declaration order is wire order, the name is the refusal's text.
enum class ManifestVerdict : std::uint8_t {
  Compatible,
  ManifestMalformed,
  ManifestVersionOlder,
  ManifestVersionNewer,
  ManifestDigestMismatch,
  RuntimeManifestUnavailable,
  RuntimeManifestVersionMismatch,
  RuntimeManifestDigestMismatch,
  MissingTool,
  UnknownTool,
  ToolIdentityMismatch,
  ToolDigestMismatch,
  MissingCapability,
  UnknownCapability,
  CapabilitySetMismatch,
  InputBoundMismatch,
  InputTooLarge,
  OutputBoundMismatch,
  OutputTooLarge,
  RuntimeCapabilityMissing,
};
std::string_view manifestVerdictName(ManifestVerdict verdict);

// An answer the handler writes itself: a JSON-RPC code and the text that is
// both its message and its error_code.
struct CallRefusal {
  std::int32_t code;
  std::string_view errorCode;  // always a literal
  bool operator==(const CallRefusal&) const = default;
};
inline constexpr CallRefusal kInvalidOrchestrationFence{-32602, "invalid_orchestration_fence"};
inline constexpr CallRefusal kOrchestrationBindingDenied{-32040, "orchestration_binding_denied"};
inline constexpr CallRefusal kInvalidOrchestrationArguments{-32602, "invalid_orchestration_arguments"};
inline constexpr CallRefusal kOrchestrationToolDenied{-32041, "orchestration_tool_denied"};
inline constexpr CallRefusal kOrchestrationRolloutDisabled{-32063, "orchestration_rollout_disabled"};
inline constexpr CallRefusal kOrchestrationCorruptStore{-32060, "corrupt_store"};
// The code every manifest verdict other than "compatible" is answered with.
inline constexpr std::int32_t kManifestVerdictCode = -32064;
// The entry of a run that should wait on a delegation join does not serve
// that run; no client code of its own.
inline constexpr CallRefusal kRuntimeRunNotParked{-32000, "runtime_failure"};
// A tool kind without an effect in this daemon: the call passed every
// check and is refused before anything changes.
inline constexpr CallRefusal kOrchestrationToolUnavailable{-32000, "runtime_failure"};

// Two current steps of a workflow run that a delegation could carry out;
// no client code of its own.
inline constexpr CallRefusal kAmbiguousWorkflowStep{-32000, "runtime_failure"};

inline CallRefusal verdictRefusal(ManifestVerdict verdict) {
  return {kManifestVerdictCode, manifestVerdictName(verdict)};
}

// A call not answered with a result: one of the handler's own refusals, or
// the error of the operation that carried the tool out (answered through
// the error code map).
using CallFailure = std::variant<CallRefusal, Error>;

// The live agent process that serves a local runtime session, as the agent
// pool knows it.
struct LiveAgentProcess {
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string processInstanceId;
};
// The pool's live entry for a runtime session id, or none.
using LiveAgentLookup = std::function<std::optional<LiveAgentProcess>(std::string_view runtimeSessionId)>;

// Parks the live agent of a local runtime session whose run now waits on a
// delegation join.
using AgentParker = std::function<std::expected<void, CallFailure>(std::string_view runtimeSessionId)>;

struct OrchestrationCallContext {
  DurableState& state;
  // The digest of the daemon's default policy profile; a run's authority
  // must have been issued under it.
  std::string_view policyDigest;
  // Empty when the daemon has no agent pool: no local session is then live.
  LiveAgentLookup liveAgent;
  // Empty when the daemon has no agent pool.
  AgentParker parkAgent;
  // The run scheduler whose slot follows a run that starts waiting; none
  // when the daemon schedules nothing.
  Scheduler* scheduler = nullptr;
};

// The expectation against the manifest the session was launched with, the
// tool the call names and the call's canonical size, rules in their order;
// the first that applies decides. Never OutputTooLarge (that is the
// result's verdict).
ManifestVerdict judgeManifestExpectation(const ManifestExpectation& expected, const CapabilitySnapshot& snapshot,
                                         OrchestrationToolKind tool, std::size_t inputBytes);

// The current step of the parent run's workflow run that a delegation with
// `args` carries out: none when the run belongs to no workflow. Exactly one
// delegation step among the current ones must name the call's destination
// agent and room, join policy and quorum: none is UnknownWorkflowStep, two
// or more kAmbiguousWorkflowStep; UnknownWorkflowRun and
// UnknownWorkflowDefinition when the records are missing.
std::expected<std::optional<std::string>, CallFailure> matchDelegationWorkflowStep(
    const DurableState& state, const std::optional<std::string>& workflowRunId, const DelegateToAgentArgs& args);

// Whether every id is in `readable` (exact bytes); no ids: true.
bool allReadable(std::span<const std::string> readable, std::span<const std::string> ids);

// Checks the call and carries it out, writing the tool's result value into
// `result`. `envelopeBytes` is the length of the response line without its
// result (the bound covers the whole line). On failure nothing was written.
std::expected<void, CallFailure> handleOrchestrationCall(OrchestrationCallContext& context,
                                                         const OrchestrationCallParams& params,
                                                         std::size_t envelopeBytes, std::int64_t nowMs,
                                                         json::Writer& result);

}  // namespace orvex::divida
