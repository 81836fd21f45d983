/*
 * Tests the build-slot panel tree by building snapshots from metadata-only records and comparing
 * canonical JSON, either whole or by searching for fragments. The cases cover the empty tree byte
 * for byte, the state node and metric wording, text limits and age labels, the value, tone, image
 * and detail of each row, and the section layout. Only `buildSlotPanelContent`, `recordRow`,
 * `limitPanelText` and `relativeAgeLabel` are called directly. The last test checks that the
 * serialized tree never contains the text SECRETDIGEST.
 */
#include "plugins/buildslots/panel.h"

#include <gtest/gtest.h>

#include "plugins/kit/envelope.h"

namespace orvex::slotkeeper {
namespace {

// Builds a record with fixed metadata: worktree "/w/app", branch main, recipe build, requester
// kind codex and a clean tree. The id comes from the ticket, so ticket 7 gives "id7". `enqueued`
// defaults to 1000, so ages are taken relative to that.
SlotkeeperRecord record(std::uint64_t ticket, SlotkeeperState state, Seconds enqueued = 1000) {
  SlotkeeperRecord r;
  r.id = "id" + std::to_string(ticket);
  r.ticket = ticket;
  r.state = state;
  r.processID = 1;
  r.worktree = "/w/app";
  r.branch = "main";
  r.recipe = "build";
  r.requesterKind = "codex";
  r.enqueuedAt = enqueued;
  r.isDirty = false;
  return r;
}

// Compares trees as canonical text, so key order is fixed. The expected strings below list keys
// alphabetically.
std::string json(const json::Value& v) { return *plugins::pluginCanonicalJSON(v); }

// With nothing queued, the whole tree is pinned. It is a vertical stack of an "empty" state node,
// a metric grid of four zero metrics with neutral tones, and the privacy caption.
TEST(SlotPanel, EmptySnapshotExactly) {
  SlotkeeperSnapshot s;
  EXPECT_EQ(json(buildSlotPanelContent(s, 0)),
            R"({"children":[{"kind":"empty","message":"Orvex build entry points will appear here when invoked.","systemImageName":"checkmark.circle","title":"No builds are waiting","type":"state"},)"
            R"({"metrics":[{"detail":"0 machine slots held","label":"Running","systemImageName":"hammer.fill","tone":"neutral","value":"0"},)"
            R"({"detail":"No independent request waiting","label":"Queued","systemImageName":"list.number","tone":"neutral","value":"0"},)"
            R"({"detail":"Identical in-flight requests","label":"Joined","systemImageName":"arrow.triangle.merge","tone":"neutral","value":"0"},)"
            R"({"detail":"Recent duplicate builds avoided","label":"Saved","systemImageName":"leaf","tone":"neutral","value":"0"}],"type":"metricGrid"},)"
            R"({"style":"caption","systemImageName":"lock.shield","text":"Local metadata only · command arguments, environment values, source contents, and logs are not read.","tone":"secondary","type":"text"}],"direction":"vertical","type":"stack"})");
}

// One running record in slot "0" gives the singular "1 machine slot held" and turns the Running
// metric's tone to accent.
TEST(SlotPanel, StateNodeAndMetrics) {
  SlotkeeperSnapshot running;
  auto r = record(1, SlotkeeperState::running);
  r.slot = "0";
  running.active = {r};
  running.slotsInUse = 1;
  const std::string one = json(buildSlotPanelContent(running, 2000));
  EXPECT_NE(one.find(R"("kind":"empty","message":"No non-joined request is waiting.","systemImageName":"hammer.circle.fill","title":"1 build running")"), std::string::npos);
  EXPECT_NE(one.find(R"("detail":"1 machine slot held")"), std::string::npos);
  EXPECT_NE(one.find(R"("tone":"accent","value":"1")"), std::string::npos);

  // Adding one queued record to the running snapshot changes only the state message, which becomes
  // the count of queued requests left.
  running.active.push_back(record(2, SlotkeeperState::queued));
  EXPECT_NE(json(buildSlotPanelContent(running, 2000)).find(R"("message":"1 queued request remains.")"), std::string::npos);

  // Both queued records share enqueued time 1000, and the "Next" detail names the dev branch of
  // ticket 3. The earlier ticket is therefore the one shown as next, even though it is listed
  // second.
  SlotkeeperSnapshot waiting;
  waiting.active = {record(7, SlotkeeperState::queued), record(3, SlotkeeperState::queued)};
  waiting.active[1].branch = "dev";
  const std::string two = json(buildSlotPanelContent(waiting, 2000));
  EXPECT_NE(two.find(R"("kind":"loading","message":"The oldest eligible checkout will receive the next machine slot.","systemImageName":"hourglass","title":"Build requests are waiting")"), std::string::npos);
  EXPECT_NE(two.find(R"({"detail":"Next: dev · build","label":"Queued","systemImageName":"list.number","tone":"warning","value":"2"})"), std::string::npos);
}

// The limit is in bytes and includes the 3-byte "…". So 121 'r's become 117 'r's plus "…", which
// is exactly 120 bytes.
TEST(SlotPanel, TextLimitsAndAges) {
  EXPECT_EQ(limitPanelText("", 120), "\u2014");
  EXPECT_EQ(limitPanelText(std::string(120, 'r'), 120), std::string(120, 'r'));
  EXPECT_EQ(limitPanelText(std::string(121, 'r'), 120), std::string(117, 'r') + "\u2026");
  std::string accents;
  // Each "e" plus combining acute is 1 + 2 bytes. Sixty pairs make 180 bytes, and the cut at 117
  // bytes falls after exactly 39 whole pairs.
  for (int i = 0; i < 60; ++i) accents += "e\u0301";  // 3 bytes each
  EXPECT_EQ(limitPanelText(accents, 120), accents.substr(0, 117) + "\u2026");
  // "éé" is 4 bytes. With a limit of 3, even one "é" does not fit beside the 3-byte "…", so only
  // "…" remains.
  EXPECT_EQ(limitPanelText("\u00e9\u00e9", 3), "\u2026");
  // Ages are floored to the largest whole unit: 99 s gives "1m", 59.9 s gives "59s" and 172799 s
  // (just under two days) gives "1d". A negative age shows as "0s".
  const std::vector<std::pair<double, std::string>> ages = {
      {99, "1m"}, {59, "59s"}, {59.9, "59s"}, {3600, "1h"}, {86400, "1d"}, {-5, "0s"}, {172799, "1d"}};
  for (const auto& [age, label] : ages) EXPECT_EQ(relativeAgeLabel(1000, 1000 + age), label) << age;
}

// A failed record without an exit code still yields "Failed " with a trailing space. Interruption
// outranks deduplication and the abandoned state. A deduplicated completion shows as a green
// "Joined ✓".
TEST(SlotPanel, RowValuesTonesAndDetail) {
  struct Case {
    SlotkeeperRecord r;
    std::string value, tone, image;
  };
  auto failed = record(1, SlotkeeperState::failed);
  failed.exitCode = 143;
  auto failedBare = record(2, SlotkeeperState::failed);
  auto both = record(3, SlotkeeperState::abandoned);
  both.wasInterrupted = true;
  both.wasDeduplicated = true;
  auto dedup = record(4, SlotkeeperState::completed);
  dedup.wasDeduplicated = true;
  const std::vector<Case> cases = {
      {failed, "Failed 143", "error", "xmark.circle.fill"},
      {failedBare, "Failed ", "error", "xmark.circle.fill"},
      {both, "Interrupted", "error", "person.crop.circle.badge.xmark"},
      {dedup, "Joined \u2713", "success", "checkmark.circle.fill"},
      {record(5, SlotkeeperState::joined), "Joined", "warning", "arrow.triangle.merge"},
      {record(6, SlotkeeperState::queued), "Queued", "warning", "clock"},
  };
  for (const auto& c : cases) {
    auto row = recordRow(c.r, 1100, true, "recent");
    EXPECT_EQ(row.find("value")->asString(), c.value);
    EXPECT_EQ(row.find("tone")->asString(), c.tone);
    EXPECT_EQ(row.find("systemImageName")->asString(), c.image);
    // The action id is "open-", then the section word, a dash and the ticket, for example
    // "open-recent-4".
    EXPECT_EQ(row.find("actionID")->asString(), "open-recent-" + std::to_string(c.r.ticket));
  }
  // The detail joins the worktree's last component, branch, requester kind, requester id cut to 18
  // characters ("session-0123456789"), "changed tree" for a dirty tree and "process exited" for an
  // interrupted one.
  auto r = record(9, SlotkeeperState::abandoned);
  r.requesterID = "session-0123456789abcdef";
  r.isDirty = true;
  r.wasInterrupted = true;
  EXPECT_EQ(recordRow(r, 1100, true, "active").find("detail")->asString(),
            "app · main · codex · session-0123456789 · changed tree · process exited");
  // With `withWorktreeName` false, the leading "app" part is dropped and the rest is unchanged.
  EXPECT_EQ(recordRow(r, 1100, false, "selected").find("detail")->asString(),
            "main · codex · session-0123456789 · changed tree · process exited");
}

// Twenty-five queued records in the selected worktree, one malformed record, a truncated flag and
// two interrupted recent records produce seven top-level children.
TEST(SlotPanel, SectionsNotesAndPrivacy) {
  SlotkeeperSnapshot s;
  s.selectedWorkspace = "/w/app";
  for (std::uint64_t t = 1; t <= 25; ++t) s.active.push_back(record(t, SlotkeeperState::queued, 1000 + static_cast<double>(t)));
  s.malformedCount = 1;
  s.truncated = true;
  auto a = record(90, SlotkeeperState::abandoned);
  a.wasInterrupted = true;
  auto b = a;
  b.ticket = 91;
  s.recent = {a, b};
  auto tree = buildSlotPanelContent(s, 2000);
  const auto& children = tree.find("children")->asArray();
  ASSERT_EQ(children.size(), 7u);
  EXPECT_EQ(children[2].find("title")->asString(), "Selected worktree · app");
  // The selected-worktree list stops at `kSelectedRowLimit` (20), while the all-worktree section
  // below lists all 25 records.
  EXPECT_EQ(children[2].find("children")->asArray()[0].find("items")->asArray().size(), 20u);
  EXPECT_EQ(children[3].find("subtitle")->asString(), "25 build requests across worktrees");
  EXPECT_EQ(children[3].find("children")->asArray()[0].find("items")->asArray().size(), 25u);
  // The notes child joins the malformed count, the interrupted count from the recent records and
  // the truncation notice with " · ".
  EXPECT_EQ(children[5].find("text")->asString(),
            "1 malformed record(s) were ignored · 2 crashed build record(s) shown as interrupted · "
            "Output was bounded and explicitly truncated");
  EXPECT_EQ(json(tree).find("SECRETDIGEST"), std::string::npos);
}

}  // namespace
}  // namespace orvex::slotkeeper
