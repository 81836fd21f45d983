/*
 * Scans the live sessions and writes them to standard output through a 16384-byte buffer, as id
 * lines or as one JSON document. Option errors exit 2, and a scan or write error fails the
 * command.
 */
#include "zuza/client/list_command.h"

#include <unistd.h>

#include <array>

#include "common/json/writer.h"
#include "zuza/client/attach_session.h"
#include "zuza/client/buffered_output.h"
#include "zuza/client/command_options.h"
#include "zuza/client/session_record.h"
#include "zuza/client/session_scan.h"
#include "zuza/core/messages.h"

namespace orvex::zuza {

Result<int> cmdList(std::span<const std::string> args) {
  ignoreSigpipe();
  static constexpr std::array<OptionRule, 2> kRules{OptionRule{"--json"}, kDirOption};
  auto options = parseCommandOptions(args, kRules);
  if (!options) {
    printInvalidArguments("list", options.error());
    return 2;
  }
  const bool asJson = options->contains("--json");
  auto entries = scanSessions();
  if (!entries) return fail(entries.error());

  BufferedOutput out(STDOUT_FILENO, kListOutputBuffer);
  if (!asJson) {
    for (const SessionScanEntry& e : *entries) {
      out.append(e.id);
      if (!e.meta.empty()) {
        std::string meta = e.meta;
        // Line feeds become spaces so each session stays on one line: metadata "a\nb" prints as
        // "<id> a b".
        for (char& c : meta) {
          if (c == '\n') c = ' ';
        }
        out.append(" ");
        out.append(meta);
      }
      out.append("\n");
    }
  } else {
    out.append("{\"protocol_version\":1,\"sessions\":[");
    // first suppresses the comma before the first record, giving [r1,r2], or [] when there are
    // none.
    bool first = true;
    for (const SessionScanEntry& e : *entries) {
      if (!first) out.append(",");
      first = false;
      out.append(sessionRecordJson(sessionInfoFor(e)));
    }
    out.append("]}\n");
  }
  if (auto ok = out.flush(); !ok) return fail(ok.error());
  return 0;
}

}  // namespace orvex::zuza
