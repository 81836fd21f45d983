// `orvex-zuza serve` through the built program: its command line, messages
// and exit statuses, and curl as a real client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zuza/browser/request_path.h"
#include "zuza/browser/testing/browser_fixture.h"
#include "tests/support/build_paths.h"

namespace orvex::zuza::browser {
namespace {

using testing::runCommand;
using testing::ServerProcess;
using testing::TempTree;

// Upper bound in milliseconds on how long waitExit waits for the program to end; it leaves ample
// room for the one-second idle timeout case.
constexpr int kExitDeadlineMs = 20000;

// Each test gets a fresh temporary tree: a plain file, a file under .ssh, a non-directory entry,
// and a symlink with a harmless name pointing at the .ssh file.
class ServeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CLICOLOR_FORCE");
    tree.file("docs/a.txt", "hello\n");
    tree.file(".ssh/config", "secret");
    tree.file("plain-file", "x");
    tree.symlink("notes.txt", ".ssh/config");
    // Expected messages print the canonical root, which can differ from tree.path() when the
    // temporary directory lies behind a link.
    root = *canonicalPath(tree.path());
  }
  // Runs the built program from its build path, so the command line, exit status and both output
  // streams are observed as a user sees them.
  ServerProcess run(const std::vector<std::string>& args) { return ServerProcess::startProgram(orvex::e2e::builtPath("zuza/orvex-zuza"), args); }
  TempTree tree;
  std::string root;
};

// Every case must exit with status 2, print exactly one usage line on stderr naming the first
// error found, and print nothing on stdout.
TEST_F(ServeCommandTest, ArgumentErrors) {
  const std::string d = tree.path();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Examples: "--port 0" with no directory parses fine and then fails on the missing directory;
  // "--" starts with "--" and so is UnknownOption; "4294967296" is one above the largest idle
  // timeout.
  const Case cases[] = {
      {{}, "MissingDirectory"},
      {{"--browser"}, "MissingDirectory"},
      {{"--port", "0"}, "MissingDirectory"},
      {{d, d}, "DuplicateOption"},
      {{d, "--port", "65536"}, "InvalidOptionValue"},
      {{d, "--port", "-1"}, "InvalidOptionValue"},
      {{d, "--port", "1", "--port", "2"}, "DuplicateOption"},
      {{d, "--port"}, "MissingOptionValue"},
      {{d, "--idle-timeout", "0"}, "InvalidOptionValue"},
      {{d, "--idle-timeout", "-5"}, "InvalidOptionValue"},
      {{d, "--idle-timeout", ""}, "InvalidOptionValue"},
      {{d, "--idle-timeout", "_5"}, "InvalidOptionValue"},
      {{d, "--idle-timeout", "5_"}, "InvalidOptionValue"},
      {{d, "--idle-timeout", "4294967296"}, "InvalidOptionValue"},
      {{d, "--idle-timeout"}, "MissingOptionValue"},
      {{d, "--browser", "--browser"}, "DuplicateOption"},
      {{d, "--browse-mode", "--browse-mode"}, "DuplicateOption"},
      {{d, "--frob"}, "UnknownOption"},
      {{d, "--"}, "UnknownOption"},
      {{""}, "InvalidDirectory"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets make an empty argument visible in the trace.
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    ServerProcess server = run(c.args);
    EXPECT_EQ(server.waitExit(kExitDeadlineMs), 2);
    EXPECT_EQ(server.standardError(), "serve: invalid arguments (" + c.error + ")\n");
    EXPECT_EQ(server.standardOutput(), "");
  }
}

// Start-up failures exit with status 1 and explain themselves on stderr.
TEST_F(ServeCommandTest, StartUpFailures) {
  {
    // The message repeats the directory exactly as given, not canonicalised.
    ServerProcess server = run({tree.path() + "/-x"});
    EXPECT_EQ(server.waitExit(kExitDeadlineMs), 1);
    EXPECT_EQ(server.standardError(), "serve: cannot open directory " + tree.path() + "/-x: FileNotFound\n");
  }
  {
    // Here the message names the resolved path: the ".." is collapsed and the result is the plain
    // file, not a directory.
    ServerProcess server = run({tree.path() + "/docs/../plain-file"});
    EXPECT_EQ(server.waitExit(kExitDeadlineMs), 1);
    EXPECT_EQ(server.standardError(), "serve: not a directory: " + root + "/plain-file\n");
    EXPECT_EQ(server.standardOutput(), "");
  }
  {
    // The first server keeps the port bound for the whole block, so the second one's bind on the
    // same port must fail.
    ServerProcess first = run({tree.path()});
    int port = first.port();
    ASSERT_NE(port, 0);
    ServerProcess second = run({tree.path(), "--port", std::to_string(port)});
    EXPECT_EQ(second.waitExit(kExitDeadlineMs), 1);
    EXPECT_EQ(second.standardError(), "serve: bind failed: AddressInUse\n");
    EXPECT_EQ(second.standardOutput(), "");
  }
}

// With a one-second idle timeout and no requests, the program exits 0; stdout carries only the
// port line, and stderr carries the log line followed by the timeout message.
TEST_F(ServeCommandTest, PortLineLogLineAndIdleTimeout) {
  // --dir and its value are consumed and ignored; "+1" is one second.
  ServerProcess server = run({"--dir", "/nonexistent", tree.path(), "--idle-timeout", "+1", "--browser"});
  int port = server.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(server.waitExit(kExitDeadlineMs), 0);
  EXPECT_EQ(server.standardOutput(), "ORVEX_ZUZA_SERVE_PORT " + std::to_string(port) + "\n");
  EXPECT_EQ(server.standardError(), "info(zuza_serve): serving " + root + " on 127.0.0.1:" +
                                        std::to_string(port) + "\nserve: idle timeout after 1s\n");
}

// The same refusals as the raw-socket tests, this time through an independent HTTP client.
TEST_F(ServeCommandTest, CurlAsARealClient) {
  ServerProcess server = run({tree.path()});
  int port = server.port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::pair<std::string, std::string> codes[] = {
      {"/docs/a.txt", "200"},
      {"/.ssh/config", "403"},
      {"/notes.txt", "403"},
      {"/docs/../../etc/passwd", "403"},
      {"/docs/%2e%2e/%2e%2e/etc/passwd", "403"},
      {"/missing", "404"},
      {"/docs", "302"},
      {"/__orvex/", "200"},
  };
  for (const auto& [path, code] : codes) {
    // --path-as-is stops curl from collapsing ".." itself, so the server sees the hostile
    // segments; -w prints only the status code.
    std::string command = "curl --path-as-is -s -o /dev/null -w '%{http_code}' '" + base + path + "'";
    EXPECT_EQ(runCommand(command), code) << path;
  }
  EXPECT_EQ(runCommand("curl -s " + base + "/docs/a.txt"), "hello\n");
  // -L follows the browser's redirect from the /__orvex/ file URL to the raw file.
  EXPECT_EQ(runCommand("curl -sL " + base + "/__orvex/docs/a.txt"), "hello\n");
  // A search query makes the browser page list docs/a.txt with "file contents" in the cell that
  // follows its link.
  EXPECT_NE(runCommand("curl -s '" + base + "/__orvex/?q=hello'").find("docs/a.txt</a></td><td>file contents"),
            std::string::npos);
  // A Host header that does not name the loopback address is refused even for a file that is
  // otherwise served.
  EXPECT_EQ(runCommand("curl -s -o /dev/null -w '%{http_code}' -H 'Host: evil.example' " + base + "/docs/a.txt"),
            "403");
  // Run as root, curl can be switched to uid 65534; the server sends that peer nothing, so curl
  // prints "000" and fails.
  if (::geteuid() == 0) {
    int status = 0;
    std::string out = runCommand("setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o /dev/null -w "
                                 "'%{http_code}' " + base + "/docs/a.txt", &status);
    EXPECT_EQ(out, "000");
    EXPECT_NE(status, 0);
  }
}

}  // namespace
}  // namespace orvex::zuza::browser
