/*
 * Checks the history parser against hand-built query output and against a real repository. header
 * and entry build records in the format parseHistory reads, so each case can break exactly one
 * rule. An embedded Python script computes the expected redaction digits independently of the C++
 * hash. The last test runs the bounded git executor on a temporary repository and parses what it
 * returns.
 */
#include "plugins/churn/history_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/churn/git_executor.h"
#include "common/testing/python_oracle.h"
#include "plugins/churn/testing/git_repository.h"

namespace orvex::churn {
namespace {

using namespace std::string_literals;

// Forty copies of c; a valid object id only when c is a hex digit.
std::string id(char c) { return std::string(40, c); }

// Several parents must already be joined by spaces; the trailing NUL ends the header as
// parseRecord expects.
std::string header(const std::string& revision, const std::string& time, const std::string& parents,
                   const std::string& tree) {
  return "\x1e"s + revision + "\x1f" + time + "\x1f" + parents + "\x1f" + tree + '\0';
}

// An empty path gives the rename form, whose old and new paths the caller appends as further
// NUL-ended fields.
std::string entry(const std::string& added, const std::string& deleted, const std::string& path) {
  return added + "\t" + deleted + "\t" + path + '\0';
}

// FNV-1a 64 computed in Python, an independent oracle for the digits.
std::string fnvLow32(const std::string& text) {
  // Builds a Python program that hashes the text as a bytes literal and prints the low 32 bits as
  // eight hex digits; the text is pasted into that literal as it stands.
  const std::string out = orvex::testing::runPython(
      "h=0xcbf29ce484222325\nfor b in " + std::string("b'") + text + "':\n h=((h^b)*0x100000001b3)%(1<<64)\n"
      "print('%08x'%(h&0xffffffff),end='')\n", "churn_fnv");
  return out;
}

TEST(ParseHistoryTest, MalformedOutputsFailWhole) {
  // Parses on its own; used as the control below and as the first record of a case whose second
  // record fails.
  const std::string good = header(id('a'), "1700000000", "", id('b')) + "\n" + entry("1", "1", "a/b.c");
  const struct {
    const char* why;
    std::string output;
  } cases[] = {
      {"empty", ""},
      {"no record separator", id('a') + '\0'},
      {"no NUL after the header", "\x1e"s + id('a') + "\x1f" + "1" + "\x1f\x1f" + id('b')},
      {"three header fields", "\x1e"s + id('a') + "\x1f" + "1" + "\x1f" + id('b') + '\0'},
      {"five header fields", header(id('a'), "1", "", id('b') + "\x1f" + "x")},
      {"39-digit revision", header(std::string(39, 'a'), "1", "", id('b'))},
      {"non-hex tree", header(id('a'), "1", "", std::string(40, 'g'))},
      {"leading space in time", header(id('a'), " 1", "", id('b'))},
      {"trailing text in time", header(id('a'), "1x", "", id('b'))},
      {"bad parent", header(id('a'), "1", id('c') + " abc", id('b'))},
      {"header not UTF-8", header(id('a'), "1", "", id('b')) + header(id('c'), "1\xff", "", id('b'))},
      {"a good record then a bad one", good + header(id('c'), "", "", id('b'))},
  };
  // Every case must fail as a whole with MalformedGitOutput rather than yield the records before
  // the bad one.
  for (const auto& c : cases) {
    auto parsed = parseHistory(c.output);
    ASSERT_FALSE(parsed.has_value()) << c.why;
    EXPECT_EQ(parsed.error().kind, ChurnscopeError::Kind::MalformedGitOutput) << c.why;
  }
  auto parsed = parseHistory(good);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->commits.size(), 1u);
}

TEST(ParseHistoryTest, HeaderFieldsAreReadAndLowercased) {
  const std::string upper(40, 'A');
  // The first header has an uppercase revision, two parents and a 64-digit uppercase tree; the
  // second has an exponent time and no parents.
  auto parsed = parseHistory(header(upper, "1700000000", id('c') + " " + id('d'), std::string(64, 'E')) +
                             header(id('c'), "1.5e9", "", id('f')));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->commits.size(), 2u);
  EXPECT_EQ(parsed->commits[0].revision, id('a'));
  EXPECT_EQ(parsed->commits[0].timestamp, 1'700'000'000);
  EXPECT_THAT(parsed->commits[0].parents, ::testing::ElementsAre(id('c'), id('d')));
  EXPECT_EQ(parsed->commits[0].tree, std::string(64, 'e'));
  EXPECT_TRUE(parsed->commits[1].parents.empty());
  EXPECT_EQ(parsed->commits[1].timestamp, 1.5e9);
  // The first record's body ends where the next separator begins, and the second's body is empty,
  // so neither has components.
  EXPECT_TRUE(parsed->commits[1].components.empty());
}

TEST(ParseNumstatTest, EntriesRenamesBinariesAndMalformedFields) {
  // In order: a plain entry, a '+' count, a binary, a field with no tabs, a full rename, counts
  // that are not UTF-8, an unreadable addition count, and a rename cut off at the end.
  const std::string body = "\n" + entry("3", "1", "src/a.c") + entry("+2", "0", "src/b.c") + entry("-", "-", "src/img.png") +
                           "no tabs here"s + '\0' + entry("1", "1", "") + "src/old.c"s + '\0' + "lib/new.c"s + '\0' +
                           "bad\xff\t1\t2"s + '\0' + entry("x", "4", "README.md") + entry("1", "1", "");
  const ParsedNumstat parsed = parseNumstat(body);
  // a.c, b.c, img.png, the rename and README.md.
  EXPECT_EQ(parsed.changedFiles, 5);
  EXPECT_EQ(parsed.excludedFiles, 0);
  // The field without tabs, the undecodable field, and the rename cut off
  // before its new path.
  EXPECT_EQ(parsed.malformedEntries, 3);
  // "lib" comes from the rename's new path; "src" sums 3+2 additions and 1+0 deletions with
  // img.png binary; README.md is binary because "x" does not parse.
  EXPECT_THAT(parsed.components,
              ::testing::ElementsAre(ComponentChange{"lib", 1, 1, 1, 0, 1, 0}, ComponentChange{"src", 3, 5, 1, 1, 0, 0},
                                     ComponentChange{"workspace-root", 1, 0, 4, 1, 0, 0}));
}

TEST(ParseNumstatTest, PathsThatAreNotUtf8AreComponentsShownWithReplacements) {
  // The stray byte and the truncated three-byte sequence each become one U+FFFD; neither entry is
  // malformed because only the counts must be UTF-8.
  const std::string body = entry("2", "1", "d\xff/x.c") + entry("1", "1", "") + "o/y.c"s + '\0' + "n\xe2\x82/y.c"s + '\0';
  const ParsedNumstat parsed = parseNumstat(body);
  EXPECT_EQ(parsed.malformedEntries, 0);
  EXPECT_THAT(parsed.components, ::testing::ElementsAre(ComponentChange{"d\uFFFD", 1, 2, 1, 0, 0, 0},
                                                        ComponentChange{"n\uFFFD", 1, 1, 1, 0, 1, 0}));
}

TEST(ParseNumstatTest, ComponentCapAndMassChange) {
  std::string body;
  // Four-digit suffixes make byte order match numeric order, so c1000 to c1127 stay and c1128 and
  // c1129 are dropped.
  for (int i = 0; i < 130; ++i) body += entry("1", "0", "c" + std::to_string(1000 + i) + "/f.txt");
  const ParsedNumstat parsed = parseNumstat(body);
  EXPECT_EQ(parsed.components.size(), 128u);
  EXPECT_EQ(parsed.components.front().component, "c1000");
  EXPECT_EQ(parsed.components.back().component, "c1127");
  EXPECT_EQ(parsed.malformedEntries, 2);
  EXPECT_EQ(parsed.changedFiles, 130);

  for (const auto& [files, mass] : {std::pair{19, false}, std::pair{20, true}}) {
    std::string record = header(id('a'), "1", "", id('b'));
    for (int i = 0; i < files; ++i) {
      // Vendor files and renames count towards a mass change too.
      record += i == 0 ? entry("1", "1", "vendor/x.c") : i == 1 ? entry("1", "1", "") + "o.c"s + '\0' + "n.c"s + '\0'
                                                               : entry("1", "1", "d/" + std::to_string(i));
    }
    auto history = parseHistory(record);
    ASSERT_TRUE(history.has_value());
    EXPECT_EQ(history->commits[0].changedFiles, files);
    EXPECT_EQ(history->commits[0].massChange, mass) << files;
  }
}

// Expected components keep the path's own case even where exclusion matched case-insensitively,
// and characters such as a space or an emoji become '-'.
TEST(PathClassTest, ComponentsAndExclusions) {
  const struct {
    std::string path;
    std::string component;
    bool excluded;
  } cases[] = {
      {"README.md", "workspace-root", false},
      {"", "workspace-root", false},
      {"docs/guide.md", "docs", false},
      {"app/core/io/net/notes.txt", "app/core/io", false},
      {"//a//b.c", "a", false},
      {"node_modules/x/index.js", "node_modules/x", true},
      {"Vendor/lib.c", "Vendor", true},
      {"api/schema.generated.ts", "api", true},
      {"web/app.min.js", "web", true},
      {"Cargo.lock", "workspace-root", true},
      {"proto/msg.pb.go", "proto", true},
      {"a/DIST/b/c.txt", "a/DIST/b", true},
      {"api/schema.generator.ts", "api", false},
      {"my dir/a b/file.txt", "my-dir/a-b", false},
      {"caf\u00e9/\u00fcber/x", "caf\u00e9/\u00fcber", false},
      {"emoji\U0001F600/x", "emoji-", false},
  };
  for (const auto& c : cases) {
    const PathClass got = isGeneratedOrVendorPath(c.path);
    EXPECT_EQ(got.component, c.component) << c.path;
    EXPECT_EQ(got.generatedOrVendor, c.excluded) << c.path;
  }
}

TEST(PathClassTest, SecretLikeSegmentsAreRedactedStably) {
  const std::string component = isGeneratedOrVendorPath("config/api_key/settings.yml").component;
  // The same secret-like directory yields the same component for different files beneath it.
  EXPECT_THAT(component, ::testing::MatchesRegex("config/private-[0-9a-f]{8}"));
  EXPECT_EQ(isGeneratedOrVendorPath("config/api_key/other.yml").component, component);
  EXPECT_NE(redactSecretLikeComponent("API_KEY"), redactSecretLikeComponent("api_key"));
  // The low half of FNV-1a 64 over the segment's own bytes.
  EXPECT_EQ(redactSecretLikeComponent("token"), "private-" + fnvLow32("token"));
  // Each contains a marker or an '@' after lowercasing; "https-mirror" matches through "http".
  for (const char* secret : {"bob@example.com", "Bearer", "ghp_abc", "github_pat_x", "AKIAXYZ", "ASIAXYZ",
                             "https-mirror", "Password1", "my-credentials", "private-key", "email"}) {
    EXPECT_EQ(redactSecretLikeComponent(secret).rfind("private-", 0), 0u) << secret;
  }
  // "private" alone holds no marker, since both private markers need "-key" or "_key".
  EXPECT_EQ(redactSecretLikeComponent("private"), "private");
  // The redacted component must not carry the word that triggered redaction.
  EXPECT_EQ(isGeneratedOrVendorPath("secret-token/customer/Feature.swift").component.find("secret"), std::string::npos);
}

TEST(ParseHistoryTest, RealGitHistoryWithRenameBinaryAndVendorFiles) {
  testing::GitRepository repository;
  // The root commit adds a text file, a file under node_modules and a binary file.
  repository.commit(testing::kBaseTime, {{"src/feature/a.txt", "one\ntwo\nthree\nfour\nfive\n"},
                                         {"node_modules/x/index.js", "x\n"},
                                         {"assets/logo.bin", "\x01\x02\x00\x03"s}});
  // Deleting a.txt and adding a near-identical lib/b.txt in the next commit is expected to come
  // back as a rename.
  std::filesystem::remove(repository.root() / "src/feature/a.txt");
  repository.commit(testing::kBaseTime + 60, {{"lib/b.txt", "one\ntwo\nthree\nfour\nfive\nsix\n"}});
  const std::string tip = repository.git({"rev-parse", "HEAD"});
  auto out = BoundedGitExecutor().run(repository.root().string(), GitMetadataQuery::history(80), nullptr);
  ASSERT_TRUE(out.has_value());
  auto parsed = parseHistory(out->stdoutBytes);
  ASSERT_TRUE(parsed.has_value());
  // Commits come newest first, so commits[0] is the second commit and commits[1] the root.
  ASSERT_EQ(parsed->commits.size(), 2u);
  const CommitObservation& rename = parsed->commits[0];
  // rev-parse prints the id with a trailing newline.
  EXPECT_EQ(rename.revision + "\n", tip);
  EXPECT_EQ(rename.timestamp, testing::kBaseTime + 60);
  // One added line ("six"), no deletions, one rename.
  EXPECT_THAT(rename.components, ::testing::ElementsAre(ComponentChange{"lib", 1, 1, 0, 0, 1, 0}));
  const CommitObservation& root = parsed->commits[1];
  EXPECT_TRUE(root.parents.empty());
  EXPECT_EQ(rename.parents, std::vector<std::string>{root.revision});
  EXPECT_EQ(root.excludedFiles, 1);
  // assets is binary, node_modules/x is excluded, and src/feature has five added lines.
  EXPECT_THAT(root.components, ::testing::ElementsAre(ComponentChange{"assets", 1, 0, 0, 1, 0, 0},
                                                      ComponentChange{"node_modules/x", 1, 1, 0, 0, 0, 1},
                                                      ComponentChange{"src/feature", 1, 5, 0, 0, 0, 0}));
  EXPECT_EQ(parsed->malformedEntries, 0);
}

}  // namespace
}  // namespace orvex::churn
