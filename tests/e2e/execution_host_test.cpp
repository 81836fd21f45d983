// The executing daemon as the remote-execution client drives it: the built
// daemon runs the SDK agent (tests/peers/sdk-agent.mjs, backend "fake-acp")
// for bindings it is handed, and streams what the agent does as
// runtime/executionPush notifications:
//   - a turn's observations come numbered 1, 2, ... per binding, end in an
//     idle/end_turn state, and a close is followed by a "closed" notice;
//   - two bindings on one daemon each number from 1; a burst larger than
//     the outbound queue arrives whole, over later ticks;
//   - a command-running permission is refused locally and never pushed, a
//     file edit's is pushed and answered through permission.resolve;
//   - an agent that dies is reported lost and frees its slot; four runtimes
//     fill the table; a close repeated after a refused notice frees its slot;
//   - the arms' checks answer their errors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "divida/base/record_reader.h"
#include "divida/records/remote/execution_binding.h"
#include "divida/records/remote/runtime_observation.h"
#include "divida/runtime/permission_requests.h"
#include "tests/e2e/execution_host_fixture.h"
#include "tests/support/live_daemon.h"

namespace orvex::e2e {
namespace {

using divida::ExecutionBinding;

// The steps run in order (subscribe, start, repeated start, read the turn, close, read the
// notice), and the notice's expected sequence depends on the length of the turn read before it.
TEST_F(ExecutionHostE2eTest, TurnIsPushedInOrderAndCloseAnnouncesTheClose) {
  subscribe();
  // The execution subscription's source is the daemon's own installation id.
  EXPECT_EQ(sourceId_, kInstallationId);
  const Line started = start(1, "say:hello there");
  ASSERT_NE(started.result(), nullptr) << started.text << "\n" << daemon_->stderrText();
  const json::Value* session = started.result()->find("session");
  EXPECT_EQ(textOf(session, "state"), "running");
  // For an executing runtime the pool key digest is the binding digest itself, and that digest
  // must equal the one computed here.
  EXPECT_EQ(textOf(session, "pool_key_digest"), textOf(session, "execution_binding_digest"));
  EXPECT_EQ(textOf(session, "execution_binding_digest"), digestOf(binding(1)));
  EXPECT_EQ(textOf(session->find("capability_snapshot"), "executable_version"), "unreported");
  EXPECT_EQ(textOf(session, "backend_session_id"), "sdk-session-1");

  // A repeated start answers the running runtime; another process instance is refused.
  const Line again = start(1, "say:hello there");
  ASSERT_NE(again.result(), nullptr) << again.text;
  EXPECT_EQ(textOf(again.result()->find("session"), "backend_session_id"), "sdk-session-1");
  // Same run and session with a different process instance: the start is refused rather than
  // treated as a repeat.
  ExecutionBinding other = binding(1);
  other.processInstanceId = idOf(9, 'c');
  EXPECT_EQ(daemon_->call("runtime.execution.start", startParams(other, "say:x")).errorCode(),
            "execution_binding_mismatch");

  const std::vector<Line> turn = pushesUntil(1, endsTurn);
  ASSERT_FALSE(turn.empty());
  // Every push of the turn, the idle end included, is numbered from 1 without gaps.
  expectNumberedFromOne(turn);
  EXPECT_EQ(textOf(observationOf(turn.back()), "stop_reason"), "end_turn");
  for (const Line& push : turn) {
    EXPECT_EQ(textOf(push.params(), "subscription_id"), subscriptionId_);
    EXPECT_EQ(textOf(eventOf(push), "source_id"), sourceId_);
    EXPECT_EQ(textOf(eventOf(push), "stream_epoch"), epoch_);
    EXPECT_EQ(textOf(eventOf(push), "coordinator_id"), kCoordinator);
  }

  const Line closed = daemon_->call("runtime.execution.close", controlParams(1));
  ASSERT_NE(closed.result(), nullptr) << closed.text;
  // The close answers at once with accepted; the runtime's end is announced by the push that
  // follows.
  EXPECT_EQ(json::serialize(*closed.result()), R"({"accepted":true})");
  const std::vector<Line> notice = pushesUntil(1, [](const Line&) { return true; });
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(textOf(observationOf(notice[0]), "state"), "closed");
  EXPECT_EQ(textOf(observationOf(notice[0]), "origin"), "host");
  // The notice continues the binding's numbering; for example, after a turn of 4 pushes it is
  // number 5.
  EXPECT_EQ(numberOf(eventOf(notice[0]), "sequence"), std::to_string(turn.size() + 1));
  // Once closed, the binding has no runtime, so control calls on it answer
  // remote_execution_unavailable.
  EXPECT_EQ(daemon_->call("runtime.execution.cancel", controlParams(1)).errorCode(), "remote_execution_unavailable");
  EXPECT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
}

// Two runtimes run at once. Binding 1's turn is read to its end before any of binding 2's, yet
// each numbers from 1, so numbering is per binding, not per subscription.
TEST_F(ExecutionHostE2eTest, TwoBindingsEachNumberFromOneAndABurstArrivesWhole) {
  subscribe();
  ASSERT_NE(start(1, "stream:20").result(), nullptr) << daemon_->stderrText();
  ASSERT_NE(start(2, "flood:300").result(), nullptr) << daemon_->stderrText();
  const std::vector<Line> first = pushesUntil(1, endsTurn);
  const std::vector<Line> second = pushesUntil(2, endsTurn);
  expectNumberedFromOne(first);
  expectNumberedFromOne(second);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(textOf(observationOf(second.back()), "stop_reason"), "end_turn");
  EXPECT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
}

TEST_F(ExecutionHostE2eTest, CommandPermissionIsRefusedLocallyAndAnEditIsResolvedByTheCoordinator) {
  subscribe();
  ASSERT_NE(start(1, "ask:execute").result(), nullptr) << daemon_->stderrText();
  // The command permission never reaches the subscriber: no push of kind permission_request
  // appears, and the agent's own messages report outcome:cancelled.
  const std::vector<Line> refused = pushesUntil(1, endsTurn);
  std::string said;
  for (const Line& push : refused) {
    EXPECT_NE(textOf(observationOf(push), "kind"), "permission_request") << push.text;
    if (textOf(observationOf(push), "kind") == "agent_message") said += textOf(observationOf(push), "text");
  }
  EXPECT_NE(said.find("outcome:cancelled"), std::string::npos) << said;

  ASSERT_NE(start(2, "permission").result(), nullptr) << daemon_->stderrText();
  // The edit permission is pushed, and reading stops at that push so the request can be answered
  // before the rest of the turn is read.
  const std::vector<Line> asked =
      pushesUntil(2, [](const Line& f) { return textOf(observationOf(f), "kind") == "permission_request"; });
  ASSERT_FALSE(asked.empty());
  // The observation is parsed back into its record, with a limit of 1 << 20 bytes, so the approval
  // id and payload digest can be derived from the session identity and that body.
  auto body = divida::readRecordText<divida::ObservationBody>(json::serialize(*observationOf(asked.back())), 1 << 20);
  ASSERT_TRUE(body.has_value());
  const ExecutionBinding b = binding(2);
  const divida::AgentSessionIdentity identity{b.runId, b.runGeneration, b.runtimeSessionId, b.processInstanceId};
  auto permission = divida::permissionBindingId(identity, *body);
  ASSERT_TRUE(permission.has_value());
  const std::string resolve = R"("runtime_session_id":")" + b.runtimeSessionId + R"(","process_instance_id":")" +
                              b.processInstanceId + R"(","execution_binding_digest":")" + digestOf(b) +
                              R"(","approval_id":")" + permission->bindingId +
                              R"(","request_payload_binding_digest":")" + permission->bindingDigest + "\"";
  // An undecided answer is refused, one approval is taken, and a second approval of the same
  // request is refused, so each request is answered at most once.
  EXPECT_EQ(daemon_->call("runtime.execution.permission.resolve", resolve + R"(,"decision":"pending")").errorCode(),
            "runtime_failure");
  const Line approved = daemon_->call("runtime.execution.permission.resolve", resolve + R"(,"decision":"approved")");
  ASSERT_NE(approved.result(), nullptr) << approved.text;
  EXPECT_EQ(daemon_->call("runtime.execution.permission.resolve", resolve + R"(,"decision":"approved")").errorCode(),
            "runtime_failure")
      << "answered once";
  const std::vector<Line> rest = pushesUntil(2, endsTurn);
  said.clear();
  for (const Line& push : rest) {
    if (textOf(observationOf(push), "kind") == "agent_message") said += textOf(observationOf(push), "text");
  }
  // After the approval, the agent reports outcome:selected before its turn ends.
  EXPECT_NE(said.find("outcome:selected"), std::string::npos) << said;
  EXPECT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
}

TEST_F(ExecutionHostE2eTest, AgentThatDiesIsReportedLostAndFreesItsSlot) {
  subscribe();
  ASSERT_NE(start(1, "exit").result(), nullptr) << daemon_->stderrText();
  // An agent that exits mid-turn ends the binding's pushes with a lost state whose stop_reason is
  // runtime_process_lost, numbered on from the turn's earlier pushes.
  const std::vector<Line> pushes = pushesUntil(1, [](const Line& f) {
    return textOf(observationOf(f), "kind") == "state" && textOf(observationOf(f), "state") == "lost";
  });
  ASSERT_FALSE(pushes.empty());
  expectNumberedFromOne(pushes);
  EXPECT_EQ(textOf(observationOf(pushes.back()), "stop_reason"), "runtime_process_lost");
  // The 300 ms drain gives any late push time to arrive, so counting all frames afterwards shows
  // the lost state was the last push.
  daemon_->drain(std::chrono::milliseconds(300));
  std::size_t pushed = 0;
  for (const Line& f : daemon_->frames()) pushed += isPush(f) ? 1 : 0;
  EXPECT_EQ(pushed, pushes.size()) << "nothing pushed after the loss";
  // The lost runtime's slot is freed, so control calls no longer find it.
  EXPECT_EQ(daemon_->call("runtime.execution.cancel", controlParams(1)).errorCode(), "remote_execution_unavailable");
  EXPECT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
}

TEST_F(ExecutionHostE2eTest, FourRuntimesFillTheTableAndARepeatedCloseFreesItsSlot) {
  subscribe();
  // Four runtimes fill the table, so a fifth binding is refused with resource_limit.
  for (int n = 1; n <= 4; ++n) ASSERT_NE(start(n, "hang").result(), nullptr) << n << daemon_->stderrText();
  EXPECT_EQ(start(5, "hang").errorCode(), "resource_limit");
  // The cancel is accepted for the running generation 1; the same ids with generation 2 are a
  // mismatch.
  EXPECT_EQ(daemon_->call("runtime.execution.cancel", controlParams(1)).result() != nullptr, true);
  EXPECT_EQ(daemon_->call("runtime.execution.cancel", controlParams(1, 2)).errorCode(), "execution_binding_mismatch");
  // The cancel ends binding 1's turn in an idle state, which is read here so its pushes are
  // counted.
  pushesUntil(1, endsTurn);
  daemon_->drain(std::chrono::milliseconds(200));
  // cursor counts every push received so far across all four bindings, and it is the point the
  // later resubscribe resumes after.
  std::size_t cursor = 0;
  for (const Line& f : daemon_->frames()) cursor += isPush(f) ? 1 : 0;

  // Without a subscriber the close notice cannot be pushed: the first close
  // keeps the runtime, its repeat frees the slot.
  EXPECT_EQ(daemon_->resultOf("runtime.execution.unsubscribe", R"("subscription_id":")" + subscriptionId_ + "\"")
                .find("cancelled") != nullptr,
            true);
  // Starting a runtime needs a live subscription to push to.
  EXPECT_EQ(start(5, "hang").errorCode(), "execution_subscription_required");
  EXPECT_EQ(daemon_->call("runtime.execution.close", controlParams(1)).errorCode(), "execution_subscription_required");
  // Both closes answer the same error, yet after the second one binding 1 is gone: the cancel
  // below finds no runtime, and the fifth start later fits in the freed slot.
  EXPECT_EQ(daemon_->call("runtime.execution.close", controlParams(1)).errorCode(), "execution_subscription_required");
  EXPECT_EQ(daemon_->call("runtime.execution.cancel", controlParams(1)).errorCode(), "remote_execution_unavailable");

  // Once pushes have been sent, a new subscription must say where it resumes; giving the count of
  // pushes received is accepted and echoed back as current_cursor.
  EXPECT_EQ(daemon_->call("runtime.execution.subscribe", "").errorCode(), "execution_resubscribe_required");
  const json::Value resubscribed =
      daemon_->resultOf("runtime.execution.subscribe", R"("after_cursor":)" + std::to_string(cursor));
  ASSERT_FALSE(resubscribed.isNull());
  EXPECT_EQ(numberOf(&resubscribed, "current_cursor"), std::to_string(cursor));
  ASSERT_NE(start(5, "say:fifth").result(), nullptr) << daemon_->stderrText();
  // The fifth binding's pushes number from 1, not from the cursor.
  expectNumberedFromOne(pushesUntil(5, endsTurn));
  EXPECT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
}

TEST_F(ExecutionHostE2eTest, EachCheckAnswersItsError) {
  subscribe();
  // Builds start parameters from binding 1 with one field changed by `change`.
  const auto withBinding = [&](auto change, std::string_view prompt = "say:x") {
    ExecutionBinding b = binding(1);
    change(b);
    return startParams(b, prompt);
  };
  // Malformed input answers invalid_remote_execution, well-formed values that disagree with this
  // daemon answer execution_binding_mismatch, and protocol version 3 or another backend answers
  // runtime_failure. For example, 64 'A' characters are refused as malformed, while 64 '0'
  // characters are accepted as well formed but do not match.
  const std::vector<std::pair<std::string, std::string>> refusedStarts = {
      {startParams(binding(1), "say:x", {}, "relative/dir"), "invalid_remote_execution"},
      {startParams(binding(1), ""), "invalid_remote_execution"},
      {startParams(binding(1), std::string(262'145, 'x')), "invalid_remote_execution"},
      {startParams(binding(1), "say:x", std::string(64, 'A')), "invalid_remote_execution"},
      {startParams(binding(1), "say:x", std::string(64, '0')), "execution_binding_mismatch"},
      {withBinding([](ExecutionBinding& b) { b.runId = "not-an-id"; }), "invalid_remote_execution"},
      {withBinding([](ExecutionBinding& b) { b.executionEpoch = idOf(3, 'e'); }), "execution_binding_mismatch"},
      {withBinding([](ExecutionBinding& b) { b.policyDigest = std::string(64, 'a'); }), "execution_binding_mismatch"},
      {withBinding([](ExecutionBinding& b) { b.acpProtocolVersion = 3; }), "runtime_failure"},
      {withBinding([](ExecutionBinding& b) { b.backendId = "other-backend"; }), "runtime_failure"},
      {R"("binding":{})", "invalid_parameters"},
  };
  for (const auto& [params, code] : refusedStarts) {
    EXPECT_EQ(daemon_->call("runtime.execution.start", params).errorCode(), code) << params.substr(0, 300);
  }

  // Binding 4 was never started, so its cancel and close find no runtime; while a subscription is
  // active, a second subscribe is refused even with a cursor.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"runtime.execution.subscribe", R"("after_cursor":3)"},
      {"runtime.execution.unsubscribe", R"("subscription_id":"00000000-0000-4000-8000-000000000000")"},
      {"runtime.execution.unsubscribe", R"("subscription_id":")" + std::string(129, 'a') + "\""},
      {"runtime.execution.trace.subscribe", R"("source_id":"NOT-A-UUID")"},
      {"runtime.execution.cancel", controlParams(4)},
      {"runtime.execution.close", controlParams(4)},
      {"runtime.execution.permission.resolve",
       R"("runtime_session_id":"x","process_instance_id":"y","execution_binding_digest":"z","approval_id":"a","request_payload_binding_digest":"b","decision":"approved")"},
  };
  // codes[i] is the answer expected for refused[i], so a row added to one list needs its code at
  // the same place in the other.
  const std::vector<std::string> codes = {"execution_subscription_active", "not_found", "invalid_parameters",
                                          "invalid_parameters", "remote_execution_unavailable",
                                          "remote_execution_unavailable", "remote_execution_unavailable"};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(daemon_->call(refused[i].first, refused[i].second).errorCode(), codes[i]) << refused[i].first;
  }
  // Trace unsubscribe answers cancelled for any id, here one that was never opened.
  const json::Value trace = daemon_->resultOf("runtime.execution.trace.unsubscribe", R"("subscription_id":"any:id")");
  EXPECT_EQ(json::serialize(trace), R"({"cancelled":true})");
  // With no source given, the trace subscription takes the daemon's own installation id as its
  // source.
  const json::Value traced = daemon_->resultOf("runtime.execution.trace.subscribe", "");
  EXPECT_EQ(textOf(&traced, "source_id"), kInstallationId);
  EXPECT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
}

}  // namespace
}  // namespace orvex::e2e
