/*
 * Checks the key=value reader against its format rules, its size bound, and names that are not
 * plain files, then the integer, timestamp and bounded-text helpers. Each file test writes into a
 * fresh TestQueue root and reads the file back by its path, expecting either the parsed map or the
 * malformed error.
 */
#include "plugins/buildslots/key_value_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugins/buildslots/testing/test_queue.h"

namespace orvex::slotkeeper {
namespace {

using testing::TestQueue;

// Built as a StoreError so that it compares against read.error() as a whole variant.
StoreError malformed() { return SlotkeeperError::malformedRequest; }

TEST(KeyValueFile, FormatRules) {
  TestQueue q;
  struct Case {
    std::string text;
    std::optional<KeyValues> expected;  // nothing: malformed
  };
  // In order: blank lines around keys and '=' inside a value, empty text, a kept '\r', kept
  // spaces, no '=', an empty key, a repeated key, keys of 80 and 81 bytes, values of 4,096 and
  // 4,097 bytes, and invalid UTF-8.
  const std::vector<Case> cases = {
      {"\n\na=1\n\nb=x=y\nc=", KeyValues{{"a", "1"}, {"b", "x=y"}, {"c", ""}}},
      {"", KeyValues{}},
      {"a=1\r\n", KeyValues{{"a", "1\r"}}},
      {" a = 1 ", KeyValues{{" a ", " 1 "}}},
      {"novalue\n", std::nullopt},
      {"=1\n", std::nullopt},
      {"a=1\na=2\n", std::nullopt},
      {std::string(80, 'k') + "=v", KeyValues{{std::string(80, 'k'), "v"}}},
      {std::string(81, 'k') + "=v", std::nullopt},
      {"k=" + std::string(4096, 'v'), KeyValues{{"k", std::string(4096, 'v')}}},
      {"k=" + std::string(4097, 'v'), std::nullopt},
      {"k=\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TestQueue::write(q.root() / "f", c.text);
    auto read = readKeyValueFile((q.root() / "f").string());
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(read.error(), malformed());
    }
  }
}

TEST(KeyValueFile, SizeBoundAndWhatIsNotAPlainFile) {
  TestQueue q;
  // 32,768 bytes are read, one more is refused.
  // (Empty lines are skipped, so line feeds pad a valid file to any size.)
  const std::string big = "a=1" + std::string(32'768 - 3, '\n');
  TestQueue::write(q.root() / "exact", big);
  EXPECT_TRUE(readKeyValueFile((q.root() / "exact").string()).has_value());
  // One extra line feed makes 32,769 bytes, so this file is refused.
  TestQueue::write(q.root() / "over", big + "\n");
  EXPECT_EQ(readKeyValueFile((q.root() / "over").string()).error(), malformed());

  TestQueue::write(q.root() / "target", "a=1\n");
  std::filesystem::create_symlink(q.root() / "target", q.root() / "link");
  // The link is refused as malformed even though its target is a valid file.
  EXPECT_EQ(readKeyValueFile((q.root() / "link").string()).error(), malformed());
  // A FIFO with no writer would block a plain open forever.
  ASSERT_EQ(mkfifo((q.root() / "fifo").c_str(), 0600), 0);
  // The non-blocking open succeeds at once, and the regular-file check then refuses the FIFO.
  EXPECT_EQ(readKeyValueFile((q.root() / "fifo").string()).error(), malformed());
  std::filesystem::create_directory(q.root() / "dir");
  EXPECT_EQ(readKeyValueFile((q.root() / "dir").string()).error(), malformed());
  // A missing file is not malformed; it keeps ENOENT as a FileError.
  EXPECT_EQ(readKeyValueFile((q.root() / "missing").string()).error(), StoreError(FileError{ENOENT}));
}

TEST(KeyValueFile, IntegerTexts) {
  EXPECT_EQ(parseTicket("-0"), 0u);
  EXPECT_EQ(parseTicket("+7"), 7u);
  EXPECT_EQ(parseTicket("18446744073709551615"), 18446744073709551615u);
  // Rejected: a negative ticket, spaces on either side, empty text, a lone sign, one past the
  // 64-bit maximum, a hex prefix, and a trailing letter.
  for (const char* bad : {"-1", " 1", "1 ", "", "+", "18446744073709551616", "0x1", "1a"}) {
    EXPECT_FALSE(parseTicket(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseInt32("2147483647"), 2147483647);
  // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
  EXPECT_EQ(parseInt32("-2147483648"), -2147483647 - 1);
  EXPECT_FALSE(parseInt32("2147483648").has_value());
  EXPECT_EQ(parseInt64("-1"), -1);
  EXPECT_EQ(parseInt64("143"), 143);
}

TEST(KeyValueFile, Timestamps) {
  const double now = 1000;
  EXPECT_EQ(parseTimestamp(std::string("12.5"), now), 12.5);
  // The bound is inclusive: 1000 + 86,400 = 87,400 is accepted, and 87,400.5 below is refused.
  EXPECT_EQ(parseTimestamp(std::string("87400"), now), 87400);  // now + one day
  EXPECT_EQ(parseTimestamp(std::string("1e3"), now), 1000);
  for (const char* bad : {"87400.5", "-1", " 5", "\t5", "5 ", "inf", "nan", "", "x"}) {
    EXPECT_FALSE(parseTimestamp(std::string(bad), now).has_value()) << bad;
  }
  // The text is "5" followed by a NUL, so strtod stops before the end and the value is refused.
  EXPECT_FALSE(parseTimestamp(std::string("5\0", 2), now).has_value());
  EXPECT_FALSE(parseTimestamp(std::nullopt, now).has_value());
  EXPECT_EQ(boundedText(std::string(""), 5), std::string(""));
  EXPECT_FALSE(boundedText(std::string("abcdef"), 5).has_value());
  EXPECT_FALSE(boundedText(std::string("a\0b", 3), 5).has_value());
}

}  // namespace
}  // namespace orvex::slotkeeper
