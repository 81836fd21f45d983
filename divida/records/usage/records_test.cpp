// The stored JSON forms of binding dimensions, credential bindings, usage
// facts and records, and execution diagnostics with their page: exact key
// order, nulls for absent values, byte arrays for texts that are not valid
// UTF-8, the keys a reader lets go missing or null, the one-key detail
// objects of a diagnostic, and enumeration words in declaration order.
#include "divida/records/usage/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/tokenizer.h"
#include "common/records/record_writer.h"
#include "divida/base/error.h"
#include "divida/base/record_reader.h"
#include "divida/records/testing/record_forms.h"

namespace orvex::divida {
namespace {

using records::toJson;
using testing::expectReaderDepartures;
using testing::expectRoundTrip;
using testing::expectWordTable;
using testing::Keys;
using testing::readStored;
using testing::writeEdited;

// A 64-character lowercase hex text used wherever a binding or report digest is needed. Only its
// form matters to these tests.
constexpr std::string_view kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Extreme integers check that the writer prints numbers in full. For example, the u64 maximum is
// written as 18446744073709551615 and the i64 minimum as -9223372036854775808.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// ---- Binding dimensions and credential bindings ----

BindingDimensions fullDimensions() {
  // Every optional member has a value, the profile revision is the u64 maximum, and the provider
  // kind is not the default. This lets one record exercise each key's present form.
  BindingDimensions d;
  d.credentialProfileId = "profile-1";
  d.credentialProfileRevision = kU64Max;
  d.accountAlias = "team";
  // The 0xff byte makes this text invalid UTF-8, so the expected JSON holds account_identifier as
  // an array of byte values rather than a string.
  d.accountIdentifier = "acct-\xff";
  d.agentDefinitionId = "agent-1";
  d.agentDefinitionRevision = 4;
  d.roomId = "room-1";
  d.threadId = "thread-1";
  d.taskId = "task-1";
  d.runId = "run-1";
  d.workflowDefinitionId = "workflow-1";
  d.workflowDefinitionRevision = 2;
  d.workflowRunId = "workflow-run-1";
  d.workflowStepId = "build";
  d.delegationId = "delegation-1";
  d.parentRunId = "run-0";
  d.workspaceId = "workspace-1";
  d.executionHostId = "host-1";
  d.runtimeSessionLinkId = "link-1";
  d.zuzaSessionId = "0123456789abcdef0123456789abcdef";
  d.model = "model-x";
  d.providerKind = ProviderKind::AwsBedrock;
  d.region = "eu-west-1";
  return d;
}

// Keys appear in the field table's order, not alphabetically, so any reordering of the table
// changes this text.
constexpr std::string_view kFullDimensionsJson =
    R"({"credential_profile_id":"profile-1","credential_profile_revision":18446744073709551615,)"
    R"("account_alias":"team","account_identifier":[97,99,99,116,45,255],"agent_definition_id":"agent-1",)"
    R"("agent_definition_revision":4,"room_id":"room-1","thread_id":"thread-1","task_id":"task-1",)"
    R"("run_id":"run-1","workflow_definition_id":"workflow-1","workflow_definition_revision":2,)"
    R"("workflow_run_id":"workflow-run-1","workflow_step_id":"build","delegation_id":"delegation-1",)"
    R"("parent_run_id":"run-0","workspace_id":"workspace-1","execution_host_id":"host-1",)"
    R"("runtime_session_link_id":"link-1","zuza_session_id":"0123456789abcdef0123456789abcdef",)"
    R"("model":"model-x","provider_kind":"aws_bedrock","region":"eu-west-1"})";

// In a default-constructed record, required texts write as "" and required numbers as 0. Optional
// members write as null, and the provider kind writes as its first word, "unspecified".
constexpr std::string_view kDefaultDimensionsJson =
    R"({"credential_profile_id":"","credential_profile_revision":0,"account_alias":null,)"
    R"("account_identifier":null,"agent_definition_id":"","agent_definition_revision":0,"room_id":"",)"
    R"("thread_id":"","task_id":"","run_id":"","workflow_definition_id":null,)"
    R"("workflow_definition_revision":null,"workflow_run_id":null,"workflow_step_id":null,)"
    R"("delegation_id":null,"parent_run_id":null,"workspace_id":"","execution_host_id":"",)"
    R"("runtime_session_link_id":null,"zuza_session_id":null,"model":null,"provider_kind":"unspecified",)"
    R"("region":null})";

TEST(BindingDimensionsRecord, WritesEveryKeyInOrder) {
  EXPECT_EQ(toJson(fullDimensions()), kFullDimensionsJson);
  // Absent optionals are written as explicit nulls rather than left out, so every key is present
  // in both forms.
  EXPECT_EQ(toJson(BindingDimensions{}), kDefaultDimensionsJson);
}

TEST(BindingDimensionsRecord, ReaderDeparturesAndRoundTrip) {
  const BindingDimensions full = fullDimensions();
  // The record a reader should produce when the optional keys are missing or null: the full record
  // with each of the twelve optionals reset.
  BindingDimensions bare = full;
  bare.accountAlias.reset();
  bare.accountIdentifier.reset();
  bare.workflowDefinitionId.reset();
  bare.workflowDefinitionRevision.reset();
  bare.workflowRunId.reset();
  bare.workflowStepId.reset();
  bare.delegationId.reset();
  bare.parentRunId.reset();
  bare.runtimeSessionLinkId.reset();
  bare.zuzaSessionId.reset();
  bare.model.reset();
  bare.region.reset();
  // Exactly the members reset above. Any other key of the dimensions is expected to be required.
  const Keys optional{"account_alias",
                      "account_identifier",
                      "workflow_definition_id",
                      "workflow_definition_revision",
                      "workflow_run_id",
                      "workflow_step_id",
                      "delegation_id",
                      "parent_run_id",
                      "runtime_session_link_id",
                      "zuza_session_id",
                      "model",
                      "region"};
  expectReaderDepartures<BindingDimensions>(full,
                                            {.mayBeAbsent = optional, .mayBeNull = optional, .withDefaults = bare});
  // Both the full and the bare form must write, read and write again to the same bytes.
  for (const BindingDimensions& d : {full, bare}) expectRoundTrip(d);

  // The provider kind reads by position as well as by word.
  auto byIndex = readStored<BindingDimensions>(writeEdited(bare, {"provider_kind"}).insert(1, R"("provider_kind":2,)"));
  ASSERT_TRUE(byIndex) << errorName(byIndex.error());
  // Declaration order makes index 2 OpenaiCompatible, the same value the word form would give.
  EXPECT_EQ(byIndex->providerKind, ProviderKind::OpenaiCompatible);
}

BudgetDecision fullDecision() {
  // Mixes non-default enum values with extreme times and costs: the i64 minimum for observation
  // time and the u64 maximum for observed cost.
  BudgetDecision d;
  d.state = BudgetState::ApprovalRequired;
  d.evidenceKind = BudgetEvidence::ProviderBalance;
  d.freshness = BudgetFreshness::Stale;
  d.observedAtMs = kI64Min;
  d.validUntilMs = 1700000060000;
  d.evaluatedAtMs = 1700000000000;
  d.observedCostMicros = kU64Max;
  d.budgetLimitMicros = 5000000;
  d.currency = "EUR";
  return d;
}

CredentialBinding fullBinding() {
  // A binding with a full dimensions block and full budget decision, so both nested objects are
  // written in place inside the binding's JSON.
  CredentialBinding b;
  b.schemaVersion = kU32Max;  // the reader takes any version; the check refuses it later
  b.ledgerSequence = kU64Max;
  b.id = "binding-1";
  b.dimensions = fullDimensions();
  b.selectedPoolId = "pool-1";
  b.selectedPoolRevision = 3;
  b.selectionSource = SelectionSource::LegacyWorkspaceFallback;
  b.budgetDecision = fullDecision();
  b.decisionReasonCode = "budget.stale:v2";
  b.resolvedAtMs = kI64Max;
  return b;
}

TEST(CredentialBindingRecord, WritesEveryKeyInOrder) {
  EXPECT_EQ(toJson(fullBinding()),
            R"({"schema_version":4294967295,"ledger_sequence":18446744073709551615,"id":"binding-1",)"
            R"("dimensions":)" + std::string(kFullDimensionsJson) +
                R"(,"selected_pool_id":"pool-1","selected_pool_revision":3,)"
                R"("selection_source":"legacy_workspace_fallback",)"
                R"("budget_decision":{"state":"approval_required","evidence_kind":"provider_balance",)"
                R"("freshness":"stale","observed_at_ms":-9223372036854775808,"valid_until_ms":1700000060000,)"
                R"("evaluated_at_ms":1700000000000,"observed_cost_micros":18446744073709551615,)"
                R"("budget_limit_micros":5000000,"currency":"EUR"},)"
                R"("decision_reason_code":"budget.stale:v2","resolved_at_ms":9223372036854775807})");
  // The defaults: schema_version 1 comes from the member initialiser, and run_override and
  // allowed/usage_ledger/fresh are each enumeration's first word. The decision's optional members
  // write as null.
  EXPECT_EQ(toJson(CredentialBinding{}),
            R"({"schema_version":1,"ledger_sequence":0,"id":"","dimensions":)" +
                std::string(kDefaultDimensionsJson) +
                R"(,"selected_pool_id":null,"selected_pool_revision":null,"selection_source":"run_override",)"
                R"("budget_decision":{"state":"allowed","evidence_kind":"usage_ledger","freshness":"fresh",)"
                R"("observed_at_ms":null,"valid_until_ms":null,"evaluated_at_ms":0,"observed_cost_micros":null,)"
                R"("budget_limit_micros":null,"currency":null},"decision_reason_code":"","resolved_at_ms":0})");
}

TEST(CredentialBindingRecord, ReaderDeparturesAndRoundTrip) {
  const CredentialBinding full = fullBinding();
  // What a reader gives when the defaulted keys are missing: version 1, sequence 0 and no selected
  // pool.
  CredentialBinding applied = full;
  applied.schemaVersion = 1;
  applied.ledgerSequence = 0;
  applied.selectedPoolId.reset();
  applied.selectedPoolRevision.reset();
  // Version and sequence may be missing but not null. The two pool keys may be either.
  expectReaderDepartures<CredentialBinding>(
      full, {.mayBeAbsent = {"schema_version", "ledger_sequence", "selected_pool_id", "selected_pool_revision"},
             .mayBeNull = {"selected_pool_id", "selected_pool_revision"},
             .withDefaults = applied});

  const BudgetDecision decision = fullDecision();
  // The budget decision with all five optional members reset. These are the only keys of a
  // decision that may be missing or null.
  BudgetDecision unavailable = decision;
  unavailable.observedAtMs.reset();
  unavailable.validUntilMs.reset();
  unavailable.observedCostMicros.reset();
  unavailable.budgetLimitMicros.reset();
  unavailable.currency.reset();
  const Keys optional{"observed_at_ms", "valid_until_ms", "observed_cost_micros", "budget_limit_micros", "currency"};
  expectReaderDepartures<BudgetDecision>(
      decision, {.mayBeAbsent = optional, .mayBeNull = optional, .withDefaults = unavailable});

  CredentialBinding sparse = applied;
  sparse.budgetDecision = unavailable;
  // The default-constructed binding is included so that the empty texts and zero values also
  // survive a round trip.
  for (const CredentialBinding& b : {full, sparse, CredentialBinding{}}) expectRoundTrip(b);
}

TEST(ReplayEntryRecords, EveryKeyIsRequired) {
  // The first key text holds a 0xff byte, so the replay entry must carry invalid UTF-8 through the
  // byte-array form.
  const CredentialBindingReport binding{"bind-\xff", "binding-1", std::string(kDigest)};
  const UsageReport usage{"usage-key", "usage-1", std::string(kDigest)};
  // The empty lists make every key of a replay entry required. With nothing to default, the
  // expected record is the entry itself.
  expectReaderDepartures<CredentialBindingReport>(binding,
                                                  {.mayBeAbsent = {}, .mayBeNull = {}, .withDefaults = binding});
  expectReaderDepartures<UsageReport>(usage, {.mayBeAbsent = {}, .mayBeNull = {}, .withDefaults = usage});
  expectRoundTrip(binding);
  expectRoundTrip(usage);
}

// ---- Usage facts and records ----

UsageAmounts fullAmounts() {
  // Every count and all three costs are present, the context size is the u64 maximum, and the
  // estimated cost's catalog version carries a 0xff byte to force the byte-array form.
  UsageAmounts a;
  a.inputTokens = 1;
  a.outputTokens = 2;
  a.cacheReadTokens = 3;
  a.cacheWriteTokens = 4;
  a.contextUsedTokens = 5;
  a.contextSizeTokens = kU64Max;
  a.providerCost = Money{1500, "USD"};
  a.estimatedCost = EstimatedCost{12, "EUR", "catalog-2024\xff"};
  a.reconciledCost = Money{kU64Max, "USD"};
  return a;
}

UsageSource fullSource() {
  // Aggregate order: source id, source epoch, event id, offset, update mode. The event id ends in
  // 0xfe, which is not valid UTF-8 either.
  return {"source-1", "epoch-1", "event-\xfe", kU64Max, UsageUpdateMode::Cumulative};
}

// Each cost writes as a nested object. The estimated cost has a third key,
// pricing_catalog_version, shown here as bytes.
constexpr std::string_view kFullAmountsJson =
    R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":4,)"
    R"("context_used_tokens":5,"context_size_tokens":18446744073709551615,)"
    R"("provider_cost":{"amount_micros":1500,"currency":"USD"},)"
    R"("estimated_cost":{"amount_micros":12,"currency":"EUR",)"
    R"("pricing_catalog_version":[99,97,116,97,108,111,103,45,50,48,50,52,255]},)"
    R"("reconciled_cost":{"amount_micros":18446744073709551615,"currency":"USD"}})";

// All nine amounts are optional, so an empty UsageAmounts writes nine nulls.
constexpr std::string_view kNoAmountsJson =
    R"({"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,)"
    R"("context_used_tokens":null,"context_size_tokens":null,"provider_cost":null,"estimated_cost":null,)"
    R"("reconciled_cost":null})";

constexpr std::string_view kFullSourceJson =
    R"({"source_id":"source-1","source_epoch":"epoch-1","event_id":[101,118,101,110,116,45,254],)"
    R"("offset":18446744073709551615,"update_mode":"cumulative"})";

// Only source_id is written as a required text. The other members write as null, and the update
// mode writes as its first word.
constexpr std::string_view kDefaultSourceJson =
    R"({"source_id":"","source_epoch":null,"event_id":null,"offset":null,"update_mode":"incremental"})";

UsageFact fullFact() {
  UsageFact f;
  // With schema version 2, the round trip keeps a number that differs from the default, so a lost
  // key would show.
  f.schemaVersion = 2;  // the reader takes any version; the check refuses it later
  f.credentialBindingId = "binding-1";
  f.runId = "run-1";
  f.source = fullSource();
  f.measurementKind = MeasurementKind::ReconciledBilling;
  f.observedAtMs = kI64Min;
  f.observation = fullAmounts();
  return f;
}

UsageRecord fullUsageRecord() {
  UsageRecord r;
  r.schemaVersion = 3;
  r.id = "usage-1";
  r.ledgerSequence = kU64Max;
  r.credentialBindingId = "binding-1";
  r.source = fullSource();
  // A different measurement kind from the fact's, so the two record types do not share one
  // expected word by chance.
  r.measurementKind = MeasurementKind::TranscriptReported;
  r.observedAtMs = kI64Min;
  r.recordedAtMs = kI64Max;
  r.dimensions = fullDimensions();
  r.observed = fullAmounts();
  r.delta.inputTokens = 0;  // measured as nothing, unlike the absent counts
  // Present in delta even though every other delta cost is absent. The writer must handle a partly
  // filled amounts block.
  r.delta.estimatedCost = EstimatedCost{12, "EUR", "catalog-2024\xff"};
  return r;
}

TEST(UsageRecords, WriteEveryKeyInOrder) {
  EXPECT_EQ(toJson(fullAmounts()), kFullAmountsJson);
  EXPECT_EQ(toJson(UsageAmounts{}), kNoAmountsJson);
  EXPECT_EQ(toJson(fullSource()), kFullSourceJson);

  // A fact nests its source and its observation, so the expected text is spliced from the
  // constants above.
  EXPECT_EQ(toJson(fullFact()),
            R"({"schema_version":2,"credential_binding_id":"binding-1","run_id":"run-1","source":)" +
                std::string(kFullSourceJson) +
                R"(,"measurement_kind":"reconciled_billing","observed_at_ms":-9223372036854775808,)"
                R"("observation":)" + std::string(kFullAmountsJson) + "}");
  // The default fact writes schema_version 1 and provider_reported, the first MeasurementKind
  // word.
  EXPECT_EQ(toJson(UsageFact{}),
            R"({"schema_version":1,"credential_binding_id":"","run_id":"","source":)" +
                std::string(kDefaultSourceJson) +
                R"(,"measurement_kind":"provider_reported","observed_at_ms":0,"observation":)" +
                std::string(kNoAmountsJson) + "}");

  // The record repeats the nested blocks: source, dimensions, observed amounts and a delta whose
  // only present values are a zero input count and the estimated cost.
  EXPECT_EQ(toJson(fullUsageRecord()),
            R"({"schema_version":3,"id":"usage-1","ledger_sequence":18446744073709551615,)"
            R"("credential_binding_id":"binding-1","source":)" + std::string(kFullSourceJson) +
                R"(,"measurement_kind":"transcript_reported","observed_at_ms":-9223372036854775808,)"
                R"("recorded_at_ms":9223372036854775807,"dimensions":)" + std::string(kFullDimensionsJson) +
                R"(,"observed":)" + std::string(kFullAmountsJson) +
                R"(,"delta":{"input_tokens":0,"output_tokens":null,"cache_read_tokens":null,)"
                R"("cache_write_tokens":null,"context_used_tokens":null,"context_size_tokens":null,)"
                R"("provider_cost":null,"estimated_cost":{"amount_micros":12,"currency":"EUR",)"
                R"("pricing_catalog_version":[99,97,116,97,108,111,103,45,50,48,50,52,255]},)"
                R"("reconciled_cost":null}})");
  // In a default record, observed and delta both write as the all-null amounts block.
  EXPECT_EQ(toJson(UsageRecord{}),
            R"({"schema_version":1,"id":"","ledger_sequence":0,"credential_binding_id":"","source":)" +
                std::string(kDefaultSourceJson) +
                R"(,"measurement_kind":"provider_reported","observed_at_ms":0,"recorded_at_ms":0,"dimensions":)" +
                std::string(kDefaultDimensionsJson) + R"(,"observed":)" + std::string(kNoAmountsJson) +
                R"(,"delta":)" + std::string(kNoAmountsJson) + "}");
}

TEST(UsageRecords, ReaderDepartures) {
  // Only schema_version may be missing from a usage record. A missing key reads as
  // kUsageSchemaVersion, not as the stored 3.
  UsageRecord record = fullUsageRecord();
  UsageRecord versionOne = record;
  versionOne.schemaVersion = kUsageSchemaVersion;
  expectReaderDepartures<UsageRecord>(record,
                                      {.mayBeAbsent = {"schema_version"}, .mayBeNull = {}, .withDefaults = versionOne});

  UsageFact fact = fullFact();
  // Same rule for a fact: schema_version is the only key that may be missing, and it reads as
  // kUsageSchemaVersion.
  UsageFact factVersionOne = fact;
  factVersionOne.schemaVersion = kUsageSchemaVersion;
  expectReaderDepartures<UsageFact>(
      fact, {.mayBeAbsent = {"schema_version"}, .mayBeNull = {}, .withDefaults = factVersionOne});

  UsageSource source = fullSource();
  // Epoch, event id and offset may each be missing or null. The source id and update mode must be
  // present.
  UsageSource bareSource = source;
  bareSource.sourceEpoch.reset();
  bareSource.eventId.reset();
  bareSource.offset.reset();
  const Keys sourceOptional{"source_epoch", "event_id", "offset"};
  expectReaderDepartures<UsageSource>(
      source, {.mayBeAbsent = sourceOptional, .mayBeNull = sourceOptional, .withDefaults = bareSource});

  // Every amount is optional, so a reader given none of them yields an empty UsageAmounts.
  const Keys amounts{"input_tokens",        "output_tokens",       "cache_read_tokens",
                     "cache_write_tokens",  "context_used_tokens", "context_size_tokens",
                     "provider_cost",       "estimated_cost",      "reconciled_cost"};
  expectReaderDepartures<UsageAmounts>(fullAmounts(),
                                       {.mayBeAbsent = amounts, .mayBeNull = amounts, .withDefaults = UsageAmounts{}});

  // A cost, once present, has every key.
  const Money money{7, "USD"};
  const EstimatedCost estimate{7, "USD", "v1"};
  // Once a cost object is present, its amount and currency are both required. An estimate adds its
  // catalog version as a required key.
  expectReaderDepartures<Money>(money, {.mayBeAbsent = {}, .mayBeNull = {}, .withDefaults = money});
  expectReaderDepartures<EstimatedCost>(estimate, {.mayBeAbsent = {}, .mayBeNull = {}, .withDefaults = estimate});
}

TEST(UsageRecords, RoundTripByteForByte) {
  UsageRecord incremental = fullUsageRecord();
  // An incremental source with no epoch or event id but offset 0. This checks that a present zero
  // is kept apart from an absent offset.
  incremental.source = {"source-2", std::nullopt, std::nullopt, 0, UsageUpdateMode::Incremental};
  incremental.observed = UsageAmounts{};
  incremental.delta = UsageAmounts{};
  // The three records cover a full record, a sparse one and the defaults, and each must come back
  // byte for byte.
  for (const UsageRecord& r : {fullUsageRecord(), incremental, UsageRecord{}}) expectRoundTrip(r);
  for (const UsageFact& f : {fullFact(), UsageFact{}}) expectRoundTrip(f);
}

// ---- Execution diagnostics ----

DiagnosticCorrelation remoteCorrelation() {
  // Aggregate order: run id, generation, session, process, coordinator, execution source, epoch,
  // digest. These ids are not canonical UUIDs. Reading and writing accept them, while
  // validateDiagnosticCorrelation is a separate check.
  return {"run-1", kU64Max, "session-1", "process-1", "installation-1", "source-1", "epoch-1", std::string(kDigest)};
}

ExecutionDiagnostic remoteDiagnostic() {
  // The cursor and count are at their maxima, the times span the whole i64 range, and the
  // correlation has every execution member set.
  ExecutionDiagnostic d;
  d.schemaVersion = 2;  // the reader takes any version; the load check refuses it later
  d.cursor = kU64Max;
  d.sourceId = "source-1";
  d.firstSourceSequence = 5;
  d.lastSourceSequence = 7;
  d.kind = DiagnosticKind::Continuity;
  d.severity = DiagnosticSeverity::Warning;
  d.source = DiagnosticSource::RemoteRuntime;
  d.reason = DiagnosticReason::ObservationGap;
  d.summary = "A runtime observation gap requires reconciliation.";
  d.correlation = remoteCorrelation();
  // One field of each of the six tags, written as one-key objects in vector order. The count is
  // the u32 maximum.
  d.diagnosticFields = {{DiagnosticOperation::RemoteObserve},
                        {DiagnosticProcessState::Lost},
                        {DiagnosticDecision::Denied},
                        {FenceMismatchField::RequestBindingDigest},
                        {std::uint32_t{kU32Max}},
                        {true}};
  d.firstObservedAtMs = kI64Min;
  d.lastObservedAtMs = kI64Max;
  d.occurrenceCount = kU32Max;
  return d;
}

// What a local runtime records: a coordinator, no execution source.
ExecutionDiagnostic localDiagnostic() {
  // The schema version is left at its default of 1, and first and last sequence are both 1, as for
  // a single observation.
  ExecutionDiagnostic d;
  d.cursor = 1;
  d.sourceId = "installation-1";
  d.firstSourceSequence = 1;
  d.lastSourceSequence = 1;
  d.kind = DiagnosticKind::RuntimeLifecycle;
  d.severity = DiagnosticSeverity::Info;
  d.source = DiagnosticSource::LocalRuntime;
  d.reason = DiagnosticReason::ProcessStarted;
  d.summary = "Runtime process started.";
  // A coordinator is present but all three execution members are absent. The process id carries a
  // 0xff byte, so it writes as a byte array.
  d.correlation = {"run-1", 1, "session-1", "process-\xff", "installation-1", std::nullopt, std::nullopt,
                   std::nullopt};
  d.firstObservedAtMs = 1700000000000;
  d.lastObservedAtMs = 1700000000000;
  d.occurrenceCount = 1;
  return d;
}

TEST(ExecutionDiagnosticRecord, WritesEveryKeyInOrder) {
  EXPECT_EQ(toJson(remoteDiagnostic()),
            R"({"schema_version":2,"cursor":18446744073709551615,"source_id":"source-1",)"
            R"("first_source_sequence":5,"last_source_sequence":7,"kind":"continuity","severity":"warning",)"
            R"("source":"remote_runtime","reason":"observation_gap",)"
            R"("summary":"A runtime observation gap requires reconciliation.",)"
            R"("correlation":{"run_id":"run-1","run_generation":18446744073709551615,)"
            R"("runtime_session_id":"session-1","process_instance_id":"process-1",)"
            R"("coordinator_id":"installation-1","execution_source_id":"source-1","execution_epoch":"epoch-1",)"
            R"("execution_binding_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
            R"("fields":[{"operation":"remote_observe"},{"state":"lost"},{"decision":"denied"},)"
            R"({"fence_mismatch":"request_binding_digest"},{"count":4294967295},{"retryable":true}],)"
            R"("first_observed_at_ms":-9223372036854775808,"last_observed_at_ms":9223372036854775807,)"
            R"("occurrence_count":4294967295})");
  // The fields vector is empty and writes as [], and the three absent execution members write as
  // null.
  EXPECT_EQ(toJson(localDiagnostic()),
            R"({"schema_version":1,"cursor":1,"source_id":"installation-1","first_source_sequence":1,)"
            R"("last_source_sequence":1,"kind":"runtime_lifecycle","severity":"info","source":"local_runtime",)"
            R"("reason":"process_started","summary":"Runtime process started.",)"
            R"("correlation":{"run_id":"run-1","run_generation":1,"runtime_session_id":"session-1",)"
            R"("process_instance_id":[112,114,111,99,101,115,115,45,255],"coordinator_id":"installation-1",)"
            R"("execution_source_id":null,"execution_epoch":null,"execution_binding_digest":null},)"
            R"("fields":[],"first_observed_at_ms":1700000000000,"last_observed_at_ms":1700000000000,)"
            R"("occurrence_count":1})");
  // In the default diagnostic, each enumeration writes as its first word, so source is
  // "coordinator". The required ids are empty texts and the generation is 0.
  EXPECT_EQ(toJson(ExecutionDiagnostic{}),
            R"({"schema_version":1,"cursor":0,"source_id":"","first_source_sequence":0,"last_source_sequence":0,)"
            R"("kind":"runtime_lifecycle","severity":"info","source":"coordinator","reason":"process_started",)"
            R"("summary":"","correlation":{"run_id":"","run_generation":0,"runtime_session_id":"",)"
            R"("process_instance_id":"","coordinator_id":null,"execution_source_id":null,"execution_epoch":null,)"
            R"("execution_binding_digest":null},"fields":[],"first_observed_at_ms":0,"last_observed_at_ms":0,)"
            R"("occurrence_count":0})");
}

TEST(ExecutionDiagnosticRecord, ReaderDeparturesAndRoundTrip) {
  const ExecutionDiagnostic full = remoteDiagnostic();
  ExecutionDiagnostic versionOne = full;
  // Only schema_version may be missing from a diagnostic. It then reads as
  // kExecutionDiagnosticSchemaVersion rather than the stored 2.
  versionOne.schemaVersion = kExecutionDiagnosticSchemaVersion;
  expectReaderDepartures<ExecutionDiagnostic>(
      full, {.mayBeAbsent = {"schema_version"}, .mayBeNull = {}, .withDefaults = versionOne});

  // Coordinator and the three execution members are the optional part of a correlation. Without
  // them, the record keeps only run, generation, session and process.
  const Keys optional{"coordinator_id", "execution_source_id", "execution_epoch", "execution_binding_digest"};
  expectReaderDepartures<DiagnosticCorrelation>(
      remoteCorrelation(),
      {.mayBeAbsent = optional,
       .mayBeNull = optional,
       .withDefaults = {"run-1", kU64Max, "session-1", "process-1", std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt}});

  // The round trip covers the remote form, the local form and the defaults.
  for (const ExecutionDiagnostic& d : {full, localDiagnostic(), ExecutionDiagnostic{}}) expectRoundTrip(d);
}

// A detail is an object with exactly one key, the tag, holding the tag's value.
TEST(DiagnosticFieldForm, ReadsOneKnownTag) {
  struct Case {
    std::string_view json;
    std::optional<DiagnosticField> field;
    // Matters only for failing cases. A case with an expected field never reads it.
    Error error = Error::Unexpected;
  };
  // A tag takes its value as a word, as a number (8 is the ninth operation, OrchestrationCall), or
  // as a quoted number ("5" is Denied). The count "4_2" reads as 42, and 4294967296, one past the
  // u32 maximum, overflows. An empty object, a second key, a repeated key or a non-object is an
  // unexpected token. An unclosed object ends the input.
  const Case cases[] = {
      {R"({"operation":"remote_observe"})", DiagnosticField{DiagnosticOperation::RemoteObserve}},
      {R"({"operation":8})", DiagnosticField{DiagnosticOperation::OrchestrationCall}},
      {R"({"state":"lost"})", DiagnosticField{DiagnosticProcessState::Lost}},
      {R"({"decision":"5"})", DiagnosticField{DiagnosticDecision::Denied}},
      {R"({"fence_mismatch":10})", DiagnosticField{FenceMismatchField::RequestBindingDigest}},
      {R"({"count":"4_2"})", DiagnosticField{std::uint32_t{42}}},
      {R"({"retryable":false})", DiagnosticField{false}},
      {R"( { "count" : 0 } )", DiagnosticField{std::uint32_t{0}}},
      {R"({"count":4294967296})", std::nullopt, Error::Overflow},
      {R"({"state":"gone"})", std::nullopt, Error::InvalidEnumTag},
      {R"({"retryable":1})", std::nullopt, Error::UnexpectedToken},
      {R"({"retryable":null})", std::nullopt, Error::UnexpectedToken},
      {R"({"colour":"red"})", std::nullopt, Error::UnknownField},
      {R"({})", std::nullopt, Error::UnexpectedToken},
      {R"({"count":1,"retryable":true})", std::nullopt, Error::UnexpectedToken},
      {R"({"count":1,"count":2})", std::nullopt, Error::UnexpectedToken},
      {R"(null)", std::nullopt, Error::UnexpectedToken},
      {R"(["count",1])", std::nullopt, Error::UnexpectedToken},
      {R"("count")", std::nullopt, Error::UnexpectedToken},
      {R"({"count":1)", std::nullopt, Error::UnexpectedEndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The tokenizer reads with the same value limit used when the state document is loaded.
    json::Tokenizer tokens(c.json, kLoadValueLimit);
    DiagnosticField field;
    auto read = readValueInto(tokens, field);
    if (c.field) {
      ASSERT_TRUE(read) << errorName(read.error());
      // finish() must succeed, which shows the field reader consumed the whole object and left
      // nothing behind.
      EXPECT_TRUE(tokens.finish());
      EXPECT_EQ(field, *c.field);
    } else {
      ASSERT_FALSE(read);
      // Errors are compared by name, so a mismatch prints readable names instead of numbers.
      EXPECT_EQ(errorName(read.error()), errorName(c.error));
    }
  }
}

TEST(ExecutionDiagnosticsPageRecord, ReadsWithDefaultsAndRoundTrips) {
  // A page without schema_version is of version 1, like a new store.
  auto empty = readStored<ExecutionDiagnosticsPage>("{}");
  ASSERT_TRUE(empty) << errorName(empty.error());
  EXPECT_EQ(*empty, ExecutionDiagnosticsPage{});
  EXPECT_EQ(empty->schemaVersion, 1U);

  ExecutionDiagnosticsPage page;
  // Version 0 differs from the default, so the departure check can tell a missing schema_version
  // from a stored one.
  page.schemaVersion = 0;
  page.nextCursor = kU64Max;
  page.droppedCount = 3;
  page.coalescedCount = kU64Max;
  page.records = {localDiagnostic(), remoteDiagnostic()};
  const Keys all{"schema_version", "next_cursor", "dropped_count", "coalesced_count", "records"};
  // Every page key may be missing but none may be null. With all of them missing, the reader
  // yields an empty page.
  expectReaderDepartures<ExecutionDiagnosticsPage>(
      page, {.mayBeAbsent = all, .mayBeNull = {}, .withDefaults = ExecutionDiagnosticsPage{}});
  expectRoundTrip(page);
}

TEST(UsageEnumerations, WordsFollowDeclarationOrder) {
  using M = MeasurementKind;
  // Each table lists the words in declaration order, so index i reads as the i-th value. This is
  // why numbers such as provider_kind 2 read correctly.
  expectWordTable<M>("MeasurementKind", {{M::ProviderReported, "provider_reported"},
                                         {M::AcpReported, "acp_reported"},
                                         {M::TranscriptReported, "transcript_reported"},
                                         {M::ReconciledBilling, "reconciled_billing"},
                                         {M::UsageUnknown, "usage_unknown"}});
  expectWordTable<UsageUpdateMode>("UsageUpdateMode", {{UsageUpdateMode::Incremental, "incremental"},
                                                       {UsageUpdateMode::Cumulative, "cumulative"}});
  using S = SelectionSource;
  // RunOverride comes first, which is why a default binding writes selection_source as
  // run_override.
  expectWordTable<S>("SelectionSource", {{S::RunOverride, "run_override"},
                                         {S::ThreadOverride, "thread_override"},
                                         {S::RoomDefault, "room_default"},
                                         {S::AgentDefault, "agent_default"},
                                         {S::LegacyWorkspaceFallback, "legacy_workspace_fallback"},
                                         {S::SystemDefault, "system_default"}});
  expectWordTable<BudgetState>("BudgetState", {{BudgetState::Allowed, "allowed"},
                                               {BudgetState::Warning, "warning"},
                                               {BudgetState::ApprovalRequired, "approval_required"},
                                               {BudgetState::Denied, "denied"},
                                               {BudgetState::Unavailable, "unavailable"}});
  using E = BudgetEvidence;
  expectWordTable<E>("BudgetEvidence", {{E::UsageLedger, "usage_ledger"},
                                        {E::EstimatedCost, "estimated_cost"},
                                        {E::ProviderBalance, "provider_balance"},
                                        {E::ReconciledBilling, "reconciled_billing"},
                                        {E::Unavailable, "unavailable"}});
  expectWordTable<BudgetFreshness>("BudgetFreshness", {{BudgetFreshness::Fresh, "fresh"},
                                                       {BudgetFreshness::Stale, "stale"},
                                                       {BudgetFreshness::Unavailable, "unavailable"}});
}

TEST(DiagnosticEnumerations, WordsFollowDeclarationOrder) {
  using K = DiagnosticKind;
  // RuntimeLifecycle comes first, matching the "runtime_lifecycle" written by a default
  // diagnostic.
  expectWordTable<K>("DiagnosticKind", {{K::RuntimeLifecycle, "runtime_lifecycle"},
                                        {K::RuntimeFailure, "runtime_failure"},
                                        {K::Continuity, "continuity"},
                                        {K::ManifestDecision, "manifest_decision"},
                                        {K::PoolDecision, "pool_decision"},
                                        {K::PermissionDecision, "permission_decision"},
                                        {K::Retention, "retention"}});
  using V = DiagnosticSeverity;
  expectWordTable<V>("DiagnosticSeverity", {{V::Info, "info"}, {V::Warning, "warning"}, {V::Error, "error"}});
  using S = DiagnosticSource;
  // Coordinator comes first, so a default diagnostic writes source as "coordinator".
  expectWordTable<S>("DiagnosticSource", {{S::Coordinator, "coordinator"},
                                          {S::LocalRuntime, "local_runtime"},
                                          {S::RemoteRuntime, "remote_runtime"}});
  using R = DiagnosticReason;
  expectWordTable<R>("DiagnosticReason", {{R::ProcessStarted, "process_started"},
                                          {R::ProcessClosed, "process_closed"},
                                          {R::ProcessLost, "process_lost"},
                                          {R::StartupFailed, "startup_failed"},
                                          {R::RuntimeUnavailable, "runtime_unavailable"},
                                          {R::ObservationGap, "observation_gap"},
                                          {R::ObservationReplayed, "observation_replayed"},
                                          {R::ObservationRejected, "observation_rejected"},
                                          {R::FenceRejected, "fence_rejected"},
                                          {R::ManifestAccepted, "manifest_accepted"},
                                          {R::ManifestRejected, "manifest_rejected"},
                                          {R::PoolReused, "pool_reused"},
                                          {R::PoolCreated, "pool_created"},
                                          {R::PoolRejected, "pool_rejected"},
                                          {R::PermissionApproved, "permission_approved"},
                                          {R::PermissionDenied, "permission_denied"},
                                          {R::JournalRetained, "journal_retained"}});
  using O = DiagnosticOperation;
  // OrchestrationCall is the ninth word, at index 8, which is what lets {"operation":8} read as it
  // does above.
  expectWordTable<O>("DiagnosticOperation", {{O::AcpStart, "acp_start"},
                                             {O::AcpClose, "acp_close"},
                                             {O::RemoteBind, "remote_bind"},
                                             {O::RemoteAttach, "remote_attach"},
                                             {O::RemoteObserve, "remote_observe"},
                                             {O::RemoteLost, "remote_lost"},
                                             {O::RemoteClose, "remote_close"},
                                             {O::PermissionResolve, "permission_resolve"},
                                             {O::OrchestrationCall, "orchestration_call"}});
  using P = DiagnosticProcessState;
  expectWordTable<P>("DiagnosticProcessState", {{P::Starting, "starting"},
                                                {P::Active, "active"},
                                                {P::Waiting, "waiting"},
                                                {P::Closing, "closing"},
                                                {P::Closed, "closed"},
                                                {P::Lost, "lost"},
                                                {P::Rejected, "rejected"}});
  using D = DiagnosticDecision;
  // Denied sits at index 5, so the quoted "5" reads as Denied.
  expectWordTable<D>("DiagnosticDecision", {{D::Accepted, "accepted"},
                                            {D::Rejected, "rejected"},
                                            {D::Reused, "reused"},
                                            {D::Created, "created"},
                                            {D::Approved, "approved"},
                                            {D::Denied, "denied"}});
  using F = FenceMismatchField;
  // RequestBindingDigest is the eleventh word, at index 10, so {"fence_mismatch":10} reads as it.
  expectWordTable<F>("FenceMismatchField", {{F::RunId, "run_id"},
                                            {F::RunGeneration, "run_generation"},
                                            {F::RuntimeSessionId, "runtime_session_id"},
                                            {F::ProcessInstanceId, "process_instance_id"},
                                            {F::SourceId, "source_id"},
                                            {F::StreamEpoch, "stream_epoch"},
                                            {F::CoordinatorId, "coordinator_id"},
                                            {F::ExecutionSourceId, "execution_source_id"},
                                            {F::ExecutionEpoch, "execution_epoch"},
                                            {F::ExecutionBindingDigest, "execution_binding_digest"},
                                            {F::RequestBindingDigest, "request_binding_digest"}});
}

}  // namespace
}  // namespace orvex::divida
