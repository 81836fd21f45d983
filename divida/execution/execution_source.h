// ExecutionSource: one stream of runtime/executionPush notifications with at
// most one subscriber. The daemon has two: the execution source, on which
// the agents it runs for a coordinating daemon report, and the trace source,
// which mirrors the thought, plan and tool observations of its own pool
// agents. Frames are serialised once, when they are pushed, and wait in a
// bounded queue until the output thread writes them.
//
// Two counters: the source's own frame counter (its cursor, what a
// subscriber resumes after) and, per pushing binding, the sequence carried
// in the event. A coordinating daemon takes each binding's observations in
// order from 1, so several bindings on one source each count their own.
//
// Not thread-safe: state lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "divida/base/error.h"
#include "divida/base/io.h"
#include "divida/records/remote/runtime_observation.h"

namespace orvex::divida {

inline constexpr std::size_t kMaxExecutionQueueFrames = 64;
inline constexpr std::uint64_t kMaxExecutionQueueBytes = 524'288;
inline constexpr std::size_t kMaxExecutionFrameBytes = 1'048'576;
inline constexpr std::uint64_t kExecutionKeepaliveSeconds = 15;

struct ExecutionFrame {
  std::uint64_t sequence = 0;  // the source's frame number
  std::string runtimeSessionId;  // the pushing binding's, so a loss drops only its own
  std::string text;
};

struct ExecutionSource {
  std::string sourceId;
  std::string streamEpoch;
  std::uint64_t nextSequence = 1;
  std::deque<ExecutionFrame> queue;
  std::uint64_t queuedBytes = 0;
  std::string subscriptionId;
  bool active = false;
  bool initialised = false;  // the trace source is made at its first subscription

  std::uint64_t cursor() const { return nextSequence - 1; }
};

// Who pushes: the envelope's identity fields, and the binding's own counter
// of event sequences (taken and raised by a successful push).
struct PushIdentity {
  std::string_view coordinatorId;
  std::string_view runId;
  std::uint64_t runGeneration = 0;
  std::string_view runtimeSessionId;
  std::string_view processInstanceId;
  std::string_view executionBindingDigest;
  std::uint64_t* bindingSequence = nullptr;
};

struct ExecutionSubscribeRequest {
  std::uint64_t afterCursor = 0;
  std::optional<std::string> sourceId;
  std::optional<std::string> streamEpoch;
};

struct ExecutionSubscribeResult {
  std::string subscriptionId;
  std::string sourceId;
  std::string streamEpoch;
  std::uint64_t cursor = 0;
};

// A source ready for its first subscription.
ExecutionSource makeExecutionSource(std::string sourceId, std::string streamEpoch);

// ExecutionSubscriptionActive, ExecutionCursorUnavailable,
// ExecutionSourceChanged, ExecutionEpochChanged.
Result<ExecutionSubscribeResult> openExecutionSubscription(ExecutionSource& source, Io& io, const ExecutionSubscribeRequest& request);
// UnknownExecutionSubscription unless `subscriptionId` is the open one.
Result<void> closeExecutionSubscription(ExecutionSource& source, std::string_view subscriptionId);
// Ends any subscription and drops the queue; the cursor stays.
void endExecutionSubscription(ExecutionSource& source);

// Frames and queues one push. ExecutionSubscriptionRequired,
// ExecutionSequenceExhausted, ExecutionNotificationOverflow (nothing queued
// and no counter moved).
Result<void> writeExecutionPush(ExecutionSource& source, const PushIdentity& identity, const ObservationBody& body,
                                std::int64_t nowMs);
// Whether a push refused as overflow may fit once the queue has drained.
bool executionQueueWillDrain(const ExecutionSource& source);
// Drops the queued frames of one binding (the source's frame numbers are
// not reused); how many were dropped.
std::size_t dropExecutionFramesOf(ExecutionSource& source, std::string_view runtimeSessionId);
// The oldest queued frame, taken off the queue.
std::optional<std::string> takeExecutionFrame(ExecutionSource& source);

void writeExecutionSubscribeResult(json::Writer& w, const ExecutionSubscribeResult& result);

}  // namespace orvex::divida
