// Human input requests: a launched run stops and asks a person to pick one
// answer from a short fixed list. Asking parks the run in waiting_for_user
// (its task waiting, its runtime session requiring action) until a client
// answers (the run is interrupted and a continuation run of the same task
// carries the question and the answer), the deadline passes (the run times
// out, its task fails), or the run is cancelled (task.cancel settles the
// request in the same change). Every change is one event; asking and
// answering are each all or nothing.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/delegation/human_input_records.h"
#include "divida/records/runs/records.h"
#include "divida/runs/scheduler.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kHumanInputRequestedSummary = "human input requested";
inline constexpr std::string_view kHumanInputExpiredSummary = "human input request expired";
inline constexpr std::string_view kHumanInputResolvedSummary = "human input resolved; continuation queued";

// The answer text a continuation run starts from: the prompt is cut to this
// many bytes (then an ellipsis), the whole text may not exceed the second.
inline constexpr std::size_t kMaxResolutionPromptBytes = 8192;
inline constexpr std::size_t kMaxResolutionTextBytes = 16384;

// One request_human_input call as the tool effect hands it over: the
// call's fence, the run authority's policy digest and the tool arguments,
// in the order of the call's digest text.
struct HumanInputCall {
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string policyDigest;
  std::string schemaJson;
  std::string prompt;
  std::vector<std::string> options;
  std::optional<std::int64_t> expiresAtMs;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using C = HumanInputCall;
    return records::FieldTable{
        required("run_id", &C::runId),
        required("run_generation", &C::runGeneration),
        required("runtime_session_id", &C::runtimeSessionId),
        required("process_instance_id", &C::processInstanceId),
        required("policy_digest", &C::policyDigest),
        required("schema_json", &C::schemaJson),
        required("prompt", &C::prompt),
        required("options", &C::options),
        defaulted("expires_at_ms", &C::expiresAtMs),
        required("idempotency_key", &C::idempotencyKey),
    };
  }
  bool operator==(const HumanInputCall&) const = default;
};

// SHA-256 (lowercase hex) of the call written compact, the expiry left out
// when absent: the request digest of the call's receipt.
std::string humanInputCallDigest(const HumanInputCall& call);

struct HumanInputRequestResult {
  HumanInputRequest request;
  bool replayed = false;
};

// The request_human_input effect at `nowMs`. DurabilityUnavailable,
// InvalidIdempotencyKey, InvalidHumanInputRequest, InvalidHumanInputSchema,
// IdempotencyConflict, CorruptStore, UnknownRun, StaleRunGeneration,
// TerminalRunImmutable, InvalidHumanInputParentState,
// InvalidOrchestrationAuthority, PolicyDenied, UnknownRuntimeSession,
// RuntimeSessionMismatch, RuntimeSessionUnavailable,
// HumanInputAlreadyPending, StoreFull, HumanInputIdentityConflict, the
// event validator's errors or OutOfMemory; any failure leaves the state as
// it was. A repeat of the key with the same call answers the request as it
// now stands, replayed, whatever its state.
Result<HumanInputRequestResult> requestHumanInput(DurableState& state, const HumanInputCall& call, std::int64_t nowMs);

// Expires every pending request whose deadline is at or before `nowMs`,
// each in a change of its own: the request expired, its run timed out, its
// task failed, its runtime session closing. A request whose run, task or
// session no longer fits it is left for a later pass rather than ending
// the sweep. Answers how many were expired; DurabilityUnavailable or
// OutOfMemory end it. Run at start-up and by the reconciliation pass.
Result<std::uint64_t> sweepHumanInputExpiry(DurableState& state, std::int64_t nowMs);

// The human input step of the reconciliation pass: for every answered
// request, the run it interrupted must still be that (stored, same
// generation, interrupted; else CorruptStore, and the request is skipped),
// and the scheduler is handed over from it to the continuation run. Answers
// how many were handed over; repeated calls change nothing.
Result<std::uint64_t> continueAnsweredHumanInput(const DurableState& state, Scheduler& scheduler);

// The params of human_input.resolve.
struct HumanInputResolveParams {
  std::string requestId;
  std::uint64_t runGeneration = 0;
  std::string payloadDigest;
  std::string selectedOption;
  std::string actor;
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;

  static constexpr auto fields() {
    using records::required;
    using P = HumanInputResolveParams;
    return records::FieldTable{
        required("request_id", &P::requestId),
        required("run_generation", &P::runGeneration),
        required("payload_digest", &P::payloadDigest),
        required("selected_option", &P::selectedOption),
        required("actor", &P::actor),
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
    };
  }
  bool operator==(const HumanInputResolveParams&) const = default;
};

struct HumanInputResolution {
  HumanInputRequest request;
  std::optional<Run> continuationRun;
  bool replayed = false;
};

// The text a continuation run starts from: the request, the prompt (cut at
// a character boundary within kMaxResolutionPromptBytes, then "…"), the
// answer, who gave it and the payload digest. InvalidHumanInputResolution
// when it would exceed kMaxResolutionTextBytes or carry a credential marker.
Result<std::string> formatHumanInputResolution(const HumanInputRequest& request, std::string_view selectedOption,
                                               std::string_view actor);

// Answers a pending request at `nowMs`: the request answered, its run
// interrupted, a continuation run of the task queued, the task admitted
// again, the runtime session closing, one event. The same answer again is a
// replay. DurabilityUnavailable, InvalidHumanInputResolution,
// UnknownHumanInputRequest, HumanInputBindingMismatch,
// HumanInputResponseDenied, HumanInputAlreadyResolved, HumanInputExpired,
// StoreFull, CorruptStore, InvalidHumanInputParentState,
// HumanInputContinuationIdentityConflict, the event validator's errors or
// OutOfMemory; any failure leaves the state as it was.
Result<HumanInputResolution> resolveHumanInput(DurableState& state, const HumanInputResolveParams& params,
                                              std::int64_t nowMs);

// {"request":...,"continuation_run":...,"replayed":...}, absent keys left out.
void writeHumanInputResolveResult(json::Writer& w, const HumanInputResolution& resolution);

}  // namespace orvex::divida
