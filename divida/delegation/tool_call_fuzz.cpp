// libFuzzer target for the tool call decoder: any text either fails to
// decode or yields params whose call survives its canonical form: the
// canonical text, read back as a call, gives the same call, and writing
// that again gives the same bytes and the size canonicalToolCallSize says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "divida/delegation/tool_call.h"

namespace {

using namespace orvex::divida;

void check(bool condition) {
  if (!condition) std::abort();
}

// The call member alone, to read a canonical text back.
struct CallOnly {
  OrchestrationToolCall call;
  static constexpr auto fields() { return orvex::records::FieldTable{orvex::records::required("call", &CallOnly::call)}; }
};

std::string canonical(const OrchestrationToolCall& call) {
  std::string out;
  orvex::json::Writer w(out);
  writeCanonicalToolCall(w, call);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto params = readOrchestrationCallParams(text);
  if (!params) return 0;
  const std::string first = canonical(params->call);
  check(canonicalToolCallSize(params->call) == first.size());
  // Texts go out with their bytes unchanged, so a text that is not UTF-8
  // may not read back; one that does must be the same call.
  const auto again = readRecordText<CallOnly>("{\"call\":" + first + "}", kRequestValueLimit);
  if (!again) return 0;
  check(again->call == params->call);
  check(canonical(again->call) == first);
  return 0;
}
