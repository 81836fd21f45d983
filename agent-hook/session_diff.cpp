#include "agent-hook/session_diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent-hook/diff_limits.h"
#include "agent-hook/json_members.h"
#include "agent-hook/summary_store.h"
#include "agent-hook/transcript_diff.h"
#include "agent-hook/unicode_text.h"
#include "common/json/writer.h"
#include "common/posix/child_process.h"
#include "common/posix/retrying_calls.h"
#include "common/posix/unique_fd.h"
#include "common/utf8.h"

namespace orvex::hook {
namespace {

constexpr std::string_view kBaselineSuffix = ".baseline.json";
constexpr std::string_view kDiffSuffix = ".diff";
constexpr std::string_view kOutputFilePrefix = "orvex-git-output-";
constexpr std::string_view kIndexFilePrefix = "orvex-session-index-";
// Output read of commands whose output is not used, of those that print one
// path or id, and of the diff.
constexpr std::size_t kUnusedOutputLimit = 1;
constexpr std::size_t kPathOutputLimit = 16 * 1024;
// A baseline file holds a path and a tree id; anything larger is not one.
constexpr std::size_t kBaselineReadLimit = 64 * 1024;
// git is looked up on the search path of the hook's environment, as
// /usr/bin/env would, without the extra program start per command.
constexpr const char* kGitProgram = "git";
constexpr std::size_t kCopyChunkBytes = 64 * 1024;

// A git object id (SHA-1 or SHA-256, lowercase hex). The baseline file
// could have been edited by anyone who can write the store; only an id may
// reach git's command line, never something it would read as an option.
bool isObjectId(std::string_view text) {
  constexpr std::size_t kSha1Hex = 40;
  constexpr std::size_t kSha256Hex = 64;
  if (text.size() != kSha1Hex && text.size() != kSha256Hex) return false;
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<std::string> trimmedUtf8(const std::string& bytes) {
  if (!isValidUtf8(bytes)) return std::nullopt;
  return std::string(trimWhitespace(bytes));
}

// The stat data of the user's index lets `add -A` skip hashing files that
// did not change. A temporary index seeded from a copy of it and then reset
// to HEAD by a one-tree `read-tree -m` holds exactly HEAD's entries (stat
// data is kept only where content matches), so the snapshot is the same as
// from HEAD alone, only faster. The copy keeps the original's times, which
// git's check for entries changed in the same clock tick as the index was
// written relies on.
bool seedIndexFromUsers(const std::string& userIndex, const std::string& indexPath) {
  UniqueFd in(::open(userIndex.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return false;
  UniqueFd out(::open(indexPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return false;
  struct stat st{};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string buffer(kCopyChunkBytes, '\0');
  for (;;) {
    const ssize_t n = readRetry(in.get(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) break;
    if (!writeAllBytes(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  return ::futimens(out.get(), times) == 0;
}

}  // namespace

GitOutput runGitToFile(const std::vector<std::string>& args, const std::string& workingDirectory,
                       const std::vector<std::pair<std::string, std::string>>& addedEnvironment,
                       std::size_t limit, const GitContext& git) {
  GitOutput failed;
  if (git.scratch == nullptr) return failed;
  const std::string outputPath = git.scratch->uniquePath(kOutputFilePrefix);
  UniqueFd file(::open(outputPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return failed;
  ChildOptions options;
  options.argv = {kGitProgram};
  options.searchPath = true;
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = environmentWith(addedEnvironment);
  options.workingDirectory = workingDirectory;
  options.output = OutputTarget::Descriptor;
  options.outputFd = file.get();
  options.errors = OutputTarget::Null;
  options.timeLimitMs = git.timeLimitMs;
  std::expected<ChildResult, ChildError> ran = runChild(options);
  GitOutput result;
  if (ran) {
    result.status = ran->termSignal != 0 ? ran->termSignal : ran->exitStatus;
    std::string bytes(limit + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = preadRetry(file.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    result.output = truncateDiffData(std::move(bytes));
  }
  ::unlink(outputPath.c_str());
  return result;
}

std::optional<std::string> snapshotWorkingTree(const std::string& root, const GitContext& git) {
  if (git.scratch == nullptr) return std::nullopt;
  const std::string indexPath = git.scratch->uniquePath(kIndexFilePrefix);
  const std::vector<std::pair<std::string, std::string>> index = {{"GIT_INDEX_FILE", indexPath}};
  const auto finish = [&](std::optional<std::string> tree) {
    ::unlink(indexPath.c_str());
    return tree;
  };
  // One git start answers both questions: the user's index file on the
  // first line, and (status 0) whether HEAD names a commit.
  const GitOutput head = runGitToFile(
      {"rev-parse", "--path-format=absolute", "--git-path", "index", "--verify", "-q", "HEAD"}, root, {},
      kPathOutputLimit, git);
  const bool hasHead = head.status == 0;
  const std::string userIndex = head.output.substr(0, head.output.find('\n'));
  bool indexReady = false;
  if (hasHead && !userIndex.empty() && seedIndexFromUsers(userIndex, indexPath)) {
    // Refused for an index with unresolved conflicts; then start afresh.
    indexReady = runGitToFile({"read-tree", "-m", "HEAD"}, root, index, kUnusedOutputLimit, git).status == 0;
    if (!indexReady) ::unlink(indexPath.c_str());
  }
  if (!indexReady) {
    const std::vector<std::string> readTree =
        hasHead ? std::vector<std::string>{"read-tree", "HEAD"} : std::vector<std::string>{"read-tree", "--empty"};
    if (runGitToFile(readTree, root, index, kUnusedOutputLimit, git).status != 0) return finish(std::nullopt);
  }
  if (runGitToFile({"add", "-A", "--", "."}, root, index, kUnusedOutputLimit, git).status != 0) {
    return finish(std::nullopt);
  }
  GitOutput written = runGitToFile({"write-tree"}, root, index, kPathOutputLimit, git);
  if (written.status != 0) return finish(std::nullopt);
  std::optional<std::string> tree = trimmedUtf8(written.output);
  if (tree && !isObjectId(*tree)) tree.reset();
  return finish(std::move(tree));
}

std::string encodeBaseline(const Baseline& baseline) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("repositoryRoot");
  w.quoted(baseline.repositoryRoot);
  w.key("tree");
  w.quoted(baseline.tree);
  w.endObject();
  return out;
}

std::optional<Baseline> decodeBaseline(std::string_view bytes) {
  std::optional<json::Value> object = parseObject(bytes);
  if (!object) return std::nullopt;
  std::optional<std::string> root = textMember(&*object, "repositoryRoot");
  std::optional<std::string> tree = textMember(&*object, "tree");
  if (!root || !tree) return std::nullopt;
  return Baseline{std::move(*root), std::move(*tree)};
}

std::expected<void, int> captureBaseline(const std::string& agentId, const std::string& sessionId,
                                         const std::string& workingDirectory, const std::string& store,
                                         const GitContext& git) {
  const std::string path = sessionFilePath(store, agentId, sessionId, kBaselineSuffix);
  if (pathExists(path)) return {};  // a session keeps its first baseline
  GitOutput top = runGitToFile({"rev-parse", "--show-toplevel"}, workingDirectory, {}, kPathOutputLimit, git);
  if (top.status != 0) return {};
  std::optional<std::string> root = trimmedUtf8(top.output);
  if (!root || root->empty()) return {};
  std::optional<std::string> tree = snapshotWorkingTree(*root, git);
  if (!tree) return {};
  if (auto made = createParentDirectory(path); !made) return made;
  return writeFileAtomically(path, encodeBaseline(Baseline{*root, *tree}));
}

std::expected<std::optional<std::string>, int> captureSessionDiff(const std::string& agentId,
                                                                  const std::string& sessionId,
                                                                  const std::optional<std::string>& transcriptPath,
                                                                  const std::string& store, const GitContext& git) {
  const std::string diffPath = sessionFilePath(store, agentId, sessionId, kDiffSuffix);
  const std::string baselinePath = sessionFilePath(store, agentId, sessionId, kBaselineSuffix);
  std::optional<std::string> gitDiff;
  [&] {
    std::optional<std::string> bytes = readBoundedFile(baselinePath, kBaselineReadLimit);
    std::optional<Baseline> baseline = bytes ? decodeBaseline(*bytes) : std::nullopt;
    if (!baseline || !isObjectId(baseline->tree) || !pathExists(baseline->repositoryRoot)) return;
    std::optional<std::string> current = snapshotWorkingTree(baseline->repositoryRoot, git);
    if (!current) return;
    GitOutput diff = runGitToFile({"diff", "--binary", "--no-ext-diff", baseline->tree, *current},
                                  baseline->repositoryRoot, {}, kDiffDataLimit, git);
    if (diff.status != 0) return;
    gitDiff = trimmedUtf8(diff.output);
  }();

  std::optional<std::string> text;
  if (gitDiff && !gitDiff->empty()) {
    text = std::move(gitDiff);
  } else if (transcriptPath) {
    text = transcriptDiffText(agentId, *transcriptPath);
  } else {
    text = std::move(gitDiff);  // empty when git ran and found no change
  }
  if (!text) return std::optional<std::string>();
  if (auto made = createParentDirectory(diffPath); !made) return std::unexpected(made.error());
  if (auto written = writeFileAtomically(diffPath, truncateDiffData(std::move(*text))); !written) {
    return std::unexpected(written.error());
  }
  return std::optional<std::string>(diffPath);
}

}  // namespace orvex::hook
