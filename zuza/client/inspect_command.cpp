/*
 * Looks up one id among the live sessions that scanSessions returns and prints it through buffered
 * standard output, as a text line or a JSON record. Usage and option errors exit 2, and an absent
 * session exits 1.
 */
#include "zuza/client/inspect_command.h"

#include <unistd.h>

#include <array>

#include "common/json/writer.h"
#include "zuza/client/attach_session.h"
#include "zuza/client/buffered_output.h"
#include "zuza/client/command_options.h"
#include "zuza/client/session_record.h"
#include "zuza/client/session_scan.h"
#include "zuza/core/log.h"
#include "zuza/core/messages.h"
#include "zuza/core/session_dir.h"

namespace orvex::zuza {

// The lambda skips absent fields, so an id with only keeper_pid 12 and cols 80 gives "<id>
// keeper_pid=12 cols=80\n".
std::string inspectTextLine(const SessionInfo& info) {
  std::string line = info.id;
  auto field = [&](std::string_view name, const std::optional<int64_t>& value) {
    if (!value) return;
    line += ' ';
    line += name;
    line += '=';
    line += std::to_string(*value);
  };
  field("keeper_pid", info.keeper_pid);
  field("shell_pid", info.shell_pid);
  field("cols", info.cols);
  field("rows", info.rows);
  field("started_at", info.started_at);
  line += '\n';
  return line;
}

Result<int> cmdInspect(std::span<const std::string> args) {
  ignoreSigpipe();
  if (args.empty()) {
    writeStderr("usage: orvex-zuza inspect <id> [--json]\n");
    return 2;
  }
  const std::string& id = args[0];
  if (!isValidSessionId(id)) {
    writeStderr("inspect: id must be 32 lowercase-hex chars\n");
    return 2;
  }
  static constexpr std::array<OptionRule, 2> kRules{OptionRule{"--json"}, kDirOption};
  // Options are parsed only after the id, which must come first.
  auto options = parseCommandOptions(args.subspan(1), kRules);
  if (!options) {
    printInvalidArguments("inspect", options.error());
    return 2;
  }
  const bool asJson = options->contains("--json");
  auto entries = scanSessions();
  if (!entries) return fail(entries.error());

  // A linear scan; found stays null when no live entry has this id.
  const SessionScanEntry* found = nullptr;
  for (const SessionScanEntry& e : *entries) {
    if (e.id == id) found = &e;
  }
  BufferedOutput out(STDOUT_FILENO, kInspectOutputBuffer);
  if (found == nullptr) {
    // Text mode reports on standard error and writes nothing to standard output.
    if (!asJson) {
      printSessionNotRunning(id);
      return 1;
    }
    std::string doc;
    json::Writer w(doc);
    w.beginObject();
    w.key("protocol_version");
    w.integer(kJsonProtocolVersion);
    w.key("error");
    w.beginObject();
    w.key("code");
    w.quoted("session_not_found");
    w.key("session_id");
    w.text(id);
    w.endObject();
    w.endObject();
    out.append(doc);
    out.append("\n");
    // The exit status is 1 even though the JSON was written, unless the flush fails.
    if (auto ok = out.flush(); !ok) return fail(ok.error());
    return 1;
  }
  const SessionInfo info = sessionInfoFor(*found);
  if (asJson) {
    out.append("{\"protocol_version\":1,\"session\":");
    out.append(sessionRecordJson(info));
    out.append("}\n");
  } else {
    out.append(inspectTextLine(info));
  }
  // A write error from any append surfaces here as the command's failure.
  if (auto ok = out.flush(); !ok) return fail(ok.error());
  return 0;
}

}  // namespace orvex::zuza
