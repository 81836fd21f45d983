// Usage facts and records: rule-order tables, and the report digest and
// derived record id checked against an independent computation in python3.
#include "divida/records/usage/usage_validation.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/testing/python_oracle.h"
#include "divida/records/testing/valid_records.h"

namespace orvex::divida {
namespace {

using testing::expectVerdicts;
using testing::id;
using testing::kShortId;
using testing::kUpperCaseId;
using testing::Mutation;
using testing::verdict;

// Splits the python output into its printed lines: getline drops each newline, and a final newline
// adds no empty entry. The order is the print order, that is, per fact the digest, then the id
// under "key-1", then the id under "key-2".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(UsageFactValidation, RuleOrder) {
  using F = UsageFact;
  // The base fact is an incremental, provider-reported fact carrying an event id and 100 input and
  // 20 output tokens, as the oracle's first entry spells out. A case with two faults fixes which
  // rule answers first.
  const std::vector<Mutation<F>> cases = {
      {"schema 2 before anything else",
       [](F& f) {
         // Schema 2 together with an upper-case binding id yields UnsupportedSchema, so the schema
         // version is checked before any id form.
         f.schemaVersion = 2;
         f.credentialBindingId = kUpperCaseId;
       },
       "UnsupportedSchema"},
      {"upper-case binding id", [](F& f) { f.credentialBindingId = kUpperCaseId; }, "InvalidUuid"},
      {"binding id of 35", [](F& f) { f.credentialBindingId = kShortId; }, "InvalidUuid"},
      {"upper-case run id", [](F& f) { f.runId = kUpperCaseId; }, "InvalidUuid"},
      {"source id of 128", [](F& f) { f.source.sourceId = std::string(128, 's'); }, "ok"},
      {"source id of 129", [](F& f) { f.source.sourceId = std::string(129, 's'); }, "InvalidMetadata"},
      {"source id with a leading space", [](F& f) { f.source.sourceId = " src"; }, "InvalidMetadata"},
      {"source id with a control byte", [](F& f) { f.source.sourceId = "s\x01rc"; }, "InvalidMetadata"},
      {"source id with a marker in mixed case", [](F& f) { f.source.sourceId = "my-Bearer token"; },
       "SecretMaterialRejected"},
      {"empty source epoch", [](F& f) { f.source.sourceEpoch = ""; }, "InvalidMetadata"},
      {"event id of 256", [](F& f) { f.source.eventId = std::string(256, 'e'); }, "ok"},
      {"event id of 257", [](F& f) { f.source.eventId = std::string(257, 'e'); }, "InvalidMetadata"},
      {"event id and offset", [](F& f) { f.source.offset = 7; }, "InvalidUsageFact"},
      {"neither event id nor offset", [](F& f) { f.source.eventId.reset(); }, "InvalidUsageFact"},
      {"offset alone",
       [](F& f) {
         // An offset of 0 counts as present: exactly one of event id and offset must be set,
         // whatever its value.
         f.source.eventId.reset();
         f.source.offset = 0;
       },
       "ok"},
      {"cumulative without epoch", [](F& f) { f.source.updateMode = UsageUpdateMode::Cumulative; },
       "InvalidUsageFact"},
      {"cumulative with epoch",
       [](F& f) {
         // Cumulative mode needs a source epoch, which the base lacks. An epoch that is present
         // must not be empty (see "empty source epoch").
         f.source.updateMode = UsageUpdateMode::Cumulative;
         f.source.sourceEpoch = "epoch-1";
       },
       "ok"},
      // Source texts before the source's shape.
      {"metadata before the source shape",
       [](F& f) {
         // On its own, the offset next to the base's event id would give InvalidUsageFact. The
         // empty source id answers first.
         f.source.sourceId = "";
         f.source.offset = 1;
       },
       "InvalidMetadata"},
      {"context used above size",
       [](F& f) {
         // Used tokens may equal the context size (next case) but not exceed it.
         f.observation.contextUsedTokens = 10;
         f.observation.contextSizeTokens = 9;
       },
       "InvalidUsageFact"},
      {"context used equal to size",
       [](F& f) {
         f.observation.contextUsedTokens = 9;
         f.observation.contextSizeTokens = 9;
       },
       "ok"},
      {"lower-case currency", [](F& f) { f.observation.providerCost = Money{5, "usd"}; }, "InvalidMetadata"},
      {"four-letter currency", [](F& f) { f.observation.providerCost = Money{5, "USDX"}; }, "InvalidMetadata"},
      {"catalog version holding a marker",
       [](F& f) { f.observation.estimatedCost = EstimatedCost{5, "EUR", "catalog token=1"}; },
       "SecretMaterialRejected"},
      {"catalog version with a trailing tab",
       [](F& f) { f.observation.estimatedCost = EstimatedCost{5, "EUR", "2024\t"}; }, "InvalidMetadata"},
      {"provider reported, nothing observed", [](F& f) { f.observation = {}; }, "InvalidUsageFact"},
      {"provider reported, only a context size",
       [](F& f) {
         // Any one observed amount, even a context size alone, satisfies a provider-reported fact.
         // Only an empty observation is refused.
         f.observation = {};
         f.observation.contextSizeTokens = 1000;
       },
       "ok"},
      {"provider reported with a reconciled cost",
       [](F& f) { f.observation.reconciledCost = Money{1, "USD"}; }, "InvalidUsageFact"},
      // The amounts' own rules before the kind's rules.
      {"amounts before the kind's rules",
       [](F& f) { f.observation.reconciledCost = Money{1, "usd"}; }, "InvalidMetadata"},
      {"reconciled billing with tokens",
       [](F& f) {
         // A reconciled cost is refused under provider_reported (case above) and required under
         // reconciled billing, where tokens may stay alongside it.
         f.measurementKind = MeasurementKind::ReconciledBilling;
         f.observation.reconciledCost = Money{1, "USD"};
       },
       "ok"},
      {"reconciled billing with an estimate",
       [](F& f) {
         // Reconciled billing refuses an estimated cost even when the reconciled cost is present.
         f.measurementKind = MeasurementKind::ReconciledBilling;
         f.observation.reconciledCost = Money{1, "USD"};
         f.observation.estimatedCost = EstimatedCost{1, "USD", "v1"};
       },
       "InvalidUsageFact"},
      {"reconciled billing without the reconciled cost",
       [](F& f) { f.measurementKind = MeasurementKind::ReconciledBilling; }, "InvalidUsageFact"},
      {"unknown usage, nothing observed, incremental",
       [](F& f) {
         // Unknown usage needs an empty observation and, as the next case shows, incremental mode.
         f.measurementKind = MeasurementKind::UsageUnknown;
         f.observation = {};
       },
       "ok"},
      {"unknown usage, nothing observed, cumulative",
       [](F& f) {
         // Identical to the case above except for cumulative mode with a valid epoch, so the
         // refusal comes from the mode alone.
         f.measurementKind = MeasurementKind::UsageUnknown;
         f.observation = {};
         f.source.updateMode = UsageUpdateMode::Cumulative;
         f.source.sourceEpoch = "epoch-1";
       },
       "InvalidUsageFact"},
      {"unknown usage with tokens", [](F& f) { f.measurementKind = MeasurementKind::UsageUnknown; },
       "InvalidUsageFact"},
  };
  expectVerdicts(testing::validUsageFact(), cases, validateUsageFact);
}

// Record rule order: schema, ledger sequence, id forms, then dimensions, then the fact rebuilt
// from the record, then the delta's amount rules and its rules against the observed amounts.
TEST(UsageRecordValidation, RuleOrder) {
  using R = UsageRecord;
  const std::vector<Mutation<R>> cases = {
      {"schema 2", [](R& r) { r.schemaVersion = 2; }, "InvalidUsageRecord"},
      {"ledger sequence 0 before the id",
       [](R& r) {
         // Ledger sequence 0 wins over the upper-case id, so the sequence (at least 1) is checked
         // before the id form.
         r.ledgerSequence = 0;
         r.id = kUpperCaseId;
       },
       "InvalidUsageRecord"},
      {"upper-case id", [](R& r) { r.id = kUpperCaseId; }, "InvalidUuid"},
      {"short binding id", [](R& r) { r.credentialBindingId = kShortId; }, "InvalidUuid"},
      {"dimensions without alias or identifier", [](R& r) { r.dimensions.accountAlias.reset(); },
       "InvalidCredentialBinding"},
      // The dimensions' run id is the fact's: the dimensions answer first.
      {"dimensions before the fact",
       [](R& r) {
         r.dimensions.accountAlias.reset();
         r.source.sourceId = "";
       },
       "InvalidCredentialBinding"},
      {"the fact's own error", [](R& r) { r.source.sourceId = "SK-123"; }, "SecretMaterialRejected"},
      {"observed amounts checked as the fact's", [](R& r) { r.observed = {}; }, "InvalidUsageFact"},
      {"delta with a lower-case currency",
       [](R& r) {
         // Observed gets a valid matching cost, so only the delta's currency is at fault. The
         // delta goes through the amount rules, hence InvalidMetadata rather than a record error.
         r.observed.providerCost = Money{3, "USD"};
         r.delta.providerCost = Money{3, "usd"};
       },
       "InvalidMetadata"},
      {"delta with a reconciled cost", [](R& r) { r.delta.reconciledCost = Money{3, "USD"}; }, "InvalidUsageRecord"},
      {"incremental delta differing in one count", [](R& r) { r.delta.outputTokens = 21; }, "InvalidUsageRecord"},
      {"incremental delta missing a count", [](R& r) { r.delta.outputTokens.reset(); }, "InvalidUsageRecord"},
      {"incremental delta with another catalog",
       [](R& r) {
         // Equal amounts and currency with another catalog version still count as a different
         // incremental delta, because the catalog version takes part in the comparison.
         r.observed.estimatedCost = EstimatedCost{3, "USD", "v1"};
         r.delta.estimatedCost = EstimatedCost{3, "USD", "v2"};
       },
       "InvalidUsageRecord"},
      {"cumulative delta differing from the totals",
       [](R& r) {
         // Observed input stays at the base's 100 while the delta holds 40. Under cumulative mode
         // that passes, because the delta need not equal the totals.
         r.source.updateMode = UsageUpdateMode::Cumulative;
         r.source.sourceEpoch = "epoch-1";
         r.delta.inputTokens = 40;
       },
       "ok"},
      {"cumulative delta still follows the kind",
       [](R& r) {
         // The delta's kind rules apply in every mode: a reconciled cost under provider_reported
         // is refused even when the delta is free to differ.
         r.source.updateMode = UsageUpdateMode::Cumulative;
         r.source.sourceEpoch = "epoch-1";
         r.delta.reconciledCost = Money{3, "USD"};
       },
       "InvalidUsageRecord"},
      {"reconciled billing delta with a provider cost",
       [](R& r) {
         // The delta starts as a copy of the observed amounts, which are valid for reconciled
         // billing, and then gains a provider cost that observed lacks.
         r.measurementKind = MeasurementKind::ReconciledBilling;
         r.observed.reconciledCost = Money{3, "USD"};
         r.delta = r.observed;
         r.delta.providerCost = Money{3, "USD"};
       },
       "InvalidUsageRecord"},
  };
  expectVerdicts(testing::validUsageRecord(), cases, validateUsageRecord);
}

// The fact of a record takes its run id from record.dimensions.runId. The equality also shows that
// the two fixtures describe the same fact.
TEST(UsageRecordValidation, FactOfRecordTakesTheRunFromTheDimensions) {
  const UsageRecord record = testing::validUsageRecord();
  const UsageFact fact = usageFactOfRecord(record);
  EXPECT_EQ(fact.runId, record.dimensions.runId);
  EXPECT_EQ(fact, testing::validUsageFact());
}

// Three facts described twice, once as records here and once as python
// values in the script below, in the same order.
std::vector<UsageFact> digestFacts() {
  std::vector<UsageFact> facts;
  facts.push_back(testing::validUsageFact());

  // Covers what the base fact lacks: escaping of quotes, a backslash and non-ASCII text, an epoch,
  // an offset instead of an event id, cumulative mode, a negative time and the largest 64-bit
  // amount.
  UsageFact full = testing::validUsageFact();
  full.source.sourceId = "stream \"quoted\" \\ caf\xc3\xa9";
  full.source.sourceEpoch = "epoch-7";
  full.source.eventId.reset();
  // Each of the offset's eight bytes differs, so a wrong byte order in the derived id would change
  // the result.
  full.source.offset = 0x0102030405060708ULL;
  full.source.updateMode = UsageUpdateMode::Cumulative;
  full.measurementKind = MeasurementKind::AcpReported;
  // A negative time checks that the digest writes observedAtMs as a signed number.
  full.observedAtMs = -5;
  full.observation = {};
  full.observation.cacheReadTokens = 1;
  full.observation.cacheWriteTokens = 2;
  full.observation.contextUsedTokens = 3;
  full.observation.contextSizeTokens = 4;
  // 18446744073709551615 is the largest 64-bit unsigned value. The canonical text must print it
  // exactly, as python's unbounded ints do.
  full.observation.providerCost = Money{18446744073709551615ULL, "USD"};
  full.observation.estimatedCost = EstimatedCost{6, "EUR", "catalog/2024"};
  facts.push_back(full);

  // Unknown usage with an empty observation: the canonical text keeps the key with an empty
  // object, as the python {} shows.
  UsageFact unknown = testing::validUsageFact();
  unknown.measurementKind = MeasurementKind::UsageUnknown;
  unknown.source.sourceId = "bytes \xff\xfe";  // not UTF-8: written as its byte values
  unknown.observation = {};
  facts.push_back(unknown);
  return facts;
}

// Builds each fact as a dict whose insertion order is the canonical key order, dumps it compact
// without ASCII escaping and hashes it. Each id is SHA-256 over a fixed prefix, the key, the
// binding id, the raw source id bytes, then the epoch, event id and big-endian 8-byte offset when
// present. Of that hash it keeps 16 bytes, with the UUID version nibble set to 5 and the RFC 4122
// variant bits set. Run id, kind, time and amounts never enter the id.
constexpr const char* kDigestOracle = R"PY(
import hashlib, json, uuid
BINDING = "00000000-0000-4000-8000-000000000211"
RUN = "00000000-0000-4000-8000-000000000206"
def fact(source, kind, at, observation):
    return {"schema_version": 1, "credential_binding_id": BINDING, "run_id": RUN,
            "source": source, "measurement_kind": kind, "observed_at_ms": at, "observation": observation}
facts = [
    fact({"source_id": "provider-stream", "event_id": "evt-1", "update_mode": "incremental"},
         "provider_reported", 1234, {"input_tokens": 100, "output_tokens": 20}),
    fact({"source_id": "stream \"quoted\" \\ caf\u00e9", "source_epoch": "epoch-7",
          "offset": 0x0102030405060708, "update_mode": "cumulative"},
         "acp_reported", -5,
         {"cache_read_tokens": 1, "cache_write_tokens": 2, "context_used_tokens": 3, "context_size_tokens": 4,
          "provider_cost": {"amount_micros": 18446744073709551615, "currency": "USD"},
          "estimated_cost": {"amount_micros": 6, "currency": "EUR", "pricing_catalog_version": "catalog/2024"}}),
    fact({"source_id": list(b"bytes \xff\xfe"), "event_id": "evt-1", "update_mode": "incremental"},
         "usage_unknown", 1234, {}),
]
raw_source_ids = [b"provider-stream", "stream \"quoted\" \\ caf\u00e9".encode(), b"bytes \xff\xfe"]
for f, raw_source in zip(facts, raw_source_ids):
    text = json.dumps(f, separators=(",", ":"), ensure_ascii=False).encode()
    print(hashlib.sha256(text).hexdigest())
    for key in [b"key-1", b"key-2"]:
        name = b"divida-usage-record-v1" + key + BINDING.encode() + raw_source
        s = f["source"]
        if "source_epoch" in s: name += s["source_epoch"].encode()
        if "event_id" in s: name += s["event_id"].encode()
        if "offset" in s: name += s["offset"].to_bytes(8, "big")
        b = bytearray(hashlib.sha256(name).digest()[:16])
        b[6] = (b[6] & 0x0F) | 0x50
        b[8] = (b[8] & 0x3F) | 0x80
        print(str(uuid.UUID(bytes=bytes(b))))
)PY";

TEST(UsageDigests, ReportDigestAndRecordIdMatchAnIndependentComputation) {
  // Three printed lines per fact: the digest, then the ids under "key-1" and "key-2".
  const std::vector<std::string> expected = lines(orvex::testing::runPython(kDigestOracle, "usage_digest"));
  const std::vector<UsageFact> facts = digestFacts();
  // Stops before any indexing if the script printed fewer or more lines than the facts require.
  ASSERT_EQ(expected.size(), facts.size() * 3);
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const auto digest = usageReportDigest(facts[i]);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, expected[3 * i]) << "report digest of fact " << i;
    EXPECT_EQ(deriveUsageRecordId("key-1", facts[i]), expected[3 * i + 1]) << "id of fact " << i;
    EXPECT_EQ(deriveUsageRecordId("key-2", facts[i]), expected[3 * i + 2]) << "id of fact " << i;
  }
}

// The digest covers the whole fact, while the id covers only the key, the binding and the source.
TEST(UsageDigests, WhatEntersTheDigestAndTheId) {
  const UsageFact base = testing::validUsageFact();
  UsageFact later = base;
  // One millisecond later gives a new digest but the same id.
  later.observedAtMs += 1;
  EXPECT_NE(*usageReportDigest(base), *usageReportDigest(later));
  EXPECT_EQ(deriveUsageRecordId("k", base), deriveUsageRecordId("k", later));

  UsageFact moreTokens = base;
  // Changing both the token count and the run id leaves the id as it was: neither takes part in
  // the id.
  moreTokens.observation.inputTokens = 101;
  moreTokens.runId = id(999);
  EXPECT_EQ(deriveUsageRecordId("k", base), deriveUsageRecordId("k", moreTokens));
  EXPECT_NE(deriveUsageRecordId("k", base), deriveUsageRecordId("k2", base));

  // The parts are joined without separators or lengths: bytes moved from
  // the epoch to the event id that follows it give the same id.
  UsageFact epochHeavy = base;
  epochHeavy.source.sourceEpoch = "ab";
  epochHeavy.source.eventId = "c";
  UsageFact eventHeavy = base;
  eventHeavy.source.sourceEpoch = "a";
  eventHeavy.source.eventId = "bc";
  EXPECT_EQ(deriveUsageRecordId("k", epochHeavy), deriveUsageRecordId("k", eventHeavy));
  // The digest still tells the two facts apart, since the canonical text writes each part under
  // its own key.
  EXPECT_NE(*usageReportDigest(epochHeavy), *usageReportDigest(eventHeavy));
}

// The comparison is by amount and currency, plus the catalog version for estimates. An absent
// value equals only another absent value.
TEST(UsageDigests, AmountComparisons) {
  EXPECT_TRUE(moneyEql(std::nullopt, std::nullopt));
  EXPECT_FALSE(moneyEql(Money{1, "USD"}, std::nullopt));
  EXPECT_FALSE(moneyEql(Money{1, "USD"}, Money{1, "EUR"}));
  EXPECT_FALSE(moneyEql(Money{1, "USD"}, Money{2, "USD"}));
  EXPECT_TRUE(moneyEql(Money{1, "USD"}, Money{1, "USD"}));
  EXPECT_FALSE(estimatedCostEql(EstimatedCost{1, "USD", "a"}, EstimatedCost{1, "USD", "b"}));
  EXPECT_TRUE(estimatedCostEql(EstimatedCost{1, "USD", "a"}, EstimatedCost{1, "USD", "a"}));
  EXPECT_FALSE(estimatedCostEql(std::nullopt, EstimatedCost{1, "USD", "a"}));
}

}  // namespace
}  // namespace orvex::divida
