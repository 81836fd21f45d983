/*
 * Implements a single-subscriber push stream. Opening checks the subscriber's cursor, source and
 * epoch against the source. Each push is serialised at once as a JSON-RPC runtime/executionPush
 * notification and queued under frame and byte bounds, and takeExecutionFrame drains the queue
 * oldest first. The source's nextSequence numbers every queued frame and defines the cursor, while
 * an optional per-binding counter supplies the event's own sequence; both move only once a frame
 * is queued. Ending a subscription empties the queue but keeps nextSequence, so a new subscriber
 * must name the current cursor.
 */
#include "divida/execution/execution_source.h"

#include <limits>
#include <new>
#include <utility>

#include "common/json/writer.h"
#include "divida/base/ids.h"

namespace orvex::divida {

ExecutionSource makeExecutionSource(std::string sourceId, std::string streamEpoch) {
  ExecutionSource source;
  source.sourceId = std::move(sourceId);
  source.streamEpoch = std::move(streamEpoch);
  source.initialised = true;
  return source;
}

Result<ExecutionSubscribeResult> openExecutionSubscription(ExecutionSource& source, Io& io, const ExecutionSubscribeRequest& request) {
  if (source.active) return fail(Error::ExecutionSubscriptionActive);
  // A subscriber can resume only at exactly the current cursor, because taken or dropped frames
  // are not kept for replay; for example, after five pushes the cursor is 5, and an afterCursor of
  // 4 or 6 fails.
  if (request.afterCursor != source.cursor()) return fail(Error::ExecutionCursorUnavailable);
  if (request.sourceId && *request.sourceId != source.sourceId) return fail(Error::ExecutionSourceChanged);
  if (request.streamEpoch && *request.streamEpoch != source.streamEpoch) return fail(Error::ExecutionEpochChanged);
  source.subscriptionId = newUuidV4(io);
  source.active = true;
  return ExecutionSubscribeResult{source.subscriptionId, source.sourceId, source.streamEpoch, source.cursor()};
}

void endExecutionSubscription(ExecutionSource& source) {
  source.subscriptionId.clear();
  source.active = false;
  source.queue.clear();
  source.queuedBytes = 0;
}

Result<void> closeExecutionSubscription(ExecutionSource& source, std::string_view subscriptionId) {
  // Ids that are not 36 characters long, including the empty string, are refused before the
  // comparison, and nothing matches once the subscription has ended.
  if (!source.active || subscriptionId.size() != 36 || subscriptionId != source.subscriptionId) {
    return fail(Error::UnknownExecutionSubscription);
  }
  endExecutionSubscription(source);
  return {};
}

namespace {

std::string pushFrameText(const ExecutionSource& source, const PushIdentity& identity, const ObservationBody& body,
                          std::uint64_t sequence, std::int64_t nowMs) {
  RuntimeObservation event;
  event.sequence = sequence;
  event.sourceId = source.sourceId;
  event.streamEpoch = source.streamEpoch;
  event.coordinatorId = std::string(identity.coordinatorId);
  event.runId = std::string(identity.runId);
  event.runGeneration = identity.runGeneration;
  event.runtimeSessionId = std::string(identity.runtimeSessionId);
  event.processInstanceId = std::string(identity.processInstanceId);
  event.executionBindingDigest = std::string(identity.executionBindingDigest);
  event.observedAtMs = nowMs;
  event.observation = body;
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("jsonrpc");
  w.quoted("2.0");
  w.key("method");
  w.quoted("runtime/executionPush");
  w.key("params");
  w.beginObject();
  w.key("subscription_id");
  w.quoted(source.subscriptionId);
  w.key("event");
  writeRuntimeObservation(w, event);
  w.endObject();
  w.endObject();
  return text;
}

bool fitsQueue(const ExecutionSource& source, std::size_t size) {
  // A frame larger than the per-frame bound, or any push onto a queue already holding 64 frames,
  // is refused regardless of the byte budget.
  if (size > kMaxExecutionFrameBytes || source.queue.size() >= kMaxExecutionQueueFrames) return false;
  // Room is clamped at zero so that the unsigned subtraction cannot wrap if queuedBytes were ever
  // above the bound.
  const std::uint64_t room = source.queuedBytes > kMaxExecutionQueueBytes ? 0 : kMaxExecutionQueueBytes - source.queuedBytes;
  return size <= room;
}

}  // namespace

Result<void> writeExecutionPush(ExecutionSource& source, const PushIdentity& identity, const ObservationBody& body,
                                std::int64_t nowMs) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (!source.active) return fail(Error::ExecutionSubscriptionRequired);
  // The source's own counter is checked first, so the cursor can never reach the maximum value,
  // whichever counter the event carries.
  if (source.nextSequence == kMax) return fail(Error::ExecutionSequenceExhausted);
  // With no binding counter, the event's sequence is the source's frame number; with one, it is
  // the binding's next number, for example 1 for a binding's first push even when the source's
  // frame number is 7.
  const std::uint64_t eventSequence = identity.bindingSequence != nullptr ? *identity.bindingSequence : source.nextSequence;
  if (eventSequence == kMax) return fail(Error::ExecutionSequenceExhausted);
  // Building the text and queuing it may allocate; both counters are raised only after this block,
  // so an overflow or allocation failure leaves the queue, the cursor and the binding counter
  // unchanged.
  try {
    std::string text = pushFrameText(source, identity, body, eventSequence, nowMs);
    if (!fitsQueue(source, text.size())) return fail(Error::ExecutionNotificationOverflow);
    const std::uint64_t size = text.size();
    source.queue.push_back(ExecutionFrame{source.nextSequence, std::string(identity.runtimeSessionId), std::move(text)});
    source.queuedBytes += size;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  ++source.nextSequence;
  if (identity.bindingSequence != nullptr) ++*identity.bindingSequence;
  return {};
}

bool executionQueueWillDrain(const ExecutionSource& source) { return source.active && !source.queue.empty(); }

std::size_t dropExecutionFramesOf(ExecutionSource& source, std::string_view runtimeSessionId) {
  std::size_t dropped = 0;
  for (auto it = source.queue.begin(); it != source.queue.end();) {
    if (it->runtimeSessionId == runtimeSessionId) {
      // Each frame's byte size is subtracted as it is erased, which keeps queuedBytes equal to the
      // sum of the queued texts.
      source.queuedBytes -= it->text.size();
      it = source.queue.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

std::optional<std::string> takeExecutionFrame(ExecutionSource& source) {
  if (source.queue.empty()) return std::nullopt;
  std::string text = std::move(source.queue.front().text);
  source.queue.pop_front();
  // The size is read from the moved-out string, which holds the same text the queue counted when
  // the frame was pushed.
  source.queuedBytes -= text.size();
  return text;
}

void writeExecutionSubscribeResult(json::Writer& w, const ExecutionSubscribeResult& result) {
  w.beginObject();
  w.key("subscription_id");
  w.quoted(result.subscriptionId);
  w.key("source_id");
  w.quoted(result.sourceId);
  w.key("stream_epoch");
  w.quoted(result.streamEpoch);
  w.key("minimum_available_cursor");
  // The minimum and current cursors are the same value because no frame before the current cursor
  // is retained for a subscriber to fetch.
  w.uinteger(result.cursor);
  w.key("current_cursor");
  w.uinteger(result.cursor);
  w.key("keepalive_interval_seconds");
  w.uinteger(kExecutionKeepaliveSeconds);
  w.endObject();
}

}  // namespace orvex::divida
