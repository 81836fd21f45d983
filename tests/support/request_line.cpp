#include "tests/support/request_line.h"

#include <cstdio>

namespace orvex::e2e {

std::string requestLine(std::uint64_t id, std::string_view method, std::string_view params) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")";
  line += method;
  line += R"(","params":{)";
  line += kProtocolMembers;
  if (!params.empty()) {
    line += ',';
    line += params;
  }
  line += "}}\n";
  return line;
}

std::string numberedId(std::uint64_t n) {
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(n));
  return std::string(id, 36);
}

}  // namespace orvex::e2e
