/*
 * Drives a PluginEngine with JSON-RPC lines the way the host would, its readers, opener, renderer
 * and clock replaced by lambdas that record what they are given. Tests send lines through send()
 * or one() and check the canonical answers, the stored view state, the pending count and the
 * fakes' records. A snapshot either reads a current workspace's directory at once or asks the host
 * for workspaces/list under the engine's own ids. The matching response then answers under the
 * host's original id.
 */
#include "plugins/progress/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "plugins/kit/envelope.h"
#include "plugins/progress/line_loop.h"
#include "plugins/progress/testing/scratch_tree.h"

namespace orvex::progress {
namespace {

using testing::ScratchTree;

// The gate directory is root + "/.stelko/" + scope, the path a reveal-gates press hands to the
// opener. A session binds the scope to it for current-workspace filtering.
ScopeProgress scopeAt(std::string root, std::string scope, std::optional<std::string> session = std::nullopt) {
  ScopeProgress s;
  s.workspace = "ws";
  s.root = std::move(root);
  s.scope = std::move(scope);
  s.gateDirectory = s.root + "/.stelko/" + s.scope;
  s.boundSessionID = std::move(session);
  return s;
}

// An engine over in-memory pipelines: the collector hands out `hostScopes`
// for every host exchange and `directoryScopes` for a current workspace's
// directory; the renderer writes down what it was given.
class EngineTest : public ::testing::Test {
 protected:
  // The readers are, in order, a read counter, the host collector, which records each records
  // array and returns hostScopes_, and the directory inventory, which records its workspace and
  // sessions and returns directoryScopes_. observed_ counts the first two, so a flat count shows a
  // snapshot answered without reading.
  EngineTest()
      : engine_(
            PipelineReaders{
                [this] { ++observed_; },
                [this](const json::Array& records) {
                  ++observed_;
                  collectedRecords_.push_back(records);
                  return CollectionSnapshot{hostScopes_, {}, Date{}};
                },
                [this](const Workspace& w, const std::set<std::string>& sessions, CoverageBox&) {
                  inventoried_.push_back({w, sessions});
                  return directoryScopes_;
                }},
            [this](const OpenRequest& r) -> std::expected<void, std::string> {
              // With openFails_ set, this message becomes handleMessage's error, and send() keeps
              // it in lastError_.
              if (openFails_) return std::unexpected(std::string("no opener"));
              opened_.push_back(r);
              return {};
            },
            [](const std::vector<ScopeProgress>& scopes, const ViewState& view,
               const std::optional<CurrentWorkspace>& workspace, const std::vector<CoverageIssue>&, Date) {
              // Each scope is drawn as root#scope, beside the view's mode and sort and the
              // workspace name ("-" without one), so filtering and view state can be read straight
              // from the answer text.
              json::Array roots;
              for (const auto& s : scopes) roots.push_back(json::Value::string(s.root + "#" + s.scope));
              return json::Value::object({{"scopes", json::Value::array(std::move(roots))},
                                          {"mode", json::Value::string(view.scopeMode)},
                                          {"sort", json::Value::string(view.sort)},
                                          {"ws", json::Value::string(workspace ? workspace->name : "-")}});
            },
            [] { return Date{}; }) {}

  // Both no answer and a failure return an empty vector; only a failure fills lastError_, which is
  // how tests tell them apart.
  std::vector<std::string> send(const std::string& line) {
    auto message = json::parse(line);
    EXPECT_TRUE(message.has_value()) << line;
    auto answers = engine_.handleMessage(*message);
    if (!answers) {
      lastError_ = answers.error();
      return {};
    }
    std::vector<std::string> out;
    // Canonical JSON sorts keys, which is why expected answers list error and id before jsonrpc.
    for (const auto& a : *answers) out.push_back(*plugins::pluginCanonicalJSON(a));
    return out;
  }
  std::string one(const std::string& line) {
    const auto out = send(line);
    EXPECT_EQ(out.size(), 1u) << line;
    return out.empty() ? "" : out[0];
  }

  std::vector<ScopeProgress> hostScopes_;
  std::vector<ScopeProgress> directoryScopes_;
  int observed_ = 0;
  std::vector<json::Array> collectedRecords_;
  std::vector<std::pair<Workspace, std::set<std::string>>> inventoried_;
  std::vector<OpenRequest> opened_;
  bool openFails_ = false;
  std::string lastError_;
  // Declared last, so every field the lambdas reach through this is constructed before engine_.
  PluginEngine engine_;
};

TEST_F(EngineTest, AnswersThePluginMethods) {
  struct Case {
    const char* request;
    const char* answer;  // empty: no answer
  };
  // Ids of any JSON type are echoed unchanged. A message without an id gets no answer, even for a
  // known method, and panelInvalidated is answered with method-not-found.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"plugin/activate"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"activated":true,"readOnly":true}})"},
      {R"({"id":"c","method":"plugin/command","params":[1]})",
       R"({"id":"c","jsonrpc":"2.0","result":{"message":"Open the Stelko Progress dock panel."}})"},
      {R"({"id":null,"method":"plugin/panelAction","params":{"id":"sort-name"}})",
       R"({"id":null,"jsonrpc":"2.0","result":{"handled":true}})"},
      {R"({"id":[2],"method":"plugin/shutdown"})", R"({"id":[2],"jsonrpc":"2.0","result":{"stopped":true}})"},
      {R"({"id":3,"method":"plugin/panelInvalidated"})",
       R"({"error":{"code":-32601,"message":"Method not found."},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"plugin/panelSnapshot","params":{"panel":"branchyard"}})",
       R"({"error":{"code":-32602,"message":"Unknown panel."},"id":4,"jsonrpc":"2.0"})"},
      {R"({"method":"plugin/activate"})", ""},
      {R"({"method":"nothing"})", ""},
      {R"({"method":5})", ""},  // no id and no text method: neither request nor response
  };
  for (const Case& c : cases) {
    const auto out = send(c.request);
    if (c.answer[0] == '\0') {
      EXPECT_TRUE(out.empty()) << c.request;
    } else {
      ASSERT_EQ(out.size(), 1u) << c.request;
      EXPECT_EQ(out[0], c.answer);
    }
  }
  EXPECT_FALSE(engine_.storedViewState("default").has_value());  // panelAction changed nothing
}

TEST_F(EngineTest, InstanceIdsAreCutToEightyCharactersAndDefault) {
  const std::string eighty(80, 'i');
  // This id is 80 copies of i plus x, 81 characters in all, and the state is found under the
  // 80-character prefix.
  send(R"({"id":1,"method":"plugin/panelEvent","params":{"id":"sort-name","instanceId":")" + eighty + R"(x"}})");
  ASSERT_TRUE(engine_.storedViewState(eighty).has_value());
  EXPECT_EQ(engine_.storedViewState(eighty)->sort, "name");
  // An empty and a numeric instanceId both land under default, whose sort reads progress after the
  // later sort-gates event.
  send(R"({"id":2,"method":"plugin/panelEvent","params":{"id":"sort-plan","instanceId":""}})");
  send(R"({"id":3,"method":"plugin/panelEvent","params":{"id":"sort-gates","instanceId":7}})");
  EXPECT_EQ(engine_.storedViewState("default")->sort, "progress");
}

TEST(MessageLines, AnAnswerThatCannotBeWrittenIsTheProgressErrorUnderItsId) {
  const json::Value written = plugins::pluginJSONRPCResponse(json::Value::string("s1"), json::Value::object());
  EXPECT_EQ(messageLine(written)->text, "{\"id\":\"s1\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_FALSE(messageLine(written)->replaced);
  // The byte 0xFF never occurs in valid UTF-8, so this answer cannot be written. messageLine swaps
  // in an internal error (-32603) under the same id 7 and flags it replaced.
  const json::Value unwritable = plugins::pluginJSONRPCResponse(
      json::Value::integer(7), json::Value::object({{"content", json::Value::string("/w/real\xff")}}));
  const auto replaced = messageLine(unwritable);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(replaced->replaced);
  EXPECT_EQ(replaced->text,
            "{\"error\":{\"code\":-32603,\"message\":\"The progress panel could not be written.\"},\"id\":7,"
            "\"jsonrpc\":\"2.0\"}\n");
  // A request of the plug-in's own has no host id to answer under.
  const json::Value request = json::Value::object(
      {{"id", json::Value::integer(1)}, {"method", json::Value::string("x")}, {"params", json::Value::string("\xff")}});
  // With nothing to swap in, a line the plug-in sends itself yields an UnwritablePanel error
  // instead.
  EXPECT_EQ(messageLine(request).error().kind, ProgressErrorKind::UnwritablePanel);
}

TEST(CurrentWorkspace, ReadFromTheSnapshotParams) {
  ScratchTree tree;
  std::filesystem::create_directories(tree.path("real/sub"));
  std::filesystem::create_directory_symlink(tree.path("real"), tree.path("link"));
  const auto parse = [](const std::string& params) { return parseCurrentWorkspace(*json::parse(params)); };

  // A missing or non-object workspace gives no current workspace. An empty object gives one with
  // the default name in both text fields, no directory and no sessions.
  EXPECT_FALSE(parse(R"({})").has_value());
  EXPECT_FALSE(parse(R"({"workspace":"w"})").has_value());
  const auto empty = parse(R"({"workspace":{}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (CurrentWorkspace{"Current workspace", "Current workspace", std::nullopt, {}}));

  // The direction override is stripped from the name, and the numeric id is not taken, so both
  // text fields hold the cleaned name. Only the first s1 survives; the empty, numeric, repeated
  // and control-character session ids are dropped.
  const auto named = parse(R"({"workspace":{"name":"a\u202eb","id":5,"sessionIds":["s1","",7,"s1","\u0007"]}})");
  EXPECT_EQ(*named, (CurrentWorkspace{"ab", "ab", std::nullopt, {"s1"}}));

  // The link is followed and sub/.. collapsed, so the result equals the canonical real path
  // without a trailing slash.
  const auto resolved = parse(R"({"workspace":{"directory":")" + tree.path("link").string() + R"(/sub/../"}})");
  EXPECT_EQ(resolved->directory, std::filesystem::canonical(tree.path("real")).string());
  // A path that does not exist is normalized only lexically.
  const auto missing = parse(R"({"workspace":{"directory":"/no/such/./dir/x/../"}})");
  EXPECT_EQ(missing->directory, "/no/such/dir");
  // A 4097-character path and an empty one leave the directory unset rather than failing the
  // parse.
  EXPECT_FALSE(parse(R"({"workspace":{"directory":"/)" + std::string(4096, 'd') + R"("}})")->directory);
  EXPECT_FALSE(parse(R"({"workspace":{"directory":""}})")->directory);
}

TEST(PendingKeys, MatchNumbersByValueAndNeverAcrossTypes) {
  const auto key = [](const char* id) { return pendingKey(*json::parse(std::string("[") + id + "]")->asArray().data()); };
  // Numbers are keyed by value, so 1 and 1.0 share n:1. The string "1" gets an s: key, so it never
  // matches a numeric request.
  EXPECT_EQ(key("1"), "n:1");
  EXPECT_EQ(key("1.0"), "n:1");
  EXPECT_EQ(key("true"), "n:1");
  EXPECT_EQ(key("false"), "n:0");
  EXPECT_EQ(key("\"1\""), "s:1");
  EXPECT_EQ(key("null"), "x:null");
  EXPECT_NE(key("{\"a\":1}"), key("{\"a\":2}"));
}

TEST(CurrentWorkspaceScopes, RootsRelatedByWholeComponentsAndSessions) {
  const std::vector<ScopeProgress> scopes = {scopeAt("/w/app", "a"), scopeAt("/w/app", "b", "s3"),
                                             scopeAt("/w/app", "c", "s1"), scopeAt("/w/application", "d")};
  const auto names = [&](CurrentWorkspace w) {
    std::string out;
    for (const auto& s : scopesForCurrentWorkspace(scopes, w)) out += s.scope;
    return out;
  };
  // Roots relate by whole path components. /w/app/sub and /w/app take the three /w/app scopes, and
  // /w also takes /w/application, but /w/app does not, despite the shared text prefix.
  EXPECT_EQ(names({"i", "n", "/w/app/sub", {}}), "abc");
  EXPECT_EQ(names({"i", "n", "/w/app", {}}), "abc");
  EXPECT_EQ(names({"i", "n", "/w", {}}), "abcd");
  // Scope b, bound to s3, drops out; unbound a and c, bound to s1, stay. With no directory nothing
  // matches.
  EXPECT_EQ(names({"i", "n", "/w/app", {"s1", "s2"}}), "ac");
  EXPECT_EQ(names({"i", "n", std::nullopt, {}}), "");
}

TEST_F(EngineTest, HostExchangeMatchesResponsesByIdOnlyOnce) {
  hostScopes_ = {scopeAt("/w/app", "p")};
  // With no workspace in the params, each snapshot becomes a workspaces/list request under the
  // engine's counter, 1 then 2. A non-string panel is still served as progress.
  EXPECT_EQ(one(R"({"id":"s1","method":"plugin/panelSnapshot","params":{"panel":"progress"}})"),
            R"({"id":1,"jsonrpc":"2.0","method":"workspaces/list","params":{}})");
  EXPECT_EQ(one(R"({"id":"s2","method":"plugin/panelSnapshot","params":{"panel":7}})"),
            R"({"id":2,"jsonrpc":"2.0","method":"workspaces/list","params":{}})");
  // The string finds no pending numeric 1, so nothing is answered and 1 stays pending.
  EXPECT_TRUE(send(R"({"id":"1","result":{"workspaces":[]}})").empty());  // a string id is another id
  // 2.0 matches pending 2 by value, so the answer goes out under s2, drawn with the default all
  // mode and recent sort.
  EXPECT_EQ(one(R"({"id":2.0,"result":{"workspaces":[{"name":"x"}]}})"),
            R"({"id":"s2","jsonrpc":"2.0","result":{"content":{"mode":"all","scopes":["/w/app#p"],"sort":"recent","ws":"-"}}})");
  EXPECT_EQ(one(R"({"id":1,"result":{"workspaces":[{"name":"y"},3]}})"),
            R"({"id":"s1","jsonrpc":"2.0","result":{"content":{"mode":"all","scopes":["/w/app#p"],"sort":"recent","ws":"-"}}})");
  // A repeated response finds nothing pending; each pending id is answered at most once.
  EXPECT_TRUE(send(R"({"id":1,"result":{"workspaces":[]}})").empty());
  ASSERT_EQ(collectedRecords_.size(), 2u);
  EXPECT_EQ(collectedRecords_[0].size(), 1u);
  EXPECT_TRUE(collectedRecords_[1].empty());  // one element that is not an object empties the list
  EXPECT_EQ(engine_.pendingCount(), 0u);
}

TEST_F(EngineTest, HostRefusalIsAStateNodeAndChangesNothing) {
  send(R"({"id":"a","method":"plugin/panelSnapshot"})");
  send(R"({"id":"b","method":"plugin/panelSnapshot"})");
  // Host code -32000 becomes a state node asking for workspace read access, sent as the result
  // under the waiting id a.
  EXPECT_EQ(one(R"({"id":1,"error":{"code":-32000}})"),
            R"({"id":"a","jsonrpc":"2.0","result":{"content":{"kind":"error","message":"Grant workspaces.read to inspect local ledgers.","systemImageName":"lock","title":"Workspace access is off","type":"state"}}})");
  // A 250-character host message is cut to 240 characters.
  const std::string answer = one(R"({"id":2,"error":{"message":")" + std::string(250, 'm') + R"("}})");
  EXPECT_NE(answer.find(R"("message":")" + std::string(240, 'm') + R"(")"), std::string::npos);
  EXPECT_EQ(answer.find(std::string(241, 'm')), std::string::npos);
  EXPECT_EQ(collectedRecords_.size(), 0u);
  EXPECT_EQ(engine_.renderedScopes("default"), nullptr);
}

TEST_F(EngineTest, CurrentWorkspaceDirectoryIsReadAtOnce) {
  ScratchTree tree;
  const std::string dir = std::filesystem::canonical(tree.root()).string();
  directoryScopes_ = {scopeAt(dir, "mine", "s1"), scopeAt(dir, "other", "s9"), scopeAt("/elsewhere", "x")};
  // The snapshot carries a directory, so the inventory reads it at once and no host request goes
  // out.
  const std::string snapshot = R"({"id":5,"method":"plugin/panelSnapshot","params":{"instanceId":"i","workspace":{"id":"w1","name":"Alpha","sessionIds":["s1"],"directory":")" + dir + R"("}}})";
  // Only mine is drawn: other is bound to s9, which the workspace's sessions lack, and /elsewhere
  // lies outside dir.
  EXPECT_EQ(one(snapshot),
            R"({"id":5,"jsonrpc":"2.0","result":{"content":{"mode":"current","scopes":[")" + dir +
                R"(#mine"],"sort":"recent","ws":"Alpha"}}})");
  ASSERT_EQ(inventoried_.size(), 1u);
  EXPECT_EQ(inventoried_[0].first, (Workspace{"Alpha", dir}));
  EXPECT_EQ(inventoried_[0].second, std::set<std::string>{"s1"});
  EXPECT_EQ(observed_, 1);
  EXPECT_EQ(engine_.storedViewState("i")->scopeMode, "current");

  // After a panel event the next snapshot is drawn from the cache, the one after reads again.
  EXPECT_EQ(one(R"({"id":6,"method":"plugin/panelEvent","params":{"instanceId":"i","id":"sort-name"}})"),
            R"({"id":6,"jsonrpc":"2.0","result":{"handled":true}})");
  EXPECT_NE(one(snapshot).find(R"("sort":"name")"), std::string::npos);
  EXPECT_EQ(observed_, 1);
  one(snapshot);
  EXPECT_EQ(observed_, 2);

  // Choosing All goes to the host.
  send(R"({"id":7,"method":"plugin/panelEvent","params":{"instanceId":"i","id":"scope","value":"all"}})");
  // In all mode the same snapshot goes to the host, under request id 1.
  EXPECT_EQ(one(snapshot), R"({"id":1,"jsonrpc":"2.0","method":"workspaces/list","params":{}})");
  // The current workspace's own record is added to the host's list.
  one(R"({"id":1,"result":{"workspaces":[]}})");
  ASSERT_EQ(collectedRecords_.size(), 1u);
  // The current workspace is added as a local, running, visible record carrying its name and
  // directory.
  EXPECT_EQ(*plugins::pluginCanonicalJSON(json::Value::array(collectedRecords_[0])),
            R"([{"directory":")" + dir + R"(","name":"Alpha","running":true,"target":"local","visible":true}])");
}

TEST_F(EngineTest, MissingCurrentDirectoryIsAnErrorAfterTheSwitch) {
  // The missing directory fails the snapshot with no answer, yet the stored mode has already
  // switched to current.
  EXPECT_TRUE(send(R"({"id":1,"method":"plugin/panelSnapshot","params":{"workspace":{"id":"w","directory":"/no/such/dir"}}})").empty());
  EXPECT_EQ(lastError_, "The workspace root is not a readable real directory.");
  EXPECT_EQ(engine_.storedViewState("default")->scopeMode, "current");
  // A workspace without a directory goes through the host; its current collection is empty.
  EXPECT_EQ(one(R"({"id":2,"method":"plugin/panelSnapshot","params":{"workspace":{"id":"v","sessionIds":["s"]}}})"),
            R"({"id":1,"jsonrpc":"2.0","method":"workspaces/list","params":{}})");
}

TEST_F(EngineTest, OpenAndRevealPressesGoToTheOpener) {
  // The presses index into these scopes: 0 at /w/a, and 1 at /w/b, with one gate whose ledger path
  // is the reveal-ledger target.
  hostScopes_ = {scopeAt("/w/a", "p"), scopeAt("/w/b", "q")};
  GateItem gate;
  gate.id = "G1";
  gate.ledger = "GATES.md";
  gate.ledgerPath = "/w/b/.stelko/q/GATES.md";
  hostScopes_[1].gateItems.push_back(gate);
  send(R"({"id":"s","method":"plugin/panelSnapshot"})");
  // A response without a workspaces member still completes the snapshot and fills the scope list
  // the press ids refer to.
  send(R"({"id":1,"result":{}})");

  const auto press = [&](const std::string& id, const std::string& event = "press") {
    return one(R"({"id":9,"method":"plugin/panelEvent","params":{"event":")" + event + R"(","id":")" + id + R"("}})");
  };
  const std::string handled = R"({"id":9,"jsonrpc":"2.0","result":{"handled":true}})";
  // Each press makes one opener call: the workspace root and the gate directory with the flag
  // true, the ledger file with it false.
  EXPECT_EQ(press("open-workspace.scope.1"), handled);
  EXPECT_EQ(press("reveal-gates.scope.0"), handled);
  EXPECT_EQ(press("reveal-ledger.scope.1..0"), handled);
  EXPECT_EQ(press("reveal-ledger.scope.1.0", "change"), handled);  // not a press: nothing opens
  EXPECT_EQ(press("open-workspace.scope.2"), handled);             // beyond the list
  EXPECT_EQ(press("reveal-ledger.scope.0.0"), handled);            // scope 0 has no gate 0
  EXPECT_EQ(opened_, (std::vector<OpenRequest>{{"/w/b", true},
                                               {"/w/a/.stelko/p", true},
                                               {"/w/b/.stelko/q/GATES.md", false}}));
  // Presses store no view state, unlike sort events.
  EXPECT_FALSE(engine_.storedViewState("default").has_value());

  openFails_ = true;
  // When the opener fails there is no answer, and its message becomes the engine's error.
  EXPECT_TRUE(send(R"({"id":10,"method":"plugin/panelEvent","params":{"event":"press","id":"open-workspace.scope.0"}})").empty());
  EXPECT_EQ(lastError_, "no opener");
}

}  // namespace
}  // namespace orvex::progress
