/*
 * Tests the Writer and the free append functions against fixed tables and against Python's json
 * module. The table tests pin each escape, the UTF-8-or-byte-array choice of appendText, integer
 * extremes and comma and colon placement. The oracle test builds one hand-made document, five
 * scalars and 400 seeded random documents with the Writer, then runs python3 over them in a
 * temporary directory. Python's compact output, in document order and with sorted keys, must equal
 * the Writer's bytes. The value tree's parse and serialize must reproduce both. The oracle test
 * needs python3 on the PATH; if the child cannot start, the test is failed, not skipped.
 */
#include "common/json/writer.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

// Passed to posix_spawnp so that the child process inherits the test's environment, including the
// PATH used to find python3.
extern char** environ;

namespace orvex::json {
namespace {

// Starts from an empty string so that the result is exactly the quoted, escaped form and can be
// compared whole with the expected literal.
std::string quoted(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

struct EscapeCase {
  std::string_view input;
  std::string_view expected;
};

// Every byte below 0x20: five short escapes, the rest \u00xx in lowercase.
const EscapeCase kControlBytes[] = {
    {std::string_view("\x00", 1), R"("\u0000")"},
    {std::string_view("\x01", 1), R"("\u0001")"},
    {std::string_view("\x02", 1), R"("\u0002")"},
    {std::string_view("\x03", 1), R"("\u0003")"},
    {std::string_view("\x04", 1), R"("\u0004")"},
    {std::string_view("\x05", 1), R"("\u0005")"},
    {std::string_view("\x06", 1), R"("\u0006")"},
    {std::string_view("\x07", 1), R"("\u0007")"},
    {std::string_view("\x08", 1), R"("\b")"},
    {std::string_view("\x09", 1), R"("\t")"},
    {std::string_view("\x0a", 1), R"("\n")"},
    {std::string_view("\x0b", 1), R"("\u000b")"},
    {std::string_view("\x0c", 1), R"("\f")"},
    {std::string_view("\x0d", 1), R"("\r")"},
    {std::string_view("\x0e", 1), R"("\u000e")"},
    {std::string_view("\x0f", 1), R"("\u000f")"},
    {std::string_view("\x10", 1), R"("\u0010")"},
    {std::string_view("\x11", 1), R"("\u0011")"},
    {std::string_view("\x12", 1), R"("\u0012")"},
    {std::string_view("\x13", 1), R"("\u0013")"},
    {std::string_view("\x14", 1), R"("\u0014")"},
    {std::string_view("\x15", 1), R"("\u0015")"},
    {std::string_view("\x16", 1), R"("\u0016")"},
    {std::string_view("\x17", 1), R"("\u0017")"},
    {std::string_view("\x18", 1), R"("\u0018")"},
    {std::string_view("\x19", 1), R"("\u0019")"},
    {std::string_view("\x1a", 1), R"("\u001a")"},
    {std::string_view("\x1b", 1), R"("\u001b")"},
    {std::string_view("\x1c", 1), R"("\u001c")"},
    {std::string_view("\x1d", 1), R"("\u001d")"},
    {std::string_view("\x1e", 1), R"("\u001e")"},
    {std::string_view("\x1f", 1), R"("\u001f")"},
};

TEST(WriterEscapes, EveryControlByte) {
  // Guards against a dropped row: there are 0x20 control bytes, and the rows list them from 0x00
  // to 0x1f in order.
  ASSERT_EQ(std::size(kControlBytes), 0x20u);
  for (const auto& c : kControlBytes) {
    // The byte is printed as a number because the input itself is unprintable.
    EXPECT_EQ(quoted(c.input), c.expected) << "byte " << static_cast<int>(c.input[0]);
  }
}

// The last two rows put an escape at the very end and two escapes in a row, where the run before
// the escape that the copying loop appends is empty.
const EscapeCase kOtherEscapes[] = {
    {"", R"("")"},
    {"\"", R"("\"")"},
    {"\\", R"("\\")"},
    {"/", R"("/")"},              // the solidus is not escaped
    {"\x7f", "\"\x7f\""},         // nor is DEL
    {" ~", R"(" ~")"},            // printable ASCII around the escapes
    {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
    {"\xe2\x80\xa8\xef\xbb\xbf", "\"\xe2\x80\xa8\xef\xbb\xbf\""},  // U+2028 and a BOM are plain text
    {"a\"b\\c\nd\x01", R"("a\"b\\c\nd\u0001")"},
    {"ends with escape\t", R"("ends with escape\t")"},
    {"\t\t", R"("\t\t")"},
};

TEST(WriterEscapes, QuotesBackslashSolidusDelAndMultiByte) {
  for (const auto& c : kOtherEscapes) {
    EXPECT_EQ(quoted(c.input), c.expected) << "input " << c.input;
  }
}

struct TextCase {
  std::string_view input;
  std::string_view expected;
};

// appendText: a JSON string for valid UTF-8, else the byte array.
const TextCase kTexts[] = {
    {"hi", R"("hi")"},
    {"", R"("")"},
    {"h\xff", "[104,255]"},
    {std::string_view("\0\xc0\x80", 3), "[0,192,128]"},     // overlong NUL
    {"\xed\xa0\x80", "[237,160,128]"},                        // surrogate
    {"\xf4\x90\x80\x80", "[244,144,128,128]"},                // above U+10FFFF
    {"ok \xe2\x82", "[111,107,32,226,130]"},                  // truncated
    {"\"\n\xf0\x9f\x98\x80", "\"\\\"\\n\xf0\x9f\x98\x80\""},  // valid: escaped string
};

TEST(WriterText, InvalidUtf8BecomesByteArray) {
  for (const auto& c : kTexts) {
    std::string out;
    appendText(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
  // With zero bytes, no element is written and no comma is placed, so only the brackets remain.
  std::string bytes;
  appendByteArray(bytes, "");
  EXPECT_EQ(bytes, "[]");
}

// INT64_MIN has 19 digits plus a sign and UINT64_MAX has 20 digits, so both fit the 24-byte
// to_chars buffer and show that no sign or digit is lost.
TEST(WriterNumbers, IntegerExtremes) {
  std::string out;
  appendInt(out, std::numeric_limits<std::int64_t>::min());
  out.push_back(' ');
  appendInt(out, -1);
  out.push_back(' ');
  appendInt(out, 0);
  out.push_back(' ');
  appendUint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 -1 0 18446744073709551615");
}

// Covers empty containers nested in an array, a value after a closing container, a raw value
// counted as one element, and a key that follows a closed container.
TEST(WriterStructure, CommasAndColonsInNestedContainers) {
  std::string out;
  Writer w(out);
  w.beginObject();
  w.key("a");
  w.uinteger(1);
  w.key("b");
  w.beginArray();
  w.beginArray();
  w.endArray();
  w.beginObject();
  w.endObject();
  w.null();
  w.boolean(true);
  w.boolean(false);
  w.integer(-5);
  w.raw(R"({"x":[1]})");
  w.endArray();
  w.key("t");
  // "h\xff" is not valid UTF-8, so text writes the byte-array form.
  w.text("h\xff");
  w.key("q");
  // quoted does not check UTF-8, so the 0xff byte is written inside the string as it is.
  w.quoted("h\xff");
  // Keys go through appendQuoted too, so the quote in the name is escaped.
  w.key("k\"");
  w.beginObject();
  w.key("inner");
  w.text("v");
  w.endObject();
  w.endObject();
  EXPECT_EQ(out, "{\"a\":1,\"b\":[[],{},null,true,false,-5,{\"x\":[1]}],\"t\":[104,255],"
                 "\"q\":\"h\xff\",\"k\\\"\":{\"inner\":\"v\"}}");
}

TEST(WriterStructure, AppendsToExistingText) {
  std::string out = "prefix:";
  // The Writer appends after the prefix, and the first value, with no container open yet, gets no
  // comma.
  Writer w(out);
  w.beginArray();
  w.text("x");
  w.endArray();
  EXPECT_EQ(out, R"(prefix:["x"])");
}

// ---------------------------------------------------------------------------
// Oracle: Python's json module, run as a child process, must print the same
// bytes as the Writer for any document of valid UTF-8.

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-json-XXXXXX").string();
    // mkdtemp replaces the X's in place, so afterwards pattern names the created directory;
    // without it no oracle can run, so the process aborts.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Each input line is one document; for each, two lines come out: the
// compact form in document order and the compact form with sorted keys.
constexpr const char* kOracleScript = R"(
import json, sys
with open(sys.argv[1], 'rb') as src, open(sys.argv[2], 'wb') as dst:
    for line in src.read().split(b'\n')[:-1]:
        obj = json.loads(line.decode('utf-8'))
        for sort in (False, True):
            text = json.dumps(obj, separators=(',', ':'), ensure_ascii=False, sort_keys=sort)
            dst.write(text.encode('utf-8') + b'\n')
)";

// Runs the oracle over `documents`; returns its output lines (2 per input).
std::vector<std::string> runPythonOracle(const std::vector<std::string>& documents) {
  // The directory and both files are removed when this function returns, after the output has been
  // read.
  TempDir dir;
  const std::string in = (dir.path() / "in.jsonl").string();
  const std::string out = (dir.path() / "out.jsonl").string();
  {
    std::ofstream f(in, std::ios::binary);
    // A Writer document never holds a raw line feed, because it has no whitespace and escapes
    // control bytes, so each document fits on one line, as the script's split needs.
    for (const auto& d : documents) f << d << '\n';
  }
  const char* argv[] = {"python3", "-c", kOracleScript, in.c_str(), out.c_str(), nullptr};
  pid_t pid;
  // posix_spawnp looks python3 up in PATH and returns an error number instead of setting errno,
  // which is why the value itself is reported.
  const int spawned = posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char**>(argv), environ);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start python3: " << spawned;
    return {};
  }
  int status = 0;
  // Waits for the child, calling waitpid again while it reports an error.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A signal death or a nonzero exit, such as a Python exception on input it cannot decode, fails
  // the test. The empty result then fails the size assertion in the caller.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "python3 failed, status " << status;
    return {};
  }
  std::ifstream f(out, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// Encodes cp as UTF-8 in 1 to 4 bytes by its range. For example, U+00E9 gives 0xC0|(0xE9>>6) =
// 0xC3 and 0x80|(0xE9&0x3F) = 0xA9. Callers pass only scalar values below 0x110000.
void appendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Random documents whose strings draw on every class the escapes care about.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(std::uint64_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    Writer w(out);
    value(w, 0);
    return out;
  }

 private:
  // A uniform draw from 0 to n-1.
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  // Builds up to 11 pieces. Each draw of below(8) picks one of six classes with chance 1/8:
  // control bytes, "\"\\/" and DEL, and two-byte, three-byte, four-byte and U+2028/U+2029 code
  // points. The default picks printable ASCII 0x20..0x7E with chance 2/8.
  std::string text() {
    std::string s;
    const std::uint32_t length = below(12);
    for (std::uint32_t i = 0; i < length; ++i) {
      switch (below(8)) {
        case 0: appendCodePoint(s, below(0x20)); break;
        case 1: s.push_back("\"\\/\x7f"[below(4)]); break;
        case 2: appendCodePoint(s, 0x80 + below(0x800 - 0x80)); break;
        case 3: {
          // Draws from 0x800..0xF7FF, and values at or above 0xD800 move up by 0x800. So 0xD800
          // becomes 0xE000 and 0xF7FF becomes 0xFFFF, covering the three-byte range with the
          // surrogates left out.
          std::uint32_t cp = 0x800 + below(0x10000 - 0x800 - 0x800);
          if (cp >= 0xD800) cp += 0x800;  // skip the surrogates
          appendCodePoint(s, cp);
          break;
        }
        case 4: appendCodePoint(s, 0x10000 + below(0x110000 - 0x10000)); break;
        case 5: appendCodePoint(s, std::uint32_t{0x2028} + below(2)); break;
        default: s.push_back(static_cast<char>(0x20 + below(0x5F))); break;
      }
    }
    return s;
  }

  void value(Writer& w, int depth) {
    // From depth 4 on, only cases 2 to 6 are drawn, which are all scalars, so containers nest at
    // most four deep.
    switch (depth >= 4 ? 2 + below(5) : below(7)) {
      case 0: {
        w.beginObject();
        std::set<std::string> keys;
        for (std::uint32_t n = below(5); n > 0; --n) {
          std::string k = text();
          if (!keys.insert(k).second) continue;  // Python keeps one of a repeated key
          w.key(k);
          value(w, depth + 1);
        }
        w.endObject();
        break;
      }
      case 1:
        w.beginArray();
        for (std::uint32_t n = below(5); n > 0; --n) value(w, depth + 1);
        w.endArray();
        break;
      case 2: w.text(text()); break;
      // The 64 random bits are reinterpreted as signed, so negative values and both extremes of
      // the range can occur.
      case 3: w.integer(static_cast<std::int64_t>(rng_())); break;
      // A shift of 0 to 63 bits mixes small and large magnitudes instead of almost always
      // producing 20-digit values.
      case 4: w.uinteger(rng_() >> below(64)); break;
      case 5: w.boolean(below(2) == 1); break;
      default: w.null(); break;
    }
  }

  std::mt19937_64 rng_;
};

std::vector<std::string> oracleDocuments() {
  std::vector<std::string> docs;
  {
    // The fixed document puts every ASCII byte in one string, and uses a key with a control byte,
    // a quote and a solidus. Its keys "B", "é" and "a" appear in an order that sorting changes.
    std::string all;  // every ASCII byte, one string
    for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    std::string out;
    Writer w(out);
    w.beginObject();
    w.key("ascii");
    w.text(all);
    w.key("\x01key\"/");
    w.beginArray();
    w.integer(std::numeric_limits<std::int64_t>::min());
    w.uinteger(std::numeric_limits<std::uint64_t>::max());
    w.beginObject();
    w.endObject();
    w.beginArray();
    w.endArray();
    w.endArray();
    w.key("B");
    w.null();
    w.key("\xc3\xa9");
    w.boolean(false);
    w.key("a");
    w.boolean(true);
    w.endObject();
    docs.push_back(out);
  }
  for (const char* scalar : {"\"\"", "0", "-1", "true", "null"}) docs.emplace_back(scalar);
  // A fixed seed makes the 400 documents the same on every run, so a failing document index can be
  // reproduced.
  DocumentGenerator gen(20240611);
  for (int i = 0; i < 400; ++i) docs.push_back(gen.document());
  return docs;
}

TEST(WriterOracle, MatchesPythonJsonDumps) {
  const std::vector<std::string> docs = oracleDocuments();
  const std::vector<std::string> python = runPythonOracle(docs);
  // Two lines per document, in document order and then sorted. An oracle that failed returns no
  // lines and stops the test here.
  ASSERT_EQ(python.size(), 2 * docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i], python[2 * i]) << "document " << i;
    // The value tree must agree too: parsed and written back unchanged, and
    // with sorted keys equal to Python's sort_keys (code point order equals
    // UTF-8 byte order).
    auto tree = parse(docs[i]);
    ASSERT_TRUE(tree.has_value()) << "document " << i << ": " << jsonErrorName(tree.error());
    EXPECT_EQ(serialize(*tree), docs[i]) << "document " << i;
    EXPECT_EQ(serialize(*tree, {.keyOrder = KeyOrder::Sorted}), python[2 * i + 1]) << "document " << i;
  }
}

}  // namespace
}  // namespace orvex::json
