// orvex-mcp beside its yardsticks, all measured in the same run:
//
//   cold_start/orvex-mcp   from starting `orvex-mcp serve` to its answer to
//                          `initialize` on standard output; p50 in ms
//   cold_start/sdk-server  the same for a minimal MCP server written on the
//                          public TypeScript SDK (tests/peers/mcp-sdk-server.mjs,
//                          run by node)
//   call/admitted          one `tools/call` of a governed tool through a
//                          running orvex-mcp to the stand-in host's runtime
//                          socket and back, beside the same request sent by
//                          this program straight to that socket on a kept
//                          connection; p50 in us
//   call/normal            one `tools/call` of an application tool through
//                          a running orvex-mcp (discovery, connect, owner
//                          check, token, hello, call), beside the same
//                          connect + hello + call sent straight to the
//                          stand-in host; p50 in us
//
// The stand-in host is tests/peers/mcp-host.mjs (node). Direct and
// through-orvex-mcp samples alternate, so a machine that slows down slows
// both. After the table a summary prints the ratios beside the aims:
// cold start at most 1/20 of the SDK server's, a call within 1.2 times the
// direct round trip.
//
//   ./build/default/bench/mcp_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/line_buffer.h"
#include "tests/support/build_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOrvexColdSamples = 60;
constexpr int kSdkColdSamples = 15;
constexpr int kCallSamples = 400;
constexpr int kWarmUpCalls = 20;
// Any single wait longer than this is a failure of the run.
constexpr int kWaitLimitMs = 30'000;
const std::string kCapability(64, 'c');

const char* const kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_bench: %s\n", what.c_str());
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double sinceUs(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) die("write failed");
    done += static_cast<std::size_t>(n);
  }
}

// Reads one line from `fd` (buffered in `pending`), each read waiting at
// most the wait limit.
std::string readLine(int fd, orvex::LineBuffer& pending) {
  for (;;) {
    if (auto line = pending.take()) return std::move(*line);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitLimitMs) <= 0) die("no answer in time");
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) die("peer closed");
    pending.append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

// A child with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  orvex::LineBuffer pending;

  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) die("pipe");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
  }
  ~Child() { stop(); }
  void stop() {
    if (pid < 0) return;
    ::close(in);
    ::close(out);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::string ask(const std::string& line) {
    writeAll(in, line);
    return readLine(out, pending);
  }
};

std::vector<std::string> baseEnv() {
  return {std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
          "HOME=/nonexistent"};
}

struct Summary {
  std::map<std::string, double> values;
} gSummary;

void coldStart(benchmark::State& state, std::vector<std::string> argv, int samples, std::string key) {
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      const auto start = Clock::now();
      Child child(argv, baseEnv());
      const std::string reply = child.ask(kInitialize);
      ms.push_back(sinceUs(start) / 1000.0);
      if (reply.find("protocolVersion") == std::string::npos) die("bad initialize answer: " + reply);
    }
    state.SetIterationTime(percentile(ms, 0.5) / 1000.0);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  gSummary.values[key] = percentile(ms, 0.5);
}

// The stand-in host in a private folder; stopped with the bench.
struct Host {
  std::string dir;
  std::unique_ptr<Child> process;
  explicit Host(bool runtime) {
    char pattern[] = "/tmp/mcpbenchXXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("mkdtemp");
    dir = pattern;
    std::vector<std::string> argv{ORVEX_NODE, orvex::e2e::sourcePath("tests/peers") + "/mcp-host.mjs", "--dir", dir};
    if (runtime) argv.insert(argv.end(), {"--runtime-token", kCapability});
    process = std::make_unique<Child>(argv, baseEnv());
    orvex::LineBuffer pending;
    if (readLine(process->out, pending) != "ready") die("stand-in host did not start");
  }
  ~Host() {
    process->stop();
    std::filesystem::remove_all(dir);
  }
};

// A direct client of the stand-in host.
struct Direct {
  int fd = -1;
  orvex::LineBuffer pending;
  int nextId = 1;
  explicit Direct(const std::string& socketPath, const std::string& token, const std::string& capability) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    call("api/hello", R"({"capabilities":[")" + capability + R"("],"token":")" + token + "\"}");
  }
  ~Direct() { ::close(fd); }
  std::string call(const std::string& method, const std::string& params) {
    writeAll(fd, R"({"id":)" + std::to_string(nextId++) + R"(,"jsonrpc":"2.0","method":")" + method +
                     R"(","params":)" + params + "}\n");
    return readLine(fd, pending);
  }
};

std::string readToken(const std::string& dir) {
  std::ifstream in(dir + "/token");
  std::string token;
  std::getline(in, token);
  return token;
}

const std::string kGovernedCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"workflow_catalog","arguments":{}}})" "\n";
const std::string kAppCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"orvex_hosts_list","arguments":{}}})" "\n";

// Alternates one direct round trip and one through orvex-mcp, and records
// both medians under `key`.
void sampleBoth(benchmark::State& state, const std::function<void()>& direct, Child& mcp,
                const std::string& line, const std::string& key) {
  std::vector<double> via, straight;
  for (auto _ : state) {
    for (int i = 0; i < kWarmUpCalls + kCallSamples; ++i) {
      auto start = Clock::now();
      direct();
      const double d = sinceUs(start);
      start = Clock::now();
      const std::string reply = mcp.ask(line);
      const double v = sinceUs(start);
      if (reply.find("\"isError\":false") == std::string::npos) die("call failed: " + reply);
      if (i >= kWarmUpCalls) {
        straight.push_back(d);
        via.push_back(v);
      }
    }
    state.SetIterationTime(percentile(via, 0.5) / 1e6);
  }
  state.counters["via_p50_us"] = percentile(via, 0.5);
  state.counters["direct_p50_us"] = percentile(straight, 0.5);
  gSummary.values[key + "/via"] = percentile(via, 0.5);
  gSummary.values[key + "/direct"] = percentile(straight, 0.5);
}

void callAdmitted(benchmark::State& state) {
  Host host(true);
  const std::string socketPath = host.dir + "/runtime.sock";
  std::vector<std::string> env = baseEnv();
  env.push_back("ORVEX_AGENT_RUNTIME_SOCKET_PATH=" + socketPath);
  env.push_back("ORVEX_AGENT_RUNTIME_CAPABILITY=" + kCapability);
  Child mcp({orvex::e2e::builtPath("mcp/orvex-mcp"), "serve"}, env);
  Direct direct(socketPath, kCapability, "orchestration.runtime.call");
  sampleBoth(
      state, [&] { direct.call("orchestration/runtime/call", R"({"call":{"workflow_catalog":{}}})"); },
      mcp, kGovernedCall, "admitted");
}

void callNormal(benchmark::State& state) {
  Host host(false);
  const std::string token = readToken(host.dir);
  std::vector<std::string> env = baseEnv();
  env.push_back("ORVEX_STATE_DIR=" + host.dir);
  Child mcp({orvex::e2e::builtPath("mcp/orvex-mcp"), "serve"}, env);
  sampleBoth(
      state,
      [&] {
        Direct direct(host.dir + "/devapi.sock", token, "hosts.read");
        direct.call("hosts/list", "{}");
      },
      mcp, kAppCall, "normal");
}

void printSummary() {
  auto& v = gSummary.values;
  std::printf("\nsummary (same run)\n");
  if (v.count("cold/orvex") && v.count("cold/sdk")) {
    std::printf("  cold start to initialize answer: orvex-mcp %.2f ms, SDK server %.2f ms, ratio 1/%.1f (aim: 1/20 or better)\n",
                v["cold/orvex"], v["cold/sdk"], v["cold/sdk"] / v["cold/orvex"]);
  }
  if (v.count("admitted/via")) {
    std::printf("  admitted tools/call: via orvex-mcp %.1f us, direct %.1f us, ratio %.2f (aim: 1.2 or less)\n",
                v["admitted/via"], v["admitted/direct"], v["admitted/via"] / v["admitted/direct"]);
  }
  if (v.count("normal/via")) {
    std::printf("  normal tools/call:   via orvex-mcp %.1f us, direct connect+hello+call %.1f us, ratio %.2f (aim: 1.2 or less)\n",
                v["normal/via"], v["normal/direct"], v["normal/via"] / v["normal/direct"]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::RegisterBenchmark("cold_start/orvex-mcp", coldStart,
                               std::vector<std::string>{orvex::e2e::builtPath("mcp/orvex-mcp"), "serve"}, kOrvexColdSamples,
                               std::string("cold/orvex"))
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("cold_start/sdk-server", coldStart,
                               std::vector<std::string>{ORVEX_NODE, orvex::e2e::sourcePath("tests/peers") + "/mcp-sdk-server.mjs"},
                               kSdkColdSamples, std::string("cold/sdk"))
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("call/admitted", callAdmitted)
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("call/normal", callNormal)
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
