#include "divida/api/serve_stdio.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "divida/api/control_session.h"
#include "divida/api/envelope.h"
#include "divida/daemon/service_tick.h"
#include "divida/runs/event_subscription.h"
#include "divida/state/state_change.h"
#include "divida/state/store.h"

namespace orvex::divida {
namespace {

// Input is read in chunks of at most this many bytes.
constexpr std::size_t kReadChunkBytes = 8192;
constexpr std::size_t kMaxReadsPerPass = 64;
// Longest wait for input in one cycle: the service tick runs at least this
// often while input is idle.
constexpr std::uint64_t kCycleMs = 10;
// The most a tick may pump however long commits take, so input is still
// read several times a second on the largest state.
constexpr std::uint64_t kMaxTickBudgetMs = 250;
// Bytes of a line kept: one more than the longest request, enough to know
// that a line is too long; the rest of such a line is dropped.
constexpr std::size_t kMaxKeptLineBytes = kMaxControlMessageBytes + 1;

constexpr char kLineFeedByte = '\n';
constexpr char kCarriageReturn = '\r';

std::uint64_t monotonicNowMs(Io& io) { return io.monotonicNs() / 1000000; }

// Cuts standard input into lines at line feeds. A line's one trailing
// carriage return is dropped, unless the line is too long: then exactly
// kMaxKeptLineBytes of it are handed on, carriage return counted, and the
// envelope refuses it. The buffer is reserved once, so no line costs an
// allocation. Not thread-safe.
class LineAssembler {
 public:
  LineAssembler() { line_.reserve(kMaxKeptLineBytes); }

  // Hands every line that `bytes` completes to `onLine`, in order; stops at
  // the first error it returns.
  template <typename OnLine>
  Result<void> feed(std::string_view bytes, OnLine&& onLine) {
    while (!bytes.empty()) {
      const void* found = std::memchr(bytes.data(), kLineFeedByte, bytes.size());
      const std::size_t end =
          found == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
      const std::string_view piece = bytes.substr(0, end);
      if (found == nullptr) {
        keep(piece);
        break;
      }
      bytes.remove_prefix(end + 1);
      if (line_.empty() && !discarding_) {
        // The whole line is in this chunk: hand it on without a copy.
        if (auto r = onLine(cut(piece, piece.size() >= kMaxKeptLineBytes)); !r) return r;
        continue;
      }
      keep(piece);
      if (auto r = handOver(onLine); !r) return r;
    }
    return {};
  }

  // End of input: an unterminated last line is still handed on; nothing is
  // when no byte of it arrived.
  template <typename OnLine>
  Result<void> finish(OnLine&& onLine) {
    if (line_.empty() && !discarding_) return {};
    return handOver(onLine);
  }

 private:
  // The line as handed on: at most kMaxKeptLineBytes, and without its
  // trailing carriage return unless it is too long.
  static std::string_view cut(std::string_view line, bool tooLong) {
    if (tooLong) return line.substr(0, kMaxKeptLineBytes);
    if (!line.empty() && line.back() == kCarriageReturn) line.remove_suffix(1);
    return line;
  }

  void keep(std::string_view piece) {
    if (discarding_) return;
    const std::size_t room = kMaxKeptLineBytes - line_.size();
    line_.append(piece.data(), std::min(room, piece.size()));
    if (line_.size() == kMaxKeptLineBytes) discarding_ = true;
  }

  template <typename OnLine>
  Result<void> handOver(OnLine&& onLine) {
    auto r = onLine(cut(line_, discarding_));
    line_.clear();  // keeps its capacity
    discarding_ = false;
    return r;
  }

  std::string line_;
  bool discarding_ = false;
};

// One pass of the loop: wait for input or an agent, run the service tick,
// take the input that came, then commit once. Every change the pass made
// (each agent line applied, the tick's sweeps, each request) is applied in
// memory only; the pass's one commit makes them durable together, and only
// then are their events pushed and the answers that may have seen them
// released. A failed commit latches lost durability; the held answers are
// then settled as if each request had been handled alone
// (releaseHeldResponses), and the next tick ends the loop.
class ServeLoop {
 public:
  explicit ServeLoop(ControlSession& session) : session_(session), io_(session.io) { shareCommits(true); }
  ~ServeLoop() {
    dropHeldResponses(session_);
    shareCommits(false);
  }
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;

  // Runs passes until end of input (success, once the last line's answer
  // has been queued) or an error that ends the loop.
  Result<void> run() {
    auto onLine = [this](std::string_view line) { return handleLine(line); };
    for (;;) {
      if (auto error = readControlSessionFlags(session_)) return fail(*error);
      // An agent's output wakes the loop as input does, so its lines are
      // pumped as they come rather than one per cycle.
      const AgentWakeSources agents = agentWakeSources();
      auto ready = io_.waitStdinReadable(agents.lineBuffered ? 0 : kCycleMs,
                                         std::span<const int>(agents.fds.data(), agents.count));
      if (!ready) return fail(ready.error());
      if (auto ticked = tick(); !ticked) return ticked;
      // Everything a client has written by now joins this pass (up to a
      // bound), so a client with many requests in flight gets them
      // answered by one commit, not one commit per chunk read.
      for (std::size_t reads = 0; *ready && reads < kMaxReadsPerPass; ++reads) {
        auto n = io_.readStdin(chunk_);
        if (!n) {
          if (n.error() == Error::WouldBlock) break;
          return fail(n.error());
        }
        if (*n == 0) {
          if (auto finished = assembler_.finish(onLine); !finished) return finished;
          if (auto ended = endPass(); !ended) return ended;
          // The last pass's commit failed: the loop ends as it would have
          // at its next tick, not as if everything had been kept.
          if (durabilityLost_) return fail(Error::DurabilityUnavailable);
          return {};
        }
        if (auto fed = assembler_.feed(std::string_view(chunk_.data(), *n), onLine); !fed) return fed;
        auto more = io_.waitStdinReadable(0, {});
        if (!more) return fail(more.error());
        ready = *more;
      }
      if (auto ended = endPass(); !ended) return ended;
    }
  }

 private:
  void shareCommits(bool shared) {
    if (session_.context == nullptr || session_.context->state == nullptr) return;
    std::lock_guard<std::mutex> lock(session_.context->stateLock);
    session_.context->state->commitsShared = shared;
    // The last shared commit's snapshot is on disk once the loop ends.
    if (!shared) finishDeferredSnapshot(*session_.context->state);
  }

  AgentWakeSources agentWakeSources() {
    if (session_.context == nullptr) return {};
    // While the event outbox is more than half full the agents are read at
    // the cycle's pace only, so they cannot outrun a subscriber and cost it
    // its stream.
    auto room = waitForStreamRoom(session_, 0);
    if (!room || !*room) return {};
    return orvex::divida::agentWakeSources(*session_.context);
  }

  // The tick may pump agents for as long as the last commit took (at least
  // its own budget): a pass then spends about as long taking lines as
  // writing them, so a large state costs fewer, larger commits rather than
  // falling behind, and a line waits at most about two commits.
  Result<void> tick() {
    if (session_.context == nullptr) return {};
    // The last commit's snapshot may still be written meanwhile: the next
    // commit makes and writes its line beside it.
    const std::uint64_t now = monotonicNowMs(io_);
    lastTickMs_ = now;
    const std::uint64_t budget = std::clamp(lastCommitMs_, kServiceTickBudgetMs, kMaxTickBudgetMs);
    return serviceTick(*session_.context, now + budget);
  }

  // Ticks unless the last tick is less than a cycle old: the waits below
  // may end several times a cycle.
  Result<void> tickIfDue() {
    if (monotonicNowMs(io_) - lastTickMs_ < kCycleMs) return {};
    return tick();
  }

  // Commits what the pass changed, pushes its events and releases the
  // answers held for it.
  Result<void> endPass() {
    std::optional<Error> failure;
    if (session_.context != nullptr && session_.context->state != nullptr) {
      DaemonContext& context = *session_.context;
      std::lock_guard<std::mutex> lock(context.stateLock);
      DurableState& state = *context.state;
      if (state.commitPending) {
        const std::uint64_t startedMs = monotonicNowMs(io_);
        if (auto committed = commitPendingChanges(state); !committed) {
          failure = committed.error();
          durabilityLost_ = true;
        }
        lastCommitMs_ = monotonicNowMs(io_) - startedMs;
      }
      flushEventSubscription(context.eventSubscription, state);
      takeCommittedFrames(session_, committedFrames_);
    }
    auto answered = releaseHeldResponses(session_, failure);
    handOverFrames(session_, committedFrames_);
    return answered;
  }

  Result<void> handleLine(std::string_view line) {
    if (heldResponsesFull(session_)) {
      if (auto ended = endPass(); !ended) return ended;
    }
    // A full response ring, or an event outbox more than half full, holds
    // the line back until the output thread has made room; the service
    // tick keeps its pace meanwhile. Before any wait the pass ends: the
    // output thread cannot drain the stream while answers are held.
    // Once a pass has ended for want of stream room, the next line waits
    // for the outbox to drain, so that a stream of requests shares its
    // commits instead of taking one each at the edge of the bound.
    for (std::uint64_t waitMs = 0;; waitMs = kCycleMs) {
      auto room = waitForResponseRoom(session_, waitMs);
      if (!room) return fail(room.error());
      if (*room) {
        auto streamRoom = waitForStreamRoom(session_, waitMs, waitMs == 0 ? StreamRoom::Half : StreamRoom::Drained);
        if (!streamRoom) return fail(streamRoom.error());
        if (*streamRoom) break;
      }
      if (auto ended = endPass(); !ended) return ended;
      if (auto ticked = tickIfDue(); !ticked) return ticked;
    }
    return handleControlMessage(session_, line);
  }

  ControlSession& session_;
  Io& io_;
  LineAssembler assembler_;
  std::uint64_t lastTickMs_ = 0;
  std::uint64_t lastCommitMs_ = 0;
  bool durabilityLost_ = false;  // a shared commit of this loop failed
  std::array<char, kReadChunkBytes> chunk_{};
  std::vector<std::string> committedFrames_;  // taken after a commit, until handed over
};

}  // namespace

Result<void> serveStdio(Io& io, RuntimeConfiguration& config) {
  ControlSession session(io, config);
  auto thread = startOutputThread(session);
  if (!thread) {
    closeControlSessionOutput(session);
    return fail(thread.error());
  }
  auto served = [&]() -> Result<void> {
    try {
      ServeLoop loop(session);
      return loop.run();
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
  }();
  // Both ends alike: the output thread writes what is queued and ends.
  stopControlSession(session);
  joinOutputThread(*thread);
  const auto outputError = readControlSessionFlags(session);
  closeControlSessionOutput(session);
  if (!served) return fail(served.error());
  if (outputError) return fail(*outputError);
  return {};
}

}  // namespace orvex::divida
