/*
 * Holds the call decoder's text entry point, the canonical writer and the size taken from it, and
 * the uuid-list check used on tool arguments.
 */
#include "divida/delegation/tool_call.h"

#include <string>

#include "common/records/canonical_writer.h"
#include "common/uuid.h"

namespace orvex::divida {

Result<OrchestrationCallParams> readOrchestrationCallParams(std::string_view text) {
  // Text input is read under kRequestValueLimit, the same limit used by the fuzz target's
  // read-back.
  return readRecordText<OrchestrationCallParams>(text, kRequestValueLimit);
}

void writeCanonicalToolCall(json::Writer& w, const OrchestrationToolCall& call) {
  w.beginObject();
  w.key(orchestrationToolName(call.tool));
  // The variant holds whichever argument type readJson emplaced, so the record writer follows that
  // type's field table.
  std::visit([&](const auto& args) { records::writeCanonicalRecord(w, args); }, call.args);
  w.endObject();
}

std::size_t canonicalToolCallSize(const OrchestrationToolCall& call) {
  // The size is the length of a real write into a scratch string, so it always matches what
  // writeCanonicalToolCall emits.
  std::string text;
  json::Writer w(text);
  writeCanonicalToolCall(w, call);
  return text.size();
}

Result<void> validateToolUuidList(std::span<const std::string> ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!isUuid(ids[i])) return fail(Error::InvalidToolArguments);
    // Each id is compared with all earlier ones: for {a, b, a} the check fails at i = 2.
    for (std::size_t j = 0; j < i; ++j) {
      if (ids[j] == ids[i]) return fail(Error::InvalidToolArguments);
    }
  }
  return {};
}

}  // namespace orvex::divida
