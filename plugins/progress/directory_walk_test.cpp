#include "plugins/progress/directory_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/progress/testing/folder_chain.h"
#include "plugins/progress/testing/scratch_tree.h"

namespace orvex::progress {
namespace {

namespace fs = std::filesystem;
using testing::ScratchTree;

std::vector<std::string> walked(const fs::path& directory, WalkResult* result = nullptr) {
  std::vector<std::string> paths;
  const WalkResult r = walkDirectory(directory, [&](const WalkEntry& entry) {
    paths.emplace_back(entry.path);
    return true;
  });
  if (result != nullptr) *result = r;
  return paths;
}

// The order the standard library's recursive iterator gives, with the same
// rules: hidden names neither visited nor entered, links not followed.
std::vector<std::string> standardWalk(const fs::path& directory) {
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(directory); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with('.')) {
      it.disable_recursion_pending();
      continue;
    }
    paths.push_back(it->path().string());
  }
  return paths;
}

// Folders wide enough that a listing takes several reads, nested so that
// the walk climbs back into a folder in the middle of its listing many
// times; hidden entries and links to folders among them.
TEST(DirectoryWalk, VisitsWhatTheStandardIteratorVisitsInItsOrder) {
  ScratchTree tree;
  for (int a = 0; a < 6; ++a) {
    const std::string folder = "w/folder-with-a-long-name-" + std::to_string(a);
    for (int f = 0; f < 300; ++f) tree.write(folder + "/file-" + std::to_string(f) + ".md", "");
    for (int b = 0; b < 4; ++b) tree.write(folder + "/sub" + std::to_string(b) + "/leaf-" + std::to_string(b) + ".md", "");
    tree.write(folder + "/.hidden/GATES.md", "");
    tree.link(folder + "/linked", tree.path("w"));
  }
  tree.write("w/.cache/x.md", "");
  WalkResult result;
  const std::vector<std::string> ours = walked(tree.path("w"), &result);
  EXPECT_TRUE(result.opened);
  EXPECT_FALSE(result.cutShortAt);
  EXPECT_EQ(ours.size(), 6u * (300 + 4 * 2 + 1) + 6);
  EXPECT_EQ(ours, standardWalk(tree.path("w")));
}

// Only one folder is open at a time, so depth is not bounded by the
// descriptors a process may hold; the entry types come with each entry.
TEST(DirectoryWalk, GoesAsDeepAsTheTreeAndTellsEntryTypes) {
  ScratchTree tree;
  ASSERT_TRUE(testing::makeFolderChain(tree.folder("deep"), 4'000, "GATES.md"));
  tree.link("deep/link", tree.path("deep/d"));
  tree.fifo("deep/fifo");

  std::size_t folders = 0;
  std::vector<std::string> others;
  std::string file;
  const WalkResult result = walkDirectory(tree.path("deep"), [&](const WalkEntry& entry) {
    if (entry.type == WalkEntryType::Directory) ++folders;
    if (entry.type == WalkEntryType::Other) others.emplace_back(entry.name);
    if (entry.type == WalkEntryType::RegularFile) file = entry.path;
    return true;
  });
  testing::removeFolderChain(tree.path("deep"), "GATES.md");
  EXPECT_TRUE(result.opened);
  EXPECT_FALSE(result.cutShortAt);
  EXPECT_EQ(folders, 4'000u);
  EXPECT_THAT(others, ::testing::UnorderedElementsAre("link", "fifo"));
  std::string bottom = tree.path("deep").string();
  for (int depth = 0; depth < 4'000; ++depth) bottom += "/d";
  EXPECT_EQ(file, bottom + "/GATES.md");
}

TEST(DirectoryWalk, StopsWhenAskedAndTellsAFolderItCannotList) {
  ScratchTree tree;
  for (int f = 0; f < 10; ++f) tree.write("w/" + std::to_string(f), "");
  std::size_t seen = 0;
  const WalkResult stopped = walkDirectory(tree.path("w"), [&](const WalkEntry&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3u);
  EXPECT_TRUE(stopped.opened);
  EXPECT_FALSE(stopped.cutShortAt);

  WalkResult missing;
  EXPECT_THAT(walked(tree.path("missing"), &missing), ::testing::IsEmpty());
  EXPECT_FALSE(missing.opened);
}

}  // namespace
}  // namespace orvex::progress
