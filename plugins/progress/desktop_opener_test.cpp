/*
 * Checks folderToOpen against real folders, a symlink, and present and missing files. It also runs
 * startOpener and systemOpenDirectory with a shell script named xdg-open, which writes its
 * arguments to a file that the test then polls.
 */
#include "plugins/progress/desktop_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "plugins/progress/testing/scratch_tree.h"

namespace orvex::progress {
namespace {

using testing::ScratchTree;

// A stand-in for the desktop's opener that writes down its arguments.
class RecordingOpener {
 public:
  explicit RecordingOpener(const ScratchTree& tree) : record_(tree.path("opened.txt")) {
    // The script writes to a .tmp file and then moves it over the record, so once exists() turns
    // true the file is already complete.
    program_ = tree.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_.string() + ".tmp'\n/bin/mv '" +
                                              record_.string() + ".tmp' '" + record_.string() + "'\n");
    ::chmod(program_.c_str(), 0755);
  }
  const std::filesystem::path& program() const { return program_; }
  // What the opener was given, once it has run (waits for it, up to a bound
  // generous enough for a loaded machine).
  std::string arguments() const {
    // 2000 polls of 10 ms bound the wait at about 20 seconds.
    for (int i = 0; i < 2000 && !std::filesystem::exists(record_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(record_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path record_;
  std::filesystem::path program_;
};

TEST(DesktopOpener, FoldersOpenThemselvesAndFilesTheirParent) {
  ScratchTree tree;
  tree.write("w/.stelko/p/GATES.md", "# Gates\n");
  std::filesystem::create_directory_symlink(tree.path("w"), tree.path("link"));
  EXPECT_EQ(folderToOpen(tree.path("w")), tree.path("w"));
  // A symlink to a directory counts as a directory and is returned as given, not resolved to its
  // target.
  EXPECT_EQ(folderToOpen(tree.path("link")), tree.path("link"));
  EXPECT_EQ(folderToOpen(tree.path("w/.stelko/p/GATES.md")), tree.path("w/.stelko/p"));
  // A missing path is not a directory, so its parent is taken even though nothing exists at the
  // path.
  EXPECT_EQ(folderToOpen(tree.path("w/missing.md")), tree.path("w"));
}

TEST(DesktopOpener, StartsTheOpenerWithTheFolderOnly) {
  ScratchTree tree;
  const RecordingOpener opener(tree);
  // The file name holds shell syntax. The recorded output must be exactly the parent folder on one
  // line, so the name is passed only as part of that folder and no more arguments arrive.
  const std::filesystem::path ledger = tree.write("w/.stelko/p/GATES-$(touch x).md", "# Gates\n");
  ASSERT_TRUE(startOpener(opener.program(), OpenRequest{ledger.string(), false}).has_value());
  EXPECT_EQ(opener.arguments(), ledger.parent_path().string() + "\n");
}

TEST(DesktopOpener, LooksTheOpenerUpOnPath) {
  ScratchTree tree;
  const RecordingOpener opener(tree);
  const char* saved = std::getenv("PATH");
  const std::string savedPath = saved != nullptr ? saved : "";
  std::filesystem::create_directory(tree.path("empty"));
  ::setenv("PATH", tree.path("empty").c_str(), 1);
  // With PATH holding only an empty folder, lookup fails before anything starts.
  const auto missing = systemOpenDirectory(OpenRequest{tree.root().string(), true});
  ::setenv("PATH", (tree.path("empty").string() + ":" + tree.path("bin").string()).c_str(), 1);
  // The empty folder comes first on PATH, so the lookup must go on to the later bin entry to find
  // the script.
  const auto found = systemOpenDirectory(OpenRequest{tree.root().string(), true});
  ::setenv("PATH", savedPath.c_str(), 1);
  // PATH is restored before any assertion because a failing ASSERT returns from the test early.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "The folder could not be opened: xdg-open was not found.");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(opener.arguments(), tree.root().string() + "\n");
}

}  // namespace
}  // namespace orvex::progress
