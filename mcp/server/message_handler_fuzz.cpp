// libFuzzer target over one input line as the serve loop handles it: the
// U+FFFD replacement, the length bound, then the message handler, in a
// normal session and with the visible set of an admitted run. Tool calls
// meet discovery that finds no host, so every path stays in process.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"
#include "mcp/devapi/wire_json.h"
#include "mcp/server/message_handler.h"
#include "mcp/tools/tool_model.h"

namespace {

orvex::mcp::OrvexMCPToolSession& session() {
  static auto made = [] {
    ::unsetenv(orvex::mcp::kRuntimeSocketVariable);
    ::unsetenv(orvex::mcp::kRuntimeCapabilityVariable);
    ::setenv("ORVEX_STATE_DIR", "/nonexistent/orvex-mcp-fuzz", 1);
    ::setenv(orvex::mcp::kShellIdVariable, "0123456789abcdef0123456789abcdef", 1);
    auto created = orvex::mcp::OrvexMCPToolSession::create();
    if (!created) std::abort();
    return std::move(*created);
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line =
      orvex::replaceInvalidUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  if (line.size() > orvex::mcp::kMaxRecordBytes) return 0;
  auto& s = session();
  for (const auto& visible : {s.allowedToolNames(), std::optional(orvex::mcp::admittedToolNames())}) {
    const auto reply = orvex::mcp::handleMCPMessage(line, visible, s);
    // Every reply is one JSON object.
    if (reply && !orvex::mcp::parseStructuredJson(*reply)) std::abort();
  }
  return 0;
}
