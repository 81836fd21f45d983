/*
 * Tests the dispatch reader in two ways: parseDispatchText on JSON built by small helpers, and
 * parseDispatchRecord on files in a scratch tree. The helpers wrap waves in a schema 1 document
 * and turn minute offsets into timestamp strings, so small integers set the order of events. Cases
 * cover whole-file faults, the wave limit, shape faults and every event-order rule, each with its
 * expected diagnostics, blocking lines and event count. The last test covers how the latest clean
 * wave decides each leaf.
 */
#include "plugins/progress/dispatch_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "plugins/progress/resource_checks.h"
#include "plugins/progress/testing/scratch_tree.h"
#include "plugins/progress/timestamp.h"

namespace orvex::progress {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Waves text goes in unchanged between the braces, so callers supply the quoted ids and the
// commas.
std::string withWaves(const std::string& waves) { return R"({"schema":1,"waves":{)" + waves + "}}"; }

Date at(const char* text) { return *parseTimestamp(std::string_view(text)); }

// Minutes after 2025-01-01T00:00:00Z as a timestamp text.
std::string minute(int m) {
  char text[32];
  // Hours come from m / 60 and minutes from m % 60, so minute(75) gives "2025-01-01T01:15:00Z"
  // with its quotes. The output stays valid while m is below 1440.
  std::snprintf(text, sizeof text, "\"2025-01-01T%02d:%02d:00Z\"", m / 60, m % 60);
  return text;
}

// Gives a "started" member for a leaf, such as "a":{"handle":"h1","at":"…"}, ready to join with
// commas.
std::string start(const char* leaf, const char* handle, int m) {
  return std::string("\"") + leaf + R"(":{"handle":")" + handle + R"(","at":)" + minute(m) + "}";
}
std::string returned(const char* leaf, int m) { return std::string("\"") + leaf + R"(":{"at":)" + minute(m) + "}"; }

TEST(DispatchRecord, AnOpenWaveBlocksAndDecidesItsLeaves) {
  const DispatchSnapshot snapshot = parseDispatchText(withWaves(
      R"("w1":{"state":"open","leaves":["leaf-1.1"],"started":{},"returned":{},"openedAt":"2025-01-01T00:00:00Z"})"));
  EXPECT_TRUE(snapshot.present);
  EXPECT_THAT(snapshot.blockingWaves, ElementsAre("w1 open"));
  EXPECT_THAT(snapshot.diagnostics, IsEmpty());
  EXPECT_THAT(snapshot.abandonedWaves, IsEmpty());
  ASSERT_EQ(snapshot.statesByLeaf.size(), 1u);
  EXPECT_EQ(snapshot.statesByLeaf.at("1.1"), (DispatchLeafState{"w1", "open", false, false}));
  EXPECT_THAT(snapshot.eventDates, ElementsAre(at("2025-01-01T00:00:00Z")));
}

TEST(DispatchRecord, WholeFileFaultsReplaceTheResult) {
  const std::string ok = withWaves("");
  struct Case {
    std::string text;
    const char* diagnostic;  // nullptr: accepted
  };
  const Case cases[] = {
      {"[]", "dispatch.json is malformed JSON"},
      {"{", "dispatch.json is malformed JSON"},
      {"1", "dispatch.json is malformed JSON"},
      {"{}", "dispatch.json must use schema 1 with waves"},
      {R"({"schema":"1","waves":{}})", "dispatch.json must use schema 1 with waves"},
      {R"({"schema":2,"waves":{}})", "dispatch.json must use schema 1 with waves"},
      {R"({"schema":0.99,"waves":{}})", "dispatch.json must use schema 1 with waves"},
      {R"({"schema":false,"waves":{}})", "dispatch.json must use schema 1 with waves"},
      {R"({"schema":1,"waves":[]})", "dispatch.json must use schema 1 with waves"},
      {R"({"schema":1})", "dispatch.json must use schema 1 with waves"},
      {R"({"schema":1.0,"waves":{}})", nullptr},
      {R"({"schema":1.9,"waves":{},"other":[1]})", nullptr},
      {R"({"schema":true,"waves":{}})", nullptr},
  };
  for (const Case& c : cases) {
    const DispatchSnapshot snapshot = parseDispatchText(c.text);
    EXPECT_TRUE(snapshot.present) << c.text;
    if (c.diagnostic == nullptr) {
      EXPECT_EQ(snapshot, (DispatchSnapshot{true, {}, {}, {}, {}, {}})) << c.text;
    } else {
      EXPECT_EQ(snapshot, (DispatchSnapshot{true, {}, {}, {}, {c.diagnostic}, {}})) << c.text;
    }
  }

  testing::ScratchTree tree;
  // Nothing at the path, or a dangling link, gives the empty snapshot with present false rather
  // than a diagnostic.
  EXPECT_EQ(parseDispatchRecord(tree.path("dispatch.json")), DispatchSnapshot::empty());
  EXPECT_EQ(parseDispatchRecord(tree.link("dangling/dispatch.json", tree.path("nowhere"))), DispatchSnapshot::empty());
  const DispatchSnapshot unreadable{true, {}, {}, {}, {"dispatch.json is unreadable or oversized"}, {}};
  const auto real = tree.write("ok/dispatch.json", ok);
  EXPECT_EQ(parseDispatchRecord(real), (DispatchSnapshot{true, {}, {}, {}, {}, {}}));
  EXPECT_EQ(parseDispatchRecord(tree.folder("dir/dispatch.json")), unreadable);
  EXPECT_EQ(parseDispatchRecord(tree.link("link/dispatch.json", real)), unreadable);
  EXPECT_EQ(parseDispatchRecord(tree.fifo("fifo/dispatch.json")), unreadable);
  // Padding by the full limit in spaces pushes the file past the bound whatever the limit's value.
  EXPECT_EQ(parseDispatchRecord(tree.write("big/dispatch.json", ok + std::string(kBoundedTextLimit, ' '))),
            unreadable);
  EXPECT_EQ(parseDispatchRecord(tree.write("bin/dispatch.json", ok + "\xff")), unreadable);
}

TEST(DispatchRecord, OnlyTheFirstWavesByIdAreExamined) {
  std::string waves;
  for (int i = 0; i < 128; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "w%03d", i);
    // Opening minutes rise with the index, so w127 is the latest wave holding leaf "a" and decides
    // it.
    waves += std::string(i ? "," : "") + "\"" + id +
             R"(":{"state":"open","leaves":["a"],"started":{},"returned":{},"openedAt":)" + minute(i) + "}";
  }
  // Both x ids sort after every w id and are cut by the limit. x1 is not even an object, yet no
  // shape diagnostic appears for it.
  waves += R"(,"x1":"not examined","x2":{})";
  const DispatchSnapshot snapshot = parseDispatchText(withWaves(waves));
  EXPECT_THAT(snapshot.diagnostics, ElementsAre("dispatch has 2 wave(s) beyond the bounded parser"));
  EXPECT_EQ(snapshot.blockingWaves.size(), 128u);
  EXPECT_EQ(snapshot.statesByLeaf.at("a").wave, "w127");
}

TEST(DispatchRecord, WavesOfTheWrongShapeAreSkipped) {
  const std::string body = R"({"state":"open","leaves":["a"],"started":{},"returned":{},"openedAt":"2025-01-01T00:00:00Z"})";
  // In turn: a 65-byte id, "." and "..", a space, a slash, an unknown state, empty leaves, an
  // exact duplicate and a normalised duplicate, a non-string leaf, a missing or array started, and
  // a missing or numeric openedAt. Last is a wave that is not an object.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(65, 'w'), body},
      {".", body},
      {"..", body},
      {"a b", body},
      {"a/b", body},
      {"w", R"({"state":"done","leaves":["a"],"started":{},"returned":{},"openedAt":"2025-01-01T00:00:00Z"})"},
      {"w", R"({"state":"open","leaves":[],"started":{},"returned":{},"openedAt":"2025-01-01T00:00:00Z"})"},
      {"w", R"({"state":"open","leaves":["a","a"],"started":{},"returned":{},"openedAt":"2025-01-01T00:00:00Z"})"},
      {"w", R"({"state":"open","leaves":["leaf-a","a"],"started":{},"returned":{},"openedAt":"2025-01-01T00:00:00Z"})"},
      {"w", R"({"state":"open","leaves":["a",1],"started":{},"returned":{},"openedAt":"2025-01-01T00:00:00Z"})"},
      {"w", R"({"state":"open","leaves":["a"],"returned":{},"openedAt":"2025-01-01T00:00:00Z"})"},
      {"w", R"({"state":"open","leaves":["a"],"started":[],"returned":{},"openedAt":"2025-01-01T00:00:00Z"})"},
      {"w", R"({"state":"open","leaves":["a"],"started":{},"returned":{}})"},
      {"w", R"({"state":"open","leaves":["a"],"started":{},"returned":{},"openedAt":1735689600})"},
      {"w", R"("open")"},
  };
  for (const auto& [id, wave] : cases) {
    const DispatchSnapshot snapshot = parseDispatchText(withWaves("\"" + id + "\":" + wave));
    EXPECT_THAT(snapshot.diagnostics, ElementsAre("dispatch wave " + id + " has invalid shape")) << wave;
    EXPECT_THAT(snapshot.eventDates, IsEmpty());
    EXPECT_THAT(snapshot.blockingWaves, IsEmpty());
  }
  const std::string longest(64, 'w');
  EXPECT_THAT(parseDispatchText(withWaves("\"" + longest + "\":" + body)).blockingWaves, ElementsAre(longest + " open"));
  // Letters from other scripts, "_-.", a Roman numeral and an e with a combining accent all pass.
  EXPECT_TRUE(isDispatchIdentifier("\u0416\u4e94_-.\u2167e\u0301"));
  EXPECT_FALSE(isDispatchIdentifier("a\u202Eb"));
}

struct WaveCase {
  const char* name;
  std::string wave;  // the value of wave "w"
  std::vector<std::string> diagnostics;
  std::vector<std::string> blocking;
  bool abandoned = false;
  // The expected size of eventDates: the opening plus every valid start, seal, return and closing
  // date.
  std::size_t events = 0;
};

TEST(DispatchRecord, EventOrderRules) {
  const auto w = [](const std::string& state, const std::string& leaves, const std::string& started,
                    const std::string& returns, const std::string& rest) {
    // Every wave opens at minute 10, so a start or abandonment dated before minute 10 must fail.
    return R"({"state":")" + state + R"(","leaves":[)" + leaves + R"(],"started":{)" + started +
           R"(},"returned":{)" + returns + R"(},"openedAt":)" + minute(10) + rest + "}";
  };
  const std::string ab = R"("a","b")";
  const std::string abc = R"("a","b","c")";
  const std::string startsAB = start("a", "h1", 11) + "," + start("b", "h2", 12);
  const std::string startsABC = startsAB + "," + start("c", "h3", 13);
  const WaveCase cases[] = {
      {"shared handle", w("open", ab, start("a", "h", 11) + "," + start("b", "h", 12), "", ""),
       {"dispatch wave w has invalid start b"}, {"w open"}, false, 2},
      {"start at the opening is fine, before it is not",
       w("open", ab, start("a", "h1", 10) + "," + start("b", "h2", 9), "", ""),
       {"dispatch wave w has invalid start b"}, {"w open"}, false, 2},
      {"start of an unlisted leaf or with a blank handle",
       w("open", ab, start("z", "h1", 11) + "," + start("b", " \u3000", 11), "", ""),
       {"dispatch wave w has invalid start z", "dispatch wave w has invalid start b"}, {"w open"}, false, 1},
      {"seal before the last start", w("sealed", ab, startsAB, "", R"(,"sealedAt":)" + minute(11)),
       {"dispatch wave w has invalid sealing"}, {}, false, 3},
      {"open with a return", w("open", ab, startsAB, returned("a", 20), ""),
       {"dispatch wave w has returns before sealing", "dispatch wave w has invalid return a"}, {"w open"}, false, 3},
      {"open with seal metadata", w("open", ab, startsAB, "", R"(,"sealedAt":)" + minute(15)),
       {"dispatch wave w has unexpected seal metadata"}, {"w open"}, false, 3},
      {"open with abandonment metadata", w("open", ab, "", "", R"(,"reason":"x")"),
       {"dispatch wave w has unexpected abandonment metadata"}, {"w open"}, false, 1},
      {"sealed, one of three returned", w("sealed", abc, startsABC, returned("b", 20), R"(,"sealedAt":)" + minute(15)),
       {}, {"w sealed 1/3 returned"}, false, 6},
      {"sealed, return before the seal", w("sealed", abc, startsABC, returned("b", 14), R"(,"sealedAt":)" + minute(15)),
       {"dispatch wave w has invalid return b"}, {"w sealed 1/3 returned"}, false, 5},
      {"sealed without every start", w("sealed", abc, startsAB, "", R"(,"sealedAt":)" + minute(15)),
       {"dispatch wave w is missing starts", "dispatch wave w has invalid sealing"}, {}, false, 3},
      {"sealed with every return", w("sealed", ab, startsAB, returned("a", 20) + "," + returned("b", 21),
                                     R"(,"sealedAt":)" + minute(15)),
       {"dispatch wave w should already be complete"}, {"w sealed 2/2 returned"}, false, 6},
      {"sealed with completion metadata", w("sealed", ab, startsAB, "", R"(,"sealedAt":)" + minute(15) +
                                                                            R"(,"completedAt":)" + minute(30)),
       {"dispatch wave w has unexpected completion metadata"}, {}, false, 4},
      {"complete, with closing metadata it does not examine",
       w("complete", ab, startsAB, returned("a", 20) + "," + returned("b", 21),
         R"(,"sealedAt":)" + minute(15) + R"(,"completedAt":)" + minute(21) + R"(,"reason":"","abandonedAt":1)"),
       {}, {}, false, 7},
      {"complete before its last return",
       w("complete", ab, startsAB, returned("a", 20) + "," + returned("b", 21),
         R"(,"sealedAt":)" + minute(15) + R"(,"completedAt":)" + minute(20)),
       {"dispatch wave w has invalid completion"}, {}, false, 6},
      {"complete with a return missing",
       w("complete", ab, startsAB, returned("a", 20), R"(,"sealedAt":)" + minute(15) + R"(,"completedAt":)" + minute(30)),
       {"dispatch wave w is missing returns", "dispatch wave w has invalid completion"}, {}, false, 5},
      {"abandoned unsealed", w("abandoned", ab, start("a", "h", 11), "", R"(,"reason":"moved","abandonedAt":)" + minute(12)),
       {}, {}, true, 3},
      {"abandoned with a blank reason", w("abandoned", ab, "", "", R"(,"reason":"  ","abandonedAt":)" + minute(12)),
       {"dispatch wave w has invalid abandonment"}, {}, false, 1},
      {"abandoned before its last event",
       w("abandoned", ab, start("a", "h", 13), "", R"(,"reason":"r","abandonedAt":)" + minute(12)),
       {"dispatch wave w has invalid abandonment"}, {}, false, 2},
      {"abandoned after every leaf returned",
       w("abandoned", ab, startsAB, returned("a", 20) + "," + returned("b", 21),
         R"(,"sealedAt":)" + minute(15) + R"(,"reason":"r","abandonedAt":)" + minute(30)),
       {"dispatch wave w has invalid abandonment"}, {}, false, 6},
      {"abandoned with a return but no seal",
       w("abandoned", ab, startsAB, returned("a", 20), R"(,"reason":"r","abandonedAt":)" + minute(30)),
       {"dispatch wave w has invalid return a"}, {}, true, 4},
  };
  for (const WaveCase& c : cases) {
    const DispatchSnapshot snapshot = parseDispatchText(withWaves(R"("w":)" + c.wave));
    EXPECT_EQ(snapshot.diagnostics, c.diagnostics) << c.name;
    EXPECT_EQ(snapshot.blockingWaves, c.blocking) << c.name;
    EXPECT_EQ(snapshot.abandonedWaves, c.abandoned ? std::vector<std::string>{"w"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(snapshot.eventDates.size(), c.events) << c.name;
    EXPECT_TRUE(std::is_sorted(snapshot.eventDates.begin(), snapshot.eventDates.end())) << c.name;
    // Only a wave without any diagnostic decides its leaves' states.
    EXPECT_EQ(snapshot.statesByLeaf.empty(), !c.diagnostics.empty()) << c.name;
  }
}

TEST(DispatchRecord, TheLatestCleanWaveDecidesALeaf) {
  const auto open = [](const char* leaves, int m) {
    return R"({"state":"open","leaves":[)" + std::string(leaves) + R"(],"started":{},"returned":{},"openedAt":)" +
           minute(m) + "}";
  };
  const DispatchSnapshot later =
      parseDispatchText(withWaves(R"("a":)" + open(R"("leaf-1.1")", 20) + R"(,"b":)" + open(R"("1.1","leaf-")", 10)));
  EXPECT_EQ(later.statesByLeaf.at("1.1").wave, "a");
  EXPECT_EQ(later.statesByLeaf.at("").wave, "b");  // the leaf that is only the prefix
  const DispatchSnapshot tie =
      parseDispatchText(withWaves(R"("b":)" + open(R"("1.1")", 10) + R"(,"a":)" + open(R"("leaf-1.1")", 10)));
  EXPECT_EQ(tie.statesByLeaf.at("1.1").wave, "b");
  const DispatchSnapshot faulty = parseDispatchText(
      withWaves(R"("a":)" + open(R"("1.1")", 10) + R"(,"b":{"state":"open","leaves":["1.1"],"started":{},)" +
                R"("returned":{},"openedAt":)" + minute(20) + R"(,"reason":"x"})"));
  EXPECT_EQ(faulty.statesByLeaf.at("1.1").wave, "a");
  EXPECT_THAT(faulty.blockingWaves, ElementsAre("a open", "b open"));
}

}  // namespace
}  // namespace orvex::progress
