/*
 * writeSessionJson writes every member into the caller's writer in one fixed order, and
 * sessionRecordJson runs it into a fresh string. textOrNull and intOrNull turn an empty text or an
 * absent number into null.
 */
#include "zuza/client/session_record.h"

#include <optional>
#include <string_view>

namespace orvex::zuza {
namespace {

void textOrNull(json::Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  // An empty text and a missing one both come out as null.
  if (value.empty()) {
    w.null();
  } else {
    w.text(value);
  }
}

void intOrNull(json::Writer& w, std::string_view key, const std::optional<int64_t>& value) {
  w.key(key);
  if (value) {
    w.integer(*value);
  } else {
    w.null();
  }
}

}  // namespace

void writeSessionJson(const SessionInfo& info, json::Writer& w) {
  w.beginObject();
  w.key("protocol_version");
  w.integer(kJsonProtocolVersion);
  w.key("session_id");
  w.text(info.id);
  textOrNull(w, "workspace_id", info.workspace_id);
  textOrNull(w, "replica_id", info.replica_id);
  w.key("lease_generation");
  if (info.lease_generation) {
    // Unsigned, so values up to 18446744073709551615 are written in full.
    w.uinteger(*info.lease_generation);
  } else {
    w.null();
  }
  textOrNull(w, "migration_id", info.migration_id);
  textOrNull(w, "agent_kind", info.agent_kind);
  textOrNull(w, "adapter_id", info.adapter_id);
  // label, kind and process_state are constants and are not taken from info.
  w.key("label");
  w.null();
  w.key("kind");
  w.quoted("shell");
  textOrNull(w, "cwd", info.cwd);
  intOrNull(w, "started_at", info.started_at);
  intOrNull(w, "last_attached_at", info.last_attached_at);
  w.key("process_state");
  w.quoted("running");
  w.key("metadata_ok");
  // metadata_ok is always written as a boolean, never as null.
  w.boolean(info.metadata_ok);
  intOrNull(w, "keeper_pid", info.keeper_pid);
  intOrNull(w, "shell_pid", info.shell_pid);
  intOrNull(w, "columns", info.cols);
  intOrNull(w, "rows", info.rows);
  w.endObject();
}

std::string sessionRecordJson(const SessionInfo& info) {
  std::string out;
  json::Writer w(out);
  writeSessionJson(info, w);
  return out;
}

}  // namespace orvex::zuza
