/*
 * Locates the build-pool queue from the environment (ORVEX_BUILDPOOL_ROOT, else the home
 * directory's .orvex/buildpool), creates its folders and an initial generation file, and parses
 * one request folder into a SlotkeeperRecord. Parsing needs request.meta and state, and reads
 * run.meta, result.meta and join.meta only when present. Bad or out-of-bound required fields give
 * malformedRequest, while I/O errors give a FileError. The state name conversions and the path
 * normalization used for comparing worktrees also live here.
 */
#include "plugins/buildslots/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/posix/account_home.h"
#include "common/posix/unique_fd.h"
#include "plugins/kit/random_uuid.h"

namespace orvex::slotkeeper {

namespace {

// Field bounds of a request record, in UTF-8 bytes.
constexpr std::size_t kIdBytes = 80;
constexpr std::size_t kPathBytes = 4'096;
constexpr std::size_t kProjectIDBytes = 128;
constexpr std::size_t kProjectNameBytes = 120;
constexpr std::size_t kBranchBytes = 240;
constexpr std::size_t kRevisionBytes = 128;
constexpr std::size_t kRecipeBytes = 240;
constexpr std::size_t kRequesterKindBytes = 120;
constexpr std::size_t kRequesterIDBytes = 240;
constexpr std::size_t kSlotBytes = 80;
constexpr mode_t kQueueDirectoryMode = 0700;
constexpr std::string_view kEmptyGeneration = "value=0\n";

// HOME counts only when it is an absolute path; otherwise the account's home is used, falling back
// to "/".
std::string homeDirectory(const SlotkeeperStore::Environment& environment) {
  if (auto it = environment.find("HOME"); it != environment.end() && !it->second.empty() &&
                                          it->second.front() == '/') {
    return it->second;
  }
  return accountHomeDirectory().value_or("/");
}

// mkdir -p with every created directory at 0700; existing ones untouched.
std::expected<void, StoreError> makeDirectories(const std::filesystem::path& path) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    // EEXIST is tolerated for every component, even a non-directory, so the stat below checks that
    // the final path really is a directory.
    if (::mkdir(built.c_str(), kQueueDirectoryMode) != 0 && errno != EEXIST) {
      return std::unexpected(StoreError(FileError{errno}));
    }
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(StoreError(FileError{errno}));
  if (!S_ISDIR(status.st_mode)) return std::unexpected(StoreError(FileError{ENOTDIR}));
  return {};
}

}  // namespace

// An out-of-range enum value yields an empty view, which stateFromRawValue matches to nothing.
std::string_view rawValue(SlotkeeperState state) {
  switch (state) {
    case SlotkeeperState::queued: return "queued";
    case SlotkeeperState::joined: return "joined";
    case SlotkeeperState::running: return "running";
    case SlotkeeperState::completed: return "completed";
    case SlotkeeperState::failed: return "failed";
    case SlotkeeperState::abandoned: return "abandoned";
  }
  return {};
}

// Exact, case-sensitive match against the six names; anything else gives nullopt.
std::optional<SlotkeeperState> stateFromRawValue(std::string_view text) {
  for (auto s : {SlotkeeperState::queued, SlotkeeperState::joined, SlotkeeperState::running,
                 SlotkeeperState::completed, SlotkeeperState::failed, SlotkeeperState::abandoned}) {
    if (rawValue(s) == text) return s;
  }
  return std::nullopt;
}

bool isActive(SlotkeeperState state) {
  return state == SlotkeeperState::queued || state == SlotkeeperState::joined ||
         state == SlotkeeperState::running;
}

// Removes dot segments and trailing slashes, e.g. "/a/b/../c/" becomes "/a/c", while "/" stays
// "/".
std::string normalizeDirectoryPath(std::string_view path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// Every name starting with '.' is skipped: ".", "..", and hidden entries such as the temporary
// generation files prepareQueue writes. The duplicate descriptor shares its offset with the
// caller's, so rewinddir makes the listing start from the beginning.
std::optional<std::vector<std::string>> listVisibleNames(int directoryFd) {
  // The listing gets its own descriptor (closedir closes it).
  DIR* listing = ::fdopendir(::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return std::nullopt;
  ::rewinddir(listing);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return names;
}

// A relative root is made absolute against the working directory, e.g. "pool" in /w gives
// /w/pool/queue-v1; if that fails, the raw value is used.
std::string SlotkeeperStore::resolveQueueRoot() const {
  if (auto it = environment_.find("ORVEX_BUILDPOOL_ROOT");
      it != environment_.end() && !it->second.empty()) {
    std::error_code ignored;
    std::filesystem::path root = std::filesystem::absolute(it->second, ignored);
    if (root.empty()) root = it->second;
    return normalizeDirectoryPath((root / "queue-v1").string());
  }
  return normalizeDirectoryPath(
      (std::filesystem::path(homeDirectory(environment_)) / ".orvex" / "buildpool" / "queue-v1")
          .string());
}

// The pool root is the queue root's parent, where the slots directory lives.
std::string SlotkeeperStore::buildPoolRoot() const {
  return std::filesystem::path(resolveQueueRoot()).parent_path().string();
}

std::expected<void, StoreError> SlotkeeperStore::prepareQueue() const {
  const std::filesystem::path queue = resolveQueueRoot();
  if (auto made = makeDirectories(queue / "requests"); !made) return made;
  const std::filesystem::path generation = queue / "generation";
  struct stat status {};
  // An existing generation entry of any kind is left alone (stat follows links), so this step
  // never resets a live counter.
  if (::stat(generation.c_str(), &status) == 0) return {};
  // Written whole or not at all: a temporary file moved into place.
  const std::filesystem::path temporary =
      queue / (".generation." + plugins::randomUuidV4() + ".tmp");
  // O_EXCL on a random name means an existing file is never reused or followed.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(StoreError(FileError{errno}));
  auto written = writeAllBytes(fd.get(), kEmptyGeneration);
  fd.reset();
  if (!written || ::rename(temporary.c_str(), generation.c_str()) != 0) {
    // If the write succeeded, the failure came from rename, so errno holds its cause; the
    // temporary file is removed in either case.
    const int error = written ? errno : written.error();
    ::unlink(temporary.c_str());
    return std::unexpected(StoreError(FileError{error}));
  }
  return {};
}

std::expected<SlotkeeperRecord, StoreError> SlotkeeperStore::parseSlotkeeperRecord(
    const std::string& path) const {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    // A link or non-directory in place of the request folder counts as a malformed request; any
    // other open error is a store error.
    if (errno == ELOOP || errno == ENOTDIR) return malformedRequest();
    return std::unexpected(StoreError(FileError{errno}));
  }
  auto meta = readKeyValueFile(dir.get(), "request.meta");
  if (!meta) return std::unexpected(meta.error());
  auto stateFile = readKeyValueFile(dir.get(), "state");
  if (!stateFile) return std::unexpected(stateFile.error());
  // Empty metadata or a schema other than "1" is malformed. The fixture with only "schema=1"
  // passes this test and is rejected at the id check.
  if (meta->empty() || valueOf(*meta, "schema") != "1") return malformedRequest();

  const Seconds now = now_();
  SlotkeeperRecord r;
  const auto required = [&](std::string_view key, std::size_t bound) {
    return boundedText(valueOf(*meta, key), bound);
  };
  auto id = required("id", kIdBytes);
  if (!id) return malformedRequest();
  r.id = *id;
  auto ticketText = valueOf(*meta, "ticket");
  auto ticket = ticketText ? parseTicket(*ticketText) : std::nullopt;
  if (!ticket) return malformedRequest();
  r.ticket = *ticket;
  auto pidText = valueOf(*meta, "pid");
  auto pid = pidText ? parseInt32(*pidText) : std::nullopt;
  if (!pid || *pid < 1) return malformedRequest();
  r.processID = *pid;
  auto start = required("lstart", kPathBytes);
  if (!start) return malformedRequest();
  r.processStart = *start;
  auto stateText = valueOf(*stateFile, "state");
  auto state = stateText ? stateFromRawValue(*stateText) : std::nullopt;
  if (!state) return malformedRequest();
  r.state = *state;
  auto worktree = required("worktree", kPathBytes);
  // The worktree must be an absolute path.
  if (!worktree || worktree->empty() || worktree->front() != '/') return malformedRequest();
  // Each of these six fields goes through the same bounded check, and any rejection makes the
  // whole record malformed.
  for (auto [key, bound, field] :
       {std::tuple{"project_id", kProjectIDBytes, &r.projectID},
        std::tuple{"project_name", kProjectNameBytes, &r.projectName},
        std::tuple{"branch", kBranchBytes, &r.branch}, std::tuple{"sha", kRevisionBytes, &r.revision},
        std::tuple{"recipe", kRecipeBytes, &r.recipe},
        std::tuple{"requester_kind", kRequesterKindBytes, &r.requesterKind}}) {
    auto value = required(key, bound);
    if (!value) return malformedRequest();
    *field = *value;
  }
  auto enqueued = parseTimestamp(valueOf(*meta, "enqueued"), now);
  if (!enqueued) return malformedRequest();
  r.enqueuedAt = *enqueued;

  // An absent optional file stays an empty set of key values, so lookups in it find nothing.
  KeyValues optionalFiles[3];
  const char* names[3] = {"run.meta", "result.meta", "join.meta"};
  for (int i = 0; i < 3; ++i) {
    struct stat status {};
    // Any fstatat failure, not only a missing file, is treated as absent.
    if (::fstatat(dir.get(), names[i], &status, 0) != 0) continue;  // none there (links followed)
    auto values = readKeyValueFile(dir.get(), names[i]);
    if (!values) return std::unexpected(values.error());
    optionalFiles[i] = std::move(*values);
  }
  const KeyValues& run = optionalFiles[0];
  const KeyValues& result = optionalFiles[1];
  const KeyValues& join = optionalFiles[2];

  r.worktree = normalizeDirectoryPath(*worktree);
  // Anything other than exactly "0", including a missing key, counts as dirty.
  r.isDirty = valueOf(*meta, "dirty") != "0";
  if (r.requesterKind.empty()) r.requesterKind = "process";
  r.requesterID = boundedText(valueOf(*meta, "requester_id"), kRequesterIDBytes);
  r.startedAt = parseTimestamp(valueOf(run, "started"), now);
  r.completedAt = parseTimestamp(valueOf(result, "completed"), now);
  r.slot = boundedText(valueOf(run, "slot"), kSlotBytes);
  if (auto exit = valueOf(result, "exit_code")) r.exitCode = parseInt64(*exit);
  r.wasDeduplicated = valueOf(result, "deduplicated") == "1";
  r.leaderID = boundedText(valueOf(join, "leader_id"), kIdBytes);
  // Set here only from the result's reason; confirmRunning can also mark a running record
  // interrupted later.
  r.wasInterrupted = valueOf(result, "reason") == "requester-exited";
  return r;
}

}  // namespace orvex::slotkeeper
