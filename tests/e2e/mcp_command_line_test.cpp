// orvex-mcp's command line, the --ping self-check and the start-up
// failures of an admitted run's environment, through the built program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/mcp_fixture.h"

namespace orvex::e2e {
namespace {

// The usage line, written to standard error for every rejected command line, which exits with
// status 2.
constexpr std::string_view kUsage = "usage: orvex-mcp [serve|--ping|--version]\n";

class McpCommandLineTest : public McpFixture {};

// Arguments are matched exactly. A second argument, two modes, an upper-case mode, --help and an
// empty argument are all rejected. Only --version writes to standard output.
TEST_F(McpCommandLineTest, VersionAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"--version"}, 0, "orvex-mcp v1.0.0\n", ""},
      {{"serve", "extra"}, 2, "", std::string(kUsage)},
      {{"--ping", "--version"}, 2, "", std::string(kUsage)},
      {{"SERVE"}, 2, "", std::string(kUsage)},
      {{"--help"}, 2, "", std::string(kUsage)},
      {{""}, 2, "", std::string(kUsage)},
  };
  // The relative runtime socket path would make serving exit 1. Status 0 for --version and status
  // 2 for the rest show that these paths never check it.
  for (const Case& c : cases) {
    // An admitted-run environment that would fail serving: these paths
    // never look at it.
    const ProcessResult r = runMcp(request("1", "ping"), {"ORVEX_AGENT_RUNTIME_SOCKET_PATH=relative"}, c.args);
    EXPECT_TRUE(r.exited(c.status)) << describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Serving empty input answers nothing and ends well.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"serve"}, std::vector<std::string>{}}) {
    const ProcessResult r = runMcp("", {}, args);
    EXPECT_TRUE(r.exited(0)) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// Both runs get the same ping and tools/list requests and must print the same two replies.
TEST_F(McpCommandLineTest, NoArgumentsServeLikeServe) {
  const std::string input = request("1", "ping") + request("2", "tools/list");
  const ProcessResult bare = runMcp(input, {}, {});
  const ProcessResult serve = runMcp(input, {}, {"serve"});
  EXPECT_TRUE(bare.exited(0)) << describe(bare);
  EXPECT_EQ(bare.out, serve.out);
  EXPECT_EQ(replyLines(bare.out).size(), 2u);
}

// ORVEX_STATE_DIR names a folder that does not exist, so discovery finds no instance. --ping then
// exits 1 with one line on standard error.
TEST_F(McpCommandLineTest, PingWithoutInstanceFails) {
  const ProcessResult r = runMcp("", {"ORVEX_STATE_DIR=" + dir() + "/nothing"}, {"--ping"});
  EXPECT_TRUE(r.exited(1)) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvex-mcp: No running Orvex developer API was found.\n");
}

TEST_F(McpCommandLineTest, PingReachesTheHostWithItsToken) {
  StandInHost& host = startHost();
  const ProcessResult r = runMcp("", {stateDirOf(host)}, {"--ping"});
  ASSERT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.out, "{\"pong\":\"orvex-mcp\",\"transport\":\"json-rpc-2.0+ndjson+unix\"}\n");
  EXPECT_EQ(r.err, "");
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("method")->asString(), "api/hello");
  EXPECT_EQ(requests[0].find("id")->numberText(), "1");
  EXPECT_EQ(json::serialize(*requests[0].find("params")->find("capabilities")), "[\"api.read\"]");
  // The token file's text without its line feed.
  std::ifstream tokenFile(host.dir() + "/token");
  std::string token;
  std::getline(tokenFile, token);
  EXPECT_EQ(requests[0].find("params")->find("token")->asString(), token);
  EXPECT_EQ(requests[1].find("method")->asString(), "api/ping");
  EXPECT_EQ(requests[1].find("id")->numberText(), "2");
  EXPECT_EQ(json::serialize(*requests[1].find("params")), "{\"nonce\":\"orvex-mcp\"}");
}

// Each case is refused before standard input is read, so the ping is never answered. Setting only
// one of the two variables gives the "incomplete" error, even when its value is empty. Setting
// both but malformed gives the "invalid" error: empty values; a capability one character shorter
// or longer than kCapability, or ending in an upper-case letter; or a socket path that is
// relative, 104 bytes long or holds a tab.
TEST_F(McpCommandLineTest, AdmittedEnvironmentRefusedBeforeAnyInput) {
  const std::string incomplete = "orvex-mcp: Invalid Orvex response: incomplete admitted-agent connection\n";
  const std::string invalid = "orvex-mcp: Invalid Orvex response: invalid admitted-agent connection\n";
  const std::string cap(kCapability);
  const std::string sock = "/tmp/runtime.sock";
  struct Case {
    std::vector<std::string> env;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"ORVEX_AGENT_RUNTIME_SOCKET_PATH=" + sock}, incomplete},
      {{"ORVEX_AGENT_RUNTIME_CAPABILITY=" + cap}, incomplete},
      {{"ORVEX_AGENT_RUNTIME_CAPABILITY="}, incomplete},
      {{"ORVEX_AGENT_RUNTIME_SOCKET_PATH=", "ORVEX_AGENT_RUNTIME_CAPABILITY="}, invalid},
      {{"ORVEX_AGENT_RUNTIME_SOCKET_PATH=" + sock, "ORVEX_AGENT_RUNTIME_CAPABILITY=" + cap.substr(1)}, invalid},
      {{"ORVEX_AGENT_RUNTIME_SOCKET_PATH=" + sock, "ORVEX_AGENT_RUNTIME_CAPABILITY=" + cap + "0"}, invalid},
      {{"ORVEX_AGENT_RUNTIME_SOCKET_PATH=" + sock,
        "ORVEX_AGENT_RUNTIME_CAPABILITY=" + std::string(63, 'a') + "A"}, invalid},
      {{"ORVEX_AGENT_RUNTIME_SOCKET_PATH=tmp/runtime.sock", "ORVEX_AGENT_RUNTIME_CAPABILITY=" + cap}, invalid},
      {{"ORVEX_AGENT_RUNTIME_SOCKET_PATH=/" + std::string(103, 's'), "ORVEX_AGENT_RUNTIME_CAPABILITY=" + cap}, invalid},
      {{"ORVEX_AGENT_RUNTIME_SOCKET_PATH=/tmp/a\tb", "ORVEX_AGENT_RUNTIME_CAPABILITY=" + cap}, invalid},
      // Well formed, but nothing listens there.
      {{"ORVEX_AGENT_RUNTIME_SOCKET_PATH=" + dir() + "/none.sock", "ORVEX_AGENT_RUNTIME_CAPABILITY=" + cap},
       "orvex-mcp: connect: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = runMcp(request("1", "ping"), c.env);
    EXPECT_TRUE(r.exited(1)) << describe(r);
    EXPECT_EQ(r.out, "") << "no input may be read";
    // The first variable in each case is enough to tell the cases apart in a failure message.
    EXPECT_EQ(r.err, c.err) << c.env[0];
  }
}

// Discovery reads control.json from ORVEX_STATE_DIR. Every case must fail before any hello reaches
// the host.
TEST_F(McpCommandLineTest, UnusableSocketPathOrTokenFileFromControlJson) {
  StandInHost& host = startHost();
  // Something exists at each of these paths, so discovery accepts them.
  const std::string longDir = dir() + "/" + std::string(100 - dir().size(), 'd');
  std::filesystem::create_directories(longDir);
  const std::string path103 = longDir + "/x";    // 103 bytes, exists, no listener
  const std::string path104 = longDir + "/xy";   // 104 bytes
  std::ofstream(path103) << "";
  std::ofstream(path104) << "";
  ASSERT_EQ(path103.size(), 103u);
  const std::string invalidPath = "orvex-mcp: Invalid Orvex discovery metadata: invalid Unix socket path\n";
  struct Case {
    std::string socketPath;
    std::string tokenPath;
    std::string err;
  };
  // 103 bytes passes the path check and fails only at connect, while 104 bytes is refused as
  // invalid. A token path that names a folder fails when it is read.
  const std::vector<Case> cases{
      {path104, host.dir() + "/token", invalidPath},
      {"h0/devapi.sock", host.dir() + "/token", invalidPath},  // relative to the working directory
      {path103, host.dir() + "/token", "orvex-mcp: connect: Connection refused\n"},
      {host.socketPath(), host.dir(),
       "orvex-mcp: The token file " + host.dir() + " could not be read: Is a directory\n"},
  };
  for (const Case& c : cases) {
    const std::string stateDir = dir() + "/control";
    std::filesystem::create_directories(stateDir);
    std::ofstream(stateDir + "/control.json")
        << R"({"apiVersion":"1","pid":)" << ::getpid() << R"(,"socketPath":")" << c.socketPath
        << R"(","tokenPath":")" << c.tokenPath << R"(","transport":"json-rpc-2.0+ndjson+unix"})";
    // runProcess is used here instead of runMcp so the working directory can be set to dir(). The
    // relative socket path is refused all the same.
    ProcessOptions p;
    p.argv = {std::string(kMcpPath), "--ping"};
    p.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir() + "/home",
                                             "ORVEX_STATE_DIR=" + stateDir};
    p.workingDirectory = dir();
    const ProcessResult r = runProcess(p);
    EXPECT_TRUE(r.exited(1)) << describe(r);
    EXPECT_EQ(r.err, c.err) << c.socketPath;
  }
  EXPECT_TRUE(host.requests().empty()) << "no hello without a usable path and token";
}

}  // namespace
}  // namespace orvex::e2e
