#include "agent-hook/store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/posix/retrying_calls.h"
#include "common/posix/unique_fd.h"
#include "common/uuid.h"

namespace orvex::hook {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kScratchTemplate = "orvex-hook-XXXXXX";
constexpr std::string_view kTempFileInfix = ".tmp-";

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::expected<void, int> createDirectories(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ENOTDIR);
  }
  if (errno != ENOENT) return std::unexpected(errno);
  const std::string parent = parentOf(dir);
  if (parent != dir) {
    if (auto made = createDirectories(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), kFolderMode) != 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(errno);
  }
  // The umask may have taken bits away; the folder gets exactly 0700.
  if (::chmod(dir.c_str(), kFolderMode) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> createParentDirectory(const std::string& file) { return createDirectories(parentOf(file)); }

std::expected<void, int> writeFileAtomically(const std::string& path, std::string_view bytes) {
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = parentOf(path) + "/." + name + std::string(kTempFileInfix) + randomUuid();
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return std::unexpected(errno);
  const auto fail = [&](int error) -> std::expected<void, int> {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  };
  if (::fchmod(fd.get(), kFileMode) != 0) return fail(errno);
  if (auto written = writeAllBytes(fd.get(), bytes); !written) return fail(written.error());
  // No fsync: the store holds what the host shows, not state anything
  // depends on, and a sync of a large diff on every event would sit on the
  // agent's path. The rename still never shows a partly written file.
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string randomUuid() {
  UuidBytes bytes{};
  if (!fillRandom(bytes.data(), bytes.size())) {
    // Names only need to be unique; a kernel without getrandom still
    // gets distinct names from the process id and the clock.
    const auto seed = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed >> (8 * (i % 8)));
  }
  return uuidV4FromBytes(bytes);
}

std::optional<ScratchFolder> ScratchFolder::create() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string pattern = base + "/" + std::string(kScratchTemplate);
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return ScratchFolder(std::move(pattern));
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  // Only the hook writes here, and its files are removed after use; this
  // sweeps what an interrupted step left.
  if (DIR* dir = ::opendir(path_.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
  }
  ::rmdir(path_.c_str());
}

std::string ScratchFolder::uniquePath(std::string_view prefix) const {
  return path_ + "/" + std::string(prefix) + randomUuid();
}

}  // namespace orvex::hook
