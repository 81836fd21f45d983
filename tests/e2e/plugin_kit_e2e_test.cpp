// The kit's protocol end to end: a plug-in on the kit's entry routine, line
// server and reference handler, driven through real pipes by the host
// stand-in, whose own reading is checked here too.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "common/posix/retrying_calls.h"
#include "tests/e2e/plugin_host.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {
namespace {

using namespace std::chrono_literals;
// The demo plug-in's path, resolved by `builtPath` once for every test in this file.
const std::string kDemo = orvex::e2e::builtPath("plugins/kit/plugin-kit-demo");

// All of `input` is written before any output is read. `finish` then closes input, so the plug-in
// also gets a final request that lacks a line feed.
PluginHost::Ending runDemo(const std::vector<std::string>& arguments, const std::string& input) {
  std::vector<std::string> argv{kDemo};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  PluginHost host(argv, {});
  host.send(input);
  return host.finish();
}

TEST(PluginKitE2e, AnswersWithExactSortedKeyLines) {
  // There are seven requests and six answers: the `plugin/shutdown` without an id gets no line.
  // The plug-in accepts the CRLF ending, sorts keys at every depth, including inside the echoed id
  // (z, a → a, z), and answers the last request even though it has no line feed.
  auto ending = runDemo({}, R"({"jsonrpc":"2.0","id":1,"method":"plugin/activate"})" "\n"
                            R"({"id":"a/b","method":"plugin/panelAction"})" "\r\n"
                            R"({"method":"plugin/shutdown"})" "\n"
                            R"({"id":[1,{"z":null,"a":"é"}],"method":"plugin/panelSnapshot","params":{"workspace":{"directory":"/"}}})" "\n"
                            R"({"id":3,"method":"plugin/panelSnapshot","params":{"panel":"other"}})" "\n"
                            R"({"id":4,"method":"plugin/shutdown"})" "\n"
                            R"({"id":5,"method":"plugin/panelEvent"})");
  // The plug-in keeps serving after a shutdown request and exits 0 only at end of input.
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
  EXPECT_EQ(ending.rest,
            R"({"id":1,"jsonrpc":"2.0","result":{"activated":true,"localOnly":true,"readOnly":true}})" "\n"
            R"({"error":{"code":-32601,"message":"Unsupported method."},"id":"a/b","jsonrpc":"2.0"})" "\n"
            R"({"id":[1,{"a":"é","z":null}],"jsonrpc":"2.0","result":{"content":{"text":"Workspace ","type":"text"}}})" "\n"
            R"({"error":{"code":-32602,"message":"Unknown panel."},"id":3,"jsonrpc":"2.0"})" "\n"
            R"({"id":4,"jsonrpc":"2.0","result":{"shutdown":true}})" "\n"
            R"({"id":5,"jsonrpc":"2.0","result":{"handled":false}})" "\n");
}

// Each answer is read before the next request is sent. A plug-in that held answers back until end
// of input would make `readLine` wait its 5 s and the ASSERT fail.
TEST(PluginKitE2e, EachAnswerLeavesBeforeTheNextRequestIsRead) {
  PluginHost host({kDemo}, {});
  for (int i = 0; i < 3; ++i) {
    host.send(R"({"id":)" + std::to_string(i) + R"(,"method":"plugin/shutdown"})" "\n");
    auto line = host.readLine(5s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":{"shutdown":true}})");
  }
  EXPECT_EQ(host.finish().status, 0);
}

TEST(PluginKitE2e, HostTakesOutputAlreadyWaitingWhenItComesLate) {
  const std::string first = R"({"id":1,"jsonrpc":"2.0","result":{"shutdown":true}})";
  const std::string second = R"({"id":2,"jsonrpc":"2.0","result":{"shutdown":true}})";
  // Ended, not reaped: both answers and the end of its output wait in the
  // pipe when the host, on a busy machine, comes to read after its limit.
  const auto answeredAndEnded = [](PluginHost& host) {
    host.send(R"({"id":1,"method":"plugin/shutdown"})" "\n" R"({"id":2,"method":"plugin/shutdown"})" "\n");
    host.closeInput();
    siginfo_t ended{};
    return waitidRetry(P_PID, static_cast<id_t>(host.pid()), &ended, WEXITED | WNOWAIT) == 0;
  };
  PluginHost reading({kDemo}, {});
  ASSERT_TRUE(answeredAndEnded(reading));
  // With a 0 ms limit, `readLine` still polls once without waiting and finds both answers in the
  // pipe.
  EXPECT_EQ(reading.readLine(0ms), first);
  EXPECT_EQ(reading.readLine(0ms), second);

  PluginHost finishing({kDemo}, {});
  ASSERT_TRUE(answeredAndEnded(finishing));
  // With limit 0, the first pass is already the last look. Stdout yields both lines and stderr
  // gives end of file, while stdout is still marked open, so the kill goes to an exited child.
  // Because the child had already exited normally, the status reaped is 0.
  const auto ending = finishing.finish(0ms);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.rest, first + "\n" + second + "\n");
  EXPECT_EQ(ending.err, "");
}

TEST(PluginKitE2e, BadInputEndsTheProgramWithTheGenericMessage) {
  const std::string generic = "plugin-kit-demo: Plugin kit demo failed.\n";
  const std::string first = R"({"id":1,"method":"plugin/shutdown"})" "\n";
  const std::string firstAnswer = R"({"id":1,"jsonrpc":"2.0","result":{"shutdown":true}})" "\n";
  // The five inputs are an empty line, an array, a number, a cut-off object and 600 nested
  // brackets. Each is sent after one good request and before a second copy of it.
  for (const std::string& bad : {std::string("\n"), std::string("[1,2]\n"), std::string("7\n"),
                                 std::string("{\"id\":\n"), std::string(600, '[') + "\n"}) {
    auto ending = runDemo({}, first + bad + first);
    EXPECT_EQ(ending.status, 1) << bad.substr(0, 20);
    // Only the first request is answered; the copy after the bad line is never read.
    EXPECT_EQ(ending.rest, firstAnswer) << bad.substr(0, 20);
    EXPECT_EQ(ending.err, generic) << bad.substr(0, 20);
  }
}

TEST(PluginKitE2e, OversizedLineIsRefusedWithoutReadingItWhole) {
  PluginHost host({kDemo}, {});
  ASSERT_TRUE(host.send(R"({"id":1,"method":"plugin/shutdown"})" "\n"));
  // This confirms the plug-in is up and answering before the flood starts.
  ASSERT_TRUE(host.readLine(5s).has_value());
  // 64 MiB without a line feed: the plug-in gives up after about 1 MiB and
  // stops reading, so the host's writes start failing.
  const std::string chunk(1 << 20, 'x');
  int accepted = 0;
  while (accepted < 64 && host.send(chunk)) ++accepted;
  // Fewer than 64 chunks were taken, which shows the plug-in stopped well before 64 MiB.
  EXPECT_LT(accepted, 64);
  auto ending = host.finish();
  EXPECT_EQ(ending.status, 1);
  EXPECT_EQ(ending.err, "plugin-kit-demo: Plugin kit demo failed.\n");
}

TEST(PluginKitE2e, SelfTestSnapshotAndUsage) {
  auto selfTest = runDemo({"--self-test"}, "");
  EXPECT_EQ(selfTest.status, 0);
  EXPECT_EQ(selfTest.rest, "PLUGIN_KIT_DEMO_SELF_TEST_OK\n");
  const auto dir = std::filesystem::temp_directory_path();
  auto snapshot = runDemo({"--snapshot", dir.string()}, "");
  EXPECT_EQ(snapshot.status, 0);
  // The snapshot names the workspace by the directory's last path component only.
  EXPECT_EQ(snapshot.rest, R"({"text":"Workspace )" + dir.filename().string() + R"(","type":"text"})" "\n");
  // A directory that does not exist produces no output, exit 1 and the generic message.
  auto missing = runDemo({"--snapshot", "/no/such/dir"}, "");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.rest, "");
  EXPECT_EQ(missing.err, "plugin-kit-demo: Plugin kit demo failed.\n");
  // These are a missing directory argument, an extra argument after `--self-test`, and an unknown
  // option; each gets the usage line and exit 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--snapshot"}, {"--self-test", "x"}, {"-h"}}) {
    auto usage = runDemo(args, "");
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "plugin-kit-demo: usage: plugin-kit-demo [--self-test | --snapshot <dir>]\n");
  }
}

}  // namespace
}  // namespace orvex::e2e
