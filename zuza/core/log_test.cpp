/*
 * Pins the exact bytes of log lines with and without colour. It checks the full truth table of the
 * colour rule, where NO_COLOR overrides both a terminal and CLICOLOR_FORCE, and the text pieces
 * for errno values and poll masks.
 */
#include "zuza/core/log.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvex::zuza {
namespace {

TEST(LogLineTest, PlainLayout) {
  EXPECT_EQ(formatLogLine(LogLevel::Info, LogScope::Keeper, "client attached fd=5", false),
            "info(keeper): client attached fd=5\n");
  EXPECT_EQ(formatLogLine(LogLevel::Warning, LogScope::Pty, "x", false), "warning(pty): x\n");
  // The Default scope adds no text, so the colon follows the level word directly.
  EXPECT_EQ(formatLogLine(LogLevel::Error, LogScope::Default, "keeper.run failed: WouldBlock", false),
            "error: keeper.run failed: WouldBlock\n");
  EXPECT_EQ(formatLogLine(LogLevel::Info, LogScope::ZuzaServe, "m", false), "info(zuza_serve): m\n");
}

TEST(LogLineTest, ColouredLayout) {
  EXPECT_EQ(formatLogLine(LogLevel::Error, LogScope::Keeper, "boom", true),
            "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m(keeper): \x1b[0mboom\n");
  EXPECT_EQ(formatLogLine(LogLevel::Warning, LogScope::Default, "w", true),
            "\x1b[33m\x1b[1mwarning\x1b[0m\x1b[2m\x1b[1m: \x1b[0mw\n");
  EXPECT_EQ(formatLogLine(LogLevel::Info, LogScope::Pty, "i", true),
            "\x1b[32m\x1b[1minfo\x1b[0m\x1b[2m\x1b[1m(pty): \x1b[0mi\n");
}

TEST(LogLineTest, ColourRule) {
  struct Case {
    bool tty, force, noColor, expected;
  };
  // The last three rows set NO_COLOR and expect no colour, whatever the other two inputs say.
  const Case cases[] = {
      {false, false, false, false}, {true, false, false, true}, {false, true, false, true},
      {true, false, true, false},   {false, true, true, false}, {true, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logColourWanted(c.tty, c.force, c.noColor), c.expected) << c.tty << c.force << c.noColor;
  }
}

TEST(LogLineTest, ArgumentPieces) {
  // Relies on strerrorname_np knowing these errno values; any name it does not know would print as
  // ".UNKNOWN".
  EXPECT_EQ(errnoText(ENOTTY), ".NOTTY");
  EXPECT_EQ(errnoText(EPERM), ".PERM");
  EXPECT_EQ(hexMask(0x1), "1");
  EXPECT_EQ(hexMask(0x19), "19");
  EXPECT_EQ(hexMask(0xab), "ab");
  // Zero takes hexMask's special case rather than its digit loop.
  EXPECT_EQ(hexMask(0), "0");
}

}  // namespace
}  // namespace orvex::zuza
