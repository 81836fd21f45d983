// libFuzzer target over the request head reader: request line, Host check,
// query values and request path normalisation. Any input must be handled
// without a crash, and a normalised path must never be able to climb out of
// the root.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zuza/browser/http_request.h"
#include "zuza/browser/request_path.h"
#include "zuza/browser/search.h"

namespace {

using namespace orvex::zuza::browser;

void checkRelative(std::string_view relative) {
  if (relative.size() > kMaxPathBytes) __builtin_trap();
  if (relative.starts_with('/') || relative.ends_with('/')) __builtin_trap();
  if (relative.find("//") != std::string_view::npos) __builtin_trap();
  if (relative.find('\0') != std::string_view::npos) __builtin_trap();
  std::string_view rest = relative;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == ".." || segment == ".") __builtin_trap();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kRequestHeadCapacity) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto end = findHeadEnd(bytes);
  std::string_view head = end ? bytes.substr(0, *end) : bytes;

  ParsedRequest request = parseRequest(head);
  if (request.kind == RequestKind::Raw || request.kind == RequestKind::Browser) {
    if (!request.path.starts_with('/')) __builtin_trap();
    auto relative = normaliseRequestPath(request.path);
    if (relative) checkRelative(*relative);
    auto q = queryParam(request.query, "q", kMaxSearchQueryBytes);
    if (q && q->size() > kMaxSearchQueryBytes) __builtin_trap();
    (void)queryParam(request.query, "hidden", 8);
  }
  (void)hostHeadersAllowed(head);
  return 0;
}
