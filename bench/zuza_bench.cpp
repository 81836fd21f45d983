// The terminal keeper against dtach, both driving a real login bash, both
// measured in the same run on the same machine. The benchmark owns a
// pseudo-terminal for each attached client and reads it as a terminal
// would.
//
//   throughput/<peer>    200,000,000 bytes of shell output (`head -c ... |
//                        tr | fold -w 200`) to one attached client, from the
//                        command's return key to the end mark on the
//                        client's terminal; MB/s (10^6 bytes)
//   attach/<peer>        a fresh client attached to a session that has
//                        printed more than 1 MiB: time from starting the
//                        client to the first replayed byte on its terminal
//                        (dtach keeps no history: the first byte of its
//                        Ctrl-L redraw); p50 and p95 in milliseconds
//   keystroke/<peer>     one byte typed, until the terminal's echo of it
//                        arrives (the shell runs `stty -icanon; cat`);
//                        p50 and p99 in microseconds
//
// Peers: zuza (orvex-zuza as built) and dtach (/usr/bin/dtach). Each peer's
// session lives in a fresh private directory under $TMPDIR (default /tmp;
// keep the path short), removed afterwards;
// sessions are ended by the exact pids this program started. After the table
// the console output prints a summary with the ratios zuza/dtach beside the
// aims: throughput at least dtach's, attach within twice dtach's.
//
//   ./build/default/bench/zuza_bench
//   TMPDIR=/dev/shm ./build/default/bench/zuza_bench   # sessions on tmpfs
//   ORVEX_ZUZA_BENCH_PROGRAM=/path/to/orvex-zuza ./build/default/bench/zuza_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/resumable_find.h"

namespace {

using Clock = std::chrono::steady_clock;

// The program under test: the build's orvex-zuza, or another build of it
// named by ORVEX_ZUZA_BENCH_PROGRAM (to compare link or keeper variants).
std::string zuzaProgram() {
  const char* other = std::getenv("ORVEX_ZUZA_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? other : orvex::e2e::builtPath("zuza/orvex-zuza");
}
const std::string kZuza = zuzaProgram();
constexpr std::string_view kDtach = "/usr/bin/dtach";
constexpr std::uint64_t kThroughputBytes = 200'000'000;
constexpr int kAttachSamples = 40;
constexpr int kKeystrokeSamples = 1000;
constexpr std::size_t kReadChunk = 256 * 1024;
// Any single wait longer than this is a failure of the run.
constexpr auto kWaitLimit = std::chrono::seconds(120);

enum class Peer { Zuza, Dtach };
const char* peerName(Peer p) { return p == Peer::Zuza ? "zuza" : "dtach"; }

// A program on a pseudo-terminal owned by the benchmark.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> a = argv;
    std::vector<std::string> e = env;
    std::vector<char*> ap;
    std::vector<char*> ep;
    for (auto& s : a) ap.push_back(s.data());
    for (auto& s : e) ep.push_back(s.data());
    ap.push_back(nullptr);
    ep.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
      ::syscall(SYS_close_range, 3U, ~0U, 0);
      for (int sig : {SIGPIPE, SIGHUP, SIGTERM, SIGINT}) ::signal(sig, SIG_DFL);
      ::execve(ap[0], ap.data(), ep.data());
      ::_exit(127);
    }
    ::close(slave);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGHUP);
      auto deadline = Clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        drainOnce(10);
      }
    }
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return pid_ > 0 && master_ >= 0; }

  // Reads what is there (waiting up to `ms` for something); appends to the
  // tail window and counts bytes. Returns the bytes read.
  std::size_t drainOnce(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return 0;
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = ::read(master_, buffer_.data(), buffer_.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      count_ += static_cast<std::uint64_t>(n);
      tail_.append(buffer_.data(), static_cast<std::size_t>(n));
      if (tail_.size() > kTailKeep * 2) {
        dropped_ += tail_.size() - kTailKeep;
        tail_.erase(0, tail_.size() - kTailKeep);
      }
    }
    return total;
  }

  // Waits until `text` appears in the output read after the last clear().
  // Each look searches only what came since the last one, so the wait costs
  // no more than the output it reads; past the wait limit, what is already
  // waiting is still read and searched once before it gives up.
  bool waitFor(std::string_view text) {
    const auto deadline = Clock::now() + kWaitLimit;
    orvex::e2e::ResumableFind search(text);
    std::uint64_t droppedBefore = dropped_;
    bool lastLook = false;
    for (;;) {
      search.dropped(static_cast<std::size_t>(dropped_ - droppedBefore));
      droppedBefore = dropped_;
      if (search.in(tail_)) return true;
      if (lastLook) return false;
      lastLook = Clock::now() > deadline;
      drainOnce(lastLook ? 0 : 50);
    }
  }
  // Waits until at least one more byte arrives; the time it came.
  std::optional<Clock::time_point> waitAnyByte() {
    const auto deadline = Clock::now() + kWaitLimit;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::read(master_, buffer_.data(), buffer_.size());
        if (n > 0) {
          const auto at = Clock::now();
          tail_.append(buffer_.data(), static_cast<std::size_t>(n));
          return at;
        }
      }
      if (Clock::now() > deadline) return std::nullopt;
    }
  }
  void clear() {
    tail_.clear();
    count_ = 0;
  }
  const std::string& tail() const { return tail_; }
  std::uint64_t count() const { return count_; }
  void type(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        drainOnce(1);
      }
    }
  }

 private:
  static constexpr std::size_t kTailKeep = 64 * 1024;
  pid_t pid_ = -1;
  int master_ = -1;
  std::string tail_;
  std::uint64_t dropped_ = 0;  // bytes erased from the front of tail_ so far
  std::uint64_t count_ = 0;
  std::vector<char> buffer_ = std::vector<char>(kReadChunk);
};

// A session of one peer: a private directory, a bash login profile with a
// plain prompt, and the command lines to create and attach.
class Session {
 public:
  explicit Session(Peer peer) : peer_(peer) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zb-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/home");
    std::ofstream(dir_ + "/home/.bash_profile")
        << "PS1='$ '\nunset PROMPT_COMMAND\nHISTFILE=/dev/null\nbind 'set enable-bracketed-paste off' 2>/dev/null\n";
    env_ = {"HOME=" + dir_ + "/home", "SHELL=/bin/bash", "TERM=xterm-256color", "LC_ALL=C.UTF-8",
            "PATH=/usr/local/bin:/usr/bin:/bin"};
    id_ = "0123456789abcdef0123456789abcdef";
  }
  ~Session() {
    stop();
    // The keeper may still be removing its own files: try a few times.
    for (int attempt = 0; attempt < 50 && !dir_.empty(); ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      if (!std::filesystem::exists(dir_)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The command that creates the session and attaches to it.
  std::vector<std::string> createAndAttach() const {
    if (peer_ == Peer::Zuza) return {std::string(kZuza), "ensure", id_, "--cols", "100", "--rows", "30", "--dir", dir_};
    return {std::string(kDtach), "-c", dir_ + "/s", "-E", "-z", "-r", "none", "/bin/bash", "--login"};
  }
  std::vector<std::string> attach() const {
    if (peer_ == Peer::Zuza) return {std::string(kZuza), "attach", id_, "--dir", dir_};
    return {std::string(kDtach), "-a", dir_ + "/s", "-E", "-z", "-r", "ctrl_l"};
  }
  const std::vector<std::string>& env() const { return env_; }

  // Ends the session's shell and its keeper or master by exact pid.
  void stop() {
    if (peer_ == Peer::Zuza && !dir_.empty()) {
      std::vector<std::string> argv{std::string(kZuza), "kill", id_, "--force", "--dir", dir_};
      run(argv);
    }
    if (peer_ == Peer::Dtach && shellPid_ > 0) {
      ::kill(shellPid_, SIGKILL);  // the dtach master ends with its program
      shellPid_ = -1;
    }
  }
  void setShellPid(pid_t pid) { shellPid_ = pid; }

 private:
  void run(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<std::string> a = argv;
      std::vector<char*> ap;
      for (auto& s : a) ap.push_back(s.data());
      ap.push_back(nullptr);
      const int devnull = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(devnull, fd);
      ::execv(ap[0], ap.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  Peer peer_;
  std::string dir_;
  std::string id_;
  std::vector<std::string> env_;
  pid_t shellPid_ = -1;
};

// Opens the session with a first client and learns the shell's pid.
std::unique_ptr<Terminal> openSession(Session& session) {
  auto client = std::make_unique<Terminal>(session.createAndAttach(), session.env());
  if (!client->ok() || !client->waitFor("$ ")) return nullptr;
  client->clear();
  client->type("echo PID=$$.\r");
  if (!client->waitFor(".\r\n$ ")) return nullptr;
  const std::size_t at = client->tail().rfind("PID=");
  session.setShellPid(static_cast<pid_t>(std::atol(client->tail().c_str() + at + 4)));
  client->clear();
  return client;
}

struct Summary {
  std::map<std::string, double> values;  // "throughput/zuza" -> MB/s, ...
};
Summary gSummary;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void throughput(benchmark::State& state, Peer peer) {
  for (auto _ : state) {
    Session session(peer);
    auto client = openSession(session);
    if (!client) {
      state.SkipWithError("session did not start");
      return;
    }
    const std::string command = "head -c " + std::to_string(kThroughputBytes) +
                                " /dev/zero | tr '\\0' a | fold -w 200; echo END-OF-\"RUN\"\r";
    client->type(command);
    client->waitFor("fold -w 200");  // the echo of the command line itself
    client->clear();
    const auto start = Clock::now();
    const bool done = client->waitFor("END-OF-RUN\r\n");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!done) {
      state.SkipWithError("output did not arrive");
      return;
    }
    state.SetIterationTime(seconds);
    const double mbps = static_cast<double>(client->count()) / seconds / 1e6;
    state.counters["MB/s"] = mbps;
    state.counters["bytes"] = static_cast<double>(client->count());
    gSummary.values[std::string("throughput/") + peerName(peer)] = mbps;
  }
}

void attachLatency(benchmark::State& state, Peer peer) {
  Session session(peer);
  auto first = openSession(session);
  if (!first) {
    state.SkipWithError("session did not start");
    return;
  }
  // More than the replay ring's 1 MiB of history.
  first->type("seq 1 300000; echo SEQ-\"DONE\"\r");
  if (!first->waitFor("SEQ-DONE\r\n$ ")) {
    state.SkipWithError("history did not arrive");
    return;
  }
  first.reset();  // detach
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < kAttachSamples; ++i) {
      const auto start = Clock::now();
      Terminal client(session.attach(), session.env());
      std::optional<Clock::time_point> firstByte;
      if (peer == Peer::Zuza) {
        // The first byte after the start marker: read as it comes, keeping
        // everything, until the marker and one byte more are there.
        const std::string_view prefix = "pty-replay-start;value=";
        for (;;) {
          const auto at = client.waitAnyByte();
          if (!at) break;
          const std::size_t m = client.tail().find(prefix);
          if (m == std::string::npos) continue;
          const std::size_t end = client.tail().find("\x1b\\", m);
          if (end != std::string::npos && client.tail().size() > end + 2) {
            firstByte = at;
            break;
          }
        }
      } else {
        firstByte = client.waitAnyByte();
      }
      if (!firstByte) {
        state.SkipWithError("no first byte");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(*firstByte - start).count());
    }
    double total = 0;
    for (double m : ms) total += m / 1e3;
    state.SetIterationTime(total);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  gSummary.values[std::string("attach/") + peerName(peer)] = percentile(ms, 0.5);
  gSummary.values[std::string("attach_p95/") + peerName(peer)] = percentile(ms, 0.95);
}

void keystroke(benchmark::State& state, Peer peer) {
  Session session(peer);
  auto client = openSession(session);
  if (!client) {
    state.SkipWithError("session did not start");
    return;
  }
  client->type("stty -icanon; cat >/dev/null\r");
  client->waitFor("cat >/dev/null\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  client->drainOnce(10);
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kKeystrokeSamples; ++i) {
      client->clear();
      const char key = static_cast<char>('a' + i % 26);
      const auto start = Clock::now();
      client->type(std::string_view(&key, 1));
      std::optional<Clock::time_point> echoed;
      while (client->tail().find(key) == std::string::npos) {
        echoed = client->waitAnyByte();
        if (!echoed) break;
      }
      if (!echoed) {
        state.SkipWithError("no echo");
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(*echoed - start).count());
    }
    double total = 0;
    for (double u : us) total += u / 1e6;
    state.SetIterationTime(total);
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  gSummary.values[std::string("keystroke/") + peerName(peer)] = percentile(us, 0.5);
  gSummary.values[std::string("keystroke_p99/") + peerName(peer)] = percentile(us, 0.99);
}

void printSummary() {
  auto v = [](const std::string& k) {
    auto it = gSummary.values.find(k);
    return it == gSummary.values.end() ? 0.0 : it->second;
  };
  auto ratio = [&](const std::string& a, const std::string& b) { return v(b) > 0 ? v(a) / v(b) : 0.0; };
  std::printf("\nsummary (zuza beside dtach, same run)\n");
  std::printf("  throughput   zuza %8.1f MB/s   dtach %8.1f MB/s   ratio %.2f   (aim: at least 1.00)\n",
              v("throughput/zuza"), v("throughput/dtach"), ratio("throughput/zuza", "throughput/dtach"));
  std::printf("  attach p50   zuza %8.2f ms     dtach %8.2f ms     ratio %.2f   (aim: at most 2.00)\n",
              v("attach/zuza"), v("attach/dtach"), ratio("attach/zuza", "attach/dtach"));
  std::printf("  attach p95   zuza %8.2f ms     dtach %8.2f ms     ratio %.2f\n", v("attach_p95/zuza"),
              v("attach_p95/dtach"), ratio("attach_p95/zuza", "attach_p95/dtach"));
  std::printf("  keystroke    zuza %8.1f us     dtach %8.1f us     ratio %.2f   (p50)\n", v("keystroke/zuza"),
              v("keystroke/dtach"), ratio("keystroke/zuza", "keystroke/dtach"));
  std::printf("  keystroke    zuza %8.1f us     dtach %8.1f us     ratio %.2f   (p99)\n", v("keystroke_p99/zuza"),
              v("keystroke_p99/dtach"), ratio("keystroke_p99/zuza", "keystroke_p99/dtach"));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  for (Peer peer : {Peer::Zuza, Peer::Dtach}) {
    benchmark::RegisterBenchmark((std::string("throughput/") + peerName(peer)).c_str(), throughput, peer)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (Peer peer : {Peer::Zuza, Peer::Dtach}) {
    benchmark::RegisterBenchmark((std::string("attach/") + peerName(peer)).c_str(), attachLatency, peer)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (Peer peer : {Peer::Zuza, Peer::Dtach}) {
    benchmark::RegisterBenchmark((std::string("keystroke/") + peerName(peer)).c_str(), keystroke, peer)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
