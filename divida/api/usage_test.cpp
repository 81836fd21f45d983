// usage.report and usage.query through the dispatcher, over a real store:
// the derived record id and report digest against vectors computed outside
// the daemon, replays and refusals (a changed resend, a repeated source
// event, a colliding derived id), and paging with cursors and filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/records/record_writer.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/state/recovery.h"

namespace orvex::divida {
namespace {

using testing::idOf;

// Task 1's run and its binding, as task.submit and the binding fixture name
// them (the run id written out, as the digest vectors below take it).
constexpr std::string_view kRun = "3608f66e-1810-5452-bd87-693400e6c009";
// Written out, like kRun, so the digest vectors below rest on fixed text. If it differed from the
// id that submittedRunBinding(1) applies, every report would name an unknown binding, which
// ReportRefusalsInTheirOwnCodes shows is answered not_found.
constexpr std::string_view kBinding = "00000000-0000-4000-8000-000000000901";

// A fact with an offset source, its members deliberately out of canonical
// order and spaced, so the digest can only match the canonical text.
std::string offsetFact(std::string_view observedAt = "1700000000000") {
  // This source has an offset and no event_id. The record id and digest expected in the first test
  // are for this exact text with the default time, so changing either changes those vectors.
  return std::string(R"({ "observation": {"provider_cost": {"currency":"USD","amount_micros":1500},)"
                     R"( "input_tokens": 10},)"
                     R"( "measurement_kind": "provider_reported", "observed_at_ms": )") +
         std::string(observedAt) + R"(, "run_id": ")" + std::string(kRun) + R"(", "credential_binding_id": ")" +
         std::string(kBinding) + R"(", "source": {"update_mode":"incremental","offset":258,"source_id":"meter"}})";
}

// An incremental fact of source event `eventId` of source `sourceId`.
std::string eventFact(std::string_view sourceId, std::string_view eventId, int tokens = 1) {
  // Only the token count varies. The replay cases pass 2 or 3 to keep the same source event with
  // changed content. ReportRefusalsInTheirOwnCodes looks for the literal {"input_tokens":1}, so
  // the default must stay 1.
  return R"({"credential_binding_id":")" + std::string(kBinding) + R"(","run_id":")" + std::string(kRun) +
         R"(","source":{"source_id":")" + std::string(sourceId) + R"(","event_id":")" + std::string(eventId) +
         R"(","update_mode":"incremental"},"measurement_kind":"provider_reported","observed_at_ms":5,)"
         R"("observation":{"input_tokens":)" +
         std::to_string(tokens) + "}}";
}

// Each test starts with task 1 submitted and its credential binding applied through the
// dispatcher, so facts naming kRun and kBinding refer to a stored run and binding. The usage
// ledger itself starts empty.
class UsageMethods : public testing::DispatchTest {
 protected:
  UsageMethods() {
    // Fails at once if the run id derived from key "k1" is no longer the written-out kRun, rather
    // than leaving every report to fail on an unknown run.
    EXPECT_EQ(testing::submittedRunId(1), kRun);
    // The idempotency key must be "k1", since submittedRunId(1) derives the run id from that key.
    const auto submitted = call("task.submit", R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"k1",)"
                                               R"("task":)" + testing::taskJson(1) + "}");
    EXPECT_EQ(errorCodeOf(submitted), "ok") << last;
    // The binding record is serialised with absent members left out, so its unset runtime session
    // link id is not sent as null.
    const auto bound =
        call("credential_binding.apply",
             R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"b1","record":)" +
                 records::toJson(testing::submittedRunBinding(1), records::AbsentKeys::Omitted) + "}");
    EXPECT_EQ(errorCodeOf(bound), "ok") << last;
  }

  // Reports use protocol_minor 1. The fact is spliced in raw, so it must already be JSON text.
  json::Value report(std::string_view key, const std::string& fact) {
    return call("usage.report", R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":")" + std::string(key) +
                                    R"(","fact":)" + fact + "}");
  }
  // Queries use protocol_minor 0. `extra` is spliced in after the protocol members, so it must
  // start with a comma.
  json::Value query(const std::string& extra = "") {
    return call("usage.query", R"({"protocol_major":1,"protocol_minor":0)" + extra + "}");
  }

  // The ledger record at `sequence` stands in for a reported one: the
  // paging tests need many records, not many reports.
  void storeCopies(std::size_t count) {
    // Needs one reported record to copy. Each copy takes the next ledger sequence and an id from
    // idOf of that sequence, and is written straight into the state without events or idempotency
    // entries. After one report nextUsageSequence is 2, so 100 copies take sequences 2 to 101.
    ASSERT_FALSE(state().usageRecords.empty());
    const UsageRecord model = state().usageRecords.front();
    for (std::size_t i = 0; i < count; ++i) {
      UsageRecord copy = model;
      copy.id = idOf(5000 + state().nextUsageSequence);
      copy.ledgerSequence = state().nextUsageSequence++;
      state().usageRecords.push_back(copy);
    }
  }

  // Callers check for an ok answer first, because a missing result or records member would be
  // dereferenced here as null.
  static std::vector<std::uint64_t> sequencesOf(const json::Value& response) {
    std::vector<std::uint64_t> out;
    for (const json::Value& r : response.find("result")->find("records")->asArray()) {
      out.push_back(std::stoull(r.find("ledger_sequence")->numberText()));
    }
    return out;
  }
};

TEST_F(UsageMethods, AReportTakesItsDerivedIdAndDigestFromTheCanonicalFact) {
  const auto response = report("r1", offsetFact());
  ASSERT_EQ(errorCodeOf(response), "ok") << last;
  const json::Value& result = *response.find("result");
  // nameBasedUuid over "divida-usage-record-v1", the key, the binding, the
  // source id and the offset as 8 bytes big-endian (python3 hashlib).
  EXPECT_EQ(result.find("record")->find("id")->asString(), "beb3ddee-891d-53f5-9541-ba88a82633ab");
  // The first record in an empty ledger gets sequence 1.
  EXPECT_EQ(result.find("record")->find("ledger_sequence")->numberText(), "1");
  // recorded_at_ms comes from the fixture's fixed wall clock, not from the fact's observed_at_ms.
  EXPECT_EQ(result.find("record")->find("recorded_at_ms")->numberText(), std::to_string(testing::kDispatchNowMs));
  EXPECT_FALSE(result.find("replayed")->asBool());
  // No null anywhere in the response line: absent optional members are omitted rather than written
  // as null.
  EXPECT_EQ(last.find("null"), std::string::npos) << last;
  // SHA-256 of the canonical text, computed outside the daemon.
  ASSERT_EQ(state().usageIdempotency.size(), 1u);
  EXPECT_EQ(state().usageIdempotency[0].reportDigest,
            "7b479ed9385a321ce0e867c53d7c75ed12db310f8dd49652d422f839f1ad883d");

  // A cumulative fact with an epoch and an event id; its estimated cost is
  // written amount, currency, catalog version.
  const std::string cumulative =
      R"({"schema_version":1,"credential_binding_id":")" + std::string(kBinding) + R"(","run_id":")" +
      std::string(kRun) +
      R"(","source":{"source_id":"meter","source_epoch":"e","event_id":"ev1","update_mode":"cumulative"},)"
      R"("measurement_kind":"transcript_reported","observed_at_ms":5,"observation":{"output_tokens":7,)"
      R"("estimated_cost":{"pricing_catalog_version":"cat-1","currency":"EUR","amount_micros":20}}})";
  // A second key and source make a second record, whose digest becomes the second idempotency
  // entry.
  const auto second = report("r2", cumulative);
  ASSERT_EQ(errorCodeOf(second), "ok") << last;
  EXPECT_EQ(second.find("result")->find("record")->find("id")->asString(), "a1289071-c99f-5a7a-b24d-683f04f293ab");
  // The answer writes the estimated_cost members in sorted key order, though the fact lists them
  // the other way round.
  EXPECT_NE(last.find(R"("estimated_cost":{"amount_micros":20,"currency":"EUR","pricing_catalog_version":"cat-1"})"),
            std::string::npos)
      << last;
  EXPECT_EQ(state().usageIdempotency[1].reportDigest,
            "6f416796e6fc285de261815802fd8fdf1304d58b44591f061f363502e3d19a24");
}

TEST_F(UsageMethods, RepeatsReplayAndChangedResendsAreRefused) {
  ASSERT_EQ(errorCodeOf(report("r1", eventFact("meter", "e1"))), "ok") << last;
  // The first record's serialised text, which every replayed answer below must reproduce.
  const std::string firstRecord = records::toJson(state().usageRecords[0], records::AbsentKeys::Omitted);
  // Snapshot version and event count are taken after the first report; no case may move them.
  const std::uint64_t version = state().snapshotVersion;
  const std::size_t events = state().events.size();

  struct Case {
    std::string_view what;
    std::string_view key;
    std::string fact;
    std::string expected;  // "replayed" or an error_code
  };
  // The cases share one store and run in order, and none adds a record, so every replay is
  // compared with the first one. Case five reuses key r9 straight after case four's replay and is
  // still answered usage_source_conflict, not idempotency_conflict.
  const std::vector<Case> cases = {
      {"the same report again", "r1", eventFact("meter", "e1"), "replayed"},
      {"the same key with another fact", "r1", eventFact("meter", "e1", 2), "idempotency_conflict"},
      {"the same key with a later time", "r1", offsetFact("1700000000001"), "idempotency_conflict"},
      {"the same source event under a new key", "r9", eventFact("meter", "e1"), "replayed"},
      {"the source event changed under a new key", "r9", eventFact("meter", "e1", 3), "usage_source_conflict"},
  };
  for (const Case& c : cases) {
    const auto response = report(c.key, c.fact);
    if (c.expected == "replayed") {
      ASSERT_EQ(errorCodeOf(response), "ok") << c.what << ": " << last;
      EXPECT_TRUE(response.find("result")->find("replayed")->asBool()) << c.what;
      // The answer's record is decoded into a UsageRecord and serialised again, so only content is
      // compared, not member order.
      EXPECT_EQ(records::toJson(*readRecordValue<UsageRecord>(*response.find("result")->find("record"), 1 << 20),
                                records::AbsentKeys::Omitted),
                firstRecord)
          << c.what;
    } else {
      EXPECT_EQ(errorCodeOf(response), c.expected) << c.what << ": " << last;
    }
    // Replays and refusals alike leave one record, next sequence 2, and the snapshot version and
    // event count as they were.
    EXPECT_EQ(state().usageRecords.size(), 1u) << c.what;
    EXPECT_EQ(state().nextUsageSequence, 2u) << c.what;
    EXPECT_EQ(state().snapshotVersion, version) << c.what;
    EXPECT_EQ(state().events.size(), events) << c.what;
  }
}

TEST_F(UsageMethods, AFactWhoseDerivedIdIsTakenIsRefusedAndTheStoreStillLoads) {
  // The id hashes key, binding and source texts run together, so this key
  // and source id yield the same bytes as key "k" with source id
  // "x<binding>meter".
  const std::string longKey = "k" + std::string(kBinding) + "x";
  // With B for kBinding, this report's id hashes "k" + B + "x", then B, then "meter", run together
  // as "k" B "x" B "meter".
  ASSERT_EQ(errorCodeOf(report(longKey, eventFact("meter", "e"))), "ok") << last;
  // Key "k", then B, then source id "x" B "meter" run together to the same bytes, so both facts
  // derive the same record id.
  const auto collided = report("k", eventFact("x" + std::string(kBinding) + "meter", "e"));
  // The taken id is refused as usage_source_conflict, and nothing is added.
  EXPECT_EQ(errorCodeOf(collided), "usage_source_conflict") << last;
  EXPECT_EQ(state().usageRecords.size(), 1u);

  // After reopening, the context is pointed again at f.state, as in the fixture constructor,
  // before recovery loads the store from disk.
  f.reopen();
  context.state = f.state.get();
  // Recovery must accept the reopened store, and it must hold only the one accepted record.
  ASSERT_TRUE(recoverStore(state()));
  EXPECT_EQ(state().usageRecords.size(), 1u);
}

TEST_F(UsageMethods, ReportRefusalsInTheirOwnCodes) {
  std::string otherRun = eventFact("meter", "e1");
  // A run other than the one the binding belongs to, answered credential_binding_conflict.
  otherRun.replace(otherRun.find(kRun), kRun.size(), idOf(77));
  std::string unknownBinding = eventFact("meter", "e1");
  // A binding id that was never applied, answered not_found.
  unknownBinding.replace(unknownBinding.find(kBinding), kBinding.size(), idOf(78));
  std::string emptyObservation = eventFact("meter", "e1");
  // 18 is the length of {"input_tokens":1}. Replacing it with {} leaves a provider_reported fact
  // without amounts, which is invalid_usage_fact. The usage_unknown fact in the filter test, by
  // contrast, is accepted with an empty observation.
  emptyObservation.replace(emptyObservation.find(R"({"input_tokens":1})"), 18, "{}");
  struct Case {
    std::string_view what;
    std::string params;
    std::string expected;
  };
  // Left open, so each case completes the params object itself.
  const std::string p = R"({"protocol_major":1,"protocol_minor":1,)";
  // "schema 2" drops the fact's opening brace with substr(1) and puts schema_version in front. The
  // empty-key case takes its expected code from the error map for Error::InvalidIdempotencyKey
  // rather than from a literal.
  const std::vector<Case> cases = {
      {"fact of the wrong type", p + R"("idempotency_key":"a","fact":[]})", "invalid_parameters"},
      {"no key", p + R"("fact":)" + eventFact("m", "e") + "}", "invalid_parameters"},
      {"no fact", p + R"("idempotency_key":"a"})", "invalid_parameters"},
      {"a fact without amounts", p + R"("idempotency_key":"a","fact":)" + emptyObservation + "}",
       "invalid_usage_fact"},
      {"schema 2", p + R"("idempotency_key":"b","fact":{"schema_version":2,)" + eventFact("m", "e").substr(1) + "}",
       "invalid_usage_fact"},
      {"empty key", p + R"("idempotency_key":"","fact":)" + eventFact("m", "e2") + "}",
       codeFor(Error::InvalidIdempotencyKey)},
      {"unknown binding", p + R"("idempotency_key":"c","fact":)" + unknownBinding + "}", "not_found"},
      {"binding of another run", p + R"("idempotency_key":"d","fact":)" + otherRun + "}",
       "credential_binding_conflict"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorCodeOf(call("usage.report", c.params)), c.expected) << c.what << ": " << last;
  }
}

// Only the task and binding exist, with no usage record. The whole line is compared, which fixes
// the member order, the request id 1 set by the fixture and the absence of next_cursor.
TEST_F(UsageMethods, AnEmptyLedgerAnswersCursorZero) {
  query();
  EXPECT_EQ(last, R"({"jsonrpc":"2.0","id":1,"result":{"current_cursor":0,"records":[]}})");
}

// One report plus 100 copies gives sequences 1 to 101.
TEST_F(UsageMethods, PagesStopAtTheirLimits) {
  ASSERT_EQ(errorCodeOf(report("r1", eventFact("meter", "e1"))), "ok") << last;
  storeCopies(100);

  const auto first = query();
  ASSERT_EQ(errorCodeOf(first), "ok") << last;
  // Without maximum_records a page holds 100 records.
  EXPECT_EQ(sequencesOf(first).size(), 100u);
  // next_cursor is the last sequence returned. current_cursor is the last sequence in the ledger,
  // and 0 when the ledger is empty.
  EXPECT_EQ(first.find("result")->find("next_cursor")->numberText(), "100");
  EXPECT_EQ(first.find("result")->find("current_cursor")->numberText(), "101");
  // Only records after sequence 100 come back. A page that is not full has no next_cursor.
  const auto rest = query(R"(,"after_cursor":100)");
  EXPECT_EQ(sequencesOf(rest), (std::vector<std::uint64_t>{101}));
  EXPECT_EQ(rest.find("result")->find("next_cursor"), nullptr);

  // Exactly a page of matches is full and has no successor.
  const auto exact = query(R"(,"after_cursor":98,"maximum_records":3)");
  // After 98 with a limit of 3, records 99, 100 and 101 fill the page. Nothing lies beyond 101, so
  // there is no next_cursor.
  EXPECT_EQ(sequencesOf(exact), (std::vector<std::uint64_t>{99, 100, 101}));
  EXPECT_EQ(exact.find("result")->find("next_cursor"), nullptr);
  // A limit of 1 returns sequence 1 with next_cursor 1, since more records follow.
  const auto one = query(R"(,"maximum_records":1)");
  EXPECT_EQ(sequencesOf(one), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(one.find("result")->find("next_cursor")->numberText(), "1");
  // A cursor at the last sequence, or at the largest 64-bit value, gives an empty page and no
  // next_cursor. The largest value must be accepted, not refused.
  for (std::string_view after : {"101", "18446744073709551615"}) {
    const auto none = query(R"(,"after_cursor":)" + std::string(after));
    EXPECT_TRUE(sequencesOf(none).empty()) << after;
    EXPECT_EQ(none.find("result")->find("next_cursor"), nullptr) << after;
  }
}

// Two records: sequence 1 is provider_reported, and sequence 2 is usage_unknown with an empty
// observation, which that kind accepts.
TEST_F(UsageMethods, FiltersMatchPresentEqualValuesOnly) {
  ASSERT_EQ(errorCodeOf(report("r1", eventFact("meter", "e1"))), "ok") << last;
  const std::string unknownKind =
      R"({"credential_binding_id":")" + std::string(kBinding) + R"(","run_id":")" + std::string(kRun) +
      R"(","source":{"source_id":"meter","event_id":"e2","update_mode":"incremental"},)"
      R"("measurement_kind":"usage_unknown","observed_at_ms":5,"observation":{}})";
  ASSERT_EQ(errorCodeOf(report("r2", unknownKind)), "ok") << last;

  struct Case {
    std::string_view what;
    std::string filter;
    std::vector<std::uint64_t> expected;
  };
  // A null measurement_kind matches like no filter, and kind 0 selects only the provider_reported
  // record. Filters on members the records lack match nothing, and account_alias is compared
  // case-sensitively. Unknown filter keys and the unknown top-level "sort" are ignored.
  const std::vector<Case> cases = {
      {"no filter", "", {1, 2}},
      {"an empty filter", R"(,"filter":{})", {1, 2}},
      {"kind null", R"(,"filter":{"measurement_kind":null})", {1, 2}},
      {"kind by name", R"(,"filter":{"measurement_kind":"usage_unknown"})", {2}},
      {"kind by position", R"(,"filter":{"measurement_kind":0})", {1}},
      {"binding", R"(,"filter":{"credential_binding_id":")" + std::string(kBinding) + "\"}", {1, 2}},
      {"another binding", R"(,"filter":{"credential_binding_id":")" + idOf(902) + "\"}", {}},
      {"run", R"(,"filter":{"run_id":")" + std::string(kRun) + "\"}", {1, 2}},
      {"a workflow run the records lack", R"(,"filter":{"workflow_run_id":")" + idOf(41) + "\"}", {}},
      {"a workflow revision the records lack", R"(,"filter":{"workflow_definition_revision":1})", {}},
      {"alias", R"(,"filter":{"account_alias":"team"})", {1, 2}},
      {"alias in another case", R"(,"filter":{"account_alias":"Team"})", {}},
      {"kind and run disagreeing", R"(,"filter":{"measurement_kind":"acp_reported","run_id":")" +
                                       std::string(kRun) + "\"}",
       {}},
      {"unknown keys are skipped", R"(,"filter":{"colour":"red"},"sort":"desc")", {1, 2}},
  };
  for (const Case& c : cases) {
    const auto response = query(c.filter);
    ASSERT_EQ(errorCodeOf(response), "ok") << c.what << ": " << last;
    EXPECT_EQ(sequencesOf(response), c.expected) << c.what;
  }
}

TEST_F(UsageMethods, MalformedQueriesAreInvalidParameters) {
  // A null filter or cursor is refused, although a null measurement_kind inside a filter is not.
  // maximum_records outside 1 to 100 is refused. Filter values of the wrong form are refused
  // rather than matching nothing.
  const std::vector<std::string> extras = {
      R"(,"filter":null)",
      R"(,"filter":[])",
      R"(,"after_cursor":null)",
      R"(,"after_cursor":-1)",
      R"(,"after_cursor":1.5)",
      R"(,"maximum_records":0)",
      R"(,"maximum_records":101)",
      R"(,"maximum_records":null)",
      R"(,"filter":{"room_id":""})",
      R"(,"filter":{"room_id":"00000000-0000-4000-8000-00000000000A"})",
      R"(,"filter":{"credential_binding_id":"nope"})",
      R"(,"filter":{"workflow_definition_revision":0})",
      R"(,"filter":{"workflow_step_id":"step "})",
      R"(,"filter":{"model":"my-SK-model"})",
      R"(,"filter":{"zuza_session_id":"0123456789ABCDEF0123456789abcdef"})",
      R"(,"filter":{"measurement_kind":"guessed"})",
      R"(,"filter":{"provider_kind":"anthropic_v2"})",
  };
  for (const std::string& extra : extras) {
    EXPECT_EQ(errorCodeOf(query(extra)), "invalid_parameters") << extra << ": " << last;
  }
  // Minor 2 is answered invalid_parameters here, whereas workflow_attachment.apply answers
  // incompatible_protocol.
  EXPECT_EQ(errorCodeOf(call("usage.query", R"({"protocol_major":1,"protocol_minor":2})")), "invalid_parameters")
      << last;
  // Both ends of the range 1 to 100 are accepted.
  for (std::string_view bound : {"1", "100"}) {
    EXPECT_EQ(errorCodeOf(query(R"(,"maximum_records":)" + std::string(bound))), "ok") << last;
  }
}

}  // namespace
}  // namespace orvex::divida
