// The stored JSON forms of approvals (with the proposed workflow invocation
// and the runtime delivery they may carry) and of artifacts: exact key
// order, nulls for absent values, round trips and the reader's departures.
#include "divida/records/runs/approval_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/record_writer.h"
#include "divida/records/runs/artifact_records.h"
#include "divida/records/testing/record_forms.h"

namespace orvex::divida {
namespace {
namespace approval_records_test {

using records::toJson;
using testing::Member;
using testing::objectText;
using testing::outcome;
using testing::readStored;

// A 64-character lowercase hex text used wherever a digest-shaped value is wanted.
constexpr std::string_view kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Extremes of the signed time fields and of the unsigned counters, for round trips that must not
// clip.
constexpr std::int64_t kMinTime = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The writers check nothing, so short ids keep the golden texts readable.
Approval runtimeBoundApproval() {
  // Sets every optional field except workflowProposal, so the golden text shows exactly one null.
  Approval a;
  a.id = "approval-1";
  a.runId = "run-1";
  a.actionKind = ApprovalActionKind::ProcessExecution;
  a.normalizedTarget = "/usr/bin/make test";
  a.payloadDigest = "sha256:payload";
  a.nonce = "nonce-1";
  a.runGeneration = 2;
  a.policyDigest = "policy";
  a.decision = ApprovalDecision::Approved;
  a.actor = "reviewer";
  a.scope = ApprovalScope::Run;
  a.requestedAtMs = 1700000000000;
  a.resolvedAtMs = 1700000000100;
  a.expiresAtMs = 1700000060000;
  a.consumedAtMs = 1700000000200;
  // Positional initialisation follows the struct's field order: link id, process instance, binding
  // digest, state, updated time.
  a.runtimeDelivery = RuntimeDelivery{"session-1", "process-1", std::string(kDigest),
                                      RuntimeDeliveryState::Delivered, 1700000000200};
  return a;
}

// A pending proposal: actor, resolved and consumed times and runtime delivery stay absent and are
// written as null, while the nested invocation is written in full.
Approval workflowProposalApproval() {
  Approval a;
  a.id = "approval-2";
  a.runId = "run-1";
  a.actionKind = ApprovalActionKind::WorkflowInvocation;
  a.normalizedTarget = "workflow:attachment-1@3";
  a.payloadDigest = std::string(kDigest);
  a.nonce = std::string(kDigest);
  a.runGeneration = 1;
  a.policyDigest = std::string(kDigest);
  a.scope = ApprovalScope::Action;
  a.requestedAtMs = 1700000000000;
  a.expiresAtMs = 1700000900000;
  a.workflowProposal = WorkflowInvocation{"workflow-run-1", "attachment-1", 3, std::string(kDigest), "propose-key"};
  return a;
}

// The golden texts fix the key order to that of the field tables and the enum words to the
// EnumNames tables; for example, ProcessExecution is written as "process_execution".
TEST(ApprovalRecord, WritesEveryKeyInOrder) {
  EXPECT_EQ(toJson(runtimeBoundApproval()),
            R"({"id":"approval-1","run_id":"run-1","action_kind":"process_execution",)"
            R"("normalized_target":"/usr/bin/make test","payload_digest":"sha256:payload","nonce":"nonce-1",)"
            R"("run_generation":2,"policy_digest":"policy","decision":"approved","actor":"reviewer",)"
            R"("scope":"run","requested_at_ms":1700000000000,"resolved_at_ms":1700000000100,)"
            R"("expires_at_ms":1700000060000,"consumed_at_ms":1700000000200,"workflow_proposal":null,)"
            R"("runtime_delivery":{"runtime_session_link_id":"session-1","process_instance_id":"process-1",)"
            R"("request_payload_binding_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("state":"delivered","updated_at_ms":1700000000200}})");

  EXPECT_EQ(toJson(workflowProposalApproval()),
            R"({"id":"approval-2","run_id":"run-1","action_kind":"workflow_invocation",)"
            R"("normalized_target":"workflow:attachment-1@3",)"
            R"("payload_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("nonce":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","run_generation":1,)"
            R"("policy_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("decision":"pending","actor":null,"scope":"action","requested_at_ms":1700000000000,)"
            R"("resolved_at_ms":null,"expires_at_ms":1700000900000,"consumed_at_ms":null,)"
            R"("workflow_proposal":{"workflow_run_id":"workflow-run-1","attachment_id":"attachment-1",)"
            R"("attachment_revision":3,)"
            R"("input_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("idempotency_key":"propose-key"},"runtime_delivery":null})");
}

// The seven required keys alone read into an approval whose ten optional
// fields are absent; written back, all seventeen keys are there.
TEST(ApprovalRecord, RequiredKeysAloneReadWithEveryOptionalAbsent) {
  // Every required key carries its default value or a short text, so the read record must equal a
  // default Approval with only the four strings set.
  const std::string text =
      R"({"id":"a","run_id":"r","action_kind":"file_mutation","normalized_target":"t",)"
      R"("payload_digest":"p","decision":"pending","requested_at_ms":0})";
  auto read = readStored<Approval>(text);
  ASSERT_TRUE(read) << outcome(read);
  Approval expected;
  expected.id = "a";
  expected.runId = "r";
  expected.normalizedTarget = "t";
  expected.payloadDigest = "p";
  // Compared with the defaulted operator==, which also covers every optional field being absent.
  EXPECT_TRUE(*read == expected);
  // Written back, each of the ten absent optionals appears as null in its place.
  EXPECT_EQ(toJson(*read),
            R"({"id":"a","run_id":"r","action_kind":"file_mutation","normalized_target":"t",)"
            R"("payload_digest":"p","nonce":null,"run_generation":null,"policy_digest":null,)"
            R"("decision":"pending","actor":null,"scope":null,"requested_at_ms":0,"resolved_at_ms":null,)"
            R"("expires_at_ms":null,"consumed_at_ms":null,"workflow_proposal":null,"runtime_delivery":null})");
}

// Approval{} checks the all-defaults form, with empty texts and every optional absent.
TEST(ApprovalRecord, WriterAndReaderAreInverses) {
  testing::expectRoundTrip(runtimeBoundApproval());
  testing::expectRoundTrip(workflowProposalApproval());
  testing::expectRoundTrip(Approval{});

  // Texts that are not UTF-8 travel as byte arrays; extremes and present
  // empty texts survive.
  Approval odd = workflowProposalApproval();
  // The length 5 keeps the trailing NUL; with 0xff the text is not UTF-8.
  odd.normalizedTarget = std::string("bin\xff\x00", 5);
  // A present empty actor must come back as "", not as absent.
  odd.actor = "";
  odd.runGeneration = kMaxU64;
  odd.requestedAtMs = kMinTime;
  odd.consumedAtMs = kMaxTime;
  // A lone 0xc3 starts a UTF-8 sequence that never ends, so this text is not UTF-8 either.
  odd.workflowProposal->idempotencyKey = std::string("\xc3", 1);
  odd.workflowProposal->attachmentRevision = kMaxU64;
  // Empty required texts, a lone continuation byte and the smallest time, all inside the nested
  // record.
  odd.runtimeDelivery = RuntimeDelivery{"", std::string("\x80"), "", RuntimeDeliveryState::Expired, kMinTime};
  testing::expectRoundTrip(odd);
  // The target comes out as its bytes: "bin" followed by 255 and 0.
  EXPECT_NE(toJson(odd).find(R"("normalized_target":[98,105,110,255,0])"), std::string::npos);
}

// The seven required keys of an approval, for reader tables.
const std::vector<Member> kApprovalBase = {
    {"id", R"("a")"},          {"run_id", R"("r")"},        {"action_kind", "0"},
    {"normalized_target", R"("t")"}, {"payload_digest", R"("p")"}, {"decision", "0"},
    {"requested_at_ms", "0"},
};

// The reader's departures from "every key required": which keys may be
// absent or null, and what each enumeration accepts.
TEST(ApprovalRecord, ReaderTable) {
  // Each case overrides members of kApprovalBase and names the expected outcome. An empty override
  // text leaves the key out.
  const testing::OverrideCase cases[] = {
      // Required keys: absent is MissingField, null is UnexpectedToken.
      {{{"id", ""}}, "MissingField"},
      {{{"run_id", ""}}, "MissingField"},
      {{{"action_kind", ""}}, "MissingField"},
      {{{"normalized_target", ""}}, "MissingField"},
      {{{"payload_digest", ""}}, "MissingField"},
      {{{"decision", ""}}, "MissingField"},
      {{{"requested_at_ms", ""}}, "MissingField"},
      {{{"action_kind", "null"}}, "UnexpectedToken"},
      {{{"requested_at_ms", "null"}}, "UnexpectedToken"},
      {{{"decision", "null"}}, "UnexpectedToken"},
      // Optional keys take null.
      {{{"nonce", "null"}, {"run_generation", "null"}, {"policy_digest", "null"}, {"actor", "null"},
        {"scope", "null"}, {"resolved_at_ms", "null"}, {"expires_at_ms", "null"}, {"consumed_at_ms", "null"},
        {"workflow_proposal", "null"}, {"runtime_delivery", "null"}},
       "ok"},
      {{{"run_generation", "-1"}}, "Overflow"},
      {{{"requested_at_ms", "-9223372036854775809"}}, "Overflow"},
      // Enumerations: word or index, within the table.
      {{{"action_kind", R"("workflow_invocation")"}}, "ok"},
      {{{"action_kind", "5"}}, "InvalidEnumTag"},
      {{{"decision", R"("approved")"}}, "ok"},
      {{{"decision", R"("1")"}}, "ok"},
      {{{"decision", "5"}}, "InvalidEnumTag"},
      {{{"decision", R"("Approved")"}}, "InvalidEnumTag"},
      {{{"scope", R"("workspace_until")"}}, "ok"},
      {{{"scope", "3"}}, "InvalidEnumTag"},
      // Nested records follow the record rules with their own tables.
      {{{"runtime_delivery", "{}"}}, "MissingField"},
      {{{"runtime_delivery", R"({"runtime_session_link_id":"s","process_instance_id":"p",)"
                             R"("request_payload_binding_digest":"d","state":"failed","extra":[1]})"}},
       "ok"},
      {{{"runtime_delivery", R"({"runtime_session_link_id":"s","process_instance_id":"p",)"
                             R"("request_payload_binding_digest":"d","state":5})"}},
       "InvalidEnumTag"},
      {{{"runtime_delivery", R"({"runtime_session_link_id":"s","runtime_session_link_id":"s"})"}},
       "DuplicateField"},
      {{{"workflow_proposal", R"({"workflow_run_id":"w","attachment_id":"a","attachment_revision":1,)"
                              R"("input_digest":"d"})"}},
       "MissingField"},
      {{{"workflow_proposal", R"({"workflow_run_id":"w","attachment_id":"a","attachment_revision":-1,)"
                              R"("input_digest":"d","idempotency_key":"k"})"}},
       "Overflow"},
      {{{"workflow_proposal", R"("w")"}}, "UnexpectedToken"},
  };
  // Runs every case against the base and compares each outcome name.
  testing::expectOverrideReads<Approval>(kApprovalBase, cases);
  // A top-level null is not an approval, even though each optional member accepts null.
  EXPECT_EQ(outcome(readStored<Approval>("null")), "UnexpectedToken");
}

TEST(ApprovalRecord, EnumerationsReadByWordOrIndex) {
  // Builds the base with overrides and reads it. On failure it records the error and returns a
  // default Approval, so the later checks still run.
  auto read = [](std::vector<Member> overrides) {
    auto r = readStored<Approval>(objectText(kApprovalBase, overrides));
    EXPECT_TRUE(r) << outcome(r);
    return r.value_or(Approval{});
  };
  EXPECT_EQ(read({{"decision", R"("approved")"}}).decision, ApprovalDecision::Approved);
  // Index 1 in the decision table is approved, given as a bare number.
  EXPECT_EQ(read({{"decision", "1"}}).decision, ApprovalDecision::Approved);
  // The same index inside quotes is accepted too.
  EXPECT_EQ(read({{"decision", R"("1")"}}).decision, ApprovalDecision::Approved);
  // Index 4 is the last action kind, workflow_invocation.
  EXPECT_EQ(read({{"action_kind", "4"}}).actionKind, ApprovalActionKind::WorkflowInvocation);
  // Index 2 is the last scope, workspace_until.
  EXPECT_EQ(read({{"scope", "2"}}).scope, ApprovalScope::WorkspaceUntil);
  EXPECT_EQ(read({{"scope", "null"}}).scope, std::nullopt);
  EXPECT_EQ(read({{"run_generation", "null"}}).runGeneration, std::nullopt);

  // The nested state is read by quoted index ("1" is pending_delivery), and updated_at_ms may be
  // left out.
  const Approval delivery = read({{"runtime_delivery", R"({"runtime_session_link_id":"s","process_instance_id":"p",)"
                                                       R"("request_payload_binding_digest":"d","state":"1"})"}});
  ASSERT_TRUE(delivery.runtimeDelivery);
  EXPECT_EQ(delivery.runtimeDelivery->state, RuntimeDeliveryState::PendingDelivery);
  EXPECT_EQ(delivery.runtimeDelivery->updatedAtMs, std::nullopt);
}

// Every optional field is set; byteSize is the largest unsigned 64-bit value, which must be
// written as exact digits.
Artifact fullArtifact() {
  Artifact a;
  a.id = "artifact-1";
  a.runId = "run-1";
  a.kind = ArtifactKind::GitDiff;
  a.title = "Patch";
  a.summary = "fixes the parser";
  a.targetPath = "src/parser.cpp";
  a.externalIdentifier = "PR-12";
  a.contentType = "text/x-diff";
  a.byteSize = 18446744073709551615ULL;
  a.digest = std::string(kDigest);
  a.createdAtMs = 1700000000000;
  a.producingEventSequence = 42;
  a.availability = ArtifactAvailability::Expired;
  return a;
}

TEST(ArtifactRecord, WritesEveryKeyInOrder) {
  EXPECT_EQ(toJson(fullArtifact()),
            R"({"id":"artifact-1","run_id":"run-1","kind":"git_diff","title":"Patch",)"
            R"("summary":"fixes the parser","target_path":"src/parser.cpp","external_identifier":"PR-12",)"
            R"("content_type":"text/x-diff","byte_size":18446744073709551615,)"
            R"("digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("created_at_ms":1700000000000,"producing_event_sequence":42,"availability":"expired"})");

  // Kind summary and availability available are value 0; a size of 0 is
  // present, unlike an absent one.
  Artifact bare;
  bare.id = "artifact-2";
  bare.runId = "run-1";
  bare.title = "";
  bare.byteSize = 0;
  EXPECT_EQ(toJson(bare),
            R"({"id":"artifact-2","run_id":"run-1","kind":"summary","title":"","summary":null,)"
            R"("target_path":null,"external_identifier":null,"content_type":null,"byte_size":0,"digest":null,)"
            R"("created_at_ms":0,"producing_event_sequence":0,"availability":"available"})");
}

// A non-UTF-8 title, a present empty path, the smallest time and an absent byte size must all
// survive a write and a read.
TEST(ArtifactRecord, WriterAndReaderAreInverses) {
  testing::expectRoundTrip(fullArtifact());
  testing::expectRoundTrip(Artifact{});
  Artifact odd = fullArtifact();
  odd.title = std::string("\xfe\xff", 2);
  odd.targetPath = "";
  odd.createdAtMs = kMinTime;
  odd.byteSize.reset();
  testing::expectRoundTrip(odd);
}

TEST(ArtifactRecord, ReaderTable) {
  // The seven keys an artifact cannot do without; each case below changes only what it names.
  const std::vector<Member> base = {
      {"id", R"("a")"},           {"run_id", R"("r")"},           {"kind", R"("file")"},
      {"title", R"("t")"},        {"created_at_ms", "0"},         {"producing_event_sequence", "1"},
      {"availability", R"("available")"},
  };
  // The table sets the ranges: kind accepts index 5 but not 6, and availability 2 but not 3. A
  // word must match case, so "File" fails. An integer field also takes its digits quoted, so "17"
  // is accepted, while -1 overflows the unsigned fields.
  const testing::OverrideCase cases[] = {
      {{}, "ok"},
      {{{"title", ""}}, "MissingField"},
      {{{"producing_event_sequence", ""}}, "MissingField"},
      {{{"producing_event_sequence", "null"}}, "UnexpectedToken"},
      {{{"producing_event_sequence", R"("17")"}}, "ok"},
      {{{"producing_event_sequence", "-1"}}, "Overflow"},
      {{{"summary", "null"}, {"target_path", "null"}, {"external_identifier", "null"}, {"content_type", "null"},
        {"byte_size", "null"}, {"digest", "null"}},
       "ok"},
      {{{"byte_size", "-1"}}, "Overflow"},
      {{{"kind", R"("5")"}}, "ok"},
      {{{"kind", "6"}}, "InvalidEnumTag"},
      {{{"kind", R"("File")"}}, "InvalidEnumTag"},
      {{{"availability", "2"}}, "ok"},
      {{{"availability", "3"}}, "InvalidEnumTag"},
  };
  testing::expectOverrideReads<Artifact>(base, cases);

  // Kind index 5 reads as Link and quoted availability 2 as Expired. The omitted optionals stay
  // absent.
  auto minimal = readStored<Artifact>(objectText(base, {{"kind", "5"}, {"availability", R"("2")"}}));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->kind, ArtifactKind::Link);
  EXPECT_EQ(minimal->availability, ArtifactAvailability::Expired);
  EXPECT_EQ(minimal->summary, std::nullopt);
  EXPECT_EQ(minimal->byteSize, std::nullopt);
  // A byte size of 0 reads as present, distinct from an omitted one.
  auto zero = readStored<Artifact>(objectText(base, {{"byte_size", "0"}}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->byteSize, std::optional<std::uint64_t>(0));
}

}  // namespace approval_records_test
}  // namespace
}  // namespace orvex::divida
