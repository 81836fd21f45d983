// The program's entry points: the MCP serve loop on standard input and
// output, and the --ping self-check. One thread; a tool call holds the loop
// until the host has answered it, and standard output carries nothing but
// replies.
#pragma once

#include <expected>

#include "mcp/devapi/client_error.h"

namespace orvex::mcp {

// Reads lines from `inputFd`, writes replies to `outputFd`. Returns at end
// of input (or when the client stops reading replies); fails only when the
// tool session cannot be created, before any input is read.
std::expected<void, OrvexDeveloperAPIClientError> runMCPServer(int inputFd, int outputFd);

// Finds the host by discovery, says hello asking for "api.read", sends
// api/ping and writes its result as one compact JSON line to `outputFd`.
std::expected<void, OrvexDeveloperAPIClientError> runPing(int outputFd);

}  // namespace orvex::mcp
