/*
 * Serves events.list, events.subscribe and events.unsubscribe. events.list validates the protocol
 * pair, the page size and the optional UUIDs, then asks resyncReasonFor whether the cursor and
 * identity can be followed. If they can, it returns up to maximumRecords events after the cursor;
 * if not, it returns an empty page and a resync_required object. events.subscribe validates its
 * params, reshapes them into a SubscribeRequest and opens the connection's subscription, answering
 * its id, cursors and keepalive interval. events.unsubscribe clears the subscription only when the
 * given id matches the open one.
 */
#include "divida/api/methods/events.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "common/records/record_writer.h"
#include "common/uuid.h"
#include "divida/api/params.h"
#include "divida/records/remote/runtime_observation.h"
#include "divida/records/event_records.h"
#include "divida/runs/event_subscription.h"

namespace orvex::divida {
namespace {


// In list params, after_cursor is required. maximum_records falls back to kMaxEventPageRecords,
// and the three ids are optional.
struct EventsListParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::uint64_t afterCursor = 0;
  std::uint32_t maximumRecords = kMaxEventPageRecords;
  std::optional<std::string> workspaceId;
  std::optional<std::string> sourceId;
  std::optional<std::string> streamEpoch;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = EventsListParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor), required("protocol_minor", &P::protocolMinor),
        required("after_cursor", &P::afterCursor),     defaulted("maximum_records", &P::maximumRecords),
        defaulted("workspace_id", &P::workspaceId),    defaulted("source_id", &P::sourceId),
        defaulted("stream_epoch", &P::streamEpoch),
    };
  }
  bool operator==(const EventsListParams&) const = default;
};

// In subscribe params, every key other than the protocol pair and after_cursor may be left out.
// include_ephemeral is false when absent.
struct EventsSubscribeParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::uint64_t afterCursor = 0;
  std::optional<std::string> installationId;
  std::optional<std::string> sourceId;
  std::optional<std::string> streamEpoch;
  std::optional<std::vector<std::string>> workspaceIds;
  std::optional<std::vector<std::string>> roomIds;
  bool includeEphemeral = false;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = EventsSubscribeParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("after_cursor", &P::afterCursor),
        defaulted("installation_id", &P::installationId),
        defaulted("source_id", &P::sourceId),
        defaulted("stream_epoch", &P::streamEpoch),
        defaulted("workspace_ids", &P::workspaceIds),
        defaulted("room_ids", &P::roomIds),
        defaulted("include_ephemeral", &P::includeEphemeral),
    };
  }
  bool operator==(const EventsSubscribeParams&) const = default;
};

// An absent value passes; a present one must be UUID text.
bool absentOrUuid(const std::optional<std::string>& text) { return !text || isUuid(*text); }

// An absent filter is valid. A present list may hold up to kMaxSubscriptionFilterIds entries, each
// a UUID. An empty present list passes, since all_of over nothing is true.
bool validFilter(const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return true;
  if (ids->size() > kMaxSubscriptionFilterIds) return false;
  return std::ranges::all_of(*ids, [](const std::string& id) { return isUuid(id); });
}

// The checks run in order: protocol pair, UUID shape of the three ids, agreement of
// installation_id and source_id when both are given, then the two filters. For example,
// installation_id A with source_id B fails, while either one alone passes.
bool validateEventsSubscribe(const EventsSubscribeParams& p) {
  if (!isSupportedProtocol(p.protocolMajor, p.protocolMinor)) return false;
  if (!absentOrUuid(p.installationId) || !absentOrUuid(p.sourceId) || !absentOrUuid(p.streamEpoch)) return false;
  if (p.installationId && p.sourceId && *p.installationId != *p.sourceId) return false;
  return validFilter(p.workspaceIds) && validFilter(p.roomIds);
}

// These three keys are shared by the top-level answer and the resync object.
void writeCursorsAndVersion(json::Writer& w, const EventCursors& cursors, std::uint64_t snapshotVersion) {
  w.key("minimum_available_cursor");
  w.uinteger(cursors.minimumAvailable);
  w.key("current_cursor");
  w.uinteger(cursors.current);
  w.key("snapshot_version");
  w.uinteger(snapshotVersion);
}

// source_id and stream_epoch always come from state, not from the request. The resync object
// repeats them with the same cursors and snapshot version, and adds the reason and the cursor the
// client asked after.
void writeEventsListResult(json::Writer& w, const DurableState& state, std::uint64_t nextCursor,
                           std::span<const Event> page, const EventCursors& cursors,
                           std::optional<ResyncReason> resync, std::uint64_t requestedCursor) {
  w.beginObject();
  w.key("next_cursor");
  w.uinteger(nextCursor);
  w.key("events");
  w.beginArray();
  for (const Event& event : page) records::writeRecord(w, event, records::AbsentKeys::Omitted);
  w.endArray();
  w.key("event_schema_version");
  w.uinteger(kEventSchemaVersion);
  w.key("source_id");
  w.text(state.installationId);
  w.key("stream_epoch");
  w.text(state.streamEpoch);
  writeCursorsAndVersion(w, cursors, visibleSnapshotVersion(state));
  if (resync) {
    w.key("resync_required");
    w.beginObject();
    w.key("reason");
    w.quoted(resyncReasonName(*resync));
    w.key("requested_after_cursor");
    w.uinteger(requestedCursor);
    w.key("source_id");
    w.text(state.installationId);
    w.key("stream_epoch");
    w.text(state.streamEpoch);
    writeCursorsAndVersion(w, cursors, visibleSnapshotVersion(state));
    w.endObject();
  }
  w.endObject();
}

// The list is moved out of params. An absent filter becomes an empty vector, so absent and empty
// reach SubscribeRequest alike.
std::vector<std::string> filterOf(std::optional<std::vector<std::string>>& ids) {
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

}  // namespace

ArmResult eventsListArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeParams<EventsListParams>(request.params);
  if (!params) return armError(params.error());
  // The page size must lie in 1..kMaxEventPageRecords; a size of 0 is rejected.
  if (!isSupportedProtocol(params->protocolMajor, params->protocolMinor) || params->maximumRecords < 1 ||
      params->maximumRecords > kMaxEventPageRecords) {
    return armError(kInvalidParameters);
  }
  // The workspace id is checked but narrows nothing.
  if (!absentOrUuid(params->workspaceId) || !absentOrUuid(params->sourceId) || !absentOrUuid(params->streamEpoch)) {
    return armError(kInvalidParameters);
  }
  const DurableState& state = *request.context.state;
  const EventCursors cursors = eventCursors(state);
  const std::uint64_t after = params->afterCursor;
  const auto resync = resyncReasonFor(state, cursors, after, std::nullopt, params->sourceId, params->streamEpoch);
  std::span<const Event> page;
  // With a resync reason the page stays empty, so next_cursor echoes the requested cursor.
  if (!resync) {
    const auto& events = state.events;
    // Sequences ascend: the first event after the cursor ends a prefix.
    const auto first =
        std::partition_point(events.begin(), events.end(), [&](const Event& e) { return e.sequence <= after; });
    const auto offset = static_cast<std::size_t>(first - events.begin());
    // Take sequences 3, 5, 8, 9 with after=5 and max=2. The partition point is index 2, and
    // min(4-2, 2)=2 gives the events 8 and 9. When after is at or past the last sequence, offset
    // equals size and the page is empty.
    page = std::span<const Event>(events).subspan(offset, std::min<std::size_t>(events.size() - offset,
                                                                                params->maximumRecords));
  }
  // An empty page leaves the cursor where the client put it; otherwise the cursor is the last
  // returned sequence.
  const std::uint64_t next = page.empty() ? after : page.back().sequence;
  writeEventsListResult(result, state, next, page, cursors, resync, after);
  return {};
}

ArmResult eventsSubscribeArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeParams<EventsSubscribeParams>(request.params);
  if (!params) return armError(params.error());
  if (!validateEventsSubscribe(*params)) return armError(kInvalidParameters);
  SubscribeRequest subscribe{
      .afterCursor = params->afterCursor,
      .installationId = std::move(params->installationId),
      .sourceId = std::move(params->sourceId),
      .streamEpoch = std::move(params->streamEpoch),
      .workspaceIds = filterOf(params->workspaceIds),
      .roomIds = filterOf(params->roomIds),
      .includeEphemeral = params->includeEphemeral,
  };
  const DurableState& state = *request.context.state;
  // The subscription lives in the context's eventSubscription, which holds one subscription per
  // connection.
  const OpenedSubscription opened =
      openEventSubscription(request.context.eventSubscription, state, subscribe, request.nowMs);
  result.beginObject();
  result.key("subscription_id");
  result.text(opened.subscriptionId);
  result.key("source_id");
  result.text(state.installationId);
  result.key("stream_epoch");
  result.text(state.streamEpoch);
  result.key("minimum_available_cursor");
  result.uinteger(opened.cursors.minimumAvailable);
  result.key("current_cursor");
  result.uinteger(opened.cursors.current);
  result.key("snapshot_version");
  result.uinteger(opened.snapshotVersion);
  result.key("keepalive_interval_seconds");
  // Milliseconds are divided as integers, so 2500 ms answers 2 and anything under 1000 answers 0.
  result.uinteger(static_cast<std::uint64_t>(request.context.eventSubscription.keepaliveIntervalMs / 1000));
  result.endObject();
  return {};
}

ArmResult eventsUnsubscribeArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<SubscriptionRefParams>(request.params, kInvalidParameters);
  if (!params) return armError(params.error());
  // An id that is not subscription-id text answers invalid_parameters before it is compared.
  if (!isSubscriptionIdText(params->subscriptionId)) return armError(kInvalidParameters);
  EventSubscription& subscription = request.context.eventSubscription;
  // An id that does not match the open subscription answers not_found, so unsubscribe never clears
  // a different subscription.
  if (!eventSubscriptionIdEquals(subscription, params->subscriptionId)) return armError(kNotFound);
  clearEventSubscription(subscription);
  result.beginObject();
  result.key("cancelled");
  result.boolean(true);
  result.endObject();
  return {};
}

}  // namespace orvex::divida
