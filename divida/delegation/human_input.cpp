/*
 * Pauses a working run for a human answer and later resumes or times it out, each step as one
 * staged state change. Asking records a pending request and moves the run to waiting for the user,
 * its task to waiting and its runtime session to requires-action. Answering interrupts the parent
 * run and stages a queued continuation run that becomes the task's latest run. Expiry times the
 * run out and fails the task. bindingOf re-checks that the request's run, task and session still
 * line up before either ending. Asking is made repeatable by a receipt under the idempotency key,
 * and answering by comparing against the stored answer; a separate pass hands answered requests to
 * the scheduler.
 */
#include "divida/delegation/human_input.h"

#include <algorithm>
#include <utility>

#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/base/text_screen.h"
#include "divida/records/delegation/human_input_validation.h"
#include "divida/records/record_validators.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/task_submission.h"
#include "divida/state/receipts.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Closed and lost sessions are left as they are when a request ends; any other session is moved to
// closing.
bool isSessionFinal(RuntimeSessionState s) { return s == RuntimeSessionState::Closed || s == RuntimeSessionState::Lost; }

// Options: 1 to 16 distinct screened texts without tab or line feed.
bool optionsValid(const std::vector<std::string>& options) {
  // A list fails when it is empty, longer than 16 entries, or holds an entry that fails the
  // screen.
  if (options.empty() || options.size() > kMaxHumanInputOptions) return false;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (!isMarkerFreeText(options[i], kMaxHumanInputOptionBytes, false)) return false;
    // Each option is compared only with the options before it. For ["yes","no","yes"], index 2
    // finds "yes" in the first two and the list fails.
    if (std::ranges::count(std::span(options).first(i), options[i]) != 0) return false;
  }
  return true;
}

// The ids must be UUIDs, the generation nonzero and the policy digest lowercase hex, and the texts
// and options must pass their screens. Only then is the schema checked against the options.
Result<void> checkCallShape(const HumanInputCall& call) {
  const bool valid = isUuid(call.runId) && isUuid(call.runtimeSessionId) && isUuid(call.processInstanceId) &&
                     call.runGeneration != 0 && isLowercaseHexDigest(call.policyDigest) &&
                     isMarkerFreeText(call.schemaJson, kMaxHumanInputSchemaBytes, true) &&
                     isMarkerFreeText(call.prompt, kMaxHumanInputPromptBytes, true) && optionsValid(call.options);
  if (!valid) return fail(Error::InvalidHumanInputRequest);
  return validateHumanInputSchema(call.schemaJson, call.options);
}

// The run, its task and its runtime session that a stored request belongs
// to, positions into the state's lists.
struct RequestBinding {
  // These are indices into the state's lists, used to put updated copies back in place, so they
  // hold only while those lists are unchanged.
  std::size_t runAt = 0, taskAt = 0, sessionAt = 0;
};

// The request's run must still be the one waiting for it (the task's
// latest run, of the request's generation, waiting for the user) and its
// session the one the request came through; CorruptStore otherwise, or
// `parentStateError` for a run no longer waiting.
Result<RequestBinding> bindingOf(const DurableState& state, const HumanInputRequest& request,
                                 Error parentStateError) {
  const auto runAt = findIndex<Run>(state, request.runId);
  if (!runAt) return fail(Error::CorruptStore);
  const Run& run = state.runs[*runAt];
  // Callers choose this error: expiry passes CorruptStore and answering passes
  // InvalidHumanInputParentState.
  if (run.generation != request.runGeneration || run.state != RunState::WaitingForUser) return fail(parentStateError);
  const auto taskAt = findIndex<Task>(state, run.taskId);
  // The task must still name this run as its latest run, or the store is treated as corrupt.
  if (!taskAt || state.tasks[*taskAt].latestRunId != run.id) return fail(Error::CorruptStore);
  const auto sessionAt = findIndex<RuntimeSession>(state, request.runtimeSessionId);
  if (!sessionAt) return fail(Error::CorruptStore);
  const RuntimeSession& session = state.runtimeSessions[*sessionAt];
  // The session must be the one the request came through, matching by run, generation and process
  // instance.
  if (session.runId != run.id || session.runGeneration != request.runGeneration ||
      session.processInstanceId != request.processInstanceId) {
    return fail(Error::CorruptStore);
  }
  return RequestBinding{*runAt, *taskAt, *sessionAt};
}

// Expires the request at position `at` in a change of its own, so one failure does not block the
// others in a sweep.
Result<void> expireOne(DurableState& state, std::size_t at, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<void> {
    // The records are copies that are edited and then put back in place.
    HumanInputRequest request = state.humanInputRequests[at];
    auto binding = bindingOf(state, request, Error::CorruptStore);
    if (!binding) return fail(binding.error());
    Run run = state.runs[binding->runAt];
    Task task = state.tasks[binding->taskAt];
    RuntimeSession session = state.runtimeSessions[binding->sessionAt];
    // Stored times never run backwards, whatever the clock did.
    const std::int64_t when = std::max({nowMs, request.requestedAtMs, run.lastActivityAtMs});
    request.state = HumanInputState::Expired;
    request.resolvedAtMs = when;
    // The run times out, and its task fails with the same summary.
    run.state = RunState::TimedOut;
    run.lastActivityAtMs = when;
    run.finishedAtMs = when;
    run.resultSummary = std::string(kHumanInputExpiredSummary);
    task.state = TaskState::Failed;
    // A task is never completed before it was admitted.
    task.completedAtMs = std::max(when, task.admittedAtMs);
    task.resultSummary = run.resultSummary;
    if (!isSessionFinal(session.state)) {
      session.state = RuntimeSessionState::Closing;
      session.updatedAtMs = std::max(when, session.updatedAtMs);
    }
    // A stored request that no longer validates once expired is reported as a corrupt store.
    if (auto r = validateHumanInputRequest(request); !r) return fail(Error::CorruptStore);

    // The event is tied to the request and caused by the run.
    EventInput& event = change.eventFor(run, EventKind::HumanInputExpired, kHumanInputExpiredSummary, when);
    event.correlationId = request.id;
    event.causationId = run.id;
    change.put(state.tasks, binding->taskAt, std::move(task));
    change.put(state.runs, binding->runAt, std::move(run));
    change.put(state.runtimeSessions, binding->sessionAt, std::move(session));
    change.put(state.humanInputRequests, at, std::move(request));
    return change.commit();
  });
}

// The continuation run: the parent's task, workspace, computer, links and
// authority, one attempt and generation on, queued, starting from the
// resolution text; nothing of the parent's execution carried over.
Run continuationOf(const Run& parent, const HumanInputRequest& request, std::string summary, std::int64_t at) {
  // The parent is copied and then overridden. The id is derived from the request id, so every
  // answer to the same request derives the same run id.
  Run next = parent;
  next.id = nameBasedUuid(request.id, kNsHumanInputContinuationRun);
  // The attempt and the generation each go up by one, so attempt 2 at generation 4 becomes attempt
  // 3 at generation 5; resolveHumanInput refuses when either is already at its maximum.
  next.attempt = parent.attempt + 1;
  next.generation = request.runGeneration + 1;
  next.state = RunState::Queued;
  next.continuationKind = ContinuationKind::HumanInput;
  next.continuationId = request.id;
  next.continuationOfRunId = parent.id;
  next.continuationInputSummary = std::move(summary);
  next.createdAtMs = at;
  next.lastActivityAtMs = at;
  // Fields that describe the parent's execution are cleared, so the new run starts with none of
  // them.
  next.credentialBindingId.reset();
  next.zuzaSessionId.reset();
  next.startedAtMs.reset();
  next.finishedAtMs.reset();
  next.resultSummary.reset();
  return next;
}

// An answered request must hold its continuation run id, option and actor. The continuation run is
// answered as it is now stored, marked replayed.
Result<HumanInputResolution> replayOf(const DurableState& state, const HumanInputRequest& request) {
  if (!request.continuationRunId || !request.selectedOption || !request.actor) return fail(Error::CorruptStore);
  const auto runAt = findIndex<Run>(state, *request.continuationRunId);
  if (!runAt) return fail(Error::CorruptStore);
  return HumanInputResolution{request, state.runs[*runAt], true};
}

}  // namespace

// The receipt compares this hash of the call record, with absent keys omitted, to tell a repeat
// from a different call under the same key.
std::string humanInputCallDigest(const HumanInputCall& call) {
  std::string text;
  json::Writer w(text);
  records::writeRecord(w, call, records::AbsentKeys::Omitted);
  return sha256Hex(text);
}

// Checks the call's shape, then its receipt, then the deadline, run, authority, session, any
// already-pending request, the task and capacity. It then stages the state changes, the request
// and its receipt together.
Result<HumanInputRequestResult> requestHumanInput(DurableState& state, const HumanInputCall& call, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<HumanInputRequestResult> {
    if (auto r = validateIdempotencyKey(call.idempotencyKey); !r) return fail(r.error());
    if (auto r = checkCallShape(call); !r) return fail(r.error());
    const std::string digest = humanInputCallDigest(call);
    // The receipt is read before the deadline and run checks, so a repeat replays even after the
    // run has moved on or the deadline has passed.
    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, call.idempotencyKey)) {
      if (receipt->kind != OrchestrationReceiptKind::OrchestrationHumanInput || receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      const HumanInputRequest* stored = findRecord<HumanInputRequest>(state, receipt->entityId);
      if (stored == nullptr) return fail(Error::CorruptStore);
      return HumanInputRequestResult{*stored, true};
    }
    // The deadline must lie strictly in the future; one equal to now is refused.
    if (call.expiresAtMs && *call.expiresAtMs <= nowMs) return fail(Error::InvalidHumanInputRequest);

    const auto runAt = findIndex<Run>(state, call.runId);
    if (!runAt) return fail(Error::UnknownRun);
    Run run = state.runs[*runAt];
    // The checks run in this order: generation, then terminal state, then working state, then
    // orchestration authority, then policy digest.
    if (run.generation != call.runGeneration) return fail(Error::StaleRunGeneration);
    if (isTerminalRunState(run.state)) return fail(Error::TerminalRunImmutable);
    if (run.state != RunState::Working) return fail(Error::InvalidHumanInputParentState);
    if (!run.orchestrationAuthority) return fail(Error::InvalidOrchestrationAuthority);
    if (run.orchestrationAuthority->policyDigest != call.policyDigest) return fail(Error::PolicyDenied);
    const auto sessionAt = findIndex<RuntimeSession>(state, call.runtimeSessionId);
    if (!sessionAt) return fail(Error::UnknownRuntimeSession);
    RuntimeSession session = state.runtimeSessions[*sessionAt];
    if (session.runId != run.id || session.runGeneration != call.runGeneration ||
        session.processInstanceId != call.processInstanceId) {
      return fail(Error::RuntimeSessionMismatch);
    }
    // Only a running session or one awaiting action can take a request.
    if (session.state != RuntimeSessionState::Running && session.state != RuntimeSessionState::RequiresAction) {
      return fail(Error::RuntimeSessionUnavailable);
    }
    // Each run generation may have only one pending request.
    for (const HumanInputRequest& other : ofRun<HumanInputRequest>(state, run.id, run.generation)) {
      if (other.state == HumanInputState::Pending) return fail(Error::HumanInputAlreadyPending);
    }
    const auto taskAt = findIndex<Task>(state, run.taskId);
    if (!taskAt || state.tasks[*taskAt].latestRunId != run.id) return fail(Error::CorruptStore);
    if (state.humanInputRequests.size() >= kMaxHumanInputRequests ||
        state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts) {
      return fail(Error::StoreFull);
    }

    HumanInputRequest request;
    // The receipt already missed, so a request already holding this derived id belongs to no
    // receipt of this key.
    request.id = nameBasedUuid(call.idempotencyKey, kNsOrchestrationHumanInput);
    if (findIndex<HumanInputRequest>(state, request.id)) return fail(Error::HumanInputIdentityConflict);
    // The payload digest covers the schema, prompt, options and deadline, and resolveHumanInput
    // must be given it back.
    auto schemaDigest = canonicalJsonDigest(call.schemaJson);
    if (!schemaDigest) return fail(schemaDigest.error());
    auto payloadDigest = humanInputRequestDigest(call.schemaJson, call.prompt, call.options, call.expiresAtMs);
    if (!payloadDigest) return fail(payloadDigest.error());
    // Not before the run and the session began, so the request loads again
    // after a clock step back.
    const std::int64_t at = std::max({nowMs, run.createdAtMs, session.createdAtMs});
    request.runId = run.id;
    request.runGeneration = call.runGeneration;
    request.runtimeSessionId = session.id;
    request.processInstanceId = session.processInstanceId;
    request.policyDigest = run.orchestrationAuthority->policyDigest;
    request.schemaJson = call.schemaJson;
    request.schemaDigest = std::move(*schemaDigest);
    request.prompt = call.prompt;
    request.options = call.options;
    request.payloadDigest = std::move(*payloadDigest);
    request.state = HumanInputState::Pending;
    request.requestedAtMs = at;
    request.expiresAtMs = call.expiresAtMs;
    // A request that fails its full validation is refused as an invalid request.
    if (auto r = validateHumanInputRequest(request); !r) return fail(Error::InvalidHumanInputRequest);

    Task task = state.tasks[*taskAt];
    task.state = TaskState::Waiting;
    run.state = RunState::WaitingForUser;
    // Stored activity times are only ever raised, never lowered.
    run.lastActivityAtMs = std::max(at, run.lastActivityAtMs);
    session.state = RuntimeSessionState::RequiresAction;
    session.updatedAtMs = std::max(at, session.updatedAtMs);

    EventInput& event = change.eventFor(run, EventKind::HumanInputRequested, kHumanInputRequestedSummary, at);
    event.correlationId = request.id;
    event.causationId = run.id;
    change.put(state.tasks, *taskAt, std::move(task));
    change.put(state.runs, *runAt, std::move(run));
    change.put(state.runtimeSessions, *sessionAt, std::move(session));
    // The request is listed as an event change; the task, run and session are staged through put.
    event.changes.push_back(EventChange{request});
    change.append(state.humanInputRequests, request);
    // The receipt is added last. A receipt failure returns before install, leaving nothing
    // published.
    if (auto r = appendOrchestrationReceipt(change, call.idempotencyKey, OrchestrationReceiptKind::OrchestrationHumanInput,
                                            request.id, std::nullopt, digest);
        !r) {
      return fail(r.error());
    }
    if (auto r = change.install(); !r) return fail(r.error());
    return HumanInputRequestResult{std::move(request), false};
  });
}

// Returns how many requests were expired. A request expires once now reaches its deadline, so with
// a deadline of 1000 and now at 1000 it expires. An error for which endsPass holds stops the
// sweep, and any other error skips that request.
Result<std::uint64_t> sweepHumanInputExpiry(DurableState& state, std::int64_t nowMs) {
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  std::uint64_t expired = 0;
  for (std::size_t i = 0; i < state.humanInputRequests.size(); ++i) {
    const HumanInputRequest& request = state.humanInputRequests[i];
    if (request.state != HumanInputState::Pending || !request.expiresAtMs || nowMs < *request.expiresAtMs) continue;
    if (auto r = expireOne(state, i, nowMs); !r) {
      if (endsPass(r.error())) return fail(r.error());
      continue;  // left for a later pass
    }
    ++expired;
  }
  return expired;
}

// Reads the state without changing it, passing each answered request to scheduleContinuationRun
// and counting the ones that succeed; errors are handled as in the expiry sweep.
Result<std::uint64_t> continueAnsweredHumanInput(const DurableState& state, Scheduler& scheduler) {
  std::uint64_t handedOver = 0;
  for (const HumanInputRequest& request : state.humanInputRequests) {
    if (request.state != HumanInputState::Answered) continue;
    auto r = scheduleContinuationRun(state, scheduler, request);
    if (!r) {
      if (endsPass(r.error())) return fail(r.error());
      continue;
    }
    ++handedOver;
  }
  return handedOver;
}

Result<std::string> formatHumanInputResolution(const HumanInputRequest& request, std::string_view selectedOption,
                                               std::string_view actor) {
  // The prompt is cut at the point utf8PrefixLength gives for the byte bound.
  const std::size_t cut = utf8PrefixLength(request.prompt, kMaxResolutionPromptBytes);
  std::string text = "Human input request " + request.id + " resolved.\nPrompt: ";
  text += std::string_view(request.prompt).substr(0, cut);
  // The ellipsis depends on the prompt's full byte size, not on the cut length.
  if (request.prompt.size() > kMaxResolutionPromptBytes) text += kEllipsis;
  text += "\nResponse: ";
  text += selectedOption;
  text += "\nActor: ";
  text += actor;
  text += "\nPayload digest: ";
  text += request.payloadDigest;
  // The whole text must stay within its own bound and carry no credential marker, because it
  // becomes both the parent's result summary and the continuation's input.
  if (text.size() > kMaxResolutionTextBytes || hasCredentialMarker(text)) {
    return fail(Error::InvalidHumanInputResolution);
  }
  return text;
}

// Checks the answer's shape, finds the request, checks the binding, the option and the request's
// state, then the deadline, capacity and parent run, and finally stages the parent's end and the
// continuation run.
Result<HumanInputResolution> resolveHumanInput(DurableState& state, const HumanInputResolveParams& params,
                                              std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<HumanInputResolution> {
    if (!isUuid(params.requestId) || params.runGeneration == 0 || !isLowercaseHexDigest(params.payloadDigest) ||
        !isMarkerFreeText(params.selectedOption, kMaxHumanInputOptionBytes, false) ||
        !isMarkerFreeText(params.actor, kMaxHumanInputActorBytes, false)) {
      return fail(Error::InvalidHumanInputResolution);
    }
    const auto at = findIndex<HumanInputRequest>(state, params.requestId);
    if (!at) return fail(Error::UnknownHumanInputRequest);
    HumanInputRequest request = state.humanInputRequests[*at];
    // The answer must name the request's own generation and payload digest.
    if (request.runGeneration != params.runGeneration || request.payloadDigest != params.payloadDigest) {
      return fail(Error::HumanInputBindingMismatch);
    }
    // The option is checked before the state, so an option the request never offered is refused
    // even once the request is answered.
    if (std::ranges::find(request.options, params.selectedOption) == request.options.end()) {
      return fail(Error::HumanInputResponseDenied);
    }
    switch (request.state) {
      case HumanInputState::Pending:
        break;
      case HumanInputState::Answered:
        // The same option from the same actor replays the stored answer; any other answer to an
        // answered request is refused.
        if (request.selectedOption == params.selectedOption && request.actor == params.actor) {
          return replayOf(state, request);
        }
        return fail(Error::HumanInputAlreadyResolved);
      case HumanInputState::Cancelled:
        return fail(Error::HumanInputAlreadyResolved);
      case HumanInputState::Expired:
        return fail(Error::HumanInputExpired);
    }
    // A pending request past its deadline counts as expired even before a sweep has marked it.
    if (request.expiresAtMs && *request.expiresAtMs <= nowMs) return fail(Error::HumanInputExpired);
    // Answering adds exactly one run.
    if (state.runs.size() >= kMaxRuns) return fail(Error::StoreFull);
    const auto runAt = findIndex<Run>(state, request.runId);
    if (!runAt) return fail(Error::CorruptStore);
    auto binding = bindingOf(state, request, Error::InvalidHumanInputParentState);
    if (!binding) return fail(binding.error());
    Run parent = state.runs[binding->runAt];
    // Refused here because the continuation raises both the attempt and the generation by one.
    if (parent.generation == UINT64_MAX || parent.attempt == UINT32_MAX) return fail(Error::StoreFull);
    auto text = formatHumanInputResolution(request, params.selectedOption, params.actor);
    if (!text) return fail(text.error());

    // Times are raised to what is already stored, so that nothing of the
    // change runs backwards after a clock step.
    const std::int64_t when = std::max({nowMs, request.requestedAtMs, parent.lastActivityAtMs});
    Run continuation = continuationOf(parent, request, *text, when);
    // Another run already holding the derived id blocks the continuation.
    if (findIndex<Run>(state, continuation.id)) return fail(Error::HumanInputContinuationIdentityConflict);
    Task task = state.tasks[binding->taskAt];
    RuntimeSession session = state.runtimeSessions[binding->sessionAt];
    // The parent ends interrupted with the resolution text as its summary, and the task points at
    // the continuation again as admitted.
    parent.state = RunState::Interrupted;
    parent.lastActivityAtMs = when;
    parent.finishedAtMs = when;
    parent.resultSummary = *text;
    task.latestRunId = continuation.id;
    task.state = TaskState::Admitted;
    task.completedAtMs.reset();
    task.resultSummary.reset();
    request.state = HumanInputState::Answered;
    request.selectedOption = params.selectedOption;
    request.actor = params.actor;
    request.resolvedAtMs = when;
    request.continuationRunId = continuation.id;
    // Checked before anything is staged: an answer at or after the
    // deadline, raised there by the clock guard, is refused here.
    if (auto r = validateHumanInputRequest(request); !r) return fail(Error::InvalidHumanInputResolution);
    if (!isSessionFinal(session.state)) {
      session.state = RuntimeSessionState::Closing;
      session.updatedAtMs = std::max(when, session.updatedAtMs);
    }

    // The event belongs to the continuation run and is caused by the parent.
    EventInput& event = change.eventFor(continuation, EventKind::HumanInputResolved, kHumanInputResolvedSummary, when);
    event.correlationId = request.id;
    event.causationId = parent.id;
    change.put(state.tasks, binding->taskAt, std::move(task));
    change.put(state.runs, binding->runAt, parent);
    // The continuation is staged as a new run alongside the updated parent.
    stageNewRun(change, continuation);
    change.put(state.runtimeSessions, binding->sessionAt, std::move(session));
    // The request is copied rather than moved because the result still returns it.
    change.put(state.humanInputRequests, *at, request);
    if (auto r = change.install(); !r) return fail(r.error());
    return HumanInputResolution{std::move(request), std::move(continuation), false};
  });
}

// The continuation_run key is written only when the resolution carries a run.
void writeHumanInputResolveResult(json::Writer& w, const HumanInputResolution& resolution) {
  w.beginObject();
  w.key("request");
  records::writeRecord(w, resolution.request, records::AbsentKeys::Omitted);
  if (resolution.continuationRun) {
    w.key("continuation_run");
    records::writeRecord(w, *resolution.continuationRun, records::AbsentKeys::Omitted);
  }
  w.key("replayed");
  w.boolean(resolution.replayed);
  w.endObject();
}

}  // namespace orvex::divida
