// The developer API side without a host: number readings, the JSON forms,
// text screens, token trimming, and discovery over control.json files in
// private folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mcp/devapi/client.h"
#include "mcp/devapi/discovery.h"
#include "mcp/devapi/text_screens.h"
#include "mcp/devapi/wire_json.h"

namespace orvex::mcp {
namespace {

// Builds a Number from literal text, so each case reaches wholeNumber with exactly the spelling
// given, which it reads back through numberText.
json::Value number(const char* text) { return json::Value::number(text); }

TEST(McpWireJsonTest, WholeNumbers) {
  EXPECT_EQ(wholeNumber(number("2")), 2);
  EXPECT_EQ(wholeNumber(number("-32603")), -32603);
  EXPECT_EQ(wholeNumber(number("2.0")), 2);
  EXPECT_EQ(wholeNumber(number("2e0")), 2);
  // "20E-1" fails the int64 read at the E, then parses as the double 2.0, which is whole, so 2 is
  // returned.
  EXPECT_EQ(wholeNumber(number("20E-1")), 2);
  EXPECT_EQ(wholeNumber(number("2.5")), std::nullopt);
  // from_chars reports 1e400 as out of range for a double, so the double path refuses it.
  EXPECT_EQ(wholeNumber(number("1e400")), std::nullopt);
  // This is 2^63: the int64 read overflows, and the double it parses to equals kLimit, which the
  // upper bound refuses.
  EXPECT_EQ(wholeNumber(number("9223372036854775808")), std::nullopt);
  EXPECT_EQ(wholeNumber(json::Value::string("2")), std::nullopt);
  EXPECT_EQ(wholeNumber(json::Value()), std::nullopt);
}

// The documents put braces, brackets, colons, an escaped quote and a backslash inside strings,
// which indentedJson must copy without spacing.
TEST(McpWireJsonTest, IndentedTextParsesBackToTheSameValue) {
  const std::vector<std::string> documents{
      R"({"b":[1,{}],"a":"x:{y},[z]\"\\","c":{"d":[],"e":null},"f/g":"h/i"})",
      R"([])",
      R"([{"k":"\u0001"}])",
      R"({"deep":[[[[{"x":[true,false]}]]]]})",
  };
  for (const std::string& text : documents) {
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    const std::string indented = indentedJson(*value);
    auto back = json::parse(indented);
    ASSERT_TRUE(back) << indented;
    EXPECT_EQ(compactJson(*back), compactJson(*value));
    // A slash must come out bare, as in "f/g" and "h/i".
    EXPECT_EQ(indented.find("\\/"), std::string::npos);
  }
  auto sample = json::parse(R"({"b":1,"a":[2]})");
  // Keys come out sorted, so "a" precedes "b" although the input gives b first; each level indents
  // by two spaces, and " : " joins a key to its value.
  EXPECT_EQ(indentedJson(*sample), "{\n  \"a\" : [\n    2\n  ],\n  \"b\" : 1\n}");
  EXPECT_EQ(compactJson(*sample), R"({"a":[2],"b":1})");
}

TEST(McpWireJsonTest, OnlyObjectsAndArraysAtTheTop) {
  EXPECT_TRUE(parseStructuredJson("{}"));
  EXPECT_TRUE(parseStructuredJson("[1]"));
  // Scalars parse but are refused at the top level; "{" ends inside a value, and "{} x" has text
  // after the value.
  for (const char* text : {"", "1", "\"s\"", "null", "true", "{", "{} x"}) {
    EXPECT_FALSE(parseStructuredJson(text)) << text;
  }
}

TEST(McpTextScreensTest, SocketPaths) {
  // A slash plus 102 bytes is 103 bytes, exactly kMaxSocketPathBytes; one more byte is refused.
  EXPECT_TRUE(isUsableSocketPath("/" + std::string(102, 'a')));
  EXPECT_FALSE(isUsableSocketPath("/" + std::string(103, 'a')));
  EXPECT_FALSE(isUsableSocketPath(""));
  EXPECT_FALSE(isUsableSocketPath("relative/path"));
  EXPECT_FALSE(isUsableSocketPath("/a\tb"));
  EXPECT_FALSE(isUsableSocketPath("/a\x7f"));
  // The 'g' after f is enough to return true.
  EXPECT_TRUE(containsNonLowercaseHexByte("0123abcdefg"));
  // Uppercase hex digits count as non-lowercase.
  EXPECT_TRUE(containsNonLowercaseHexByte("ABC"));
  EXPECT_FALSE(containsNonLowercaseHexByte("0123456789abcdef"));
}

TEST(McpTokenTest, WhitespaceAndLineBreaksAreTrimmed) {
  EXPECT_EQ(trimWhitespace("token\n"), "token");
  EXPECT_EQ(trimWhitespace(" \t token \r\n"), "token");
  // Multi-byte sequences at both ends are trimmed while the inner ASCII space stays.
  EXPECT_EQ(trimWhitespace("\xc2\xa0tok en\xe2\x80\xa8"), "tok en");
  EXPECT_EQ(trimWhitespace("\n\n"), "");
}

TEST(McpClientErrorTest, Descriptions) {
  using E = OrvexDeveloperAPIClientError;
  EXPECT_EQ(E::invalidMetadata(kInvalidSocketPath).description(),
            "Invalid Orvex discovery metadata: invalid Unix socket path");
  // Data is appended in parentheses as compact JSON, with its slash unescaped; without data, as in
  // the next case, no parentheses appear.
  EXPECT_EQ(E::remote(-32010, "no", json::Value::object({{"a", json::Value::string("x/y")}})).description(),
            R"(Orvex API error -32010: no ({"a":"x/y"}))");
  EXPECT_EQ(E::remote(5, "m", std::nullopt).description(), "Orvex API error 5: m");
  // The text is the call's name, a colon, and the errno message.
  EXPECT_EQ(E::system("connect", ENOENT).description(), "connect: No such file or directory");
  EXPECT_EQ(E::recordTooLarge().description(), "JSON-RPC record exceeds the 4 MiB limit.");
  EXPECT_EQ(E::unexpectedEOF().description(), "Orvex closed the connection.");
}

// Discovery over control.json files in a private folder, with the
// environment set per case and put back afterwards.
class McpDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in the array in place, so `pattern` then holds the created
    // folder's path.
    char pattern[] = "/tmp/mcpdiscXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Each variable's prior value is saved before it is cleared, so every case starts with only
    // HOME pointing into the temporary folder.
    for (const char* name : {"ORVEX_STATE_DIR", "ORVEX_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    std::filesystem::create_directories(root_ + "/home");
    // Something to exist at the socket and token paths.
    std::ofstream(root_ + "/sock") << "";
    // readInstanceMetadata tests only that these paths exist; the token's contents matter only to
    // a token reader.
    std::ofstream(root_ + "/token") << "t\n";
  }
  void TearDown() override {
    // A variable that was unset before the test is unset again rather than set to an empty string.
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(root_);
  }

  // The default pid is the test process itself, which kill(pid, 0) accepts. Passing other pid text
  // yields a file that points at another process.
  std::string validControl(std::string_view pidText = "") const {
    const std::string pid = pidText.empty() ? std::to_string(::getpid()) : std::string(pidText);
    return R"({"apiVersion":"1","pid":)" + pid + R"(,"socketPath":")" + root_ +
           R"(/sock","tokenPath":")" + root_ + R"(/token","transport":"json-rpc-2.0+ndjson+unix"})";
  }
  void writeControl(const std::string& folder, const std::string& text) {
    std::filesystem::create_directories(folder);
    // The ofstream truncates the file, so each call replaces the previous control.json.
    std::ofstream(folder + "/control.json") << text;
  }

  std::string root_;
  // Each entry holds a variable's name and its prior value, or nullopt when it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(McpDiscoveryTest, CandidateFolders) {
  // With only HOME set, the two home-based folders remain, in this order.
  EXPECT_EQ(candidateStateFolders(),
            (std::vector<std::string>{root_ + "/home/.orvex/state", root_ + "/home/.local/state/dozozav"}));
  ::setenv("ORVEX_HOME", "/oh", 1);
  // ORVEX_HOME puts its state folder ahead of the two home-based ones.
  EXPECT_EQ(candidateStateFolders().front(), "/oh/state");
  EXPECT_EQ(candidateStateFolders().size(), 3u);
  ::setenv("ORVEX_STATE_DIR", "", 1);
  EXPECT_EQ(candidateStateFolders().size(), 3u) << "empty counts as unset";
  ::setenv("ORVEX_STATE_DIR", "/sd", 1);
  EXPECT_EQ(candidateStateFolders(), std::vector<std::string>{"/sd"});
  // A HOME that is not absolute gives way to the password database.
  ::unsetenv("ORVEX_STATE_DIR");
  ::unsetenv("ORVEX_HOME");
  ::setenv("HOME", "relative", 1);
  // The test checks only that the fallback gives an absolute path.
  EXPECT_EQ(homeFolder().front(), '/');
}

TEST_F(McpDiscoveryTest, ControlFileChecks) {
  const std::string folder = root_ + "/state";
  const std::string good = validControl();
  // Returns a copy of the good text with the first occurrence of `from` replaced.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Matches validControl's spelling exactly, so `with` can swap the whole pid member.
  const std::string pidText = "\"pid\":" + std::to_string(::getpid());
  struct Case {
    std::string text;
    bool usable;
  };
  // Extra members are ignored. pid 0 and -5 fail the positive check; a quoted pid or 1.5 is no
  // whole number and reads as 0; 4294967296 fails the int32 range check; 2147483647 passes the
  // range checks and fails only at kill. Dropping apiVersion together with its comma keeps the
  // JSON valid, so only the missing member fails.
  const std::vector<Case> cases{
      {good, true},
      {with("{", R"({"extra":[1],)"), true},
      {with(pidText, "\"pid\":0"), false},
      {with(pidText, "\"pid\":-5"), false},
      {with(pidText, "\"pid\":\"" + std::to_string(::getpid()) + "\""), false},
      {with(pidText, "\"pid\":1.5"), false},
      {with(pidText, "\"pid\":4294967296"), false},
      {with(pidText, "\"pid\":2147483647"), false},  // no such process
      {with("\"apiVersion\":\"1\"", "\"apiVersion\":\"\""), false},
      {with("\"apiVersion\":\"1\",", ""), false},
      {with("json-rpc-2.0+ndjson+unix", "json-rpc-2.0+ndjson"), false},
      {with(root_ + "/sock", root_ + "/nosock"), false},
      {with(root_ + "/token", root_ + "/notoken"), false},
      {with(root_ + "/sock", ""), false},
      {"[]", false},
      {"not json", false},
  };
  ::setenv("ORVEX_STATE_DIR", folder.c_str(), 1);
  for (const Case& c : cases) {
    writeControl(folder, c.text);
    auto found = discoverDeveloperAPIInstance();
    EXPECT_EQ(found.has_value(), c.usable) << c.text;
    if (!c.usable) {
      // Every refusal yields the same message, because readInstanceMetadata gives no reason for
      // failing.
      EXPECT_EQ(found.error().description(), "No running Orvex developer API was found.");
    }
  }
}

TEST_F(McpDiscoveryTest, FifoOrDirectoryInPlaceOfTheFilesIsSkippedWithoutWaiting) {
  const std::string folder = root_ + "/state";
  std::filesystem::create_directories(folder);
  // The non-blocking open lets a FIFO with no writer open at once; fstat then shows it is no
  // regular file.
  ASSERT_EQ(::mkfifo((folder + "/control.json").c_str(), 0600), 0);
  ::setenv("ORVEX_STATE_DIR", folder.c_str(), 1);
  EXPECT_FALSE(discoverDeveloperAPIInstance());  // returns at once: nobody writes the FIFO
  std::filesystem::remove(folder + "/control.json");
  // A directory at the control.json path is refused as EISDIR after fstat.
  std::filesystem::create_directories(folder + "/control.json");
  EXPECT_FALSE(discoverDeveloperAPIInstance());

  ASSERT_EQ(::mkfifo((root_ + "/fifo-token").c_str(), 0600), 0);
  auto token = readTokenFile(root_ + "/fifo-token");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().description(),
            "The token file " + root_ + "/fifo-token could not be read: not a regular file");
}

TEST_F(McpDiscoveryTest, FirstUsableCandidateWinsAndStateDirStandsAlone) {
  // A stale file in ORVEX_HOME's state, a usable one in the home folder.
  ::setenv("ORVEX_HOME", (root_ + "/oh").c_str(), 1);
  // ORVEX_HOME's state folder is tried first, but its pid is refused, so the search moves on to
  // the home folder's file.
  writeControl(root_ + "/oh/state", validControl("2147483647"));
  writeControl(root_ + "/home/.orvex/state", validControl());
  auto found = discoverDeveloperAPIInstance();
  ASSERT_TRUE(found);
  // The returned metadata is the home folder's, whose socketPath is root_/sock.
  EXPECT_EQ(found->socketPath, root_ + "/sock");

  // ORVEX_STATE_DIR without a usable file hides the usable one.
  ::setenv("ORVEX_STATE_DIR", (root_ + "/empty").c_str(), 1);
  // root_/empty holds no control.json, and because ORVEX_STATE_DIR is the only candidate, the
  // usable file found above is never reached.
  EXPECT_FALSE(discoverDeveloperAPIInstance());
}

}  // namespace
}  // namespace orvex::mcp
