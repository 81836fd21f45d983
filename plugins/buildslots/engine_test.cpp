/*
 * Drives the slotkeeper request engine the way the server does: each JSON line is parsed and
 * routed, and the answers are compared as canonical JSON text. The fixture builds a test queue
 * holding ticket 1 as queued and ticket 2 as completed, a store over that queue, and an engine
 * over the store. The tests cover plain panel requests and unsupported methods, presses that
 * become workspaces/spawn requests to the host, the host's answers that complete those presses, a
 * failed queue scan, and the action id forms that parseActionTicket accepts.
 */
#include "plugins/buildslots/engine.h"

#include <gtest/gtest.h>

#include "plugins/buildslots/testing/test_queue.h"
#include "plugins/kit/envelope.h"

namespace orvex::slotkeeper {
namespace {

using testing::TestQueue;

class EngineTest : public ::testing::Test {
 protected:
  // Ticket 1 is queued, so it shows in the active section as open-active-1. Ticket 2 is completed,
  // so it shows under recent results as open-recent-2.
  EngineTest() : store_(q_.store()), engine_(store_) {
    q_.simple(1, "queued");
    q_.simple(2, "completed");
  }
  // Routes one line as the server does and returns the answers serialised.
  std::vector<std::string> send(const std::string& line) {
    auto message = json::parse(line);
    EXPECT_TRUE(message.has_value()) << line;
    // Only a message with a string "method" member is a request. Host answers carry just an id and
    // a result or error, so they go to handleHostResponse.
    const json::Value* method = plugins::memberOfKind(*message, "method", json::Value::Kind::String);
    auto answers = method ? engine_.handleRequest(*message, method->asString()) : engine_.handleHostResponse(*message);
    std::vector<std::string> out;
    // The canonical form writes members in key order, which is why every expected string lists
    // error, id, jsonrpc and result alphabetically.
    for (const auto& a : answers) out.push_back(*plugins::pluginCanonicalJSON(a));
    return out;
  }
  std::string one(const std::string& line) {
    auto out = send(line);
    EXPECT_EQ(out.size(), 1u) << line;
    return out.empty() ? "" : out[0];
  }
  // `instance` is pasted straight after the action id member, so callers pass either "" or a
  // member with a leading comma, such as ,"instanceId":"A".
  std::string press(int id, const std::string& action, const std::string& instance) {
    return one(R"({"id":)" + std::to_string(id) + R"(,"method":"plugin/panelEvent","params":{"event":"press","id":")" + action + "\"" + instance + "}}");
  }

  // Members are built in declaration order: store_ is made from q_, and engine_ keeps a reference
  // to store_, so reordering these fields would use them before they exist.
  TestQueue q_;
  SlotkeeperStore store_;
  SlotkeeperPluginEngine engine_;
};

TEST_F(EngineTest, PanelRequests) {
  // A shutdown without an id is a notification and gets no answer, while the same request with an
  // id, even a null one, is answered.
  EXPECT_TRUE(send(R"({"method":"plugin/shutdown"})").empty());
  EXPECT_EQ(one(R"({"id":null,"method":"plugin/activate"})"),
            R"({"id":null,"jsonrpc":"2.0","result":{"activated":true,"localOnly":true}})");
  EXPECT_EQ(one(R"({"id":2,"method":"plugin/shutdown"})"), R"({"id":2,"jsonrpc":"2.0","result":{"shutdown":true}})");
  // panelAction and command fail with the same "Unsupported method." error as an unknown name.
  for (const char* m : {"plugin/panelAction", "plugin/command", "other"}) {
    EXPECT_EQ(one(std::string(R"({"id":3,"method":")") + m + "\"}"),
              R"({"error":{"code":-32601,"message":"Unsupported method."},"id":3,"jsonrpc":"2.0"})");
  }
  EXPECT_EQ(one(R"({"id":4,"method":"plugin/panelSnapshot","params":{"panel":"progress"}})"),
            R"({"error":{"code":-32602,"message":"Unknown panel."},"id":4,"jsonrpc":"2.0"})");
  // No params: the panel "slotkeeper", the instance "legacy".
  EXPECT_NE(one(R"({"id":5,"method":"plugin/panelSnapshot"})").find(R"("actionID":"open-active-1")"), std::string::npos);
  // With no instanceId the press looks up the rows stored by the snapshot just above. The spawn is
  // the engine's first host request, so it takes id 1.
  EXPECT_EQ(press(6, "open-active-1", ""), R"({"id":1,"jsonrpc":"2.0","method":"workspaces/spawn","params":{"createWorktree":false,"directory":"/w/app","name":"app","reuseExisting":true}})");
}

TEST_F(EngineTest, PressesOpenTheWorktreeThroughTheHost) {
  // Only instance A takes a snapshot here, so only A's presses can find rows.
  one(R"({"id":1,"method":"plugin/panelSnapshot","params":{"instanceId":"A","workspace":{"directory":"/w/app"}}})");
  const std::string handledFalse = R"("result":{"handled":false})";
  // Instance B never asked for a snapshot, so its press is answered as not handled.
  EXPECT_NE(press(2, "open-selected-1", R"(,"instanceId":"B")").find(handledFalse), std::string::npos);
  // The rejected ids are: no ticket, a ticket with a trailing letter, an unknown verb, and a
  // ticket that is not among the shown rows.
  for (const char* bad : {"open-selected-", "open-selected-1a", "close-selected-1", "open-selected-99"}) {
    EXPECT_NE(press(3, bad, R"(,"instanceId":"A")").find(handledFalse), std::string::npos) << bad;
  }
  EXPECT_NE(one(R"({"id":3,"method":"plugin/panelEvent","params":{"event":"hover","id":"open-selected-1","instanceId":"A"}})").find(handledFalse), std::string::npos);

  // Each handled press sends one host request and gets no panel answer yet. Host ids count up, 1
  // then 2, independently of the panel ids 10 and 11.
  EXPECT_NE(press(10, "open-selected-1", R"(,"instanceId":"A")").find(R"("id":1,"jsonrpc":"2.0","method":"workspaces/spawn")"), std::string::npos);
  EXPECT_NE(press(11, "open-recent-2", R"(,"instanceId":"A")").find(R"("id":2,"jsonrpc":"2.0","method":"workspaces/spawn")"), std::string::npos);
  EXPECT_EQ(engine_.pendingCount(), 2u);
  // The host's answer completes the waiting event once.
  EXPECT_EQ(one(R"({"id":1,"result":{"workspaceId":"w"}})"), R"({"id":10,"jsonrpc":"2.0","result":{"handled":true}})");
  // The pending entry for host id 1 is gone once answered, so a second answer with that id
  // produces nothing.
  EXPECT_TRUE(send(R"({"id":1,"result":{}})").empty());
  // An id given as the text "2" matches request 2; an error without code gets -32603.
  EXPECT_EQ(one(R"({"id":"2","error":{"message":"no"}})"), R"({"error":{"code":-32603,"message":"no"},"id":11,"jsonrpc":"2.0"})");
  // This press takes host id 3.
  press(12, "open-selected-1", R"(,"instanceId":"A")");
  // The number 3.0 still matches request 3, and an error with no message gets the default text.
  EXPECT_EQ(one(R"({"id":3.0,"error":{"code":-5}})"),
            R"({"error":{"code":-5,"message":"Orvex could not open the build worktree."},"id":12,"jsonrpc":"2.0"})");
  // An answer without an id matches nothing and is dropped.
  EXPECT_TRUE(send(R"({"result":{}})").empty());
}

TEST_F(EngineTest, ScanFailureShowsAnEmptyQueueWithOneIgnoredRecord) {
  // A plain file named as the queue root makes the scan fail.
  TestQueue::write(q_.root() / "blocker", "x");
  const SlotkeeperStore broken({{"ORVEX_BUILDPOOL_ROOT", (q_.root() / "blocker").string()}},
                               [] { return testing::kNow; }, [](std::int32_t, Seconds) { return true; });
  SlotkeeperPluginEngine engine(broken);
  auto answers = engine.handleRequest(*json::parse(R"({"id":1,"method":"plugin/panelSnapshot"})"), "plugin/panelSnapshot");
  ASSERT_EQ(answers.size(), 1u);
  const std::string text = *plugins::pluginCanonicalJSON(answers[0]);
  // The failed scan shows up as one ignored malformed record beside an otherwise empty queue.
  EXPECT_NE(text.find("1 malformed record(s) were ignored"), std::string::npos);
  EXPECT_NE(text.find("No builds are waiting"), std::string::npos);
}

TEST(ActionTicket, Forms) {
  EXPECT_EQ(parseActionTicket("open-selected-1"), 1u);
  // After the "open-active-" prefix the ticket text is "-0", which the ticket rules accept as
  // zero.
  EXPECT_EQ(parseActionTicket("open-active--0"), 0u);
  // A plus sign is allowed, and the largest 64-bit value fits; the next number, one higher,
  // overflows and is refused.
  EXPECT_EQ(parseActionTicket("open-recent-+18446744073709551615"), 18446744073709551615u);
  EXPECT_FALSE(parseActionTicket("open-recent-18446744073709551616").has_value());
  EXPECT_FALSE(parseActionTicket("open-x-1").has_value());
}

}  // namespace
}  // namespace orvex::slotkeeper
