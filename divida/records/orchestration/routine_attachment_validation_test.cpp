/*
 * Table-driven test of `validateRoutineAttachment`. Each case builds a valid schedule, event or
 * monitor routine, applies one mutation, and compares the resulting verdict string with the
 * expected one. Bound cases probe both sides of each limit, such as 32/33 catch-up firings and
 * 59/60 jitter seconds. Cases that break two rules at once pin down which check runs first.
 */
#include "divida/records/orchestration/routine_attachment_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvex::divida {
namespace {
namespace routine_attachment_validation_test {

// Lower-case canonical ids; the upper-case copy of `kRoutineId` below is expected to fail.
constexpr const char* kRoutineId = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
constexpr const char* kAttachmentId = "1a2b3c4d-5e6f-4701-8223-344556677889";
constexpr const char* kSubjectId = "99999999-8888-4777-8666-555555555555";
// Sixty-four lower-case hex digits; the upper-case and 63-digit variants below fail.
const std::string kDigest(64, 'a');

// Turns a result into "ok" or the error's name, so each expectation is a plain string and a
// mismatch prints readably.
std::string verdict(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

// Fields not set here keep their `RoutineAttachment` defaults. The valid-routine cases therefore
// also depend on those defaults meeting the input and firing bounds.
RoutineAttachment scheduleRoutine() {
  RoutineAttachment a;
  a.id = kRoutineId;
  a.revision = 1;
  a.workflowAttachmentId = kAttachmentId;
  a.workflowAttachmentRevision = 1;
  a.triggerKind = RoutineTriggerKind::Schedule;
  // A 15-minute expression in the only accepted zone, with zero jitter.
  a.schedule = RoutineSchedule{"*/15 * * * *", "UTC", 0};
  a.catchUpPolicy = CatchUpPolicy::Bounded;
  a.inputDigest = kDigest;
  return a;
}

RoutineAttachment eventRoutine() {
  // The schedule part must be reset, or the event check would reject the record for carrying a
  // second trigger part.
  RoutineAttachment a = scheduleRoutine();
  a.triggerKind = RoutineTriggerKind::Event;
  a.schedule.reset();
  a.event = RoutineEventTrigger{"push", std::nullopt};
  return a;
}

RoutineAttachment monitorRoutine() {
  RoutineAttachment a = scheduleRoutine();
  a.triggerKind = RoutineTriggerKind::Monitor;
  a.schedule.reset();
  // A nonzero interval of 60 seconds, since an interval of 0 is rejected.
  a.monitor = RoutineMonitorTrigger{"ci", "main branch", 60};
  return a;
}

// `base` builds a valid record of one trigger kind, `mutate` breaks or stretches one rule, and
// `expected` is the verdict string.
struct Case {
  const char* name;
  std::function<RoutineAttachment()> base;
  std::function<void(RoutineAttachment&)> mutate;
  const char* expected;
};

// The order of checks is part of the contract, because only the first broken rule's error is
// returned.
TEST(ValidateRoutineAttachment, FirstBrokenRuleDecides) {
  const std::vector<Case> cases = {
      {"valid schedule routine", scheduleRoutine, [](auto&) {}, "ok"},
      {"valid event routine", eventRoutine, [](auto&) {}, "ok"},
      {"valid monitor routine", monitorRoutine, [](auto&) {}, "ok"},
      // Ids come before every bound.
      {"upper-case id", scheduleRoutine, [](auto& a) { a.id = "0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9"; },
       "InvalidCanonicalId"},
      {"short workflow attachment id", scheduleRoutine, [](auto& a) { a.workflowAttachmentId.pop_back(); },
       "InvalidCanonicalId"},
      {"bad workflow attachment id beats revision 0", scheduleRoutine,
       [](auto& a) {
         // An empty id fails the id check, and revision 0 would fail the bounds check. The id
         // check runs first, so InvalidCanonicalId is expected.
         a.workflowAttachmentId = "";
         a.revision = 0;
       },
       "InvalidCanonicalId"},
      // Record bounds.
      {"revision 0", scheduleRoutine, [](auto& a) { a.revision = 0; }, "InvalidRoutineAttachment"},
      {"workflow attachment revision 0", scheduleRoutine, [](auto& a) { a.workflowAttachmentRevision = 0; },
       "InvalidRoutineAttachment"},
      {"catch-up firings 0", scheduleRoutine, [](auto& a) { a.maximumCatchUpFirings = 0; },
       "InvalidRoutineAttachment"},
      {"catch-up firings 32", scheduleRoutine, [](auto& a) { a.maximumCatchUpFirings = 32; }, "ok"},
      {"catch-up firings 33", scheduleRoutine, [](auto& a) { a.maximumCatchUpFirings = 33; },
       "InvalidRoutineAttachment"},
      {"concurrent firings 0", scheduleRoutine, [](auto& a) { a.maximumConcurrentFirings = 0; },
       "InvalidRoutineAttachment"},
      {"concurrent firings 1000", scheduleRoutine, [](auto& a) { a.maximumConcurrentFirings = 1000; }, "ok"},
      {"empty input", scheduleRoutine, [](auto& a) { a.inputJson.clear(); }, "InvalidRoutineAttachment"},
      {"input at the bound, not JSON", scheduleRoutine, [](auto& a) { a.inputJson.assign(65536, 'x'); }, "ok"},
      {"input over the bound", scheduleRoutine, [](auto& a) { a.inputJson.assign(65537, 'x'); },
       "InvalidRoutineAttachment"},
      {"upper-case input digest", scheduleRoutine, [](auto& a) { a.inputDigest.assign(64, 'A'); },
       "InvalidRoutineAttachment"},
      {"63-digit input digest", scheduleRoutine, [](auto& a) { a.inputDigest.pop_back(); },
       "InvalidRoutineAttachment"},
      // Schedule part.
      {"schedule part missing", scheduleRoutine, [](auto& a) { a.schedule.reset(); }, "InvalidRoutineAttachment"},
      {"schedule with an event part", scheduleRoutine, [](auto& a) { a.event = RoutineEventTrigger{"push", {}}; },
       "InvalidRoutineAttachment"},
      {"schedule with a monitor part", scheduleRoutine,
       [](auto& a) { a.monitor = RoutineMonitorTrigger{"ci", "x", 1}; }, "InvalidRoutineAttachment"},
      {"unparsable expression", scheduleRoutine, [](auto& a) { a.schedule->expression = "* * * * 7"; },
       "InvalidRoutineAttachment"},
      {"lower-case time zone", scheduleRoutine, [](auto& a) { a.schedule->timeZoneIdentifier = "utc"; },
       "InvalidRoutineAttachment"},
      {"named UTC zone", scheduleRoutine, [](auto& a) { a.schedule->timeZoneIdentifier = "Etc/UTC"; },
       "InvalidRoutineAttachment"},
      {"time zone with trailing blank", scheduleRoutine, [](auto& a) { a.schedule->timeZoneIdentifier = "UTC "; },
       "InvalidRoutineAttachment"},
      {"jitter 59", scheduleRoutine, [](auto& a) { a.schedule->deterministicJitterSeconds = 59; }, "ok"},
      {"jitter 60", scheduleRoutine, [](auto& a) { a.schedule->deterministicJitterSeconds = 60; },
       "InvalidRoutineAttachment"},
      // Event part.
      {"event part missing", eventRoutine, [](auto& a) { a.event.reset(); }, "InvalidRoutineAttachment"},
      {"empty event kind", eventRoutine, [](auto& a) { a.event->eventKind.clear(); }, "InvalidRoutineAttachment"},
      {"event kind 256 bytes", eventRoutine, [](auto& a) { a.event->eventKind.assign(256, 'e'); }, "ok"},
      {"event kind 257 bytes", eventRoutine, [](auto& a) { a.event->eventKind.assign(257, 'e'); },
       "InvalidRoutineAttachment"},
      {"event kind with DEL", eventRoutine, [](auto& a) { a.event->eventKind = "push\x7f"; },
       "InvalidRoutineAttachment"},
      {"event with a schedule part", eventRoutine, [](auto& a) { a.schedule = RoutineSchedule{"* * * * *", "UTC", 0}; },
       "InvalidRoutineAttachment"},
      {"event subject canonical", eventRoutine, [](auto& a) { a.event->subjectId = kSubjectId; }, "ok"},
      {"event subject empty", eventRoutine, [](auto& a) { a.event->subjectId = ""; }, "InvalidCanonicalId"},
      {"stray monitor part beats a bad subject", eventRoutine,
       [](auto& a) {
         // The subject id is checked last in the event check, so the stray monitor part is
         // reported first.
         a.event->subjectId = "";
         a.monitor = RoutineMonitorTrigger{"ci", "x", 1};
       },
       "InvalidRoutineAttachment"},
      // Monitor part.
      {"monitor part missing", monitorRoutine, [](auto& a) { a.monitor.reset(); }, "InvalidRoutineAttachment"},
      {"provider with a tab", monitorRoutine, [](auto& a) { a.monitor->provider = "c\ti"; },
       "InvalidRoutineAttachment"},
      {"provider with accented letters", monitorRoutine, [](auto& a) { a.monitor->provider = "d\xc3\xa9p\xc3\xb4t"; },
       "ok"},
      {"empty subject", monitorRoutine, [](auto& a) { a.monitor->subject.clear(); }, "InvalidRoutineAttachment"},
      {"subject 257 bytes", monitorRoutine, [](auto& a) { a.monitor->subject.assign(257, 's'); },
       "InvalidRoutineAttachment"},
      {"interval 0", monitorRoutine, [](auto& a) { a.monitor->minimumIntervalSeconds = 0; },
       "InvalidRoutineAttachment"},
      {"monitor with an event part", monitorRoutine, [](auto& a) { a.event = RoutineEventTrigger{"push", {}}; },
       "InvalidRoutineAttachment"},
      // The kind picks the part; a part of another kind does not stand in.
      {"monitor kind carrying only a schedule part", scheduleRoutine,
       [](auto& a) { a.triggerKind = RoutineTriggerKind::Monitor; }, "InvalidRoutineAttachment"},
  };
  // Each case starts from a fresh record built by its base function, so no mutation leaks into the
  // next case.
  for (const Case& c : cases) {
    RoutineAttachment a = c.base();
    c.mutate(a);
    // Streaming the case name labels which table row failed, since every row runs inside this
    // single test.
    EXPECT_EQ(verdict(validateRoutineAttachment(a)), c.expected) << c.name;
  }
}

}  // namespace routine_attachment_validation_test
}  // namespace
}  // namespace orvex::divida
