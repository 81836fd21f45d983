// routine_attachment.apply, routine.enable, routine.disable and routine.list
// through the dispatcher, over a real store: a revision stored disabled with
// its state, receipt and event; the replays; switching on and off with the
// generation and the next due time; the refusals in their order, each
// leaving the whole state document as it was; and the list's filter and
// bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/records/record_writer.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/orchestration/routine_attachments.h"
#include "divida/records/orchestration/routine_records.h"
#include "divida/records/orchestration/workflow_attachment.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/durable_state.h"
#include "divida/state/testing/orchestration_state.h"

namespace orvex::divida::routine_methods_test {
namespace {

using testing::idOf;
using testing::kDispatchNowMs;

constexpr std::int64_t kQuarterHourMs = 15 * 60'000;
// Workflow attachment idOf(200) offers routines at revision 1 and not at
// revision 2; idOf(201) offers them but is disabled.
constexpr std::size_t kOffering = 200, kDisabledOffering = 201;

// Builds a JSON string literal through json::Writer::quoted, so ids and keys are quoted in the
// parameter text as the writer would quote them.
std::string jsonText(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.quoted(text);
  return out;
}

// A schedule routine idOf(n) firing "*/15 * * * *" through workflow
// attachment idOf(200) revision 1.
RoutineAttachment routine(std::size_t n = 1, std::uint64_t revision = 1) {
  RoutineAttachment r;
  r.id = idOf(n);
  r.revision = revision;
  r.workflowAttachmentId = idOf(kOffering);
  r.workflowAttachmentRevision = 1;
  r.triggerKind = RoutineTriggerKind::Schedule;
  r.schedule = RoutineSchedule{"*/15 * * * *", "UTC", 0};
  // Only the policy is set; the catch-up and concurrency limits keep whatever RoutineAttachment
  // gives them by default.
  r.catchUpPolicy = CatchUpPolicy::Skip;
  r.inputDigest = std::string(64, 'a');
  r.createdAtMs = 5;
  return r;
}

// The schedule is removed when the event part is set, because a record carrying both parts is
// refused.
RoutineAttachment eventRoutine(std::size_t n) {
  RoutineAttachment r = routine(n);
  r.triggerKind = RoutineTriggerKind::Event;
  r.schedule.reset();
  r.event = RoutineEventTrigger{"push", std::nullopt};
  return r;
}

// The record is written with absent keys left out; a minor of "2" is refused as
// incompatible_protocol, while a missing key is refused as invalid_parameters.
std::string applyParams(const std::string& key, const RoutineAttachment& r, std::string_view minor = "1") {
  return R"({"protocol_major":1,"protocol_minor":)" + std::string(minor) + R"(,"idempotency_key":)" + jsonText(key) +
         R"(,"record":)" + records::toJson(r, records::AbsentKeys::Omitted) + "}";
}

// One parameter form for both switches; the enabled flag must agree with the method called, so
// routine.enable carrying false is refused.
std::string switchParams(const std::string& key, bool enabled, const std::string& id = idOf(1),
                         std::uint64_t revision = 1, std::string_view minor = "1") {
  return R"({"protocol_major":1,"protocol_minor":)" + std::string(minor) + R"(,"routine_attachment_id":)" +
         jsonText(id) + R"(,"routine_attachment_revision":)" + std::to_string(revision) +
         R"(,"enabled":)" + (enabled ? "true" : "false") + R"(,"idempotency_key":)" + jsonText(key) + "}";
}

class Routines : public testing::DispatchTest {
 protected:
  Routines() {
    const testing::detail::Ids ids;
    state().workflowDefinitions.push_back(testing::detail::definition(ids));
    WorkflowAttachment offering = testing::detail::attachment(ids);
    offering.id = idOf(kOffering);
    state().workflowAttachments.push_back(offering);
    WorkflowAttachment notOffering = offering;
    notOffering.revision = 2;
    // Dropping every trigger kind but Manual is the only change in revision 2, and it makes that
    // revision refuse routines with policy_denied.
    notOffering.triggerKinds = {WorkflowTriggerKind::Manual};
    state().workflowAttachments.push_back(notOffering);
    WorkflowAttachment disabled = offering;
    disabled.id = idOf(kDisabledOffering);
    // Same id and revision as the offering apart from the flag; disabling it refuses enable but
    // not apply or disable.
    disabled.enabled = false;
    state().workflowAttachments.push_back(disabled);
  }

  json::Value apply(const std::string& key, const RoutineAttachment& r) {
    return call("routine_attachment.apply", applyParams(key, r));
  }
  json::Value enable(const std::string& key, const std::string& id = idOf(1), std::uint64_t revision = 1) {
    return call("routine.enable", switchParams(key, true, id, revision));
  }
  json::Value disable(const std::string& key, const std::string& id = idOf(1), std::uint64_t revision = 1) {
    return call("routine.disable", switchParams(key, false, id, revision));
  }
  // routine.list is sent with minor 0; `extra` is appended inside the object and must begin with a
  // comma.
  json::Value list(const std::string& extra = "") {
    return call("routine.list", R"({"protocol_major":1,"protocol_minor":0)" + extra + "}");
  }
  static bool replayed(const json::Value& response) { return response.find("result")->find("replayed")->asBool(); }
  static const json::Value& resultState(const json::Value& response) {
    return *response.find("result")->find("state");
  }
  static std::string number(const json::Value& record, std::string_view key) {
    const json::Value* v = record.find(key);
    // Returns "absent" for a key that is missing, so a test can tell a cursor that was left out
    // from one holding a number.
    return v == nullptr ? "absent" : std::string(v->numberText());
  }

  // Matches on revision too, because each stored revision of a routine has its own state.
  const RoutineState& storedState(std::size_t n = 1, std::uint64_t revision = 1) {
    for (const RoutineState& s : state().routineStates) {
      if (s.routineAttachmentId == idOf(n) && s.routineAttachmentRevision == revision) return s;
    }
    ADD_FAILURE() << "no state for " << n << "/" << revision;
    static const RoutineState kNone;
    return kNone;
  }
  std::string document() { return testing::wholeDocument(state()); }
};

TEST_F(Routines, ApplyStoresTheRevisionDisabledWithItsStateReceiptAndEvent) {
  const auto first = apply("a1", routine());
  ASSERT_EQ(errorCodeOf(first), "ok") << last;
  EXPECT_FALSE(replayed(first));
  // A stored state that has never been enabled has generation 1 and no cursors, and it is stamped
  // with the dispatch time.
  const std::string expectedState = R"({"routine_attachment_id":")" + idOf(1) +
                                    R"(","routine_attachment_revision":1,"enabled":false,"generation":1,)"
                                    R"("updated_at_ms":)" + std::to_string(kDispatchNowMs) + "}";
  // The answer leaves absent parts and cursors out, in this key order.
  EXPECT_NE(last.find(R"("result":{"attachment":)" + records::toJson(routine(), records::AbsentKeys::Omitted) +
                      R"(,"state":)" + expectedState + R"(,"replayed":false})"),
            std::string::npos)
      << last;

  ASSERT_EQ(state().routineAttachments.size(), 1u);
  EXPECT_EQ(state().routineAttachments[0], routine());
  ASSERT_EQ(state().routineStates.size(), 1u);
  const RoutineState& stored = state().routineStates[0];
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(stored.generation, 1u);
  // A disabled routine gets no next due time; enable is what computes it.
  EXPECT_EQ(stored.nextDueAtMs, std::nullopt);
  ASSERT_EQ(state().orchestrationReceipts.size(), 1u);
  const OrchestrationReceipt& receipt = state().orchestrationReceipts[0];
  EXPECT_EQ(receipt.key, "a1");
  EXPECT_EQ(receipt.kind, OrchestrationReceiptKind::RoutineAttachment);
  EXPECT_EQ(receipt.entityId, idOf(1));
  EXPECT_EQ(receipt.entityRevision, 1u);
  EXPECT_EQ(receipt.requestDigest.size(), 64u);
  ASSERT_EQ(state().events.size(), 1u);
  const Event& event = state().events[0];
  EXPECT_EQ(event.kind, EventKind::RoutineAttachmentChanged);
  EXPECT_EQ(event.summary, "routine attachment added disabled");
  EXPECT_EQ(event.correlationId, idOf(1));
  // The event is caused by the workflow attachment the routine fires through, and correlated with
  // the routine's own id.
  EXPECT_EQ(event.causationId, idOf(kOffering));
  ASSERT_EQ(event.changes.size(), 2u);
  EXPECT_EQ(event.changes[0], EventChange{routine()});
  EXPECT_EQ(event.changes[1], EventChange{stored});
  EXPECT_TRUE(testing::newestCommitLoads(f));

  // The same request again answers from the receipt and writes nothing.
  const std::string before = document();
  const std::string firstAnswer = last;
  EXPECT_TRUE(replayed(apply("a1", routine())));
  EXPECT_EQ(document(), before);
  // The replay's answer is byte for byte the first one except for the flag: the 16 bytes of
  // "replayed":false are replaced by "replayed":true.
  EXPECT_EQ(last, std::string(firstAnswer).replace(firstAnswer.find(R"("replayed":false)"), 16, R"("replayed":true)"));
}

TEST_F(Routines, TheStoredRevisionUnderANewKeyIsAReplayThatKeepsTheKey) {
  ASSERT_FALSE(replayed(apply("a1", routine())));
  const std::size_t events = state().events.size();
  // The rekey must still commit, since the new receipt is stored, so the snapshot version rises by
  // exactly one while no event is added.
  const std::uint64_t version = state().snapshotVersion;
  EXPECT_TRUE(replayed(apply("a2", routine())));
  EXPECT_EQ(state().routineAttachments.size(), 1u);
  EXPECT_EQ(state().events.size(), events);
  ASSERT_EQ(state().orchestrationReceipts.size(), 2u);
  EXPECT_EQ(state().orchestrationReceipts[1].key, "a2");
  EXPECT_EQ(state().snapshotVersion, version + 1);
  // The key now answers its own request, and nothing else.
  EXPECT_TRUE(replayed(apply("a2", routine())));
  RoutineAttachment later = routine();
  later.createdAtMs = 6;
  // Changing only createdAtMs makes the content differ from what key a2 now records.
  EXPECT_EQ(errorCodeOf(apply("a2", later)), "idempotency_conflict");
}

TEST_F(Routines, AHigherRevisionIsStoredBesideTheOldOneWhoseStateStays) {
  ASSERT_FALSE(replayed(apply("a1", routine())));
  ASSERT_EQ(errorCodeOf(enable("e1")), "ok") << last;
  // A copy of revision 1's state once enabled, to show that storing revision 5 leaves it as it is.
  const RoutineState enabledFirst = storedState();
  // Any gap is accepted.
  const auto fifth = apply("a5", routine(1, 5));
  ASSERT_EQ(errorCodeOf(fifth), "ok") << last;
  EXPECT_FALSE(replayed(fifth));
  // A new revision always starts disabled at generation 1, whatever the state of the older one.
  EXPECT_EQ(resultState(fifth).find("enabled")->asBool(), false);
  EXPECT_EQ(storedState(), enabledFirst);
  EXPECT_EQ(storedState(1, 5).generation, 1u);
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

struct Refusal {
  std::string name;
  std::string method;
  std::string params;
  std::string errorCode;
};

TEST_F(Routines, ApplyRefusalsChangeNothing) {
  // Revision 3 is stored and enabled under key e1; the candidates below are built from revision 4,
  // so they fail only for the part each one changes.
  ASSERT_FALSE(replayed(apply("a1", routine(1, 3))));
  ASSERT_FALSE(replayed(call("routine.enable", switchParams("e1", true, idOf(1), 3))));
  const auto with = [](auto change) {
    RoutineAttachment r = routine(1, 4);
    change(r);
    return r;
  };
  // The same id spelled with an upper-case hex digit, which is not canonical; apply answers
  // runtime_failure for it, while disable answers invalid_parameters.
  const RoutineAttachment upperId = with([](RoutineAttachment& r) { r.id = "00000000-0000-4000-8000-00000000000A"; });
  const RoutineAttachment lowerZone = with([](RoutineAttachment& r) { r.schedule->timeZoneIdentifier = "utc"; });
  const RoutineAttachment bothParts = with([](RoutineAttachment& r) { r.event = RoutineEventTrigger{"push", {}}; });
  const RoutineAttachment jitter60 = with([](RoutineAttachment& r) { r.schedule->deterministicJitterSeconds = 60; });
  const RoutineAttachment badExpression = with([](RoutineAttachment& r) { r.schedule->expression = "* * * * 7"; });
  // Revision 9 of the workflow attachment is not stored, so it is not_found; revision 2 exists but
  // offers only Manual, so it is policy_denied.
  const RoutineAttachment unknownTarget = with([](RoutineAttachment& r) { r.workflowAttachmentRevision = 9; });
  const RoutineAttachment notOffering = with([](RoutineAttachment& r) { r.workflowAttachmentRevision = 2; });
  // Revision 3 is already stored with createdAtMs 5; the same revision with 6 is an identity
  // conflict rather than a replay.
  RoutineAttachment changedThird = routine(1, 3);
  changedThird.createdAtMs = 6;
  // The first case pairs a 257-byte key with an unknown target and answers runtime_failure, so the
  // key's length is checked before the target; "older revision" is revision 2, below the stored 3.
  const std::vector<Refusal> cases = {
      {"key of 257 bytes", "routine_attachment.apply", applyParams(std::string(257, 'k'), unknownTarget),
       "runtime_failure"},
      {"key with a marker", "routine_attachment.apply", applyParams("Bearer x", routine(1, 4)), "runtime_failure"},
      {"upper-case id", "routine_attachment.apply", applyParams("b1", upperId), "runtime_failure"},
      {"lower-case time zone", "routine_attachment.apply", applyParams("b1", lowerZone), "invalid_parameters"},
      {"schedule and event parts", "routine_attachment.apply", applyParams("b1", bothParts), "invalid_parameters"},
      {"jitter maximum 60", "routine_attachment.apply", applyParams("b1", jitter60), "invalid_parameters"},
      {"day of week 7", "routine_attachment.apply", applyParams("b1", badExpression), "invalid_parameters"},
      // The workflow attachment is looked at before the key's receipt.
      {"unknown workflow attachment revision", "routine_attachment.apply", applyParams("a1", unknownTarget),
       "not_found"},
      {"workflow attachment without routines", "routine_attachment.apply", applyParams("a1", notOffering),
       "policy_denied"},
      {"key reused with other content", "routine_attachment.apply", applyParams("a1", routine(1, 4)),
       "idempotency_conflict"},
      {"key of a routine.enable", "routine_attachment.apply", applyParams("e1", routine(1, 4)),
       "idempotency_conflict"},
      {"older revision", "routine_attachment.apply", applyParams("b1", routine(1, 2)), "stale_revision"},
      {"stored revision with other content", "routine_attachment.apply", applyParams("b1", changedThird),
       "orchestration_identity_conflict"},
      {"minor 2", "routine_attachment.apply", applyParams("b1", routine(1, 4), "2"), "incompatible_protocol"},
      {"no key", "routine_attachment.apply",
       R"({"protocol_major":1,"protocol_minor":1,"record":)" +
           records::toJson(routine(1, 4), records::AbsentKeys::Omitted) + "}",
       "invalid_parameters"},
      {"unknown trigger kind", "routine_attachment.apply",
       [] {
         // The first `"schedule",` in the text, 11 bytes, becomes `"cron",`, a trigger kind that
         // is refused as invalid_parameters.
         std::string p = applyParams("b1", routine(1, 4));
         return p.replace(p.find(R"("schedule",)"), 11, R"("cron",)");
       }(),
       "invalid_parameters"},
  };
  // One snapshot serves every case, since none of them may write anything.
  const std::string before = document();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorCodeOf(call(c.method, c.params)), c.errorCode) << last;
    EXPECT_EQ(document(), before);
  }
  // A disabled workflow attachment still takes new routines.
  RoutineAttachment onDisabled = routine(2);
  onDisabled.workflowAttachmentId = idOf(kDisabledOffering);
  EXPECT_EQ(errorCodeOf(apply("b2", onDisabled)), "ok") << last;
}

TEST_F(Routines, ApplyRefusesANewRevisionWhenEitherListIsFull) {
  ASSERT_FALSE(replayed(apply("a1", routine())));
  // Fills entries 2 to the limit, so with a1's entry the list is full; a new routine and a new
  // revision of routine 1 are both refused, while the stored revision is still answered from its
  // receipt.
  const auto refusedWhenFull = [&](auto fill) {
    for (std::size_t n = 2; n <= kMaxRoutineAttachments; ++n) fill(n);
    const std::string before = document();
    EXPECT_EQ(errorCodeOf(apply("b1", routine(2))), "resource_limit");
    EXPECT_EQ(errorCodeOf(apply("b1", routine(1, 2))), "resource_limit");
    // The stored revision is still answered.
    EXPECT_TRUE(replayed(apply("a1", routine())));
    EXPECT_EQ(document(), before);
  };
  // Equal limits let one fill count serve both lists.
  ASSERT_EQ(kMaxRoutineStates, kMaxRoutineAttachments);
  {
    SCOPED_TRACE("attachments");
    refusedWhenFull([&](std::size_t n) { state().routineAttachments.push_back(routine(10000 + n)); });
    // The attachments fill is removed before the states are filled, so the second check meets a
    // full states list alone.
    state().routineAttachments.resize(1);
  }
  {
    SCOPED_TRACE("states");
    refusedWhenFull([&](std::size_t n) {
      state().routineStates.push_back(RoutineState{idOf(10000 + n), 1, false, 1, {}, {}, {}, 0});
    });
  }
}

TEST_F(Routines, EnableSetsTheNextQuarterHourAndDisableKeepsIt) {
  ASSERT_FALSE(replayed(apply("a1", routine())));
  const auto enabled = enable("e1");
  ASSERT_EQ(errorCodeOf(enabled), "ok") << last;
  EXPECT_FALSE(replayed(enabled));
  // One step past the quarter hour at or before now, so a now that falls exactly on a quarter hour
  // gets the next one.
  const std::int64_t due = (kDispatchNowMs / kQuarterHourMs + 1) * kQuarterHourMs;
  EXPECT_EQ(last.substr(last.find(R"("result")")),
            R"("result":{"state":{"routine_attachment_id":")" + idOf(1) +
                R"(","routine_attachment_revision":1,"enabled":true,"generation":2,"next_due_at_ms":)" +
                std::to_string(due) + R"(,"updated_at_ms":)" + std::to_string(kDispatchNowMs) +
                R"(},"replayed":false}})");
  ASSERT_EQ(state().events.size(), 2u);
  EXPECT_EQ(state().events[1].kind, EventKind::RoutineStateChanged);
  EXPECT_EQ(state().events[1].summary, "routine enabled");
  EXPECT_EQ(state().events[1].correlationId, idOf(1));
  // Enabling has no cause to name, unlike apply, whose event names the workflow attachment.
  EXPECT_EQ(state().events[1].causationId, std::nullopt);
  ASSERT_EQ(state().events[1].changes.size(), 1u);
  EXPECT_EQ(state().events[1].changes[0], EventChange{storedState()});
  EXPECT_EQ(state().orchestrationReceipts.back().kind, OrchestrationReceiptKind::RoutineState);

  // The clock is moved one hour on: disable keeps the due time computed at enable and stamps
  // updated_at_ms with the new time.
  f.io.fixedWallClockMs = kDispatchNowMs + 3'600'000;
  const auto disabled = disable("d1");
  ASSERT_EQ(errorCodeOf(disabled), "ok") << last;
  EXPECT_FALSE(resultState(disabled).find("enabled")->asBool());
  EXPECT_EQ(number(resultState(disabled), "generation"), "3");
  EXPECT_EQ(number(resultState(disabled), "next_due_at_ms"), std::to_string(due));
  EXPECT_EQ(number(resultState(disabled), "updated_at_ms"), std::to_string(kDispatchNowMs + 3'600'000));
  EXPECT_EQ(state().events.back().summary, "routine disabled");
  EXPECT_TRUE(testing::newestCommitLoads(f));

  // The first enable's key answers the state as it is now.
  const std::string before = document();
  // A replay answers the routine's current state, generation 3 after the disable, not the state e1
  // first produced.
  const auto again = enable("e1");
  EXPECT_TRUE(replayed(again));
  EXPECT_EQ(number(resultState(again), "generation"), "3");
  EXPECT_EQ(document(), before);
  // Enabling again recomputes the due time from the request time.
  ASSERT_FALSE(replayed(enable("e2")));
  // Now is one hour, four quarter hours, later, so (now + 3,600,000) / 900,000 + 1 steps gives due
  // + 4 quarter hours.
  EXPECT_EQ(storedState().nextDueAtMs, due + 4 * kQuarterHourMs);
}

TEST_F(Routines, ASwitchAlreadyInPlaceKeepsTheKeyAndMovesNothing) {
  ASSERT_FALSE(replayed(apply("a1", eventRoutine(2))));
  // An event routine: enabling it sets no due time.
  ASSERT_FALSE(replayed(enable("e1", idOf(2))));
  const RoutineState enabled = storedState(2);
  EXPECT_EQ(enabled.nextDueAtMs, std::nullopt);  // only schedule routines have one
  const std::size_t events = state().events.size();
  // Enabling a routine that is already enabled is answered as a replay: the new key is kept, no
  // event is added and the state stays as it was.
  const auto again = enable("e2", idOf(2));
  ASSERT_EQ(errorCodeOf(again), "ok") << last;
  EXPECT_TRUE(replayed(again));
  EXPECT_EQ(storedState(2), enabled);
  EXPECT_EQ(state().events.size(), events);
  EXPECT_EQ(state().orchestrationReceipts.back().key, "e2");

  // A schedule routine that is enabled without a due time gets one.
  ASSERT_FALSE(replayed(apply("a2", routine())));
  ASSERT_FALSE(replayed(enable("e3")));
  // The due time is cleared directly in the stored state, so the routine is enabled but has no
  // next occurrence.
  for (RoutineState& s : state().routineStates) {
    if (s.routineAttachmentId == idOf(1)) s.nextDueAtMs.reset();
  }
  // This enable is not a replay because the due time is missing: it writes generation 3 (1 from
  // apply, 2 from e3) and a new due time.
  const auto computed = enable("e4");
  ASSERT_EQ(errorCodeOf(computed), "ok") << last;
  EXPECT_FALSE(replayed(computed));
  EXPECT_EQ(storedState().generation, 3u);
  EXPECT_TRUE(storedState().nextDueAtMs.has_value());
  EXPECT_EQ(state().events.back().summary, "routine enabled");
}

TEST_F(Routines, SwitchRefusalsChangeNothing) {
  ASSERT_FALSE(replayed(apply("a1", routine())));
  // Apply accepts a routine on the disabled workflow attachment; only enabling it is refused.
  RoutineAttachment onDisabled = routine(2);
  onDisabled.workflowAttachmentId = idOf(kDisabledOffering);
  ASSERT_FALSE(replayed(apply("a2", onDisabled)));
  RoutineAttachment never = routine(3);
  // 30 February never occurs, so enabling finds no next due time and answers runtime_failure.
  never.schedule->expression = "0 0 30 2 *";
  ASSERT_FALSE(replayed(apply("a3", never)));
  // A state at the top generation, stored directly, so any switch that would raise it answers
  // resource_limit.
  state().routineAttachments.push_back(routine(5));
  state().routineStates.push_back(
      RoutineState{idOf(5), 1, false, std::numeric_limits<std::uint64_t>::max(), {}, {}, {}, 0});
  // Key e1 now belongs to enabling routine 1 at minor 1, which the conflict cases reuse with other
  // content.
  ASSERT_FALSE(replayed(enable("e1")));
  // A routine whose workflow attachment revision is gone, as no request
  // could store it and no store that loads holds it: held only while the
  // refusals run, which commit nothing.
  RoutineAttachment orphan = routine(4);
  orphan.workflowAttachmentRevision = 9;
  state().routineAttachments.push_back(orphan);
  state().routineStates.push_back(RoutineState{idOf(4), 1, false, 1, {}, {}, {}, 0});

  // Unlike apply, an unsupported minor on a switch is invalid_parameters; "key for another
  // routine" reuses e1, which already belongs to routine 1, for routine 5.
  const std::vector<Refusal> cases = {
      {"enable carrying false", "routine.enable", switchParams("b1", false), "invalid_parameters"},
      {"disable carrying true", "routine.disable", switchParams("b1", true), "invalid_parameters"},
      {"minor 2", "routine.enable", switchParams("b1", true, idOf(1), 1, "2"), "invalid_parameters"},
      {"no revision", "routine.enable",
       R"({"protocol_major":1,"protocol_minor":1,"routine_attachment_id":")" + idOf(1) +
           R"(","enabled":true,"idempotency_key":"b1"})",
       "invalid_parameters"},
      {"key of 257 bytes", "routine.enable", switchParams(std::string(257, 'k'), true, "x"), "runtime_failure"},
      {"upper-case id", "routine.disable", switchParams("b1", false, "00000000-0000-4000-8000-00000000000A"),
       "invalid_parameters"},
      {"revision 0", "routine.disable", switchParams("b1", false, idOf(1), 0), "invalid_parameters"},
      {"unknown revision", "routine.disable", switchParams("b1", false, idOf(1), 2), "not_found"},
      {"unknown routine", "routine.enable", switchParams("b1", true, idOf(9)), "not_found"},
      {"workflow attachment gone", "routine.enable", switchParams("b1", true, idOf(4)), "not_found"},
      {"workflow attachment disabled", "routine.enable", switchParams("b1", true, idOf(2)), "policy_denied"},
      {"key of an apply", "routine.disable", switchParams("a1", false), "idempotency_conflict"},
      {"key with another minor", "routine.enable", switchParams("e1", true, idOf(1), 1, "0"),
       "idempotency_conflict"},
      {"key for another routine", "routine.enable", switchParams("e1", true, idOf(5)), "idempotency_conflict"},
      {"generation at its top", "routine.enable", switchParams("b1", true, idOf(5)), "resource_limit"},
      {"schedule that never matches", "routine.enable", switchParams("b1", true, idOf(3)), "runtime_failure"},
  };
  const std::string before = document();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorCodeOf(call(c.method, c.params)), c.errorCode) << last;
    EXPECT_EQ(document(), before);
  }
  // Removes the orphan routine and its state, which were the last entries pushed.
  state().routineAttachments.pop_back();
  state().routineStates.pop_back();
  // Disabling does not look at the workflow attachment.
  EXPECT_EQ(errorCodeOf(disable("b3", idOf(2))), "ok") << last;
}

std::vector<std::string> namesIn(const json::Value& response, std::string_view list) {
  std::vector<std::string> out;
  for (const json::Value& r : response.find("result")->find(list)->asArray()) {
    const json::Value* id = r.find(list == "attachments" ? "id" : "routine_attachment_id");
    const json::Value* revision = r.find(list == "attachments" ? "revision" : "routine_attachment_revision");
    // Each record is named by the last three characters of its id and its revision, so idOf(1) at
    // revision 2 reads "001/2".
    out.push_back(std::string(id->asString().substr(33)) + "/" + std::string(revision->numberText()));
  }
  return out;
}

TEST_F(Routines, ListAnswersEachKindInStoredOrderFilteredAndBounded) {
  EXPECT_EQ(errorCodeOf(list()), "ok") << last;
  // With nothing stored, all three lists are present and empty.
  EXPECT_EQ(last.substr(last.find(R"("result")")), R"("result":{"attachments":[],"states":[],"firings":[]}})");
  ASSERT_FALSE(replayed(apply("a1", routine(1, 1))));
  ASSERT_FALSE(replayed(apply("a2", eventRoutine(2))));
  ASSERT_FALSE(replayed(apply("a3", routine(1, 2))));
  // The firing is stored directly, with no observation, to have one for the list to show.
  RoutineFiring firing;
  firing.id = idOf(700);
  firing.routineAttachmentId = idOf(2);
  firing.routineAttachmentRevision = 1;
  firing.sourceKey = "evt-1";
  firing.observationDigest = std::string(64, 'b');
  state().routineFirings.push_back(firing);

  const auto all = list();
  // Records come in stored order, not sorted by id: routine 1 revision 2 comes after routine 2.
  EXPECT_EQ(namesIn(all, "attachments"), (std::vector<std::string>{"001/1", "002/1", "001/2"}));
  EXPECT_EQ(namesIn(all, "states"), (std::vector<std::string>{"001/1", "002/1", "001/2"}));
  EXPECT_EQ(namesIn(all, "firings"), (std::vector<std::string>{"002/1"}));
  // Absent parts are left out of the answer.
  EXPECT_EQ(last.find(R"("monitor")"), std::string::npos) << last;

  const auto one = list(R"(,"routine_attachment_id":")" + idOf(1) + R"(")");
  EXPECT_EQ(namesIn(one, "attachments"), (std::vector<std::string>{"001/1", "001/2"}));
  EXPECT_EQ(namesIn(one, "states"), (std::vector<std::string>{"001/1", "001/2"}));
  EXPECT_EQ(namesIn(one, "firings"), std::vector<std::string>{});
  EXPECT_EQ(namesIn(list(R"(,"routine_attachment_id":")" + idOf(2) + R"(")"), "firings"),
            std::vector<std::string>{"002/1"});
  // maximum_records bounds each list on its own; a null id filter is the same as no filter.
  const auto two = list(R"(,"maximum_records":2)");
  EXPECT_EQ(namesIn(two, "attachments"), (std::vector<std::string>{"001/1", "002/1"}));
  EXPECT_EQ(namesIn(two, "states"), (std::vector<std::string>{"001/1", "002/1"}));
  EXPECT_EQ(namesIn(list(R"(,"routine_attachment_id":null)"), "attachments").size(), 3u);

  // Without maximum_records, 100 of each.
  for (std::size_t n = 0; n < kMaxRoutineListPage; ++n) state().routineAttachments.push_back(routine(1000 + n));
  EXPECT_EQ(namesIn(list(), "attachments").size(), kMaxRoutineListPage);

  // Refused: a bound of 0, of 101, or null; an id with an upper-case digit; and an id one
  // character short.
  for (const std::string extra :
       {R"(,"maximum_records":0)", R"(,"maximum_records":101)", R"(,"maximum_records":null)",
        R"(,"routine_attachment_id":"00000000-0000-4000-8000-00000000000A")",
        R"(,"routine_attachment_id":"00000000-0000-4000-8000-00000000001")"}) {
    EXPECT_EQ(errorCodeOf(list(extra)), "invalid_parameters") << extra;
  }
  // routine.list refuses minor 2 as invalid_parameters.
  EXPECT_EQ(errorCodeOf(call("routine.list", R"({"protocol_major":1,"protocol_minor":2})")), "invalid_parameters");
}

}  // namespace
}  // namespace orvex::divida::routine_methods_test
