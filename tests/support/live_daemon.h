// The built orvex-divida as a client drives it over its standard input and
// output while it runs: requests numbered in order, answers matched to
// them, notifications met on the way kept in frames(), every line parsed as
// it comes and stamped with its arrival.
//
// Whatever goes wrong (a line that is not JSON, an answer that never comes
// or answers no request, a refused call that had to succeed) goes to the
// fault sink and the call returns an empty value: the end-to-end suites
// make the sink fail the running test, the benches print it. A daemon still
// running at the end is killed.
//
// Thread-safety: one thread; send may be called from one other thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "tests/support/daemon_line.h"
#include "tests/support/piped_child.h"

namespace orvex::e2e {

struct LiveDaemonOptions {
  std::string program = {};  // the built orvex-divida
  std::vector<std::string> args = {};
  std::optional<std::vector<std::string>> environment = {};  // absent: the caller's
  std::optional<std::filesystem::path> stderrPath = {};      // appended to; absent: inherited
  // Longest wait for a line the daemon must write; a failure, never a pace.
  std::chrono::milliseconds mustAnswerWithin{120'000};
  // Told each fault; absent: written to standard error.
  std::function<void(const std::string&)> onFault = {};
};

class LiveDaemon {
 public:
  explicit LiveDaemon(LiveDaemonOptions options);
  LiveDaemon(const LiveDaemon&) = delete;
  LiveDaemon& operator=(const LiveDaemon&) = delete;

  bool started() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }
  // What the daemon wrote to its standard error file; empty when inherited.
  std::string stderrText() const;

  // Writes `text` as it is; false once the daemon no longer reads.
  bool send(std::string_view text) { return child_.send(text); }
  void closeInput() { child_.closeInput(); }

  // Writes the next numbered request; its id, or 0 when it could not be
  // written (a fault).
  std::uint64_t request(std::string_view method, std::string_view params = {});
  // Reads until the answer of `id`, keeping notifications in frames(). When
  // it never comes (or `id` is 0), a fault, and a Line that is no answer:
  // its errorCode() and `unanswered` say how the daemon ended and what it
  // wrote to its standard error.
  Line answer(std::uint64_t id);
  Line call(std::string_view method, std::string_view params = {}) { return answer(request(method, params)); }
  // The result of a call that must succeed; null (a fault) otherwise.
  json::Value resultOf(std::string_view method, std::string_view params = {});

  // The next line, not kept; nothing once the deadline has passed or the
  // output has ended.
  std::optional<Line> next(Clock::time_point deadline);
  // The lines up to and including the first for which `done` holds, not
  // kept; a fault when it never comes.
  std::vector<Line> until(const std::function<bool(const Line&)>& done);
  // The answer of `id`, whatever came before it dropped; when it never
  // comes, as answer() says.
  Line response(std::uint64_t id);

  // The first notification after the one this last returned for which
  // `done` holds: from those already in frames(), then from new lines, which
  // are kept too. Null (a fault) when none comes.
  const Line* nextFrame(const std::function<bool(const Line&)>& done);
  // Keeps whatever the daemon writes within `wait` in frames(); an answer
  // among it is a fault.
  void drain(std::chrono::milliseconds wait);
  const std::vector<Line>& frames() const { return frames_; }
  // Drops the kept notifications.
  void forget();

  // Closes standard input, keeps what the daemon still writes in frames()
  // and waits for it: its exit status, or -1 when it was killed.
  int finish();
  void kill() { child_.kill(); }

 private:
  void fault(const std::string& what) const;
  // How the daemon stands: its end or that it still runs, and its standard
  // error.
  std::string endAccount() const;
  // The Line of request `id` that got no answer (`what` names it), after a
  // fault saying why.
  Line unanswered(std::uint64_t id, std::string_view what);
  Clock::time_point deadline() const { return Clock::now() + options_.mustAnswerWithin; }

  LiveDaemonOptions options_;
  PipedChild child_;
  pid_t startedPid_;  // kept once the child is reaped
  std::uint64_t lastId_ = 0;
  std::uint64_t unwritten_ = 0;  // the last request that could not be written
  std::map<std::uint64_t, std::string> pending_;  // the methods of requests not answered yet
  std::vector<Line> frames_;
  std::size_t seen_ = 0;  // frames before this one were looked at by nextFrame
};

}  // namespace orvex::e2e
