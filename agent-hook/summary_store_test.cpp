/*
 * Tests the session summary store end to end: where the store folder is resolved from the
 * environment, how a stored and an incoming record merge field by field, and what the first and
 * later writes leave on disk. They also cover how stored files with another schema or an
 * undecodable field are treated, and that an oversized merge leaves the earlier file untouched.
 * Each test writes under its own TempDir and reads back raw bytes with readFile. The first test
 * changes the process environment with setenv, so that state is shared with whatever runs after it
 * in the same process.
 */
#include "agent-hook/summary_store.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent-hook/testing/temp_dir.h"

namespace orvex::hook {
namespace {

using testing::readFile;
using testing::TempDir;

// A minimal record. Every caller uses the same agent and default session, so all writes in a test
// land in one file, <store>/<agent>/s-1.json.
SessionSummaryArtifact record(std::string session = "s-1") {
  SessionSummaryArtifact a;
  a.agentId = "claude";
  a.sessionId = std::move(session);
  a.capturedAt = 1741356309;
  return a;
}

// Keeps only the permission bits; the mask 07777 drops the file-type bits, so a regular file
// written 0600 compares equal to 0600u.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// An override that is set but empty counts as unset, which is why the second expectation falls
// back to HOME. A relative HOME is ignored in favour of the password database, so the result still
// starts with '/'.
TEST(SummaryStore, DirectoryFromOrvexHomeOrHome) {
  ::setenv("ORVEX_HOME", "/tmp/x", 1);
  EXPECT_EQ(summariesDirectory(), "/tmp/x/app-support/history/summaries/v1");
  ::setenv("ORVEX_HOME", "", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(summariesDirectory(), "/home/someone/Library/Application Support/com.m7kt.orvex/history/summaries/v1");
  ::setenv("HOME", "relative", 1);  // not absolute: the password entry counts
  ASSERT_TRUE(homeFolder().has_value());
  EXPECT_EQ(homeFolder()->front(), '/');
  ::unsetenv("ORVEX_HOME");
}

// The incoming record carries no result, source check or validation, so the stored values survive,
// while request and capturedAt come from the incoming record. The working directory depends on the
// sources: with an Agent-sourced incoming record over a FinalResponse one the stored "/b" stays,
// and after the swap the incoming "/a" wins.
TEST(SummaryStore, MergeTakesIncomingWhenPresent) {
  SessionSummaryArtifact stored = record();
  stored.result = "stored result";
  stored.source = SummarySource::FinalResponse;
  stored.validation = {"stored check"};
  stored.cwd = "/b";
  stored.request = "stored request";
  SessionSummaryArtifact incoming = record();
  incoming.capturedAt = 1741356400;
  incoming.request = "new request";
  incoming.cwd = "/a";
  incoming.source = SummarySource::Agent;
  SessionSummaryArtifact m = mergeSummaries(stored, incoming);
  EXPECT_EQ(m.result, "stored result");
  EXPECT_EQ(m.source, SummarySource::FinalResponse);
  EXPECT_EQ(m.validation, stored.validation);
  EXPECT_EQ(m.request, "new request");
  EXPECT_EQ(m.capturedAt, 1741356400);
  EXPECT_EQ(m.cwd, "/b");  // an agent-sourced incoming record keeps the stored directory
  std::swap(stored.source, incoming.source);
  EXPECT_EQ(mergeSummaries(stored, incoming).cwd, "/a");
}

// The first write has nothing to merge with, so the file holds exactly encodeSummary(first). Both
// created folders get 0700 and the file gets 0600. The second record sets only request, so the
// merge keeps the stored result and source.
TEST(SummaryStore, WritesNewFileAsPassedAndMergesLater) {
  TempDir dir;
  const std::string store = dir.file("store");
  SessionSummaryArtifact first = record();
  first.result = "done";
  first.source = SummarySource::FinalResponse;
  ASSERT_TRUE(storeSessionSummary(first, store).has_value());
  const std::string path = store + "/claude/s-1.json";
  EXPECT_EQ(readFile(path), *encodeSummary(first));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(store + "/claude"), 0700u);
  EXPECT_EQ(modeOf(store), 0700u);

  SessionSummaryArtifact second = record();
  second.request = "ask";
  ASSERT_TRUE(storeSessionSummary(second, store).has_value());
  std::optional<SessionSummaryArtifact> merged = decodeSummary(readFile(path));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->result, "done");
  EXPECT_EQ(merged->request, "ask");
  EXPECT_EQ(merged->source, SummarySource::FinalResponse);
}

// An incoming schema 2 record is refused before anything is written, while a stored schema 2 file
// is still read.
TEST(SummaryStore, SchemaAndUnreadableStoredFiles) {
  TempDir dir;
  const std::string store = dir.file("store");
  const std::string path = store + "/claude/s-1.json";
  SessionSummaryArtifact newer = record();
  newer.schemaVersion = 2;
  EXPECT_EQ(std::get<SummaryValidationError>(storeSessionSummary(newer, store).error()),
            SummaryValidationError::UnsupportedSchema);

  // A stored schema 2 file is still merged and written back as 1.
  std::filesystem::create_directories(store + "/claude");
  std::string stored = *encodeSummary(record());
  // 18 is the byte length of "\"schemaVersion\": 1", so only the value changes.
  stored.replace(stored.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 2");
  // Replacing zero characters inserts a headline member just before the source key. The merged
  // file must keep that headline even though the incoming record has none.
  stored.replace(stored.find("\"source\""), 0, "\"headline\": \"kept\",\n  ");
  dir.write("store/claude/s-1.json", stored);
  ASSERT_TRUE(storeSessionSummary(record(), store).has_value());
  EXPECT_EQ(decodeSummary(readFile(path))->schemaVersion, 1);
  EXPECT_EQ(decodeSummary(readFile(path))->headline, "kept");

  // A stored date with a fraction is unreadable: the incoming record replaces it.
  std::string fractional = readFile(path);
  // The encoded date ends in "09Z". Adding a fraction makes the stored file undecodable, so the
  // merge step is skipped and the file becomes the plain encoding of the incoming record.
  fractional.replace(fractional.find("09Z"), 3, "09.250Z");
  dir.write("store/claude/s-1.json", fractional);
  ASSERT_TRUE(storeSessionSummary(record(), store).has_value());
  EXPECT_EQ(readFile(path), *encodeSummary(record()));
}

// First stores a record fitted to the limits, then tries one whose two paths are each 1000
// four-byte sequences, 4000 bytes apiece. The store must report Oversized and keep the earlier
// bytes.
TEST(SummaryStore, OversizedMergeLeavesTheStoredFile) {
  TempDir dir;
  const std::string store = dir.file("store");
  SessionSummaryArtifact big = record();
  big.cwd = std::string(1000, 'c');
  big.transcriptPath = std::string(1000, 't');
  big.headline = std::string(240, 'h');
  big.request = std::string(1600, 'q');
  big.result = std::string(3600, 'r');
  big.unresolved = std::string(800, 'u');
  ASSERT_TRUE(storeSessionSummary(*fitSessionSummary(big), store).has_value());
  const std::string before = readFile(store + "/claude/s-1.json");
  // Wide characters: every text at its floor still exceeds 8 KiB.
  const std::string wide = "\xF0\x9F\x98\x80";
  SessionSummaryArtifact huge = record();
  std::string cwd;
  for (int i = 0; i < 1000; ++i) cwd += wide;
  huge.cwd = cwd;
  huge.transcriptPath = cwd;
  EXPECT_EQ(std::get<SummaryValidationError>(storeSessionSummary(huge, store).error()),
            SummaryValidationError::Oversized);
  EXPECT_EQ(readFile(store + "/claude/s-1.json"), before);
}

}  // namespace
}  // namespace orvex::hook
