// crew.apply/list, trigger.apply/list and handoff.submit/resolve through the
// dispatcher, over a real store: what is stored, answered and announced, the
// record checks and limits (a refusal changes nothing), the handoff's
// delivery binding and the order of its delivery states, the section bounds
// and the list caps.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/records/record_writer.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/base/ids.h"
#include "divida/state/event_emission.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {

using testing::idOf;

// Base trigger that the checks and bound tests vary: a webhook kind carrying only its webhook
// part, with nonzero timeout and concurrency, so trigger.apply accepts it unchanged; updatedAtMs
// 2000 is the time its TriggerChanged event must carry.
Trigger webhookTrigger(std::string id = idOf(1)) {
  Trigger t;
  t.id = std::move(id);
  t.workspaceId = idOf(100);
  t.kind = TriggerKind::Webhook;
  t.enabled = true;
  t.timeoutSeconds = 60;
  t.maximumConcurrentRuns = 2;
  t.webhook = TriggerWebhook{"endpoint-1"};
  t.createdAtMs = 1000;
  t.updatedAtMs = 2000;
  return t;
}

// Base crew: 4 concurrent runs and child depth 1 are the largest values CrewLimits accepts, and no
// coordinator is set, so the stored form shows it as null.
Crew crewOf(std::string id = idOf(2)) {
  Crew c;
  c.id = std::move(id);
  c.name = "crew";
  c.memberWorkspaceIds = {idOf(101), idOf(101)};
  c.maximumConcurrentRuns = 4;
  c.maximumChildDepth = 1;
  c.exchangeBudget = 7;
  c.policyProfileId = idOf(103);
  c.enabled = true;
  c.updatedAtMs = 3000;
  return c;
}

// Base handoff between two different workspaces with a nonempty brief and a delivery id; with no
// completed or acknowledged time, its event is dated by createdAtMs 5000.
Handoff handoffOf(std::string id = idOf(3)) {
  Handoff h;
  h.id = std::move(id);
  h.parentRunId = idOf(4);
  h.sourceWorkspaceId = idOf(100);
  h.destinationWorkspaceId = idOf(101);
  h.brief = "do the thing";
  h.deliveryId = "delivery-1";
  h.createdAtMs = 5000;
  return h;
}

// Builds apply params at protocol 1.1, with the record written with absent keys left out. Every
// call reuses the key "k" unless given another, and TriggerApplyRepeatsAndAnnounces shows that a
// second apply under the same key still stores and announces again.
template <class Record>
std::string applyParams(const Record& record, std::string_view key = "k") {
  return R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":")" + std::string(key) + R"(","record":)" +
         records::toJson(record, records::AbsentKeys::Omitted) + "}";
}

// The exact response text an apply must return for request id 1, with the record under `key`
// written the same way the request carried it.
template <class Record>
std::string resultOf(std::string_view key, const Record& record) {
  return R"({"jsonrpc":"2.0","id":1,"result":{")" + std::string(key) + R"(":)" +
         records::toJson(record, records::AbsentKeys::Omitted) + "}}";
}

// Runs the dispatcher over a real store; `last` keeps the text of the most recent response.
class ClientRecords : public testing::DispatchTest {
 protected:
  // Tests compare the result with "ok" or with an error name; the full response stays in `last`
  // for failure messages.
  std::string apply(std::string_view method, const std::string& params) {
    return errorCodeOf(call(method, params));
  }
  // Lists at protocol 1.0 and returns the response text, so a test can compare it with a
  // hand-built expected document.
  std::string listed(std::string_view method) {
    call(method, R"({"protocol_major":1,"protocol_minor":0})");
    return last;
  }
};

// Each apply of the same record answers it again and appends a further
// event and commit; the record is stored once.
TEST_F(ClientRecords, TriggerApplyRepeatsAndAnnounces) {
  const Trigger trigger = webhookTrigger();
  // Counts taken first, so the checks below measure only what the two applies added: one event and
  // one journal line each.
  const std::size_t events = state().events.size();
  const std::size_t lines = testing::lineCount(f.journal());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(apply("trigger.apply", applyParams(trigger)), "ok") << last;
    EXPECT_EQ(last, resultOf("trigger", trigger));
  }
  // Two applies with one id leave a single stored trigger: the second replaces the first instead
  // of adding a copy.
  ASSERT_EQ(state().triggers, std::vector<Trigger>{trigger});
  ASSERT_EQ(state().events.size(), events + 2);
  EXPECT_EQ(testing::lineCount(f.journal()), lines + 2);
  // The newest event is the second apply's. Its times come from the trigger's updatedAtMs rather
  // than a clock, and it names no run, hence the nil run id.
  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::TriggerChanged);
  EXPECT_EQ(event.summary, "trigger definition updated");
  EXPECT_EQ(event.runId, kNilUuid);
  EXPECT_EQ(event.createdAtMs, trigger.updatedAtMs);
  EXPECT_EQ(event.occurredAtMs, trigger.updatedAtMs);
  EXPECT_EQ(event.workspaceId, trigger.workspaceId);
  EXPECT_EQ(event.triggerId, trigger.id);
  EXPECT_EQ(event.correlationId, trigger.id);
  EXPECT_EQ(event.causationId, std::nullopt);
  ASSERT_EQ(event.changes.size(), 1u);
  EXPECT_EQ(event.changes[0], EventChange{trigger});
  // The stored form writes absent parts as null; the list leaves them out.
  EXPECT_NE(testing::newestDocument(f.journal()).find(R"("schedule":null)"), std::string::npos);
  EXPECT_EQ(listed("trigger.list"), R"({"jsonrpc":"2.0","id":1,"result":{"triggers":[)" +
                                        records::toJson(trigger, records::AbsentKeys::Omitted) + "]}}");
  // The newest journal commit must load back as a state, so what was written can be read again,
  // not only answered.
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

TEST_F(ClientRecords, TriggerChecks) {
  struct Case {
    const char* name;
    void (*change)(Trigger&);
    const char* code;
  };
  // The kind decides which part is required: a webhook needs its endpoint, a schedule its zone, a
  // heartbeat a nonzero first field, a monitor a subject. A webhook may also carry other parts,
  // but a schedule or monitor that carries another part is refused. Recovery and Handoff keep the
  // base webhook part and are refused; Manual passes once that part is removed.
  const Case cases[] = {
      {"webhook", [](Trigger&) {}, "ok"},
      {"timeout 0", [](Trigger& t) { t.timeoutSeconds = 0; }, "invalid_trigger"},
      {"no concurrent runs", [](Trigger& t) { t.maximumConcurrentRuns = 0; }, "invalid_trigger"},
      {"webhook without endpoint", [](Trigger& t) { t.webhook->endpointId.clear(); }, "invalid_trigger"},
      {"webhook without its part", [](Trigger& t) { t.webhook.reset(); }, "invalid_trigger"},
      {"webhook with every other part",
       [](Trigger& t) {
         t.schedule = TriggerSchedule{"* * * * *", "UTC", MissedFirePolicy::RunOnce, 0};
         t.heartbeat = TriggerHeartbeat{0, 0};
         t.monitor = TriggerMonitor{};
       },
       "ok"},
      {"schedule",
       [](Trigger& t) {
         t.kind = TriggerKind::Schedule;
         t.webhook.reset();
         t.schedule = TriggerSchedule{"x", "y", MissedFirePolicy::Skip, 9};
       },
       "ok"},
      {"schedule without zone",
       [](Trigger& t) {
         t.kind = TriggerKind::Schedule;
         t.webhook.reset();
         t.schedule = TriggerSchedule{"x", "", MissedFirePolicy::Skip, 0};
       },
       "invalid_trigger"},
      {"schedule with a webhook too",
       [](Trigger& t) {
         t.kind = TriggerKind::Schedule;
         t.schedule = TriggerSchedule{"x", "y", MissedFirePolicy::Skip, 0};
       },
       "invalid_trigger"},
      {"heartbeat",
       [](Trigger& t) {
         t.kind = TriggerKind::Heartbeat;
         t.webhook.reset();
         t.heartbeat = TriggerHeartbeat{1, 0};
       },
       "ok"},
      {"heartbeat of interval 0",
       [](Trigger& t) {
         t.kind = TriggerKind::Heartbeat;
         t.webhook.reset();
         t.heartbeat = TriggerHeartbeat{0, 5};
       },
       "invalid_trigger"},
      {"monitor",
       [](Trigger& t) {
         t.kind = TriggerKind::Monitor;
         t.webhook.reset();
         t.monitor = TriggerMonitor{"p", "s", "d", 1};
       },
       "ok"},
      {"monitor without subject",
       [](Trigger& t) {
         t.kind = TriggerKind::Monitor;
         t.webhook.reset();
         t.monitor = TriggerMonitor{"p", "", "d", 1};
       },
       "invalid_trigger"},
      {"monitor with a heartbeat too",
       [](Trigger& t) {
         t.kind = TriggerKind::Monitor;
         t.webhook.reset();
         t.monitor = TriggerMonitor{"p", "s", "d", 1};
         t.heartbeat = TriggerHeartbeat{1, 0};
       },
       "invalid_trigger"},
      {"manual", [](Trigger& t) { t.kind = TriggerKind::Manual;
         t.webhook.reset(); }, "ok"},
      {"recovery with a part", [](Trigger& t) { t.kind = TriggerKind::Recovery; }, "invalid_trigger"},
      {"handoff with a part", [](Trigger& t) { t.kind = TriggerKind::Handoff; }, "invalid_trigger"},
  };
  for (const Case& c : cases) {
    Trigger trigger = webhookTrigger();
    c.change(trigger);
    // Clearing the section makes every case a fresh insert, so a trigger stored by an earlier case
    // with the same id cannot turn this one into an update.
    state().triggers.clear();
    // A refused apply must leave this whole-state snapshot unchanged, not only the trigger
    // section.
    const std::string before = testing::wholeDocument(state());
    EXPECT_EQ(apply("trigger.apply", applyParams(trigger)), c.code) << c.name << ": " << last;
    if (std::string_view(c.code) == "ok") {
      EXPECT_EQ(last, resultOf("trigger", trigger)) << c.name;
    } else {
      EXPECT_EQ(testing::wholeDocument(state()), before) << c.name;
    }
  }
}

// Refusals of the params themselves, alike for the three apply methods.
TEST_F(ClientRecords, ParamsRefusals) {
  const std::string trigger = records::toJson(webhookTrigger(), records::AbsentKeys::Omitted);
  const std::string crew = records::toJson(crewOf(), records::AbsentKeys::Omitted);
  const std::string handoff = records::toJson(handoffOf(), records::AbsentKeys::Omitted);
  struct Case {
    const char* method;
    std::string params;
    const char* code;
  };
  // Each case breaks one thing in otherwise valid params. A missing key, a key given as the number
  // 7, or a record holding only an id gives invalid_parameters; a minor above 1 or a major of 2
  // gives incompatible_protocol. A list needs a minor, and minor 2 is refused there as well.
  const Case cases[] = {
      {"trigger.apply", R"({"protocol_major":1,"protocol_minor":1,"record":)" + trigger + "}", "invalid_parameters"},
      {"trigger.apply", R"({"protocol_major":1,"protocol_minor":2,"idempotency_key":"k","record":)" + trigger + "}",
       "incompatible_protocol"},
      {"trigger.apply",
       R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"k","record":{"id":"t"}})", "invalid_parameters"},
      {"crew.apply", R"({"protocol_major":1,"protocol_minor":1,"record":)" + crew + "}", "invalid_parameters"},
      {"crew.apply", R"({"protocol_major":2,"protocol_minor":0,"idempotency_key":"k","record":)" + crew + "}",
       "incompatible_protocol"},
      {"handoff.submit", R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":7,"record":)" + handoff + "}",
       "invalid_parameters"},
      {"handoff.resolve", R"({"protocol_major":1,"protocol_minor":5,"idempotency_key":"k","record":)" + handoff + "}",
       "incompatible_protocol"},
      {"trigger.list", R"({"protocol_major":1})", "invalid_parameters"},
      {"crew.list", R"({"protocol_major":1,"protocol_minor":2})", "incompatible_protocol"},
  };
  // No case may change anything, so one comparison at the end covers every refusal.
  const std::string before = testing::wholeDocument(state());
  for (const Case& c : cases) EXPECT_EQ(apply(c.method, c.params), c.code) << c.method << " " << c.params;
  EXPECT_EQ(testing::wholeDocument(state()), before);
}

// An update keeps the record's place whatever changed; a full section
// refuses a new id but still takes updates; a list shows the newest 500.
TEST_F(ClientRecords, TriggerPlacesBoundAndList) {
  // Fills the trigger section to kMaxTriggers directly in the state, with ids from idOf(10000)
  // upward in order, without going through apply.
  for (std::size_t i = 0; i < kMaxTriggers; ++i) state().triggers.push_back(webhookTrigger(idOf(10000 + i)));
  // Changing the kind, part and workspace of the first id is still an update of that record, so it
  // is accepted in a full section and stays at the front.
  Trigger changed = webhookTrigger(idOf(10000));
  changed.kind = TriggerKind::Manual;
  changed.webhook.reset();
  changed.workspaceId = idOf(104);
  ASSERT_EQ(apply("trigger.apply", applyParams(changed)), "ok") << last;
  EXPECT_EQ(state().triggers.front(), changed);

  const std::string before = testing::wholeDocument(state());
  // The default id idOf(1) is not among the stored ids, so this would be a new record: it gets the
  // store-full code and the state is untouched.
  EXPECT_EQ(apply("trigger.apply", applyParams(webhookTrigger())), codeFor(Error::StoreFull));
  EXPECT_EQ(testing::wholeDocument(state()), before);

  // With n = kMaxTriggers, the list holds the last 500 in stored order, ids idOf(10000 + n - 500)
  // through idOf(10000 + n - 1); records stored before those are left out.
  const auto list = call("trigger.list", R"({"protocol_major":1,"protocol_minor":1})");
  const auto& triggers = list.find("result")->find("triggers")->asArray();
  ASSERT_EQ(triggers.size(), 500u);
  EXPECT_EQ(triggers.front().find("id")->asString(), idOf(10000 + kMaxTriggers - 500));
  EXPECT_EQ(triggers.back().find("id")->asString(), idOf(10000 + kMaxTriggers - 1));
}

TEST_F(ClientRecords, CrewLimits) {
  struct Case {
    std::uint32_t runs;
    std::uint32_t depth;
    const char* code;
  };
  // By these cases, runs must be 1 to 4 and child depth 0 or 1: 0 or 5 runs and depth 2 are
  // refused. Every case uses the id idOf(2), so each accepted case after the first replaces the
  // stored crew.
  for (const Case& c : {Case{0, 0, "invalid_crew"}, Case{5, 0, "invalid_crew"}, Case{1, 2, "invalid_crew"},
                        Case{1, 0, "ok"}, Case{4, 1, "ok"}}) {
    Crew crew = crewOf();
    crew.maximumConcurrentRuns = c.runs;
    crew.maximumChildDepth = c.depth;
    // The snapshot is taken on each pass because accepted cases change the state; only a refused
    // pass must leave it as it was.
    const std::string before = testing::wholeDocument(state());
    EXPECT_EQ(apply("crew.apply", applyParams(crew)), c.code) << c.runs << "/" << c.depth << ": " << last;
    if (std::string_view(c.code) != "ok") {
      EXPECT_EQ(testing::wholeDocument(state()), before);
    }
  }
}

// A replacement keeps its place in the list; the event is dated by the
// crew, not by the request; an absent coordinator is null when stored and
// left out when listed.
TEST_F(ClientRecords, CrewApplyAndList) {
  // Only the second crew names a coordinator, so the first is the one whose stored form must show
  // coordinator_workspace_id as null.
  Crew first = crewOf(idOf(2));
  Crew second = crewOf(idOf(3));
  second.coordinatorWorkspaceId = idOf(102);
  ASSERT_EQ(apply("crew.apply", applyParams(first)), "ok") << last;
  EXPECT_EQ(last, resultOf("crew", first));
  EXPECT_NE(testing::newestDocument(f.journal()).find(R"("coordinator_workspace_id":null)"), std::string::npos);
  ASSERT_EQ(apply("crew.apply", applyParams(second)), "ok") << last;
  // The first crew is reapplied, renamed and dated 42, after the second was added: the list must
  // still show it before the second, and its event must be dated 42, taken from updatedAtMs.
  first.name = "renamed";
  first.updatedAtMs = 42;
  const std::size_t events = state().events.size();
  ASSERT_EQ(apply("crew.apply", applyParams(first)), "ok") << last;
  ASSERT_EQ(state().events.size(), events + 1);
  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::CrewChanged);
  EXPECT_EQ(event.summary, "crew definition updated");
  EXPECT_EQ(event.createdAtMs, 42);
  EXPECT_EQ(event.runId, kNilUuid);
  EXPECT_EQ(event.correlationId, first.id);
  EXPECT_EQ(event.causationId, std::nullopt);
  EXPECT_EQ(event.changes, std::vector<EventChange>{EventChange{first}});
  EXPECT_EQ(listed("crew.list"), R"({"jsonrpc":"2.0","id":1,"result":{"crews":[)" +
                                     records::toJson(first, records::AbsentKeys::Omitted) + "," +
                                     records::toJson(second, records::AbsentKeys::Omitted) + "]}}");
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

// Every id a crew, trigger or handoff carries into its event must be a
// canonical id, or the state could not be loaded again: a record naming
// any other text is refused as an invalid record and changes nothing.
TEST_F(ClientRecords, NonCanonicalIdsRefused) {
  // An empty crew id, a workspace id "elsewhere" and a parent run id "run": each is refused under
  // its own record's code, and the final snapshot shows that none of the three stored anything.
  Crew crew = crewOf("");
  Trigger trigger = webhookTrigger();
  trigger.workspaceId = "elsewhere";
  Handoff handoff = handoffOf();
  handoff.parentRunId = "run";
  const std::string before = testing::wholeDocument(state());
  EXPECT_EQ(apply("crew.apply", applyParams(crew)), "invalid_crew");
  EXPECT_EQ(apply("trigger.apply", applyParams(trigger)), "invalid_trigger");
  EXPECT_EQ(apply("handoff.submit", applyParams(handoff)), "invalid_handoff");
  EXPECT_EQ(testing::wholeDocument(state()), before);
}

TEST_F(ClientRecords, CrewBound) {
  // Fills the crew section with kMaxCrews ids from idOf(20000). The id idOf(2) from crewOf() is
  // new and so refused, while reapplying the last stored id, idOf(20000 + kMaxCrews - 1), is an
  // update and is accepted.
  for (std::size_t i = 0; i < kMaxCrews; ++i) state().crews.push_back(crewOf(idOf(20000 + i)));
  const std::string before = testing::wholeDocument(state());
  EXPECT_EQ(apply("crew.apply", applyParams(crewOf())), codeFor(Error::StoreFull));
  EXPECT_EQ(testing::wholeDocument(state()), before);
  EXPECT_EQ(apply("crew.apply", applyParams(crewOf(idOf(20000 + kMaxCrews - 1)))), "ok") << last;
}

TEST_F(ClientRecords, HandoffChecks) {
  struct Case {
    const char* name;
    void (*change)(Handoff&);
    const char* code;
  };
  // The pairs of cases set these limits: a brief of 1 to 16384 bytes, counted in bytes rather than
  // characters; at most 32 artifact ids; different source and destination workspaces. A delivery
  // id must be present, but empty text is accepted. A first submit may already be acknowledged and
  // completed, since no stored state exists to move from.
  const Case cases[] = {
      {"brief of 1 byte", [](Handoff& h) { h.brief = "x"; }, "ok"},
      {"empty brief", [](Handoff& h) { h.brief.clear(); }, "invalid_handoff"},
      {"brief of 16384 bytes in 8192 characters",
       [](Handoff& h) {
         h.brief.clear();
         // Each append adds two bytes, so 8192 appends give 16384 bytes, the most accepted; the
         // 16385-byte case is one over.
         for (int i = 0; i < 8192; ++i) h.brief += "\xc3\xa9";
       },
       "ok"},
      {"brief of 16385 bytes", [](Handoff& h) { h.brief = std::string(16385, 'x'); }, "invalid_handoff"},
      {"32 artifacts", [](Handoff& h) { h.artifactIds.assign(32, "a"); }, "ok"},
      {"33 artifacts", [](Handoff& h) { h.artifactIds.assign(33, "a"); }, "invalid_handoff"},
      {"same workspaces", [](Handoff& h) { h.destinationWorkspaceId = h.sourceWorkspaceId; }, "invalid_handoff"},
      {"both workspaces empty",
       [](Handoff& h) {
         h.sourceWorkspaceId.clear();
         h.destinationWorkspaceId.clear();
       },
       "invalid_handoff"},
      {"no delivery id", [](Handoff& h) { h.deliveryId.reset(); }, "invalid_handoff"},
      {"empty delivery id", [](Handoff& h) { h.deliveryId = ""; }, "ok"},
      {"first stored acknowledged and completed",
       [](Handoff& h) {
         h.deliveryState = HandoffDeliveryState::Acknowledged;
         h.disposition = HandoffDisposition::Completed;
       },
       "ok"},
  };
  // Each case starts from an empty handoff section. A refused case must leave the whole state
  // unchanged, and an accepted one must be stored exactly as sent.
  for (const Case& c : cases) {
    Handoff handoff = handoffOf();
    c.change(handoff);
    state().handoffs.clear();
    const std::string before = testing::wholeDocument(state());
    EXPECT_EQ(apply("handoff.submit", applyParams(handoff)), c.code) << c.name << ": " << last.substr(0, 200);
    if (std::string_view(c.code) == "ok") {
      EXPECT_EQ(state().handoffs, std::vector<Handoff>{handoff}) << c.name;
    } else {
      EXPECT_EQ(testing::wholeDocument(state()), before) << c.name;
    }
  }
}

// A stored handoff keeps its delivery id, and its delivery state only moves
// forward; both methods hold it alike.
TEST_F(ClientRecords, HandoffDeliveryOrder) {
  using enum HandoffDeliveryState;
  using State = std::optional<HandoffDeliveryState>;
  struct Case {
    State stored;
    State next;
    bool allowed;
  };
  // Each pair is a stored state, then the state sent in a second apply. An absent state may become
  // Pending or Delivered. Pending may become Blocked, Expired or absent, but not Acknowledged or
  // NotApplicable. Delivered may become Acknowledged or Expired, but not Pending or absent.
  // Acknowledged and NotApplicable may repeat themselves; the other moves tried from Acknowledged,
  // Blocked, Expired and NotApplicable are refused.
  const Case cases[] = {
      {std::nullopt, Delivered, true},   {Pending, Blocked, true},         {Pending, Expired, true},
      {std::nullopt, Pending, true},     {Pending, std::nullopt, true},    {Pending, Acknowledged, false},
      {Pending, NotApplicable, false},   {Delivered, Acknowledged, true},  {Delivered, Expired, true},
      {Delivered, Pending, false},       {Delivered, std::nullopt, false}, {Acknowledged, Acknowledged, true},
      {Acknowledged, Expired, false},    {Blocked, Delivered, false},      {Expired, Blocked, false},
      {NotApplicable, NotApplicable, true}, {NotApplicable, Pending, false},
  };
  // n gives each case its own handoff id and alternates the method, submit for even n and resolve
  // for odd n, so both methods are held to the same order.
  std::size_t n = 0;
  for (const Case& c : cases) {
    Handoff handoff = handoffOf(idOf(30000 + n));
    const char* method = n++ % 2 == 0 ? "handoff.submit" : "handoff.resolve";
    handoff.deliveryState = c.stored;
    ASSERT_EQ(apply(method, applyParams(handoff)), "ok") << last;
    handoff.deliveryState = c.next;
    // The disposition changes the same way in every case, so the outcome depends on the delivery
    // state alone.
    handoff.disposition = HandoffDisposition::Rejected;
    const std::string before = testing::wholeDocument(state());
    EXPECT_EQ(apply(method, applyParams(handoff)), c.allowed ? "ok" : "handoff_binding_mismatch")
        << n << ": " << last;
    if (!c.allowed) {
      EXPECT_EQ(testing::wholeDocument(state()), before) << n;
    }
  }

  // idOf(30000) is case 0's handoff, now stored as Delivered. Reapplying it as Delivered with
  // another delivery id is refused, which shows the delivery id is bound once stored.
  Handoff rebound = handoffOf(idOf(30000));
  rebound.deliveryState = Delivered;
  rebound.deliveryId = "delivery-2";
  const std::string before = testing::wholeDocument(state());
  EXPECT_EQ(apply("handoff.resolve", applyParams(rebound)), "handoff_binding_mismatch");
  EXPECT_EQ(testing::wholeDocument(state()), before);
  // An empty delivery id is not a wildcard.
  rebound.deliveryId = "";
  EXPECT_EQ(apply("handoff.resolve", applyParams(rebound)), "handoff_binding_mismatch");
}

TEST_F(ClientRecords, HandoffEvents) {
  struct Case {
    std::optional<std::int64_t> completed;
    std::optional<std::int64_t> acknowledged;
    std::int64_t at;
  };
  // Event time by case: with neither a completed nor an acknowledged time it is createdAtMs 5000;
  // with only completed 6000 it is 6000; with acknowledged 7000 it is 7000 whether or not
  // completed is set. All four submits share id idOf(3), so each replaces the one before.
  for (const Case& c : {Case{std::nullopt, std::nullopt, 5000}, Case{6000, std::nullopt, 6000},
                        Case{6000, 7000, 7000}, Case{std::nullopt, 7000, 7000}}) {
    Handoff handoff = handoffOf();
    handoff.completedAtMs = c.completed;
    handoff.acknowledgedAtMs = c.acknowledged;
    ASSERT_EQ(apply("handoff.submit", applyParams(handoff)), "ok") << last;
    EXPECT_EQ(state().events.back().createdAtMs, c.at);
    EXPECT_EQ(state().events.back().occurredAtMs, c.at);
  }
  // The same id again, now with child ids and Delivered: submit and then resolve each return it
  // unchanged and add one event, and the section still holds a single handoff.
  Handoff handoff = handoffOf();
  handoff.childRunId = idOf(5);
  handoff.childTaskId = idOf(6);
  handoff.deliveryState = HandoffDeliveryState::Delivered;
  const std::size_t events = state().events.size();
  for (const char* method : {"handoff.submit", "handoff.resolve"}) {
    ASSERT_EQ(apply(method, applyParams(handoff)), "ok") << last;
    EXPECT_EQ(last, resultOf("handoff", handoff));
  }
  ASSERT_EQ(state().events.size(), events + 2);
  EXPECT_EQ(state().handoffs, std::vector<Handoff>{handoff});
  // The event names the parent run and the source workspace, is caused by the parent run, and
  // carries the child run but no task id, even though childTaskId is set.
  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::HandoffChanged);
  EXPECT_EQ(event.summary, "handoff record updated");
  EXPECT_EQ(event.runId, handoff.parentRunId);
  EXPECT_EQ(event.workspaceId, handoff.sourceWorkspaceId);
  EXPECT_EQ(event.childRunId, handoff.childRunId);
  EXPECT_EQ(event.handoffId, handoff.id);
  EXPECT_EQ(event.deliveryState, HandoffDeliveryState::Delivered);
  EXPECT_EQ(event.correlationId, handoff.id);
  EXPECT_EQ(event.causationId, handoff.parentRunId);
  EXPECT_EQ(event.taskId, std::nullopt);
  EXPECT_EQ(event.changes, std::vector<EventChange>{EventChange{handoff}});
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

TEST_F(ClientRecords, HandoffBound) {
  // Fills the handoff section to kMaxHandoffs from idOf(40000). Submitting the default id idOf(3)
  // adds a new record and is refused, while resolve with the first stored id updates it and is
  // accepted.
  for (std::size_t i = 0; i < kMaxHandoffs; ++i) state().handoffs.push_back(handoffOf(idOf(40000 + i)));
  const std::string before = testing::wholeDocument(state());
  EXPECT_EQ(apply("handoff.submit", applyParams(handoffOf())), codeFor(Error::StoreFull));
  EXPECT_EQ(testing::wholeDocument(state()), before);
  EXPECT_EQ(apply("handoff.resolve", applyParams(handoffOf(idOf(40000)))), "ok") << last;
}

}  // namespace
}  // namespace orvex::divida
