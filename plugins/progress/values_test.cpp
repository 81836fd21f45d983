/*
 * Pins down the progress value types by example: what a CoverageBox records, bounds and cleans,
 * that kind labels and raw values map both ways, that equality treats canonically equivalent text
 * as equal, the error wording, and that LockedBox loses no update across threads.
 */
#include "plugins/progress/values.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvex::progress {
namespace {

TEST(CoverageBox, RecordsOnlyWhatWasLeftOutAndBoundsWhatItKeeps) {
  CoverageBox box;
  // A zero or negative omitted count records nothing, even with names given, so the list stays
  // empty after both calls.
  box.record(CoverageKind::Entry, "walk", 0, {"x"});
  box.record(CoverageKind::Entry, "walk", -1);
  EXPECT_TRUE(box.issues().empty());

  box.record(CoverageKind::Scope, "budget", 1);
  ASSERT_EQ(box.issues().size(), 1u);
  EXPECT_EQ(box.issues()[0], (CoverageIssue{CoverageKind::Scope, "budget", 1, {}}));

  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("n" + std::to_string(i));
  // With thirty names and a 200-character source, the issue keeps the first 24 names (n0 to n23)
  // and the first 180 characters, while omitted still reads 30.
  box.record(CoverageKind::Ledger, std::string(200, 'a'), 30, names);
  const CoverageIssue& many = box.issues()[1];
  EXPECT_EQ(many.omitted, 30);  // the count stays, past the names kept
  ASSERT_EQ(many.names.size(), 24u);
  EXPECT_EQ(many.names.back(), "n23");
  EXPECT_EQ(many.source, std::string(180, 'a'));

  // Control and bidirectional formatting characters are removed from source and names, while
  // printable text between them, such as "[2J", stays.
  box.record(CoverageKind::ParseError, "/w/.stelko/s#\u202Eevil", 1, {"bad\x1b[2J\u2066name\n"});
  EXPECT_EQ(box.issues()[2].source, "/w/.stelko/s#evil");
  EXPECT_EQ(box.issues()[2].names, std::vector<std::string>{"bad[2Jname"});
}

TEST(CoverageKind, LabelsRoundTripExactly) {
  // Each kind's label reads back to that kind, and only the exact label does: changed case,
  // hyphens, doubled spaces and empty text all fail.
  for (CoverageKind kind : kAllCoverageKinds) EXPECT_EQ(coverageKindFromLabel(coverageKindLabel(kind)), kind);
  EXPECT_EQ(coverageKindFromLabel("parse error"), CoverageKind::ParseError);
  EXPECT_EQ(coverageKindFromLabel("gate detail"), CoverageKind::GateDetail);
  for (const char* wrong : {"parseError", "Parse error", "gate-detail", "", "panel  node"}) {
    EXPECT_FALSE(coverageKindFromLabel(wrong)) << wrong;
  }
}

TEST(AttentionKind, RawValuesArePositions) {
  // Raw values 0 to 7 are positions in kAllAttentionKinds; 8 and -1 read as no kind.
  for (int raw = 0; raw < 8; ++raw) EXPECT_EQ(attentionKindRaw(kAllAttentionKinds[raw]), raw);
  EXPECT_EQ(attentionKindFromRaw(7), AttentionKind::IncompleteCoverage);
  EXPECT_EQ(attentionKindFromRaw(0), AttentionKind::Invalid);
  EXPECT_FALSE(attentionKindFromRaw(8));
  EXPECT_FALSE(attentionKindFromRaw(-1));
}

TEST(ProgressValues, EqualityIsMemberWiseWithCanonicallyEquivalentTexts) {
  GateItem a{"G1", "caf\u00e9", "GATES.md", "/w/GATES.md", GateState::Checked, "true", "success", "Pending",
             std::nullopt, "why"};
  GateItem b = a;
  // The precomposed and decomposed accented e are canonically equivalent, so the items still
  // compare equal.
  b.title = "cafe\u0301";
  EXPECT_EQ(a, b);
  b.evidenceDetail = "other";
  EXPECT_NE(a, b);
  b = a;
  b.cwd = "";
  EXPECT_NE(a, b);  // an empty CWD is not an absent one

  AttentionItem x{"id", AttentionKind::Conflict, "ws", "/r", "s", std::nullopt, "now", {"p"}, std::nullopt};
  AttentionItem y = x;
  EXPECT_EQ(x, y);
  y.lastSemanticEventAt = Date{};
  EXPECT_NE(x, y);

  CurrentWorkspace c{"1", "n", std::nullopt, {"s-\u00e9", "t"}};
  // The scope lists differ in order and in normal form, yet the workspaces compare equal.
  CurrentWorkspace d{"1", "n", std::nullopt, {"t", "s-e\u0301"}};
  EXPECT_EQ(c, d);
  EXPECT_EQ(DispatchSnapshot::empty(), DispatchSnapshot{});
  EXPECT_EQ(&DispatchSnapshot::empty(), &DispatchSnapshot::empty());
}

TEST(ProgressError, Messages) {
  EXPECT_EQ((ProgressError{ProgressErrorKind::SelfTest, "x"}).message(), "Self-test failed: x");
  EXPECT_EQ((ProgressError{ProgressErrorKind::Usage, ""}).message(),
            "usage: stelko-progress [--self-test | --snapshot ROOT]");
  EXPECT_EQ((ProgressError{ProgressErrorKind::CheckerTimedOut, ""}).message(), "The Stelko status command timed out.");
  EXPECT_EQ((ProgressError{ProgressErrorKind::CheckerOutputTooLarge, ""}).message(),
            "The Stelko status command exceeded its output limit.");
}

TEST(LockedBox, WritersOnTwoThreadsLoseNoUpdate) {
  LockedBox<OutputCapture> box(OutputCapture{});
  const auto append = [&] {
    // Two threads each append 1000 bytes under the lock, so a lost update would leave fewer than
    // 2000.
    for (int i = 0; i < 1000; ++i) box.withLock([](OutputCapture& c) { c.data.push_back('x'); });
  };
  std::thread other(append);
  append();
  other.join();
  EXPECT_EQ(box.value().data.size(), 2000u);
  EXPECT_FALSE(box.value().exceededLimit);
}

}  // namespace
}  // namespace orvex::progress
