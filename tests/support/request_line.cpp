/*
 * Builds the raw JSON-RPC request lines a test writes to a daemon, the numbered ids it uses, and a
 * stock task.submit line.
 */
#include "tests/support/request_line.h"

#include <cstdio>

namespace orvex::e2e {

std::string requestLine(std::uint64_t id, std::string_view method, std::string_view params) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")";
  line += method;
  line += R"(","params":{)";
  line += kProtocolMembers;
  // An empty `params` adds no comma, so the params object then holds only the protocol members.
  if (!params.empty()) {
    line += ',';
    line += params;
  }
  line += "}}\n";
  return line;
}

std::string numberedId(std::uint64_t n) {
  char id[64];
  // %012llu pads n to twelve digits, so n = 7 gives "...-8000-000000000007". The string is then
  // cut to exactly 36 characters.
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(n));
  return std::string(id, 36);
}

std::string submitTaskLine(std::uint64_t id, std::uint64_t n, std::string_view title) {
  return requestLine(id, "task.submit",
                     R"("idempotency_key":"k)" + std::to_string(n) + R"(","task":{"id":")" + numberedId(n) +
                         R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
                         R"("kind":"shared_project","root_path":"/w","generation":1},"title":")" +
                         std::string(title) + R"(","workspace_id":")" + numberedId(1000 + n) +
                         R"(","request":"r","computer":{"kind":"local"},"standing_spec_generation":1,)"
                         R"("created_at_ms":1,"timeout_seconds":60})");
}

}  // namespace orvex::e2e
