/*
 * Support code for the orvex-mcp end-to-end tests. StandInHost starts a node script that plays the
 * Orvex host in its own folder, waits for its socket (and, for the developer API, its
 * control.json) to appear, and reads back the requests the script logged to calls.jsonl.
 * McpFixture gives each test a short temporary folder and owns the hosts started in it, destroying
 * them before the folder is removed. runMcp runs the built orvex-mcp with a small environment and
 * the given standard input. The free helpers write newline-delimited JSON-RPC requests and split
 * and inspect the replies.
 */
#include "tests/e2e/mcp_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/build_paths.h"

namespace orvex::e2e {
namespace {

// The host starts node, which takes a moment on a busy machine.
constexpr auto kHostStartLimit = std::chrono::seconds(20);

// A file that cannot be opened gives an empty string, so records() is empty until the host has
// logged something.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

StandInHost::StandInHost(const std::string& dir, const HostOptions& options)
    : dir_(dir), runtime_(options.runtime) {
  std::filesystem::create_directories(dir_);
  std::vector<std::string> argv;
  std::string script = orvex::e2e::sourcePath("tests/peers/mcp-host.mjs");
  if (options.asNobody) {
    // The folder becomes the unprivileged user's, as a host's state folder
    // belongs to the user who runs it. The script (with the module it
    // imports) is run from a copy in it: a checkout may sit below a folder
    // only its owner can enter.
    for (const char* name : {"mcp-host.mjs", "line-splitter.mjs"}) {
      const std::string copy = dir_ + "/" + name;
      std::error_code copied;
      std::filesystem::copy_file(orvex::e2e::sourcePath(std::string("tests/peers/") + name), copy,
                                 std::filesystem::copy_options::overwrite_existing, copied);
      EXPECT_FALSE(copied) << "copying the stand-in host: " << copied.message();
      ::chmod(copy.c_str(), 0644);
    }
    script = dir_ + "/mcp-host.mjs";
    // The folder is given to kHostNobodyUid as its owner and group. setpriv then starts node as
    // that user and group, with no supplementary groups.
    EXPECT_EQ(::chown(dir_.c_str(), kHostNobodyUid, kHostNobodyUid), 0);
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // The runtime token, the behaviours and --once are added only when the options ask for them.
  argv.insert(argv.end(), {ORVEX_NODE, script, "--dir", dir_});
  if (options.runtime) argv.insert(argv.end(), {"--runtime-token", options.runtimeToken});
  for (const std::string& b : options.behave) argv.insert(argv.end(), {"--behave", b});
  if (options.once) argv.push_back("--once");
  ProcessOptions p;
  p.argv = argv;
  p.stdinMode = InputMode::DevNull;
  p.stdoutMode = OutputMode::DevNull;
  p.timeLimit = std::chrono::minutes(10);
  process_ = std::make_unique<Process>(p);
  // Ready once its socket exists (and, for the developer API, its
  // control.json, written after the socket).
  const std::string marker = runtime_ ? socketPath() : dir_ + "/control.json";
  // Polls every 10 ms until kHostStartLimit runs out. A host that never starts is reported as a
  // test failure, but the constructor still returns.
  const auto deadline = std::chrono::steady_clock::now() + kHostStartLimit;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the stand-in host did not start in " << dir_;
}

std::string StandInHost::socketPath() const {
  return dir_ + (runtime_ ? "/runtime.sock" : "/devapi.sock");
}

// One parsed value per line of calls.jsonl, in the order the host wrote them. The final line feed
// adds no empty entry.
std::vector<json::Value> StandInHost::records() const {
  std::vector<json::Value> out;
  for (const std::string& line : replyLines(readFile(dir_ + "/calls.jsonl"))) {
    out.push_back(parseJson(line));
  }
  return out;
}

// Only records that have a method field count as requests; any other record is dropped.
std::vector<json::Value> StandInHost::requests() const {
  std::vector<json::Value> out;
  for (json::Value& r : records()) {
    if (r.find("method") != nullptr) out.push_back(std::move(r));
  }
  return out;
}

void McpFixture::SetUp() {
  // Short, so every socket path stays far below the 103-byte bound.
  char pattern[] = "/tmp/mcpXXXXXX";
  // mkdtemp fills in the XXXXXX in place, giving a 14-character path. It creates the folder for
  // its owner only, which is why the mode is widened to 0755 below.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  dir_ = pattern;
  // The hosts of the permission cases run as another user and must reach
  // their own folders below this one.
  ::chmod(dir_.c_str(), 0755);
  std::filesystem::create_directories(dir_ + "/home");
}

void McpFixture::TearDown() {
  // The hosts are destroyed before their folders are removed. Errors from the removal are ignored.
  hosts_.clear();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Each host gets its own folder, h followed by the next counter value. The reference stays valid
// until TearDown because the host lives behind a unique_ptr in hosts_.
StandInHost& McpFixture::startHost(HostOptions options) {
  const std::string folder = dir_ + "/h" + std::to_string(nextHost_++);
  hosts_.push_back(std::make_unique<StandInHost>(folder, options));
  return *hosts_.back();
}

ProcessResult McpFixture::runMcp(const std::string& input, const std::vector<std::string>& extraEnv,
                                 std::vector<std::string> args) {
  ProcessOptions p;
  p.argv = {std::string(kMcpPath)};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  // The child gets only PATH, a HOME below the test folder and extraEnv, with input as its
  // standard input.
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dir_ + "/home"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  p.environment = env;
  p.stdinText = input;
  return runProcess(p);
}

std::vector<std::string> McpFixture::admittedEnv(const StandInHost& host,
                                                 std::string_view capability) {
  return {"ORVEX_AGENT_RUNTIME_SOCKET_PATH=" + host.socketPath(),
          "ORVEX_AGENT_RUNTIME_CAPABILITY=" + std::string(capability)};
}

// id is written as given, so "1" becomes the number 1, and params is left out when empty. For
// example, request("1", "ping") gives {"jsonrpc":"2.0","id":1,"method":"ping"} and a line feed.
std::string request(std::string_view id, std::string_view method, std::string_view params) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"method\":\"" +
                     std::string(method) + "\"";
  if (!params.empty()) line += ",\"params\":" + std::string(params);
  return line + "}\n";
}

std::string toolCall(std::string_view id, std::string_view tool, std::string_view arguments) {
  return request(id, "tools/call",
                 "{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + std::string(arguments) + "}");
}

// Splits on line feeds. "a\nb\n" gives a and b, with no empty entry after the last line feed,
// while a blank line in the middle gives an empty entry.
std::vector<std::string> replyLines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

json::Value parseJson(std::string_view text) {
  auto v = json::parse(text, json::ParseOptions{16 << 20, false});
  EXPECT_TRUE(v.has_value()) << "not JSON: " << text.substr(0, 200);
  // A parse failure is recorded as a test failure and yields an empty Value, so the calling test
  // carries on.
  return v ? *v : json::Value();
}

// Returns the text of the first content item, or a placeholder when the reply has no result or no
// content.
std::string toolText(const json::Value& reply) {
  const json::Value* result = reply.find("result");
  if (result == nullptr) return "<no result>";
  const json::Value* content = result->find("content");
  if (content == nullptr || content->asArray().empty()) return "<no content>";
  return content->asArray()[0].find("text")->asString();
}

std::string toolOutcome(const json::Value& reply) {
  const json::Value* result = reply.find("result");
  if (result == nullptr) return "no result: " + (reply.isNull() ? std::string("no reply") : json::serialize(reply));
  const json::Value* flag = result->find("isError");
  // The outcome is "failed" only when isError is present and is the boolean true; anything else
  // counts as "ok".
  return flag != nullptr && flag->kind() == json::Value::Kind::Bool && flag->asBool() ? "failed" : "ok";
}

}  // namespace orvex::e2e
