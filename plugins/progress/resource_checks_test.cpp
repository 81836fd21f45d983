/*
 * Tests the resource checks against a scratch tree of directories, regular files, links, FIFOs and
 * missing paths, plus one procfs file. It also tests the session binding's trimming and its length
 * bound, both at the limit and past it.
 */
#include "plugins/progress/resource_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "plugins/progress/testing/scratch_tree.h"

namespace orvex::progress {
namespace {

using testing::ScratchTree;

TEST(ResourceChecks, RealResourceNeverCountsALink) {
  ScratchTree tree;
  const auto dir = tree.folder("dir");
  const auto file = tree.write("file", "x");
  const auto dirLink = tree.link("dir-link", dir);
  const auto fileLink = tree.link("file-link", file);
  const auto fifo = tree.fifo("fifo");
  EXPECT_TRUE(isRealResource(dir, ResourceKind::Directory));
  // lstat sees the link itself, not the directory it points to.
  EXPECT_FALSE(isRealResource(dirLink, ResourceKind::Directory));
  EXPECT_FALSE(isRealResource(file, ResourceKind::Directory));
  EXPECT_FALSE(isRealResource(tree.path("missing"), ResourceKind::Directory));
  EXPECT_TRUE(isRealResource(file, ResourceKind::RegularFile));
  EXPECT_FALSE(isRealResource(fileLink, ResourceKind::RegularFile));
  EXPECT_FALSE(isRealResource(fifo, ResourceKind::RegularFile));
  EXPECT_FALSE(isRealResource(dir, ResourceKind::RegularFile));
}

TEST(ResourceChecks, BoundedTextReadsOnlySmallRealUtf8Files) {
  ScratchTree tree;
  // Two bytes short, plus the two-byte é, lands exactly on the limit.
  const std::string atLimit(kBoundedTextLimit - 2, 'a');
  EXPECT_EQ(readBoundedText(tree.write("limit", atLimit + "\u00e9")), atLimit + "\u00e9");
  // One byte over the limit is refused outright, not read in part.
  EXPECT_FALSE(readBoundedText(tree.write("over", std::string(kBoundedTextLimit + 1, 'a'))));
  // The link's target is a small valid file; only the link is refused.
  EXPECT_FALSE(readBoundedText(tree.link("link", tree.write("small", "hi"))));
  EXPECT_FALSE(readBoundedText(tree.folder("dir")));
  EXPECT_FALSE(readBoundedText(tree.write("ff", "\xff")));
  EXPECT_FALSE(readBoundedText(tree.write("cut", "ok \xe2\x82")));  // a character cut short
  EXPECT_FALSE(readBoundedText(tree.path("missing")));
  EXPECT_EQ(readBoundedText(tree.write("empty", "")), "");
  // A file whose size says 0 is still read whole.
  const std::optional<std::string> proc = readBoundedText("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_TRUE(proc->starts_with("Name:")) << *proc;
  EXPECT_GT(proc->size(), 100u);
  // A FIFO with no writer must be refused, not waited on.
  EXPECT_FALSE(readBoundedText(tree.fifo("fifo")));
}

TEST(ResourceChecks, SessionBindingIsTheWholeTrimmedText) {
  struct Case {
    const char* content;
    std::optional<std::string> binding;
  };
  const Case cases[] = {
      {"s-1\n", "s-1"},
      {"\t s-1 \r\n\u2028", "s-1"},
      {"a b\nc\n", "a b\nc"},  // inner blanks and line breaks stay
      {"  \n\n ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    ScratchTree tree;
    tree.write("scope/session", c.content);
    EXPECT_EQ(readSessionBinding(tree.path("scope")), c.binding) << c.content;
  }
  ScratchTree tree;
  // The surrounding blanks do not count, so exactly kSessionBindingLimit bytes after trimming are
  // kept.
  tree.write("exact/session", " " + std::string(kSessionBindingLimit, 's') + "\n");
  EXPECT_EQ(readSessionBinding(tree.path("exact")), std::string(kSessionBindingLimit, 's'));
  // One byte past the limit, with nothing to trim, gives no binding.
  tree.write("long/session", std::string(kSessionBindingLimit + 1, 's'));
  EXPECT_FALSE(readSessionBinding(tree.path("long")));
  // A directory named "session" is not a regular file.
  tree.folder("dir/session");
  EXPECT_FALSE(readSessionBinding(tree.path("dir")));
  // The target file holds a valid binding, but it is reached through a link.
  tree.link("linked/session", tree.write("elsewhere", "s-1"));
  EXPECT_FALSE(readSessionBinding(tree.path("linked")));
  tree.fifo("fifo/session");
  EXPECT_FALSE(readSessionBinding(tree.path("fifo")));
  EXPECT_FALSE(readSessionBinding(tree.path("missing")));
}

}  // namespace
}  // namespace orvex::progress
