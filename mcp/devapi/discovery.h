// Finding the running host application: its control.json, in the first
// candidate state folder whose file passes every check. Runs afresh for each
// connection; nothing is cached, so an instance that starts or stops between
// two calls is seen by the next one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "mcp/devapi/client_error.h"

namespace orvex::mcp {

inline constexpr const char* kDeveloperAPITransport = "json-rpc-2.0+ndjson+unix";

struct OrvexDeveloperAPIInstanceMetadata {
  std::string apiVersion;
  std::int32_t pid = 0;
  std::string socketPath;
  std::string tokenPath;
  std::string transport;
};

// The candidate state folders in the order they are tried, from the
// environment: ORVEX_STATE_DIR alone, else $ORVEX_HOME/state, then
// .orvex/state and .local/state/dozozav in the home folder.
std::vector<std::string> candidateStateFolders();

// The home folder: $HOME when it is an absolute path, else the password
// database's entry for the process's user; empty when neither is known.
std::string homeFolder();

// The metadata of `controlJsonPath` when it passes every check, else
// nothing. Decoding and checks only; no report.
std::optional<OrvexDeveloperAPIInstanceMetadata> readInstanceMetadata(
    const std::string& controlJsonPath);

// The first usable instance, or noRunningInstance.
std::expected<OrvexDeveloperAPIInstanceMetadata, OrvexDeveloperAPIClientError>
discoverDeveloperAPIInstance();

// Reads a small regular file whole; fails with errno (EFBIG when it holds
// more than `limit` bytes, EINVAL when it is no regular file, so a FIFO
// put in its place cannot hold the caller). Shared by the control.json and
// token readers.
std::expected<std::string, int> readSmallFile(const std::string& path, std::size_t limit);

}  // namespace orvex::mcp
