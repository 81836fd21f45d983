/*
 * Tests the session directory helpers: environment resolution through injected lookups, path
 * joining, id validation, and directory preparation against links, plain files and foreign owners.
 * It also covers the path length bounds, the exclusive lock file and the socket liveness probe.
 * Tests that build paths inside TempDir get directories of their own, while the session path test
 * uses the process-wide cached directory.
 */
#include "zuza/core/session_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "zuza/core/testing/temp_dir.h"

namespace orvex::zuza {
namespace {

using testing::TempDir;

// Builds an EnvLookup over a fixed map: a key mapped to "" models a variable that is set but
// empty, and an absent key models one that is unset.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SessionDirTest, Resolution) {
  struct Case {
    std::map<std::string, std::string> env;
    Result<std::string> expected;
  };
  // The cases cover precedence (ORVEX_ZUZA_DIR, then XDG_RUNTIME_DIR, then TMPDIR, then /tmp), an
  // empty value failing at each level, and trailing slashes that must not double.
  const Case cases[] = {
      {{{"ORVEX_ZUZA_DIR", "rel/dir"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, std::string("rel/dir")},
      {{{"ORVEX_ZUZA_DIR", ""}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, fail(Error::InvalidBaseDirectory)},
      {{{"XDG_RUNTIME_DIR", "/run/user/1000/"}}, std::string("/run/user/1000/orvex-zuza")},
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/var/tmp"}}, std::string("/run/user/1000/orvex-zuza")},
      {{{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "/var/tmp"}}, fail(Error::InvalidBaseDirectory)},
      {{}, std::string("/tmp/orvex-zuza-1000")},
      {{{"TMPDIR", "/var/tmp/"}}, std::string("/var/tmp/orvex-zuza-1000")},
      {{{"TMPDIR", "/var/tmp"}}, std::string("/var/tmp/orvex-zuza-1000")},
      {{{"TMPDIR", ""}}, fail(Error::InvalidBaseDirectory)},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveSessionDir(envOf(c.env), 1000), c.expected);
}

TEST(SessionDirTest, JoinPath) {
  // Every mix of trailing and leading slashes yields exactly one slash. An empty directory returns
  // the name alone, and "/" with "x.sock" gives "/x.sock".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"},
      {"/a/", "/b", "/a/b"}, {"", "b", "b"},     {"/", "x.sock", "/x.sock"},
  };
  for (const auto& [dir, name, expected] : cases) EXPECT_EQ(joinPath(dir, name), expected);
}

TEST(SessionDirTest, SessionIds) {
  EXPECT_TRUE(isValidSessionId("0123456789abcdef0123456789abcdef"));
  // Upper-case hex, 31 and 33 characters, a non-hex letter and the empty string are each rejected.
  EXPECT_FALSE(isValidSessionId("0123456789abcdeF0123456789abcdef"));
  EXPECT_FALSE(isValidSessionId("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(isValidSessionId("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(isValidSessionId("0123456789abcdeg0123456789abcdef"));
  EXPECT_FALSE(isValidSessionId(""));
}

TEST(SessionDirTest, PrepareCreatesAndTightens) {
  TempDir tmp;
  std::string fresh = tmp.file("s");
  ASSERT_TRUE(prepareSessionDir(fresh));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Masking with 07777 drops the file type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
  ASSERT_TRUE(prepareSessionDir(fresh));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Only one level is created, so a missing parent surfaces as FileNotFound from mkdir.
  EXPECT_EQ(prepareSessionDir(tmp.file("missing/s")), fail(Error::FileNotFound));
}

TEST(SessionDirTest, PrepareRefusesForeignOrRedirectedPaths) {
  TempDir tmp;
  std::string target = tmp.file("victim");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  std::string link = tmp.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // A link to a real directory is refused. Its target keeps mode 0755 because the type check runs
  // before any chmod.
  EXPECT_EQ(prepareSessionDir(link), fail(Error::AccessDenied));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link's target must not be touched";

  std::string file = tmp.file("file");
  testing::writeFile(file, "x");
  EXPECT_EQ(prepareSessionDir(file), fail(Error::AccessDenied));

  // Handing a directory to another owner needs root, so the ownership case runs only when the test
  // runs as root.
  if (::geteuid() == 0) {
    std::string foreign = tmp.file("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(prepareSessionDir(foreign), fail(Error::PermissionDenied));
  }
}

TEST(SessionDirTest, PathLengthBounds) {
  std::string longPath(kPathBufferSize, 'a');
  longPath[0] = '/';
  // A string of kPathBufferSize bytes hits NameTooLong, and one byte more hits PathTooLong.
  EXPECT_EQ(prepareSessionDir(longPath), fail(Error::NameTooLong));
  EXPECT_EQ(prepareSessionDir(longPath + "a"), fail(Error::PathTooLong));
}

TEST(SessionDirTest, SessionPathsUseTheCachedDirectory) {
  const std::string& dir = testing::processSessionDir();
  EXPECT_EQ(sessionPath("0123456789abcdef0123456789abcdef"), dir + "/0123456789abcdef0123456789abcdef.sock");
  EXPECT_EQ(metaPath("0123456789abcdef0123456789abcdef"), dir + "/0123456789abcdef0123456789abcdef.meta");
  // An upper-case id fails before any path is built.
  EXPECT_EQ(sessionPath("0123456789ABCDEF0123456789abcdef"), fail(Error::InvalidSessionId));
}

TEST(SessionDirTest, LockIsExclusive) {
  TempDir tmp;
  std::string sock = tmp.file("x.sock");
  auto first = acquireSessionLock(sock);
  ASSERT_TRUE(first);
  // The second call opens the lock file again and so holds a separate open file, which flock
  // refuses while the first one holds the lock.
  EXPECT_EQ(acquireSessionLock(sock).error(), Error::WouldBlock);
  struct stat st {};
  ASSERT_EQ(::stat((sock + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  first->reset();
  EXPECT_TRUE(acquireSessionLock(sock));
  // The lock file's parent does not exist, so open fails and its errno maps to FileNotFound.
  EXPECT_EQ(acquireSessionLock(tmp.file("none/x.sock")).error(), Error::FileNotFound);
}

TEST(SessionDirTest, Liveness) {
  TempDir tmp;
  std::string path = tmp.file("l.sock");
  EXPECT_FALSE(isSocketLive(path));

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Binding creates the socket file, but connect is refused until listen is called.
  EXPECT_FALSE(isSocketLive(path)) << "bound but not listening";
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_TRUE(isSocketLive(path));
  listener.reset();
  EXPECT_FALSE(isSocketLive(path)) << "a stale socket file";

  // The path is exactly kSocketPathLimit bytes long, one too many, so the probe returns false
  // without connecting.
  std::string longPath = "/" + std::string(kSocketPathLimit - 1, 'x');
  EXPECT_FALSE(isSocketLive(longPath));
}

}  // namespace
}  // namespace orvex::zuza
