/*
 * Turns the event log into JSON-RPC notification frames for one subscription and queues them in
 * its bounded outbox. openEventSubscription resets and names the subscription, and checks the
 * client's identities and cursor with resyncReasonFor. writeEventsPush then has pushNewEvents walk
 * the events after the cursor, sending each passing event as a push and each skipped stretch as a
 * checkpoint through writeEventsCheckpoint. Every frame goes through enqueueSubscriptionFrame,
 * whose failure becomes writeResyncRequired: the outbox is emptied and the subscription made
 * inactive. The output thread drains the frames with takeDurableSubscriptionFrame, and every
 * function that adds or removes frames keeps outbox.bytes equal to the sum of their text sizes.
 */
#include "divida/runs/event_subscription.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "common/json/writer.h"
#include "common/records/record_writer.h"
#include "common/uuid.h"
#include "divida/records/event_records.h"

namespace orvex::divida {
namespace {

// resyncReasonName indexes this array by the enum's value, so the order must match ResyncReason's
// declaration order.
constexpr std::array<std::string_view, 5> kResyncReasonNames{
    "cursor_expired", "cursor_ahead", "source_changed", "stream_epoch_changed", "subscriber_overflow",
};

// Opens {"jsonrpc":"2.0","method":<method>,"params":{ ; the caller writes
// the params' members and closes with endNotification.
void beginNotification(json::Writer& w, std::string_view method) {
  // This opens two objects, the envelope and params; endNotification closes both.
  w.beginObject();
  w.key("jsonrpc");
  w.quoted("2.0");
  w.key("method");
  w.quoted(method);
  w.key("params");
  w.beginObject();
}

void endNotification(json::Writer& w) {
  w.endObject();
  w.endObject();
}

// subscription_id, source_id and stream_epoch: how every frame's params begin.
void writeStreamIdentity(json::Writer& w, const EventSubscription& s, const DurableState& state) {
  w.key("subscription_id");
  w.text(s.subscriptionId);
  w.key("source_id");
  w.text(state.installationId);
  w.key("stream_epoch");
  w.text(state.streamEpoch);
}

std::string buildPush(const EventSubscription& s, const DurableState& state, const Event& event) {
  std::string out;
  json::Writer w(out);
  beginNotification(w, "events/push");
  writeStreamIdentity(w, s, state);
  w.key("event");
  records::writeRecord(w, event, records::AbsentKeys::Omitted);
  endNotification(w);
  return out;
}

std::string buildCheckpoint(const EventSubscription& s, const DurableState& state, std::uint64_t afterCursor,
                            std::uint64_t throughCursor, std::uint64_t currentCursor, std::uint64_t snapshotVersion,
                            std::int64_t emittedAtMs) {
  std::string out;
  json::Writer w(out);
  beginNotification(w, "events/checkpoint");
  writeStreamIdentity(w, s, state);
  w.key("after_cursor");
  w.uinteger(afterCursor);
  w.key("through_cursor");
  w.uinteger(throughCursor);
  w.key("current_cursor");
  w.uinteger(currentCursor);
  w.key("snapshot_version");
  w.uinteger(snapshotVersion);
  w.key("emitted_at_ms");
  w.integer(emittedAtMs);
  w.key("ephemeral");
  // Checkpoints always report ephemeral as false.
  w.boolean(false);
  endNotification(w);
  return out;
}

std::string buildResync(const EventSubscription& s, const DurableState& state, ResyncReason reason,
                        std::uint64_t requestedCursor) {
  // Durable cursors, so a resync reports only committed events as current, even though
  // writeEventsPush walks with eventCursors.
  const EventCursors cursors = durableEventCursors(state);
  std::string out;
  json::Writer w(out);
  beginNotification(w, "events/resyncRequired");
  // Unlike the other frames, reason and requested_after_cursor sit between the subscription id and
  // the stream identity.
  w.key("subscription_id");
  w.text(s.subscriptionId);
  w.key("reason");
  w.quoted(resyncReasonName(reason));
  w.key("requested_after_cursor");
  w.uinteger(requestedCursor);
  w.key("source_id");
  w.text(state.installationId);
  w.key("stream_epoch");
  w.text(state.streamEpoch);
  w.key("minimum_available_cursor");
  w.uinteger(cursors.minimumAvailable);
  w.key("current_cursor");
  w.uinteger(cursors.current);
  w.key("snapshot_version");
  w.uinteger(state.snapshotVersion);
  endNotification(w);
  return out;
}

std::string buildKeepalive(const EventSubscription& s, const DurableState& state, std::int64_t nowMs) {
  const EventCursors cursors = durableEventCursors(state);
  std::string out;
  json::Writer w(out);
  beginNotification(w, "events/keepalive");
  writeStreamIdentity(w, s, state);
  w.key("minimum_available_cursor");
  w.uinteger(cursors.minimumAvailable);
  w.key("current_cursor");
  w.uinteger(cursors.current);
  w.key("snapshot_version");
  w.uinteger(state.snapshotVersion);
  w.key("emitted_at_ms");
  w.integer(nowMs);
  endNotification(w);
  return out;
}

// Whether `bytes` more fit now: a free frame place and room in the byte
// budget (none once the queued bytes exceed it).
bool fits(const SubscriptionOutbox& outbox, std::size_t bytes) {
  if (outbox.frames.size() >= kMaxOutboxFrames) return false;
  // With 524000 bytes queued the room is 288, so a 300-byte frame does not fit; the guard keeps
  // the unsigned subtraction from wrapping.
  const std::size_t room = outbox.bytes > kMaxOutboxBytes ? 0 : kMaxOutboxBytes - outbox.bytes;
  return bytes <= room;
}

void append(SubscriptionOutbox& outbox, OutboundFrame frame) {
  outbox.bytes += frame.text.size();
  outbox.frames.push_back(std::move(frame));
}

void emptyOutbox(SubscriptionOutbox& outbox) {
  outbox.frames.clear();
  // clear alone would keep the deque's storage.
  outbox.frames.shrink_to_fit();
  outbox.bytes = 0;
}

void dropKeepalives(SubscriptionOutbox& outbox) {
  // The predicate subtracts each removed keepalive's size, so bytes stays the sum of what remains.
  std::erase_if(outbox.frames, [&](const OutboundFrame& f) {
    if (f.kind != FrameKind::Keepalive) return false;
    outbox.bytes -= f.text.size();
    return true;
  });
}

bool inFilter(const std::vector<std::string>& filter, const std::optional<std::string>& id) {
  // An event that lacks the id never passes a non-empty filter.
  return id && std::find(filter.begin(), filter.end(), *id) != filter.end();
}

bool passesFilters(const EventSubscription& s, const Event& event) {
  // An empty filter admits every event; when both filters are set, the event must pass both.
  if (!s.workspaceFilter.empty() && !inFilter(s.workspaceFilter, event.workspaceId)) return false;
  if (!s.roomFilter.empty() && !inFilter(s.roomFilter, event.roomId)) return false;
  return true;
}

// An absent value never differs.
bool differs(const std::optional<std::string>& given, const std::string& ours) { return given && *given != ours; }

// The flush's walk, once the subscription is known to be able to follow.
void pushNewEvents(EventSubscription& s, const DurableState& state, const EventCursors& cursors) {
  const std::uint64_t cursor = s.cursor;
  // Each event must carry exactly this sequence; a jump means the log no longer holds an event the
  // subscriber needs.
  std::uint64_t expected = cursor + 1;
  std::uint64_t announced = cursor;  // through here the subscriber has a frame
  std::uint64_t accounted = cursor;  // through here the events were looked at
  std::uint64_t skippedVersion = 0;  // of the last event the filters left out
  std::int64_t skippedAtMs = 0;
  const auto& events = state.events;
  // Sequences ascend, so the events at or below the cursor are a prefix.
  auto it = std::partition_point(events.begin(), events.end(), [&](const Event& e) { return e.sequence <= cursor; });
  for (; it != events.end(); ++it) {
    const Event& event = *it;
    if (event.sequence > cursors.current) break;
    // With cursor 10 and the first later event at 13, expected is 11, so the subscriber is told to
    // resync at its old cursor.
    if (event.sequence != expected) {
      writeResyncRequired(s, state, ResyncReason::CursorExpired, cursor);
      return;
    }
    expected = event.sequence + 1;
    // A filtered event only widens the stretch to report; its snapshot version and time become the
    // checkpoint's.
    if (!passesFilters(s, event)) {
      accounted = event.sequence;
      skippedVersion = event.snapshotVersion;
      skippedAtMs = event.occurredAtMs;
      continue;
    }
    // The skipped stretch goes out before the next push. With cursor 10, events 11 and 12 filtered
    // and 13 passing, the frames are checkpoint (10,12] and then push 13.
    if (announced < accounted &&
        !writeEventsCheckpoint(s, state, announced, accounted, cursors.current, skippedVersion, skippedAtMs)) {
      return;
    }
    OutboundFrame push{buildPush(s, state, event), FrameKind::Push, 0, event.sequence};
    // A failed enqueue has already queued a resync, so the walk stops with the cursor unmoved.
    if (!enqueueSubscriptionFrame(s, state, std::move(push))) return;
    announced = accounted = event.sequence;
  }
  // The walk must end just after the current cursor: with cursor 10, current 15 and the log ending
  // at 13, expected is 14, so the subscriber must resync.
  if (expected != cursors.current + 1) {
    writeResyncRequired(s, state, ResyncReason::CursorExpired, cursor);
    return;
  }
  // This covers a trailing filtered stretch that no push closed.
  if (announced < accounted &&
      !writeEventsCheckpoint(s, state, announced, accounted, cursors.current, skippedVersion, skippedAtMs)) {
    return;
  }
  // The cursor jumps to current only when the walk ended without a resync.
  if (s.active) s.cursor = cursors.current;
}

}  // namespace

// No bounds check is done; each enum value is a valid index into the five names.
std::string_view resyncReasonName(ResyncReason reason) { return kResyncReasonNames[static_cast<std::size_t>(reason)]; }

EventCursors eventCursors(const DurableState& state) {
  EventCursors c;
  // With next sequence 8 the current cursor is 7; next 0 gives 0 instead of wrapping.
  c.current = state.nextEventSequence == 0 ? 0 : state.nextEventSequence - 1;
  if (state.events.empty()) {
    c.minimumAvailable = c.current;
  } else {
    const std::uint64_t oldest = state.events.front().sequence;
    // If the oldest retained event is 5, the minimum is 4: a reader at 4 still finds event 5.
    c.minimumAvailable = oldest == 0 ? 0 : oldest - 1;
  }
  return c;
}

EventCursors durableEventCursors(const DurableState& state) {
  EventCursors c = eventCursors(state);
  // The events of changes still waiting for their commit (or of a shared
  // commit that failed) are the log's tail.
  if (state.firstPendingEventSequence > 0) {
    // firstPendingEventSequence 0 means nothing is pending. With current 20 and first pending 18,
    // current becomes 17; the max keeps it from dropping below the minimum available cursor.
    c.current = std::max(std::min(c.current, state.firstPendingEventSequence - 1), c.minimumAvailable);
  }
  return c;
}

std::optional<ResyncReason> resyncReasonFor(const DurableState& state, const EventCursors& cursors,
                                            std::uint64_t afterCursor, const std::optional<std::string>& installationId,
                                            const std::optional<std::string>& sourceId,
                                            const std::optional<std::string>& streamEpoch) {
  // Absent ids pass; a given one must equal the installation id.
  if (differs(installationId, state.installationId) || differs(sourceId, state.installationId)) {
    return ResyncReason::SourceChanged;
  }
  if (differs(streamEpoch, state.streamEpoch)) return ResyncReason::StreamEpochChanged;
  // Identities are checked before cursors, so a changed source wins over a stale cursor.
  if (afterCursor < cursors.minimumAvailable) return ResyncReason::CursorExpired;
  if (afterCursor > cursors.current) return ResyncReason::CursorAhead;
  return std::nullopt;
}

OpenedSubscription openEventSubscription(EventSubscription& s, const DurableState& state,
                                         const SubscribeRequest& request, std::int64_t nowMs) {
  OpenedSubscription opened;
  opened.cursors = eventCursors(state);
  opened.snapshotVersion = visibleSnapshotVersion(state);

  // Dropping the old frames before renaming means none of them go out under the new id.
  emptyOutbox(s.outbox);
  ++s.idCounter;
  // When the counter wraps, it skips 0 and continues at 1.
  if (s.idCounter == 0) s.idCounter = 1;
  s.subscriptionId = std::string(kSubscriptionIdPrefix) + std::to_string(s.idCounter);
  s.sourceId = state.installationId;
  s.streamEpoch = state.streamEpoch;
  s.workspaceFilter = request.workspaceIds;
  s.roomFilter = request.roomIds;
  s.includeEphemeral = request.includeEphemeral;
  // The subscription starts with both cursors at the client's afterCursor.
  s.cursor = request.afterCursor;
  s.requestedCursor = request.afterCursor;
  // The keepalive interval counts from the subscribe.
  s.lastKeepaliveMs = nowMs;
  s.active = true;
  opened.subscriptionId = s.subscriptionId;

  // The fields are set before this check, so a resync carries the new id and deactivates the new
  // subscription.
  if (auto reason = resyncReasonFor(state, opened.cursors, request.afterCursor, request.installationId,
                                    request.sourceId, request.streamEpoch)) {
    writeResyncRequired(s, state, *reason, request.afterCursor);
  } else if (!writeEventsPush(s, state)) {
    writeResyncRequired(s, state, ResyncReason::SubscriberOverflow, request.afterCursor);
  }
  return opened;
}

Result<void> writeEventsPush(EventSubscription& s, const DurableState& state) {
  // Lost durability queues nothing, not even a resync.
  if (!s.active || state.durabilityLost) return {};
  // An installation id of the wrong length counts as a changed source, and the resync uses
  // requestedCursor, the last cursor handed to the client.
  if (state.installationId.size() != kUuidTextLength || state.installationId != s.sourceId) {
    writeResyncRequired(s, state, ResyncReason::SourceChanged, s.requestedCursor);
    return {};
  }
  if (state.streamEpoch.size() != kUuidTextLength || state.streamEpoch != s.streamEpoch) {
    writeResyncRequired(s, state, ResyncReason::StreamEpochChanged, s.requestedCursor);
    return {};
  }
  // Frames are built for every event, also those of changes still waiting
  // for their commit; the output thread takes a frame only once its events
  // are durable (takeDurableSubscriptionFrame), so the outbox's bounds
  // count what a pass is about to commit.
  const EventCursors cursors = eventCursors(state);
  if (s.cursor < cursors.minimumAvailable) {
    writeResyncRequired(s, state, ResyncReason::CursorExpired, s.cursor);
    return {};
  }
  if (s.cursor > cursors.current) {
    writeResyncRequired(s, state, ResyncReason::CursorAhead, s.cursor);
    return {};
  }
  // There are no new events, so no walk is needed.
  if (s.cursor == cursors.current) return {};
  try {
    // On bad_alloc, the frames queued before it stay, and the cursor keeps its old value because
    // pushNewEvents had not reached its end.
    pushNewEvents(s, state, cursors);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

void flushEventSubscription(EventSubscription& s, const DurableState& state) {
  if (!writeEventsPush(s, state)) writeResyncRequired(s, state, ResyncReason::SubscriberOverflow, s.requestedCursor);
}

bool writeEventsCheckpoint(EventSubscription& s, const DurableState& state, std::uint64_t afterCursor,
                           std::uint64_t throughCursor, std::uint64_t currentCursor, std::uint64_t snapshotVersion,
                           std::int64_t emittedAtMs) {
  SubscriptionOutbox& outbox = s.outbox;
  // Suppose a queued checkpoint covers (10,12] and a new one starts at 12 and runs through 15.
  // They become one checkpoint over (10,15], as long as the output thread has not taken the first.
  if (!outbox.frames.empty() && outbox.frames.back().kind == FrameKind::Checkpoint &&
      outbox.frames.back().throughCursor == afterCursor) {
    // Consecutive filtered stretches travel as one checkpoint.
    afterCursor = outbox.frames.back().afterCursor;
    // The merged checkpoint's bytes are released before it is popped, so the new frame's fit check
    // sees them free.
    outbox.bytes -= outbox.frames.back().text.size();
    outbox.frames.pop_back();
  }
  OutboundFrame frame{
      buildCheckpoint(s, state, afterCursor, throughCursor, currentCursor, snapshotVersion, emittedAtMs),
      FrameKind::Checkpoint, afterCursor, throughCursor};
  return enqueueSubscriptionFrame(s, state, std::move(frame));
}

bool enqueueSubscriptionFrame(EventSubscription& s, const DurableState& state, OutboundFrame frame) {
  const std::size_t size = frame.text.size();
  // An oversized frame skips the fit checks and goes straight to the resync.
  if (size <= kMaxStreamFrameBytes) {
    // Keepalives are given up only when the frame would not fit otherwise.
    if (!fits(s.outbox, size)) dropKeepalives(s.outbox);
    if (fits(s.outbox, size)) {
      append(s.outbox, std::move(frame));
      return true;
    }
  }
  writeResyncRequired(s, state, ResyncReason::SubscriberOverflow, s.requestedCursor);
  return false;
}

void writeResyncRequired(EventSubscription& s, const DurableState& state, ResyncReason reason,
                         std::uint64_t requestedCursor) {
  // An empty id means no subscription was opened or it was cleared, so there is no one to tell.
  if (s.subscriptionId.empty()) return;
  // Emptying the outbox first leaves the resync frame alone in it, so only its own size limits it.
  emptyOutbox(s.outbox);
  // Because the subscription is inactive from here, later pushes and keepalives are no-ops until
  // the client subscribes again.
  s.active = false;
  try {
    OutboundFrame frame{buildResync(s, state, reason, requestedCursor), FrameKind::Resync, 0, 0};
    if (frame.text.size() <= kMaxStreamFrameBytes && fits(s.outbox, frame.text.size())) {
      append(s.outbox, std::move(frame));
    }
  } catch (const std::bad_alloc&) {
    // The subscription is inactive all the same; the client learns of it
    // when its next subscribe or list finds its cursor stale.
  }
}

void queueKeepaliveIfDue(EventSubscription& s, const DurableState& state, std::int64_t nowMs) {
  // When the clock went back, the step returns without resetting lastKeepaliveMs.
  if (!s.active || nowMs < s.lastKeepaliveMs) return;
  // Both are wall-clock milliseconds; the difference of two int64 values
  // fits an unsigned one.
  const std::uint64_t elapsed = static_cast<std::uint64_t>(nowMs) - static_cast<std::uint64_t>(s.lastKeepaliveMs);
  if (elapsed < static_cast<std::uint64_t>(s.keepaliveIntervalMs)) return;
  // The time is stamped even if the new keepalive is dropped below, so the next try waits a full
  // interval.
  s.lastKeepaliveMs = nowMs;
  SubscriptionOutbox& outbox = s.outbox;
  // Because each keepalive replaces any queued one, at most one is found here.
  const auto queued = std::find_if(outbox.frames.begin(), outbox.frames.end(),
                                   [](const OutboundFrame& f) { return f.kind == FrameKind::Keepalive; });
  if (queued != outbox.frames.end()) {
    outbox.bytes -= queued->text.size();
    outbox.frames.erase(queued);
  }
  try {
    OutboundFrame frame{buildKeepalive(s, state, nowMs), FrameKind::Keepalive, 0, 0};
    if (frame.text.size() <= kMaxStreamFrameBytes && fits(outbox, frame.text.size())) {
      append(outbox, std::move(frame));
    }
  } catch (const std::bad_alloc&) {
    // A keepalive that cannot be built is dropped like one that does not fit.
  }
}

std::optional<OutboundFrame> takeSubscriptionFrame(EventSubscription& s) {
  SubscriptionOutbox& outbox = s.outbox;
  if (outbox.frames.empty()) return std::nullopt;
  OutboundFrame frame = std::move(outbox.frames.front());
  outbox.frames.pop_front();
  outbox.bytes -= frame.text.size();
  // Keepalive and resync frames leave requestedCursor as it was.
  if (frame.kind == FrameKind::Push || frame.kind == FrameKind::Checkpoint) s.requestedCursor = frame.throughCursor;
  return frame;
}

std::optional<OutboundFrame> takeDurableSubscriptionFrame(EventSubscription& s, const DurableState& state) {
  const SubscriptionOutbox& outbox = s.outbox;
  if (outbox.frames.empty()) return std::nullopt;
  const OutboundFrame& next = outbox.frames.front();
  // Suppose the front push carries event 18 but the durable cursor is 17. Nothing is taken, and
  // every frame behind it waits too, keepalives included.
  if ((next.kind == FrameKind::Push || next.kind == FrameKind::Checkpoint) &&
      next.throughCursor > durableEventCursors(state).current) {
    return std::nullopt;
  }
  return takeSubscriptionFrame(s);
}

bool eventSubscriptionIdEquals(const EventSubscription& s, std::string_view id) {
  // An empty id never matches, even when the given id is empty too.
  return !s.subscriptionId.empty() && s.subscriptionId == id;
}

void clearEventSubscription(EventSubscription& s) {
  emptyOutbox(s.outbox);
  // The cursors, the stored identities and the keepalive fields keep their values; the cleared id
  // alone keeps writeResyncRequired from sending.
  s.subscriptionId.clear();
  s.workspaceFilter.clear();
  s.roomFilter.clear();
  s.active = false;
  s.includeEphemeral = false;
}

}  // namespace orvex::divida
