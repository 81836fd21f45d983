/*
 * Handles the build-slot plug-in's side of a JSON-RPC exchange with its host. `handleRequest`
 * dispatches host requests by method. A panel snapshot scans the store and remembers, per
 * instance, the records it showed, keyed by ticket. A press on an open action looks up that
 * remembered record and, instead of answering, sends the host its own `workspaces/spawn` request
 * while the original request id waits in `pendingAPI_`. `handleHostResponse` matches the host's
 * answer to that wait and only then answers the original request, so a press is handled only after
 * a snapshot for the same instance.
 */
#include "plugins/buildslots/engine.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "plugins/buildslots/panel.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/panel_request.h"

namespace orvex::slotkeeper {

namespace {

using Kind = json::Value::Kind;
using plugins::memberOfKind;
using plugins::pluginJSONRPCError;
using plugins::pluginJSONRPCResponse;

json::Value object1(const char* key, json::Value value) {
  return json::Value::object({{key, std::move(value)}});
}

// A missing or non-string `instanceId` falls back to `kLegacyInstanceID`, so all such callers
// share one record table.
std::string instanceOf(const json::Value& params) {
  const json::Value* instance = memberOfKind(params, "instanceId", Kind::String);
  return instance != nullptr ? instance->asString() : kLegacyInstanceID;
}

// The pending-table key of a host answer's id: the decimal text of a number,
// the text itself for a string.
std::string pendingKey(const json::Value& id) {
  if (id.kind() == Kind::String) return id.asString();
  // Numbers are normalised so that a host echoing an id in another form still matches the decimal
  // key stored in `handlePanelEvent`. `"7"` parses directly to `"7"`. `"7.0"` fails the
  // full-length parse, but `strtod` gives 7.0, which is integral, so the key is `"7"`; likewise
  // `"1e3"` gives `"1000"`. `"7.5"` stays `"7.5"`. The 9.0e15 bound keeps the value within the
  // range where doubles hold integers exactly.
  if (id.kind() == Kind::Number) {
    const std::string& text = id.numberText();
    std::int64_t integer = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), integer);
    if (ec == std::errc() && end == text.data() + text.size()) return std::to_string(integer);
    const double value = std::strtod(text.c_str(), nullptr);
    if (std::trunc(value) == value && std::fabs(value) < 9.0e15) {
      return std::to_string(static_cast<std::int64_t>(value));
    }
    return text;
  }
  return "json:" + json::serialize(id);  // never equal to a decimal key
}

}  // namespace

// The prefixes are tried in order and only the remainder goes to `parseTicket`; for example
// `"open-recent-12"` passes `"12"`. An id with none of the prefixes yields nullopt.
std::optional<std::uint64_t> parseActionTicket(std::string_view actionID) {
  for (std::string_view prefix : {"open-selected-", "open-active-", "open-recent-"}) {
    if (actionID.starts_with(prefix)) {
      return parseTicket(actionID.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

std::vector<json::Value> SlotkeeperPluginEngine::handleRequest(const json::Value& message,
                                                               const std::string& method) {
  // A message without an id is a notification and gets no reply.
  const json::Value* id = message.find("id");
  if (id == nullptr) return {};
  const json::Value* paramsMember = memberOfKind(message, "params", Kind::Object);
  // Missing or non-object params are treated as an empty object, so every lookup below simply
  // finds nothing.
  const json::Value params = paramsMember != nullptr ? *paramsMember : json::Value::object();
  if (method == "plugin/activate") {
    return {pluginJSONRPCResponse(*id, json::Value::object({{"activated", json::Value::boolean(true)},
                                                            {"localOnly", json::Value::boolean(true)}}))};
  }
  if (method == "plugin/panelSnapshot") return panelSnapshot(*id, params);
  if (method == "plugin/panelEvent") return handlePanelEvent(*id, params);
  if (method == "plugin/shutdown") {
    return {pluginJSONRPCResponse(*id, object1("shutdown", json::Value::boolean(true)))};
  }
  return {pluginJSONRPCError(*id, plugins::kUnsupportedMethodCode, plugins::kUnsupportedMethodMessage)};
}

std::vector<json::Value> SlotkeeperPluginEngine::panelSnapshot(const json::Value& id,
                                                               const json::Value& params) {
  // A panel member that is not a text means this plug-in's panel.
  if (const json::Value* panel = memberOfKind(params, "panel", Kind::String);
      panel != nullptr && panel->asString() != kPanelID) {
    return {pluginJSONRPCError(id, plugins::kUnknownPanelCode, plugins::kUnknownPanelMessage)};
  }
  std::optional<std::string> workspace;
  if (const json::Value* w = memberOfKind(params, "workspace", Kind::Object)) {
    if (const json::Value* d = memberOfKind(*w, "directory", Kind::String)) workspace = d->asString();
  }
  const std::string instance = instanceOf(params);
  auto scanned = store_.scan(workspace);
  SlotkeeperSnapshot snapshot;
  // `operator[]` creates the instance's table if needed, and the table is cleared on every
  // snapshot, including a failed scan. After a failure, presses for that instance are therefore
  // not handled until a later scan succeeds.
  auto& records = recordsByInstance_[instance];
  records.clear();
  if (scanned) {
    snapshot = std::move(*scanned);
    for (const auto* list : {&snapshot.active, &snapshot.recent}) {
      for (const auto& r : *list) records.emplace(r.ticket, r);  // the first of a repeated ticket stays
    }
  } else {
    // The failure itself stays private: the panel shows an empty queue with
    // one ignored record.
    snapshot.queueRoot = store_.resolveQueueRoot();
    snapshot.selectedWorkspace = workspace;
    snapshot.malformedCount = 1;
  }
  return {pluginJSONRPCResponse(id, object1("content", buildSlotPanelContent(snapshot, store_.now())))};
}

std::vector<json::Value> SlotkeeperPluginEngine::handlePanelEvent(const json::Value& id,
                                                                  const json::Value& params) {
  // An unhandled press gets a normal result with `handled` false, not a JSON-RPC error.
  const auto notHandled = [&] {
    return std::vector<json::Value>{pluginJSONRPCResponse(id, object1("handled", json::Value::boolean(false)))};
  };
  const json::Value* event = memberOfKind(params, "event", Kind::String);
  if (event == nullptr || event->asString() != "press") return notHandled();
  const json::Value* action = memberOfKind(params, "id", Kind::String);
  auto ticket = action != nullptr ? parseActionTicket(action->asString()) : std::nullopt;
  if (!ticket) return notHandled();
  auto instance = recordsByInstance_.find(instanceOf(params));
  if (instance == recordsByInstance_.end()) return notHandled();
  auto record = instance->second.find(*ticket);
  if (record == instance->second.end()) return notHandled();

  // The id is stored under its decimal text, which is the form `pendingKey` produces when the host
  // answers with the same number.
  const std::int64_t requestID = nextAPIRequestID_++;
  pendingAPI_[std::to_string(requestID)] = PendingAPI{id};
  const std::string& worktree = record->second.worktree;
  // The spawn reuses an existing workspace and never creates a worktree. Its name is the last path
  // component, so a worktree at `/a/b/slot3` becomes `slot3`.
  json::Value spawnParams = json::Value::object({
      {"directory", plugins::pluginByteText(worktree)},
      {"name", json::Value::string(std::filesystem::path(worktree).filename().string())},
      {"createWorktree", json::Value::boolean(false)},
      {"reuseExisting", json::Value::boolean(true)},
  });
  return {json::Value::object({{"jsonrpc", json::Value::string("2.0")},
                               {"id", json::Value::integer(requestID)},
                               {"method", json::Value::string("workspaces/spawn")},
                               {"params", std::move(spawnParams)}})};
}

std::vector<json::Value> SlotkeeperPluginEngine::handleHostResponse(const json::Value& message) {
  const json::Value* id = message.find("id");
  if (id == nullptr) return {};
  auto pending = pendingAPI_.find(pendingKey(*id));
  if (pending == pendingAPI_.end()) return {};
  // The request id is moved out before `erase` destroys the entry. Each pending request is
  // therefore answered at most once, and a repeated or unknown host answer is dropped.
  const json::Value hostRequestID = std::move(pending->second.hostRequestID);
  pendingAPI_.erase(pending);
  // A host error is passed on for the original request. The code is used only if its text is a
  // whole integer: `-32000` is kept, while `1.5` leaves the default code.
  if (const json::Value* error = memberOfKind(message, "error", Kind::Object)) {
    std::int64_t code = kHostErrorDefaultCode;
    if (const json::Value* c = memberOfKind(*error, "code", Kind::Number)) {
      const std::string& text = c->numberText();
      std::int64_t parsed = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec == std::errc() && end == text.data() + text.size()) code = parsed;
    }
    const json::Value* m = memberOfKind(*error, "message", Kind::String);
    return {pluginJSONRPCError(hostRequestID, code, m != nullptr ? m->asString() : kHostErrorDefaultMessage)};
  }
  // On success the host's result is not inspected; the original request is answered with `handled`
  // true.
  return {pluginJSONRPCResponse(hostRequestID, object1("handled", json::Value::boolean(true)))};
}

}  // namespace orvex::slotkeeper
