// Fixture for end-to-end tests of orvex-agent-hook: the built program run as
// an agent runs it (arguments, the event on standard input), with a private
// root folder per test that holds ORVEX_HOME (the history store), HOME,
// TMPDIR and the git repositories the test makes with the real git.
//
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/support/process.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {

inline const std::string kHookPath = orvex::e2e::builtPath("agent-hook/orvex-agent-hook");

class HookFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const { return root_ + "/" + std::string(relative); }
  // The history store under ORVEX_HOME, and one session's file in it.
  std::string store() const;
  std::string storeFile(std::string_view agent, std::string_view session, std::string_view suffix) const;

  std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;
  // The hook with `args`, `input` on standard input; every run must exit 0
  // and write nothing to standard error.
  ProcessResult hook(std::vector<std::string> args, std::string input,
                     const std::map<std::string, std::string>& extra = {});

  // The real git, in `repo`; the command must succeed. Returns its output.
  std::string git(const std::string& repo, std::vector<std::string> args,
                  const std::map<std::string, std::string>& extra = {});
  // A new repository under the root, with `files` committed unless
  // `commit` is false.
  std::string makeRepo(std::string_view name, const std::map<std::string, std::string>& files, bool commit = true);
  // The working tree's content as a tree id, taken as the hook must take
  // it: a separate index, every file that is not ignored.
  std::string oracleTree(const std::string& repo);
  // What the session's diff file must hold for two trees.
  std::string oracleDiff(const std::string& repo, const std::string& fromTree, const std::string& toTree);

  // A fixture file with @REPO@ and @ROOT@ replaced.
  std::string fixture(std::string_view name, const std::string& repo = "") const;
  // A summary file with its capture time (checked for its form) replaced
  // by "<captured>".
  std::string normalisedSummary(const std::string& file) const;

  // Every file below the root except those inside `.git` folders.
  std::vector<std::string> filesBelowRoot() const;

 private:
  std::string root_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);
bool exists(const std::string& path);
unsigned modeOf(const std::string& path);
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace orvex::e2e
