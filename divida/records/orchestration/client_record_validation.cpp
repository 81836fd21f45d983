/*
 * Admission checks for a client's crew, trigger or handoff before the daemon stores it. Each
 * returns false at the first broken rule. handoffDeliveryMayMove compares a stored delivery state
 * with a resubmitted one, so delivery never moves back.
 */
#include "divida/records/orchestration/client_record_validation.h"

namespace orvex::divida {

bool crewWithinLimits(const Crew& crew) {
  // A zero limit fails, so a default-constructed crew is rejected.
  return crew.maximumConcurrentRuns >= 1 && crew.maximumConcurrentRuns <= kMaxCrewConcurrentRuns &&
         crew.maximumChildDepth <= kMaxCrewChildDepth;
}

bool validateTrigger(const Trigger& t) {
  // These limits are checked before the kind, so even a manual trigger needs a timeout and
  // concurrency of at least one.
  if (t.maximumConcurrentRuns < 1 || t.timeoutSeconds < 1) return false;
  const bool schedule = t.schedule.has_value();
  const bool heartbeat = t.heartbeat.has_value();
  const bool webhook = t.webhook.has_value();
  const bool monitor = t.monitor.has_value();
  switch (t.kind) {
    case TriggerKind::Schedule:
      return schedule && !t.schedule->expression.empty() && !t.schedule->timeZoneIdentifier.empty() && !heartbeat &&
             !webhook && !monitor;
    case TriggerKind::Heartbeat:
      return heartbeat && t.heartbeat->intervalSeconds >= 1 && !schedule && !webhook && !monitor;
    case TriggerKind::Webhook:
      // Only the webhook's own part is checked; any other parts it carries are allowed.
      return webhook && !t.webhook->endpointId.empty();
    case TriggerKind::Monitor:
      return monitor && !t.monitor->provider.empty() && !t.monitor->subject.empty() &&
             !t.monitor->deduplicationKey.empty() && t.monitor->minimumIntervalSeconds >= 1 && !schedule &&
             !heartbeat && !webhook;
    case TriggerKind::Manual:
    case TriggerKind::Handoff:
    case TriggerKind::Recovery:
      return !schedule && !heartbeat && !webhook && !monitor;
  }
  // Reached only by a kind value outside the enumerators.
  return false;
}

bool validateHandoff(const Handoff& h) {
  return !h.brief.empty() && h.brief.size() <= kMaxHandoffBriefBytes && h.artifactIds.size() <= kMaxHandoffArtifacts &&
         h.sourceWorkspaceId != h.destinationWorkspaceId && h.deliveryId.has_value();
}

bool handoffDeliveryMayMove(std::optional<HandoffDeliveryState> from, std::optional<HandoffDeliveryState> to) {
  using enum HandoffDeliveryState;
  // Absent maps to Pending on both sides: absent to Delivered passes, but Delivered to absent and
  // absent to NotApplicable fail.
  const HandoffDeliveryState stored = from.value_or(Pending);
  const HandoffDeliveryState next = to.value_or(Pending);
  // Repeats pass even for final states, so an unchanged resubmission succeeds.
  if (stored == next) return true;
  switch (stored) {
    case Pending:
      return next == Delivered || next == Blocked || next == Expired;
    case Delivered:
      return next == Acknowledged || next == Blocked || next == Expired;
    case NotApplicable:
    case Acknowledged:
    case Blocked:
    case Expired:
      return false;
  }
  return false;
}

}  // namespace orvex::divida
