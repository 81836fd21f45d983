/*
 * Tests the metadata file end to end. It checks the exact bytes the formatter produces, the cap on
 * the recorded directory, a round trip through the parser with awkward bytes, and the parser's
 * tolerance and field-level behaviour. It also writes and replaces the file in the process's
 * session directory and reads a live directory from /proc.
 */
#include "zuza/core/session_meta.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "zuza/core/session_dir.h"
#include "zuza/core/testing/temp_dir.h"

namespace orvex::zuza {
namespace {
namespace session_meta_test {

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kWs = "11111111-2222-3333-4444-555555555555";
const std::string kRep = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// The baseline whose exact output is kBasicFile; tests copy it and change single fields.
SessionMetaFields basicFields() {
  SessionMetaFields f;
  f.keeper_pid = 4242;
  f.shell_pid = 4243;
  f.cols = 80;
  f.rows = 24;
  f.started_at = 86400;
  f.last_attached_at = 0;
  f.cwd = "/home/u";
  return f;
}

// 2f686f6d652f75 is the hex form of cwd "/home/u", two digits per byte.
const std::string kBasicFile =
    "keeper_pid=4242\nshell_pid=4243\ncols=80\nrows=24\nstarted_at=86400\nlast_attached_at=0\n"
    "cwd_hex=2f686f6d652f75\n";

TEST(SessionMetaFormatTest, ExactBytes) {
  EXPECT_EQ(formatSessionMeta(basicFields()), kBasicFile);

  SessionMetaFields noCwd = basicFields();
  noCwd.cwd = "";
  // A negative pid is written as it is, and an empty directory still yields a "cwd_hex=" line that
  // ends the fixed part.
  noCwd.keeper_pid = -1;
  auto text = formatSessionMeta(noCwd);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("keeper_pid=-1\n"), std::string::npos);
  EXPECT_TRUE(text->ends_with("\ncwd_hex=\n"));

  SessionMetaFields portable = basicFields();
  portable.workspace_id = kWs;
  portable.replica_id = kRep;
  // Lease 0 is present because the optional is set. The empty migration and adapter ids are left
  // out.
  portable.lease_generation = 0;
  portable.agent_kind = "codex";
  EXPECT_EQ(formatSessionMeta(portable),
            kBasicFile + "workspace_id=" + kWs + "\nreplica_id=" + kRep + "\nlease_generation=0\nagent_kind=codex\n");
}

TEST(SessionMetaFormatTest, DirectoryIsCappedAt4096Bytes) {
  // The 5000 bytes are cut to kMaxMetaCwd, and the whole file still fits within kMaxMetaFileSize.
  std::string longCwd(5000, 'x');
  SessionMetaFields f = basicFields();
  f.cwd = longCwd;
  auto text = formatSessionMeta(f);
  ASSERT_TRUE(text);
  SessionInfo info = parseSessionMeta(*text, kId);
  EXPECT_EQ(info.cwd, std::string(kMaxMetaCwd, 'x'));
  EXPECT_LE(text->size(), kMaxMetaFileSize);
}

TEST(SessionMetaParseTest, RoundTrip) {
  SessionMetaFields f = basicFields();
  // The directory holds 0xff, a line feed and '=', which would break plain key=value lines but
  // survive the hex encoding. The lease is the largest uint64_t.
  f.cwd = std::string_view("/tmp/\xff\n=x", 9);
  f.workspace_id = kWs;
  f.replica_id = kRep;
  f.lease_generation = 18446744073709551615ull;
  f.migration_id = kWs;
  f.agent_kind = "node.js+v2_beta-1";
  f.adapter_id = "a";
  SessionInfo info = parseSessionMeta(*formatSessionMeta(f), kId);
  EXPECT_TRUE(info.metadata_ok);
  EXPECT_EQ(info.id, kId);
  EXPECT_EQ(info.keeper_pid, 4242);
  EXPECT_EQ(info.shell_pid, 4243);
  EXPECT_EQ(info.cols, 80);
  EXPECT_EQ(info.rows, 24);
  EXPECT_EQ(info.started_at, 86400);
  EXPECT_EQ(info.last_attached_at, 0);
  EXPECT_EQ(info.cwd, std::string(f.cwd));
  EXPECT_EQ(info.portable(), (PortableMetadata{kWs, kRep, 18446744073709551615ull, kWs, "node.js+v2_beta-1", "a"}));
}

TEST(SessionMetaParseTest, Tolerance) {
  struct Case {
    std::string text;
    bool ok;
    const char* what;
  };
  const std::string head = "keeper_pid=1\n";
  // Per these cases, a digit separator between digits is accepted. A carriage return, an empty
  // number or an overflow damages the file. Upper-case hex is fine in cwd_hex but not in uuids.
  // "-0" passes as a lease while "-1" does not, a 129-byte agent kind fails, and a workspace id on
  // its own fails the portable check.
  const Case cases[] = {
      {kBasicFile, true, "the writer's output"},
      {head + "cols=80\r\n", false, "carriage return"},
      {head + "started_at=86_400\n", true, "digit separator"},
      {head + "started_at=_1\n", false, "leading separator"},
      {head + "started_at=1_\n", false, "trailing separator"},
      {head + "started_at=\n", false, "empty number"},
      {head + "started_at=99999999999999999999\n", false, "overflow"},
      {head + "color=1\nno equals sign\n\n", true, "unknown key and lines without ="},
      {"shell_pid=2\n", false, "no keeper_pid"},
      {"", false, "empty file"},
      {head + "cwd_hex=2F61\n", true, "upper-case hex digits in cwd_hex"},
      {head + "cwd_hex=2f6\n", false, "odd cwd_hex"},
      {head + "cwd_hex=zz\n", false, "non-hex cwd_hex"},
      {head + "workspace_id=11111111-2222-3333-4444-55555555555A\n", false, "upper-case uuid"},
      {head + "workspace_id=" + kWs + "\n", false, "workspace without replica and lease"},
      {head + "workspace_id=" + kWs + "\nreplica_id=" + kRep + "\nlease_generation=-0\n", true, "lease -0"},
      {head + "workspace_id=" + kWs + "\nreplica_id=" + kRep + "\nlease_generation=-1\n", false, "lease -1"},
      {head + "agent_kind=" + std::string(129, 'a') + "\n", false, "long agent kind"},
      {head + "cols=-5", true, "negative columns, last line without line feed"},
      {"keeper_pid=x\nkeeper_pid=3\n", false, "a damaged key stays damaging"},
  };
  // The message names the failing case, since all the cases share one loop.
  for (const auto& c : cases) EXPECT_EQ(parseSessionMeta(c.text, kId).metadata_ok, c.ok) << c.what;
}

TEST(SessionMetaParseTest, FieldDetails) {
  SessionInfo cut = parseSessionMeta("keeper_pid=9\ncols=-5", kId);
  // Columns are parsed as int64_t, so -5 is kept even though the writer stores uint16_t.
  EXPECT_EQ(cut.cols, -5) << "stored as parsed, not checked against u16";

  SessionInfo missing = parseSessionMeta("shell_pid=2\ncols=80\n", kId);
  EXPECT_FALSE(missing.keeper_pid);
  EXPECT_EQ(missing.shell_pid, 2);

  // The later keeper_pid wins. The bad second rows leaves 3 in place but still marks the file
  // damaged.
  SessionInfo dup = parseSessionMeta("keeper_pid=1\nkeeper_pid=2\nrows=3\nrows=x\n", kId);
  EXPECT_EQ(dup.keeper_pid, 2);
  EXPECT_EQ(dup.rows, 3) << "a damaged value leaves the field as it was";
  EXPECT_FALSE(dup.metadata_ok);

  SessionInfo lease = parseSessionMeta("keeper_pid=1\nlease_generation=-0\n", kId);
  EXPECT_EQ(lease.lease_generation, 0u);

  // A bad uuid and a bad later cwd_hex each clear their field rather than keep a previous value.
  SessionInfo bad = parseSessionMeta("keeper_pid=1\nworkspace_id=bad\ncwd_hex=2f\ncwd_hex=x\n", kId);
  EXPECT_TRUE(bad.workspace_id.empty());
  EXPECT_TRUE(bad.cwd.empty());
}

TEST(SessionMetaFileTest, WriteReplaceAndRemove) {
  const std::string& dir = testing::processSessionDir();
  ASSERT_TRUE(writeSessionMeta(kId, basicFields()));
  // The file is located by joining the cached directory with metaFileName.
  std::string path = dir + "/" + metaFileName(kId);
  EXPECT_EQ(testing::readFile(path), kBasicFile);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SessionMetaFields resized = basicFields();
  resized.cols = 100;
  resized.last_attached_at = 90000;
  ASSERT_TRUE(writeSessionMeta(kId, resized));
  SessionInfo info = parseSessionMeta(testing::readFile(path), kId);
  EXPECT_EQ(info.cols, 100);
  EXPECT_EQ(info.last_attached_at, 90000);
  // Rewriting must leave no .tmp file in the directory after the rename.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "no temporary file may stay";
  }

  removeSessionMeta(kId);
  EXPECT_FALSE(std::filesystem::exists(path));
  removeSessionMeta(kId);  // absent: ignored
  // An invalid id fails before any file is touched.
  EXPECT_EQ(writeSessionMeta("bad", basicFields()).error(), Error::InvalidSessionId);
}

TEST(SessionMetaFileTest, CwdFromProc) {
  SessionInfo info;
  // The test's own pid is used, so /proc/<pid>/cwd resolves to the current directory.
  info.shell_pid = ::getpid();
  info.cwd = "/from/file";
  fillCwdFromProc(info);
  EXPECT_EQ(info.cwd, std::filesystem::current_path().string());

  SessionInfo none;
  none.cwd = "/kept";
  none.shell_pid = 0;
  fillCwdFromProc(none);
  EXPECT_EQ(none.cwd, "/kept");
  // For a pid that does not exist, readlink fails and the recorded directory stays.
  none.shell_pid = 999999999;
  fillCwdFromProc(none);
  EXPECT_EQ(none.cwd, "/kept");
}

}  // namespace session_meta_test
}  // namespace
}  // namespace orvex::zuza
