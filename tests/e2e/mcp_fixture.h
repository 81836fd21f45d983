// Fixture for end-to-end tests of orvex-mcp: the built program run as an
// MCP client runs it (lines on standard input, replies on standard output),
// against the stand-in host of tests/peers (node) serving the developer API
// or the runtime socket in a fresh, short, private folder per test. The
// home folder is a private empty one, so discovery never finds a real
// instance.
//
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/support/process.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {

inline const std::string kMcpPath = orvex::e2e::builtPath("mcp/orvex-mcp");
inline constexpr uid_t kHostNobodyUid = 65534;
// A runtime capability of the right form.
inline constexpr std::string_view kCapability =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kShellId = "0123456789abcdef0123456789abcdef";

struct HostOptions {
  bool runtime = false;                 // serve the runtime socket, not the developer API
  std::string runtimeToken{kCapability};
  std::vector<std::string> behave = {};  // "METHOD=KIND"
  bool once = false;
  bool asNobody = false;                // run the host as uid/gid 65534
};

// One stand-in host process; killed with the fixture.
class StandInHost {
 public:
  StandInHost(const std::string& dir, const HostOptions& options);
  const std::string& dir() const { return dir_; }
  std::string socketPath() const;
  // Every line of calls.jsonl, parsed.
  std::vector<json::Value> records() const;
  // The requests only (no connection events).
  std::vector<json::Value> requests() const;

 private:
  std::string dir_;
  bool runtime_;
  std::unique_ptr<Process> process_;
};

class McpFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new host in its own folder under the test's folder.
  StandInHost& startHost(HostOptions options = {});

  // orvex-mcp with `args` (default: serve) and `input` on standard input,
  // the fixture's environment plus `extraEnv` ("NAME=value").
  ProcessResult runMcp(const std::string& input, const std::vector<std::string>& extraEnv = {},
                       std::vector<std::string> args = {"serve"});

  // The environment that points discovery at `host`.
  static std::string stateDirOf(const StandInHost& host) { return "ORVEX_STATE_DIR=" + host.dir(); }
  // The environment of an admitted run on `host`'s runtime socket.
  static std::vector<std::string> admittedEnv(const StandInHost& host,
                                              std::string_view capability = kCapability);

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::unique_ptr<StandInHost>> hosts_;
  int nextHost_ = 0;
};

// One JSON-RPC request line.
std::string request(std::string_view id, std::string_view method, std::string_view params = "");
// A tools/call line.
std::string toolCall(std::string_view id, std::string_view tool, std::string_view arguments = "{}");

// The output split into lines (each without its line feed).
std::vector<std::string> replyLines(const std::string& out);
json::Value parseJson(std::string_view text);
// The text of the first content item of a tools/call reply.
std::string toolText(const json::Value& reply);
// "ok" for a tools/call result, "failed" for one flagged isError; anything
// else (an error reply, a line that is no reply, none at all) a text
// saying what came instead, so that neither outcome is read from it.
std::string toolOutcome(const json::Value& reply);

}  // namespace orvex::e2e
