// A program run on a pseudo-terminal that the test owns: the child gets a new
// session with the terminal's slave side as its controlling terminal and as
// its three standard streams, exactly as a login over SSH would give it. The
// test holds the master side: it reads everything the program writes, types
// into it, resizes it, and reads the terminal attributes the program leaves
// behind (master and slave share them on Linux).
//
// Every wait has a deadline, so a program that hangs fails the test instead
// of hanging it. The destructor kills (SIGKILL) and reaps a child that is
// still running.
//
// Thread-safety: a PtyProcess belongs to the thread that made it.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::e2e {

// Generous default for one wait: sanitizer builds on a loaded 2-core machine.
inline constexpr std::chrono::milliseconds kPtyWait{20'000};

struct PtyOptions {
  std::vector<std::string> argv;  // argv[0] is an absolute path
  std::vector<std::string> environment;
  unsigned short cols = 100;
  unsigned short rows = 30;
};

// How the child ended.
struct PtyExit {
  int exitStatus = -1;  // when it exited
  int termSignal = 0;   // when a signal ended it
  bool exited(int status) const { return termSignal == 0 && exitStatus == status; }
};

class PtyProcess {
 public:
  explicit PtyProcess(PtyOptions options);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int master() const { return master_; }

  // Everything read from the terminal so far.
  const std::string& output() const { return output_; }
  // Reads whatever is available now, without waiting.
  void drain();
  // Reads until `done(output())` holds; false at the deadline.
  bool waitUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit = kPtyWait);
  // Reads until `text` appears at or after byte `from` of the output; each
  // look searches only what came since the last one.
  bool waitFor(std::string_view text, std::size_t from = 0, std::chrono::milliseconds limit = kPtyWait);

  // Types bytes on the terminal.
  bool type(std::string_view bytes);
  void resize(unsigned short cols, unsigned short rows);
  void signal(int sig);

  // Reads until the child has ended (the output keeps being collected);
  // nullopt at the deadline.
  std::optional<PtyExit> waitExit(std::chrono::milliseconds limit = kPtyWait);

  // The terminal's current attributes (shared by both sides).
  std::optional<termios> attributes() const;

 private:
  bool readOnce(int timeoutMs);
  void reap(bool block);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  std::optional<PtyExit> exit_;
};

}  // namespace orvex::e2e
