// routine.observe and routine.catch_up through the dispatcher, over a real
// store: a firing with its workflow run, step runs, receipt and event; the
// two kinds of repeat; the refusals, each leaving the whole state document
// as it was; the catch-up policies, an outage of years, the concurrency
// limit that leaves occurrences for a later catch-up, and a catch-up that
// fails half way taking nothing with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/json/writer.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/records/orchestration/routine_records.h"
#include "divida/records/orchestration/workflow_attachment.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/durable_state.h"
#include "divida/state/testing/orchestration_state.h"

namespace orvex::divida::routine_firing_test {
namespace {

using testing::idOf;
using testing::kDispatchNowMs;

constexpr std::int64_t kQuarterMs = 15 * 60'000;
// The last quarter hour at or before the dispatch time (22:00 UTC).
constexpr std::int64_t kQ0 = kDispatchNowMs - kDispatchNowMs % kQuarterMs;
// Routines stored by the fixture, all enabled: an event routine on "push"
// (two firings at once), schedule routines "*/15 * * * *" with each policy,
// and an event routine whose workflow attachment is disabled.
constexpr std::size_t kEvent = 1, kSkip = 2, kRunOnce = 3, kBounded = 4, kDenied = 5;
// Suffixes for idOf naming the two workflow attachments the fixture stores; routine() points
// kDenied at the disabled one and every other routine at kOffering.
constexpr std::size_t kOffering = 200, kDisabledOffering = 201;

// Builds a JSON string literal through json::Writer::quoted, so ids and keys are spliced into the
// hand-built parameter text the same way the writer would emit them.
std::string jsonQuoted(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.quoted(text);
  return out;
}

// Every routine is revision 1 on workflow attachment revision 1; the trigger kind picks which part
// is filled, so an event routine never carries a schedule and the reverse, and the policy defaults
// to Skip for the event routines.
RoutineAttachment routine(std::size_t n, RoutineTriggerKind kind, CatchUpPolicy policy = CatchUpPolicy::Skip) {
  RoutineAttachment r;
  r.id = idOf(n);
  r.revision = 1;
  r.workflowAttachmentId = idOf(n == kDenied ? kDisabledOffering : kOffering);
  r.workflowAttachmentRevision = 1;
  r.triggerKind = kind;
  if (kind == RoutineTriggerKind::Schedule) r.schedule = RoutineSchedule{"*/15 * * * *", "UTC", 0};
  if (kind == RoutineTriggerKind::Event) r.event = RoutineEventTrigger{"push", std::nullopt};
  r.catchUpPolicy = policy;
  // A bounded catch-up fires at most this many occurrences: five missed fire three, and a request
  // naming fewer than min(missed, 3) is refused.
  r.maximumCatchUpFirings = 3;
  // Two open firings block the third occurrence with run_start_blocked; allowAtOnce raises this on
  // the stored record where a test needs three open at once.
  r.maximumConcurrentFirings = 2;
  // The observation test expects exactly this digest as the workflow run's input_digest.
  r.inputDigest = std::string(64, 'a');
  r.createdAtMs = 5;
  return r;
}

// `extra` is spliced between observed_at_ms and idempotency_key, so it must begin with a comma;
// observedAt defaults to the dispatch time, and a later time is refused as an occurrence after the
// request.
std::string observeParams(std::size_t n, const std::string& sourceKey, const std::string& key, std::string extra = "",
                          std::int64_t observedAt = kDispatchNowMs) {
  return R"({"protocol_major":1,"protocol_minor":1,"routine_attachment_id":)" + jsonQuoted(idOf(n)) +
         R"(,"routine_attachment_revision":1,"source_key":)" + jsonQuoted(sourceKey) +
         R"(,"observed_at_ms":)" + std::to_string(observedAt) + extra + R"(,"idempotency_key":)" + jsonQuoted(key) + "}";
}

// An observation of the "push" event on kEvent, which is the kind its trigger names, at the
// dispatch time.
std::string pushParams(const std::string& sourceKey, const std::string& key) {
  return observeParams(kEvent, sourceKey, key, R"(,"event_kind":"push")");
}

// A schedule occurrence at `at`, naming `nextDue` as the following one.
std::string tickParams(std::size_t n, std::int64_t at, std::int64_t nextDue, const std::string& key,
                       const std::string& sourceKey = "") {
  // Unless a key is given, the source key is "schedule:<at>", and the observed time equals the
  // scheduled one, as the refusal for a scheduled time other than the observed one requires;
  // tickParams(kSkip, kQ0, kQ0 + kQuarterMs, "t1") names key "schedule:<kQ0>".
  return observeParams(n, sourceKey.empty() ? "schedule:" + std::to_string(at) : sourceKey, key,
                       R"(,"scheduled_at_ms":)" + std::to_string(at) + R"(,"next_due_at_ms":)" +
                           std::to_string(nextDue),
                       at);
}

// A catch-up of routine `n`: `missed` occurrences up to the latest at
// `latest`, firing the quarter hours in `fire`.
std::string catchUpParams(std::size_t n, std::uint64_t missed, const std::vector<std::int64_t>& fire,
                          std::int64_t latest, std::int64_t nextDue, const std::string& key) {
  // Each listed time becomes one occurrence keyed "schedule:<at>", the key a tick at that time
  // would use; a comma goes in only once something follows the "[", and an empty `fire` gives
  // "[]", which the Skip policy requires.
  std::string occurrences = "[";
  for (const std::int64_t at : fire) {
    if (occurrences.size() > 1) occurrences += ",";
    occurrences += R"({"source_key":"schedule:)" + std::to_string(at) + R"(","scheduled_at_ms":)" +
                   std::to_string(at) + "}";
  }
  occurrences += "]";
  // The latest occurrence is named by time and by the same "schedule:<t>" key, and it becomes the
  // cursor's last key once the catch-up is taken.
  return R"({"protocol_major":1,"protocol_minor":1,"routine_attachment_id":)" + jsonQuoted(idOf(n)) +
         R"(,"routine_attachment_revision":1,"missed_count":)" + std::to_string(missed) +
         R"(,"occurrences":)" + occurrences + R"(,"latest_source_key":"schedule:)" + std::to_string(latest) +
         R"(","latest_scheduled_at_ms":)" + std::to_string(latest) + R"(,"next_due_at_ms":)" +
         std::to_string(nextDue) + R"(,"idempotency_key":)" + jsonQuoted(key) + "}";
}

// The workflow definition and attachment come from the shared test helpers; their limits are
// raised to four because the policy test holds four workflow runs open at once, so the routine's
// own limit is what blocks.
class RoutineFiring_ : public testing::DispatchTest {
 protected:
  RoutineFiring_() {
    const testing::detail::Ids ids;
    WorkflowDefinition definition = testing::detail::definition(ids);
    definition.maximumConcurrentRuns = 4;
    state().workflowDefinitions.push_back(definition);
    WorkflowAttachment offering = testing::detail::attachment(ids);
    offering.id = idOf(kOffering);
    offering.maximumConcurrentInvocations = 4;
    state().workflowAttachments.push_back(offering);
    // A copy differing only in id and the enabled flag, so kDenied's policy_denied comes from that
    // flag alone.
    WorkflowAttachment disabled = offering;
    disabled.id = idOf(kDisabledOffering);
    disabled.enabled = false;
    state().workflowAttachments.push_back(disabled);
    store(routine(kEvent, RoutineTriggerKind::Event));
    store(routine(kSkip, RoutineTriggerKind::Schedule, CatchUpPolicy::Skip));
    store(routine(kRunOnce, RoutineTriggerKind::Schedule, CatchUpPolicy::RunOnce));
    store(routine(kBounded, RoutineTriggerKind::Schedule, CatchUpPolicy::Bounded));
    store(routine(kDenied, RoutineTriggerKind::Event));
    // The schedule routines have been due since an hour ago.
    for (RoutineState& s : state().routineStates) {
      // nextDueAtMs becomes kQ0 minus four quarter hours, so every quarter hour from there up to
      // kQ0 counts as due.
      if (s.routineAttachmentId != idOf(kEvent) && s.routineAttachmentId != idOf(kDenied)) s.nextDueAtMs = kQ0 - 4 * kQuarterMs;
    }
  }

  // Each routine is stored enabled at generation 2 with its three optional fields empty and
  // updated_at_ms 1; the first firing raises the generation to 3.
  void store(const RoutineAttachment& r) {
    state().routineAttachments.push_back(r);
    state().routineStates.push_back(RoutineState{r.id, r.revision, true, 2, std::nullopt, std::nullopt, std::nullopt, 1});
  }

  // Edits the stored record in place without a new revision, so later requests still name revision
  // 1.
  void allowAtOnce(std::size_t n, std::uint32_t firings) {
    for (RoutineAttachment& r : state().routineAttachments) {
      if (r.id == idOf(n)) r.maximumConcurrentFirings = firings;
    }
  }
  // Looks a state up by routine id; when none exists the test is marked failed and a static empty
  // state is returned so the caller still has something to read.
  const RoutineState& stored(std::size_t n) {
    for (const RoutineState& s : state().routineStates) {
      if (s.routineAttachmentId == idOf(n)) return s;
    }
    ADD_FAILURE() << "no state for " << n;
    static const RoutineState kNone;
    return kNone;
  }
  // Readers of the answer's "result" object: text takes a string field of one nested record such
  // as "firing" or "workflow_run", and number returns a count's digits as written, so counts too
  // large for a signed 64-bit value still compare exactly as text.
  static const json::Value& result(const json::Value& response) { return *response.find("result"); }
  static bool replayed(const json::Value& response) { return result(response).find("replayed")->asBool(); }
  static std::string text(const json::Value& response, std::string_view record, std::string_view key) {
    return std::string(result(response).find(record)->find(key)->asString());
  }
  static std::string number(const json::Value& response, std::string_view key) {
    return std::string(result(response).find(key)->numberText());
  }
  // The whole state as one text; equal texts before and after a call show that the call wrote
  // nothing.
  std::string document() { return testing::wholeDocument(state()); }
};

TEST_F(RoutineFiring_, AnObservationFiresOneWorkflowRunAndARepeatAnswersTheSameFiring) {
  const auto first = call("routine.observe", pushParams("evt-1", "o1"));
  ASSERT_EQ(errorCodeOf(first), "ok") << last;
  EXPECT_EQ(text(first, "firing", "state"), "started");
  EXPECT_EQ(text(first, "workflow_run", "state"), "running");
  EXPECT_FALSE(replayed(first));
  const std::string firingId = text(first, "firing", "id");
  EXPECT_EQ(text(first, "firing", "workflow_run_id"), text(first, "workflow_run", "id"));
  EXPECT_EQ(text(first, "workflow_run", "invoking_actor_id"), idOf(kEvent));
  EXPECT_EQ(text(first, "workflow_run", "input_digest"), std::string(64, 'a'));
  EXPECT_EQ(text(first, "state", "last_source_key"), "evt-1");
  // No scheduled time for an event routine, and absent keys are left out.
  EXPECT_EQ(result(first).find("firing")->find("scheduled_at_ms"), nullptr);

  // The firing moved the routine's generation from the fixture's 2 to 3.
  EXPECT_EQ(stored(kEvent).generation, 3u);
  ASSERT_EQ(state().routineFirings.size(), 1u);
  ASSERT_EQ(state().workflowRuns.size(), 1u);
  // The fixture's workflow definition gives two step runs per workflow run: the first can run at
  // once and the second is held.
  ASSERT_EQ(state().workflowStepRuns.size(), 2u);
  EXPECT_EQ(state().workflowStepRuns[0].state, StepRunState::Runnable);
  EXPECT_EQ(state().workflowStepRuns[1].state, StepRunState::Blocked);
  ASSERT_EQ(state().events.size(), 1u);
  const Event& event = state().events[0];
  EXPECT_EQ(event.kind, EventKind::RoutineFired);
  EXPECT_EQ(event.summary, "routine admitted one workflow lineage");
  EXPECT_EQ(event.correlationId, firingId);
  EXPECT_EQ(event.causationId, idOf(kEvent));
  // The changes are listed in this order: routine state, firing, workflow run, then the step runs.
  ASSERT_EQ(event.changes.size(), 5u);
  EXPECT_EQ(event.changes[0], EventChange{stored(kEvent)});
  EXPECT_EQ(event.changes[1], EventChange{state().routineFirings[0]});
  EXPECT_EQ(event.changes[2], EventChange{state().workflowRuns[0]});
  EXPECT_EQ(event.changes[3], EventChange{state().workflowStepRuns[0]});
  // The commit just written loads back from the store.
  EXPECT_TRUE(testing::newestCommitLoads(f));

  // The same line: answered from the receipt, nothing written.
  const std::string before = document();
  const std::string firstAnswer = last;
  const auto again = call("routine.observe", pushParams("evt-1", "o1"));
  EXPECT_TRUE(replayed(again));
  EXPECT_EQ(text(again, "firing", "id"), firingId);
  EXPECT_EQ(document(), before);

  // The same occurrence under a new key: only the key is kept.
  const auto rekeyed = call("routine.observe", pushParams("evt-1", "o2"));
  EXPECT_TRUE(replayed(rekeyed));
  EXPECT_EQ(text(rekeyed, "firing", "id"), firingId);
  // The new key o2 gets a receipt of its own, but there is no second event and no second firing.
  EXPECT_EQ(state().orchestrationReceipts.size(), 2u);
  EXPECT_EQ(state().events.size(), 1u);
  EXPECT_EQ(state().routineFirings.size(), 1u);
  EXPECT_TRUE(testing::newestCommitLoads(f));

  // Another source key is another occurrence, with ids of its own.
  const auto second = call("routine.observe", pushParams("evt-2", "o3"));
  ASSERT_EQ(errorCodeOf(second), "ok") << last;
  EXPECT_NE(text(second, "firing", "id"), firingId);
  EXPECT_NE(text(second, "workflow_run", "id"), text(first, "workflow_run", "id"));
}

TEST_F(RoutineFiring_, AScheduleOccurrenceMovesTheCursorToTheNextDueTime) {
  // The skip routine was due since kQ0 - 4 quarter hours, so kQ0 is past its deadline and fires;
  // the cursor then takes the next due time the request names, kQ0 + kQuarterMs.
  const auto fired = call("routine.observe", tickParams(kSkip, kQ0, kQ0 + kQuarterMs, "t1"));
  ASSERT_EQ(errorCodeOf(fired), "ok") << last;
  EXPECT_FALSE(replayed(fired));
  const RoutineState& s = stored(kSkip);
  EXPECT_EQ(s.lastSourceKey, "schedule:" + std::to_string(kQ0));
  EXPECT_EQ(s.lastScheduledAtMs, kQ0);
  EXPECT_EQ(s.nextDueAtMs, kQ0 + kQuarterMs);
  EXPECT_EQ(state().routineFirings[0].scheduledAtMs, kQ0);
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

// Each refusal comes before anything changes: the whole document is as it was.
TEST_F(RoutineFiring_, RefusalsLeaveTheStateAsItWas) {
  // Stored state the cases depend on: key o1 and source key evt-1 belong to the first push, and
  // kRunOnce has last fired at kQ0 - kQuarterMs with kQ0 as its next due time.
  ASSERT_EQ(errorCodeOf(call("routine.observe", pushParams("evt-1", "o1"))), "ok") << last;
  ASSERT_EQ(errorCodeOf(call("routine.observe", tickParams(kRunOnce, kQ0 - kQuarterMs, kQ0, "t1"))), "ok") << last;
  const std::string push = R"(,"event_kind":"push")";
  struct Case {
    const char* what;
    std::string params;
    const char* errorCode;
  };
  // Cases by cause: "again" repeats kRunOnce's last scheduled time under a new source key; kQ0 -
  // 60'000 falls before its deadline kQ0; kQ0 + kQuarterMs + 1 and kQ0 + 60'000 do not fall on the
  // schedule; evt-1 at another observed time differs from its stored firing; kDenied reaches the
  // disabled workflow attachment. The error code also tells which check refused each case.
  const std::vector<Case> cases{
      {"a key with a credential marker", pushParams("evt-9", "Bearer x"), "runtime_failure"},
      {"an id that is not canonical", R"({"protocol_major":1,"protocol_minor":1,"routine_attachment_id":"x",)"
                                      R"("routine_attachment_revision":1,"source_key":"e","observed_at_ms":1,)"
                                      R"("idempotency_key":"k"})",
       "invalid_parameters"},
      {"a source key with 0x7f", pushParams("evt\x7f", "k1"), "invalid_parameters"},
      {"a revision not stored",
       R"({"protocol_major":1,"protocol_minor":1,"routine_attachment_id":)" + jsonQuoted(idOf(kEvent)) +
           R"(,"routine_attachment_revision":7,"source_key":"e","observed_at_ms":1,"idempotency_key":"k2"})",
       "not_found"},
      {"the first key with other content", pushParams("evt-9", "o1"), "idempotency_conflict"},
      {"a fired source key with another time", observeParams(kEvent, "evt-1", "k3", push, kDispatchNowMs - 1),
       "runtime_failure"},
      {"an occurrence after the request time", observeParams(kEvent, "evt-9", "k4", push, kDispatchNowMs + 1),
       "invalid_parameters"},
      {"another event kind", observeParams(kEvent, "evt-9", "k5", R"(,"event_kind":"pull")"), "invalid_parameters"},
      {"a subject the routine does not name", observeParams(kEvent, "evt-9", "k6", push + R"(,"subject_id":"s")"),
       "invalid_parameters"},
      {"schedule parts on an event routine",
       observeParams(kEvent, "evt-9", "k7", push + R"(,"scheduled_at_ms":1)"), "invalid_parameters"},
      {"a scheduled time other than the observed one",
       observeParams(kSkip, "s", "k8", R"(,"scheduled_at_ms":)" + std::to_string(kQ0 - 1) +
                                           R"(,"next_due_at_ms":)" + std::to_string(kQ0 + kQuarterMs),
                     kQ0),
       "invalid_parameters"},
      {"a next due time off the schedule", tickParams(kSkip, kQ0, kQ0 + kQuarterMs + 1, "k9"), "invalid_parameters"},
      {"a next due time between two quarter hours", tickParams(kSkip, kQ0, kQ0 + 60'000, "k10"), "invalid_parameters"},
      {"a scheduled time not after the last one", tickParams(kRunOnce, kQ0 - kQuarterMs, kQ0, "k11", "again"),
       "runtime_failure"},
      {"an occurrence before the deadline", tickParams(kRunOnce, kQ0 - 60'000, kQ0, "k12"), "routine_too_early"},
      {"a workflow attachment that is disabled", observeParams(kDenied, "evt-9", "k13", push), "policy_denied"},
  };
  // A snapshot is taken per case, so a case that wrote something is reported under its own name.
  for (const Case& c : cases) {
    const std::string before = document();
    EXPECT_EQ(errorCodeOf(call("routine.observe", c.params)), c.errorCode) << c.what << ": " << last;
    EXPECT_EQ(document(), before) << c.what;
  }
}

TEST_F(RoutineFiring_, ARoutineFiresNoMoreOftenAtOnceThanItAllows) {
  ASSERT_EQ(errorCodeOf(call("routine.observe", pushParams("evt-1", "o1"))), "ok") << last;
  ASSERT_EQ(errorCodeOf(call("routine.observe", pushParams("evt-2", "o2"))), "ok") << last;
  const std::string before = document();
  // Both of the routine's two allowed firings are open, so the third occurrence cannot start, and
  // nothing is written, not even a receipt.
  EXPECT_EQ(errorCodeOf(call("routine.observe", pushParams("evt-3", "o3"))), "run_start_blocked") << last;
  EXPECT_EQ(document(), before);
  // Once a firing has ended, the next occurrence fires.
  state().routineFirings[0].state = RoutineFiringState::Succeeded;
  state().routineFirings[0].completedAtMs = kDispatchNowMs;
  EXPECT_EQ(errorCodeOf(call("routine.observe", pushParams("evt-3", "o3"))), "ok") << last;
}

TEST_F(RoutineFiring_, ADisabledRoutineStillReplaysItsKeyButFiresNothingNew) {
  ASSERT_EQ(errorCodeOf(call("routine.observe", pushParams("evt-1", "o1"))), "ok") << last;
  // Every routine is switched off directly in the stored state, with no request.
  for (RoutineState& s : state().routineStates) s.enabled = false;
  EXPECT_TRUE(replayed(call("routine.observe", pushParams("evt-1", "o1"))));
  const std::string before = document();
  // A new key for an occurrence that already fired is not answered as a rekeyed replay once the
  // routine is disabled; it is refused.
  EXPECT_EQ(errorCodeOf(call("routine.observe", pushParams("evt-1", "o2"))), "routine_disabled");
  EXPECT_EQ(errorCodeOf(call("routine.catch_up", catchUpParams(kSkip, 1, {}, kQ0, kQ0 + kQuarterMs, "c1"))),
            "routine_disabled");
  EXPECT_EQ(document(), before);
}

TEST_F(RoutineFiring_, EachPolicyFiresItsShareOfTheMissedOccurrences) {
  // Three open firings at once are needed for the bounded case to fire all three of its
  // occurrences.
  allowAtOnce(kBounded, 3);
  const std::int64_t latest = kQ0;
  struct Case {
    std::size_t routine;
    std::uint64_t missed;
    std::vector<std::int64_t> fire;
    const char* admitted;
    const char* skipped;
  };
  // Skipped is missed minus fired: Skip fires nothing and skips all five, RunOnce fires only the
  // latest and skips four, and Bounded fires the three latest quarter hours, up to
  // maximumCatchUpFirings, and skips two.
  const std::vector<Case> cases{
      {kSkip, 5, {}, "0", "5"},
      {kRunOnce, 5, {latest}, "1", "4"},
      {kBounded, 5, {latest - 2 * kQuarterMs, latest - kQuarterMs, latest}, "3", "2"},
  };
  for (const Case& c : cases) {
    const std::size_t eventsBefore = state().events.size();
    const auto answer =
        call("routine.catch_up", catchUpParams(c.routine, c.missed, c.fire, latest, latest + kQuarterMs,
                                               "c" + std::to_string(c.routine)));
    ASSERT_EQ(errorCodeOf(answer), "ok") << c.routine << ": " << last;
    EXPECT_EQ(number(answer, "admitted_count"), c.admitted);
    EXPECT_EQ(number(answer, "skipped_count"), c.skipped);
    EXPECT_FALSE(replayed(answer));
    const RoutineState& s = stored(c.routine);
    EXPECT_EQ(s.lastSourceKey, "schedule:" + std::to_string(latest));
    EXPECT_EQ(s.lastScheduledAtMs, latest);
    EXPECT_EQ(s.nextDueAtMs, latest + kQuarterMs);
    // One fired event per firing, then the cursor's.
    ASSERT_EQ(state().events.size(), eventsBefore + c.fire.size() + 1);
    EXPECT_EQ(state().events.back().summary, "routine catch-up cursor advanced");
    EXPECT_EQ(state().events.back().causationId, idOf(kOffering));
    EXPECT_TRUE(testing::newestCommitLoads(f));
  }
  // The three catch-ups opened 0 + 1 + 3 = 4 firings.
  EXPECT_EQ(state().routineFirings.size(), 4u);

  // The same catch-up again answers the same counts and writes nothing.
  const std::string before = document();
  // Same routine, same content and same key "c4" as the bounded case.
  const auto again = call("routine.catch_up", catchUpParams(kBounded, 5, cases[2].fire, latest, latest + kQuarterMs,
                                                             "c" + std::to_string(kBounded)));
  EXPECT_TRUE(replayed(again));
  EXPECT_EQ(number(again, "admitted_count"), "3");
  EXPECT_EQ(number(again, "skipped_count"), "2");
  EXPECT_EQ(document(), before);
}

TEST_F(RoutineFiring_, AnOutageOfYearsCostsNoMoreThanTheOccurrencesThatFire) {
  // Ten years of quarter hours, and the largest count there is.
  allowAtOnce(kBounded, 3);
  // 350,640 is 3,652.5 days of 96 quarter hours; three fire and 350,637 are counted as skipped
  // without a row or an event for any of them.
  const auto answer = call("routine.catch_up",
                           catchUpParams(kBounded, 350'640, {kQ0 - 2 * kQuarterMs, kQ0 - kQuarterMs, kQ0}, kQ0,
                                         kQ0 + kQuarterMs, "ten-years"));
  ASSERT_EQ(errorCodeOf(answer), "ok") << last;
  EXPECT_EQ(number(answer, "admitted_count"), "3");
  EXPECT_EQ(number(answer, "skipped_count"), "350637");
  const auto huge = call("routine.catch_up",
                         catchUpParams(kRunOnce, 18'446'744'073'709'551'615u, {kQ0}, kQ0, kQ0 + kQuarterMs, "max"));
  ASSERT_EQ(errorCodeOf(huge), "ok") << last;
  EXPECT_EQ(number(huge, "skipped_count"), "18446744073709551614");
}

// The routine allows two firings at once; with one open, a bounded catch-up
// of three fires one and leaves the cursor due on the next, which a later
// catch-up fires once the open firing has ended.
TEST_F(RoutineFiring_, ABoundedCatchUpLeavesWhatTheRoutineCannotRunYetForLater) {
  // This tick at the routine's deadline opens one firing that is never ended, leaving one of the
  // two slots free.
  ASSERT_EQ(errorCodeOf(call("routine.observe", tickParams(kBounded, kQ0 - 4 * kQuarterMs, kQ0 - 3 * kQuarterMs, "t"))),
            "ok")
      << last;
  const std::vector<std::int64_t> fire{kQ0 - 2 * kQuarterMs, kQ0 - kQuarterMs, kQ0};
  // Only the first occurrence gets the free slot; the other two are neither fired nor skipped, and
  // the cursor stops with fire[1] as the next due time.
  const auto partial = call("routine.catch_up", catchUpParams(kBounded, 3, fire, kQ0, kQ0 + kQuarterMs, "c1"));
  ASSERT_EQ(errorCodeOf(partial), "ok") << last;
  EXPECT_EQ(number(partial, "admitted_count"), "1");
  EXPECT_EQ(number(partial, "skipped_count"), "0");
  EXPECT_EQ(stored(kBounded).lastScheduledAtMs, fire[0]);
  EXPECT_EQ(stored(kBounded).nextDueAtMs, fire[1]);
  EXPECT_TRUE(testing::newestCommitLoads(f));

  // Both firings open: nothing can fire, and nothing moves.
  const std::string before = document();
  // What the partial catch-up left: the two later quarter hours, and kQ0 as the latest.
  const std::vector<std::int64_t> rest{fire[1], fire[2]};
  // Both slots are now taken, so even the first of the rest cannot start; the refusal leaves no
  // receipt for c2.
  EXPECT_EQ(errorCodeOf(call("routine.catch_up", catchUpParams(kBounded, 2, rest, kQ0, kQ0 + kQuarterMs, "c2"))),
            "run_start_blocked");
  EXPECT_EQ(document(), before);

  // Every firing is ended in the stored state, which frees both slots.
  for (RoutineFiring& firing : state().routineFirings) {
    firing.state = RoutineFiringState::Succeeded;
    firing.completedAtMs = kDispatchNowMs;
  }
  // The refused key c2 is sent again, and both occurrences fire; the cursor reaches kQ0 +
  // kQuarterMs, and four firings exist: one tick, one from the partial catch-up and these two.
  const auto restFired = call("routine.catch_up", catchUpParams(kBounded, 2, rest, kQ0, kQ0 + kQuarterMs, "c2"));
  ASSERT_EQ(errorCodeOf(restFired), "ok") << last;
  EXPECT_EQ(number(restFired, "admitted_count"), "2");
  EXPECT_EQ(stored(kBounded).nextDueAtMs, kQ0 + kQuarterMs);
  EXPECT_EQ(state().routineFirings.size(), 4u);
}

TEST_F(RoutineFiring_, CatchUpRefusalsLeaveTheStateAsItWas) {
  const std::int64_t q = kQuarterMs;
  // Only kBounded's cursor is set: last fired at kQ0 - 3q and next due at kQ0 - 2q.
  for (RoutineState& s : state().routineStates) {
    if (s.routineAttachmentId != idOf(kBounded)) continue;
    s.lastScheduledAtMs = kQ0 - 3 * q;
    s.nextDueAtMs = kQ0 - 2 * q;
  }
  // An occurrence fired (and finished) with other content than a catch-up
  // observes it with, so a catch-up that reaches it fails there.
  RoutineFiring fired;
  fired.id = idOf(300);
  fired.routineAttachmentId = idOf(kBounded);
  fired.routineAttachmentRevision = 1;
  fired.sourceKey = "schedule:" + std::to_string(kQ0 - q);
  fired.observedAtMs = kQ0 - q;
  // A digest no catch-up computes, so this firing's content differs from what a catch-up would
  // observe at kQ0 - q.
  fired.observationDigest = std::string(64, 'b');
  fired.scheduledAtMs = kQ0 - q;
  fired.state = RoutineFiringState::Succeeded;
  fired.createdAtMs = kQ0;
  fired.completedAtMs = kQ0;
  state().routineFirings.push_back(fired);
  struct Case {
    const char* what;
    std::string params;
    const char* errorCode;
  };
  // In order: the fire times must strictly increase and none may be later than the latest; next
  // due must be after the latest; RunOnce takes one occurrence and a bounded routine exactly
  // min(missed, 3); an event routine and zero missed are refused. A latest of kQ0 - 4q lies before
  // the stored kQ0 - 3q, so the cursor would move back.
  const std::vector<Case> cases{
      {"times not increasing", catchUpParams(kBounded, 3, {kQ0 - q, kQ0 - 2 * q, kQ0}, kQ0, kQ0 + q, "c1"),
       "invalid_parameters"},
      {"one occurrence twice", catchUpParams(kBounded, 3, {kQ0 - q, kQ0 - q, kQ0}, kQ0, kQ0 + q, "c2"),
       "invalid_parameters"},
      {"an occurrence after the latest", catchUpParams(kBounded, 1, {kQ0}, kQ0 - q, kQ0, "c3"), "invalid_parameters"},
      {"next due not after the latest", catchUpParams(kRunOnce, 1, {kQ0}, kQ0, kQ0, "c4"), "invalid_parameters"},
      {"more occurrences than the policy fires", catchUpParams(kRunOnce, 5, {kQ0 - q, kQ0}, kQ0, kQ0 + q, "c5"),
       "invalid_parameters"},
      {"fewer than a bounded policy fires", catchUpParams(kBounded, 10, {kQ0}, kQ0, kQ0 + q, "c6"),
       "invalid_parameters"},
      {"an event routine", catchUpParams(kEvent, 1, {}, kQ0, kQ0 + q, "c7"), "invalid_parameters"},
      {"no missed occurrence", catchUpParams(kSkip, 0, {}, kQ0, kQ0 + q, "c8"), "invalid_parameters"},
      {"a latest time after the request", catchUpParams(kSkip, 1, {}, kDispatchNowMs + 1, kDispatchNowMs + q, "c9"),
       "invalid_parameters"},
      {"a cursor moved back", catchUpParams(kBounded, 1, {kQ0 - 4 * q}, kQ0 - 4 * q, kQ0 - 3 * q, "c10"),
       "runtime_failure"},
      // The first occurrence fires, then the second is refused: neither stays.
      {"a second occurrence that conflicts",
       catchUpParams(kBounded, 2, {kQ0 - 2 * q, kQ0 - q}, kQ0 - q, kQ0, "c11"), "runtime_failure"},
  };
  // The snapshot is taken per case; the last case also shows that a firing already made inside the
  // same catch-up is undone.
  for (const Case& c : cases) {
    const std::string before = document();
    EXPECT_EQ(errorCodeOf(call("routine.catch_up", c.params)), c.errorCode) << c.what << ": " << last;
    EXPECT_EQ(document(), before) << c.what;
  }
}

}  // namespace
}  // namespace orvex::divida::routine_firing_test
