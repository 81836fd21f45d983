/*
 * Checks one routine attachment record and returns the error of the first rule it breaks.
 * `validateRoutineAttachment` checks the two ids first, then the record-wide bounds. It then hands
 * off to the one trigger check that `triggerKind` selects. Each trigger check requires its own
 * part to be present and the other two parts to be absent. The event and monitor checks share
 * `isTriggerText` for their text fields.
 */
#include "divida/records/orchestration/routine_attachment_validation.h"

#include <string_view>

#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/records/orchestration/routine_schedule.h"

namespace orvex::divida {
namespace {

// 1..256 bytes, none below 0x20 and no 0x7F; UTF-8 bytes pass.
bool isTriggerText(std::string_view text) {
  // Both limits are inclusive: a 256-byte text passes, a 257-byte text fails, and an empty text
  // fails.
  if (text.empty() || text.size() > kMaxRoutineTriggerTextBytes) return false;
  for (const char c : text) {
    // The cast to unsigned keeps UTF-8 lead and continuation bytes such as 0xC3 from turning
    // negative on a signed char, which would wrongly count them as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

Result<void> validateMonitorRoutine(const RoutineAttachment& a) {
  if (!a.monitor) return fail(Error::InvalidRoutineAttachment);
  const RoutineMonitorTrigger& m = *a.monitor;
  // Rejecting a stray schedule or event part here is what leaves a monitor routine with exactly
  // one trigger part.
  if (!isTriggerText(m.provider) || !isTriggerText(m.subject) || m.minimumIntervalSeconds == 0 || a.schedule ||
      a.event) {
    return fail(Error::InvalidRoutineAttachment);
  }
  return {};
}

Result<void> validateEventRoutine(const RoutineAttachment& a) {
  if (!a.event) return fail(Error::InvalidRoutineAttachment);
  const RoutineEventTrigger& e = *a.event;
  if (!isTriggerText(e.eventKind) || a.schedule || a.monitor) return fail(Error::InvalidRoutineAttachment);
  // The subject is optional and is checked only after the structural rules. A stray part with a
  // bad subject therefore reports InvalidRoutineAttachment, not InvalidCanonicalId.
  if (e.subjectId && !isUuid(*e.subjectId)) return fail(Error::InvalidCanonicalId);
  return {};
}

Result<void> validateScheduleRoutine(const RoutineAttachment& a) {
  if (!a.schedule) return fail(Error::InvalidRoutineAttachment);
  const RoutineSchedule& s = *a.schedule;
  // The zone must equal "UTC" byte for byte. Jitter must be strictly below the limit, so 59 passes
  // and 60 fails.
  if (!parseScheduleExpression(s.expression) || s.timeZoneIdentifier != kRoutineScheduleTimeZone ||
      s.deterministicJitterSeconds >= kRoutineJitterLimitSeconds || a.event || a.monitor) {
    return fail(Error::InvalidRoutineAttachment);
  }
  return {};
}

}  // namespace

Result<void> validateRoutineAttachment(const RoutineAttachment& a) {
  // Ids are checked before any bound, so a bad id reports InvalidCanonicalId even when a revision
  // or limit is also wrong.
  if (!isUuid(a.id) || !isUuid(a.workflowAttachmentId)) return fail(Error::InvalidCanonicalId);
  // Catch-up firings must be in 1..32, and the input must be 1..65536 bytes. The input's content
  // is never parsed as JSON here.
  if (a.revision == 0 || a.workflowAttachmentRevision == 0 || a.maximumCatchUpFirings < 1 ||
      a.maximumCatchUpFirings > kMaxRoutineCatchUpFirings || a.maximumConcurrentFirings == 0 ||
      a.inputJson.empty() || a.inputJson.size() > kMaxRoutineInputJsonBytes || !isLowercaseHexDigest(a.inputDigest)) {
    return fail(Error::InvalidRoutineAttachment);
  }
  switch (a.triggerKind) {
    case RoutineTriggerKind::Monitor:
      return validateMonitorRoutine(a);
    case RoutineTriggerKind::Event:
      return validateEventRoutine(a);
    case RoutineTriggerKind::Schedule:
      return validateScheduleRoutine(a);
  }
  // Reached only for a `triggerKind` value outside the three handled enumerators.
  return fail(Error::InvalidRoutineAttachment);
}

}  // namespace orvex::divida
