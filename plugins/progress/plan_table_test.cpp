/*
 * Tests the plan table parser on text and on files: which rows count, which rows become
 * diagnostics and in what order, how the detail bound affects the need checks, and which files
 * give the empty snapshot.
 */
#include "plugins/progress/plan_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "plugins/progress/resource_checks.h"
#include "plugins/progress/testing/scratch_tree.h"

namespace orvex::progress {
namespace {

using ::testing::ElementsAre;

// The header row, "1" and "1.2." are not leaf ids and pass silently. Row 2.1 has only six cells,
// "Ready" fails because case matters, and the second 2.3 is a duplicate. The needs "../other/2.1"
// and "leaf-x" are not leaf ids and are not checked.
TEST(PlanTable, ReadsLeafRowsAndChecksTheirNeeds) {
  const PlanSnapshot plan = parsePlanText(
      "# Plan\n\n| Leaf | Owns | Needs | Tier | Planned wave | State |\n|---|---|---|---|---|---|\n"
      "| 1.1.1 | a | - | judgment | 1 | VERIFIED |\n"
      "| 1.1.2 | b | 1.1.1 , leaf-1.1.3,, ../other/2.1, leaf-x | t | 1 | IN-FLIGHT |\n"
      "|1.2|c|leaf-1.1.1|t|2|READY|\n"
      "| 1 | single | - | t | 1 | READY |\n| 1.2. | dot | - | t | 1 | READY |\n"
      "| \u0661.\u0662 | arabic-indic | - | t | 1 | WAITING |\n"
      "| 2.1 | four | - | READY |\n"
      "| 2.2 | a | - | t | 1 | Ready |\n"
      "| 2.3 | a | - | t | 1 | ABANDONED |\n| 2.3 | a | - | t | 1 | READY |\n");
  // One row is accepted per state: 1.1.1, 1.1.2, 1.2, the Arabic-Indic id and the first 2.3.
  EXPECT_EQ(plan.totals, (LeafTotals{1, 1, 1, 1, 1}));
  ASSERT_EQ(plan.leaves.size(), 5u);
  EXPECT_EQ(plan.leaves[0], (PlanLeaf{"1.1.1", {}, "VERIFIED"}));
  EXPECT_EQ(plan.leaves[1], (PlanLeaf{"1.1.2", {"1.1.1", "leaf-1.1.3", "../other/2.1", "leaf-x"}, "IN-FLIGHT"}));
  EXPECT_EQ(plan.leaves[2], (PlanLeaf{"1.2", {"leaf-1.1.1"}, "READY"}));
  EXPECT_EQ(plan.leaves[3].id, "\u0661.\u0662");
  // Row diagnostics come in line order, and need diagnostics come after all of them.
  EXPECT_THAT(plan.diagnostics, ElementsAre("PLAN row 2.1 has too few columns", "PLAN row 2.2 has invalid state Ready",
                                            "PLAN has duplicate leaf 2.3", "PLAN leaf 1.1.2 needs unknown leaf-1.1.3"));
}

TEST(PlanTable, AnInvalidRowDoesNotTakeTheIdFromALaterValidOne) {
  // The DONE row is rejected before its id is claimed, so the WAITING row still counts.
  const PlanSnapshot plan = parsePlanText("| 3.1 | a | - | t | 1 | DONE |\n| 3.1 | a | - | t | 1 | WAITING |\n");
  EXPECT_THAT(plan.diagnostics, ElementsAre("PLAN row 3.1 has invalid state DONE"));
  EXPECT_EQ(plan.totals.waiting, 1);
}

TEST(PlanTable, CountsEveryRowButKeepsABoundedDetail) {
  std::string rows;
  for (int i = 1; i <= 300; ++i) rows += "| 1." + std::to_string(i) + " | o | - | t | 1 | READY |\n";
  // Here 2.1 is the 301st leaf row and falls beyond the 256 that are kept, so its needs are never
  // checked and 301 − 256 = 45 rows are omitted.
  const std::string text = rows + "| 2.1 | o | 1.300, 1.256 | t | 1 | WAITING |\n";
  const PlanSnapshot plan = parsePlanText(text);
  EXPECT_EQ(plan.totals.ready, 300);
  EXPECT_EQ(plan.totals.waiting, 1);
  EXPECT_EQ(plan.leaves.size(), kPlanLeafLimit);
  // The need is checked only against the leaves kept, so the 300th is unknown.
  EXPECT_THAT(plan.diagnostics, ElementsAre("PLAN has 45 leaf row(s) beyond bounded detail"));
  // With 2.1 first, rows 1.1 through 1.255 fill the rest of the detail, and 1.256 through 1.300
  // are the 45 omitted.
  const PlanSnapshot inside = parsePlanText("| 2.1 | o | 1.300 | t | 1 | WAITING |\n" + rows);
  EXPECT_THAT(inside.diagnostics, ElementsAre("PLAN has 45 leaf row(s) beyond bounded detail",
                                              "PLAN leaf 2.1 needs unknown 1.300"));
}

TEST(PlanTable, UnreadableOrLineBreakFreeFilesGiveTheEmptyPlan) {
  testing::ScratchTree tree;
  const std::string row = "| 1.1 | a | - | t | 1 | READY |\n";
  EXPECT_EQ(parsePlanTable(tree.write("ok/PLAN.md", row)).totals.ready, 1);
  EXPECT_EQ(parsePlanTable(tree.path("missing/PLAN.md")), PlanSnapshot{});
  EXPECT_EQ(parsePlanTable(tree.write("prose/PLAN.md", "# nothing planned\n")), PlanSnapshot{});
  // With CR LF endings the whole file is one line containing a line feed, and parsePlanText skips
  // it.
  EXPECT_EQ(parsePlanTable(tree.write("crlf/PLAN.md", "| 1.1 | a | - | t | 1 | VERIFIED |\r\n| 1.2 | a | - | t | 1 | "
                                                      "READY |\r\n")),
            PlanSnapshot{});
  // The link's target is a valid plan, but the link itself is refused.
  EXPECT_EQ(parsePlanTable(tree.link("link/PLAN.md", tree.path("ok/PLAN.md"))), PlanSnapshot{});
  EXPECT_EQ(parsePlanTable(tree.folder("dir/PLAN.md")), PlanSnapshot{});
  EXPECT_EQ(parsePlanTable(tree.fifo("fifo/PLAN.md")), PlanSnapshot{});
  // The row plus kBoundedTextLimit spaces exceeds the bound.
  EXPECT_EQ(parsePlanTable(tree.write("big/PLAN.md", row + std::string(kBoundedTextLimit, ' '))), PlanSnapshot{});
  // The trailing 0xff byte makes the file invalid UTF-8.
  EXPECT_EQ(parsePlanTable(tree.write("bin/PLAN.md", row + "\xff")), PlanSnapshot{});
}

}  // namespace
}  // namespace orvex::progress
