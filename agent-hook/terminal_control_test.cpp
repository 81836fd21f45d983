/*
 * Pins the exact bytes of control messages, and shows that hostile text cannot end a message early
 * or add a field. It also checks the process-table helpers that locate the terminal: stat-line
 * parsing and mapping of pseudo-terminal device numbers.
 */
#include "agent-hook/terminal_control.h"

#include <gtest/gtest.h>

#include "agent-hook/process_table.h"

namespace orvex::hook {
namespace {

TEST(TerminalControl, EscapesInOrderAndBuildsExactBytes) {
  // Each special character is escaped once, left to right, with no re-escaping of the output.
  EXPECT_EQ(escapeControlText("50%; a\\b"), "50%25%3B a%5Cb");
  EXPECT_EQ(escapeControlText("%3B"), "%253B");
  EXPECT_EQ(buildControlMessage(tabSummaryFields(std::string("Fix build"), "s-1")),
            "\x1b]7727;action=set-tab-summary;value=Fix build;session_id=s-1\x1b\\");
  // An empty summary and an absent one both drop the value field, leaving two fields.
  EXPECT_EQ(tabSummaryFields(std::string(""), "s-1"),
            (std::vector<std::string>{"action=set-tab-summary", "session_id=s-1"}));
  EXPECT_EQ(tabSummaryFields(std::nullopt, "s-1").size(), 2u);
  EXPECT_EQ(buildControlMessage(tabStatusFields("idle", "Turn complete", "s-1", "finished", 1741356309)),
            "\x1b]7727;action=set-tab-status;status=idle;activity=Turn complete;updated=1741356309;"
            "session_id=s-1;run_state=finished;confidence=green\x1b\\");
}

TEST(TerminalControl, HostileValuesCannotLeaveTheirField) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\x1b\\b", "a%5Cb"},                        // ESC \ would end the message
      {"\x1b]0;title\x07", "]0%3Btitle"},           // a title sequence with BEL
      {"x\xC2\x9B" "2J\xC2\x9Cy", "x2Jy"},          // C1 CSI and ST
      {"del\x7F;session_id=forged", "del%3Bsession_id=forged"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // other text as it is
      {"lone\x9B", "lone"},
  };
  for (const Case& c : cases) EXPECT_EQ(controlValue(c.in), c.out) << c.in;
  const std::string message = buildControlMessage(tabStatusFields("idle", "\x1b\\x", "id;x=1\x1b", "finished", 1));
  // The search starts after the opening ESC at index 0, so the next ESC found must be the one in
  // the closing "ESC \", two bytes from the end.
  EXPECT_EQ(message.find('\x1b', 1), message.size() - 2);  // only the framing ESC bytes
  EXPECT_NE(message.find("session_id=id%3Bx=1;"), std::string::npos);
}

TEST(ProcessTable, StatLinesAndDevices) {
  // The command name may itself contain ") " and spaces; the expected parent 17 and terminal 34821
  // show that the name is taken up to its last ')'.
  const auto stat = parseProcessStat("42 (a b) c) S 17 42 42 34821 42 4194304 0 0");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->parent, 17);
  EXPECT_EQ(stat->terminal, 34821);
  EXPECT_FALSE(parseProcessStat("42 (x S 1").has_value());
  EXPECT_FALSE(parseProcessStat("42 (x) S").has_value());
  // Major 136 gives pts 5, and major 137 adds 256, so minor 2 gives 258. A minor of 300 is split
  // into its low byte and high bits shifted left by 12. Major 4 and device 0 are not
  // pseudo-terminals.
  EXPECT_EQ(ptyDevicePath((136 << 8) | 5), "/dev/pts/5");
  EXPECT_EQ(ptyDevicePath((137 << 8) | 2), "/dev/pts/258");
  EXPECT_EQ(ptyDevicePath((136 << 8) | (300 & 0xFF) | ((300 & ~0xFF) << 12)), "/dev/pts/300");
  EXPECT_EQ(ptyDevicePath((4 << 8) | 1), std::nullopt);  // a virtual console
  EXPECT_EQ(ptyDevicePath(0), std::nullopt);
  EXPECT_EQ(hostTerminalDevice(1), std::nullopt);
}

}  // namespace
}  // namespace orvex::hook
