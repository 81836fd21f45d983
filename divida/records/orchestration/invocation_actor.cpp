/*
 * Checks that an invocation actor's optional fields come in matching pairs and that their values
 * fit its kind, and refuses any breach with InvalidWorkflowAuthority.
 */
#include "divida/records/orchestration/invocation_actor.h"

#include "common/uuid.h"

namespace orvex::divida {

Result<void> validateInvocationActor(const InvocationActor& a) {
  const auto denied = [] { return fail(Error::InvalidWorkflowAuthority); };
  const bool agent = a.actor == InvocationActorKind::AttachedAgent;
  if (a.actorId.has_value() != a.actorRevision.has_value()) return denied();
  if (a.invokingRunId.has_value() != a.invokingRunGeneration.has_value()) return denied();
  // Dereferencing the revision is sound here because the pairing check above requires it whenever
  // actorId is set.
  if (a.actorId && (!isUuid(*a.actorId) || *a.actorRevision < 1)) return denied();
  if (agent && a.allowLegacyDefinition) return denied();
  if (!a.invokingRunId) return agent ? denied() : Result<void>{};
  if (!isUuid(*a.invokingRunId) || (agent && !a.actorId) || *a.invokingRunGeneration < 1) return denied();
  return {};
}

}  // namespace orvex::divida
