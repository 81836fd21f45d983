/*
 * Wraps a PipedChild: request numbers each call and notes its method in pending_, and next parses
 * every line and drops the pending_ entry of any answer. The readers built on next differ in what
 * they keep, with answer and drain storing notifications in frames_ for nextFrame. Failures go
 * through fault, and endAccount adds how the daemon ended and its standard error.
 */
#include "tests/support/live_daemon.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/support/daemon_endings.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {
namespace {

PipedChildOptions childOptions(const LiveDaemonOptions& options) {
  PipedChildOptions child;
  child.argv = {options.program};
  child.argv.insert(child.argv.end(), options.args.begin(), options.args.end());
  child.environment = options.environment;
  child.stderrPath = options.stderrPath;
  return child;
}

}  // namespace

// child_ is built from options_, which is already moved in because it is declared first;
// startedPid_ copies the pid because child_.pid() turns -1 once reaped.
LiveDaemon::LiveDaemon(LiveDaemonOptions options)
    : options_(std::move(options)), child_(childOptions(options_)), startedPid_(child_.pid()) {
  if (!child_.started()) fault("the daemon did not start: " + child_.startError());
}

std::string LiveDaemon::stderrText() const {
  if (!options_.stderrPath) return "";
  std::ifstream in(*options_.stderrPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void LiveDaemon::fault(const std::string& what) const {
  if (options_.onFault) {
    options_.onFault(what);
  } else {
    std::fprintf(stderr, "%s\n", what.c_str());
  }
}

// Waits up to ten seconds only when the output has ended; otherwise the status is peeked without
// waiting, so a running daemon is reported at once.
std::string LiveDaemon::endAccount() const {
  // A daemon whose output ended is ending: its status comes in a moment.
  const auto status = child_.waitStatus(Clock::now() + (child_.outputEnded() ? std::chrono::seconds(10)
                                                                              : std::chrono::seconds(0)));
  std::string account = "orvex-divida (pid " + std::to_string(startedPid_) + ") ";
  account += status ? describeWaitStatus(*status) : child_.outputEnded() ? "closed its output" : "still runs";
  if (!options_.stderrPath) return account + "; its standard error went to the test's";
  return account + "; its standard error:\n" + stderrText();
}

// Adds the method noted by request, e.g. "request 5 (status.get): ...", and erases it so it is not
// named twice.
Line LiveDaemon::unanswered(std::uint64_t id, std::string_view what) {
  std::string why = std::string(what) + " " + std::to_string(id);
  if (const auto m = pending_.find(id); m != pending_.end()) {
    why += " (" + m->second + ")";
    pending_.erase(m);
  }
  why += ": " + endAccount();
  fault(why);
  return Line{.text = {}, .value = {}, .at = Clock::now(), .unanswered = std::move(why)};
}

std::uint64_t LiveDaemon::request(std::string_view method, std::string_view params) {
  const std::uint64_t id = ++lastId_;
  // Noted before sending, so an unwritten or unanswered request can still be named by its method.
  pending_[id] = std::string(method);
  if (!send(requestLine(id, method, params))) {
    // Only the latest unwritten id is kept; the 0 returned makes answer and response report it
    // without reading.
    unwritten_ = id;
    fault(std::string(method) + ": the daemon no longer reads; " + endAccount());
    return 0;
  }
  return id;
}

Line LiveDaemon::answer(std::uint64_t id) {
  if (id == 0) return unanswered(unwritten_, "request, never written,");
  // One deadline covers the whole wait, so a stream of notifications cannot stretch it.
  const auto until = deadline();
  while (auto line = next(until)) {
    if (!line->isResponse()) {
      frames_.push_back(std::move(*line));
      continue;
    }
    if (line->id() == id) {
      pending_.erase(id);
      return std::move(*line);
    }
    fault("an answer to an unknown request: " + line->text);
  }
  return unanswered(id, "request");
}

json::Value LiveDaemon::resultOf(std::string_view method, std::string_view params) {
  const Line answered = call(method, params);
  const json::Value* result = answered.result();
  if (result == nullptr) {
    // An unanswered Line has empty text, so its reason is shown instead.
    fault(std::string(method) + " did not succeed: " + (answered.text.empty() ? answered.unanswered : answered.text));
    return {};
  }
  return *result;
}

std::optional<Line> LiveDaemon::next(Clock::time_point deadline) {
  auto raw = child_.nextLine(deadline);
  if (!raw) return std::nullopt;
  Line line{std::move(raw->text), {}, raw->at};
  if (auto value = json::parse(line.text)) {
    line.value = std::move(*value);
    // Clearing here keeps pending_ in step whichever reader met the answer.
    if (line.isResponse()) pending_.erase(line.id());
  } else {
    fault("a line that is not JSON: " + line.text);
  }
  return line;
}

// Lines read here, notifications included, go only to the returned vector, never to frames_.
std::vector<Line> LiveDaemon::until(const std::function<bool(const Line&)>& done) {
  std::vector<Line> lines;
  const auto limit = deadline();
  while (auto line = next(limit)) {
    lines.push_back(std::move(*line));
    if (done(lines.back())) return lines;
  }
  fault("the awaited line never came; " + std::to_string(lines.size()) + " lines read; " + endAccount());
  return lines;
}

Line LiveDaemon::response(std::uint64_t id) {
  if (id == 0) return unanswered(unwritten_, "request, never written,");
  const auto limit = deadline();
  while (auto line = next(limit)) {
    if (line->isResponse() && line->id() == id) {
      pending_.erase(id);
      return std::move(*line);
    }
  }
  return unanswered(id, "request");
}

const Line* LiveDaemon::nextFrame(const std::function<bool(const Line&)>& done) {
  // Stored frames from seen_ on are tested first; a match moves seen_ past it, so the next call
  // starts after that frame.
  for (; seen_ < frames_.size(); ++seen_) {
    if (done(frames_[seen_])) return &frames_[seen_++];
  }
  const auto limit = deadline();
  while (auto line = next(limit)) {
    if (line->isResponse()) {
      fault("an answer to no outstanding request: " + line->text);
      continue;
    }
    frames_.push_back(std::move(*line));
    // Every frame read here counts as looked at, match or not, so none is tested twice.
    seen_ = frames_.size();
    if (done(frames_.back())) return &frames_.back();
  }
  fault("the awaited notification never came; " + endAccount());
  return nullptr;
}

void LiveDaemon::drain(std::chrono::milliseconds wait) {
  // This always lasts until `wait` has passed or the output ends; an answer is faulted yet still
  // stored.
  const auto limit = Clock::now() + wait;
  while (auto line = next(limit)) {
    if (line->isResponse()) fault("an answer to no outstanding request: " + line->text);
    frames_.push_back(std::move(*line));
  }
}

void LiveDaemon::forget() {
  frames_.clear();
  seen_ = 0;
}

int LiveDaemon::finish() {
  // Closing input first lets the daemon see the end of its input; child_.wait then blocks until it
  // is reaped.
  closeInput();
  const auto limit = deadline();
  while (auto line = next(limit)) frames_.push_back(std::move(*line));
  return child_.wait();
}

}  // namespace orvex::e2e
