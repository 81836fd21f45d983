// ControlSession: the one object that ties the control connection together.
// It holds what `hello` announces, the daemon context requests are
// dispatched to, and the output state shared by the serve loop and the
// output thread: a ring of response frames waiting to be written, and the
// flags `busy`, `stop` and `closed`.
//
// The output thread (subscriptionWriterMain) is the only writer of standard
// output. Each frame leaves followed by one line feed; several queued
// frames may leave in one gathered write. Queued responses are written in
// the order they were queued and before any event-stream frame, which waits
// while a request is being handled (`busy`), so a request's response always
// precedes the frames its handling produced. Event-stream frames (pushes,
// checkpoints, resyncs and the keepalives the thread adds itself) come from
// the event subscription of the linked daemon context: the serve loop hands
// over the frames each commit made durable (takeCommittedFrames,
// handOverFrames), and the output thread takes the rest itself.
//
// A full ring is backpressure: the serve loop waits for room, it never
// drops a response. A response over the frame limit is replaced by a
// -32021 "resource_limit" error for its request. An event outbox more than
// half full is backpressure too: the serve loop waits before it takes the
// next request, so a client that pipelines requests does not lose its
// stream to an overflow that only its own pace caused.
//
// Thread-safety: the announced values and `context` are set at construction
// and only read afterwards. Every field below `outputLock` is read and
// written with `outputLock` held, and only for a few field reads or
// writes; the state lock is never taken while `outputLock` is held.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "divida/api/dispatcher.h"
#include "divida/api/request_id.h"
#include "divida/daemon/daemon_context.h"
#include "divida/base/error.h"
#include "divida/base/io.h"
#include "divida/daemon/runtime_config.h"
#include "divida/runs/event_subscription.h"

namespace orvex::divida {

// At most this many responses, of at most this many bytes together (frames
// being written included), wait for the output thread.
inline constexpr std::size_t kResponseRingSlots = 8;
inline constexpr std::size_t kResponseRingBudgetBytes = 4194304;

// Longest wait of the output thread with nothing to write, and of a caller
// waiting for ring room, between looks at the flags. Wake-ups end the waits
// early; the timeout bounds the delay of anything queued without one (event
// frames a service tick appends).
inline constexpr std::uint64_t kOutputWaitMs = 10;

// After a write, the output thread watches the ring this long before it
// sleeps: in a stream of requests the next response is usually queued
// within microseconds, and waking a sleeping thread costs more than that.
inline constexpr std::uint64_t kOutputSpinNs = 50000;


inline constexpr std::size_t kOutputThreadStackBytes = 16777216;
inline constexpr std::size_t kOutputThreadGuardBytes = 4096;

// What a closed or stopping session answers when asked to take another
// message and the output thread recorded no error of its own. The daemon's
// error set has no ConnectionClosed name; end of stream is the nearest: the
// connection has ended for this session.
inline constexpr Error kSessionEnded = Error::ConnectionClosed;

// At most this many answers, of at most this many bytes together, wait in
// one pass of the serve loop for its shared commit; a pass that reaches
// either bound commits before it takes another request. More answers than
// the ring's slots may wait: once the commit is made they enter the ring as
// the output thread drains it.
inline constexpr std::size_t kMaxHeldResponses = 64;
inline constexpr std::size_t kMaxHeldResponseBytes = kResponseRingBudgetBytes;

// An answer kept back until the commit of the changes it may have seen.
struct HeldResponse {
  RequestId id;
  std::string response;
  HeldSettlement settlement;  // what a failed commit makes of it
};

struct ControlSession {
  ControlSession(Io& ioRef, const RuntimeConfiguration& config);
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;

  Io& io;
  std::string runtimeVersion;
  std::string installationId;
  std::vector<std::uint8_t> capabilities;  // capability kinds, in the order `hello` lists them
  DaemonContext* context = nullptr;        // absent: every method but `hello` is "Method not found"
  // As the runtime configuration gives them; `hello` announces them.
  std::uint32_t storeSchemaMajor;
  std::uint32_t maxActiveRuns;
  std::uint32_t maxQueuedTasks;
  std::uint32_t maxColdStarts;
  std::uint32_t maxEventPageRecords;
  std::uint32_t maxSnapshotRecords;

  // Answers waiting for the pass's shared commit, in the order their
  // requests came. Only the serve loop's thread touches them; `busy`
  // stays set while any wait, so no stream frame overtakes them.
  std::vector<HeldResponse> held;
  std::size_t heldBytes = 0;

  std::mutex outputLock;
  std::condition_variable outputWake;  // the output thread: a response queued, busy cleared, stop or close
  std::condition_variable roomWake;    // callers waiting for ring room: frames written, stop or close
  std::array<std::string, kResponseRingSlots> outbound;  // response frames, no line feed
  std::size_t outboundHead = 0;   // slot of the oldest queued frame
  std::size_t outboundCount = 0;  // queued frames
  std::size_t outboundBytes = 0;  // their bytes
  std::size_t writingBytes = 0;   // bytes the output thread has taken and not yet written
  std::size_t roomWaiters = 0;    // callers waiting on roomWake
  std::uint64_t streamFramesTaken = 0;  // event-stream frames the output thread has taken
  std::optional<Error> outputError;  // why writing to standard output failed
  // Event-stream frames a commit made durable, handed over by the serve
  // loop (handOverFrames), not yet taken by the output thread.
  std::vector<std::string> handedFrames;
  std::uint64_t handedAfter = 0;      // responses queued before handedFrames were handed over
  std::uint64_t responsesQueued = 0;  // responses ever queued in the ring
  std::uint64_t responsesTaken = 0;   // of those, taken by the output thread
  bool busy = false;    // a control message is being handled: event frames wait
  bool stop = false;    // the serve loop is ending: write what is queued, then end
  bool closed = false;  // nothing more is written; queued frames are dropped

  // Set with the output lock held whenever the ring changes, read without
  // it: outboundCount, for the output thread to watch while it spins, and
  // whether a response of any size would fit now (false once the session
  // has ended). A stale value only costs a look under the lock.
  std::atomic<std::size_t> queuedHint{0};
  std::atomic<bool> roomHint{true};
  // A mirror of `busy` that the output thread reads with the state lock
  // held, where it may not take the output lock. Cleared only after the
  // message's response is counted in queuedHint.
  std::atomic<bool> busyHint{false};
  // Frames have been taken for handing over and not yet taken by the output
  // thread: set by the serve loop with the state lock held, cleared by the
  // output thread; while set, nothing else is taken from the outbox.
  std::atomic<bool> handedPending{false};
};

// Handle of a running output thread.
struct OutputThread {
  pthread_t handle{};
};

// Starts subscriptionWriterMain on a POSIX thread with a 16 MiB stack and a
// 4 KiB guard. SystemResources when the system lacks the resources for a
// thread, else Unexpected.
Result<OutputThread> startOutputThread(ControlSession& session);
void joinOutputThread(OutputThread thread);

// The body of the output thread: writes queued responses, then event-stream
// frames, until the session is closed, or stopped with nothing left to
// write and no message in progress (event frames still queued then are
// not written). On a write
// failure it closes the output, records the error, shuts the streams down
// and puts /dev/null on standard input, then ends.
void subscriptionWriterMain(ControlSession& session);

// Step 1 of a control message: sets `busy`, or answers the output
// thread's error (kSessionEnded when it has none) once the session is
// stopping or closed.
Result<void> beginControlMessage(ControlSession& session);
// The last step: queues `response` for `id` in the ring and clears `busy`
// in the same hold of the output lock, waiting for room while the ring is
// full. A response over kMaxResponseBytes is replaced by -32021
// "resource_limit" for `id`. Errors as beginControlMessage, and
// OutOfMemory when the replacement cannot be built.
Result<void> finishControlMessage(ControlSession& session, const RequestId& id, std::string response);
// Clears `busy` for a message that ends without a response (out of memory).
void abandonControlMessage(ControlSession& session);

// The last step of a message whose answer must wait for a shared commit:
// keeps `response` back (replaced like finishControlMessage's when too
// large) with `busy` still set. OutOfMemory when it cannot be kept.
Result<void> holdControlMessage(ControlSession& session, RequestId id, std::string response,
                                HeldSettlement settlement);
// Whether the held answers have reached a bound: the pass must commit and
// release them before another request.
bool heldResponsesFull(const ControlSession& session);
// Once the shared commit has been made: queues every held answer in
// order, waiting for room as finishControlMessage does, and clears `busy`
// after the last. With `commitFailure` the answers are settled as if each
// request had been handled alone, in order: the first whose own change
// was in the commit answers that error; every later one, and any earlier
// one that saw a change of the commit, answers "durability_unavailable"
// (with durability lost the dispatcher refuses before it reads params);
// hello and the envelope's refusals are left as they were. So none says
// success for what the commit held. Errors as finishControlMessage; the
// held answers are gone either way.
Result<void> releaseHeldResponses(ControlSession& session, std::optional<Error> commitFailure);
// Forgets the held answers unsent and clears `busy` (the serve loop ends
// without its commit).
void dropHeldResponses(ControlSession& session);

// Waits at most `timeoutMs` until the ring has room for a response of any
// allowed size; false when the time ran out first. Errors as
// beginControlMessage. A true answer may come from a view a moment old:
// finishControlMessage still waits if the room has gone meanwhile.
Result<bool> waitForResponseRoom(ControlSession& session, std::uint64_t timeoutMs);

// Waits at most `timeoutMs` while the event outbox is more than half
// full; true when it is not (or there is no daemon context). With
// `drained`, true only once the outbox is empty: a pass that ended for
// want of room then takes requests again with the whole half before it,
// rather than one request per commit. Takes the state lock briefly, never
// together with the output lock. Errors as beginControlMessage.
enum class StreamRoom { Half, Drained };
Result<bool> waitForStreamRoom(ControlSession& session, std::uint64_t timeoutMs, StreamRoom want = StreamRoom::Half);

// The output thread writes at most this many event-stream frames in one
// gathered write; the outbox never holds more.
inline constexpr std::size_t kStreamBatchFrames = kMaxOutboxFrames;

// Right after a commit, with the state lock held: moves the event stream's
// durable frames (at most kStreamBatchFrames) out of the outbox into
// `frames`, unless frames handed over before are still waiting. Handing
// them over then (handOverFrames, after the commit's answers are queued)
// sends them without the output thread taking the state lock, which the
// next commit holds throughout: a pass's frames leave right after its
// commit, not behind the next one.
void takeCommittedFrames(ControlSession& session, std::vector<std::string>& frames);
// Without the state lock: gives `frames` to the output thread, which writes
// them after the responses already queued. `frames` is left empty (frames
// of an ended session are dropped).
void handOverFrames(ControlSession& session, std::vector<std::string>& frames);

// Moves every queued response into `batch` (oldest first) and counts their
// bytes as being written until responsesWritten; returns how many. The
// output thread's way to drain the ring; tests and the fuzz target drain it
// the same way.
std::size_t takeResponses(ControlSession& session, std::array<std::string, kResponseRingSlots>& batch);
void responsesWritten(ControlSession& session);

// Sets `stop`; the output thread writes what is queued and ends. Then
// shuts down agents and streams.
void stopControlSession(ControlSession& session);
// Frees every queued response and sets `stop` and `closed`; then shuts
// down agents and streams. Called once the output thread has ended, or
// when it never started.
void closeControlSessionOutput(ControlSession& session);
// The error the output thread recorded, if any.
std::optional<Error> readControlSessionFlags(ControlSession& session);

// Resets the event subscription and drops its queued frames, under the
// state lock. (The trace and execution subscriptions join it once they
// exist.) Agent processes are never ended here.
void shutdownAgentsAndStreams(ControlSession& session);

}  // namespace orvex::divida
