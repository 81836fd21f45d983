// workflow_attachment.apply and workflow_attachment.list through the
// dispatcher, over a real store: storing a revision with its receipt and
// event, the two kinds of replay, the refusals in their order (each
// changing nothing), the attachment bound, and the list's filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/records/record_writer.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/state/testing/workflow_records.h"
#include "divida/records/orchestration/workflow_attachment.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {
namespace {

using testing::idOf;
using namespace std::string_literals;

using testing::workflowAttachment;
// Definition idOf(300) revision 1, offered to agent definition idOf(400)
// revision 1.
WorkflowAttachment attachment(std::uint64_t revision = 1, std::size_t n = 1) {
  // n selects the attachment id idOf(n), as the receipt and event checks below show for n = 1.
  return workflowAttachment(revision, n);
}

// Quotes and escapes through json::Writer, so keys such as "a\tb", or one of 257 bytes, still form
// params that call can parse.
std::string jsonText(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.quoted(text);
  return out;
}

// Absent members of the record are left out of the request rather than sent as null. minor
// defaults to 1, and one refusal case passes 2.
std::string attachmentParams(const std::string& key, const WorkflowAttachment& a, std::string_view minor = "1") {
  return R"({"protocol_major":1,"protocol_minor":)" + std::string(minor) + R"(,"idempotency_key":)" + jsonText(key) +
         R"(,"record":)" + records::toJson(a, records::AbsentKeys::Omitted) + "}";
}

// Definition idOf(300) revision 1, with one RunAgent step, is pushed straight into the state, so
// attachments naming it find it. Revision 2 is never stored, which gives not_found.
class WorkflowAttachments : public testing::DispatchTest {
 protected:
  WorkflowAttachments() {
    WorkflowDefinition d;
    d.id = idOf(300);
    d.revision = 1;
    d.name = "build";
    WorkflowStep s;
    s.id = "a";
    s.kind = StepKind::RunAgent;
    s.title = "a";
    s.maximumAttempts = 1;
    d.steps = {s};
    d.maximumConcurrentRuns = 1;
    d.timeoutSeconds = 60;
    state().workflowDefinitions.push_back(d);
  }

  json::Value apply(const std::string& key, const WorkflowAttachment& a) {
    return call("workflow_attachment.apply", attachmentParams(key, a));
  }
  // Dereferences result unchecked, so it is only used on answers expected to be ok.
  static bool replayed(const json::Value& response) {
    return response.find("result")->find("replayed")->asBool();
  }
  // Listing uses protocol_minor 0, and `extra` must start with a comma.
  json::Value list(const std::string& extra = "") {
    return call("workflow_attachment.list", R"({"protocol_major":1,"protocol_minor":0)" + extra + "}");
  }
  // substr(33) keeps the last three characters of the 36-character id. Joined with the revision,
  // attachment 1 revision 3 reads "001/3".
  static std::vector<std::string> revisionsOf(const json::Value& response) {
    std::vector<std::string> out;
    for (const json::Value& a : response.find("result")->find("attachments")->asArray()) {
      out.push_back(a.find("id")->asString().substr(33) + "/" + std::string(a.find("revision")->numberText()));
    }
    return out;
  }

  // What every refusal must leave as it was.
  struct Counts {
    std::size_t attachments, receipts, events;
    std::uint64_t version;
    bool operator==(const Counts&) const = default;
  };
  Counts counts() {
    return {state().workflowAttachments.size(), state().orchestrationReceipts.size(), state().events.size(),
            state().snapshotVersion};
  }
};

TEST_F(WorkflowAttachments, StoresARevisionAndReplaysTheSameRequestWithoutAChange) {
  const Counts before = counts();
  const auto first = apply("a1", attachment());
  ASSERT_EQ(errorCodeOf(first), "ok") << last;
  EXPECT_FALSE(replayed(first));
  // The text of the attachment member, from its key up to ,"replayed". The later replay must
  // contain it byte for byte.
  const std::string firstAttachment = last.substr(last.find(R"("attachment")"), last.find(R"(,"replayed")") - last.find(R"("attachment")"));
  // Absent policy ids are left out of the answer.
  EXPECT_EQ(last.find("policy_id"), std::string::npos) << last;

  ASSERT_EQ(state().workflowAttachments.size(), 1u);
  EXPECT_EQ(state().workflowAttachments[0], attachment());
  // The receipt binds key a1 to attachment idOf(1) revision 1, with a 64-character request digest.
  ASSERT_EQ(state().orchestrationReceipts.size(), before.receipts + 1);
  const OrchestrationReceipt& receipt = state().orchestrationReceipts.back();
  EXPECT_EQ(receipt.key, "a1");
  EXPECT_EQ(receipt.kind, OrchestrationReceiptKind::WorkflowAttachment);
  EXPECT_EQ(receipt.entityId, idOf(1));
  EXPECT_EQ(receipt.entityRevision, 1u);
  EXPECT_EQ(receipt.requestDigest.size(), 64u);
  // Each stored revision moves the snapshot version by one.
  EXPECT_EQ(state().snapshotVersion, before.version + 1);
  ASSERT_EQ(state().events.size(), before.events + 1);
  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::WorkflowAttachmentChanged);
  EXPECT_EQ(event.summary, "workflow attachment revision added");
  EXPECT_EQ(event.createdAtMs, testing::kDispatchNowMs);
  // The event is correlated with the attachment and names the workflow definition as its cause.
  EXPECT_EQ(event.correlationId, idOf(1));
  EXPECT_EQ(event.causationId, idOf(300));
  ASSERT_EQ(event.changes.size(), 1u);
  EXPECT_EQ(event.changes[0], EventChange{attachment()});

  // A later revision, then the first request again: the first revision,
  // replayed, and nothing written.
  ASSERT_FALSE(replayed(apply("a2", attachment(2))));
  const Counts stored = counts();
  // Key a1 is sent again after revision 2 is stored. The answer is revision 1 as first stored, not
  // the latest, and even the snapshot version stays put.
  const auto again = apply("a1", attachment());
  ASSERT_EQ(errorCodeOf(again), "ok") << last;
  EXPECT_TRUE(replayed(again));
  EXPECT_NE(last.find(firstAttachment), std::string::npos) << last;
  EXPECT_EQ(counts(), stored);
}

TEST_F(WorkflowAttachments, TheLatestRevisionUnderANewKeyIsAReplayThatKeepsTheKey) {
  ASSERT_FALSE(replayed(apply("a1", attachment())));
  const Counts before = counts();
  // The same content as the latest revision, under a new key, writes no attachment or event. It
  // still adds a receipt for a2 and moves the snapshot version by one.
  const auto again = apply("a2", attachment());
  ASSERT_EQ(errorCodeOf(again), "ok") << last;
  EXPECT_TRUE(replayed(again));
  EXPECT_EQ(state().workflowAttachments.size(), before.attachments);
  EXPECT_EQ(state().events.size(), before.events);
  ASSERT_EQ(state().orchestrationReceipts.size(), before.receipts + 1);
  EXPECT_EQ(state().orchestrationReceipts.back().key, "a2");
  EXPECT_EQ(state().snapshotVersion, before.version + 1);

  // The kept key now recognises its own request, and nothing else.
  EXPECT_TRUE(replayed(apply("a2", attachment())));
  WorkflowAttachment renamed = attachment();
  renamed.displayName = "Other";
  // a2 is now bound to the unchanged record, so the renamed record under a2 is
  // idempotency_conflict. Under the new key a3, the same id and revision with other content is
  // orchestration_identity_conflict.
  EXPECT_EQ(errorCodeOf(apply("a2", renamed)), "idempotency_conflict");
  EXPECT_EQ(errorCodeOf(apply("a3", renamed)), "orchestration_identity_conflict");
}

TEST_F(WorkflowAttachments, RefusalsChangeNothing) {
  // Revision 3 is stored first, so revision 2 is stale and revision 3 with other content
  // conflicts.
  ASSERT_FALSE(replayed(apply("a1", attachment(3))));
  WorkflowAttachment bad = attachment(4);
  bad.id = "00000000-0000-4000-8000-00000000000A";
  WorkflowAttachment unknownDefinition = attachment(4);
  unknownDefinition.workflowDefinitionRevision = 2;
  WorkflowAttachment later = attachment(3);
  later.createdAtMs = 6;
  WorkflowAttachment twice = attachment(4);
  twice.triggerKinds = {WorkflowTriggerKind::Manual, WorkflowTriggerKind::Manual};
  struct Case {
    std::string name;
    std::string params;
    std::string errorCode;
  };
  // The first case carries an unstored definition revision yet answers runtime_failure, which
  // shows the key checks come before the lookup. "key reused" uses a1, bound by the first apply.
  // The others use b1, which no case ever binds, so b1 is free for the revision 7 at the end.
  const std::vector<Case> cases = {
      // The key is looked at before the definition is looked up.
      {"key of 257 bytes", attachmentParams(std::string(257, 'k'), unknownDefinition), "runtime_failure"},
      {"key with a tab", attachmentParams("a\tb", attachment(4)), "runtime_failure"},
      {"upper-case id", attachmentParams("b1", bad), "runtime_failure"},
      {"trigger kind twice", attachmentParams("b1", twice), "runtime_failure"},
      {"definition revision not stored", attachmentParams("b1", unknownDefinition), "not_found"},
      {"key reused with other content", attachmentParams("a1", later), "idempotency_conflict"},
      {"older revision", attachmentParams("b1", attachment(2)), "stale_revision"},
      {"stored revision with other content", attachmentParams("b1", later), "orchestration_identity_conflict"},
      {"minor 2", attachmentParams("b1", attachment(4), "2"), "incompatible_protocol"},
      {"no key", R"({"protocol_major":1,"protocol_minor":1,"record":)" +
                     records::toJson(attachment(4), records::AbsentKeys::Omitted) + "}",
       "invalid_parameters"},
      {"unknown trigger kind",
       [] {
         // Replaces the first "manual" in the record, 8 bytes with its quotes, with "cron", an
         // unknown kind. That is invalid_parameters, whereas a repeated known kind is
         // runtime_failure.
         std::string p = attachmentParams("b1", attachment(4));
         return p.replace(p.find(R"("manual")"), 8, R"("cron")");
       }(),
       "invalid_parameters"},
  };
  // Counts are taken once, and each case must leave them exactly so. SCOPED_TRACE names the
  // failing case.
  const Counts before = counts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorCodeOf(call("workflow_attachment.apply", c.params)), c.errorCode) << last;
    EXPECT_EQ(counts(), before);
  }
  // A higher revision need not be the next one.
  EXPECT_FALSE(replayed(apply("b1", attachment(7))));
}

TEST_F(WorkflowAttachments, TheAttachmentBoundRefusesAnyNewRevision) {
  // Fills the bound directly with attachments idOf(10000 + n) at revision 1, bypassing apply.
  for (std::size_t n = 1; n <= kMaxWorkflowAttachments; ++n) {
    state().workflowAttachments.push_back(attachment(1, 10000 + n));
  }
  const Counts before = counts();
  // At the bound, both a new attachment and revision 2 of a stored one are refused, since every
  // stored revision counts.
  EXPECT_EQ(errorCodeOf(apply("a1", attachment(1, 1))), "resource_limit");
  EXPECT_EQ(errorCodeOf(apply("a2", attachment(2, 10001))), "resource_limit");
  EXPECT_EQ(counts(), before);
}

TEST_F(WorkflowAttachments, ListFiltersByEnabledAndAgentDefinitionInStoredOrder) {
  EXPECT_EQ(revisionsOf(list()), std::vector<std::string>{});
  // Stores straight into the state, in call order, without receipts or events.
  const auto store = [&](std::uint64_t revision, std::size_t n, bool enabled, std::size_t agent) {
    WorkflowAttachment a = attachment(revision, n);
    a.enabled = enabled;
    a.agentDefinitionId = idOf(agent);
    state().workflowAttachments.push_back(a);
  };
  store(1, 1, true, 400);
  store(2, 1, false, 400);
  store(1, 2, true, 401);
  store(3, 1, true, 400);

  // Enabled only by default, in stored order. So 002/1 comes before 001/3, and each enabled
  // revision of attachment 1 appears.
  EXPECT_EQ(revisionsOf(list()), (std::vector<std::string>{"001/1", "002/1", "001/3"}));
  EXPECT_EQ(revisionsOf(list(R"(,"enabled_only":false)")),
            (std::vector<std::string>{"001/1", "001/2", "002/1", "001/3"}));
  // The disabled 001/2 and attachment 2, which is offered to idOf(401), are left out.
  EXPECT_EQ(revisionsOf(list(R"(,"agent_definition_id":")" + idOf(400) + R"(","agent_definition_revision":1)")),
            (std::vector<std::string>{"001/1", "001/3"}));
  // maximum_records takes the first records in stored order.
  EXPECT_EQ(revisionsOf(list(R"(,"enabled_only":false,"maximum_records":2)")),
            (std::vector<std::string>{"001/1", "001/2"}));
  // Both null counts as no agent filter, giving the three enabled revisions.
  EXPECT_EQ(revisionsOf(list(R"(,"agent_definition_id":null,"agent_definition_revision":null)")).size(), 3u);

  // The agent id and revision must come together and both be valid. maximum_records must be 1 to
  // 100, and enabled_only must be a boolean.
  for (const std::string& extra : {R"(,"agent_definition_id":")" + idOf(400) + R"(")",
                                   R"(,"agent_definition_revision":1)"s,
                                   R"(,"agent_definition_id":"x","agent_definition_revision":1)"s,
                                   R"(,"agent_definition_id":")" + idOf(400) + R"(","agent_definition_revision":0)",
                                   R"(,"maximum_records":0)"s, R"(,"maximum_records":101)"s,
                                   R"(,"enabled_only":"true")"s}) {
    EXPECT_EQ(errorCodeOf(list(extra)), "invalid_parameters") << extra;
  }
  // Minor 2 is invalid_parameters for listing, unlike the incompatible_protocol that apply
  // answers.
  EXPECT_EQ(errorCodeOf(call("workflow_attachment.list", R"({"protocol_major":1,"protocol_minor":2})")),
            "invalid_parameters");
}

}  // namespace
}  // namespace orvex::divida
