#include "tests/support/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace orvex::e2e {
namespace {

constexpr std::size_t kReadBytes = 64 * 1024;

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> raw;
  for (std::string& s : strings) raw.push_back(s.data());
  raw.push_back(nullptr);
  return raw;
}

int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

PipedChild::PipedChild(PipedChildOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  if (options.argv.empty()) {
    startError_ = "no program to run";
    return;
  }
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe2: ") + std::strerror(errno);
    return;
  }
  UniqueFd childIn(in[0]);
  in_ = UniqueFd(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe2: ") + std::strerror(errno);
    return;
  }
  UniqueFd childOut(out[1]);
  out_ = UniqueFd(out[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
  if (options.stderrPath) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrPath->c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  std::vector<char*> argv = pointers(options.argv);
  std::vector<char*> env;
  if (options.environment) env = pointers(*options.environment);
  const int spawned =
      ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), options.environment ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    startError_ = "posix_spawn " + options.argv[0] + ": " + std::strerror(spawned);
  }
}

PipedChild::~PipedChild() { kill(); }

bool PipedChild::send(std::string_view data) { return in_.valid() && writeAllBytes(in_.get(), data).has_value(); }

std::optional<RawLine> PipedChild::nextLine(Clock::time_point deadline) {
  for (;;) {
    if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
      RawLine line{buffer_.substr(0, end), arrived_};
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ended_ || !out_.valid()) return std::nullopt;
    pollfd p{out_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    std::array<char, kReadBytes> chunk;
    const ssize_t n = readRetry(out_.get(), chunk.data(), chunk.size());
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    arrived_ = Clock::now();
    buffer_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

bool PipedChild::readLines(std::size_t count) {
  bulk_.clear();
  std::array<char, kReadBytes> chunk;
  while (count > 0) {
    const ssize_t n = out_.valid() ? readRetry(out_.get(), chunk.data(), chunk.size()) : -1;
    if (n <= 0) return false;
    bulk_.append(chunk.data(), static_cast<std::size_t>(n));
    count -= std::min(count, static_cast<std::size_t>(std::count(chunk.data(), chunk.data() + n, '\n')));
  }
  return true;
}

int PipedChild::finish() {
  closeInput();
  std::array<char, kReadBytes> sink;
  while (out_.valid() && readRetry(out_.get(), sink.data(), sink.size()) > 0) {
  }
  ended_ = true;
  return wait();
}

int PipedChild::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return reaped > 0 ? exitStatusOf(status) : -1;
}

void PipedChild::kill() {
  closeInput();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

}  // namespace orvex::e2e
