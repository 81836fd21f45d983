/*
 * Supplies what browser tests run on: temporary trees built with std::filesystem, a server child
 * started by fork (running runServe or exec'ing the program) whose output goes to files in its own
 * temporary folder, and a loopback client that sends raw bytes and reads until close or deadline.
 * port() learns the server's port by polling the standard output file; the destructor kills and
 * reaps the child and removes that folder.
 */
#include "zuza/browser/testing/browser_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/posix/unique_fd.h"

namespace orvex::zuza::browser::testing {
namespace {

// How long port() waits for the port line before answering 0.
constexpr int kStartDeadlineMs = 10000;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string makeTempDir() {
  char pattern[] = "/tmp/zbrowse-XXXXXX";
  // mkdtemp fills in the X's in place, so the pattern then holds the created directory's path.
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void redirectTo(int target, const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  // When the file cannot be opened the descriptor stays as it was; after dup2 the UniqueFd closes
  // only its own copy.
  if (fd.valid()) ::dup2(fd.get(), target);
}

}  // namespace

TempTree::TempTree() : path_(makeTempDir()) {}

TempTree::~TempTree() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void TempTree::file(std::string_view relative, std::string_view content) {
  std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void TempTree::dir(std::string_view relative) {
  std::filesystem::create_directories(std::filesystem::path(path_) / relative);
}

void TempTree::symlink(std::string_view relative, std::string_view target) {
  std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  // The target is stored as given and may point anywhere, including outside the tree.
  std::filesystem::create_symlink(std::string(target), p);
}

ServerProcess ServerProcess::startLibrary(const std::vector<std::string>& args, const ServeLimits& limits,
                                          const std::function<void()>& inChild) {
  ServerProcess server;
  server.outputDir_ = makeTempDir();
  std::string out = server.outputDir_ + "/stdout";
  std::string err = server.outputDir_ + "/stderr";
  pid_t pid = ::fork();
  // The child redirects its output before inChild runs, so what inChild sets up, such as a seccomp
  // filter, applies to the server process alone; _exit ends it with runServe's result without
  // running atexit handlers.
  if (pid == 0) {
    redirectTo(STDOUT_FILENO, out);
    redirectTo(STDERR_FILENO, err);
    if (inChild) inChild();
    int status = runServe(args, limits);
    ::_exit(status);
  }
  server.pid_ = pid;
  return server;
}

ServerProcess ServerProcess::startProgram(const std::string& program, const std::vector<std::string>& args) {
  ServerProcess server;
  server.outputDir_ = makeTempDir();
  std::string out = server.outputDir_ + "/stdout";
  std::string err = server.outputDir_ + "/stderr";
  // The program path is argv[0], followed by "serve" and the caller's arguments.
  std::vector<std::string> argv = {program, "serve"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    redirectTo(STDOUT_FILENO, out);
    redirectTo(STDERR_FILENO, err);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    // execv needs a null-terminated array; 127 is the exit status when it fails.
    raw.push_back(nullptr);
    ::execv(program.c_str(), raw.data());
    ::_exit(127);
  }
  server.pid_ = pid;
  return server;
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(other.pid_), port_(other.port_), outputDir_(std::move(other.outputDir_)) {
  // The moved-from object keeps no pid and no folder, so its destructor neither kills nor removes
  // anything.
  other.pid_ = -1;
  other.outputDir_.clear();
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!outputDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(outputDir_, ignored);
  }
}

int ServerProcess::port() {
  // The port is cached after the first success; later calls return it at once.
  if (port_ != 0) return port_;
  const std::int64_t deadline = nowMs() + kStartDeadlineMs;
  for (;;) {
    // Once the deadline has passed, one more look before giving up: a test
    // back from its sleep late on a busy machine still finds the line.
    const bool lastLook = nowMs() >= deadline;
    std::string line = standardOutput();
    constexpr std::string_view kPrefix = "ORVEX_ZUZA_SERVE_PORT ";
    // Standard output must hold just the port line, complete with its newline:
    // "ORVEX_ZUZA_SERVE_PORT 40123\n" gives 40123.
    if (line.starts_with(kPrefix) && line.ends_with('\n')) {
      port_ = std::atoi(line.c_str() + kPrefix.size());
      return port_;
    }
    // A server that exited before printing is reaped here, and pid_ = -1 keeps the destructor from
    // signalling a pid that may since have been reused.
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return 0;
    }
    if (lastLook) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ServerProcess::waitExit(int timeoutMs) {
  const std::int64_t deadline = nowMs() + timeoutMs;
  while (pid_ > 0) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // A normal exit gives its status; death by signal gives 128 plus the signal number, so
      // SIGKILL reads as 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (nowMs() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string ServerProcess::standardOutput() const { return readFile(outputDir_ + "/stdout"); }
std::string ServerProcess::standardError() const { return readFile(outputDir_ + "/stderr"); }

std::string sendRequest(int port, std::string_view request, int timeoutMs, bool* closedByServer) {
  if (closedByServer != nullptr) *closedByServer = false;
  const UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = connection.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty string when the connection cannot be made.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A send error stops sending; whatever the server answers is still read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  const std::int64_t deadline = nowMs() + timeoutMs;
  char buffer[65536];
  bool lastLookTaken = false;
  while (!lastLookTaken) {
    const std::int64_t left = deadline - nowMs();
    // Past the deadline, one look without waiting: bytes (or the close)
    // already waiting are taken before the call gives up.
    lastLookTaken = left <= 0;
    pollfd p{fd, POLLIN, 0};
    // The last look polls with a zero timeout; continue goes back to the loop test, which then
    // ends the loop.
    if (::poll(&p, 1, lastLookTaken ? 0 : static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // A recv error counts as a close, just like end of stream.
      if (closedByServer != nullptr) *closedByServer = true;
      break;
    }
    response.append(buffer, static_cast<std::size_t>(n));
  }
  return response;
}

std::string get(int port, std::string_view target) {
  return sendRequest(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

int statusOf(std::string_view response) {
  // "HTTP/1.1 " is nine bytes, so the three status digits sit at offsets 9 to 11: "HTTP/1.1 403
  // Forbidden" gives 403.
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

std::string bodyOf(std::string_view response) {
  std::size_t end = response.find("\r\n\r\n");
  // Empty when there is no blank line, as with a truncated response.
  return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

std::string runCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int raw = ::pclose(pipe);
  // pclose waits for the shell; a command ended by a signal reports -1.
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

}  // namespace orvex::zuza::browser::testing
