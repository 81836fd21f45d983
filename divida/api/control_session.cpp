#include "divida/api/control_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <span>
#include <string_view>

#include "divida/api/dispatcher.h"
#include "divida/api/error_map.h"

namespace orvex::divida {
namespace {

constexpr std::chrono::milliseconds kOutputWait{kOutputWaitMs};
// How soon the output thread looks again for stream frames when the state
// lock was held.
constexpr std::chrono::milliseconds kStateLockRetry{1};
constexpr std::string_view kLineFeed = "\n";

using StreamBatch = std::array<std::string, kStreamBatchFrames>;

// Tries to take a free output lock this many times, pausing between tries,
// before sleeping on it: it is held only for a few field reads or writes,
// and a sleeping taker costs both threads a system call.
constexpr int kOutputLockSpins = 200;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void retake(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < kOutputLockSpins; ++i) {
    if (lock.try_lock()) return;
    pause();
  }
  lock.lock();
}

std::unique_lock<std::mutex> takeOutputLock(ControlSession& s) {
  std::unique_lock lock(s.outputLock, std::defer_lock);
  retake(lock);
  return lock;
}

// Why a stopping or closed session refuses more work.
Error endedError(const ControlSession& s) { return s.outputError.value_or(kSessionEnded); }

bool ended(const ControlSession& s) { return s.stop || s.closed; }

// Whether `bytes` more fit in the ring now.
bool fits(const ControlSession& s, std::size_t bytes) {
  return s.outboundCount < kResponseRingSlots &&
         s.outboundBytes + s.writingBytes + bytes <= kResponseRingBudgetBytes;
}

// One pass's event-stream work under the state lock (never with the output
// lock held): flush new events into the outbox, add a keepalive when one is
// due, and take every frame that may leave now, oldest first, up to the
// batch's size: the event stream's durable frames, then the trace source's,
// then the execution source's. Nothing is taken from the outbox while
// frames are being handed over (takeCommittedFrames): they are older.
// Called only when the ring was empty and no message was being handled;
// since a message can begin between that look and the state lock, and its
// dispatch moves its events to the outbox under the state lock, nothing is
// taken unless, with the state lock held, no message is in progress and no
// response is queued.
//
// The state lock is only tried: the serve loop holds it through a whole
// commit, and an output thread waiting for it would keep the frames that
// commit hands over waiting too. Nullopt when it is held.
std::optional<std::size_t> takeStreamFrames(ControlSession& s, StreamBatch& batch) {
  if (s.context == nullptr || s.context->state == nullptr) return 0;
  const std::int64_t nowMs = s.io.wallClockMs();
  std::unique_lock<std::mutex> lock(s.context->stateLock, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (s.busyHint.load(std::memory_order_acquire) || s.queuedHint.load(std::memory_order_relaxed) != 0 ||
      s.handedPending.load(std::memory_order_acquire)) {
    return 0;
  }
  EventSubscription& subscription = s.context->eventSubscription;
  const DurableState& state = *s.context->state;
  flushEventSubscription(subscription, state);
  queueKeepaliveIfDue(subscription, state, nowMs);
  ExecutionRuntimeTable& table = s.context->executionRuntime;
  std::size_t count = 0;
  while (count < batch.size()) {
    if (auto frame = takeDurableSubscriptionFrame(subscription, state)) {
      batch[count++] = std::move(frame->text);
    } else if (auto traced = takeExecutionFrame(table.trace)) {
      batch[count++] = std::move(*traced);
    } else if (auto executed = takeExecutionFrame(table.execution)) {
      batch[count++] = std::move(*executed);
    } else {
      break;
    }
  }
  return count;
}

// Writes `frames` in order, each followed by a line feed, in one gathered write.
Result<void> writeFrames(Io& io, std::span<const std::string> frames) {
  std::array<std::string_view, 2 * std::max(kResponseRingSlots, kStreamBatchFrames)> parts;
  if (frames.size() > std::max(kResponseRingSlots, kStreamBatchFrames)) return fail(Error::Unexpected);
  std::size_t count = 0;
  for (const std::string& frame : frames) {
    parts[count++] = frame;
    parts[count++] = kLineFeed;
  }
  return io.writeStdoutParts(std::span(parts.data(), count));
}

// Refreshes the lock-free hints after the ring changed; the caller holds
// the output lock.
void publishRingState(ControlSession& s) {
  s.queuedHint.store(s.outboundCount, std::memory_order_relaxed);
  s.roomHint.store(!ended(s) && fits(s, kMaxResponseBytes), std::memory_order_relaxed);
}

// Empties the ring into `batch`, oldest first; the caller holds the output lock.
std::size_t moveQueuedResponses(ControlSession& s, std::array<std::string, kResponseRingSlots>& batch) {
  // Responses queued after frames were handed over wait until those frames
  // have left.
  std::size_t count = s.outboundCount;
  if (!s.handedFrames.empty()) count = std::min<std::uint64_t>(count, s.handedAfter - s.responsesTaken);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bytes += s.outbound[s.outboundHead].size();
    batch[i] = std::move(s.outbound[s.outboundHead]);
    s.outboundHead = (s.outboundHead + 1) % kResponseRingSlots;
  }
  s.writingBytes += bytes;
  s.outboundCount -= count;
  s.outboundBytes -= bytes;
  s.responsesTaken += count;
  publishRingState(s);
  return count;
}

void failOutput(ControlSession& s, Error error) {
  {
    auto lock = takeOutputLock(s);
    s.closed = true;
    s.outputError = error;
    s.writingBytes = 0;
    publishRingState(s);
  }
  s.roomWake.notify_all();
  shutdownAgentsAndStreams(s);
  // The client no longer hears us: the serve loop then sees end of input
  // even if it is blocked in a read. Descriptor 0 is never closed, so no
  // file opened later can take its number.
  (void)s.io.detachStdin();
}

// Waits, without the output lock, until a response is queued or
// kOutputSpinNs have passed.
void spinForResponse(ControlSession& s) {
  const std::uint64_t until = s.io.monotonicNs() + kOutputSpinNs;
  while (s.queuedHint.load(std::memory_order_relaxed) == 0 && s.io.monotonicNs() < until) pause();
}

void* outputThreadEntry(void* argument) {
  subscriptionWriterMain(*static_cast<ControlSession*>(argument));
  return nullptr;
}

}  // namespace

ControlSession::ControlSession(Io& ioRef, const RuntimeConfiguration& config)
    : io(ioRef),
      runtimeVersion(config.runtimeVersion),
      installationId(config.installationId),
      capabilities(config.capabilities),
      context(config.context),
      storeSchemaMajor(config.storeSchemaMajor),
      maxActiveRuns(config.maxActiveRuns),
      maxQueuedTasks(config.maxQueuedTasks),
      maxColdStarts(config.maxColdStarts),
      maxEventPageRecords(config.maxEventPageRecords),
      maxSnapshotRecords(config.maxSnapshotRecords) {
  held.reserve(kMaxHeldResponses);
}

Result<OutputThread> startOutputThread(ControlSession& session) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(Error::SystemResources);
  int r = pthread_attr_setstacksize(&attr, kOutputThreadStackBytes);
  if (r == 0) r = pthread_attr_setguardsize(&attr, kOutputThreadGuardBytes);
  OutputThread thread;
  if (r == 0) r = pthread_create(&thread.handle, &attr, outputThreadEntry, &session);
  pthread_attr_destroy(&attr);
  if (r == EAGAIN) return fail(Error::SystemResources);
  if (r != 0) return fail(Error::Unexpected);
  return thread;
}

void joinOutputThread(OutputThread thread) { pthread_join(thread.handle, nullptr); }

void subscriptionWriterMain(ControlSession& s) {
  std::array<std::string, kResponseRingSlots> batch;
  StreamBatch streamBatch;
  std::vector<std::string> handed;
  bool wrote = false;  // the last pass wrote: its bytes still count against the ring
  for (;;) {
    std::size_t count = 0;
    std::size_t streamCount = 0;
    handed.clear();
    {
      auto lock = takeOutputLock(s);
      if (wrote) {
        s.writingBytes = 0;
        publishRingState(s);
        if (s.roomWaiters > 0) s.roomWake.notify_all();
      }
      for (;;) {
        if (s.closed) return;
        // Frames a commit released, handed over by the serve loop: after
        // the responses queued before them and before any queued later,
        // and even while a message is being handled, since every message
        // they came of was answered.
        if (!s.handedFrames.empty() && s.responsesTaken >= s.handedAfter) {
          handed.swap(s.handedFrames);
          s.handedPending.store(false, std::memory_order_release);
          s.streamFramesTaken += handed.size();
          if (s.roomWaiters > 0) s.roomWake.notify_all();
          break;
        }
        if (s.outboundCount > 0) break;
        if (s.stop && !s.busy) return;
        if (wrote) {
          wrote = false;
          lock.unlock();
          spinForResponse(s);
          retake(lock);
          continue;
        }
        bool stateBusy = false;
        if (!s.busy && s.handedFrames.empty()) {
          lock.unlock();
          const auto taken = takeStreamFrames(s, streamBatch);
          retake(lock);
          stateBusy = !taken;
          streamCount = taken.value_or(0);
          if (streamCount > 0) {
            s.streamFramesTaken += streamCount;
            if (s.roomWaiters > 0) s.roomWake.notify_all();
            if (s.closed) return;
            break;
          }
          if (s.closed || s.outboundCount > 0 || s.stop || !s.handedFrames.empty()) continue;
        }
        s.outputWake.wait_for(lock, stateBusy ? kStateLockRetry : kOutputWait);
      }
      // Responses go first: stream frames are only taken from an empty ring.
      if (streamCount == 0 && handed.empty()) count = moveQueuedResponses(s, batch);
    }
    const auto written = !handed.empty()   ? writeFrames(s.io, std::span(handed.data(), handed.size()))
                         : streamCount > 0 ? writeFrames(s.io, std::span(streamBatch.data(), streamCount))
                                           : writeFrames(s.io, std::span(batch.data(), count));
    if (!written) {
      failOutput(s, written.error());
      return;
    }
    wrote = true;
    // Large frames are not kept alive until their slot is reused.
    for (std::size_t i = 0; i < count; ++i) batch[i] = std::string();
    for (std::size_t i = 0; i < streamCount; ++i) streamBatch[i] = std::string();
  }
}

Result<void> beginControlMessage(ControlSession& s) {
  auto lock = takeOutputLock(s);
  if (ended(s)) return fail(endedError(s));
  s.busy = true;
  s.busyHint.store(true, std::memory_order_relaxed);
  return {};
}

void abandonControlMessage(ControlSession& s) {
  {
    auto lock = takeOutputLock(s);
    s.busy = false;
    s.busyHint.store(false, std::memory_order_release);
  }
  s.outputWake.notify_one();
}

namespace {

// Queues `response` in the ring, waiting for room while it is full. Called
// with the output lock held; false once the session has ended.
bool queueResponse(ControlSession& s, std::unique_lock<std::mutex>& lock, std::string response) {
  while (!ended(s) && !fits(s, response.size())) {
    ++s.roomWaiters;
    s.roomWake.wait_for(lock, kOutputWait);
    --s.roomWaiters;
  }
  if (ended(s)) return false;
  const std::size_t slot = (s.outboundHead + s.outboundCount) % kResponseRingSlots;
  s.outboundBytes += response.size();
  s.outbound[slot] = std::move(response);
  ++s.outboundCount;
  ++s.responsesQueued;
  publishRingState(s);
  return true;
}

// The response as it may leave: one over the frame limit becomes
// -32021 "resource_limit" for its request.
Result<void> boundResponse(const RequestId& id, std::string& response) {
  if (response.size() <= kMaxResponseBytes) return {};
  try {
    response = writeRpcError(id, kResourceLimit);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

// The held answers as they would have been had each request been handled
// alone, in order, after the commit of everything before it.
void settleAfterFailedCommit(std::vector<HeldResponse>& held, Error commitFailure) {
  bool lost = false;  // an earlier request's own change met the failure
  for (HeldResponse& answer : held) {
    const HeldSettlement& settled = answer.settlement;
    if (!settled.durabilityChecked) continue;
    if (settled.ownChange && !lost) {
      answer.response = rpcErrorFor(answer.id, commitFailure);
      lost = true;
    } else if (lost || settled.sawPendingChange) {
      answer.response = rpcErrorFor(answer.id, Error::DurabilityUnavailable);
    }
  }
}

}  // namespace

Result<void> finishControlMessage(ControlSession& s, const RequestId& id, std::string response) {
  if (auto bounded = boundResponse(id, response); !bounded) {
    abandonControlMessage(s);
    return bounded;
  }
  {
    auto lock = takeOutputLock(s);
    const bool queued = queueResponse(s, lock, std::move(response));
    s.busy = false;
    // After the response is counted: the output thread, seeing no message
    // in progress, then also sees a response to write first.
    s.busyHint.store(false, std::memory_order_release);
    if (!queued) return fail(endedError(s));
  }
  s.outputWake.notify_one();
  return {};
}

Result<void> holdControlMessage(ControlSession& s, RequestId id, std::string response, HeldSettlement settlement) {
  if (auto bounded = boundResponse(id, response); !bounded) {
    abandonControlMessage(s);
    return bounded;
  }
  // Room for kMaxHeldResponses is reserved with the session, and a pass
  // commits before it would hold more: this cannot allocate.
  s.heldBytes += response.size();
  s.held.push_back(HeldResponse{std::move(id), std::move(response), settlement});
  return {};
}

bool heldResponsesFull(const ControlSession& s) {
  return s.held.size() >= kMaxHeldResponses || s.heldBytes >= kMaxHeldResponseBytes;
}

Result<void> releaseHeldResponses(ControlSession& s, std::optional<Error> commitFailure) {
  if (s.held.empty()) return {};
  // Running out of memory here ends the serve loop, which drops what is
  // held (dropHeldResponses).
  if (commitFailure) settleAfterFailedCommit(s.held, *commitFailure);
  Result<void> released;
  {
    auto lock = takeOutputLock(s);
    for (HeldResponse& answer : s.held) {
      if (!queueResponse(s, lock, std::move(answer.response))) {
        released = fail(endedError(s));
        break;
      }
      // Each queued answer is written while the next waits for room.
      s.outputWake.notify_one();
    }
    s.busy = false;
    s.busyHint.store(false, std::memory_order_release);
  }
  s.held.clear();
  s.heldBytes = 0;
  s.outputWake.notify_one();
  return released;
}

void dropHeldResponses(ControlSession& s) {
  if (s.held.empty()) return;
  s.held.clear();
  s.heldBytes = 0;
  abandonControlMessage(s);
}

Result<bool> waitForResponseRoom(ControlSession& s, std::uint64_t timeoutMs) {
  // The common case, a ring with room, costs no lock.
  if (s.roomHint.load(std::memory_order_relaxed)) return true;
  auto lock = takeOutputLock(s);
  ++s.roomWaiters;
  const bool ready = s.roomWake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [&] { return ended(s) || fits(s, kMaxResponseBytes); });
  --s.roomWaiters;
  if (ended(s)) return fail(endedError(s));
  return ready;
}

Result<bool> waitForStreamRoom(ControlSession& s, std::uint64_t timeoutMs, StreamRoom want) {
  if (s.context == nullptr) return true;
  std::uint64_t seen = 0;
  {
    auto lock = takeOutputLock(s);
    if (ended(s)) return fail(endedError(s));
    seen = s.streamFramesTaken;
  }
  {
    std::lock_guard<std::mutex> stateLock(s.context->stateLock);
    const SubscriptionOutbox& outbox = s.context->eventSubscription.outbox;
    if (want == StreamRoom::Drained ? outbox.frames.empty() : hasStreamRoom(outbox)) return true;
  }
  // A frame taken since `seen` was read is a reason to look again, so no
  // wake-up between the two looks is lost.
  auto lock = takeOutputLock(s);
  ++s.roomWaiters;
  s.roomWake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return ended(s) || s.streamFramesTaken != seen; });
  --s.roomWaiters;
  if (ended(s)) return fail(endedError(s));
  return false;
}

void takeCommittedFrames(ControlSession& s, std::vector<std::string>& frames) {
  frames.clear();
  if (s.context == nullptr || s.context->state == nullptr) return;
  // Frames handed over before and not yet taken keep their place: the
  // newer ones wait in the outbox behind them.
  if (s.handedPending.load(std::memory_order_acquire)) return;
  while (frames.size() < kStreamBatchFrames) {
    auto frame = takeDurableSubscriptionFrame(s.context->eventSubscription, *s.context->state);
    if (!frame) break;
    frames.push_back(std::move(frame->text));
  }
  // From here until they are handed over, the output thread takes nothing
  // from the outbox: what it would take is newer than these.
  if (!frames.empty()) s.handedPending.store(true, std::memory_order_release);
}

void handOverFrames(ControlSession& s, std::vector<std::string>& frames) {
  if (frames.empty()) return;
  {
    auto lock = takeOutputLock(s);
    if (ended(s)) {
      frames.clear();
      s.handedPending.store(false, std::memory_order_release);
      return;
    }
    s.handedFrames.swap(frames);
    s.handedAfter = s.responsesQueued;
  }
  frames.clear();
  s.outputWake.notify_one();
}

std::size_t takeResponses(ControlSession& s, std::array<std::string, kResponseRingSlots>& batch) {
  auto lock = takeOutputLock(s);
  return moveQueuedResponses(s, batch);
}

void responsesWritten(ControlSession& s) {
  {
    auto lock = takeOutputLock(s);
    s.writingBytes = 0;
    publishRingState(s);
  }
  s.roomWake.notify_all();
}

void stopControlSession(ControlSession& s) {
  {
    auto lock = takeOutputLock(s);
    s.stop = true;
    publishRingState(s);
  }
  s.outputWake.notify_all();
  s.roomWake.notify_all();
  shutdownAgentsAndStreams(s);
}

void closeControlSessionOutput(ControlSession& s) {
  {
    auto lock = takeOutputLock(s);
    for (std::string& frame : s.outbound) frame = std::string();
    std::vector<std::string>().swap(s.handedFrames);
    s.responsesTaken = s.responsesQueued;
    s.outboundHead = 0;
    s.outboundCount = 0;
    s.outboundBytes = 0;
    s.stop = true;
    s.closed = true;
    publishRingState(s);
  }
  s.outputWake.notify_all();
  s.roomWake.notify_all();
  shutdownAgentsAndStreams(s);
}

std::optional<Error> readControlSessionFlags(ControlSession& s) {
  auto lock = takeOutputLock(s);
  return s.outputError;
}

void shutdownAgentsAndStreams(ControlSession& s) {
  if (s.context == nullptr) return;
  std::lock_guard<std::mutex> lock(s.context->stateLock);
  clearEventSubscription(s.context->eventSubscription);
  // The trace and execution subscriptions end with their queues. Agent
  // processes are not ended here: this may run on the output thread, and
  // only the serve loop's thread may end them (it does, when it releases
  // the daemon's context).
  endExecutionSubscription(s.context->executionRuntime.trace);
  endExecutionSubscription(s.context->executionRuntime.execution);
  if (s.context->agentPool != nullptr) clearTraceLinks(*s.context->agentPool);
}

}  // namespace orvex::divida
