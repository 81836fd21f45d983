// Usage ingestion over a real store: recording with its event and commit
// (and that the loader accepts what was committed), the two kinds of
// replay, the refusals in their order and that a refusal changes nothing,
// cumulative streams and their deltas, the ledger bound, and the two agent
// paths (usage updates and turns that nobody measured).
#include "divida/usage/usage_ingestion.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/testing/python_oracle.h"
#include "divida/usage/testing/usage_test_fixture.h"
#include "divida/records/usage/usage_validation.h"

namespace orvex::divida {
namespace {

using testing::canonicalId;

// Request time for most calls. request() observes at 40'000, earlier than this, so a record's
// observedAtMs and recordedAtMs can be told apart.
constexpr std::int64_t kNow = 50'000;

// What a refusal must leave as it was.
struct Ledger {
  std::size_t records = 0;
  std::size_t reports = 0;
  std::size_t events = 0;
  // nextUsageSequence is the sequence the next appended record will get.
  std::uint64_t nextSequence = 0;
  // Goes up by one with each commit, so an unchanged value shows that nothing was committed.
  std::uint64_t snapshotVersion = 0;
  bool operator==(const Ledger&) const = default;
};

// Builds on UsageLedgerFixture, whose state(), reload() and ids (bindingId, runId, sessionId,
// processId, taskId) these helpers and tests use.
class UsageIngestion : public testing::UsageLedgerFixture {
 public:
  // A snapshot of the counters a refusal or a replay must leave untouched, compared with the
  // defaulted ==.
  Ledger ledger() {
    const DurableState& s = state();
    return {s.usageRecords.size(), s.usageIdempotency.size(), s.events.size(), s.nextUsageSequence,
            s.snapshotVersion};
  }

  // An incremental provider-reported fact of 10 input and 5 output tokens from event-1 of
  // provider-stream. Calling it twice with the default key builds the same report, which is what
  // the replay checks rely on.
  UsageFactRequest request(std::string key = "report-1") {
    UsageFactRequest r;
    r.idempotencyKey = std::move(key);
    UsageFact& f = r.fact;
    f.credentialBindingId = bindingId;
    f.runId = runId;
    f.source.sourceId = "provider-stream";
    f.source.eventId = "event-1";
    f.measurementKind = MeasurementKind::ProviderReported;
    f.observedAtMs = 40'000;
    f.observation.inputTokens = 10;
    f.observation.outputTokens = 5;
    return r;
  }

  // A cumulative report of stream `epoch` with event id `event`.
  UsageFactRequest cumulative(const std::string& event, const std::string& epoch = "epoch-1") {
    // The key is built from epoch and event, so each cumulative report has its own key; for
    // example, cumulative("e1") gets "key-epoch-1-e1".
    UsageFactRequest r = request("key-" + epoch + "-" + event);
    r.fact.source.sourceEpoch = epoch;
    r.fact.source.eventId = event;
    r.fact.source.updateMode = UsageUpdateMode::Cumulative;
    // Clears request()'s figures so each case sets only the fields it reports.
    r.fact.observation = {};
    return r;
  }

  UsageObservationTarget target() {
    UsageObservationTarget t;
    t.runId = runId;
    t.runtimeSessionId = sessionId;
    t.processInstanceId = processId;
    // The same backend session id that usageUpdate puts on every observation.
    t.expectedBackendSessionId = "agent-session-1";
    return t;
  }

  // The text is optional so that an update with no text at all can be tested.
  static ObservationBody usageUpdate(std::optional<std::string> text) {
    ObservationBody o;
    o.kind = ObservationKind::Usage;
    o.backendSessionId = "agent-session-1";
    o.text = std::move(text);
    return o;
  }

  // Turns a result into "ok" or its error name, so each case can compare against a plain string.
  std::string errorOf(const Result<RecordedUsage>& r) { return r ? "ok" : std::string(errorName(r.error())); }
  std::string errorOf(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }
};

TEST_F(UsageIngestion, RecordsAFactWithItsEventAndCommitThatTheLoaderAccepts) {
  const Ledger before = ledger();
  auto r = recordUsageFact(state(), request(), kNow);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_FALSE(r->replayed);

  const UsageRecord& u = r->record;
  // The first record of an empty ledger gets sequence 1, and the counter moves on to 2.
  EXPECT_EQ(u.ledgerSequence, 1u);
  EXPECT_EQ(u.id, deriveUsageRecordId("report-1", request().fact));
  EXPECT_EQ(u.credentialBindingId, bindingId);
  EXPECT_EQ(u.dimensions, state().credentialBindings[0].dimensions);
  EXPECT_EQ(u.observedAtMs, 40'000);
  EXPECT_EQ(u.recordedAtMs, kNow);
  // For an incremental fact, the delta is the observation itself.
  EXPECT_EQ(u.delta, u.observed);
  EXPECT_EQ(state().usageRecords.back(), u);
  ASSERT_EQ(state().usageIdempotency.size(), 1u);
  EXPECT_EQ(state().usageIdempotency[0].key, "report-1");
  EXPECT_EQ(state().usageIdempotency[0].usageRecordId, u.id);
  EXPECT_EQ(state().usageIdempotency[0].reportDigest, *usageReportDigest(request().fact));
  EXPECT_EQ(state().nextUsageSequence, 2u);
  EXPECT_EQ(state().snapshotVersion, before.snapshotVersion + 1);

  ASSERT_EQ(state().events.size(), before.events + 1);
  const Event& e = state().events.back();
  EXPECT_EQ(e.kind, EventKind::UsageRecorded);
  EXPECT_EQ(e.summary, "usage fact recorded");
  EXPECT_EQ(e.runId, runId);
  EXPECT_EQ(e.createdAtMs, kNow);
  EXPECT_EQ(e.occurredAtMs, kNow);
  EXPECT_EQ(e.correlationId, u.id);
  // The event is caused by the credential binding and correlated with the new record.
  EXPECT_EQ(e.causationId, bindingId);
  EXPECT_EQ(e.taskId, taskId);
  EXPECT_EQ(e.roomId, canonicalId(700));
  ASSERT_EQ(e.changes.size(), 1u);
  EXPECT_EQ(e.changes[0].kind(), ChangeKind::UsageAppend);

  // The same request again answers the stored record and stores nothing.
  const Ledger recorded = ledger();
  // A later request time does not matter: the replay is found by key and report digest.
  auto again = recordUsageFact(state(), request(), kNow + 5);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->record, u);
  EXPECT_EQ(ledger(), recorded);

  // Reloading reads back what was committed and checks that the loader accepts the record and the
  // sequence counter.
  ASSERT_TRUE(reload()) << "the committed ledger is refused";
  ASSERT_EQ(state().usageRecords.size(), 1u);
  EXPECT_EQ(state().usageRecords[0], u);
  EXPECT_EQ(state().nextUsageSequence, 2u);
}

TEST_F(UsageIngestion, RefusalsComeInOrderAndChangeNothing) {
  // Stores report-1 for event-1 first, so the cases can collide with its key and with its source
  // event.
  ASSERT_TRUE(recordUsageFact(state(), request(), kNow));
  struct Case {
    const char* name;
    std::function<void(UsageIngestion&, UsageFactRequest&)> change;
    const char* expected;
  };
  // Each case passes every earlier check. Keeping key report-1 with schema version 2 gives
  // UnsupportedSchema rather than IdempotencyConflict, which shows the fact check runs before the
  // key lookup.
  const std::vector<Case> cases = {
      {"durability lost", [](auto& t, auto&) { t.state().durabilityLost = true; }, "DurabilityUnavailable"},
      {"key with a control byte", [](auto&, auto& r) { r.idempotencyKey = "bad\x01key"; }, "InvalidIdempotencyKey"},
      {"key that names a secret", [](auto&, auto& r) { r.idempotencyKey = "token=abc"; }, "InvalidIdempotencyKey"},
      {"fact check before the key replay", [](auto&, auto& r) { r.fact.schemaVersion = 2; }, "UnsupportedSchema"},
      {"same key, other time", [](auto&, auto& r) { r.fact.observedAtMs += 1; }, "IdempotencyConflict"},
      {"unknown binding",
       [](auto&, auto& r) {
         // A new key gets past the key replay and reaches the binding checks.
         r.idempotencyKey = "report-2";
         r.fact.credentialBindingId = canonicalId(77);
       },
       "UnknownCredentialBinding"},
      {"binding of another run",
       [](auto&, auto& r) {
         r.idempotencyKey = "report-2";
         r.fact.runId = canonicalId(78);
       },
       "UsageBindingMismatch"},
      {"same source event, other figures",
       [](auto&, auto& r) {
         r.idempotencyKey = "report-2";
         // Same provider-stream event-1 as the stored record, but with different figures.
         r.fact.observation.inputTokens = 11;
       },
       "UsageSourceConflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageFactRequest r = request();
    c.change(*this, r);
    const Ledger before = ledger();
    EXPECT_EQ(errorOf(recordUsageFact(state(), r, kNow)), c.expected);
    // Every refusal leaves records, keys, events, the sequence and the snapshot version as they
    // were.
    EXPECT_EQ(ledger(), before);
    // Undoes the first case's lost durability, so later cases reach their own checks.
    state().durabilityLost = false;
  }
}

TEST_F(UsageIngestion, ASourceEventIsOneRecordWhateverItsKey) {
  auto first = recordUsageFact(state(), request("report-1"), kNow);
  ASSERT_TRUE(first);
  // The identical fact under a new key is the same report.
  auto repeat = recordUsageFact(state(), request("report-2"), kNow);
  ASSERT_TRUE(repeat);
  EXPECT_TRUE(repeat->replayed);
  EXPECT_EQ(repeat->record.id, first->record.id);
  // The repeat under report-2 stores no second key entry.
  EXPECT_EQ(state().usageIdempotency.size(), 1u);

  // The same event id under another kind, or with an offset in place of
  // the event id, is another source event.
  UsageFactRequest transcript = request("report-3");
  // Same event-1, but the measurement kind is part of what identifies a source event.
  transcript.fact.measurementKind = MeasurementKind::TranscriptReported;
  UsageFactRequest byOffset = request("report-4");
  // Identifies the source event by offset 1 instead of an event id.
  byOffset.fact.source.eventId.reset();
  byOffset.fact.source.offset = 1;
  for (const UsageFactRequest* r : {&transcript, &byOffset}) {
    auto other = recordUsageFact(state(), *r, kNow);
    ASSERT_TRUE(other) << errorName(other.error());
    EXPECT_FALSE(other->replayed);
  }
  // The two new source events take sequences 2 and 3.
  EXPECT_EQ(state().usageRecords.size(), 3u);
  EXPECT_EQ(state().usageRecords.back().ledgerSequence, 3u);
  ASSERT_TRUE(reload());
}

TEST_F(UsageIngestion, CumulativeStreamsRecordTheIncrementOverThePreviousTotals) {
  // Every report in this test is made at the same request time.
  auto record = [&](UsageFactRequest r) { return recordUsageFact(state(), r, kNow); };
  UsageFactRequest a = cumulative("e1");
  a.fact.observation.inputTokens = 100;
  a.fact.observation.contextUsedTokens = 500;
  ASSERT_TRUE(record(a));
  // The first report of a stream has no previous totals, so its delta is the whole observation:
  // 100.
  EXPECT_EQ(state().usageRecords.back().delta.inputTokens, 100u);

  // Fields are carried separately: only output tokens this time.
  UsageFactRequest b = cumulative("e2");
  b.fact.observation.outputTokens = 7;
  ASSERT_TRUE(record(b));
  EXPECT_EQ(state().usageRecords.back().delta.outputTokens, 7u);
  // Input was not reported, so the delta leaves it absent instead of giving 0.
  EXPECT_FALSE(state().usageRecords.back().delta.inputTokens);

  // Input 150 counts from the newest record that held input (100); a gauge
  // may go down and carries its reading.
  UsageFactRequest c = cumulative("e3");
  c.fact.observation.inputTokens = 150;
  c.fact.observation.contextUsedTokens = 300;
  ASSERT_TRUE(record(c));
  // 150 minus the 100 of the first record (the second record held no input) gives 50.
  EXPECT_EQ(state().usageRecords.back().delta.inputTokens, 50u);
  // The context gauge falls from 500 to 300 without a refusal, and the delta carries 300 as read.
  EXPECT_EQ(state().usageRecords.back().delta.contextUsedTokens, 300u);

  const Ledger before = ledger();
  UsageFactRequest d = cumulative("e4");
  d.fact.observation.inputTokens = 140;
  // Input 140 is below the last total of 150, so the report is refused and nothing changes.
  EXPECT_EQ(errorOf(record(d)), "CumulativeRegression");
  EXPECT_EQ(ledger(), before);

  // Another epoch is another stream: its first delta is its observation.
  UsageFactRequest e = cumulative("e1", "epoch-2");
  e.fact.observation.inputTokens = 140;
  ASSERT_TRUE(record(e));
  EXPECT_EQ(state().usageRecords.back().delta.inputTokens, 140u);
  ASSERT_TRUE(reload()) << "cumulative records are refused on load";
}

TEST(CumulativeDelta, CostsNeedTheSameBasisAndMayNotShrink) {
  const auto provider = [](std::uint64_t micros, std::string currency) {
    UsageAmounts a;
    a.providerCost = Money{micros, std::move(currency)};
    return a;
  };
  const auto reconciled = [](std::uint64_t micros) {
    UsageAmounts a;
    a.reconciledCost = Money{micros, "USD"};
    return a;
  };
  const auto estimate = [](std::uint64_t micros, std::string catalog) {
    UsageAmounts a;
    a.estimatedCost = EstimatedCost{micros, "USD", std::move(catalog)};
    return a;
  };
  const auto cacheRead = [](std::uint64_t tokens) {
    UsageAmounts a;
    a.cacheReadTokens = tokens;
    return a;
  };
  struct Case {
    const char* name;
    UsageAmounts current;
    UsageAmounts previous;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"provider cost grows", provider(300, "USD"), provider(100, "USD"), "ok"},
      {"provider cost currency", provider(300, "EUR"), provider(100, "USD"), "CostBasisChanged"},
      {"reconciled cost shrinks", reconciled(1), reconciled(2), "CumulativeRegression"},
      {"estimate grows", estimate(9, "v1"), estimate(4, "v1"), "ok"},
      {"estimate catalog", estimate(9, "v2"), estimate(4, "v1"), "CostBasisChanged"},
      {"estimate shrinks", estimate(3, "v1"), estimate(4, "v1"), "CumulativeRegression"},
      {"cache tokens shrink", cacheRead(3), cacheRead(4), "CumulativeRegression"},
  };
  // Each pair is fed straight to computeCumulativeDelta, with no store involved.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto delta = computeCumulativeDelta(c.current, c.previous);
    EXPECT_EQ(delta ? std::string("ok") : std::string(errorName(delta.error())), c.expected);
  }
  // Both costs in one report: 300 - 100 gives 200 USD, and 9 - 4 gives 5 under catalog v1.
  UsageAmounts current = provider(300, "USD");
  current.estimatedCost = estimate(9, "v1").estimatedCost;
  UsageAmounts previous = provider(100, "USD");
  previous.estimatedCost = estimate(4, "v1").estimatedCost;
  auto delta = computeCumulativeDelta(current, previous);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->providerCost, (Money{200, "USD"}));
  EXPECT_EQ(delta->estimatedCost, (EstimatedCost{5, "USD", "v1"}));
}

TEST_F(UsageIngestion, AFullLedgerRefusesNewFactsButStillAnswersReplays) {
  ASSERT_TRUE(recordUsageFact(state(), request(), kNow));
  // Filler records stand for a ledger at its bound; nothing is committed.
  const UsageRecord filler = state().usageRecords[0];
  while (state().usageRecords.size() < kMaxUsageRecords) {
    state().usageRecords.push_back(filler);
    // Pads the key entries as well, so both lists sit at their bound.
    state().usageIdempotency.push_back({"filler", "", ""});
  }
  // The replay of report-1 is answered before the bound is checked.
  auto replay = recordUsageFact(state(), request(), kNow);
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->replayed);

  UsageFactRequest fresh = request("report-2");
  // A new event as well as a new key, so this is a new source event and not a source replay.
  fresh.fact.source.eventId = "event-2";
  EXPECT_EQ(errorOf(recordUsageFact(state(), fresh, kNow)), "StoreFull");
}

TEST_F(UsageIngestion, AgentUsageUpdatesBecomeCumulativeContextFacts) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no text", std::nullopt, "InvalidUsageUpdate"},
      {"used above size", R"({"used":5,"size":4})", "InvalidUsageUpdate"},
      {"fractional figure only", R"({"used":1.5})", "InvalidUsageUpdate"},
      {"figures of other types", R"({"used":"5","size":null})", "InvalidUsageUpdate"},
      {"an array", R"([5,9])", "InvalidUsageUpdate"},
      {"not JSON", R"({"used":)", "SyntaxError"},
  };
  // Each bad update is refused and leaves the ledger untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ledger before = ledger();
    const auto r = recordUsageObservation(state(), target(), usageUpdate(c.text), kNow);
    // The JSON reader's error name is not fixed here, so only the failure is checked.
    if (std::string(c.expected) == "SyntaxError") {
      EXPECT_FALSE(r);
    } else {
      EXPECT_EQ(errorOf(r), c.expected);
    }
    EXPECT_EQ(ledger(), before);
  }

  // A negative figure counts as absent.
  ASSERT_EQ(errorOf(recordUsageObservation(state(), target(), usageUpdate(R"({"used":-1,"size":9})"), kNow)), "ok");
  ASSERT_EQ(state().usageRecords.size(), 1u);
  const UsageRecord& first = state().usageRecords[0];
  EXPECT_EQ(first.measurementKind, MeasurementKind::AcpReported);
  EXPECT_EQ(first.source.updateMode, UsageUpdateMode::Cumulative);
  EXPECT_FALSE(first.observed.contextUsedTokens);
  EXPECT_EQ(first.observed.contextSizeTokens, 9u);
  // The event id is the digest of session, process and figures, so the absent used figure hashes
  // as 0x00.
  EXPECT_EQ(first.source.eventId, acpUsageEventDigest(sessionId, processId, std::nullopt, 9));
  EXPECT_EQ(first.dimensions.runtimeSessionLinkId, sessionId);

  // The same figures again, now or later, are the same source event.
  for (std::int64_t at : {kNow, kNow + 1'000}) {
    const Ledger before = ledger();
    EXPECT_EQ(errorOf(recordUsageObservation(state(), target(), usageUpdate(R"({"size":9,"used":-1})"), at)), "ok");
    EXPECT_EQ(ledger(), before);
  }

  // New figures give a new digest and a new record. Used 4 has no earlier total, and size 9 is a
  // gauge, so it carries its reading.
  ASSERT_EQ(errorOf(recordUsageObservation(state(), target(), usageUpdate(R"({"used":4,"size":9})"), kNow + 2'000)),
            "ok");
  ASSERT_EQ(state().usageRecords.size(), 2u);
  EXPECT_EQ(state().usageRecords[1].delta.contextUsedTokens, 4u);
  EXPECT_EQ(state().usageRecords[1].delta.contextSizeTokens, 9u);
  ASSERT_TRUE(reload()) << "agent usage records are refused on load";
}

TEST_F(UsageIngestion, AgentPathsNeedTheRunsBindingLinkedToTheSession) {
  struct Case {
    const char* name;
    std::function<void(UsageIngestion&, UsageObservationTarget&)> change;
    const char* expected;
  };
  // A binding id that names no stored binding is refused the same way as a run without one.
  const std::vector<Case> cases = {
      {"unknown run", [](auto&, auto& t) { t.runId = "00000000-0000-4000-8000-000000000099"; }, "UnknownRun"},
      {"run without a binding", [](auto& f, auto&) { f.state().runs[0].credentialBindingId.reset(); },
       "MissingCredentialBinding"},
      {"binding not found", [](auto& f, auto&) { f.state().runs[0].credentialBindingId = canonicalId(55); },
       "MissingCredentialBinding"},
      {"binding of another session", [](auto&, auto& t) { t.runtimeSessionId = "other-session"; },
       "UsageBindingMismatch"},
      {"binding without a session link",
       [](auto& f, auto&) { f.state().credentialBindings[0].dimensions.runtimeSessionLinkId.reset(); },
       "UsageBindingMismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved so each case can restore the run and the binding before the next one.
    const std::optional<std::string> savedBinding = state().runs[0].credentialBindingId;
    const BindingDimensions savedDimensions = state().credentialBindings[0].dimensions;
    UsageObservationTarget t = target();
    c.change(*this, t);
    const Ledger before = ledger();
    // Both agent paths check the run, the binding and the session link, and give the same error.
    EXPECT_EQ(errorOf(recordUsageObservation(state(), t, usageUpdate(R"({"used":1,"size":2})"), kNow)), c.expected);
    EXPECT_EQ(errorOf(recordUnknownTurnUsage(state(), t, kNow)), c.expected);
    EXPECT_EQ(ledger(), before);
    state().runs[0].credentialBindingId = savedBinding;
    state().credentialBindings[0].dimensions = savedDimensions;
  }
}

TEST_F(UsageIngestion, AnUnmeasuredTurnIsRecordedOncePerSession) {
  ASSERT_EQ(errorOf(recordUnknownTurnUsage(state(), target(), kNow)), "ok");
  ASSERT_EQ(state().usageRecords.size(), 1u);
  const UsageRecord& u = state().usageRecords[0];
  EXPECT_EQ(u.measurementKind, MeasurementKind::UsageUnknown);
  // An incremental fact with an empty observation: nothing was measured.
  EXPECT_EQ(u.source.updateMode, UsageUpdateMode::Incremental);
  EXPECT_EQ(u.observed, UsageAmounts{});
  // With nothing measured, the request time stands in for the time it was observed.
  EXPECT_EQ(u.observedAtMs, kNow);

  // Later turns of the session find it and record nothing.
  const Ledger before = ledger();
  // The usage_unknown record already present for this session makes the later turn a no-op.
  EXPECT_EQ(errorOf(recordUnknownTurnUsage(state(), target(), kNow + 10)), "ok");
  EXPECT_EQ(ledger(), before);
  ASSERT_TRUE(reload());
}

TEST_F(UsageIngestion, ReportedFiguresSettleTheSessionsTurns) {
  // An acp_reported record of the session, even one with only used 3, stops the unmeasured-turn
  // fact.
  ASSERT_EQ(errorOf(recordUsageObservation(state(), target(), usageUpdate(R"({"used":3})"), kNow)), "ok");
  const Ledger before = ledger();
  EXPECT_EQ(errorOf(recordUnknownTurnUsage(state(), target(), kNow)), "ok");
  EXPECT_EQ(ledger(), before);
}

TEST(AcpUsageDerivations, MatchAnIndependentComputation) {
  const std::string session = "00000000-0000-4000-8000-000000000003";
  const std::string process = "00000000-0000-4000-8000-000000000004";
  const std::string script =
      "import hashlib, struct\n"
      "s = b'" + session + "'\n"
      "p = b'" + process + "'\n"
      "def fig(v):\n"
      "    return b'\\x00' if v is None else b'\\x01' + struct.pack('<Q', v)\n"
      "for used, size in [(None, 9), (4, 9), (2**64 - 1, None)]:\n"
      "    print(hashlib.sha256(s + p + fig(used) + fig(size)).hexdigest())\n";
  // Python's hashlib and struct build the same bytes independently: session, process, then each
  // figure as 0x01 plus 8 little-endian bytes, or 0x00 when absent.
  const std::string expected = orvex::testing::runPython(script, "acp_usage_event");
  const std::string actual = acpUsageEventDigest(session, process, std::nullopt, 9) + "\n" +
                             acpUsageEventDigest(session, process, 4, 9) + "\n" +
                             acpUsageEventDigest(session, process, UINT64_MAX, std::nullopt) + "\n";
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace orvex::divida
