// EventSubscription: the control connection's one live view of the event
// log. While active it turns each new event into an `events/push` frame,
// folds stretches of events that its workspace and room filters leave out
// into one `events/checkpoint` frame, and answers anything it cannot follow
// (a changed source or stream epoch, a cursor outside the log, a gap, a full
// outbox) with one `events/resyncRequired` frame, after which it is inactive
// until the client subscribes again.
//
// Frames wait in the SubscriptionOutbox, a bounded queue, until the output
// thread takes them, oldest first. Keepalive frames are the only ones that
// may be given up to make room, all at once.
//
// Cursors: a cursor value means every event whose sequence is at most that
// value has been seen.
//
// Not thread-safe: the subscription lives in the DaemonContext and every
// function here is called with the state lock held, by the request
// dispatcher, the service tick and the output thread alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"

namespace orvex::divida {

// Bounds of the outbox, announced by `hello`.
inline constexpr std::size_t kMaxOutboxFrames = 64;
inline constexpr std::size_t kMaxOutboxBytes = 524288;
inline constexpr std::size_t kMaxStreamFrameBytes = 1048576;
// events.list pages hold 1 to this many events, this many when not asked;
// announced by `hello`.
inline constexpr std::uint32_t kMaxEventPageRecords = 500;
// Filters hold at most this many ids each.
inline constexpr std::size_t kMaxSubscriptionFilterIds = 64;
// Keepalives go out this often while a subscription is active, counted from
// the subscription and from the previous keepalive: this by default, or what
// the daemon's configuration sets (EventSubscription::keepaliveIntervalMs,
// whole seconds, since the subscribe answer announces it in seconds).
inline constexpr std::int64_t kKeepaliveIntervalMs = 15000;
inline constexpr std::string_view kSubscriptionIdPrefix = "event-stream-";

enum class ResyncReason : std::uint8_t {
  CursorExpired,
  CursorAhead,
  SourceChanged,
  StreamEpochChanged,
  SubscriberOverflow,
};

std::string_view resyncReasonName(ResyncReason reason);

enum class FrameKind : std::uint8_t { Push, Checkpoint, Keepalive, Resync };

// One complete JSON-RPC notification, without its line feed.
struct OutboundFrame {
  std::string text;
  FrameKind kind = FrameKind::Push;
  std::uint64_t afterCursor = 0;    // checkpoints
  std::uint64_t throughCursor = 0;  // checkpoints, and the event's sequence for pushes
};

struct SubscriptionOutbox {
  std::deque<OutboundFrame> frames;
  std::size_t bytes = 0;  // of all frame texts
};

// The serve loop takes no further request, and is not woken by agents,
// while the event outbox holds more than this many frames or bytes (half
// its bounds): what one request or agent line appends then still fits.
inline constexpr std::size_t kStreamPauseFrames = kMaxOutboxFrames / 2;
inline constexpr std::size_t kStreamPauseBytes = kMaxOutboxBytes / 2;
inline bool hasStreamRoom(const SubscriptionOutbox& outbox) {
  return outbox.frames.size() <= kStreamPauseFrames && outbox.bytes <= kStreamPauseBytes;
}
// A pass reads agents beyond one line each only while the outbox holds at
// most three quarters of its bounds: their frames leave only after the
// pass's commit, so each pass may queue that much, and the last quarter is
// the margin for what one agent line reports (a run's end brings several
// events).
inline constexpr std::size_t kAgentReadPauseFrames = kMaxOutboxFrames / 4 * 3;
inline constexpr std::size_t kAgentReadPauseBytes = kMaxOutboxBytes / 4 * 3;
inline bool hasAgentReadRoom(const SubscriptionOutbox& outbox) {
  return outbox.frames.size() <= kAgentReadPauseFrames && outbox.bytes <= kAgentReadPauseBytes;
}

struct EventSubscription {
  std::uint64_t idCounter = 0;  // counts every subscribe of the process; never reset
  std::string subscriptionId;   // empty: none opened, or unsubscribed
  std::string sourceId;         // the installation id when subscribed
  std::string streamEpoch;      // the stream epoch when subscribed
  std::vector<std::string> workspaceFilter;
  std::vector<std::string> roomFilter;
  bool includeEphemeral = false;  // kept as asked; no frame depends on it
  std::uint64_t cursor = 0;       // events through here have been turned into frames
  // What a resync reports as `requested_after_cursor`: the cursor given at
  // subscribing, then the through cursor of each push or checkpoint frame
  // the output thread has taken.
  std::uint64_t requestedCursor = 0;
  std::int64_t lastKeepaliveMs = 0;
  std::int64_t keepaliveIntervalMs = kKeepaliveIntervalMs;  // a whole number of seconds
  bool active = false;
  SubscriptionOutbox outbox;
};

// The two cursors of the log as it is now.
struct EventCursors {
  std::uint64_t minimumAvailable = 0;  // oldest retained sequence - 1; the current cursor when the log is empty
  std::uint64_t current = 0;           // next event sequence - 1
};
EventCursors eventCursors(const DurableState& state);
// The same, limited to what is durable: the current cursor is that of the
// last event whose change has been committed. Stream frames follow these.
EventCursors durableEventCursors(const DurableState& state);

// Why a reader at `afterCursor`, naming the given identities, must start
// over; the first that applies of: an installation or source id that is
// not this daemon's, a stream epoch that is not the store's, a cursor below
// the minimum available one, a cursor above the current one.
std::optional<ResyncReason> resyncReasonFor(const DurableState& state, const EventCursors& cursors,
                                            std::uint64_t afterCursor, const std::optional<std::string>& installationId,
                                            const std::optional<std::string>& sourceId,
                                            const std::optional<std::string>& streamEpoch);

// What events.subscribe asks for, already validated.
struct SubscribeRequest {
  std::uint64_t afterCursor = 0;
  std::optional<std::string> installationId;
  std::optional<std::string> sourceId;
  std::optional<std::string> streamEpoch;
  std::vector<std::string> workspaceIds;
  std::vector<std::string> roomIds;
  bool includeEphemeral = false;
};

// What events.subscribe answers: the new id and the log as it was before
// any replay.
struct OpenedSubscription {
  std::string subscriptionId;
  EventCursors cursors;
  std::uint64_t snapshotVersion = 0;
};

// Replaces any earlier subscription (its queued frames are dropped unsent),
// names the new one after the next counter value and queues either the
// backlog after `afterCursor` or a resync. Cannot fail: a backlog that does
// not fit becomes a "subscriber_overflow" resync. Throws std::bad_alloc only
// while naming the subscription.
OpenedSubscription openEventSubscription(EventSubscription& subscription, const DurableState& state,
                                         const SubscribeRequest& request, std::int64_t nowMs);

// Moves the events after the subscription's cursor into the outbox as
// pushes and checkpoints, or queues a resync when they cannot be followed.
// Does nothing while the subscription is inactive or the store has lost
// durability. OutOfMemory when a frame cannot be built; the frames queued
// before stay.
Result<void> writeEventsPush(EventSubscription& subscription, const DurableState& state);

// writeEventsPush, answering its failure with a "subscriber_overflow"
// resync at the requested cursor: what every caller of the flush does.
void flushEventSubscription(EventSubscription& subscription, const DurableState& state);

// Queues a checkpoint over (afterCursor, throughCursor], merged into a
// checkpoint still queued last that ends where it begins. Whether it was
// queued (false: overflow, the subscription has been told to resync).
bool writeEventsCheckpoint(EventSubscription& subscription, const DurableState& state, std::uint64_t afterCursor,
                           std::uint64_t throughCursor, std::uint64_t currentCursor, std::uint64_t snapshotVersion,
                           std::int64_t emittedAtMs);

// Appends `frame`, giving up every queued keepalive when that makes room.
// A frame that is too large, or does not fit even then, is dropped and the
// subscription is told to resync ("subscriber_overflow", requested
// cursor). Whether the frame was queued.
bool enqueueSubscriptionFrame(EventSubscription& subscription, const DurableState& state, OutboundFrame frame);

// Empties the outbox, makes the subscription inactive and queues
// `events/resyncRequired` as its only frame (dropped if it does not fit).
// Nothing happens when no subscription id exists.
void writeResyncRequired(EventSubscription& subscription, const DurableState& state, ResyncReason reason,
                         std::uint64_t requestedCursor);

// The keepalive step of the output thread at `nowMs`: when the
// subscription is active and its whole interval has passed since the last
// keepalive (a clock that went back does not count), queues a fresh
// `events/keepalive` in place of any still queued. One that does not fit is
// dropped without notice.
void queueKeepaliveIfDue(EventSubscription& subscription, const DurableState& state, std::int64_t nowMs);

// Removes and returns the oldest queued frame; a push's or checkpoint's
// through cursor becomes the requested cursor.
std::optional<OutboundFrame> takeSubscriptionFrame(EventSubscription& subscription);

// Whether `id` names the subscription now open (never, when none is).
// takeSubscriptionFrame, but nothing while the oldest frame is a push or
// checkpoint of events not yet durable: their changes wait for a shared
// commit (or it failed). The output thread's way to take frames.
std::optional<OutboundFrame> takeDurableSubscriptionFrame(EventSubscription& subscription, const DurableState& state);

bool eventSubscriptionIdEquals(const EventSubscription& subscription, std::string_view id);

// Drops every queued frame and forgets the subscription: id, filters,
// active and include-ephemeral flags. The id counter stays.
void clearEventSubscription(EventSubscription& subscription);

}  // namespace orvex::divida
