/*
 * Checks the worktree panel's content builders against hand-built snapshots. It covers row badges,
 * relative-time text, per-row context actions, search, filter and sort order, the row cap, the
 * merge-target chooser, selection eligibility, the full panel tree, unavailable content and error
 * text, worktree IDs, and how view-state names are parsed. Helpers build records with a fixed head
 * and times ten seconds before a fixed clock, and wrap them in a snapshot rooted at /r with target
 * main. Assertions compare single fields or whole canonical JSON text, so key order and exact
 * strings are pinned.
 */
#include "plugins/worktrees/panel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugins/kit/envelope.h"
#include "plugins/worktrees/choices.h"
#include "plugins/worktrees/worktree_table.h"

namespace orvex::branchyard {
namespace {

using json::Value;

// A fixed clock, so relative times and freshness come out the same on every run. Records built
// below default to ten seconds before it, which renders as "now".
constexpr Seconds kNow = 1'700'000'000;

// Defaults give the plainest row: clean, unmerged, zero ahead, neither locked nor prunable.
// Passing std::nullopt for dirty models a worktree whose changes have not been checked yet.
WorktreeRecord worktree(std::string path, std::optional<std::string> branch, bool merged = false,
                        std::optional<bool> dirty = false, std::int64_t ahead = 0) {
  WorktreeRecord w;
  w.path = std::move(path);
  // Detached rows are titled "detached-" plus the first eight characters of this head, which is
  // why the tests expect "detached-01234567".
  w.head = "0123456789abcdef";
  w.branch = std::move(branch);
  w.merged = merged;
  w.dirty = dirty;
  w.ahead = ahead;
  // Both times share one value, so recency sorts only separate rows whose updatedAt a test
  // overrides.
  w.updatedAt = w.commitDate = kNow - 10;
  return w;
}

// Root /r, common directory /r/.git and target main. The branch set defaults to just the target;
// the chooser tests replace it.
RepositorySnapshot snapshotOf(std::vector<WorktreeRecord> worktrees, std::set<std::string> branches = {"main"}) {
  return RepositorySnapshot{"/r", "/r/.git", "main", std::move(worktrees), std::move(branches)};
}

// The expected strings in these tests are written in the key order this canonical form produces,
// so a plain string compare checks every key and value.
std::string text(const Value& v) { return *plugins::pluginCanonicalJSON(v); }

// Returns the first direct child with the given type and, when `id` is non-empty, that id, or
// nullptr if none. It dereferences "children" and "type" unchecked, so `root` must be a container
// node whose children all carry a type.
const Value* childOfType(const Value& root, std::string_view type, std::string_view id = "") {
  for (const Value& child : root.find("children")->asArray()) {
    if (child.find("type")->asString() != type) continue;
    if (!id.empty() && (child.find("id") == nullptr || child.find("id")->asString() != id)) continue;
    return &child;
  }
  return nullptr;
}

// Visible row titles in display order. The focused path is empty, so no row gets the focused
// suffix.
std::vector<std::string> rowTitles(const RepositorySnapshot& s, const WorktreeViewState& state) {
  std::vector<std::string> out;
  const Value list = worktreeList(s, "", state, kNow);
  for (const Value& item : list.find("items")->asArray()) {
    out.push_back(item.find("title")->asString());
  }
  return out;
}

// The cases show badge precedence: prunable beats locked, locked beats unknown cleanliness,
// unknown beats dirty, and dirty beats the plain merged/unmerged badge. Merge state survives only
// as a suffix on the checking and dirty badges.
TEST(WorktreeTable, StateBadges) {
  struct Case {
    bool prunable, locked, merged;
    std::optional<bool> dirty;
    std::string metadata, tone, symbol;
  };
  const std::vector<Case> cases = {
      {true, true, true, true, "Prunable", "error", "trash.slash"},
      {false, true, false, true, "Locked", "warning", "lock"},
      {false, false, true, std::nullopt, "Merged · checking", "secondary", "ellipsis.circle"},
      {false, false, false, std::nullopt, "Unmerged · checking", "accent", "ellipsis.circle"},
      {false, false, true, false, "Merged", "success", "checkmark.circle.fill"},
      {false, false, false, false, "Unmerged", "accent", "arrow.triangle.branch"},
      {false, false, true, true, "Dirty · merged", "warning", "circle.fill"},
      {false, false, false, true, "Dirty · unmerged", "warning", "circle.fill"},
  };
  for (const Case& c : cases) {
    // The row path "/r.x" differs from the focused path "/r", so the focused suffix never appears
    // here.
    WorktreeRecord w = worktree("/r.x", "x", c.merged, c.dirty);
    w.prunable = c.prunable;
    w.locked = c.locked;
    const Value row = worktreeList(snapshotOf({w}), "/r", {}, kNow).find("items")->asArray().front();
    EXPECT_EQ(row.find("metadata")->asString(), c.metadata);
    EXPECT_EQ(row.find("tone")->asString(), c.tone) << c.metadata;
    EXPECT_EQ(row.find("systemImageName")->asString(), c.symbol) << c.metadata;
  }
}

TEST(WorktreeTable, RelativeUpdatedText) {
  ::setenv("TZ", "UTC", 1);
  // Boundaries: anything under 60 s, including a time in the future (-5), is "now". After that,
  // minutes, hours and days are truncated, e.g. 3599 s gives "59m". From 604800 s (seven days) on,
  // a month and day is shown, which is why TZ is set first.
  const std::vector<std::pair<Seconds, std::string>> cases = {
      {-5, "now"},       {59, "now"},     {60, "1m"},      {3599, "59m"},  {3600, "1h"},
      {86399, "23h"},    {86400, "1d"},   {604799, "6d"},  {604800, "Nov 7"},
  };
  for (const auto& [ago, expected] : cases) EXPECT_EQ(relativeUpdatedText(kNow - ago, kNow), expected) << ago;
  // The distant-past sentinel renders as "Unknown" instead of a date.
  EXPECT_EQ(relativeUpdatedText(kDistantPast, kNow), "Unknown");
}

TEST(WorktreeTable, RowsCarryTheirKeysAndOnlyTheActionsThatApply) {
  WorktreeRecord focused = worktree("/r", "main", true);
  WorktreeRecord feature = worktree("/r.feature", "feature", false, true, 5);
  WorktreeRecord detached = worktree("/r.detached", std::nullopt);
  WorktreeRecord stale = worktree("/r.stale", "stale");
  stale.prunable = true;
  WorktreeRecord onTarget = worktree("/r.other", "main", true);
  WorktreeViewState state;
  // Selection is keyed by worktreeID of the path, not by the path itself.
  state.selectedWorktreeIDs = {worktreeID("/r.feature")};
  const Value list = worktreeList(snapshotOf({focused, feature, detached, stale, onTarget}), "/r", state, kNow);
  const json::Array& items = list.find("items")->asArray();
  ASSERT_EQ(items.size(), 5u);
  // Cuts each action id at its first '-', so "merge-<id>" becomes "merge". The result is a
  // space-separated list that is easy to compare.
  const auto actions = [&](std::size_t i) {
    std::string ids;
    for (const Value& a : items[i].find("contextActions")->asArray()) {
      const std::string& id = a.find("id")->asString();
      ids += id.substr(0, id.find('-')) + " ";
    }
    return ids;
  };
  // The row whose path equals the focused path gets a "focused" suffix joined by two spaces, a
  // middle dot and two spaces.
  EXPECT_EQ(items[0].find("title")->asString(), "main  \u00b7  focused");
  // Neither the focused row nor a row already on the target branch (items[4]) gets merge or
  // remove. The unmerged branch gets both, the detached row only remove, and the prunable row
  // prune in place of remove.
  EXPECT_EQ(actions(0), "refresh reveal copy ");
  EXPECT_EQ(actions(1), "merge refresh reveal copy remove ");
  EXPECT_EQ(actions(2), "refresh reveal copy remove ");
  EXPECT_EQ(actions(3), "refresh reveal copy prune ");
  EXPECT_EQ(actions(4), "refresh reveal copy ");
  // `value` is the ahead count, with a "+" only when positive; zero prints as a bare "0", unlike
  // the Ahead metric's "+0".
  EXPECT_EQ(items[1].find("value")->asString(), "+5");
  EXPECT_EQ(items[0].find("value")->asString(), "0");
  EXPECT_TRUE(items[1].find("isSelected")->asBool());
  EXPECT_EQ(items[2].find("title")->asString(), "detached-01234567");
  // The full row: actionID is "open-<id>", context actions come in a fixed order with only remove
  // marked destructive, the merge title names the target branch, and detail is the path.
  EXPECT_EQ(text(items[1]),
            "{\"actionID\":\"open-" + worktreeID("/r.feature") +
                "\",\"contextActions\":[{\"id\":\"merge-" + worktreeID("/r.feature") +
                "\",\"role\":\"normal\",\"systemImageName\":\"arrow.merge\",\"title\":\"Merge into main\"},"
                "{\"id\":\"refresh-" + worktreeID("/r.feature") +
                "\",\"role\":\"normal\",\"systemImageName\":\"arrow.clockwise\",\"title\":\"Refresh status\"},"
                "{\"id\":\"reveal-" + worktreeID("/r.feature") +
                "\",\"role\":\"normal\",\"systemImageName\":\"folder\",\"title\":\"Reveal in Finder\"},"
                "{\"id\":\"copy-" + worktreeID("/r.feature") +
                "\",\"role\":\"normal\",\"systemImageName\":\"doc.on.doc\",\"title\":\"Copy path\"},"
                "{\"id\":\"remove-" + worktreeID("/r.feature") +
                "\",\"role\":\"destructive\",\"systemImageName\":\"trash\",\"title\":\"Remove worktree\"}],"
                "\"detail\":\"/r.feature\",\"id\":\"" + worktreeID("/r.feature") +
                "\",\"isSelected\":true,\"metadata\":\"Dirty · unmerged\",\"systemImageName\":\"circle.fill\","
                "\"title\":\"feature\",\"tone\":\"warning\",\"updated\":\"now\",\"value\":\"+5\"}");
  // Each column header maps to a sort id. Only the column of the current sort carries a direction,
  // here the default state's "updated" ascending.
  EXPECT_EQ(text(Value::object({{"h", *list.find("headerActions")}})),
            R"({"h":[{"column":"leading","id":"sort-name"},{"column":"metadata","id":"sort-state"},)"
            R"({"column":"updated","direction":"ascending","id":"sort-updated"},{"column":"value","id":"sort-ahead"}]})");
}

TEST(WorktreeTable, SearchFiltersAndSorts) {
  WorktreeRecord a = worktree("/r.a", "Feature/Login", false, true, 2);
  WorktreeRecord b = worktree("/r.b", "fix-10", true, false, 0);
  WorktreeRecord c = worktree("/r.c", "fix-9", false, std::nullopt, 7);
  WorktreeRecord d = worktree("/r.DETACH", std::nullopt, false, false, 1);
  WorktreeRecord e = worktree("/r.e", "locked", false, false, 1);
  e.locked = true;
  a.updatedAt = kNow - 100;
  c.updatedAt = kNow - 5;
  const RepositorySnapshot s = snapshotOf({a, b, c, d, e});
  WorktreeViewState state;
  // Search is trimmed and case-insensitive, so "  LOGIN\n" matches "Feature/Login".
  state.search = "  LOGIN\n";
  EXPECT_EQ(rowTitles(s, state), (std::vector<std::string>{"Feature/Login"}));
  // Detached rows match on their displayed title.
  state.search = "detached";
  EXPECT_EQ(rowTitles(s, state), (std::vector<std::string>{"detached-01234567"}));
  // Only d's path contains "r.detach" when case is ignored ("/r.DETACH").
  state.search = "r.detach";  // the path matches too
  EXPECT_EQ(rowTitles(s, state).size(), 1u);
  state.search.clear();
  // Unknown cleanliness passes neither cleanliness filter.
  state.cleanlinessFilter = WorktreeCleanlinessFilter::Clean;
  // The Clean filter keeps only dirty == false rows. a is dirty and c is unknown, which leaves b,
  // d and e in the default order.
  EXPECT_EQ(rowTitles(s, state), (std::vector<std::string>{"fix-10", "detached-01234567", "locked"}));
  state.cleanlinessFilter = WorktreeCleanlinessFilter::Dirty;
  state.mergeFilter = WorktreeMergeFilter::Unmerged;
  // Filters combine: dirty and unmerged together leave only a.
  EXPECT_EQ(rowTitles(s, state), (std::vector<std::string>{"Feature/Login"}));
  state = {};
  // b, d and e share an updatedAt, and equal keys keep snapshot order in both directions (see
  // Recent/Oldest, and Ahead/AheadDescending for the two rows at 1). Name order ignores case
  // ("detached" before "Feature") and compares digit runs by value ("fix-9" before "fix-10").
  // State ascending runs locked, dirty, checking, unmerged, merged.
  const std::vector<std::pair<WorktreeSort, std::vector<std::string>>> sorts = {
      {WorktreeSort::Recent, {"fix-9", "fix-10", "detached-01234567", "locked", "Feature/Login"}},
      {WorktreeSort::Oldest, {"Feature/Login", "fix-10", "detached-01234567", "locked", "fix-9"}},
      {WorktreeSort::Name, {"detached-01234567", "Feature/Login", "fix-9", "fix-10", "locked"}},
      {WorktreeSort::NameDescending, {"locked", "fix-10", "fix-9", "Feature/Login", "detached-01234567"}},
      {WorktreeSort::State, {"locked", "Feature/Login", "fix-9", "detached-01234567", "fix-10"}},
      {WorktreeSort::StateDescending, {"fix-10", "fix-9", "detached-01234567", "Feature/Login", "locked"}},
      {WorktreeSort::Ahead, {"fix-10", "detached-01234567", "locked", "Feature/Login", "fix-9"}},
      {WorktreeSort::AheadDescending, {"fix-9", "Feature/Login", "detached-01234567", "locked", "fix-10"}},
  };
  for (const auto& [sort, expected] : sorts) {
    state.sort = sort;
    // rawValue names the failing sort in the assertion output.
    EXPECT_EQ(rowTitles(s, state), expected) << rawValue(sort);
  }
}

// With 250 worktrees the list shows only kMaximumRows rows, yet the Worktrees metric still reports
// all 250.
TEST(WorktreeTable, AtMostTwoHundredRowsButEveryWorktreeCounts) {
  std::vector<WorktreeRecord> many;
  for (int i = 0; i < 250; ++i) many.push_back(worktree("/r." + std::to_string(i), "b" + std::to_string(i)));
  const Value content = worktreePanelContent(snapshotOf(many), "/r", {}, std::nullopt, kNow);
  EXPECT_EQ(childOfType(content, "list")->find("items")->asArray().size(), kMaximumRows);
  EXPECT_NE(text(content).find(R"("label":"Worktrees","systemImageName":"arrow.triangle.branch","tone":"accent","value":"250")"),
            std::string::npos);
}

TEST(TargetChooser, OffersTheTargetFirstAndAtMostTwentyChoices) {
  // 28 branches in all: main, b1 to b24, and three that contain "log".
  std::set<std::string> branches = {"main"};
  for (int i = 1; i <= 24; ++i) branches.insert("b" + std::to_string(i));
  branches.insert("Fix-log");
  branches.insert("login");
  branches.insert("x-login");
  WorktreeViewState state;
  const RepositorySnapshot s = snapshotOf({}, branches);
  TargetChooser all = targetChooser(s, state);
  // With no search, the chooser lists the target first and cuts the list at 20. `matches` counts
  // every branch, target included (28).
  ASSERT_EQ(all.choices.size(), 20u);
  EXPECT_EQ(all.choices[0].branch, "main");
  EXPECT_EQ(all.choices[1].branch, "b1");
  EXPECT_EQ(all.choices[2].branch, "b2");  // digits by value: b2 before b10
  // Choice ids are "target-option-" plus the choice's index in the list.
  EXPECT_EQ(all.choices[19].id, "target-option-19");
  EXPECT_EQ(all.matches, 28u);
  EXPECT_EQ(all.shown, 20u);

  struct Case {
    std::string search;
    std::vector<std::string> branches;
    std::size_t matches, shown;
  };
  const std::vector<Case> cases = {
      // Names beginning with the search come first.
      {" LOG\n", {"main", "login", "Fix-log", "x-login"}, 3, 3},
      {"nothing", {"main"}, 0, 0},
      {"ma", {"main"}, 1, 1},
      {"b1", {"main", "b1", "b10", "b11", "b12", "b13", "b14", "b15", "b16", "b17", "b18", "b19"}, 11, 11},
  };
  for (const Case& c : cases) {
    state.targetSearch = c.search;
    const TargetChooser chooser = targetChooser(s, state);
    std::vector<std::string> names;
    for (const auto& choice : chooser.choices) names.push_back(choice.branch);
    EXPECT_EQ(names, c.branches) << c.search;
    EXPECT_EQ(chooser.matches, c.matches) << c.search;
    EXPECT_EQ(chooser.shown, c.shown) << c.search;
  }
  // A failed branch listing still offers the current target.
  const TargetChooser empty = targetChooser(snapshotOf({}, {}), {});
  EXPECT_EQ(empty.matches, 0u);
  EXPECT_EQ(empty.shown, 1u);
}

TEST(Selection, MergeAndRemovalEligibilityDiffer) {
  WorktreeRecord main = worktree("/r", "main", true);
  WorktreeRecord lockedClean = worktree("/r.locked", "locked");
  lockedClean.locked = true;
  WorktreeRecord detached = worktree("/r.det", std::nullopt);
  WorktreeRecord unknown = worktree("/r.unknown", "unknown", false, std::nullopt);
  WorktreeRecord dirty = worktree("/r.dirty", "dirty", false, true);
  WorktreeRecord merged = worktree("/r.merged", "merged", true);
  WorktreeRecord stale = worktree("/r.stale", "stale");
  stale.prunable = true;
  const RepositorySnapshot s = snapshotOf({main, lockedClean, detached, unknown, dirty, merged, stale});
  // "not-a-row" matches no worktree and is ignored. Results follow snapshot order.
  std::set<std::string> all = {"not-a-row"};
  for (const WorktreeRecord& w : s.worktrees) all.insert(worktreeID(w.path));
  const auto paths = [](const std::vector<WorktreeRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.path);
    return out;
  };
  // Only branch-bearing, unmerged, non-prunable rows whose cleanliness is not known to be dirty
  // are mergeable; a lock does not block a merge. Removal excludes locked, dirty and prunable rows
  // and the target-branch row /r, but allows detached and unknown-cleanliness ones.
  EXPECT_EQ(paths(mergeableSelection(s, all)), (std::vector<std::string>{"/r.locked", "/r.unknown"}));
  EXPECT_EQ(paths(removableSelection(s, all)), (std::vector<std::string>{"/r.det", "/r.unknown", "/r.merged"}));
}

// Every fixed node appears in order even with no worktrees. No banner, chooser, selection bar or
// confirmation appears without the state that calls for it. Zero Unmerged and Dirty counts use the
// success tone.
TEST(PanelContent, AnEmptyRepositoryStillHasEveryFixedNode) {
  const Value content = worktreePanelContent(snapshotOf({}), "/r", {}, std::nullopt, kNow);
  EXPECT_EQ(text(content),
            R"({"children":[{"metrics":[)"
            R"({"detail":"Registered","label":"Worktrees","systemImageName":"arrow.triangle.branch","tone":"accent","value":"0"},)"
            R"({"detail":"Into main","label":"Unmerged","systemImageName":"arrow.merge","tone":"success","value":"0"},)"
            R"({"detail":"Known local changes","label":"Dirty","systemImageName":"pencil.and.outline","tone":"success","value":"0"},)"
            R"({"detail":"Commits across branches","label":"Ahead","systemImageName":"arrow.up.right","tone":"neutral","value":"+0"}],"type":"metricGrid"},)"
            R"({"id":"search","placeholder":"Filter branch or path","type":"searchField","value":""},)"
            R"({"id":"merge-filter","label":"Merge","options":[{"label":"All","value":"all"},{"label":"Merged","value":"merged"},{"label":"Unmerged","value":"unmerged"}],"type":"segmentedChoice","value":"all"},)"
            R"({"id":"cleanliness-filter","label":"Changes","options":[{"label":"All","value":"all"},{"label":"Clean","value":"clean"},{"label":"Dirty","value":"dirty"}],"type":"segmentedChoice","value":"all"},)"
            R"({"id":"toggle-target","role":"normal","systemImageName":"chevron.right","title":"Merge target · main","type":"button"},)"
            R"({"headerActions":[{"column":"leading","id":"sort-name"},{"column":"metadata","id":"sort-state"},{"column":"updated","direction":"ascending","id":"sort-updated"},{"column":"value","id":"sort-ahead"}],)"
            R"("items":[],"leadingLabel":"Branch / path","metadataLabel":"State","selectionID":"worktree-selection","showsColumnHeader":true,"type":"list","updatedLabel":"Updated","valueLabel":"Ahead"},)"
            R"({"id":"create","placeholder":"New worktree branch name","submitTitle":"Create","systemImageName":"plus","type":"textField","value":""},)"
            R"({"style":"caption","text":"Right-click a row for merge, remove, refresh, reveal, and copy actions. Dirty checks are cached and refreshed in a bounded rotating window.","tone":"secondary","type":"text"}],"direction":"vertical","type":"stack"})");
}

TEST(PanelContent, BannerChooserSelectionAndConfirmation) {
  WorktreeViewState state;
  // The message is longer than kMessageScalars. Cutting it at 500 drops the newline and the
  // control character along with the excess.
  state.message = std::string(550, 'm') + "\n\u202e";
  state.messageIsError = true;
  state.targetPickerExpanded = true;
  // "gone" matches no row but still counts in "2 selected". The eligibility counts cover only the
  // locked row: mergeable, not removable.
  state.selectedWorktreeIDs = {worktreeID("/r.locked"), "gone"};
  WorktreeRecord locked = worktree("/r.locked", "feature");
  locked.locked = true;
  const RepositorySnapshot s = snapshotOf({worktree("/r", "main", true), locked}, {"main", "feature"});
  const Value content = worktreePanelContent(s, "/r", state, std::nullopt, kNow);
  const Value* banner = childOfType(content, "state");
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->find("title")->asString(), "Action needs attention");
  EXPECT_EQ(banner->find("message")->asString(), std::string(500, 'm'));
  // A running creation is the only banner.
  const Value creating = worktreePanelContent(s, "/r", state, std::string("new"), kNow);
  EXPECT_EQ(childOfType(creating, "state")->find("kind")->asString(), "loading");
  EXPECT_EQ(childOfType(creating, "state")->find("title")->asString(), "Creating new");
  // A non-error message gets the "Worktrees updated" title.
  state.messageIsError = false;
  EXPECT_EQ(childOfType(worktreePanelContent(s, "/r", state, std::nullopt, kNow), "state")->find("title")->asString(),
            "Worktrees updated");

  const std::string all = text(content);
  // The chooser subtitle counts matching branches. The select marks the current target with a
  // checkmark and has it selected as target-option-0.
  EXPECT_NE(all.find(R"("subtitle":"2 matching local branches. Branches refresh automatically.","systemImageName":"scope","title":"Change merge target")"),
            std::string::npos);
  EXPECT_NE(all.find(R"({"label":"main","systemImageName":"checkmark","value":"target-option-0"},{"label":"feature","systemImageName":"arrow.triangle.branch","value":"target-option-1"}],"type":"select","value":"target-option-0"})"),
            std::string::npos);
  EXPECT_NE(all.find(R"("subtitle":"1 mergeable · 0 removable. Ineligible worktrees are left untouched.","systemImageName":"checkmark.circle","title":"2 selected")"),
            std::string::npos);
  // bulk-merge is titled with the mergeable count and is followed directly by clear-selection:
  // with nothing removable, no removal button comes between them.
  EXPECT_NE(all.find(R"({"children":[{"id":"bulk-merge","role":"normal","systemImageName":"arrow.merge","title":"Merge 1","type":"button"},{"id":"clear-selection")"),
            std::string::npos);

  // Names from outside are shown without controls while the operation keeps them.
  state.pending = RemoveOne{"id", "evil\u202egnp.exe", "/r/a\u2066b\nc"};
  const std::string confirm = text(worktreePanelContent(s, "/r", state, std::nullopt, kNow));
  // Confirm is destructive and Cancel normal, side by side in a horizontal stack inside a
  // warning-toned section.
  EXPECT_NE(confirm.find(R"({"children":[{"children":[{"id":"confirm","role":"destructive","systemImageName":"checkmark","title":"Confirm","type":"button"},{"id":"cancel","role":"normal","title":"Cancel","type":"button"}],"direction":"horizontal","type":"stack"}],)"
                         R"("subtitle":"This unregisters and deletes the clean worktree at /r/abc. The branch is kept.","systemImageName":"exclamationmark.triangle","title":"Remove evilgnp.exe?","tone":"warning","type":"section"})"),
            std::string::npos)
      << confirm;
  EXPECT_EQ(std::get<RemoveOne>(*state.pending).path, "/r/a\u2066b\nc");
  // Each pending kind has its own title. Batch titles use the count, and RemoveMany keeps the
  // plural "worktrees" even for one.
  const std::vector<std::pair<PendingOperation, std::string>> titles = {
      {MergeOne{"i", "f", "main"}, "Merge f into main?"},
      {MergeMany{{"a", "b"}, "main"}, "Merge 2 worktrees into main?"},
      {RemoveMany{{"a"}}, "Remove 1 worktrees?"},
      {PruneOne{"i", "/gone"}, "Prune stale worktree?"},
  };
  for (const auto& [op, title] : titles) {
    state.pending = op;
    EXPECT_NE(text(worktreePanelContent(s, "/r", state, std::nullopt, kNow)).find("\"title\":\"" + title + "\""),
              std::string::npos)
        << title;
  }
}

TEST(PanelContent, UnavailableContentHasFiveKeys) {
  // The message is cut to 500 scalars, and the node has exactly kind, message, systemImageName,
  // title and type.
  EXPECT_EQ(text(unavailableContent(std::string(600, 'x'))),
            R"({"kind":"error","message":")" + std::string(500, 'x') +
                R"(","systemImageName":"exclamationmark.triangle","title":"Worktrees unavailable","type":"state"})");
  // A platform error shows the generic text, while an unsafe-operation error shows its description
  // with the U+202E control removed.
  EXPECT_EQ(panelMessage(BranchyardError::platform(5)), "The worktree operation failed.");
  EXPECT_EQ(panelMessage(BranchyardError::unsafeOperation("a\u202eb")), "ab");
}

TEST(WorktreeIdentity, IsTheFnvHashOfThePath) {
  // Fixed expected values pin the ID format, 16 lowercase hex digits, so IDs stay stable across
  // runs. The empty path still yields an ID.
  EXPECT_EQ(worktreeID("/tmp/repo"), "72efbd138b629fe8");
  EXPECT_EQ(worktreeID("/tmp/repo.feature"), "50a9d8ee0d84e044");
  EXPECT_EQ(worktreeID(""), "cbf29ce484222325");
}

TEST(ViewState, RawValuesMatchExactly) {
  // Names must match case exactly and the empty name is rejected. "dirty" is a cleanliness value,
  // not a merge-filter value, and rawValue round-trips through worktreeSortNamed.
  EXPECT_EQ(worktreeSortNamed("nameDescending"), WorktreeSort::NameDescending);
  EXPECT_EQ(worktreeSortNamed("NameDescending"), std::nullopt);
  EXPECT_EQ(worktreeSortNamed(""), std::nullopt);
  EXPECT_EQ(mergeFilterNamed("dirty"), std::nullopt);
  EXPECT_EQ(cleanlinessFilterNamed("dirty"), WorktreeCleanlinessFilter::Dirty);
  for (const WorktreeSort sort : {WorktreeSort::Recent, WorktreeSort::AheadDescending}) {
    EXPECT_EQ(worktreeSortNamed(rawValue(sort)), sort);
  }
}

}  // namespace
}  // namespace orvex::branchyard
