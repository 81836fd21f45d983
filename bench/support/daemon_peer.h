// Benchmark support: a scratch directory removed with its contents, and the
// built orvex-divida (or any program) as a child process with pipes on its
// standard input and output. Standard error is inherited, so that a failing
// daemon says why. End of input ends the child; the destructor drains and
// reaps it.
//
// Bench-only; one thread writes and one reads at a time.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace orvex::bench {

class Scratch {
 public:
  explicit Scratch(std::string_view tag = "bench") {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvex-" + std::string(tag) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
};

class ChildPeer {
 public:
  static constexpr std::size_t kReadBytes = 64 * 1024;

  explicit ChildPeer(std::vector<std::string> args) {
    int toChild[2];
    int fromChild[2];
    if (args.empty() || ::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int r = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (r != 0) pid_ = -1;
  }

  ~ChildPeer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      std::array<char, kReadBytes> sink;
      while (::read(out_, sink.data(), sink.size()) > 0) {
      }
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (out_ >= 0) ::close(out_);
  }

  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;

  bool ok() const { return pid_ > 0; }

  bool write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(in_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `lines` line feeds have arrived; false at end of output.
  // What was read is kept in text() (cleared by each call).
  bool readLines(std::size_t lines) {
    text_.clear();
    std::array<char, kReadBytes> buffer;
    while (lines > 0) {
      const ssize_t n = ::read(out_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text_.append(buffer.data(), static_cast<std::size_t>(n));
      lines -= static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
    }
    return true;
  }
  const std::string& text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string text_;
};

}  // namespace orvex::bench
