// A real git repository made for a test in a fresh temporary directory:
// worktrees, branches, commits with fixed dates, dirty files, locks and
// missing worktree folders, made with the system's git exactly as a user
// would. The directory also holds a home whose git configuration names a
// committer, and the process's HOME points there so that merges run by the
// plug-in can commit. Everything is removed when the fixture goes.
// Test-only; a git command that fails is a gtest failure.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/posix/child_process.h"

namespace orvex::branchyard::testing {

class TestRepository {
 public:
  TestRepository() {
    std::string pattern = (std::filesystem::temp_directory_path() / "branchyard-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // git prints worktree paths with symbolic links resolved.
    base_ = std::filesystem::canonical(pattern);
    std::filesystem::create_directories(base_ / "home");
    std::ofstream(base_ / "home/.gitconfig") << "[user]\n\tname = Test\n\temail = test@example.com\n";
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    root_ = (base_ / "app").string();
    std::filesystem::create_directories(root_);
    git({"init", "-q", "-b", "main"});
    commit("init");
  }
  ~TestRepository() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  TestRepository(const TestRepository&) = delete;
  TestRepository& operator=(const TestRepository&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& name) const { return (base_ / name).string(); }

  // git in `directory` (the main worktree by default); returns its output.
  std::string git(const std::vector<std::string>& arguments, const std::string& directory = "") const {
    ChildOptions options;
    options.argv = {"/usr/bin/git", "-C", directory.empty() ? root_ : directory};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = environmentWith({{"HOME", (base_ / "home").string()},
                                           {"GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z"},
                                           {"GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z"}});
    options.errors = OutputTarget::SameAsOutput;
    options.timeLimitMs = 60'000;
    const auto result = runChild(options);
    if (!result || !result->exitedWith(0)) {
      ADD_FAILURE() << "git failed: " << arguments.front() << "\n" << (result ? result->output : "");
      return {};
    }
    return result->output;
  }

  void commit(const std::string& message, const std::string& directory = "") const {
    git({"commit", "-q", "--allow-empty", "-m", message}, directory);
  }
  // A file with `text`, added and committed in `directory`.
  void commitFile(const std::string& file, const std::string& text, const std::string& directory = "") const {
    write(directory.empty() ? root_ : directory, file, text);
    git({"add", file}, directory);
    git({"commit", "-q", "-m", "change " + file}, directory);
  }
  static void write(const std::string& directory, const std::string& file, const std::string& text) {
    std::ofstream(std::filesystem::path(directory) / file, std::ios::trunc) << text;
  }
  // A worktree beside the main one on a new branch; returns its path.
  std::string addWorktree(const std::string& branch, const std::string& folder) const {
    const std::string at = path(folder);
    git({"worktree", "add", "-q", "-b", branch, at});
    return at;
  }
  std::string addDetached(const std::string& folder) const {
    const std::string at = path(folder);
    git({"worktree", "add", "-q", "--detach", at});
    return at;
  }

 private:
  std::filesystem::path base_;
  std::string root_;
};

}  // namespace orvex::branchyard::testing
