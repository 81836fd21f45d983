/*
 * Keeps each agent reply as a RuntimeMessage in one list and its RuntimeMessageMutation at the
 * same index of a second list, and changes both lists together. applyAgentMessageObservation runs
 * its checks and builds the new record pair inside a changeState attempt, then appends a new pair
 * or moves a changed pair to the end with stageAtEnd, so the front of the lists holds the least
 * recently changed messages. When the table is full, compactTerminalRuntimeMessage drops the first
 * message of a finished run in its own commit and the attempt runs once more. A finalization is
 * built by prepareRuntimeMessageFinalization first, which stores nothing but may commit a
 * compaction. It is then written by stageRuntimeMessageFinalization into a change that already has
 * a current event.
 */
#include "divida/runs/runtime_messages.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/records/remote/runtime_session_validation.h"
#include "divida/state/state_lookups.h"
#include "divida/state/event_emission.h"
#include "divida/state/state_change.h"

namespace orvex::divida {
namespace {


// A chunk is usable when it has at least one byte and no more bytes than a whole message may hold:
// a chunk of exactly kMaxRuntimeMessageTextBytes passes, and one byte more fails.
bool inChunkBounds(std::string_view chunk) { return !chunk.empty() && chunk.size() <= kMaxRuntimeMessageTextBytes; }

// Whether `sessionId` is the run's terminal session id spelled as a
// canonical id: the only session a final message may name without a
// runtime session record behind it.
bool isRunTerminalSession(const Run& run, std::string_view sessionId) {
  // The stored terminal id must have the expected length and the candidate must parse as a
  // canonical id; then the candidate with its dashes dropped must equal the stored digits exactly.
  // Example: "01234567-89ab-cdef-0123-456789abcdef" becomes "0123456789abcdef0123456789abcdef",
  // which matches a run whose terminal session id holds those digits.
  if (!run.zuzaSessionId || run.zuzaSessionId->size() != kZuzaSessionIdLength || !isUuid(sessionId)) return false;
  std::string digits;
  digits.reserve(kZuzaSessionIdLength);
  for (char c : sessionId) {
    if (c != '-') digits.push_back(c);
  }
  return digits == *run.zuzaSessionId;
}

// Moves entry `at` of both lists to their ends (the entries behind it move
// up) and replaces it with the given versions; taken back, both return to
// where they stood. Both lists keep their sizes, so nothing allocates.
void stageAtEnd(StateChange& change, std::size_t at, RuntimeMessage message, RuntimeMessageMutation mutation) {
  // Example with messages [A,B,C] and at 0: the step rotates the list to [B,C,A] and swaps in the
  // new A', giving [B,C,A'], while the holder keeps A. The undo swaps A back and rotates the last
  // entry to position 0, which restores [A,B,C]. `at` must be a valid index in both lists.
  auto& messages = change.state().runtimeMessages;
  auto& mutations = change.state().runtimeMessageMutations;
  // The do and undo lambdas share this one heap pair. After the step it holds the replaced old
  // records, and the undo needs them to put the lists back.
  auto holder = std::make_shared<std::pair<RuntimeMessage, RuntimeMessageMutation>>(std::move(message),
                                                                                    std::move(mutation));
  const auto from = static_cast<std::ptrdiff_t>(at);
  change.step(
      [&messages, &mutations, from, holder]() -> Result<void> {
        // Rotating [from, from+1, end) sends the entry at `from` to the back and moves each later
        // entry up by one.
        std::rotate(messages.begin() + from, messages.begin() + from + 1, messages.end());
        std::rotate(mutations.begin() + from, mutations.begin() + from + 1, mutations.end());
        std::swap(messages.back(), holder->first);
        std::swap(mutations.back(), holder->second);
        return {};
      },
      [&messages, &mutations, from, holder] {
        std::swap(messages.back(), holder->first);
        std::swap(mutations.back(), holder->second);
        // This rotation is the inverse of the one in the step: it brings the last entry back to
        // `from`.
        std::rotate(messages.begin() + from, messages.end() - 1, messages.end());
        std::rotate(mutations.begin() + from, mutations.end() - 1, mutations.end());
      });
}

}  // namespace

// The kind is folded in as an upsert/append flag, so the same chunk sent as an append and as an
// upsert gives different payload digests.
std::string runtimeMessagePayloadDigest(RuntimeMessageMutationKind kind, std::string_view chunk) {
  return runtimeMessageMutationDigest(kind == RuntimeMessageMutationKind::Upsert, chunk);
}

std::string runtimeMessageTextDigest(std::string_view text) { return runtimeMessageMaterializedDigest(text); }

// Works only when the table is exactly at its bound. It walks from the front, which holds the
// least recently changed messages, and removes the first message whose run is in a terminal state.
// Each message it passes is checked against its run's generation, so a corrupt entry ahead of the
// first finished run stops the walk. Entries after the removed one are not checked.
Result<std::size_t> compactTerminalRuntimeMessage(DurableState& state, std::int64_t nowMs) {
  auto& messages = state.runtimeMessages;
  auto& mutations = state.runtimeMessageMutations;
  // A table below the bound returns 0 before the list lengths are compared.
  if (messages.size() < kMaxRuntimeMessages) return 0;
  if (messages.size() != mutations.size()) return fail(Error::CorruptStore);
  if (messages.size() > kMaxRuntimeMessages) return fail(Error::StoreFull);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const RuntimeMessage& m = messages[i];
    const auto runAt = findIndex<Run>(state, m.runId);
    if (!runAt || state.runs[*runAt].generation != m.runGeneration) return fail(Error::CorruptStore);
    if (!isTerminalRunState(state.runs[*runAt].state)) continue;
    // The removal commits in its own change. Its event is opened with change.event rather than
    // eventFor, so no run is attached to it, and only the session id serves as its correlation.
    return changeState(state, [&](StateChange& change) -> Result<std::size_t> {
      EventInput& input = change.event(EventKind::RuntimeMessageChanged, kRuntimeMessageCompactedSummary, nowMs);
      input.correlationId = m.runtimeSessionId;
      input.changes.push_back(EventChange{RuntimeMessageRef{m.runtimeSessionId, m.runtimeMessageId}});
      // The same index is erased from both lists so that every message keeps its mutation record
      // at its own position.
      change.erase(messages, i);
      change.erase(mutations, i);
      if (auto installed = change.install(); !installed) return fail(installed.error());
      return 1;
    });
  }
  return 0;
}

// The attempt can run twice, so it reads every index afresh from `state` each time.
Result<AppliedAgentMessage> applyAgentMessageObservation(DurableState& state, const AgentMessageObservation& obs) {
  // A new message that finds the table full is refused before it stages
  // anything; the compaction that makes room is a change of its own (it
  // stands whatever becomes of the message), and the message is tried again.
  bool tableFull = false;
  const auto attempt = [&](StateChange& change) -> Result<AppliedAgentMessage> {
    // The mutation record for a message is later looked up by index, so the two lists must have
    // equal lengths.
    if (state.runtimeMessages.size() != state.runtimeMessageMutations.size()) return fail(Error::CorruptStore);
    // A revision of 0 can never pass, because `highest` starts at 0 and any new revision must
    // exceed it.
    if (obs.revisionOrOffset == 0 || obs.observedAtMs < 0 || !inChunkBounds(obs.chunk)) {
      return fail(Error::InvalidRuntimeMessage);
    }
    const auto sessionAt = findIndex<RuntimeSession>(state, obs.runtimeSessionId);
    if (!sessionAt) return fail(Error::RuntimeIntentMissing);
    const auto runAt = findIndex<Run>(state, obs.runId);
    if (!runAt) return fail(Error::UnknownRun);
    {
      const RuntimeSession& session = state.runtimeSessions[*sessionAt];
      if (session.runId != obs.runId || session.runGeneration != obs.runGeneration ||
          state.runs[*runAt].generation != obs.runGeneration) {
        return fail(Error::RuntimeSessionMismatch);
      }
    }

    const std::string payloadDigest = runtimeMessagePayloadDigest(obs.kind, obs.chunk);

    auto& messages = state.runtimeMessages;
    std::optional<std::size_t> at = findIndex<RuntimeMessage>(state, obs.runtimeSessionId, obs.runtimeMessageId);
    std::uint64_t highest = 0;
    std::size_t messagesOfSession = 0;
    // A single pass over the session gathers its message count and its highest revision, and
    // rejects a revision already held by a different message. So revisions are unique within a
    // session.
    for (const RuntimeMessage& m : messages) {
      if (m.runtimeSessionId != obs.runtimeSessionId) continue;
      ++messagesOfSession;
      highest = std::max(highest, m.revisionOrOffset);
      if (m.revisionOrOffset == obs.revisionOrOffset && m.runtimeMessageId != obs.runtimeMessageId) {
        return fail(Error::RuntimeMessageReplayConflict);
      }
    }

    // A stored message must have its mutation record at the very same index; a record found
    // elsewhere or not found at all means the lists have come apart.
    if (at) {
      const auto& mutations = state.runtimeMessageMutations;
      const auto mutationAt =
          std::find_if(mutations.begin(), mutations.end(), [&](const RuntimeMessageMutation& mu) {
            return mu.runtimeSessionId == obs.runtimeSessionId && mu.runtimeMessageId == obs.runtimeMessageId;
          });
      if (mutationAt == mutations.end() || static_cast<std::size_t>(mutationAt - mutations.begin()) != *at) {
        return fail(Error::CorruptStore);
      }
      const RuntimeMessage& m = messages[*at];
      const RuntimeMessageMutation& mu = *mutationAt;
      // A repeat of the stored revision counts as a replay only if the record's revision, kind and
      // payload digest all match. It is answered here, before the finalized, limit and run-state
      // checks, so it still succeeds after the run has ended.
      if (obs.revisionOrOffset == m.revisionOrOffset) {
        if (mu.revisionOrOffset == obs.revisionOrOffset && mu.mutation == obs.kind && mu.payloadDigest == payloadDigest) {
          return AppliedAgentMessage{m, true};
        }
        return fail(Error::RuntimeMessageReplayConflict);
      }
      // The revision is compared against the whole session, not only this message. With m1 at 5
      // and m2 at 8, a change of m1 at 7 is stale.
      if (obs.revisionOrOffset <= highest) return fail(Error::StaleRuntimeMessage);
      if (m.finalized) return fail(Error::RuntimeMessageFinalized);
      if (mu.mutationCount >= kMaxRuntimeMessageMutations) return fail(Error::RuntimeMessageMutationLimit);
    } else {
      // For a new message the session-count limit is checked before staleness, so a full session
      // reports RuntimeMessageSessionLimit even when the revision is also too low.
      if (messagesOfSession >= kMaxRuntimeMessagesPerSession) return fail(Error::RuntimeMessageSessionLimit);
      if (obs.revisionOrOffset <= highest) return fail(Error::StaleRuntimeMessage);
    }

    {
      const RunState runState = state.runs[*runAt].state;
      const RuntimeSessionState sessionState = state.runtimeSessions[*sessionAt].state;
      // A run may produce only while Working or WaitingForApproval, and a session only while
      // Running or RequiresAction.
      const bool runMayProduce = runState == RunState::Working || runState == RunState::WaitingForApproval;
      const bool sessionMayProduce =
          sessionState == RuntimeSessionState::Running || sessionState == RuntimeSessionState::RequiresAction;
      if (!runMayProduce || !sessionMayProduce) return fail(Error::RuntimeMessageNotAuthorized);
    }

    // Only a new message needs room, because a change replaces its entry in place. The flag is
    // what tells the caller to compact and try again.
    if (!at && messages.size() >= kMaxRuntimeMessages) {
      tableFull = true;
      return fail(Error::StoreFull);
    }

    const RuntimeMessage* old = at ? &messages[*at] : nullptr;
    std::string text;
    // An append to a stored message joins the old text and the chunk, and the sum is checked
    // against the bound before anything is built. An upsert, or the first chunk of a new message
    // of either kind, becomes the whole text.
    if (old != nullptr && obs.kind == RuntimeMessageMutationKind::Append) {
      if (old->text.size() + obs.chunk.size() > kMaxRuntimeMessageTextBytes) {
        return fail(Error::RuntimeMessageTooLarge);
      }
      text.reserve(old->text.size() + obs.chunk.size());
      text.append(old->text).append(obs.chunk);
    } else {
      text.assign(obs.chunk);
    }

    RuntimeMessage next;
    next.runtimeSessionId = std::string(obs.runtimeSessionId);
    next.runId = std::string(obs.runId);
    next.runGeneration = obs.runGeneration;
    next.runtimeMessageId = std::string(obs.runtimeMessageId);
    next.observationKind = MessageObservationKind::AgentMessage;
    next.revisionOrOffset = obs.revisionOrOffset;
    next.finalized = false;
    // The creation time is kept, and the update time takes the larger value. A chunk observed at
    // 4000 after one at 5000 therefore leaves updatedAtMs at 5000.
    next.createdAtMs = old != nullptr ? old->createdAtMs : obs.observedAtMs;
    next.updatedAtMs = old != nullptr ? std::max(old->updatedAtMs, obs.observedAtMs) : obs.observedAtMs;
    std::string materializedDigest = runtimeMessageTextDigest(text);
    next.text = std::move(text);
    // The whole text is validated here, which is why a first chunk of only spaces is refused while
    // the same spaces appended after other text pass.
    if (!validateRuntimeMessage(next)) return fail(Error::InvalidRuntimeMessage);

    RuntimeMessageMutation mutation;
    mutation.runtimeSessionId = next.runtimeSessionId;
    mutation.runtimeMessageId = next.runtimeMessageId;
    mutation.revisionOrOffset = next.revisionOrOffset;
    mutation.mutation = obs.kind;
    mutation.payloadDigest = payloadDigest;
    mutation.materializedDigest = std::move(materializedDigest);
    // The count continues from the record at the message's own index: the third change of a
    // message stores 3.
    mutation.mutationCount = at ? state.runtimeMessageMutations[*at].mutationCount + 1 : 1;

    const Run& run = state.runs[*runAt];
    // Because eventFor is used, the event carries the run and its task. The session is the
    // correlation and the run is the cause.
    EventInput& input = change.eventFor(run, EventKind::RuntimeMessageChanged, kRuntimeMessageUpdatedSummary,
                                        obs.observedAtMs);
    input.state.reset();
    input.correlationId = std::string(obs.runtimeSessionId);
    input.causationId = run.id;
    input.changes.push_back(EventChange{next});
    // The answer is copied before `next` is moved into the change.
    RuntimeMessage answer = next;
    // New pairs are appended; a changed pair goes through stageAtEnd, so the lists stay ordered by
    // latest change.
    if (!at) {
      change.append(messages, std::move(next));
      change.append(state.runtimeMessageMutations, std::move(mutation));
    } else {
      stageAtEnd(change, *at, std::move(next), std::move(mutation));
    }
    if (auto installed = change.install(); !installed) return fail(installed.error());
    return AppliedAgentMessage{std::move(answer), false};
  };
  // Any failure other than the table-full refusal, and any success, is returned as it is.
  auto applied = changeState(state, attempt);
  if (applied || !tableFull) return applied;
  // Only messages of finished runs go, and only those: a message that was
  // found in the table stays where it is.
  auto removed = compactTerminalRuntimeMessage(state, obs.observedAtMs);
  if (!removed) return fail(removed.error());
  // With no finished run's message to drop, the table stays full.
  if (*removed == 0) return fail(Error::StoreFull);
  tableFull = false;
  return changeState(state, attempt);
}

namespace {

// Turns the run's Running session idle as of nowMs and, if the session holds messages of this run
// generation, marks the one with the highest revision final. The session is built even when no
// message qualifies. No mutation record is built, because the finalized message keeps its existing
// record.
Result<PreparedFinalization> prepareLatestAgentMessage(DurableState& state, const Run& run, std::uint64_t generation,
                                                       std::int64_t nowMs, std::string_view sessionId) {
  PreparedFinalization out;
  const auto sessionAt = findIndex<RuntimeSession>(state, sessionId);
  if (!sessionAt) return fail(Error::RuntimeIntentMissing);
  const RuntimeSession& stored = state.runtimeSessions[*sessionAt];
  // The session must belong to this run and generation, be Running, have no cancellation requested
  // or confirmed, and not have been updated after nowMs.
  if (stored.runId != run.id || stored.runGeneration != generation || stored.state != RuntimeSessionState::Running ||
      stored.cancellationRequested || stored.cancellationConfirmed || stored.updatedAtMs > nowMs) {
    return fail(Error::RuntimeMessageNotAuthorized);
  }
  RuntimeSession session = stored;
  session.state = RuntimeSessionState::Idle;
  session.updatedAtMs = nowMs;
  session.lostAtMs.reset();
  if (auto valid = validateRuntimeSession(session); !valid) return fail(valid.error());
  out.sessionAt = sessionAt;
  out.session = std::move(session);

  const auto& messages = state.runtimeMessages;
  // An empty table yields only the session change, without the list-length check.
  if (messages.empty()) return out;
  if (messages.size() != state.runtimeMessageMutations.size()) return fail(Error::CorruptStore);
  std::optional<std::size_t> latest;
  // The scan covers the positions positionsOfRun yields for this run and generation, and keeps
  // those in the given session. Finding a message already final there is treated as corruption.
  for (std::size_t i : positionsOfRun<RuntimeMessage>(state, run.id, generation)) {
    const RuntimeMessage& m = messages[i];
    if (m.runtimeSessionId != sessionId) continue;
    if (m.finalized) return fail(Error::CorruptStore);
    if (!latest || m.revisionOrOffset > messages[*latest].revisionOrOffset) latest = i;
  }
  if (!latest) return out;
  const RuntimeMessage& m = messages[*latest];
  // Finalizing must not move the message's update time backwards.
  if (m.updatedAtMs > nowMs) return fail(Error::InvalidRuntimeMessageFinalization);
  RuntimeMessage final = m;
  final.finalized = true;
  final.updatedAtMs = nowMs;
  if (!validateRuntimeMessage(final)) return fail(Error::InvalidRuntimeMessageFinalization);
  out.messageAt = latest;
  out.message = std::move(final);
  return out;
}

// Builds a brand-new final message whose message id is the run id, with a fresh Upsert mutation
// record whose count is 1. No session change is built.
Result<PreparedFinalization> prepareTerminalResponse(DurableState& state, const Run& run, std::uint64_t generation,
                                                     std::int64_t nowMs, std::string_view sessionId,
                                                     std::string_view text) {
  if (state.runtimeMessages.size() != state.runtimeMessageMutations.size()) return fail(Error::CorruptStore);
  if (sessionId.empty() || !inChunkBounds(text)) return fail(Error::InvalidRuntimeMessage);
  // The message id is the run id, so each session can hold only one terminal response per run; a
  // second one conflicts.
  if (findIndex<RuntimeMessage>(state, sessionId, run.id)) return fail(Error::RuntimeMessageReplayConflict);
  // The final message must stay loadable: it names either a runtime session
  // of this very run or, with no session record behind it, the run's own
  // terminal session.
  if (const auto sessionAt = findIndex<RuntimeSession>(state, sessionId)) {
    const RuntimeSession& session = state.runtimeSessions[*sessionAt];
    if (session.runId != run.id || session.runGeneration != generation) {
      return fail(Error::RuntimeMessageNotAuthorized);
    }
  } else if (!isRunTerminalSession(run, sessionId)) {
    return fail(Error::RuntimeMessageNotAuthorized);
  }
  // This compaction commits at once, ahead of the run's transition, and it stays committed if the
  // transition later fails.
  if (state.runtimeMessages.size() >= kMaxRuntimeMessages) {
    auto removed = compactTerminalRuntimeMessage(state, nowMs);
    if (!removed) return fail(removed.error());
    if (*removed == 0) return fail(Error::StoreFull);
  }

  // The revision follows every message of the session and, so that the
  // final message stays the run's latest, every message of the run's
  // generation in other sessions too.
  std::uint64_t highest = 0;
  std::size_t messagesOfSession = 0;
  // Example: if this session holds revisions 3 and 4, and another session of the same run
  // generation holds 9, then `highest` is 9 and the response takes revision 10.
  for (const RuntimeMessage& m : state.runtimeMessages) {
    const bool ofSession = m.runtimeSessionId == sessionId;
    messagesOfSession += ofSession ? 1 : 0;
    if (ofSession || (m.runId == run.id && m.runGeneration == generation)) {
      highest = std::max(highest, m.revisionOrOffset);
    }
  }
  if (messagesOfSession >= kMaxRuntimeMessagesPerSession) return fail(Error::RuntimeMessageSessionLimit);
  // `highest + 1` would wrap to 0 at the largest value, so that case is refused.
  if (highest == std::numeric_limits<std::uint64_t>::max()) return fail(Error::RuntimeMessageMutationLimit);

  PreparedFinalization out;
  RuntimeMessage message;
  message.runtimeSessionId = std::string(sessionId);
  message.runId = run.id;
  message.runGeneration = generation;
  message.runtimeMessageId = run.id;
  message.observationKind = MessageObservationKind::AgentMessage;
  message.revisionOrOffset = highest + 1;
  message.text = std::string(text);
  // The response is final from the start, with both of its times set to nowMs.
  message.finalized = true;
  message.createdAtMs = nowMs;
  message.updatedAtMs = nowMs;
  if (!validateRuntimeMessage(message)) return fail(Error::InvalidRuntimeMessage);

  RuntimeMessageMutation mutation;
  mutation.runtimeSessionId = message.runtimeSessionId;
  mutation.runtimeMessageId = message.runtimeMessageId;
  mutation.revisionOrOffset = message.revisionOrOffset;
  mutation.mutation = RuntimeMessageMutationKind::Upsert;
  mutation.payloadDigest = runtimeMessagePayloadDigest(RuntimeMessageMutationKind::Upsert, text);
  mutation.materializedDigest = runtimeMessageTextDigest(text);
  mutation.mutationCount = 1;

  out.message = std::move(message);
  out.mutation = std::move(mutation);
  return out;
}

}  // namespace

// Dispatches on the variant. NoRuntimeMessageFinalization falls through to an empty
// PreparedFinalization, which staging then ignores.
Result<PreparedFinalization> prepareRuntimeMessageFinalization(DurableState& state, const Run& run,
                                                               std::uint64_t generation, std::int64_t nowMs,
                                                               const RuntimeMessageFinalization& finalization) {
  if (const auto* latest = std::get_if<LatestAgentMessageFinalization>(&finalization)) {
    return prepareLatestAgentMessage(state, run, generation, nowMs, latest->runtimeSessionId);
  }
  if (const auto* response = std::get_if<TerminalResponseFinalization>(&finalization)) {
    return prepareTerminalResponse(state, run, generation, nowMs, response->runtimeSessionId, response->text);
  }
  return PreparedFinalization{};
}

// Must be called on a change that already has a current event, because the message is added to
// that event's changes. The session is put back at its index. A finalized existing message moves
// to the end together with a copy of its unchanged mutation record, taken before stageAtEnd
// consumes it. A terminal response is appended together with its new record.
void stageRuntimeMessageFinalization(StateChange& change, PreparedFinalization prepared) {
  DurableState& state = change.state();
  if (prepared.session) change.put(state.runtimeSessions, *prepared.sessionAt, std::move(*prepared.session));
  if (!prepared.message) return;
  change.currentEvent().changes.push_back(EventChange{*prepared.message});
  if (prepared.messageAt) {
    // The mutation record is not changed; it moves with its message.
    RuntimeMessageMutation mutation = state.runtimeMessageMutations[*prepared.messageAt];
    stageAtEnd(change, *prepared.messageAt, std::move(*prepared.message), std::move(mutation));
  } else {
    change.append(state.runtimeMessages, std::move(*prepared.message));
    change.append(state.runtimeMessageMutations, std::move(*prepared.mutation));
  }
}

}  // namespace orvex::divida
