// The request lines a client writes to orvex-divida: JSON-RPC 2.0 objects,
// one a line, whose params open with the protocol version every request
// must carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::e2e {

inline constexpr std::string_view kProtocolMembers = R"("protocol_major":1,"protocol_minor":1)";

// `params` holds the members after the version, without braces; empty for
// none. The line ends with its line feed.
std::string requestLine(std::uint64_t id, std::string_view method, std::string_view params = {});

// The n-th of a family of version-4 ids, "00000000-0000-4000-8000-" and n in
// twelve digits: readable in failure messages, and valid wherever an id is.
std::string numberedId(std::uint64_t n);

// A task.submit line for the n-th of a family of small local tasks: key
// "k<n>", task numberedId(n) titled `title`, in workspace numberedId(1000 + n).
std::string submitTaskLine(std::uint64_t id, std::uint64_t n, std::string_view title = "t");

}  // namespace orvex::e2e
