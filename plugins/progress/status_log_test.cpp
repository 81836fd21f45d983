/*
 * Tests the status log reader. They cover how parseStatusLogText turns the last lines of a log
 * into sorted event dates, a count of omitted lines and per-event diagnostics. They also cover how
 * readStatusLog treats a missing file (no events) and a directory, link, FIFO, oversized file or
 * non-UTF-8 file (one refusal diagnostic).
 */
#include "plugins/progress/status_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "plugins/progress/resource_checks.h"
#include "plugins/progress/testing/scratch_tree.h"
#include "plugins/progress/timestamp.h"

namespace orvex::progress {
namespace {

using ::testing::ElementsAre;

// Expected times go through the same timestamp parser, so the test compares Date values. The
// result is dereferenced unchecked, so every literal passed here must parse.
Date logTime(const char* text) { return *parseTimestamp(std::string_view(text)); }

TEST(StatusLog, ReadsTheTimeOfEachRecentEvent) {
  const StatusLogEvents events = parseStatusLogText(
      "2025-01-02T00:00:00Z wave w1 opened\n\n   \n  2025-01-01T00:00:00.5Z leading blanks\n"
      "2025-01-03T00:00:00Z\tthe tab stays in the token\n2025-01-01 no time\n1735689600 epoch\n"
      "2025-01-01T00:00:00+01:00\n");
  // The dates come back sorted, not in file order. The +01:00 line sorts first as 23:00 UTC the
  // day before, and the fractional second and the leading blanks survive.
  EXPECT_THAT(events.dates, ElementsAre(logTime("2024-12-31T23:00:00Z"), logTime("2025-01-01T00:00:00.5Z"),
                                        logTime("2025-01-02T00:00:00Z")));
  // A short log omits nothing.
  EXPECT_EQ(events.omittedLines, 0);
  // The line of blanks takes number 2; empty lines take none.
  EXPECT_THAT(events.diagnostics, ElementsAre("status.log recent event 4 has no ISO-8601 timestamp",
                                              "status.log recent event 5 has no ISO-8601 timestamp",
                                              "status.log recent event 6 has no ISO-8601 timestamp"));
}

TEST(StatusLog, OnlyTheLastLinesAreRead) {
  std::string text;
  for (int i = 1; i <= 400; ++i) text += (i == 17 ? "bad" : "2025-01-01T00:00:00Z") + std::string(" e\n");
  const StatusLogEvents events = parseStatusLogText(text);
  EXPECT_EQ(events.omittedLines, 16);
  EXPECT_EQ(events.dates.size(), 383u);
  EXPECT_THAT(events.diagnostics, ElementsAre("status.log recent event 1 has no ISO-8601 timestamp"));

  const StatusLogEvents crlf = parseStatusLogText("2025-01-01T00:00:00Z a\r\n2025-01-02T00:00:00Z b\r\n");
  // Only the first time comes back: with CR LF endings the second entry's timestamp is not read.
  EXPECT_THAT(crlf.dates, ElementsAre(logTime("2025-01-01T00:00:00Z")));
}

TEST(StatusLog, MissingAndUnreadableFiles) {
  testing::ScratchTree tree;
  EXPECT_EQ(readStatusLog(tree.path("status.log")), StatusLogEvents{});
  const StatusLogEvents refused{{}, 0, {"status.log is unreadable or oversized"}};
  const auto real = tree.write("ok/status.log", "2025-01-01T00:00:00Z x\n");
  EXPECT_EQ(readStatusLog(real).dates.size(), 1u);
  // A directory, a symlink even to a readable log, a FIFO, a file one byte over kBoundedTextLimit
  // and bytes that are not valid UTF-8 all give the same single refusal with no dates.
  EXPECT_EQ(readStatusLog(tree.folder("dir/status.log")), refused);
  EXPECT_EQ(readStatusLog(tree.link("link/status.log", real)), refused);
  EXPECT_EQ(readStatusLog(tree.fifo("fifo/status.log")), refused);
  EXPECT_EQ(readStatusLog(tree.write("big/status.log", std::string(kBoundedTextLimit + 1, '\n'))), refused);
  EXPECT_EQ(readStatusLog(tree.write("bin/status.log", "\xc0\x80\n")), refused);
}

}  // namespace
}  // namespace orvex::progress
