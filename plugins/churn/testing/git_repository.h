// A throw-away git repository with a history the test writes commit by
// commit, each at a fixed author and committer time, made with the real git
// so the history query reads exactly what a user's repository would give.
// Test-only; a git command that fails is a gtest failure.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "common/posix/child_process.h"

namespace orvex::churn::testing {

inline constexpr std::int64_t kDay = 86'400;
inline constexpr std::int64_t kBaseTime = 1'700'000'000;  // 2023-11-14T22:13:20Z

class GitRepository {
 public:
  GitRepository() {
    std::string pattern = (std::filesystem::temp_directory_path() / "churnscope-repo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    scratch_ = pattern;
    root_ = scratch_ / "repo";
    std::filesystem::create_directories(root_);
    git({"init", "-q", "-b", "main"});
  }
  ~GitRepository() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
  GitRepository(const GitRepository&) = delete;
  GitRepository& operator=(const GitRepository&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& scratch() const { return scratch_; }

  void write(const std::string& relative, const std::string& bytes) const {
    const auto file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Writes the files, stages everything and commits at `time`.
  void commit(std::int64_t time, const std::map<std::string, std::string>& files, const std::string& message = "c") {
    for (const auto& [path, bytes] : files) write(path, bytes);
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", message}, time);
  }
  void revertHead(std::int64_t time) { git({"revert", "--no-edit", "HEAD"}, time); }

  // Appends `count` commits to main in one fast-import run, leaving the
  // working tree as it was, commit i at
  // kBaseTime + i * spacing, each writing the files `files(i)` names.
  void importCommits(int count, std::int64_t spacing,
                     const std::function<std::map<std::string, std::string>(int)>& files) {
    std::string stream;
    for (int i = 0; i < count; ++i) {
      stream += "commit refs/heads/main\ncommitter Test <test@example.com> " +
                std::to_string(kBaseTime + i * spacing) + " +0000\ndata 1\nc\n";
      if (i == 0 && !git({"rev-parse", "--verify", "-q", "HEAD"}, kBaseTime, true).empty()) {
        stream += "from refs/heads/main^0\n";
      }
      for (const auto& [path, bytes] : files(i)) {
        stream += "M 644 inline " + path + "\ndata " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
      }
    }
    ChildOptions options;
    options.argv = {"/usr/bin/git", "-C", root_.string(), "fast-import", "--quiet"};
    options.input = stream;
    options.environment = environmentWith({{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    options.errors = OutputTarget::SameAsOutput;
    auto result = runChild(options);
    // HEAD names main; no checkout is needed to read the history.
    if (!result || !result->exitedWith(0)) ADD_FAILURE() << "fast-import failed: " << (result ? result->output : "");
  }

  // Runs git in the repository with a clean identity and fixed dates;
  // returns its standard output.
  std::string git(const std::vector<std::string>& arguments, std::int64_t time = kBaseTime,
                  bool mayFail = false) const {
    ChildOptions options;
    options.argv = {"/usr/bin/git", "-C", root_.string(), "-c", "user.name=Test", "-c", "user.email=test@example.com"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    const std::string date = "@" + std::to_string(time) + " +0000";
    options.environment = environmentWith({{"GIT_AUTHOR_DATE", date},
                                           {"GIT_COMMITTER_DATE", date},
                                           {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                           {"GIT_CONFIG_NOSYSTEM", "1"}});
    options.errors = OutputTarget::SameAsOutput;
    options.outputLimit = 64 << 20;
    auto result = runChild(options);
    if (!result || !result->exitedWith(0)) {
      if (mayFail) return {};
      ADD_FAILURE() << "git " << (arguments.empty() ? "" : arguments[0]) << " failed: "
                    << (result ? result->output : std::string(childErrorName(result.error())));
      return {};
    }
    return result->output;
  }

 private:
  std::filesystem::path scratch_;
  std::filesystem::path root_;
};

}  // namespace orvex::churn::testing
