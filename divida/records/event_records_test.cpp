// The stored JSON form of events: the envelope's key order and defaults,
// the change list of one-key objects with its three small payloads, task
// admissions that keep their event, and the stored copy of an event.
#include "divida/records/event_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/record_writer.h"
#include "divida/base/record_reader.h"
#include "divida/records/event_materialize.h"
#include "divida/records/testing/record_forms.h"

namespace orvex::divida {
namespace {

using records::toJson;
using testing::Member;
using testing::objectText;
using testing::outcome;
using testing::readStored;

// A run-less event names this id as its run; the five-key test reads it back unchanged.
constexpr std::string_view kNilRunId = "00000000-0000-0000-0000-000000000000";

// An admitted task with no completion time and no result, so its JSON shows both of those keys as
// null.
Task admittedTask() {
  return Task{"task-1", "workspace-1", TaskState::Admitted, "run-1", 1700000000000, 1700000000500,
              std::nullopt, std::nullopt};
}

// Every envelope field set, and one change of each small payload.
Event fullEvent() {
  Event e;
  // The largest uint64 value, to show the sequence is written and read with every digit.
  e.sequence = 18446744073709551615ULL;
  e.runId = "run-1";
  e.kind = EventKind::HandoffChanged;
  e.createdAtMs = 1700000000000;
  e.summary = "handoff delivered";
  e.schemaVersion = 1;
  e.sourceId = "source-1";
  e.streamEpoch = "epoch-1";
  e.snapshotVersion = 7;
  e.occurredAtMs = 1700000000000;
  e.correlationId = "correlation-1";
  e.causationId = "cause-1";
  e.actor = "divida";
  e.roomId = "room-1";
  e.threadId = "thread-1";
  e.taskId = "task-1";
  e.workspaceId = "workspace-1";
  e.state = RunState::Working;
  e.artifactId = "artifact-1";
  e.approvalId = "approval-1";
  e.childRunId = "run-2";
  e.triggerId = "trigger-1";
  e.handoffId = "handoff-1";
  e.delegationId = "delegation-1";
  e.deliveryState = HandoffDeliveryState::Acknowledged;
  // A task upsert plus one change of each small payload. The host status holds the uint32 maximum
  // and a negative time to test bounds.
  e.changes = {
      {admittedTask()},
      {EntityRef{EntityKind::WorkflowStepRun, "step-run-1"}},
      {RuntimeMessageRef{"session-1", "message-1"}},
      {HostStatus{4294967295U, 0, 2, "saturated", -1}},
  };
  return e;
}

TEST(EventRecord, WritesEveryKeyInOrderWithOneKeyChanges) {
  // The expected text pins the field-table key order, the enum words, the one-key shape of each
  // change, and null for each absent optional inside a payload.
  EXPECT_EQ(toJson(fullEvent()),
            R"({"sequence":18446744073709551615,"run_id":"run-1","kind":"handoff_changed",)"
            R"("created_at_ms":1700000000000,"summary":"handoff delivered","schema_version":1,)"
            R"("source_id":"source-1","stream_epoch":"epoch-1","snapshot_version":7,)"
            R"("occurred_at_ms":1700000000000,"correlation_id":"correlation-1","causation_id":"cause-1",)"
            R"("actor":"divida","room_id":"room-1","thread_id":"thread-1","task_id":"task-1",)"
            R"("workspace_id":"workspace-1","state":"working","artifact_id":"artifact-1",)"
            R"("approval_id":"approval-1","child_run_id":"run-2","trigger_id":"trigger-1",)"
            R"("handoff_id":"handoff-1","delegation_id":"delegation-1","delivery_state":"acknowledged",)"
            R"("changes":[)"
            R"({"task_upsert":{"id":"task-1","workspace_id":"workspace-1","state":"admitted",)"
            R"("latest_run_id":"run-1","created_at_ms":1700000000000,"admitted_at_ms":1700000000500,)"
            R"("completed_at_ms":null,"result_summary":null}},)"
            R"({"entity_delete":{"entity_kind":"workflow_step_run","entity_id":"step-run-1"}},)"
            R"({"runtime_message_delete":{"runtime_session_id":"session-1","runtime_message_id":"message-1"}},)"
            R"({"host_status_replace":{"active_runs":4294967295,"queued_tasks":0,"cold_starts":2,)"
            R"("pressure":"saturated","generated_at_ms":-1}}]})");
}

// Only the first five keys are required: the rest read as schema version 0,
// empty texts, zeros, nulls and no changes; written back, every key is there.
TEST(EventRecord, FiveKeysAloneReadWithTheDefaults) {
  // Only the required keys, with the kind given as a word.
  auto read = readStored<Event>(
      R"({"sequence":1,"run_id":"00000000-0000-0000-0000-000000000000","kind":"recovery",)"
      R"("created_at_ms":5,"summary":"s"})");
  ASSERT_TRUE(read) << outcome(read);
  // A default-constructed Event plus the five read values is what the reader must produce, which
  // checks every defaulted member initialiser at once.
  Event expected;
  expected.sequence = 1;
  expected.runId = std::string(kNilRunId);
  expected.kind = EventKind::Recovery;
  expected.createdAtMs = 5;
  expected.summary = "s";
  EXPECT_TRUE(*read == expected);
  EXPECT_EQ(toJson(*read),
            R"({"sequence":1,"run_id":"00000000-0000-0000-0000-000000000000","kind":"recovery",)"
            R"("created_at_ms":5,"summary":"s","schema_version":0,"source_id":"","stream_epoch":"",)"
            R"("snapshot_version":0,"occurred_at_ms":0,"correlation_id":null,"causation_id":null,"actor":null,)"
            R"("room_id":null,"thread_id":null,"task_id":null,"workspace_id":null,"state":null,)"
            R"("artifact_id":null,"approval_id":null,"child_run_id":null,"trigger_id":null,"handoff_id":null,)"
            R"("delegation_id":null,"delivery_state":null,"changes":[]})");
}

// One change of every kind, in kind order, with the payload its kind names.
std::vector<EventChange> oneChangeOfEachKind() {
  // Every entry except the task is default-built. The order follows ChangeKind, so entry i holds
  // variant alternative i.
  return {
      {admittedTask()},       {divida::Run{}},      {Approval{}},           {Artifact{}},
      {Trigger{}},            {Handoff{}},          {Crew{}},               {WorkflowDefinition{}},
      {WorkflowAttachment{}}, {WorkflowRun{}},      {WorkflowStepRun{}},    {RoutineAttachment{}},
      {RoutineState{}},       {RoutineFiring{}},    {Delegation{}},         {DelegationJoin{}},
      {HumanInputRequest{}},  {CredentialBinding{}}, {UsageRecord{}},       {RuntimeSession{}},
      {RuntimeMessage{}},     {RuntimeMessageRef{}}, {HostStatus{}},        {EntityRef{}},
  };
}

TEST(EventRecord, EveryChangeKindRoundTripsInOrder) {
  Event e = fullEvent();
  e.changes = oneChangeOfEachKind();
  // Fails if the list and the enum differ in length.
  ASSERT_EQ(e.changes.size(), records::enumCount<ChangeKind>());
  for (std::size_t i = 0; i < e.changes.size(); ++i) {
    // kind() is the variant index, so this checks that the list order matches ChangeKind order.
    EXPECT_EQ(static_cast<std::size_t>(e.changes[i].kind()), i);
  }
  testing::expectRoundTrip(e);

  // The key of each element is its kind's word.
  const std::string text = toJson(e);
  // Each search starts after the previous match, so the keys must also appear in kind order.
  std::size_t from = 0;
  for (std::size_t i = 0; i < records::enumCount<ChangeKind>(); ++i) {
    const std::string key = "{\"" + std::string(records::enumName(static_cast<ChangeKind>(i))) + "\":";
    const std::size_t at = text.find(key, from);
    ASSERT_NE(at, std::string::npos) << key;
    from = at + key.size();
  }
}

TEST(EventRecord, WriterAndReaderAreInverses) {
  testing::expectRoundTrip(fullEvent());
  testing::expectRoundTrip(Event{});

  Event odd = fullEvent();
  // A 0xFF byte and an embedded NUL, which is not valid UTF-8, must survive the round trip byte
  // for byte.
  odd.summary = std::string("\xff\x00", 2);
  odd.runId = "";
  odd.correlationId = "";
  // The int64 extremes in both time fields test signed bounds in the writer and the reader.
  odd.createdAtMs = std::numeric_limits<std::int64_t>::min();
  odd.occurredAtMs = std::numeric_limits<std::int64_t>::max();
  // Appended after fullEvent's four changes. Both carry lone bytes that are not valid UTF-8, and
  // the message ref also has an empty id.
  odd.changes.push_back({HostStatus{0, 4294967295U, 0, std::string("\xc0", 1), 0}});
  odd.changes.push_back({RuntimeMessageRef{std::string("\x80"), ""}});
  testing::expectRoundTrip(odd);
}

// The five required keys with small values. The kind is given as index 0, which the reader accepts
// in place of the word.
const std::vector<Member> kEventBase = {
    {"sequence", "1"}, {"run_id", R"("r")"}, {"kind", "0"}, {"created_at_ms", "0"}, {"summary", R"("s")"},
};

TEST(EventRecord, ReaderTable) {
  // An override with an empty value removes the key, which is why the first five cases give
  // MissingField. 35 is the last of the 36 EventKind indexes and 36 is one past it. Words are
  // matched case-sensitively, so "Retry" fails.
  const testing::OverrideCase cases[] = {
      {{{"sequence", ""}}, "MissingField"},
      {{{"run_id", ""}}, "MissingField"},
      {{{"kind", ""}}, "MissingField"},
      {{{"created_at_ms", ""}}, "MissingField"},
      {{{"summary", ""}}, "MissingField"},
      // Defaulted, but not optional: null is refused.
      {{{"schema_version", "null"}}, "UnexpectedToken"},
      {{{"source_id", "null"}}, "UnexpectedToken"},
      {{{"stream_epoch", "null"}}, "UnexpectedToken"},
      {{{"snapshot_version", "null"}}, "UnexpectedToken"},
      {{{"occurred_at_ms", "null"}}, "UnexpectedToken"},
      {{{"changes", "null"}}, "UnexpectedToken"},
      {{{"schema_version", "4294967296"}}, "Overflow"},
      {{{"kind", R"("retry")"}}, "ok"},
      {{{"kind", "9"}}, "ok"},
      {{{"kind", "35"}}, "ok"},
      {{{"kind", "36"}}, "InvalidEnumTag"},
      {{{"kind", R"("Retry")"}}, "InvalidEnumTag"},
      {{{"kind", R"("no_such_kind")"}}, "InvalidEnumTag"},
      {{{"state", "16"}}, "ok"},
      {{{"state", "17"}}, "InvalidEnumTag"},
      {{{"state", "null"}, {"delivery_state", "null"}, {"actor", "null"}, {"delegation_id", "null"}}, "ok"},
      {{{"delivery_state", R"("expired")"}}, "ok"},
      {{{"delivery_state", "6"}}, "InvalidEnumTag"},
      {{{"changes", "[]"}}, "ok"},
  };
  // The duplicate check below uses a bare object without the other required keys. DuplicateField
  // is still what it reports.
  testing::expectOverrideReads<Event>(kEventBase, cases);
  // A repeated key is refused even with the same value.
  EXPECT_EQ(outcome(readStored<Event>(R"({"kind":"retry","kind":"retry"})")), "DuplicateField");

  // A failed read fails the test but returns a default Event, so the field checks after it still
  // run.
  auto read = [](std::vector<Member> overrides) {
    auto r = readStored<Event>(objectText(kEventBase, overrides));
    EXPECT_TRUE(r) << outcome(r);
    return r.value_or(Event{});
  };
  EXPECT_EQ(read({{"kind", R"("retry")"}}).kind, EventKind::Retry);
  // A quoted index is also accepted: "9" reads as Retry, the tenth EventKind.
  EXPECT_EQ(read({{"kind", R"("9")"}}).kind, EventKind::Retry);
  // 16 is the highest RunState index the reader accepts, and it reads as Lost.
  EXPECT_EQ(read({{"state", "16"}}).state, RunState::Lost);
  EXPECT_EQ(read({{"state", "null"}}).state, std::nullopt);
  // Index 3 reads as Acknowledged.
  EXPECT_EQ(read({{"delivery_state", "3"}}).deliveryState, HandoffDeliveryState::Acknowledged);
}

// The change list: one-key objects whose key must name a change kind.
TEST(EventChangeList, ReaderTable) {
  struct Case {
    std::string_view changes;
    std::string_view expected;
  };
  // Each text becomes the changes value of the base event, so the event reader, the list reader
  // and EventChange's readJson all run. A change key must be the exact word: an index, a different
  // case or an unknown word gives UnknownField.
  const Case cases[] = {
      {R"([])", "ok"},
      {R"("task_upsert")", "UnexpectedToken"},
      {R"({})", "UnexpectedToken"},
      {R"([1])", "UnexpectedToken"},
      {R"([null])", "UnexpectedToken"},
      {R"([{}])", "UnexpectedToken"},
      // Change kinds are never skipped like unknown record keys.
      {R"([{"TaskUpsert":{}}])", "UnknownField"},
      {R"([{"Task_upsert":{}}])", "UnknownField"},
      {R"([{"task_delete":{}}])", "UnknownField"},
      {R"([{"0":{}}])", "UnknownField"},
      // The object must close right after its payload.
      {R"([{"entity_delete":{"entity_kind":"run","entity_id":"r"},"entity_delete":{}}])", "UnexpectedToken"},
      {R"([{"entity_delete":{"entity_kind":"run","entity_id":"r"},"x":1}])", "UnexpectedToken"},
      // The payload's own reader decides.
      {R"([{"entity_delete":null}])", "UnexpectedToken"},
      {R"([{"entity_delete":{"entity_kind":1,"entity_id":"r"}}])", "ok"},
      {R"([{"entity_delete":{"entity_kind":"runtime_message","entity_id":"r"}}])", "InvalidEnumTag"},
      {R"([{"entity_delete":{"entity_kind":20,"entity_id":"r"}}])", "InvalidEnumTag"},
      {R"([{"entity_delete":{"entity_kind":"run"}}])", "MissingField"},
      {R"([{"runtime_message_delete":{"runtime_session_id":"s","runtime_message_id":"m","extra":{}}}])", "ok"},
      {R"([{"runtime_message_delete":{"runtime_session_id":"s"}}])", "MissingField"},
      {R"([{"host_status_replace":{"active_runs":0,"queued_tasks":0,"cold_starts":0,"pressure":"boiling",)"
       R"("generated_at_ms":0}}])",
       "ok"},
      {R"([{"host_status_replace":{"active_runs":0,"queued_tasks":0,"cold_starts":0,"pressure":"idle"}}])",
       "MissingField"},
      {R"([{"host_status_replace":{"active_runs":4294967296,"queued_tasks":0,"cold_starts":0,)"
       R"("pressure":"idle","generated_at_ms":0}}])",
       "Overflow"},
      {R"([{"task_upsert":{"id":"t"}}])", "MissingField"},
  };
  // The full event text is printed with each mismatch.
  for (const Case& c : cases) {
    const std::string text = objectText(kEventBase, {{"changes", c.changes}});
    EXPECT_EQ(outcome(readStored<Event>(text)), c.expected) << text;
  }

  // The payload keys come in a different order from the writer's, and generated_at_ms is a quoted
  // number, yet both read. The entity kind is given as index 1.
  auto read = readStored<Event>(objectText(
      kEventBase, {{"changes", R"([{"host_status_replace":{"generated_at_ms":"9","pressure":"idle",)"
                               R"("cold_starts":1,"queued_tasks":2,"active_runs":3}},)"
                               R"({"entity_delete":{"entity_id":"r","entity_kind":1}}])"}}));
  ASSERT_TRUE(read) << outcome(read);
  ASSERT_EQ(read->changes.size(), 2U);
  // Compared with payloads built in field order, which shows that key order does not matter to the
  // reader.
  EXPECT_TRUE((read->changes[0] == EventChange{HostStatus{3, 2, 1, "idle", 9}}));
  EXPECT_TRUE((read->changes[1] == EventChange{EntityRef{EntityKind::Run, "r"}}));
  EXPECT_EQ(read->changes[1].kind(), ChangeKind::EntityDelete);
}

TEST(TaskAdmissionRecord, KeepsTheEventOfASubmissionAndNoneForARetry) {
  Event admitted;
  admitted.sequence = 1;
  admitted.runId = "run-1";
  admitted.kind = EventKind::StateTransition;
  admitted.summary = "task admitted";
  admitted.changes = {{admittedTask()}};
  const std::vector<TaskAdmission> admissions = {
      {"submit-key", "task-1", "run-1", admitted},
      {"retry-key", "task-1", "run-2", std::nullopt},
  };
  // The retry's text shows admission_event written as null, not left out.
  const std::string text = toJson(admissions[1]);
  EXPECT_EQ(text, R"({"key":"retry-key","task_id":"task-1","run_id":"run-2","admission_event":null})");
  testing::expectRoundTrip(admissions[0]);
  testing::expectRoundTrip(admissions[1]);

  // The section is a list of them, each written with every key.
  std::string section;
  // Writes the whole vector as one JSON array.
  json::Writer w(section);
  records::writeValue(w, admissions);
  // Only the tail is checked: the last element, the retry, ends with its null event just before
  // the array closes.
  EXPECT_TRUE(section.ends_with(R"(,"admission_event":null}])")) << section;
  // Reads the array back, with kLoadValueLimit as the tokenizer's value limit, and compares the
  // whole list.
  json::Tokenizer tokens(section, kLoadValueLimit);
  std::vector<TaskAdmission> back;
  ASSERT_TRUE(readValueInto(tokens, back));
  EXPECT_TRUE(back == admissions);
}

TEST(TaskAdmissionRecord, ReaderTable) {
  // The three required keys; admission_event may be absent, null or a full event.
  const std::vector<Member> base = {{"key", R"("k")"}, {"task_id", R"("t")"}, {"run_id", R"("r")"}};
  // An unknown key with a nested value is skipped. An embedded event goes through the Event
  // reader, so leaving out its summary gives MissingField.
  const testing::OverrideCase cases[] = {
      {{}, "ok"},
      {{{"admission_event", "null"}}, "ok"},
      {{{"extra", R"({"a":[1]})"}}, "ok"},
      {{{"run_id", ""}}, "MissingField"},
      {{{"admission_event", R"("event")"}}, "UnexpectedToken"},
      {{{"admission_event", "1"}}, "UnexpectedToken"},
      {{{"admission_event", R"({"sequence":1,"run_id":"r","kind":0,"created_at_ms":0})"}}, "MissingField"},
      {{{"admission_event", R"({"sequence":1,"run_id":"r","kind":0,"created_at_ms":0,"summary":"s"})"}}, "ok"},
  };
  testing::expectOverrideReads<TaskAdmission>(base, cases);
  // The duplicate-key rule holds for admissions too, shown here on key.
  EXPECT_EQ(outcome(readStored<TaskAdmission>(R"({"key":"k","key":"k","task_id":"t","run_id":"r"})")),
            "DuplicateField");
}

// The state keeps the event as it reads back from its own JSON text.
TEST(MaterializeEvent, KeepsWhatTheJsonFormCarries) {
  // Every change kind plus a summary with a raw 0xFF byte, so the kept copy is checked across
  // every payload and non-UTF-8 text.
  Event e = fullEvent();
  e.changes = oneChangeOfEachKind();
  // The length is 15: five bytes for "task ", one for 0xFF and nine for " admitted".
  e.summary = std::string("task \xff admitted", 15);
  auto stored = materializeEventJson(e);
  ASSERT_TRUE(stored) << outcome(stored);
  // Equality shows the JSON form loses nothing this event holds. Equal texts show that writing the
  // kept copy gives the same bytes.
  EXPECT_TRUE(*stored == e);
  EXPECT_EQ(toJson(*stored), toJson(e));

  // A default Event also survives, with its empty strings, zero times and empty change list.
  auto bare = materializeEventJson(Event{});
  ASSERT_TRUE(bare) << outcome(bare);
  EXPECT_TRUE(*bare == Event{});
}

}  // namespace
}  // namespace orvex::divida
