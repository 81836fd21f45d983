/*
 * Tests decodeState and checkSectionLimits on documents written by writeStateDocument from states
 * built in memory. documentWith fills a Fresh state, stamps it with kEpoch and writes it at
 * version 9, then each test decodes the result into another Fresh state and checks either the
 * loaded fields or the returned error. The first test commits through StoreFixture, reopens,
 * reloads and recommits, and expects the same snapshot bytes apart from snapshot_version. The
 * remaining tests cover section limits at their edges, when an event log is carried over, and how
 * an old event format leads to a reset.
 */
#include "divida/state/loader.h"

#include <gtest/gtest.h>

#include "common/records/record_writer.h"
#include "divida/state/document.h"
#include "divida/state/receipts.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {
namespace loader_test {

constexpr const char* kId = testing::kTestInstallationId;
constexpr const char* kEpoch = "11111111-1111-4111-8111-111111111111";

// A canonical id from an 8-digit prefix and a number below 16^12.
std::string idOf(const char* prefix, std::size_t n) {
  // Writes n's hex digits from the end of the id, lowest nibble first at index 35. For example,
  // idOf("aaaaaaaa", 2) gives "aaaaaaaa-0000-4000-8000-000000000002".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = std::string(prefix) + "-0000-4000-8000-000000000000";
  for (std::size_t i = 0; i < 12; ++i, n >>= 4) id[35 - i] = kHex[n & 0xF];
  return id;
}

// The run id and the artifact reference are derived from the sequence, so events with different
// sequences never share those ids.
Event eventWith(std::uint64_t sequence, std::uint64_t snapshotVersion) {
  Event e;
  e.sequence = sequence;
  e.runId = idOf("aaaaaaaa", sequence);
  e.summary = "task admitted";
  e.schemaVersion = 1;
  e.sourceId = kId;
  e.streamEpoch = kEpoch;
  e.snapshotVersion = snapshotVersion;
  e.createdAtMs = 1700000000000;
  e.occurredAtMs = 1700000000000;
  e.changes.push_back(EventChange{EntityRef{EntityKind::Artifact, idOf("44444444", sequence)}});
  return e;
}

// Members are initialised in declaration order, so io exists before the state built on it.
struct Fresh {
  testing::FaultyIo io;
  DurableState state{io};
  Fresh() {
    state.installationId = kId;
    state.streamEpoch = "00000000-0000-4000-8000-000000000000";
  }
};

// A document written from a state holding `fill`'s records.
template <typename Fill>
std::string documentWith(Fill fill, std::uint64_t version = 9) {
  Fresh f;
  // Overrides Fresh's epoch with kEpoch, the epoch eventWith stamps on events, so the events
  // written here match their document unless a case changes them.
  f.state.streamEpoch = kEpoch;
  fill(f.state);
  std::string out;
  writeStateDocument(f.state, version, out);
  return out;
}

TEST(Loader, APopulatedStateLoadsAndRecommitsTheSameBytes) {
  testing::StoreFixture f;
  DurableState& s = *f.state;
  s.streamEpoch = kEpoch;
  for (std::size_t i = 0; i < 3; ++i) {
    Task task;
    task.id = idOf("11111111", i);
    task.workspaceId = idOf("22222222", i);
    task.state = TaskState::Failed;
    task.latestRunId = idOf("33333333", i);
    task.createdAtMs = 1700000000000;
    task.admittedAtMs = 1700000000000;
    task.completedAtMs = 1700000000500;
    task.resultSummary = std::string("done \xff\n\"", 8);
    s.tasks.push_back(task);
    divida::Run run;
    run.id = task.latestRunId;
    run.taskId = task.id;
    run.workspaceId = task.workspaceId;
    run.attempt = 1;
    run.state = RunState::Failed;
    run.environmentId = idOf("55555555", i);
    run.environmentGeneration = 1;
    run.createdAtMs = 1700000000000;
    run.lastActivityAtMs = 1700000000500;
    run.finishedAtMs = 1700000000500;
    run.resultSummary = task.resultSummary;
    s.runs.push_back(run);
  }
  s.events.push_back(eventWith(1, 1));
  s.events.back().changes = {EventChange{s.tasks[0]}};
  s.events.push_back(eventWith(2, 1));
  s.events.back().changes.push_back(EventChange{HostStatus{1, 2, 0, "nominal", 5}});
  s.nextEventSequence = 3;
  // The first commit writes snapshot_version 1, which the replacement below raises to 2 for the
  // recommit.
  ASSERT_TRUE(commitState(s));
  const std::string first = f.snapshot();

  f.reopen();
  ASSERT_TRUE(decodeState(*f.state, first));
  EXPECT_EQ(f.state->tasks.size(), 3u);
  EXPECT_EQ(f.state->events.size(), 2u);
  EXPECT_EQ(f.state->nextEventSequence, 3u);
  EXPECT_EQ(f.state->streamEpoch, kEpoch);
  // The run index is rebuilt on load: the third run's id must resolve to position 2.
  EXPECT_EQ(*f.state->runIndex.lookup(std::span<const divida::Run>(f.state->runs), idOf("33333333", 2)), 2u);
  ASSERT_TRUE(commitState(*f.state));
  std::string expected = first;
  const std::string from = "\"snapshot_version\":1,";
  // The only difference allowed between the two commits is the version field.
  expected.replace(expected.find(from), from.size(), "\"snapshot_version\":2,");
  EXPECT_EQ(f.snapshot(), expected);
}

TEST(Loader, SectionLimitsHoldAtTheirEdges) {
  // Bare tasks with only distinct ids, enough to count against the section limit.
  auto tasks = [](std::size_t n) {
    return documentWith([n](DurableState& s) {
      for (std::size_t i = 0; i < n; ++i) {
        Task t;
        t.id = idOf("11111111", i);
        s.tasks.push_back(t);
      }
    });
  };
  auto messages = [](std::size_t n, std::size_t mutations) {
    return documentWith([=](DurableState& s) {
      s.runtimeMessages.resize(n);
      s.runtimeMessageMutations.resize(mutations);
    });
  };
  struct Case {
    const char* name;
    std::string document;
    std::optional<Error> error;
  };
  // The edges: 2048 tasks pass and 2049 fail. 1000 messages pass with 1000 mutations but fail with
  // 999. 1001 messages fail, and so do 16385 receipts.
  const Case cases[] = {
      {"tasks_2048", tasks(2048), std::nullopt},
      {"tasks_2049", tasks(2049), Error::CorruptStore},
      {"messages_1000_mutations_1000", messages(1000, 1000), std::nullopt},
      {"messages_1000_mutations_999", messages(1000, 999), Error::CorruptStore},
      {"messages_1001", messages(1001, 1001), Error::CorruptStore},
      {"receipts_16385", documentWith([](DurableState& s) { s.orchestrationReceipts.resize(16385); }),
       Error::CorruptStore},
  };
  // The limits alone: records this bare would fail the checks that follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateDocument d;
    ASSERT_TRUE(readStateDocument(c.document, d));
    auto r = checkSectionLimits(d);
    if (c.error) {
      ASSERT_FALSE(r);
      // Compares names rather than values, so a mismatch prints readable error names.
      EXPECT_EQ(errorName(r.error()), errorName(*c.error));
    } else {
      EXPECT_TRUE(r) << errorName(r.error());
    }
  }
  // A repeated task id never reaches the index rebuild.
  Fresh f;
  // Two default tasks share the same empty id, so decodeState must reject them with CorruptStore.
  auto twice = decodeState(f.state, documentWith([](DurableState& s) { s.tasks.resize(2); }));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), Error::CorruptStore);
}

TEST(Loader, EventLogIsCarriedOverOnlyWhenWhole) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sequences;
    std::uint64_t next;
    std::function<void(Event&)> change;
    bool loads;
  };
  // The cases show that sequences must run without gaps, that next must be exactly one past the
  // last sequence, that a first sequence of 0 is rejected, and that an event may carry a snapshot
  // version up to the document's 9 but not 10, nor a foreign source or epoch.
  const Case cases[] = {
      {"contiguous_from_5", {5, 6, 7}, 8, nullptr, true},
      {"gap", {5, 7}, 8, nullptr, false},
      {"next_too_high", {5, 6, 7}, 9, nullptr, false},
      {"next_at_last", {5, 6, 7}, 7, nullptr, false},
      {"first_zero", {0, 1}, 2, nullptr, false},
      {"no_events_next_2", {}, 2, nullptr, false},
      {"no_events_next_0", {}, 0, nullptr, false},
      {"newer_than_document", {1}, 2, [](Event& e) { e.snapshotVersion = 10; }, false},
      {"as_new_as_document", {1}, 2, [](Event& e) { e.snapshotVersion = 9; }, true},
      {"other_source", {1}, 2, [](Event& e) { e.sourceId = "223e4567-e89b-42d3-a456-426614174000"; }, false},
      {"other_epoch", {1}, 2, [](Event& e) { e.streamEpoch = "21111111-1111-4111-8111-111111111111"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = documentWith([&](DurableState& s) {
      for (auto seq : c.sequences) {
        s.events.push_back(eventWith(seq, 1));
        if (c.change) c.change(s.events.back());
      }
      s.nextEventSequence = c.next;
    });
    Fresh f;
    auto r = decodeState(f.state, doc);
    if (c.loads) {
      ASSERT_TRUE(r) << errorName(r.error());
      EXPECT_EQ(f.state.events.size(), c.sequences.size());
      EXPECT_EQ(f.state.nextEventSequence, c.next);
      EXPECT_FALSE(f.state.eventStreamResetPending);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::CorruptStore);
    }
  }
  // Snapshot versions must not fall from one event to the next.
  const std::string falling = documentWith([](DurableState& s) {
    s.events = {eventWith(1, 3), eventWith(2, 2)};
    s.nextEventSequence = 3;
  });
  Fresh f;
  EXPECT_EQ(decodeState(f.state, falling).error(), Error::CorruptStore);
}

TEST(Loader, AnEventLogThatCannotBeCarriedOverIsDroppedForAReset) {
  std::string doc = documentWith([](DurableState& s) {
    s.events = {eventWith(4, 1)};
    s.nextEventSequence = 5;
  });
  const std::string from = "\"event_schema_version\":1";
  // With the event schema version set to 0, the document still loads, but its events are dropped,
  // numbering restarts at 1 and a stream reset is marked pending.
  doc.replace(doc.find(from), from.size(), "\"event_schema_version\":0");
  Fresh f;
  ASSERT_TRUE(decodeState(f.state, doc));
  EXPECT_TRUE(f.state.events.empty());
  EXPECT_EQ(f.state.nextEventSequence, 1u);
  EXPECT_TRUE(f.state.eventStreamResetPending);
}

}  // namespace loader_test
}  // namespace
}  // namespace orvex::divida
