// Test support for the file browser: a private temporary tree, a real
// server process (the library's serve body in a forked child, or the built
// program), and a raw-socket client that returns the exact response bytes.
//
// Thread-safety: test-thread only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zuza/browser/serve_runner.h"

namespace orvex::zuza::browser::testing {

// A fresh directory under the system temporary directory, removed with
// everything below it on destruction.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  // Creates the file (and its parent folders) below the tree.
  void file(std::string_view relative, std::string_view content = "x");
  void dir(std::string_view relative);
  void symlink(std::string_view relative, std::string_view target);

 private:
  std::string path_;
};

// A running server. Stopped (SIGKILL) and reaped on destruction unless it
// already ended.
class ServerProcess {
 public:
  // Forks a child that runs the serve body with `limits`; its standard
  // output (the port line) and standard error go to files. `inChild`, when
  // set, runs in the child first (to narrow what the server may do).
  static ServerProcess startLibrary(const std::vector<std::string>& args, const ServeLimits& limits = {},
                                    const std::function<void()>& inChild = {});
  // Runs the built program with "serve" and `args` (tests that need it are
  // only built when the program is).
  static ServerProcess startProgram(const std::string& program, const std::vector<std::string>& args);

  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&&) = delete;
  ~ServerProcess();

  // Waits (up to a deadline) for the port line; 0 if it never came.
  int port();
  // Waits up to `timeoutMs` for the process to end; its exit status, or -1.
  int waitExit(int timeoutMs);
  std::string standardOutput() const;
  std::string standardError() const;

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string outputDir_;
};

// Sends `request` to 127.0.0.1:`port` and returns every byte received
// until the server closes the connection (or `timeoutMs` passes, after
// which what is already waiting is still taken once); `closedByServer`
// tells which of the two ended it.
std::string sendRequest(int port, std::string_view request, int timeoutMs = 10000,
                     bool* closedByServer = nullptr);
// "GET <target> HTTP/1.1\r\n\r\n" through exchange.
std::string get(int port, std::string_view target);
// The status code of a response ("HTTP/1.1 404 ..."), 0 for no response.
int statusOf(std::string_view response);
// The body after the blank line.
std::string bodyOf(std::string_view response);

// Runs a shell command, returning its standard output; `status` gets the
// exit status.
std::string runCommand(const std::string& command, int* status = nullptr);

}  // namespace orvex::zuza::browser::testing
