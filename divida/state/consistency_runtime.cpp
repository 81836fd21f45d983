// The consistency checks of runtime sessions, runtime messages with their
// mutation records, and the execution diagnostics page.
#include <algorithm>
#include <unordered_map>

#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/state/consistency_steps.h"
#include "divida/base/ids.h"
#include "divida/records/record_validators.h"
#include "divida/records/remote/runtime_session_validation.h"

namespace orvex::divida::consistency {
namespace {


// A message whose session is gone is the final message of a succeeded run,
// kept under a session id spelled from the run's terminal session id.
bool isKeptFinalMessage(const RuntimeMessage& m, const Run& run) {
  // A kept final message must be finalized, belong to a succeeded run, and use the run's id as its
  // message id.
  if (run.state != RunState::Succeeded || !m.finalized || m.runtimeMessageId != run.id) return false;
  // The session id must be a UUID whose characters, once the hyphens are dropped, equal the run's
  // terminal session id of kZuzaSessionIdLength characters.
  if (!run.zuzaSessionId || run.zuzaSessionId->size() != kZuzaSessionIdLength || !isUuid(m.runtimeSessionId)) {
    return false;
  }
  std::string digits;
  digits.reserve(kZuzaSessionIdLength);
  for (char c : m.runtimeSessionId) {
    if (c != '-') digits.push_back(c);
  }
  return digits == *run.zuzaSessionId;
}

// Per run and generation: how many messages are finalized and the highest
// revision or offset among them all.
struct GenerationTally {
  // Gathered over all messages in a first pass, so that the second pass can judge a finalized
  // message against messages that come after it in the list.
  std::size_t finalized = 0;
  std::uint64_t highestRevision = 0;
};

// Each session must be valid, have a unique id, and name an existing run at that run's current
// generation.
Result<void> checkSessions(const LoadLookups& l) {
  const auto& sessions = l.doc.runtimeSessions;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const RuntimeSession& s = sessions[i];
    if (!validateRuntimeSession(s)) return violation();
    if (l.runtimeSessions.heldBefore(s.id, i)) return violation();
    const Run* run = l.run(s.runId);
    if (run == nullptr || run->generation != s.runGeneration) return violation();
  }
  return {};
}

Result<void> checkMessages(const LoadLookups& l) {
  const StateDocument& d = l.doc;
  // Keyed by run id and generation, with the middle text left empty.
  std::unordered_map<TextPairNumber, GenerationTally, TextPairNumberHash> generations;
  generations.reserve(d.runtimeMessages.size());
  for (const auto& m : d.runtimeMessages) {
    GenerationTally& t = generations[{m.runId, {}, m.runGeneration}];
    t.finalized += m.finalized ? 1 : 0;
    t.highestRevision = std::max(t.highestRevision, m.revisionOrOffset);
  }
  std::unordered_map<std::string_view, std::size_t> messagesOfSession;
  FirstPositions<TextPairNumber, TextPairNumberHash> messageIds;
  FirstPositions<TextPairNumber, TextPairNumberHash> revisions;
  messageIds.reserve(d.runtimeMessages.size());
  revisions.reserve(d.runtimeMessages.size());

  for (std::size_t i = 0; i < d.runtimeMessages.size(); ++i) {
    const RuntimeMessage& m = d.runtimeMessages[i];
    // Mutation i describes message i, so the mutation list must have at least as many entries as
    // the message list.
    const RuntimeMessageMutation& mu = d.runtimeMessageMutations[i];
    if (!validateRuntimeMessage(m)) return violation();
    if (mu.runtimeSessionId != m.runtimeSessionId || mu.runtimeMessageId != m.runtimeMessageId ||
        mu.revisionOrOffset != m.revisionOrOffset) {
      return violation();
    }
    // The mutation count must lie in [1, kMaxRuntimeMessageMutations].
    if (mu.mutationCount < 1 || mu.mutationCount > kMaxRuntimeMessageMutations) return violation();
    if (!isLowercaseHexDigest(mu.payloadDigest) || !isLowercaseHexDigest(mu.materializedDigest)) return violation();
    // The materialized digest is recomputed from the message text. For an upsert the payload
    // digest must also be recomputed from the text; other mutation kinds keep whatever payload
    // digest they carry.
    if (mu.materializedDigest != runtimeMessageMaterializedDigest(m.text)) return violation();
    if (mu.mutation == RuntimeMessageMutationKind::Upsert &&
        mu.payloadDigest != runtimeMessageMutationDigest(true, m.text)) {
      return violation();
    }
    const Run* run = l.run(m.runId);
    if (run == nullptr) return violation();
    // A message whose session is missing is accepted only as a kept final message.
    if (const RuntimeSession* s = l.runtimeSession(m.runtimeSessionId)) {
      if (s->runId != m.runId || s->runGeneration != m.runGeneration) return violation();
    } else if (!isKeptFinalMessage(m, *run)) {
      return violation();
    }
    if (run->generation != m.runGeneration) return violation();
    // Both added before either verdict, so each stays complete.
    const bool idRepeated = messageIds.addAndCheckEarlier({m.runtimeSessionId, m.runtimeMessageId, 0}, i);
    const bool revisionRepeated = revisions.addAndCheckEarlier({m.runtimeSessionId, {}, m.revisionOrOffset}, i);
    // Within a session, message ids and revisions must each be unique. The post-increment compares
    // the count before this message, so with a limit of N, message N + 1 of a session fails.
    if (idRepeated || revisionRepeated || messagesOfSession[m.runtimeSessionId]++ >= kMaxRuntimeMessagesPerSession) {
      return violation();
    }
    // A finalized message must be the only finalized one of its run generation and carry the
    // highest revision among them. Its run must have succeeded and finished at the message's
    // update time.
    if (m.finalized) {
      const GenerationTally& t = generations[{m.runId, {}, m.runGeneration}];
      if (run->state != RunState::Succeeded || run->finishedAtMs != m.updatedAtMs || t.finalized != 1 ||
          t.highestRevision > m.revisionOrOffset) {
        return violation();
      }
    }
  }
  return {};
}

}  // namespace

// Messages are checked only after every session passed; the diagnostics page is validated last.
Result<void> checkRuntime(const LoadLookups& l) {
  if (auto r = checkSessions(l); !r) return r;
  if (auto r = checkMessages(l); !r) return r;
  if (!validateExecutionDiagnostics(l.doc.executionDiagnostics)) return violation();
  return {};
}

}  // namespace orvex::divida::consistency
