#include "plugins/progress/diagnostic_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "plugins/kit/envelope.h"
#include "plugins/kit/unicode_text.h"
#include "plugins/progress/attention.h"

namespace orvex::progress {
namespace {

const Date kCollectedAt = Date{std::chrono::seconds(1'772'712'000)};

// What today's full list shows: all of it sorted stably in plain order.
std::vector<std::string> sortedAsToday(std::vector<std::string> texts) {
  std::stable_sort(texts.begin(), texts.end(),
                   [](const std::string& a, const std::string& b) { return plugins::plainOrder(a, b) < 0; });
  return texts;
}

std::vector<std::string> firstOf(std::vector<std::string> texts, std::size_t count) {
  texts.resize(std::min(count, texts.size()));
  return texts;
}

// The attention row of a scope holding these diagnostics, as the host
// receives it.
std::string invalidRow(const std::vector<std::string>& diagnostics) {
  ScopeProgress scope;
  scope.workspace = "ws";
  scope.root = "/w";
  scope.scope = "release";
  scope.authoritative = true;
  scope.diagnostics = diagnostics;
  const std::vector<AttentionItem> items = deriveAttentionItems({scope}, {}, std::nullopt, kCollectedAt);
  if (items.empty() || items.front().kind != AttentionKind::Invalid) return "no invalid item";
  return plugins::pluginCanonicalJSON(attentionRow(items.front())).value_or("unwritable");
}

// `count` texts from `make(n)`, n from 0.
std::vector<std::string> generated(int count, const std::function<std::string(int)>& make) {
  std::vector<std::string> out;
  for (int n = 0; n < count; ++n) out.push_back(make(n));
  return out;
}

std::vector<std::string> shuffled(std::vector<std::string> texts) {
  std::mt19937 random(51);
  std::shuffle(texts.begin(), texts.end(), random);
  return texts;
}

bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  auto at = whole.begin();
  for (const std::string& text : part) {
    at = std::find(at, whole.end(), text);
    if (at == whole.end()) return false;
    ++at;
  }
  return true;
}

// Diagnostics as the ledgers give them: "<file>:<line> <text>".
std::string lineDiagnostic(const std::string& file, int line, const std::string& text) {
  return file + ":" + std::to_string(line) + " " + text;
}

TEST(DiagnosticSelection, ShowsWhatAFullSortOfEveryDiagnosticShows) {
  struct Case {
    std::string name;
    std::vector<std::string> diagnostics;
  };
  // e and a combining acute accent sort after f in NFC (as é), before it
  // in bytes; the two forms of one name are one text in plain order and
  // fall back to their bytes.
  const std::string decomposed = "GATES-e\u0301\u9032.md";
  const std::string composed = "GATES-\u00e9\u9032.md";
  const Case cases[] = {
      {"none", {}},
      {"a few, all kept as found", {"b.md: ledger contains zero live gates", "a.md:3 malformed ABANDON", "c.md:1 x"}},
      {"line numbers, which sort as text",
       generated(500, [](int n) { return lineDiagnostic("GATES.md", n + 1, "malformed gate declaration"); })},
      {"found in descending order, each one displacing the last kept",
       generated(300, [](int n) { return lineDiagnostic("GATES.md", 9999 - n, "malformed ABANDON"); })},
      {"ties: the same few texts again and again",
       generated(400, [](int n) { return lineDiagnostic("leaf-" + std::to_string(n % 3) + ".md", 7, "empty gate attribute"); })},
      {"canonically equivalent names in both forms, and f between them in bytes",
       shuffled(generated(300, [&](int n) {
         const std::string& file = n % 3 == 0 ? decomposed : n % 3 == 1 ? composed : std::string("GATES-f\u9032.md");
         return lineDiagnostic(file, n % 50, "malformed gate declaration");
       }))},
      {"CJK, emoji, flags and Hangul jamo that compose",
       shuffled(generated(250, [](int n) {
         static const char* const kIds[] = {"\u95a2\u9580", "\U0001F44D\U0001F3FD", "\U0001F1EF\U0001F1F5",
                                            "\u1100\u1161", "\uAC00", "e\u0301", "\u00e9", "Z", "a"};
         return "GATES.md: ABANDON references unknown gate " + std::string(kIds[n % 9]) + std::to_string(n % 40);
       }))},
      {"names that are not UTF-8 beside ones that are",
       shuffled(generated(120, [](int n) {
         return std::string(n % 2 == 0 ? "leaf-\xff" : "leaf-\xc3\xa9") + std::to_string(n) +
                ".md: unreadable, oversized, linked, or non-UTF-8 ledger";
       }))},
  };
  for (const Case& c : cases) {
    // Around the two bounds too: just inside and just past each.
    for (const std::size_t size : {std::size_t{24}, std::size_t{25}, std::size_t{80}, std::size_t{81},
                                   std::size_t{104}, std::size_t{105}, c.diagnostics.size()}) {
      if (size > c.diagnostics.size()) continue;
      const std::vector<std::string> all(c.diagnostics.begin(), c.diagnostics.begin() + static_cast<std::ptrdiff_t>(size));
      DiagnosticSelection selection;
      for (const std::string& text : all) selection.offer(text);
      const std::vector<std::string> kept = selection.kept();
      const std::string where = c.name + ", " + std::to_string(size) + " diagnostics";

      EXPECT_EQ(selection.count(), static_cast<std::int64_t>(all.size())) << where;
      EXPECT_LE(kept.size(), kDiagnosticsKeptInOrder + kDiagnosticsKeptInPlainOrder) << where;
      // The coverage issue's names, in the order found.
      EXPECT_EQ(firstOf(kept, kDiagnosticsKeptInOrder), firstOf(all, kDiagnosticsKeptInOrder)) << where;
      // The head of the sorted list, ties in the order found.
      EXPECT_EQ(firstOf(sortedAsToday(kept), kDiagnosticsKeptInPlainOrder),
                firstOf(sortedAsToday(all), kDiagnosticsKeptInPlainOrder))
          << where;
      // Kept in the order found; all of them while they fit.
      EXPECT_TRUE(isSubsequence(kept, all)) << where;
      if (all.size() <= kDiagnosticsKeptInPlainOrder) {
        EXPECT_EQ(kept, all) << where;
      }
      // And what the host receives is the same.
      if (!all.empty()) {
        EXPECT_EQ(invalidRow(kept), invalidRow(all)) << where;
      }
    }
  }
}

}  // namespace
}  // namespace orvex::progress
