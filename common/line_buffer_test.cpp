#include "common/line_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex {
namespace {

// Appends `bytes` in pieces of `piece` bytes, asking after each piece
// whether a line waits and taking every line that does, as the reader and
// the serve loop's checks do between reads.
std::vector<std::string> feedInPieces(LineBuffer& buffer, const std::string& bytes, std::size_t piece) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    buffer.append(std::string_view(bytes).substr(at, piece));
    for (int asked = 0; asked < 3; ++asked) (void)buffer.hasLine();
    while (buffer.hasLine()) lines.push_back(buffer.takeLine());
  }
  return lines;
}

TEST(LineBuffer, SearchesEachByteOnceHoweverTheLinesArrive) {
  const std::string longLine(1'048'576, 'x');
  std::string burst;
  std::vector<std::string> burstLines;
  for (int i = 0; i < 500; ++i) burstLines.push_back("{\"n\":" + std::to_string(i) + "}");
  for (const auto& line : burstLines) burst += line + "\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t piece;
    std::vector<std::string> lines;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"a mebibyte line in 512-byte pieces", longLine + "\n", 512, {longLine}, ""},
      {"the same line byte by byte, then a partial one", std::string(70'000, 'y') + "\npart", 1,
       {std::string(70'000, 'y')}, "part"},
      {"five hundred short lines in reads of 4,096", burst, 4096, burstLines, ""},
      {"short lines cut mid-line and at their line feeds", burst, 7, burstLines, ""},
      {"empty lines and a carriage return kept for the reader", "\n\r\nz\n", 2, {"", "\r", "z"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer buffer;
    EXPECT_EQ(feedInPieces(buffer, c.bytes, c.piece), c.lines);
    EXPECT_EQ(buffer.pending(), c.left);
    EXPECT_FALSE(buffer.hasLine());
    EXPECT_LE(buffer.searchedBytes(), c.bytes.size()) << "a byte was searched twice";
  }
}

TEST(LineBuffer, LinesWaitingTogetherAreTakenInOrderAndTheRestStays) {
  LineBuffer buffer;
  buffer.append("one\ntwo\nthr");
  ASSERT_TRUE(buffer.hasLine());
  EXPECT_EQ(buffer.takeLine(), "one");
  // Appending while a line still waits keeps it first.
  buffer.append("ee\n");
  ASSERT_TRUE(buffer.hasLine());
  EXPECT_EQ(buffer.takeLine(), "two");
  ASSERT_TRUE(buffer.hasLine());
  EXPECT_EQ(buffer.takeLine(), "three");
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.searchedBytes(), 14u);
}

TEST(LineBuffer, SearchesEachByteOnceInOneByteReadsAndTakesTheRestAtTheEnd) {
  LineBuffer lines;
  // A long line in one-byte reads: a reader that searched its whole partial
  // line on every read would search about n * n / 2 bytes.
  constexpr std::size_t kLongLine = 100'000;
  for (std::size_t i = 0; i < kLongLine; ++i) {
    lines.append("x");
    ASSERT_FALSE(lines.take().has_value());
  }
  lines.append("\nnext\nla");
  EXPECT_EQ(lines.take(), std::string(kLongLine, 'x'));
  EXPECT_EQ(lines.take(), "next");
  EXPECT_FALSE(lines.take().has_value());
  EXPECT_EQ(lines.pending(), "la");
  lines.append("st\n\n");
  EXPECT_EQ(lines.take(), "last");
  EXPECT_EQ(lines.take(), "") << "an empty line is a line";
  EXPECT_EQ(lines.searchedBytes(), kLongLine + 12) << "every byte appended, searched once";

  // A burst of short lines in one read, then an unfinished one at the end.
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += std::to_string(i) + "\n";
  lines.append(burst + "tail");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(lines.take(), std::to_string(i));
  EXPECT_FALSE(lines.take().has_value());
  EXPECT_EQ(lines.searchedBytes(), kLongLine + 12 + burst.size() + 4);
  EXPECT_EQ(lines.takeRest(), "tail");
  EXPECT_EQ(lines.pending(), "");
}

}  // namespace
}  // namespace orvex
