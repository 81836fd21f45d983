// Streamed agent messages: creation, append, replace and replay; the
// refusals in their order, each leaving the state as it was; the table's
// order by latest change; and compaction of a full table.
#include "divida/runs/runtime_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "divida/state/event_emission.h"
#include "divida/runs/testing/runtime_message_fixture.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

using Kind = RuntimeMessageMutationKind;

// Adds a builder for observations on the fixture's session and run at generation 1, plus a
// shorthand that applies them to the fixture's state.
class RuntimeMessages : public testing::RuntimeMessageFixture {
 public:
  // The defaults are an Append observed at 1000. Only the message id, revision and chunk must be
  // given.
  AgentMessageObservation obs(std::string_view messageId, std::uint64_t revision, std::string_view chunk,
                              Kind kind = Kind::Append, std::int64_t at = 1000) const {
    AgentMessageObservation o;
    o.runtimeSessionId = sessionId;
    o.runId = runId;
    o.runGeneration = 1;
    o.runtimeMessageId = messageId;
    o.revisionOrOffset = revision;
    o.chunk = chunk;
    o.observedAtMs = at;
    o.kind = kind;
    return o;
  }

  Result<AppliedAgentMessage> apply(const AgentMessageObservation& o) {
    return applyAgentMessageObservation(state(), o);
  }
};

// Revisions may jump, from 5 to 10, as long as each one exceeds the last. Three chunks give three
// events and three commits, which on top of the fixture's commit makes snapshotVersion 4.
TEST_F(RuntimeMessages, ChunksCreateAppendAndReplaceAMessage) {
  auto created = apply(obs("m1", 5, "Hello", Kind::Append, 1000));
  ASSERT_TRUE(created) << errorName(created.error());
  EXPECT_FALSE(created->replayed);
  EXPECT_EQ(created->message.text, "Hello");
  EXPECT_EQ(created->message.createdAtMs, 1000);
  EXPECT_FALSE(created->message.finalized);
  ASSERT_EQ(state().runtimeMessageMutations.size(), 1u);
  EXPECT_EQ(state().runtimeMessageMutations[0].mutationCount, 1u);

  auto appended = apply(obs("m1", 10, ", world", Kind::Append, 2000));
  ASSERT_TRUE(appended) << errorName(appended.error());
  EXPECT_EQ(appended->message.text, "Hello, world");
  EXPECT_EQ(appended->message.revisionOrOffset, 10u);
  EXPECT_EQ(appended->message.createdAtMs, 1000);
  EXPECT_EQ(appended->message.updatedAtMs, 2000);

  auto replaced = apply(obs("m1", 11, "Goodbye", Kind::Upsert, 3000));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->message.text, "Goodbye");

  ASSERT_EQ(state().runtimeMessages.size(), 1u);
  EXPECT_EQ(state().runtimeMessages[0], replaced->message);
  const RuntimeMessageMutation& mu = state().runtimeMessageMutations[0];
  EXPECT_EQ(mu.revisionOrOffset, 11u);
  EXPECT_EQ(mu.mutation, Kind::Upsert);
  EXPECT_EQ(mu.mutationCount, 3u);
  EXPECT_EQ(mu.payloadDigest, runtimeMessageMutationDigest(true, "Goodbye"));
  EXPECT_EQ(mu.materializedDigest, runtimeMessageMaterializedDigest("Goodbye"));

  ASSERT_EQ(state().events.size(), 3u);
  const Event& e = state().events.back();
  EXPECT_EQ(e.kind, EventKind::RuntimeMessageChanged);
  EXPECT_EQ(e.summary, "runtime agent message updated");
  EXPECT_EQ(e.runId, runId);
  EXPECT_EQ(e.taskId, taskId);
  EXPECT_EQ(e.correlationId, sessionId);
  EXPECT_EQ(e.causationId, runId);
  EXPECT_EQ(e.createdAtMs, 3000);
  ASSERT_EQ(e.changes.size(), 1u);
  EXPECT_EQ(e.changes[0], EventChange{replaced->message});
  EXPECT_EQ(state().snapshotVersion, 4u);  // the fixture's commit, then one per chunk

  ASSERT_TRUE(reload());
  EXPECT_EQ(state().runtimeMessages[0], replaced->message);
}

// "a" and "u" hold the same text, so their text digests are equal, while their payload digests
// differ by kind alone.
TEST_F(RuntimeMessages, PayloadDigestsDependOnTheKindAndTheTextDigestOnTheTextAlone) {
  ASSERT_TRUE(apply(obs("a", 1, "same", Kind::Append)));
  ASSERT_TRUE(apply(obs("u", 2, "same", Kind::Upsert)));
  const auto& mus = state().runtimeMessageMutations;
  EXPECT_EQ(mus[0].payloadDigest, runtimeMessageMutationDigest(false, "same"));
  EXPECT_NE(mus[0].payloadDigest, mus[1].payloadDigest);
  EXPECT_EQ(mus[0].materializedDigest, mus[1].materializedDigest);
}

// The replay uses a later time (9000), but updatedAtMs stays at 1000 and neither the events nor
// the journal change.
TEST_F(RuntimeMessages, ARepeatOfTheLatestChangeIsAReplayAndStoresNothing) {
  ASSERT_TRUE(apply(obs("m1", 1, "Hi", Kind::Append)));
  ASSERT_TRUE(apply(obs("m1", 2, " there", Kind::Append)));
  const auto journal = store.journal();
  const auto events = state().events.size();

  auto replay = apply(obs("m1", 2, " there", Kind::Append, 9000));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->message.text, "Hi there");
  EXPECT_EQ(replay->message.updatedAtMs, 1000);
  EXPECT_EQ(state().events.size(), events);
  EXPECT_EQ(store.journal(), journal);

  // The same revision with a different chunk, or with a different kind, is a conflict rather than
  // a replay.
  for (const auto& other : {obs("m1", 2, " where", Kind::Append), obs("m1", 2, " there", Kind::Upsert)}) {
    auto r = apply(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(errorName(r.error()), "RuntimeMessageReplayConflict");
  }

  // Still a replay once the message is final and the run has ended.
  state().runtimeMessages[0].finalized = true;
  // The state is edited directly without a commit. The replay is answered before the run and
  // session states are looked at.
  state().runs[0].state = RunState::Succeeded;
  state().runtimeSessions[0].state = RuntimeSessionState::Closed;
  auto late = apply(obs("m1", 2, " there", Kind::Append));
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->replayed);
}

// Each case changes just enough that its own check is the first to fail, and the cases are listed
// in the order the code checks.
TEST_F(RuntimeMessages, RefusalsComeInOrderAndChangeNothing) {
  struct Case {
    std::string_view what;
    std::function<void(RuntimeMessages&, AgentMessageObservation&)> setUp;
    std::string_view expected;
  };
  // A text exactly at the bound passes, while a chunk one byte longer is refused.
  const std::string big(kMaxRuntimeMessageTextBytes, 'x');
  const std::string tooBig(kMaxRuntimeMessageTextBytes + 1, 'x');
  // Every case starts from message "m1" at revision 5 in the session.
  const std::vector<Case> cases = {
      {"lost durability", [](auto& f, auto&) { f.state().durabilityLost = true; }, "DurabilityUnavailable"},
      {"lists of different lengths", [](auto& f, auto&) { f.state().runtimeMessageMutations.pop_back(); },
       "CorruptStore"},
      {"revision 0", [](auto&, auto& o) { o.revisionOrOffset = 0; }, "InvalidRuntimeMessage"},
      {"negative time", [](auto&, auto& o) { o.observedAtMs = -1; }, "InvalidRuntimeMessage"},
      {"empty chunk", [](auto&, auto& o) { o.chunk = ""; }, "InvalidRuntimeMessage"},
      {"chunk over the bound", [&](auto&, auto& o) { o.chunk = tooBig; }, "InvalidRuntimeMessage"},
      {"unknown session", [](auto&, auto& o) { o.runtimeSessionId = "00000000-0000-4000-8000-999999999999"; },
       "RuntimeIntentMissing"},
      {"unknown run", [](auto&, auto& o) { o.runId = "00000000-0000-4000-8000-999999999999"; }, "UnknownRun"},
      {"other generation", [](auto&, auto& o) { o.runGeneration = 2; }, "RuntimeSessionMismatch"},
      {"position of another message", [](auto&, auto& o) { o.revisionOrOffset = 5; }, "RuntimeMessageReplayConflict"},
      {"new message below the highest", [](auto&, auto& o) { o.revisionOrOffset = 3; }, "StaleRuntimeMessage"},
      {"mutation record out of place",
       [](auto& f, auto& o) {
         // m2 at 6 comes after m1, and swapping the two mutation records leaves m1's record at the
         // wrong index.
         f.putMessage(f.sessionId, f.runId, "m2", 6);
         std::swap(f.state().runtimeMessageMutations[0], f.state().runtimeMessageMutations[1]);
         o.runtimeMessageId = "m1";
       },
       "CorruptStore"},
      {"existing message below the highest",
       [](auto& f, auto& o) {
         // m2 at 8 raises the session's highest revision, so m1 at 7 differs from its stored 5 (no
         // replay) and is stale.
         f.putMessage(f.sessionId, f.runId, "m2", 8);
         o.runtimeMessageId = "m1";
         o.revisionOrOffset = 7;
       },
       "StaleRuntimeMessage"},
      {"finalized message",
       [](auto& f, auto& o) {
         f.state().runtimeMessages[0].finalized = true;
         o.runtimeMessageId = "m1";
       },
       "RuntimeMessageFinalized"},
      {"1024 changes already",
       [](auto& f, auto& o) {
         // The mutation count of m1 is set directly to the limit, so one more change of m1 is
         // refused.
         f.state().runtimeMessageMutations[0].mutationCount = kMaxRuntimeMessageMutations;
         o.runtimeMessageId = "m1";
       },
       "RuntimeMessageMutationLimit"},
      {"session full",
       [](auto& f, auto& o) {
         // Together with m1 these fill the session to its bound. Revision 100000 keeps the
         // staleness check, which comes later, from firing.
         for (std::size_t i = 1; i < kMaxRuntimeMessagesPerSession; ++i) {
           f.putMessage(f.sessionId, f.runId, "x" + std::to_string(i), 100 + i);
         }
         o.revisionOrOffset = 100000;
       },
       "RuntimeMessageSessionLimit"},
      {"run waiting for user", [](auto& f, auto&) { f.state().runs[0].state = RunState::WaitingForUser; },
       "RuntimeMessageNotAuthorized"},
      {"run finished", [](auto& f, auto&) { f.state().runs[0].state = RunState::Failed; },
       "RuntimeMessageNotAuthorized"},
      {"session idle", [](auto& f, auto&) { f.state().runtimeSessions[0].state = RuntimeSessionState::Idle; },
       "RuntimeMessageNotAuthorized"},
      {"append past the text bound",
       [&](auto& f, auto& o) {
         // The stored text already has the bound's full length, so even a one-byte append
         // overflows it.
         f.state().runtimeMessages[0].text = big;
         o.runtimeMessageId = "m1";
         o.chunk = "y";
       },
       "RuntimeMessageTooLarge"},
      {"first chunk only spaces", [](auto&, auto& o) { o.chunk = " \t\r\n"; }, "InvalidRuntimeMessage"},
      {"first chunk not UTF-8", [](auto&, auto& o) { o.chunk = "\xff"; }, "InvalidRuntimeMessage"},
  };
  // Each case resets the run, the session and the two lists directly, and then puts back m1 at
  // revision 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state().runtimeMessages.clear();
    state().runtimeMessageMutations.clear();
    state().runs[0].state = RunState::Working;
    state().runtimeSessions[0].state = RuntimeSessionState::Running;
    putMessage(sessionId, runId, "m1", 5);
    // The default observation is a new message "new" at revision 9, above m1's 5. A case that only
    // sets the revision to 5 hits m1's position and conflicts.
    AgentMessageObservation o = obs("new", 9, "chunk");
    c.setUp(*this, o);
    const auto messages = state().runtimeMessages;
    const auto mutations = state().runtimeMessageMutations;
    const auto journal = store.journal();
    auto r = apply(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(errorName(r.error()), c.expected);
    EXPECT_EQ(state().runtimeMessages, messages);
    EXPECT_EQ(state().runtimeMessageMutations, mutations);
    EXPECT_TRUE(state().events.empty());
    EXPECT_EQ(store.journal(), journal);
    // Cleared so that the durability case does not fail every case after it.
    state().durabilityLost = false;
  }
}

// A whole message exactly at the bound is accepted as one upsert.
TEST_F(RuntimeMessages, TextBoundsAtTheEdge) {
  const std::string big(kMaxRuntimeMessageTextBytes, 'x');
  ASSERT_TRUE(apply(obs("m1", 1, big, Kind::Upsert)));  // a whole text of the bound is accepted
  ASSERT_TRUE(apply(obs("m2", 2, "text", Kind::Append)));
  // Whitespace alone is accepted here because the text checked is the whole "text   ".
  auto spaces = apply(obs("m2", 3, "   ", Kind::Append));  // only spaces, after other text
  ASSERT_TRUE(spaces);
  EXPECT_EQ(spaces->message.text, "text   ");
}

TEST_F(RuntimeMessages, AChangedMessageMovesToTheEndWithItsMutationRecord) {
  ASSERT_TRUE(apply(obs("m1", 1, "one")));
  ASSERT_TRUE(apply(obs("m2", 2, "two")));
  ASSERT_TRUE(apply(obs("m3", 3, "three")));
  // Changing m1 moves it behind m2 and m3, and each mutation record follows its message.
  ASSERT_TRUE(apply(obs("m1", 4, "!")));
  std::vector<std::string> order;
  for (std::size_t i = 0; i < state().runtimeMessages.size(); ++i) {
    order.push_back(state().runtimeMessages[i].runtimeMessageId);
    EXPECT_EQ(state().runtimeMessageMutations[i].runtimeMessageId, order.back());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"m2", "m3", "m1"}));
  EXPECT_EQ(state().runtimeMessages.back().text, "one!");
  EXPECT_EQ(state().runtimeMessageMutations.back().mutationCount, 2u);
  ASSERT_TRUE(reload());
}

TEST_F(RuntimeMessages, TheUpdateTimeNeverGoesBack) {
  ASSERT_TRUE(apply(obs("m1", 1, "a", Kind::Append, 5000)));
  // The observation at 4000 comes earlier than the stored 5000.
  auto r = apply(obs("m1", 2, "b", Kind::Append, 4000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message.updatedAtMs, 5000);
  EXPECT_EQ(r->message.createdAtMs, 5000);
}

// These are the producing states other than Working and Running.
TEST_F(RuntimeMessages, WaitingForApprovalAndRequiresActionMayStillProduce) {
  state().runs[0].state = RunState::WaitingForApproval;
  state().runtimeSessions[0].state = RuntimeSessionState::RequiresAction;
  EXPECT_TRUE(apply(obs("m1", 1, "a")));
}

// A full table: 1000 messages over two finished runs and the fixture's run.
class FullTable : public RuntimeMessages {
 protected:
  // Ids for a second run that will be finished, its closed session, and a second running session
  // of the fixture's run.
  const std::string doneRun = testing::canonicalId(20);
  const std::string doneSession = testing::canonicalId(21);
  const std::string otherSession = testing::canonicalId(22);

  // The finished run becomes runs[1]. Its two messages sit after 400 of the working run, so
  // compaction must walk past messages of a run that is not finished.
  void fill(RunState doneState) {
    addRun(testing::canonicalId(19), doneRun, doneState);
    addSession(doneSession, doneRun, RuntimeSessionState::Closed);
    addSession(otherSession, runId, RuntimeSessionState::Running);
    // Oldest first: 400 of the fixture's run, 2 of the finished run, then
    // the fixture's run again (no session over its own bound).
    for (std::size_t i = 0; i < 400; ++i) putMessage(otherSession, runId, "o" + std::to_string(i), i + 1);
    // done-1 is placed ahead of done-2, so it is the one compaction removes.
    putMessage(doneSession, doneRun, "done-1", 1);
    putMessage(doneSession, doneRun, "done-2", 2);
    for (std::size_t i = 400; i < 500; ++i) putMessage(otherSession, runId, "o" + std::to_string(i), i + 1);
    // The fixture's session takes whatever is left, until the whole table reaches its bound.
    for (std::size_t i = 0; state().runtimeMessages.size() < kMaxRuntimeMessages; ++i) {
      putMessage(sessionId, runId, "s" + std::to_string(i), i + 1);
    }
  }
};

// The new message first triggers a compaction, which removes done-1 and commits, and then the
// message is stored: the fixture's commit plus these two gives snapshotVersion 3.
TEST_F(FullTable, ANewMessageFirstCompactsTheOldestMessageOfAFinishedRun) {
  fill(RunState::Succeeded);
  auto r = apply(obs("fresh", 100000, "new"));
  ASSERT_TRUE(r) << errorName(r.error());
  ASSERT_EQ(state().runtimeMessages.size(), kMaxRuntimeMessages);
  EXPECT_FALSE(findIndex<RuntimeMessage>(state(), doneSession, "done-1"));
  EXPECT_TRUE(findIndex<RuntimeMessage>(state(), doneSession, "done-2"));
  EXPECT_EQ(state().runtimeMessages.back().runtimeMessageId, "fresh");
  EXPECT_EQ(state().runtimeMessageMutations.size(), kMaxRuntimeMessages);

  ASSERT_EQ(state().events.size(), 2u);
  const Event& compacted = state().events[0];
  EXPECT_EQ(compacted.summary, "terminal runtime message compacted");
  EXPECT_EQ(compacted.kind, EventKind::RuntimeMessageChanged);
  // The compaction event is opened without a run, so its run id is the nil id.
  EXPECT_EQ(compacted.runId, kNilUuid);
  EXPECT_EQ(compacted.correlationId, doneSession);
  EXPECT_EQ(compacted.createdAtMs, 1000);
  ASSERT_EQ(compacted.changes.size(), 1u);
  EXPECT_EQ(compacted.changes[0], (EventChange{RuntimeMessageRef{doneSession, "done-1"}}));
  EXPECT_EQ(state().snapshotVersion, 3u);  // the compaction commits on its own
}

TEST_F(FullTable, WithoutAFinishedRunTheTableIsFull) {
  fill(RunState::Succeeded);
  // With runs[1] working again, no message belongs to a finished run, compaction removes nothing,
  // and no event is made.
  state().runs[1].state = RunState::Working;
  auto r = apply(obs("fresh", 100000, "new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(errorName(r.error()), "StoreFull");
  EXPECT_EQ(state().runtimeMessages.size(), kMaxRuntimeMessages);
  EXPECT_TRUE(state().events.empty());

  // A change of a stored message needs no room.
  EXPECT_TRUE(apply(obs("s0", 100001, "more")));
}

TEST_F(FullTable, CompactionRefusesACorruptOrOverfullTable) {
  fill(RunState::Failed);
  // The walk reaches done-1, whose generation 1 no longer matches the run, and stops with
  // CorruptStore.
  state().runs[1].generation = 2;  // the finished run's messages now name a generation it never had
  auto r = compactTerminalRuntimeMessage(state(), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(errorName(r.error()), "CorruptStore");
  state().runs[1].generation = 1;
  // One message over the bound makes compaction refuse with StoreFull.
  putMessage(sessionId, runId, "over", 100000);
  r = compactTerminalRuntimeMessage(state(), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(errorName(r.error()), "StoreFull");
  state().runtimeMessages.pop_back();
  state().runtimeMessageMutations.pop_back();
  // Exactly at the bound, done-1 is removed and the count is 1.
  r = compactTerminalRuntimeMessage(state(), 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  state().runtimeMessages.pop_back();
  state().runtimeMessageMutations.pop_back();
  // After that removal and one more pop the table is two below the bound, so nothing is done.
  EXPECT_EQ(compactTerminalRuntimeMessage(state(), 1000), 0u);  // below the bound: nothing to do
}

}  // namespace
}  // namespace orvex::divida
