/*
 * Tests the cache against real files in a fresh temporary directory per test. They cover capacity
 * bounds, eviction order, contains leaving recency alone, and a change being seen by
 * changeSinceCached but not by a cached identity() lookup. They also check that links and dot
 * segments map to one entry, that a failed stat changes nothing, and the JSON form.
 */
#include "plugins/kit/file_identity.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

namespace orvex::plugins {
namespace {

namespace fs = std::filesystem;

class FileIdentityCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and different tests from sharing a
    // directory; any leftover from an earlier run is removed first.
    dir_ = fs::temp_directory_path() / ("file-identity-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Each file holds one byte, so sizes never differ between them.
    for (const char* name : {"a", "b", "c"}) write(name, "x");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  fs::path p(const std::string& name) const { return dir_ / name; }
  fs::path dir_;
};

TEST_F(FileIdentityCacheTest, CapacityBounds) {
  for (std::int64_t bad : {0, 4097}) {
    EXPECT_EQ(FileIdentityCache::create(bad).error(),
              OrvexEvidenceError::invalidCapacity("FileIdentityCache.capacity", bad, 1, 4096));
  }
  EXPECT_TRUE(FileIdentityCache::create(1).has_value());
  EXPECT_TRUE(FileIdentityCache::create(4096).has_value());
}

// identity(a) is a hit that makes a most recent, so storing c evicts b. In the second cache,
// contains(a) does not refresh a, so c evicts a instead.
TEST_F(FileIdentityCacheTest, LeastRecentlyUsedIsEvictedAndContainsDoesNotRefresh) {
  auto cache = std::move(*FileIdentityCache::create(2));
  ASSERT_TRUE(cache->refreshIdentity(p("a")));
  ASSERT_TRUE(cache->refreshIdentity(p("b")));
  ASSERT_TRUE(cache->identity(p("a")));
  ASSERT_TRUE(cache->refreshIdentity(p("c")));
  EXPECT_TRUE(cache->contains(p("a")));
  EXPECT_FALSE(cache->contains(p("b")));

  auto other = std::move(*FileIdentityCache::create(2));
  other->refreshIdentity(p("a"));
  other->refreshIdentity(p("b"));
  EXPECT_TRUE(other->contains(p("a")));
  other->refreshIdentity(p("c"));
  EXPECT_FALSE(other->contains(p("a")));
  EXPECT_EQ(other->count(), 2);
}

TEST_F(FileIdentityCacheTest, ChangesAreSeenOnlyByAFreshRead) {
  auto cache = std::move(*FileIdentityCache::create(8));
  auto first = cache->changeSinceCached(p("a"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->previous.has_value());
  EXPECT_TRUE(first->changed());
  EXPECT_FALSE(cache->changeSinceCached(p("a"))->changed());

  // Same size, a modification time a fraction of a second later.
  const FileIdentity before = *cache->identity(p("a"));
  // UTIME_OMIT leaves the access time. The modification time keeps its second but moves to .5
  // seconds, or to .25 if it was already exactly .5, so it truly changes while the size stays the
  // same.
  struct timespec times[2] = {{0, UTIME_OMIT}, {before.modifiedAtNs / 1'000'000'000, 500'000'000}};
  if (before.modifiedAtNs % 1'000'000'000 == 500'000'000) times[1].tv_nsec = 250'000'000;
  ASSERT_EQ(utimensat(AT_FDCWD, p("a").c_str(), times, 0), 0);
  EXPECT_EQ(*cache->identity(p("a")), before);  // cached, not re-read
  auto change = cache->changeSinceCached(p("a"));
  EXPECT_TRUE(change->changed());
  EXPECT_EQ(change->previous, before);
  EXPECT_EQ(change->current.byteCount, before.byteCount);
}

// The link resolves to a through realpath. "./x/../a" reaches a only because lexical normalization
// removes x, which does not exist, before realpath runs.
TEST_F(FileIdentityCacheTest, LinksAndDotSegmentsShareOneEntry) {
  fs::create_symlink(p("a"), p("link"));
  auto cache = std::move(*FileIdentityCache::create(8));
  cache->refreshIdentity(p("link"));
  cache->refreshIdentity(dir_ / "." / "x" / ".." / "a");
  EXPECT_EQ(cache->count(), 1);
  EXPECT_TRUE(cache->contains(p("a")));
}

// Failed reads of "gone" leave both the count and the order alone. Storing c therefore still
// evicts a, the oldest.
TEST_F(FileIdentityCacheTest, MissingFileFailsAndChangesNothing) {
  auto cache = std::move(*FileIdentityCache::create(2));
  cache->refreshIdentity(p("a"));
  cache->refreshIdentity(p("b"));
  auto missing = cache->changeSinceCached(p("gone"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(std::get<FileSystemError>(missing.error()).error, ENOENT);
  EXPECT_FALSE(cache->refreshIdentity(p("gone")).has_value());
  EXPECT_EQ(cache->count(), 2);
  cache->refreshIdentity(p("c"));  // the order was kept: a is evicted
  EXPECT_FALSE(cache->contains(p("a")));
  cache->invalidate(p("not-cached"));
  EXPECT_EQ(cache->count(), 2);
  cache->invalidate(p("b"));
  EXPECT_EQ(cache->count(), 1);
  cache->removeAll();
  EXPECT_EQ(cache->count(), 0);
}

// On Linux both ids are present, so all five keys appear. Only the path and file id are compared
// because modifiedAt passes through a double. Absent ids decode as empty, and the unknown key is
// ignored.
TEST_F(FileIdentityCacheTest, JsonForm) {
  auto identity = *readFileIdentity(p("a"));
  auto json = toJson(identity);
  for (const char* key : {"canonicalPath", "deviceID", "fileID", "byteCount", "modifiedAt"}) {
    EXPECT_NE(json.find(key), nullptr) << key;
  }
  auto back = fileIdentityFromJson(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->canonicalPath, identity.canonicalPath);
  EXPECT_EQ(back->fileID, identity.fileID);
  auto withoutNumbers = *json::parse(R"({"canonicalPath":"/x","byteCount":3,"modifiedAt":0.5,"other":1})");
  auto partial = fileIdentityFromJson(withoutNumbers);
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(partial->deviceID.has_value());
}

}  // namespace
}  // namespace orvex::plugins
