// The coverage box keeps few of a collection's issues; the panel built on
// them must be the one built on all of them. A box whose bounds keep
// everything runs the panel's code over every issue, as it ran before the
// box kept few, so it is the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "plugins/kit/envelope.h"
#include "plugins/progress/panel.h"

namespace orvex::progress {
namespace {

const Date kCollected = Date{std::chrono::seconds(1'772'712'000)};

struct Recorded {
  CoverageKind kind = CoverageKind::ParseError;
  std::string source;
  std::int64_t omitted = 1;
  std::vector<std::string> names;
};

std::vector<Recorded> issuesOf(int count, const std::function<Recorded(int)>& make) {
  std::vector<Recorded> out;
  for (int n = 0; n < count; ++n) out.push_back(make(n));
  return out;
}

std::vector<Recorded> shuffledIssues(std::vector<Recorded> issues) {
  std::mt19937 random(51);
  std::shuffle(issues.begin(), issues.end(), random);
  return issues;
}

CoverageBox recordedIn(CoverageBox box, const std::vector<Recorded>& issues) {
  for (const Recorded& issue : issues) box.record(issue.kind, issue.source, issue.omitted, issue.names);
  return box;
}

bool keptInOrder(const std::vector<CoverageIssue>& part, const std::vector<CoverageIssue>& whole) {
  auto at = whole.begin();
  for (const CoverageIssue& issue : part) {
    at = std::find(at, whole.end(), issue);
    if (at == whole.end()) return false;
    ++at;
  }
  return true;
}

std::string answerText(const json::Value& tree) { return plugins::pluginCanonicalJSON(tree).value_or("unwritable"); }

// Many roots, so that the panel cuts its own tree and discloses that too,
// and one scope without strict status, which the attention row counts.
std::vector<ScopeProgress> crowdedScopes() {
  std::vector<ScopeProgress> scopes;
  for (int i = 0; i < 230; ++i) {
    ScopeProgress s;
    s.root = "/w/r" + std::to_string(i);
    s.workspace = "r" + std::to_string(i);
    s.scope = "p";
    s.gateDirectory = s.root + "/.stelko/p";
    s.gates = {1, 0, 0};
    s.authoritative = i != 7;
    scopes.push_back(std::move(s));
  }
  return scopes;
}

TEST(CoverageBox, ShowsWhatEveryIssueKeptWholeShows) {
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  // e and a combining acute accent sort after f in NFC (as é), before it
  // in bytes; the two forms of one source are one text in plain order and
  // fall back to their bytes.
  const std::string decomposed = "/w/.stelko/e\u0301\u9032";
  const std::string composed = "/w/.stelko/\u00e9\u9032";
  const std::string longName(400, 'x');
  const struct {
    std::string name;
    std::vector<Recorded> issues;
  } cases[] = {
      {"a broken plan: one issue per bad row, all ties",
       issuesOf(300, [](int n) { return Recorded{CoverageKind::ParseError, "/w#release", 1, {"PLAN.md:" + std::to_string(n + 1) + " malformed row"}}; })},
      {"sources found in descending order, each one displacing the last kept",
       issuesOf(200, [](int n) { return Recorded{CoverageKind::Entry, "/w/.stelko/s" + std::to_string(9999 - n), 1, {}}; })},
      {"kinds and counts mixed: counts sort as text, labels before sources",
       shuffledIssues(issuesOf(200, [](int n) {
         return Recorded{kAllCoverageKinds[n % 9], "/w/.stelko/s" + std::to_string(n % 13), (n * 37) % 1000 + 1, {"why"}};
       }))},
      // More texts than are kept sort before f in bytes and after it in
      // NFC, and the first in the section's order are others.
      {"canonically equivalent sources in both forms, and f between them in bytes",
       shuffledIssues(issuesOf(300, [&](int n) {
         if (n % 10 == 0) return Recorded{CoverageKind::Entry, "/w/.stelko/z" + std::to_string(n), 9, {}};
         const std::string& source = n % 10 < 3 ? std::string("/w/.stelko/f\u9032") : n % 10 < 7 ? decomposed : composed;
         return Recorded{CoverageKind::Ledger, source + std::to_string(n), 1, {}};
       }))},
      {"CJK, emoji, flags, controls the filter drops, and names past the limit",
       shuffledIssues(issuesOf(150, [](int n) {
         static const char* const kIds[] = {"\u95a2\u9580", "\U0001F44D\U0001F3FD", "\U0001F1EF\U0001F1F5",
                                            "\u1100\u1161", "\uAC00", "e\u0301", "\u00e9", "Z\x1b[2J", "a\u200b"};
         return Recorded{CoverageKind::Scope, std::string("/w/") + kIds[n % 9] + std::to_string(n % 20), 1,
                         std::vector<std::string>(30, kIds[(n + 1) % 9])};
       }))},
      {"sources cut to one text past the limit",
       issuesOf(120, [&](int n) { return Recorded{CoverageKind::Timeout, "/w/" + longName + std::to_string(n), 1, {}}; })},
  };
  const std::vector<ScopeProgress> crowded = crowdedScopes();
  for (const auto& c : cases) {
    // Around each bound: the listed ten, and the texts that fill the row.
    for (const std::size_t size : {std::size_t{1}, std::size_t{9}, std::size_t{10}, std::size_t{11}, std::size_t{12},
                                   std::size_t{79}, std::size_t{80}, std::size_t{81}, std::size_t{90}, std::size_t{91},
                                   c.issues.size()}) {
      const std::vector<Recorded> issues(c.issues.begin(), c.issues.begin() + static_cast<std::ptrdiff_t>(size));
      const CoverageBox bounded = recordedIn(CoverageBox(), issues);
      const CoverageBox whole = recordedIn(CoverageBox(CoverageBox::Bounds{kAll, kAll}), issues);
      const std::string where = c.name + ", " + std::to_string(size) + " issues";

      ASSERT_EQ(whole.issues().size(), size) << where;
      EXPECT_EQ(bounded.count(), static_cast<std::int64_t>(size)) << where;
      EXPECT_EQ(bounded.omitted(), whole.omitted()) << where;
      EXPECT_LE(bounded.issues().size(), CoverageBox::kKeptInListOrder + CoverageBox::kKeptInTextOrder) << where;
      EXPECT_TRUE(keptInOrder(bounded.issues(), whole.issues())) << where;
      if (size <= CoverageBox::kKeptInTextOrder) {
        EXPECT_EQ(bounded.issues(), whole.issues()) << where;
      }
      // What the host receives: the coverage section and the attention row,
      // alone and beside the panel's own disclosure and a fallback scope.
      EXPECT_EQ(answerText(renderContent({}, ViewState{}, std::nullopt, bounded, kCollected, kCollected)),
                answerText(renderContent({}, ViewState{}, std::nullopt, whole, kCollected, kCollected)))
          << where;
      EXPECT_EQ(answerText(renderContent(crowded, ViewState{}, std::nullopt, bounded, kCollected, kCollected)),
                answerText(renderContent(crowded, ViewState{}, std::nullopt, whole, kCollected, kCollected)))
          << where;
      // A copy reads the same.
      const CoverageBox copy = bounded;
      EXPECT_EQ(copy.issues(), bounded.issues()) << where;
    }
  }
}

}  // namespace
}  // namespace orvex::progress
