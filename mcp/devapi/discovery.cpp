/*
 * Reads control.json from each candidate state folder in turn and returns the first whose contents
 * pass every check. candidateStateFolders builds the folder list from ORVEX_STATE_DIR, ORVEX_HOME
 * and the home folder. readInstanceMetadata reads the file through readSmallFile, parses it,
 * checks each member's type, then the values, then asks kill whether the pid is alive, and last
 * checks that the socket and token paths exist. discoverDeveloperAPIInstance keeps no state
 * between calls and reports noRunningInstance when no folder yields metadata.
 */
#include "mcp/devapi/discovery.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "common/posix/account_home.h"
#include "common/posix/unique_fd.h"
#include "mcp/devapi/wire_json.h"

namespace orvex::mcp {
namespace {

// control.json is a handful of short members; anything far larger is not
// one, and reading it whole would only cost memory.
constexpr std::size_t kMaxControlFileBytes = 1 << 20;

// An environment variable set to the empty string counts as unset.
std::string environmentText(const char* name) {
  // A missing variable becomes the empty string, so callers test only for emptiness.
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string joinPath(const std::string& folder, const char* name) {
  // Avoids a doubled slash: "/oh/" and "state" give "/oh/state", as "/oh" does. An empty folder
  // would give "/state", so callers skip empty folders before joining.
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool somethingExistsAt(const std::string& path) {
  // stat follows symbolic links and accepts any file type, so a socket, a regular file or a
  // directory all count as present.
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

// The pointer aims into `object` and is valid only while it lives. A member of another kind gives
// nullptr, the same as a missing member.
const std::string* memberText(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->kind() == json::Value::Kind::String ? &v->asString() : nullptr;
}

}  // namespace

// An empty string stands for "unknown", and candidateStateFolders then drops both home-based
// folders.
std::string homeFolder() { return userHomeFolder().value_or(std::string()); }

// Example: with ORVEX_HOME=/oh and HOME=/h the result is /oh/state, /h/.orvex/state,
// /h/.local/state/dozozav, and the first usable file in that order wins.
std::vector<std::string> candidateStateFolders() {
  const std::string stateDir = environmentText("ORVEX_STATE_DIR");
  if (!stateDir.empty()) return {stateDir};
  std::vector<std::string> folders;
  const std::string orvexHome = environmentText("ORVEX_HOME");
  if (!orvexHome.empty()) folders.push_back(joinPath(orvexHome, "state"));
  const std::string home = homeFolder();
  if (!home.empty()) {
    folders.push_back(joinPath(home, ".orvex/state"));
    folders.push_back(joinPath(home, ".local/state/dozozav"));
  }
  return folders;
}

std::expected<std::string, int> readSmallFile(const std::string& path, std::size_t limit) {
  // Non-blocking open: a FIFO planted at the path must not hang the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // errno still holds open's failure here; a missing file gives ENOENT.
  if (!fd.valid()) return std::unexpected(errno);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  // Directories are told apart from other non-regular files so the caller can report EISDIR rather
  // than EINVAL.
  if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  std::string content;
  char chunk[8192];
  for (;;) {
    const ssize_t n = readRetry(fd.get(), chunk, sizeof chunk);
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    // The size is checked before appending, so content never grows past `limit`. A file of exactly
    // `limit` bytes is accepted, and one byte more gives EFBIG.
    if (content.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(EFBIG);
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

std::optional<OrvexDeveloperAPIInstanceMetadata> readInstanceMetadata(
    const std::string& controlJsonPath) {
  auto content = readSmallFile(controlJsonPath, kMaxControlFileBytes);
  if (!content) return std::nullopt;
  auto document = json::parse(*content, json::ParseOptions{kMaxControlFileBytes, false});
  if (!document || document->kind() != json::Value::Kind::Object) return std::nullopt;

  const std::string* apiVersion = memberText(*document, "apiVersion");
  const std::string* socketPath = memberText(*document, "socketPath");
  const std::string* tokenPath = memberText(*document, "tokenPath");
  const std::string* transport = memberText(*document, "transport");
  const json::Value* pidValue = document->find("pid");
  // 0 stands for "no whole number", which the pid check refuses anyway.
  const std::int64_t pid = pidValue != nullptr ? wholeNumber(*pidValue).value_or(0) : 0;
  if (apiVersion == nullptr || socketPath == nullptr || tokenPath == nullptr ||
      transport == nullptr || pid < std::numeric_limits<std::int32_t>::min() ||
      pid > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  OrvexDeveloperAPIInstanceMetadata m{*apiVersion, static_cast<std::int32_t>(pid), *socketPath,
                                      *tokenPath, *transport};
  // The std::string is compared with the C string by content. pid 0 and negative pids fail here,
  // before kill could treat them as process groups.
  if (m.transport != kDeveloperAPITransport || m.apiVersion.empty() || m.pid < 1 ||
      m.socketPath.empty() || m.tokenPath.empty()) {
    return std::nullopt;
  }
  // Signal 0 only asks whether the process exists and is ours to signal.
  if (::kill(m.pid, 0) != 0) return std::nullopt;
  // Only existence is tested: neither the socket's type nor the token's contents is examined here.
  if (!somethingExistsAt(m.socketPath) || !somethingExistsAt(m.tokenPath)) return std::nullopt;
  return m;
}

std::expected<OrvexDeveloperAPIInstanceMetadata, OrvexDeveloperAPIClientError>
discoverDeveloperAPIInstance() {
  for (const std::string& folder : candidateStateFolders()) {
    // A file that fails any check does not stop the search; the next folder is tried.
    if (auto metadata = readInstanceMetadata(joinPath(folder, "control.json"))) return *metadata;
  }
  return std::unexpected(OrvexDeveloperAPIClientError::noRunningInstance());
}

}  // namespace orvex::mcp
