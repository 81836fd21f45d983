/*
 * Helpers for end-to-end tests that run the built hook as a child process inside a private
 * temporary root. SetUp creates the root with tmp and home folders, and TearDown checks that tmp
 * is empty before deleting everything. Each hook or git run gets environment(), which points HOME,
 * TMPDIR and ORVEX_HOME into the root and keeps out system and global git configuration.
 * oracleTree and oracleDiff compute a repository's tree and diff with git directly, giving tests
 * an independent result to compare the hook's stored files with. Fixture texts come from the
 * source tree with @REPO@ and @ROOT@ filled in.
 */
#include "tests/e2e/hook_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/build_paths.h"

namespace orvex::e2e {
namespace {

// The path ends in a slash, so fixture names are appended to it directly.
const std::string kFixtureDir = orvex::e2e::sourcePath("tests/e2e/fixtures/hook/");
constexpr const char* kGit = "/usr/bin/git";

}  // namespace

// A missing or unreadable file yields an empty string rather than an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Parent folders are created first. The file is truncated and written in binary mode, so embedded
// NUL bytes carried by the string_view are kept.
void writeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// lstat is used, so a dangling symlink still counts as existing.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns the permission bits, including setuid, setgid and sticky, or 0 when the path cannot be
// read; e.g. a private file gives 0600.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void HookFixture::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hook-e2e-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, inside pattern's own buffer.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // Resolving symlinks here means every path built from root_ is already in resolved form.
  root_ = std::filesystem::canonical(pattern).string();
  std::filesystem::create_directories(path("tmp"));
  std::filesystem::create_directories(path("home"));
}

void HookFixture::TearDown() {
  // The hook's scratch folders live in TMPDIR and must be gone after each run.
  EXPECT_TRUE(std::filesystem::is_empty(path("tmp"))) << "scratch files left in " << path("tmp");
  std::error_code ignored;
  // The error_code keeps a failed cleanup from throwing out of TearDown.
  std::filesystem::remove_all(root_, ignored);
}

std::string HookFixture::store() const { return path("orvex/app-support/history/summaries/v1"); }

// For example, ("codex", "s1", ".diff") gives
// <root>/orvex/app-support/history/summaries/v1/codex/s1.diff.
std::string HookFixture::storeFile(std::string_view agent, std::string_view session, std::string_view suffix) const {
  return store() + "/" + std::string(agent) + "/" + std::string(session) + std::string(suffix);
}

std::vector<std::string> HookFixture::environment(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> vars = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", path("home")},
      {"TMPDIR", path("tmp")},
      {"ORVEX_HOME", path("orvex")},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_AUTHOR_NAME", "Test"},
      {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
      {"GIT_COMMITTER_NAME", "Test"},
      {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
  };
  // Entries in extra override the defaults. A value of "<unset>" drops the variable entirely, and
  // the map keeps the list sorted by name.
  for (const auto& [name, value] : extra) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) {
    if (value != "<unset>") out.push_back(name + "=" + value);
  }
  return out;
}

ProcessResult HookFixture::hook(std::vector<std::string> args, std::string input,
                                const std::map<std::string, std::string>& extra) {
  ProcessOptions o;
  o.argv = {std::string(kHookPath)};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.environment = environment(extra);
  o.stdinText = std::move(input);
  o.workingDirectory = root_;
  ProcessResult r = runProcess(std::move(o));
  // Every hook run must exit 0 with an empty stderr, so tests need not check either.
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.err, "");
  return r;
}

std::string HookFixture::git(const std::string& repo, std::vector<std::string> args,
                             const std::map<std::string, std::string>& extra) {
  ProcessOptions o;
  o.argv = {kGit, "-C", repo};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.environment = environment(extra);
  ProcessResult r = runProcess(std::move(o));
  EXPECT_TRUE(r.exited(0)) << describe(r);
  // stdout is returned untrimmed, including git's trailing line feed.
  return r.out;
}

std::string HookFixture::makeRepo(std::string_view name, const std::map<std::string, std::string>& files,
                                  bool commit) {
  const std::string repo = path(name);
  std::filesystem::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  for (const auto& [file, content] : files) writeFile(repo + "/" + file, content);
  // With commit false the files stay untracked and the repository has no HEAD.
  if (commit) {
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "start"});
  }
  return repo;
}

std::string HookFixture::oracleTree(const std::string& repo) {
  const std::string index = path("oracle-index");
  // A private index file keeps the user's index untouched. It is removed before and after use, so
  // nothing is left over from an earlier call.
  std::filesystem::remove(index);
  const std::map<std::string, std::string> env = {{"GIT_INDEX_FILE", index}};
  ProcessOptions head;
  head.argv = {kGit, "-C", repo, "rev-parse", "--verify", "-q", "HEAD"};
  head.environment = environment();
  // rev-parse is run directly, because in a repository without commits it is expected to fail and
  // git() would report that as an error.
  const bool hasHead = runProcess(std::move(head)).exited(0);
  git(repo, hasHead ? std::vector<std::string>{"read-tree", "HEAD"} : std::vector<std::string>{"read-tree", "--empty"},
      env);
  // Everything in the working tree is added on top of HEAD or the empty tree, with .gitignore
  // honoured.
  git(repo, {"add", "-A", "--", "."}, env);
  std::string tree = git(repo, {"write-tree"}, env);
  std::filesystem::remove(index);
  while (!tree.empty() && tree.back() == '\n') tree.pop_back();
  return tree;
}

std::string HookFixture::oracleDiff(const std::string& repo, const std::string& fromTree, const std::string& toTree) {
  std::string diff = git(repo, {"diff", "--binary", "--no-ext-diff", fromTree, toTree});
  while (!diff.empty() && (diff.back() == '\n' || diff.back() == ' ')) diff.pop_back();
  return diff;
}

std::string HookFixture::fixture(std::string_view name, const std::string& repo) const {
  std::string text = readFile(std::string(kFixtureDir) + std::string(name));
  EXPECT_FALSE(text.empty()) << "missing fixture " << name;
  text = replaceAll(std::move(text), "@REPO@", repo);
  return replaceAll(std::move(text), "@ROOT@", root_);
}

std::string HookFixture::normalisedSummary(const std::string& file) const {
  const std::string text = readFile(file);
  static const std::regex captured(R"re("capturedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")re");
  std::string out = std::regex_replace(text, captured, R"("capturedAt": "<captured>")");
  // A summary without a whole-second UTC capturedAt fails here, since nothing was replaced.
  EXPECT_NE(out, text) << "no whole-second capturedAt in " << text;
  return out;
}

std::vector<std::string> HookFixture::filesBelowRoot() const {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root_); it != std::filesystem::end(it); ++it) {
    // Nothing below a .git folder is listed.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // Only non-directories are listed, as paths relative to the root with the root and its slash
    // removed.
    if (!it->is_directory()) out.push_back(it->path().string().substr(root_.size() + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvex::e2e
