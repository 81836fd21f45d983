// credential_binding.apply and credential_binding.list through the
// dispatcher, over a real store: recording and its two kinds of replay, the
// refusals in their order (and that a refusal changes nothing), the checks
// against the run, its authority and its delegation, the ledger bound, the
// scheduler refresh, and paging with cursors and dimension filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/records/record_writer.h"
#include "common/uuid.h"
#include "divida/api/dispatcher.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/base/ids.h"
#include "divida/state/recovery.h"
#include "divida/state/store.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/run_transition.h"
#include "divida/usage/credential_binding_methods.h"
#include "divida/records/usage/credential_binding_validation.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

using testing::idOf;

// Both helpers forward to the dispatch fixture, so a task number picks one submitted run and its
// prepared binding; bindingFor(n) is the binding these tests expect the run of task n to accept.
std::string runOf(std::size_t task) { return testing::submittedRunId(task); }
CredentialBinding bindingFor(std::size_t task) { return testing::submittedRunBinding(task); }

// Only the first occurrence is replaced, and `from` must be present: a missing text makes find
// return npos, and std::string::replace then throws std::out_of_range.
std::string replaceFirst(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The key goes through the JSON writer rather than being pasted in, so keys such as "a\tb" still
// reach the method inside a well-formed string and are refused by the method's own key check.
std::string jsonString(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.quoted(text);
  return out;
}

// The record is spliced in as raw JSON text, so it can be any value, even "[]". The minor version
// defaults to 1 so that the "protocol minor 2" case can override it.
std::string applyParams(const std::string& key, const std::string& record, std::string_view minor = "1") {
  return R"({"protocol_major":1,"protocol_minor":)" + std::string(minor) + R"(,"idempotency_key":)" + jsonString(key) +
         R"(,"record":)" + record + "}";
}

// Serialises with absent optional keys omitted, the form apply accepts as a record.
std::string applyParams(const std::string& key, const CredentialBinding& binding) {
  return applyParams(key, records::toJson(binding, records::AbsentKeys::Omitted));
}

using testing::taskJson;

// Relies on the base fixture: call dispatches one request and returns the parsed response, `last`
// holds its raw text, and state(), f and context reach the store and scheduler behind the
// dispatcher.
class CredentialBindings : public testing::DispatchTest {
 protected:
  json::Value apply(const std::string& params) { return call("credential_binding.apply", params); }
  json::Value apply(const std::string& key, const CredentialBinding& binding) {
    return apply(applyParams(key, binding));
  }
  // `extra` is appended after "protocol_minor":0, so each filter or paging option it carries must
  // begin with a comma.
  json::Value list(const std::string& extra = "") {
    return call("credential_binding.list", R"({"protocol_major":1,"protocol_minor":0)" + extra + "}");
  }

  // Task n in workspace 1000 + n, its run queued with a scheduler slot.
  void submitTask(std::size_t n) {
    // The idempotency key "k" plus n differs for each task, so every submission is a new one.
    const auto response = call("task.submit", R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"k)" +
                                                  std::to_string(n) + R"(","task":)" + taskJson(n) + "}");
    ASSERT_EQ(errorCodeOf(response), "ok") << last;
  }

  // findIndex is dereferenced unchecked, so the task must have been submitted first. The reference
  // lets tests edit the run in place.
  divida::Run& runOfTask(std::size_t n) { return state().runs[*findIndex<divida::Run>(state(), runOf(n))]; }

  // Bindings placed straight into the ledger (list tests need no runs):
  // sequences continue from the counter.
  void storeBinding(const CredentialBinding& binding) {
    // Bypasses apply entirely: no validation, no idempotency entry and no event. Sequences still
    // come from the shared counter, so three calls on a fresh store give 1, 2 and 3.
    CredentialBinding stored = binding;
    stored.ledgerSequence = state().nextCredentialBindingSequence++;
    state().credentialBindings.push_back(stored);
  }

  // Assumes a successful answer with a bindings array. Sequences are read from their number text
  // so large values are not rounded.
  std::vector<std::uint64_t> sequencesOf(const json::Value& response) {
    std::vector<std::uint64_t> out;
    for (const json::Value& b : response.find("result")->find("bindings")->asArray()) {
      out.push_back(std::stoull(b.find("ledger_sequence")->numberText()));
    }
    return out;
  }
};

TEST_F(CredentialBindings, RecordsTheBindingOnceAndReplaysTheSameRequest) {
  submitTask(1);
  // Version and event count are captured so the checks below measure exactly what this apply
  // added.
  const std::uint64_t version = state().snapshotVersion;
  const std::size_t events = state().events.size();

  const auto first = apply("b1", bindingFor(1));
  ASSERT_EQ(errorCodeOf(first), "ok") << last;
  // The raw first answer is kept to compare the replay byte for byte.
  const std::string firstAnswer = last;
  const auto& result = *first.find("result");
  // The counter starts at 1, so the first binding in an empty ledger gets sequence 1 and the
  // counter moves to 2.
  EXPECT_EQ(result.find("binding")->find("ledger_sequence")->numberText(), "1");
  EXPECT_EQ(result.find("run")->find("credential_binding_id")->asString(), idOf(901));
  EXPECT_FALSE(result.find("replayed")->asBool());
  // Absent keys are left out of an answer, at every level.
  EXPECT_EQ(last.find("null"), std::string::npos) << last;
  // bindingFor(1) has no selected pool, so the key is absent rather than null.
  EXPECT_EQ(result.find("binding")->find("selected_pool_id"), nullptr);

  ASSERT_EQ(state().credentialBindings.size(), 1u);
  EXPECT_EQ(state().nextCredentialBindingSequence, 2u);
  ASSERT_EQ(state().credentialBindingIdempotency.size(), 1u);
  EXPECT_EQ(state().credentialBindingIdempotency[0].key, "b1");
  // The stored digest is the one the method computes from the same binding; a later request under
  // this key is compared against it.
  EXPECT_EQ(state().credentialBindingIdempotency[0].reportDigest, *credentialBindingReportDigest(bindingFor(1)));
  EXPECT_EQ(runOfTask(1).credentialBindingId, idOf(901));
  // The binding and the run change share one commit, which bumps the snapshot version by exactly
  // one.
  EXPECT_EQ(state().snapshotVersion, version + 1);

  // One event, naming the binding and the run, carrying both changes.
  ASSERT_EQ(state().events.size(), events + 1);
  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::CredentialBindingChanged);
  EXPECT_EQ(event.summary, "credential binding recorded");
  EXPECT_EQ(event.correlationId, idOf(901));
  EXPECT_EQ(event.causationId, runOf(1));
  EXPECT_EQ(event.roomId, idOf(700));
  ASSERT_EQ(event.changes.size(), 2u);
  EXPECT_EQ(event.changes[0].kind(), ChangeKind::CredentialBindingUpsert);
  EXPECT_EQ(event.changes[1].kind(), ChangeKind::RunUpsert);

  // The same request again: the same binding, replayed, nothing stored or committed.
  const auto second = apply("b1", bindingFor(1));
  ASSERT_EQ(errorCodeOf(second), "ok") << last;
  EXPECT_TRUE(second.find("result")->find("replayed")->asBool());
  std::string expected = firstAnswer;
  // 16 is the length of "replayed":false, so the replay must differ from the first answer in that
  // one field only.
  expected.replace(expected.find(R"("replayed":false)"), 16, R"("replayed":true)");
  EXPECT_EQ(last, expected);
  EXPECT_EQ(state().credentialBindings.size(), 1u);
  EXPECT_EQ(state().events.size(), events + 1);
  EXPECT_EQ(state().snapshotVersion, version + 1);
  EXPECT_EQ(state().nextCredentialBindingSequence, 2u);

  // What was committed loads again: the ledger passes the loader's checks.
  f.reopen();
  ASSERT_TRUE(recoverStore(*f.state)) << "the committed ledger is refused";
  ASSERT_EQ(f.state->credentialBindings.size(), 1u);
  EXPECT_EQ(f.state->credentialBindings[0].ledgerSequence, 1u);
}

TEST_F(CredentialBindings, AKeyOrABindingIdSeenBeforeDecidesBetweenReplayAndConflict) {
  submitTask(1);
  ASSERT_EQ(errorCodeOf(apply("b1", bindingFor(1))), "ok") << last;
  const std::uint64_t version = state().snapshotVersion;

  // Two content changes that keep the binding id: a new reason code, and a budget limit added with
  // its currency.
  CredentialBinding changedReason = bindingFor(1);
  changedReason.decisionReasonCode = "budget.other";
  CredentialBinding limitAdded = bindingFor(1);
  limitAdded.budgetDecision.budgetLimitMicros = 5;
  limitAdded.budgetDecision.currency = "USD";

  // The same key with any other content, the same binding id included.
  EXPECT_EQ(errorCodeOf(apply("b1", changedReason)), "idempotency_conflict");
  EXPECT_EQ(errorCodeOf(apply("b1", limitAdded)), "idempotency_conflict");
  // A new key for the stored binding id: a replay when the content is the
  // same (the new key is not kept), a conflict when it is not.
  const auto again = apply("b2", bindingFor(1));
  ASSERT_EQ(errorCodeOf(again), "ok") << last;
  EXPECT_TRUE(again.find("result")->find("replayed")->asBool());
  // A key not seen before, with content that differs from the stored binding under the same id, is
  // a binding conflict rather than an idempotency conflict.
  EXPECT_EQ(errorCodeOf(apply("b3", changedReason)), "credential_binding_conflict");

  EXPECT_EQ(state().credentialBindingIdempotency.size(), 1u);
  EXPECT_EQ(state().credentialBindings.size(), 1u);
  // None of the requests in this test committed anything, the replay under "b2" included.
  EXPECT_EQ(state().snapshotVersion, version);
}

TEST_F(CredentialBindings, RefusalsComeInOrderAndChangeNothing) {
  submitTask(1);
  submitTask(2);
  // Binding task 2 first makes the "bound run" case possible and leaves one binding and one key as
  // the baseline that every refusal must keep.
  ASSERT_EQ(errorCodeOf(apply("bound", bindingFor(2))), "ok") << last;
  const std::uint64_t version = state().snapshotVersion;
  const std::size_t events = state().events.size();

  // Each variant starts from a fresh copy of task 1's binding and changes one thing.
  const auto with = [](auto change) {
    CredentialBinding b = bindingFor(1);
    change(b);
    return b;
  };
  const std::string valid = records::toJson(bindingFor(1), records::AbsentKeys::Omitted);
  std::string withSequence = valid;
  // 19 is the length of "ledger_sequence":0. This relies on the serialiser writing sequence 0 for
  // a binding not yet recorded.
  withSequence.replace(withSequence.find(R"("ledger_sequence":0)"), 19, R"("ledger_sequence":3)");
  std::string withoutSequence = valid;
  // 20 takes the trailing comma too, so the key must not be the last one in the record.
  withoutSequence.erase(withoutSequence.find(R"("ledger_sequence":0,)"), 20);
  const std::string badReason = records::toJson(with([](CredentialBinding& b) { b.decisionReasonCode = "a b"; }),
                                                records::AbsentKeys::Omitted);

  struct Case {
    std::string_view what;
    std::string params;
    std::string expected;
  };
  // The cases follow the order of the checks: protocol, parameter shape, record validity, key,
  // then lookups against the run and its delegation. "invalid record before a bad key" shows that
  // the record is judged before the 257-byte key that alone gives runtime_failure.
  const std::vector<Case> cases = {
      {"protocol minor 2", applyParams("n", valid, "2"), "incompatible_protocol"},
      {"no record", R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"n"})", "invalid_parameters"},
      {"record of the wrong type", applyParams("n", "[]"), "invalid_parameters"},
      {"unknown provider", applyParams("n", replaceFirst(valid, R"("anthropic")", R"("Anthropic")")),
       "invalid_parameters"},
      {"a ledger sequence", applyParams("n", withSequence), "invalid_credential_binding"},
      {"reason with a space", applyParams("n", badReason), "invalid_credential_binding"},
      {"invalid record before a bad key", applyParams(std::string(257, 'k'), badReason), "invalid_credential_binding"},
      {"key of 257 bytes", applyParams(std::string(257, 'k'), valid), "runtime_failure"},
      {"key with a tab", applyParams("a\tb", valid), "runtime_failure"},
      {"key with a marker", applyParams("my-Bearer token", valid), "runtime_failure"},
      {"unknown run", applyParams("n", with([](CredentialBinding& b) { b.dimensions.runId = idOf(77); })),
       "not_found"},
      {"another workspace",
       applyParams("n", with([](CredentialBinding& b) { b.dimensions.workspaceId = idOf(1002); })),
       "credential_binding_conflict"},
      {"another executing host",
       applyParams("n", with([](CredentialBinding& b) { b.dimensions.executionHostId = idOf(55); })),
       "credential_binding_conflict"},
      {"a terminal the run lacks",
       applyParams("n", with([](CredentialBinding& b) { b.dimensions.zuzaSessionId = std::string(32, 'a'); })),
       "credential_binding_conflict"},
      {"an unknown delegation",
       applyParams("n", with([](CredentialBinding& b) { b.dimensions.delegationId = idOf(66); })), "not_found"},
      {"a parent run without a delegation",
       applyParams("n", with([](CredentialBinding& b) { b.dimensions.parentRunId = idOf(67); })),
       "credential_binding_conflict"},
      {"a second binding for a bound run",
       applyParams("n", with([](CredentialBinding& b) {
                     // The run of task 2 already holds a binding; a second one under a new id is
                     // refused even when its content matches the first.
                     b = bindingFor(2);
                     b.id = idOf(955);
                   })),
       "credential_binding_conflict"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorCodeOf(apply(c.params)), c.expected) << c.what << ": " << last;
  }
  // After every refusal the ledger, the keys, the events and the version are as they were, and run
  // 1 is still unbound.
  EXPECT_EQ(state().credentialBindings.size(), 1u);
  EXPECT_EQ(state().credentialBindingIdempotency.size(), 1u);
  EXPECT_FALSE(runOfTask(1).credentialBindingId);
  EXPECT_EQ(state().events.size(), events);
  EXPECT_EQ(state().snapshotVersion, version);

  // Without the key the ledger sequence is 0, and the counter numbers it.
  const auto accepted = apply(applyParams("n", withoutSequence));
  ASSERT_EQ(errorCodeOf(accepted), "ok") << last;
  EXPECT_EQ(accepted.find("result")->find("binding")->find("ledger_sequence")->numberText(), "2");
}

TEST_F(CredentialBindings, ARunWithAnAuthorityTakesOnlyItsAgentDefinition) {
  submitTask(1);
  OrchestrationAuthority authority;
  authority.agentDefinitionId = idOf(600);
  authority.agentDefinitionRevision = 3;
  authority.policyDigest = std::string(64, 'd');
  runOfTask(1).orchestrationAuthority = authority;
  // A revision mismatch against the authority is reported as runtime_failure, not as a conflict,
  // and nothing is recorded.
  EXPECT_EQ(errorCodeOf(apply("b1", bindingFor(1))), "runtime_failure");  // revision 2 against 3
  EXPECT_TRUE(state().credentialBindings.empty());

  // Matching the authority's revision is enough for the same binding under the same key to be
  // accepted, since the refused call kept no key.
  runOfTask(1).orchestrationAuthority->agentDefinitionRevision = 2;
  EXPECT_EQ(errorCodeOf(apply("b1", bindingFor(1))), "ok") << last;
}

TEST_F(CredentialBindings, TheLedgerBoundRefusesNewBindingsButNotReplays) {
  submitTask(1);
  submitTask(2);
  ASSERT_EQ(errorCodeOf(apply("b1", bindingFor(1))), "ok") << last;
  // Fill the ledger to its bound with bindings of other runs.
  while (state().credentialBindings.size() < kMaxCredentialBindings) {
    CredentialBinding filler = bindingFor(1);
    filler.id = idOf(100000 + state().credentialBindings.size());
    storeBinding(filler);
    state().credentialBindingIdempotency.push_back(
        {"fill" + std::to_string(state().credentialBindings.size()), filler.id, std::string(64, '0')});
  }
  // The bound stops new bindings; run 2 stays unbound.
  EXPECT_EQ(errorCodeOf(apply("b2", bindingFor(2))), "resource_limit");
  EXPECT_FALSE(runOfTask(2).credentialBindingId);
  // A replay adds nothing to the ledger, so it is still answered at the bound.
  const auto replay = apply("b1", bindingFor(1));
  ASSERT_EQ(errorCodeOf(replay), "ok") << last;
  EXPECT_TRUE(replay.find("result")->find("replayed")->asBool());
}

TEST_F(CredentialBindings, AFinishedSchedulerSlotDoesNotStopTheAnswer) {
  submitTask(1);
  // The slot is finished before the apply, so the refresh of the scheduler meets a slot that is
  // already done.
  ASSERT_TRUE(context.scheduler.finishSchedulerSlot(runOf(1)));
  EXPECT_EQ(errorCodeOf(apply("b1", bindingFor(1))), "ok") << last;
  EXPECT_EQ(state().credentialBindings.size(), 1u);
}

TEST_F(CredentialBindings, AFailedCommitKeepsTheBindingInMemory) {
  submitTask(1);
  // Only the fsync of the journal fails, so the binding is applied in memory and then cannot be
  // made durable.
  f.io.failOn(testing::IoOp::Fsync, "/journal.log", Error::InputOutput);
  EXPECT_EQ(errorCodeOf(apply("b1", bindingFor(1))), "runtime_failure");
  // Clearing the fault shows that the refusals below come from the lost durability, not from the
  // injected error.
  f.io.fault = nullptr;
  EXPECT_TRUE(state().durabilityLost);
  EXPECT_EQ(state().credentialBindings.size(), 1u);
  EXPECT_EQ(state().nextCredentialBindingSequence, 2u);
  // From now on every call is refused, replays included.
  EXPECT_EQ(errorCodeOf(apply("b1", bindingFor(1))), "durability_unavailable");
  // The direct method call refuses too, so the refusal sits in the method itself and not only in
  // the dispatcher.
  auto direct = applyCredentialBinding(state(), "b1", bindingFor(1), testing::kDispatchNowMs);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), Error::DurabilityUnavailable);
}

// The delegation a run works for decides which bindings it accepts. The
// delegation's parent is the run of task 3, bound for its own agent in its
// own room and thread; it hands task 1 and its run to agent 600 in room
// 700, thread 701, the dimensions of bindingFor(1).
class DelegatedBinding : public CredentialBindings {
 protected:
  // The delegation is only built here; each test places it into state itself, sometimes after
  // changing it. Its destination default profile (agent revision 2, profile 500 at revision 1,
  // alias "team", Anthropic) is what bindingFor(1)'s dimensions are checked against.
  DelegatedBinding() {
    delegation.id = idOf(800);
    delegation.sourceRoomId = idOf(710);
    delegation.sourceThreadId = idOf(711);
    delegation.sourceAgentId = idOf(610);
    delegation.ancestorAgentIds = {idOf(610)};
    delegation.destinationRoomId = idOf(700);
    delegation.destinationThreadId = idOf(701);
    delegation.destinationAgentId = idOf(600);
    delegation.parentTaskId = idOf(3);
    delegation.parentRunId = runOf(3);
    delegation.parentRunGeneration = 1;
    delegation.parentCredentialBindingId = bindingFor(3).id;
    delegation.childTaskIds = {idOf(1)};
    delegation.childRunIds = {runOf(1)};
    delegation.context.objective = "Fix the build";
    delegation.context.digest = std::string(64, 'a');
    delegation.credentialPolicy = CredentialPolicy::DestinationDefault;
    delegation.state = DelegationState::Running;
    delegation.createdAtMs = testing::kDispatchNowMs;
    CredentialProfileSnapshot& profile = delegation.destinationCredentialDefault;
    profile.agentDefinitionRevision = 2;
    profile.credentialProfileId = idOf(500);
    profile.credentialProfileRevision = 1;
    profile.accountAlias = "team";
    profile.providerKind = ProviderKind::Anthropic;
  }

  // The binding of task 1 as its delegation expects it.
  static CredentialBinding delegated() {
    CredentialBinding b = bindingFor(1);
    b.dimensions.delegationId = idOf(800);
    b.dimensions.parentRunId = runOf(3);
    return b;
  }

  // The parent's run, submitted and bound as the delegation names it.
  void submitParent() {
    submitTask(3);
    CredentialBinding parent = bindingFor(3);
    parent.dimensions.agentDefinitionId = idOf(610);
    parent.dimensions.roomId = idOf(710);
    parent.dimensions.threadId = idOf(711);
    ASSERT_EQ(errorCodeOf(apply("parent", parent)), "ok") << last;
  }

  // Calls the check directly for task 1's id, so a delegation can be tested without any run being
  // submitted.
  Result<void> check(const CredentialBinding& binding) {
    return checkRunDelegationCredential(state(), binding, idOf(1));
  }

  Delegation delegation;
};

TEST_F(DelegatedBinding, TheBindingMustNameTheDelegationAndMatchItsDestination) {
  state().delegations.push_back(delegation);
  EXPECT_TRUE(check(delegated()));

  const auto with = [](auto change) {
    CredentialBinding b = delegated();
    change(b);
    return b;
  };
  struct Case {
    std::string_view what;
    CredentialBinding binding;
    Error expected;
  };
  // Each case changes one dimension of the expected binding. The last two add a value the
  // destination default does not have, so absence on one side must be matched by absence on the
  // other.
  const std::vector<Case> cases = {
      {"no delegation", bindingFor(1), Error::DelegationCredentialMismatch},
      {"no parent run", with([](CredentialBinding& b) { b.dimensions.parentRunId.reset(); }),
       Error::DelegationCredentialMismatch},
      {"an unknown delegation", with([](CredentialBinding& b) { b.dimensions.delegationId = idOf(66); }),
       Error::UnknownDelegation},
      {"another parent run", with([](CredentialBinding& b) { b.dimensions.parentRunId = idOf(811); }),
       Error::DelegationCredentialMismatch},
      {"another room", with([](CredentialBinding& b) { b.dimensions.roomId = idOf(702); }),
       Error::DelegationCredentialMismatch},
      {"another thread", with([](CredentialBinding& b) { b.dimensions.threadId = idOf(702); }),
       Error::DelegationCredentialMismatch},
      {"another agent", with([](CredentialBinding& b) { b.dimensions.agentDefinitionId = idOf(601); }),
       Error::DelegationCredentialMismatch},
      {"another agent revision", with([](CredentialBinding& b) { b.dimensions.agentDefinitionRevision = 3; }),
       Error::DelegationCredentialMismatch},
      {"another profile revision", with([](CredentialBinding& b) { b.dimensions.credentialProfileRevision = 2; }),
       Error::DelegationCredentialMismatch},
      {"an account the default lacks",
       with([](CredentialBinding& b) { b.dimensions.accountIdentifier = "acct"; }),
       Error::DelegationCredentialMismatch},
      {"a region the default lacks", with([](CredentialBinding& b) { b.dimensions.region = "eu"; }),
       Error::DelegationCredentialMismatch},
  };
  // ASSERT stops at the first case that passes, so one check that is too loose does not hide
  // behind later results.
  for (const Case& c : cases) {
    const auto r = check(c.binding);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
  }
}

TEST_F(DelegatedBinding, ANamedDelegationMustBeTheOneThatOwnsTheTask) {
  Delegation other = delegation;
  other.id = idOf(801);
  other.childTaskIds = {idOf(2)};
  state().delegations.push_back(other);
  state().delegations.push_back(delegation);
  CredentialBinding namingOther = delegated();
  namingOther.dimensions.delegationId = idOf(801);
  // Delegation 801 exists, but its children are task 2, so naming it for task 1 is refused.
  EXPECT_EQ(check(namingOther).error(), Error::DelegationCredentialMismatch);
  EXPECT_TRUE(check(delegated()));
  // A task claimed by two delegations binds under neither.
  other.childTaskIds = {idOf(1)};
  state().delegations[0] = other;
  EXPECT_EQ(check(delegated()).error(), Error::DelegationCredentialMismatch);
}

TEST_F(DelegatedBinding, InheritingTheParentsCredentialNeedsTheParentsBinding) {
  delegation.credentialPolicy = CredentialPolicy::InheritParent;
  delegation.parentCredentialBindingId = idOf(990);
  state().delegations.push_back(delegation);
  // The parent binding is missing: every binding of the child fails.
  EXPECT_EQ(check(delegated()).error(), Error::DelegationCredentialMismatch);

  // A parent binding with its own profile and region, stored straight into the ledger under the id
  // the delegation inherits from.
  CredentialBinding parent = bindingFor(9);
  parent.id = idOf(990);
  parent.dimensions.credentialProfileId = idOf(501);
  parent.dimensions.region = "eu";
  storeBinding(parent);
  EXPECT_EQ(check(delegated()).error(), Error::DelegationCredentialMismatch);  // the default's profile
  // Taking the parent's profile and region, rather than the default's, satisfies the inheriting
  // delegation.
  CredentialBinding inherited = delegated();
  inherited.dimensions.credentialProfileId = idOf(501);
  inherited.dimensions.region = "eu";
  EXPECT_TRUE(check(inherited));
  // The provider must follow the parent's binding as well.
  inherited.dimensions.providerKind = ProviderKind::OpenaiCompatible;
  EXPECT_EQ(check(inherited).error(), Error::DelegationCredentialMismatch);
}

TEST_F(DelegatedBinding, ADelegatedRunIsBoundThroughTheMethod) {
  submitParent();
  submitTask(1);
  // The run must name the delegation's parent run before any delegated binding can be accepted.
  runOfTask(1).parentRunId = runOf(3);
  state().delegations.push_back(delegation);
  EXPECT_EQ(errorCodeOf(apply("b1", bindingFor(1))), "credential_binding_conflict");  // parent run differs
  // Key "b1" can be reused with other content here because the refused call above kept no key.
  EXPECT_EQ(errorCodeOf(apply("b1", delegated())), "ok") << last;
}

TEST_F(CredentialBindings, AnEmptyLedgerListsNothing) {
  list();
  EXPECT_EQ(last, R"({"jsonrpc":"2.0","id":1,"result":{"current_cursor":0,"bindings":[]}})");
}

TEST_F(CredentialBindings, PagesFollowTheLedgerSequence) {
  for (std::size_t n = 1; n <= 3; ++n) storeBinding(bindingFor(n));

  // next_cursor is the sequence of the last binding returned, and current_cursor is the newest
  // sequence in the ledger, 3 here, or 0 when the ledger is empty.
  const auto first = list(R"(,"maximum_records":2)");
  ASSERT_EQ(errorCodeOf(first), "ok") << last;
  EXPECT_EQ(sequencesOf(first), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(first.find("result")->find("next_cursor")->numberText(), "2");
  EXPECT_EQ(first.find("result")->find("current_cursor")->numberText(), "3");
  EXPECT_EQ(last.find("null"), std::string::npos) << last;

  // The cursor is exclusive; a page that reaches the end has no successor.
  const auto second = list(R"(,"maximum_records":2,"after_cursor":2)");
  EXPECT_EQ(sequencesOf(second), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(second.find("result")->find("next_cursor"), nullptr);
  // Exactly a page of matches: full, and no successor.
  const auto exact = list(R"(,"maximum_records":3)");
  EXPECT_EQ(sequencesOf(exact), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(exact.find("result")->find("next_cursor"), nullptr);
}

TEST_F(CredentialBindings, TheDefaultPageHoldsAHundred) {
  // 101 bindings, one more than the default page, so exactly one is left for the next page.
  for (std::size_t n = 1; n <= 101; ++n) storeBinding(bindingFor(n));
  const auto first = list();
  EXPECT_EQ(sequencesOf(first).size(), 100u);
  EXPECT_EQ(first.find("result")->find("next_cursor")->numberText(), "100");
  const auto rest = list(R"(,"after_cursor":100)");
  EXPECT_EQ(sequencesOf(rest), (std::vector<std::uint64_t>{101}));
  EXPECT_EQ(rest.find("result")->find("next_cursor"), nullptr);
}

TEST_F(CredentialBindings, FiltersMatchPresentEqualDimensionsOnly) {
  CredentialBinding withModel = bindingFor(1);
  withModel.dimensions.model = "model-a";
  CredentialBinding otherModel = bindingFor(2);
  otherModel.dimensions.model = "model-b";
  otherModel.dimensions.providerKind = ProviderKind::OpenaiCompatible;
  CredentialBinding inWorkflow = bindingFor(3);
  inWorkflow.dimensions.workflowDefinitionId = idOf(40);
  inWorkflow.dimensions.workflowDefinitionRevision = 4;
  inWorkflow.dimensions.workflowRunId = idOf(41);
  storeBinding(withModel);
  storeBinding(otherModel);
  storeBinding(inWorkflow);

  struct Case {
    std::string_view what;
    std::string filter;
    std::vector<std::uint64_t> expected;
  };
  // Filters combine, and all must hold. Values are compared exactly, so case counts. A provider
  // kind may be given by name or by number. null imposes no provider filter, and an unknown key
  // such as "filter" is ignored rather than refused. Every stored binding carries the test
  // installation as its executing host.
  const std::vector<Case> cases = {
      {"model", R"(,"model":"model-a")", {1}},
      {"model differing in case", R"(,"model":"MODEL-A")", {}},
      {"provider by name", R"(,"provider_kind":"openai_compatible")", {2}},
      {"provider by position", R"(,"provider_kind":1)", {1, 3}},
      {"provider null", R"(,"provider_kind":null)", {1, 2, 3}},
      {"workflow run", R"(,"workflow_run_id":")" + idOf(41) + "\"", {3}},
      {"workflow revision", R"(,"workflow_definition_revision":4)", {3}},
      {"task", R"(,"task_id":")" + idOf(2) + "\"", {2}},
      {"task and model disagreeing", R"(,"task_id":")" + idOf(2) + R"(","model":"model-a")", {}},
      {"executing host", R"(,"execution_host_id":")" + std::string(testing::kTestInstallationId) + "\"", {1, 2, 3}},
      {"revision of the agent", R"(,"agent_definition_revision":3)", {}},
      {"a filter object is an unknown key", R"(,"filter":{"model":"model-a"})", {1, 2, 3}},
  };
  // Each filter is a separate list call over the same three bindings, in ledger order.
  for (const Case& c : cases) {
    const auto response = list(c.filter);
    ASSERT_EQ(errorCodeOf(response), "ok") << c.what << ": " << last;
    EXPECT_EQ(sequencesOf(response), c.expected) << c.what;
  }
}

TEST_F(CredentialBindings, MalformedListParamsAreInvalidParameters) {
  // Each entry breaks one rule: a wrong protocol, a page size outside 1 to 100, a cursor that is
  // not a non-negative integer, an id in the wrong form, a zero revision, stray whitespace, an
  // alias carrying a marker, a length out of range, or a provider or model of the wrong kind.
  const std::vector<std::string> params = {
      R"({"protocol_major":1,"protocol_minor":2})",
      R"({"protocol_major":1})",
      R"({"protocol_major":1,"protocol_minor":0,"maximum_records":0})",
      R"({"protocol_major":1,"protocol_minor":0,"maximum_records":101})",
      R"({"protocol_major":1,"protocol_minor":0,"maximum_records":-1})",
      R"({"protocol_major":1,"protocol_minor":0,"after_cursor":null})",
      R"({"protocol_major":1,"protocol_minor":0,"after_cursor":1.5})",
      R"({"protocol_major":1,"protocol_minor":0,"room_id":"00000000-0000-4000-8000-00000000000A"})",
      R"({"protocol_major":1,"protocol_minor":0,"delegation_id":""})",
      R"({"protocol_major":1,"protocol_minor":0,"credential_profile_revision":0})",
      R"({"protocol_major":1,"protocol_minor":0,"region":" eu"})",
      R"({"protocol_major":1,"protocol_minor":0,"account_alias":"x-api-key"})",
      R"({"protocol_major":1,"protocol_minor":0,"workflow_step_id":")" + std::string(129, 's') + "\"}",
      R"({"protocol_major":1,"protocol_minor":0,"zuza_session_id":")" + std::string(31, 'a') + "\"}",
      R"({"protocol_major":1,"protocol_minor":0,"provider_kind":"anthropic_v2"})",
      R"({"protocol_major":1,"protocol_minor":0,"provider_kind":4})",
      R"({"protocol_major":1,"protocol_minor":0,"model":7})",
  };
  for (const std::string& p : params) {
    EXPECT_EQ(errorCodeOf(call("credential_binding.list", p)), "invalid_parameters") << p;
  }
  // A 240-byte model together with the largest page size is still accepted, so the model's length
  // limit lies at or above 240.
  EXPECT_EQ(errorCodeOf(list(R"(,"maximum_records":100,"model":")" + std::string(240, 'm') + "\"")), "ok") << last;
}

}  // namespace
}  // namespace orvex::divida
