/*
 * Table-driven tests for the path and page helpers: normalisation, protected names, content types,
 * size text, containment and joining, and then resolution against real temporary trees.
 * ResolveTest builds a root tree and a separate outside tree with links between them. Each resolve
 * case therefore exercises realpath, the root check and the external-mount rule together.
 */
#include "zuza/browser/request_path.h"

#include <gtest/gtest.h>

#include <string>

#include "zuza/browser/content_type.h"
#include "zuza/browser/protected_path.h"
#include "zuza/browser/size_format.h"
#include "zuza/browser/testing/browser_fixture.h"

namespace orvex::zuza::browser {
namespace {

TEST(RequestPathTest, NormaliseTable) {
  // Escapes are decoded before splitting, so an encoded "/" separates segments and an encoded ".."
  // is still refused, while "%252e" decodes only once. The 4097-byte decoded path fails although
  // its relative form is only 4096 bytes, so that rejection comes from the limit passed to
  // percentDecode. A "!" marks an expected Forbidden.
  const std::pair<std::string, std::string> cases[] = {
      {"/", ""},
      {"//a///b/", "a/b"},
      {"/./a/./b/.", "a/b"},
      {"/a+b%20c", "a+b c"},
      {"/%2Fa%2f", "a"},
      {"/..", "!"},
      {"/a/../b", "!"},
      {"/%2e%2e/x", "!"},
      {"/%2E%2e", "!"},
      {"/a%2F..%2Fb", "!"},
      {"/a%00b", "!"},
      {"/%zz", "!"},
      {"/%", "!"},
      {"/%4", "!"},
      {"/...", "..."},
      {"/%252e%252e", "%2e%2e"},
      {"/" + std::string(4096, 'a'), "!"},
      {"/" + std::string(4095, 'a'), std::string(4095, 'a')},
  };
  for (const auto& [encoded, expected] : cases) {
    SCOPED_TRACE(encoded.substr(0, 40));
    auto got = normaliseRequestPath(encoded);
    if (expected == "!") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), PathError::Forbidden);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, expected);
    }
  }
}

TEST(RequestPathTest, ProtectedPathTable) {
  // Dot folders such as ".ssh" match as any segment, while dot files such as ".netrc" match only
  // as the last one, and both only in exact case. ".env" also matches with a dotted suffix. Key
  // extensions match in any case, but only at the end of the name.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {".ssh", true},
      {".ssh/config", true},
      {"a/.aws/credentials", true},
      {".kube/x", true},
      {"x/.gnupg", true},
      {".docker/config.json", true},
      {".SSH/config", false},
      {".sshx/config", false},
      {".netrc", true},
      {"a/.npmrc", true},
      {".pypirc", true},
      {".env", true},
      {"x/.env.local", true},
      {".env.", true},
      {".ENV.local", false},
      {".envrc", false},
      {".netrc/child", false},
      {"certs/site.PEM", true},
      {"id_rsa.key", true},
      {"a.p12", true},
      {"a.Pfx", true},
      {"notes.key.txt", false},
      {"key", false},
      {"pem", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(isProtectedPath(path), expected) << path;
  }
}

TEST(RequestPathTest, ContentTypeTable) {
  // The type follows the last extension of the final segment, compared in any case. A dot in a
  // folder name, a trailing dot, or an unknown or compound extension falls back to
  // application/octet-stream.
  const std::pair<std::string, std::string> cases[] = {
      {"/r/index.html", "text/html; charset=utf-8"},
      {"/r/a.HTM", "text/html; charset=utf-8"},
      {"/r/a.css", "text/css; charset=utf-8"},
      {"/r/a.mjs", "text/javascript; charset=utf-8"},
      {"/r/a.map", "application/json; charset=utf-8"},
      {"/r/FILE.JPG", "image/jpeg"},
      {"/r/a.woff2", "font/woff2"},
      {"/r/a.woff", "font/woff"},
      {"/r/a.md", "text/plain; charset=utf-8"},
      {"/r/a.pdf", "application/pdf"},
      {"/r/archive.tar.gz", "application/octet-stream"},
      {"/r/Makefile", "application/octet-stream"},
      {"/r/name.", "application/octet-stream"},
      {"/r.d/Makefile", "application/octet-stream"},
      {"/r/a.jsonx", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(contentTypeFor(path), type) << path;
  }
}

TEST(RequestPathTest, SizeFormatTable) {
  // Below 1024 the byte count is printed as is. Above that, the largest binary unit up to GiB is
  // used with the exact fraction, e.g. 1025 / 1024 = 1.0009765625 KiB. A whole value keeps ".0",
  // and 1 TiB stays 1024.0 GiB.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1025, "1.0009765625 KiB"},
      {1536, "1.5 KiB"},
      {2048, "2.0 KiB"},
      {1048575, "1023.9990234375 KiB"},
      {1048576, "1.0 MiB"},
      {1572864, "1.5 MiB"},
      {1073741824, "1.0 GiB"},
      {1099511627776ull, "1024.0 GiB"},
      {1073741825, "1.0000000009313226 GiB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(formatSize(bytes), text) << bytes;
  }
}

TEST(RequestPathTest, WithinRootAndJoin) {
  EXPECT_TRUE(isWithinRoot("/srv/r", "/srv/r"));
  EXPECT_TRUE(isWithinRoot("/srv/r/a", "/srv/r"));
  EXPECT_FALSE(isWithinRoot("/srv/rx", "/srv/r"));
  EXPECT_FALSE(isWithinRoot("/srv", "/srv/r"));
  EXPECT_TRUE(isWithinRoot("/etc", "/"));
  EXPECT_EQ(joinPath("/srv", "a"), "/srv/a");
  EXPECT_EQ(joinPath("/", "a"), "/a");
  // 4000 + 1 separator + 96 = 4097 bytes, which passes kMaxPathBytes; with 95 the result is
  // exactly 4096 and allowed.
  EXPECT_FALSE(joinPath(std::string(4000, 'a'), std::string(96, 'b')));
  EXPECT_TRUE(joinPath(std::string(4000, 'a'), std::string(95, 'b')));
}

class ResolveTest : public ::testing::Test {
 protected:
  // The outside tree holds the link targets; root is canonicalised because resolveRequestPath
  // compares canonical paths against it.
  void SetUp() override {
    tree.file("docs/a.txt", "hello");
    tree.file(".ssh/config", "secret");
    tree.dir("inner");
    outside.file("file.txt", "outside");
    outside.dir("sub");
    outside.file(".ssh/keys/id", "k");
    tree.symlink("mount", outside.path());
    // Same target as "mount", but one level down, so the mount rule, which looks only at the first
    // segment, does not apply.
    tree.symlink("inner/deep", outside.path());
    // A top-level link to an outside file rather than a directory, so it is no mount.
    tree.symlink("topfile", outside.path() + "/file.txt");
    // A relative link resolved inside the tree; it reaches a protected file under an unprotected
    // name.
    tree.symlink("notes.txt", ".ssh/config");
    tree.symlink("keys", outside.path() + "/.ssh/keys");
    // A link back to its own folder; realpath collapses repeated "loop" segments to docs.
    tree.symlink("docs/loop", "../docs");
    root = *canonicalPath(tree.path());
  }
  testing::TempTree tree;
  testing::TempTree outside;
  std::string root;
};

TEST_F(ResolveTest, ContainmentTable) {
  struct Case {
    std::string path;
    std::string outcome;  // "dir", "file", "403", "404"
    std::string relative;
  };
  // The relative field is checked only for the "dir" and "file" outcomes.
  const Case cases[] = {
      {"/", "dir", ""},
      {"/docs/a.txt", "file", "docs/a.txt"},
      {"/docs/loop/loop/a.txt", "file", "docs/loop/loop/a.txt"},
      {"/missing", "404", ""},
      {"/docs/../docs", "403", ""},
      {"/mount", "dir", "mount"},
      {"/mount/file.txt", "file", "mount/file.txt"},
      {"/mount/sub", "dir", "mount/sub"},
      {"/inner/deep", "403", ""},
      {"/inner/deep/file.txt", "403", ""},
      {"/topfile", "403", ""},
      {"/notes.txt", "file", "notes.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolveRequestPath(root, c.path);
    if (c.outcome == "403" || c.outcome == "404") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.outcome == "403" ? PathError::Forbidden : PathError::NotFound);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->relative, c.relative);
    EXPECT_EQ(r->kind, c.outcome == "dir" ? FileKind::Directory : FileKind::Regular);
  }
}

TEST_F(ResolveTest, ProtectedTargetFollowsTheRealPath) {
  auto notes = resolveRequestPath(root, "/notes.txt");
  ASSERT_TRUE(notes);
  // The requested name is harmless; only the real path shows the .ssh target, which is why
  // isProtectedTarget takes both paths.
  EXPECT_FALSE(isProtectedPath(notes->relative));
  EXPECT_TRUE(isProtectedTarget(root, notes->relative, notes->real));

  auto plain = resolveRequestPath(root, "/docs/a.txt");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(isProtectedTarget(root, plain->relative, plain->real));

  // Outside the root (an external mount) the whole real path is checked.
  auto mounted = resolveRequestPath(root, "/keys/id");
  ASSERT_TRUE(mounted);
  EXPECT_FALSE(isProtectedPath(mounted->relative));
  EXPECT_TRUE(isProtectedTarget(root, mounted->relative, mounted->real));
}

}  // namespace
}  // namespace orvex::zuza::browser
