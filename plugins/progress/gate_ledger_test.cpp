/*
 * Exercises the gate ledger reader from single declaration lines up to whole directories, mostly
 * against real files built in a ScratchTree. The grammar and line-rule tests call
 * parseGateDeclaration and parseLedgerText directly and compare a compact rendering of the drafts.
 * The ordering, budget and diagnostic tests run parseGateLedgers or readGateLedgers and check the
 * snapshot against a reference rebuilt from per-ledger parses and an explicit stable sort.
 * Discovery, the refusal of hostile files and the freshness dates are checked against links, FIFOs
 * and set modification times. Every diagnostic text and count is asserted verbatim, so changing a
 * message or a limit breaks these expectations.
 */
#include "plugins/progress/gate_ledger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/gate_evidence.h"
#include "plugins/progress/testing/scratch_tree.h"

namespace orvex::progress {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::ScratchTree;
namespace fs = std::filesystem;

// Reduces items to their ids in order, so an ordering assertion prints a short, readable list when
// it fails.
std::vector<std::string> ids(const std::vector<GateItem>& items) {
  std::vector<std::string> out;
  for (const GateItem& item : items) out.push_back(item.id);
  return out;
}

TEST(GateLedger, ReadsATypicalLedger) {
  ScratchTree tree;
  // G1 is checked but has EXPECT without CHECK, so it becomes invalid and yields the aggregate
  // malformed-definition diagnostic; G3's ABANDON comes after its evidence and still applies.
  tree.write("GATES.md",
             "# Gates: fixture\n\n- [x] G1: complete\n  EXPECT: impossible\n  EVIDENCE: fixture\n\n"
             "- [ ] G2: remaining\n  EVIDENCE: pending\n\n- [ ] G3: handed off\n  EVIDENCE: pending\n\n"
             "ABANDON: G3 fixture handoff\n");
  const auto snapshot = readGateLedgers(tree.root());
  ASSERT_TRUE(snapshot);
  // The totals add up to the three gates: G1 and G2 in the middle one and the abandoned G3 in the
  // last, so the malformed-definition summary is not counted again on top of G1.
  EXPECT_EQ(snapshot->totals, (GateTotals{0, 2, 1}));
  EXPECT_EQ(snapshot->ledgerCount, 1);
  EXPECT_THAT(snapshot->diagnostics, ElementsAre("1 malformed gate definition(s)"));
  ASSERT_THAT(ids(snapshot->items), ElementsAre("G1", "G2", "G3"));
  EXPECT_EQ(snapshot->items[0].state, GateState::Invalid);
  EXPECT_EQ(snapshot->items[0].evidenceDetail, "CHECK and EXPECT must be declared together");
  EXPECT_EQ(snapshot->items[0].expect, "impossible");
  EXPECT_EQ(snapshot->items[0].ledger, "GATES.md");
  EXPECT_EQ(snapshot->items[0].ledgerPath, tree.path("GATES.md").string());
  EXPECT_EQ(snapshot->items[1].state, GateState::Manual);
  EXPECT_EQ(snapshot->items[1].evidence, "Pending");
  EXPECT_EQ(snapshot->items[2].state, GateState::Abandoned);
  EXPECT_EQ(snapshot->items[2].evidenceDetail, "Durable ledger handoff");
}

// A declaration is "- [ ] ", "- [x] " or "- [X] ", an id, a colon and a non-blank title. Ids take
// letters, digits of any script and combining marks, with inner dashes and dots but no leading
// ones, and no underscore, space or format control. They hold at most kGateIdCharacterLimit
// characters: 80 passes and 81 fails. Titles lose controls and tabs and are cut to 240 scalars, as
// the 300-character case shows.
TEST(GateLedger, DeclarationGrammar) {
  struct Case {
    std::string line;
    bool declares;
    bool checked = false;
    std::string id = {};
    std::string title = {};
  };
  const Case cases[] = {
      {"- [x] G1: done", true, true, "G1", "done"},
      {"- [X] G1:done", true, true, "G1", "done"},
      {"- [ ] leaf-1.2: t", true, false, "leaf-1.2", "t"},
      {"- [ ] \u00c9tape\u0663: t", true, false, "\u00c9tape\u0663", "t"},
      {"- [ ] Ge\u0301: t", true, false, "Ge\u0301", "t"},  // a combining mark rides with its letter
      {"- [ ] G1: a\u202Eb\tc", true, false, "G1", "abc"},
      {"- [ ] G1: " + std::string(300, 'x'), true, false, "G1", std::string(240, 'x')},
      {"- [ ] " + std::string(80, 'g') + ": t", true, false, std::string(80, 'g'), "t"},
      {"- [ ] " + std::string(81, 'g') + ": t", false},
      {"- [ ] G1:", false},
      {"- [ ] G1:   ", false},
      {"- [ ]", false},
      {"- [ ] G_1: t", false},
      {"- [ ] G 1: t", false},
      {"- [ ] -G: t", false},
      {"- [ ] .G: t", false},
      {"- [ ] G\u202E1: t", false},
      {"- [ ] : t", false},
      {"- [ ] G1 t", false},
      {"* [ ] G1: t", false},
      {"- [y] G1: t", false},
  };
  for (const Case& c : cases) {
    const auto declaration = parseGateDeclaration(c.line);
    // ASSERT stops at the first case whose acceptance differs and streams the line, so the output
    // names the failing case.
    ASSERT_EQ(declaration.has_value(), c.declares) << c.line;
    if (!declaration) continue;
    EXPECT_EQ(declaration->checked, c.checked) << c.line;
    EXPECT_EQ(declaration->id, c.id) << c.line;
    EXPECT_EQ(declaration->title, c.title) << c.line;
  }
}

// One ledger's text together with the exact diagnostics and rendered gates expected from it; the
// name labels failure output.
struct LedgerCase {
  const char* name;
  std::string text;
  std::vector<std::string> diagnostics;
  std::vector<std::string> gates;  // "id" plus " abandoned" and attributes as "k=v"
};

// Renders each draft as its id, an optional " [x]" and " abandoned", then only the attributes that
// are present. An expected string without, say, CWD therefore also asserts that CWD was never set.
// Titles are left out and are checked separately.
std::vector<std::string> describe(const LedgerText& parsed) {
  std::vector<std::string> out;
  for (const GateDraft& d : parsed.drafts) {
    std::string line = d.id + (d.checked ? " [x]" : "") + (d.abandoned ? " abandoned" : "");
    if (d.check) line += " CHECK=" + *d.check;
    if (d.expect) line += " EXPECT=" + *d.expect;
    if (d.cwd) line += " CWD=" + *d.cwd;
    if (d.evidence) line += " EVIDENCE=" + *d.evidence;
    out.push_back(line);
  }
  return out;
}

// Attributes must be indented with spaces and must follow their declaration; headings and blank
// lines do not detach them, and fenced blocks are skipped. Each bad line gets a diagnostic
// "L:<line> ...", while whole-ledger findings carry no number ("L: ..."). Values keep their inner
// spacing after the first space ("CHECK:  make  test" gives " make  test") and are made
// display-safe. EVIDENCE is cut to kGateEvidenceScalarLimit, so 901 of the 1000 scalars written
// remain.
TEST(GateLedger, LineRules) {
  // An ABANDON line ends the current gate, so attributes below it are detached. It must be
  // unindented and read "ABANDON: id reason"; it applies at the end wherever it stands, and an id
  // that is never declared is reported without a line number. A backtick fence runs to the end of
  // the text unless backticks close it, which hides G2. With CRLF the text is read as one line, so
  // it declares a gate only when it starts with a declaration.
  const LedgerCase cases[] = {
      {"attributes in any order, not adjacent, fenced blocks between",
       "- [ ] G1: t\n\n# heading\n  EXPECT: ok\n```\n  CHECK: fenced\n```\n  CHECK:  make  test\n  CWD: /a/b\n",
       {},
       {"G1 CHECK= make  test EXPECT=ok CWD=/a/b"}},
      {"indented declaration", "  - [x] G1: t\n  EVIDENCE: PENDING\n", {}, {"G1 [x] EVIDENCE=PENDING"}},
      {"unindented, tab-indented and detached attributes",
       "CHECK: early\n- [ ] G1: t\nCHECK: x\n\tCHECK: y\n  CHECK:z\n  CHECK:\n",
       {"L:1 detached or unindented gate attribute", "L:3 detached or unindented gate attribute",
        "L:4 detached or unindented gate attribute", "L:5 empty gate attribute", "L:6 empty gate attribute"},
       {"G1"}},
      {"duplicate attributes keep the first",
       "- [ ] G1: t\n  CHECK: a\n  CHECK: b\n  EXPECT: e\n  EXPECT: f\n  CWD: c\n  CWD: d\n  EVIDENCE: x\n  "
       "EVIDENCE: y\n",
       {"L:3 duplicate CHECK for G1", "L:5 duplicate EXPECT for G1", "L:7 duplicate CWD for G1",
        "L:9 duplicate EVIDENCE for G1"},
       {"G1 CHECK=a EXPECT=e CWD=c EVIDENCE=x"}},
      {"attribute values are display-safe and cut",
       "- [ ] G1: t\n  CHECK: rm \u202E-rf\u200B x\n  EVIDENCE: " + std::string(1000, 'e') + "\n",
       {},
       {"G1 CHECK=rm -rf x EVIDENCE=" + std::string(901, 'e')}},
      {"a malformed declaration ends the current gate", "- [ ] G1: t\n- [ ] bad_id: t\n  CHECK: x\n",
       {"L:2 malformed gate declaration", "L:3 detached or unindented gate attribute"},
       {"G1"}},
      {"a duplicate declaration ends the current gate and keeps the first",
       "- [x] G1: one\n- [ ] G1: two\n  CHECK: x\n",
       {"L:2 duplicate gate G1", "L:3 detached or unindented gate attribute"},
       {"G1 [x]"}},
      {"canonically equivalent ids are one id", "- [ ] caf\u00e9: a\n- [ ] cafe\u0301: b\n",
       {"L:2 duplicate gate cafe\u0301"},
       {"caf\u00e9"}},
      {"ABANDON before the declaration, applied at the end", "ABANDON: G2 handed to team B\n- [ ] G2: t\n", {},
       {"G2 abandoned"}},
      {"ABANDON forms",
       "- [ ] G1: t\nABANDON: G1\n  CHECK: a\n ABANDON: G1 indented\n  CHECK: b\nABANDON:G1 x\n  CHECK: c\n"
       "- [ ] G2: t\nABANDON: G2 why\nABANDON: G2 again\nABANDON: G9 gone\n",
       {"L:2 malformed ABANDON", "L:4 indented ABANDON is not applied", "L:5 detached or unindented gate attribute",
        "L:6 malformed ABANDON", "L:7 detached or unindented gate attribute", "L:10 duplicate ABANDON for G2",
        "L: ABANDON references unknown gate G9"},
       {"G1 CHECK=a", "G2 abandoned"}},
      {"a backtick fence is not closed by tildes", "- [ ] G1: t\n```\n~~~\n- [ ] G2: t\n",
       {"L: unterminated Markdown fence"},
       {"G1"}},
      {"prose only", "# Plan\nSome words.\n", {"L: ledger contains zero live gates"}, {}},
      {"only a malformed checklist line", "- [ ] \n", {"L:1 malformed gate declaration"}, {}},
      {"CRLF makes the whole file one line",
       "- [ ] G1: first\r\n  CHECK: x\r\n- [ ] G2: second\r\n",
       {},
       {"G1"}},
      {"CRLF file that starts with prose", "# t\r\n- [ ] G1: t\r\n", {"L: ledger contains zero live gates"}, {}},
  };
  // Every case is parsed under the file name "L", which prefixes each diagnostic.
  for (const LedgerCase& c : cases) {
    const LedgerText parsed = parseLedgerText(c.text, "L", "L", "/d/L");
    EXPECT_EQ(parsed.diagnostics, c.diagnostics) << c.name;
    EXPECT_EQ(describe(parsed), c.gates) << c.name;
  }
  // describe omits titles, so the CRLF title is asserted here: everything after "first" joins the
  // title with its CR and LF removed, which leaves two spaces.
  const LedgerText crlf = parseLedgerText("- [ ] G1: first\r\n  CHECK: x\r\n", "L", "L", "/d/L");
  ASSERT_EQ(crlf.drafts.size(), 1u);
  EXPECT_EQ(crlf.drafts[0].title, "first  CHECK: x");  // line breaks removed from the shown title
}

TEST(GateLedger, OrdersByLedgerThenNaturalIdAndCountsBeforeTheCap) {
  ScratchTree tree;
  std::string many;
  for (int i = 201; i >= 1; --i) many += "- [ ] G" + std::to_string(i) + ": t\n";
  tree.write(".stelko/s/leaf-2.md", many + "ABANDON: G3 moved\n");
  tree.write(".stelko/s/GATES.md", "- [ ] g10: t\n- [ ] G2: t\n");
  const auto snapshot = readGateLedgers(tree.path(".stelko/s"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->items.size(), 200u);
  EXPECT_EQ(snapshot->omittedGateDetails, 3);
  EXPECT_EQ(snapshot->totals, (GateTotals{0, 202, 1}));
  EXPECT_EQ(snapshot->ledgerCount, 2);
  EXPECT_EQ(snapshot->items[0].id, "G2");
  EXPECT_EQ(snapshot->items[1].id, "g10");
  EXPECT_EQ(snapshot->items[2].id, "G1");
  EXPECT_EQ(snapshot->items[2].ledger, "leaf-2.md");
  EXPECT_EQ(snapshot->items[3].id, "G2");
  EXPECT_EQ(snapshot->items[11].id, "G10");
}

// The shown gates are exactly the first of a stable sort of every gate by
// ledger (plain order) and id (natural order), however they are chosen:
// ids that the natural order ties (G1 and g1, G01 and G1, digits of another
// script), ledger names equal but for their Unicode form, ledgers that
// reach the same relative name from outside the folder (their gates
// interleave by id, equal ids in reading order), and a cut that falls
// inside a ledger read in shuffled order.
TEST(GateLedger, KeepsTheFirstGatesOfAStableSortOfAll) {
  ScratchTree tree;
  // A fixed seed makes the shuffled reading order, and with it the order among ties, the same on
  // every run.
  std::mt19937 shuffle(47);
  // Every third id is lowercase, and every seventh gets an extra checked G0<i> beside G<i>; the
  // lines are then shuffled, so among these ties only the later keys and the reading order decide.
  const auto ledgerOf = [&](int count, const std::vector<std::string>& extra) {
    std::vector<std::string> lines = extra;
    for (int i = 1; i <= count; ++i) {
      lines.push_back((i % 3 == 0 ? "- [ ] g" : "- [ ] G") + std::to_string(i) + ": t" + std::to_string(i));
      if (i % 7 == 0) lines.push_back("- [x] G0" + std::to_string(i) + ": zero " + std::to_string(i));
    }
    std::shuffle(lines.begin(), lines.end(), shuffle);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  };
  // Tie-makers added to several ledgers: another script's digit, letters after a number, two
  // Unicode forms of one letter (canonically equal, so the second is a duplicate within its
  // ledger) and a dash.
  const std::vector<std::string> ties = {"- [ ] G\u0663: arabic three", "- [ ] G3x: letters", "- [ ] \u00c9: composed",
                                         "- [ ] E\u0301: decomposed", "- [ ] G1-1: dash"};
  tree.write("s/GATES.md", ledgerOf(150, ties));
  // Two ledger names that differ only in Unicode form, so their relative names tie after NFC.
  tree.write("s/GATES-\u00e9.md", ledgerOf(60, ties));
  tree.write("s/GATES-e\u0301.md", ledgerOf(60, ties));
  tree.write("s/gates/leaf-1.md", ledgerOf(90, {}));
  // Two ledgers outside s, which relativeLedgerName both names GATES.md.
  tree.write("a/GATES.md", ledgerOf(120, ties));
  tree.write("b/GATES.md", ledgerOf(120, ties));

  struct Case {
    std::vector<fs::path> ledgers;
    fs::path directory;
  };
  for (const Case& c :
       {Case{{tree.path("s/gates/leaf-1.md"), tree.path("s/GATES-e\u0301.md"), tree.path("s/GATES.md"),
              tree.path("s/GATES-\u00e9.md")},
             tree.path("s")},
        Case{{tree.path("b/GATES.md"), tree.path("a/GATES.md")}, tree.path("s")}}) {
    std::vector<fs::path> ordered = c.ledgers;
    std::sort(ordered.begin(), ordered.end());
    std::vector<GateDraft> drafts;
    for (const fs::path& ledger : ordered) {
      std::ifstream in(ledger, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Each ledger gets the relative name parseGateLedgers would give it, so the reference drafts
      // carry the same ledger fields.
      LedgerText parsed =
          parseLedgerText(text, ledger.filename().string(), relativeLedgerName(ledger, c.directory), ledger.string());
      std::move(parsed.drafts.begin(), parsed.drafts.end(), std::back_inserter(drafts));
    }
    std::vector<GateItem> all = classifyGateEvidence(drafts);
    std::stable_sort(all.begin(), all.end(), [](const GateItem& a, const GateItem& b) {
      if (const auto byLedger = plugins::plainOrder(a.ledger, b.ledger); byLedger != 0) return byLedger < 0;
      return plugins::naturalOrder(a.id, b.id) < 0;
    });
    // The comparison only means something when the cap actually cuts.
    ASSERT_GT(all.size(), kGateDetailLimit);
    all.resize(kGateDetailLimit);

    const auto snapshot = parseGateLedgers(c.ledgers, c.directory, 0);
    ASSERT_TRUE(snapshot);
    // Comparing whole items also checks the kept gates' titles, states and paths; the id
    // comparison below gives a readable diff when it fails.
    EXPECT_EQ(snapshot->items, all);
    EXPECT_EQ(ids(snapshot->items), ids(all));
  }
}

// Discovery matches GATES.md, GATES-*.md, leaf-*.md and node-*.md, with GATES in upper case but
// any case of the .md extension, at any depth. Lower- or mixed-case GATES, other extensions,
// hidden files and hidden directories are skipped. The file link and the linked directory are not
// followed, yet elsewhere/GATES.md is found by the walk itself. The FIFO is passed over without a
// diagnostic.
TEST(GateLedger, FindsLedgersByNameAndNeverThroughALink) {
  ScratchTree tree;
  const std::string gate = "- [ ] G1: t\n";
  for (const char* name : {"GATES.md", "GATES.MD", "GATES-extra.md", "sub/leaf-1.md", "sub/deep/node-a.Md"}) {
    tree.write(name, gate);
  }
  for (const char* name : {"gates.md", "Gates.md", "GATES.txt", "README.md", "leaf-1.txt", ".hidden/GATES.md",
                           "sub/.GATES-x.md"}) {
    tree.write(name, gate);
  }
  tree.write("elsewhere/GATES.md", gate);
  tree.link("GATES-link.md", tree.path("elsewhere/GATES.md"));
  tree.link("linked-dir", tree.path("elsewhere"));
  tree.fifo("GATES-fifo.md");
  const auto snapshot = readGateLedgers(tree.root());
  ASSERT_TRUE(snapshot);
  std::vector<std::string> ledgers;
  for (const GateItem& item : snapshot->items) ledgers.push_back(item.ledger);
  EXPECT_THAT(ledgers, UnorderedElementsAre("GATES.md", "GATES.MD", "GATES-extra.md", "sub/leaf-1.md",
                                            "sub/deep/node-a.Md", "elsewhere/GATES.md"));
  EXPECT_TRUE(snapshot->diagnostics.empty());

  std::vector<std::string> top;
  for (const auto& path : topLevelGateLedgers(tree.root())) top.push_back(path.filename().string());
  // Only top-level GATES names are listed, without the link or the FIFO, in byte order: '-' sorts
  // before '.' and 'M' before 'm'.
  EXPECT_THAT(top, ElementsAre("GATES-extra.md", "GATES.MD", "GATES.md"));
}

// Each of these ledgers gives one diagnostic named by its file name and no gates: a file just past
// kBoundedTextLimit bytes, invalid bytes, a FIFO, a link and a missing path. ledgerCount counts
// only the one ledger that was parsed.
TEST(GateLedger, HostileLedgersAreRefusedWithoutHanging) {
  ScratchTree tree;
  tree.write("d/GATES-big.md", "- [ ] G1: t\n" + std::string(kBoundedTextLimit, '#'));
  tree.write("d/GATES-bin.md", "- [ ] G1: t\n\xff\xfe\n");
  tree.write("d/GATES-\u202Egnp.md", "- [ ] G1: title \u2067hidden\u2069\n- [ ] G\u202E2: t\n");
  const std::vector<std::filesystem::path> ledgers = {
      tree.path("d/GATES-big.md"), tree.path("d/GATES-bin.md"), tree.path("d/GATES-\u202Egnp.md"),
      tree.fifo("d/GATES-fifo.md"), tree.link("d/GATES-link.md", tree.path("d/GATES-bin.md")),
      tree.path("d/GATES-missing.md")};
  const auto snapshot = parseGateLedgers(ledgers, tree.path("d"), 7);
  ASSERT_TRUE(snapshot);
  // Diagnostics come in path order; the name that holds a directional control sorts last because
  // its UTF-8 bytes lie above ASCII.
  EXPECT_THAT(snapshot->diagnostics,
              ElementsAre("GATES-big.md: unreadable, oversized, linked, or non-UTF-8 ledger",
                          "GATES-bin.md: unreadable, oversized, linked, or non-UTF-8 ledger",
                          "GATES-fifo.md: unreadable, oversized, linked, or non-UTF-8 ledger",
                          "GATES-link.md: unreadable, oversized, linked, or non-UTF-8 ledger",
                          "GATES-missing.md: unreadable, oversized, linked, or non-UTF-8 ledger",
                          "GATES-\u202Egnp.md:2 malformed gate declaration"));
  ASSERT_EQ(snapshot->items.size(), 1u);
  // Directional isolates are stripped from a title, while a control inside an id makes that
  // declaration malformed.
  EXPECT_EQ(snapshot->items[0].title, "title hidden");
  EXPECT_EQ(snapshot->ledgerCount, 1);
  EXPECT_EQ(snapshot->omittedEntries, 7);
  // The seven unmet are the one open gate plus the six diagnostics; omittedEntries is passed
  // through untouched and is also 7.
  EXPECT_EQ(snapshot->totals.unmet, 7);
}

// A damaged ledger counts every diagnostic as an unmet gate, but keeps only
// those the panel can show: the first in the order found, and the first
// in plain order, whose keys are made from the file name's NFC form once
// per ledger and each id's.
TEST(GateLedger, DiagnosticsPastWhatThePanelShowsAreCountedNotKept) {
  // Each copy yields one duplicate CHECK. Then each of 60 rounds adds a malformed declaration, a
  // detached attribute or a duplicate id in its other Unicode form, plus two ABANDON lines whose
  // ids cannot apply. Across four copies that makes over 500 diagnostics.
  std::string damaged = "- [ ] \u9580e\u0301: a gate\n  CHECK: make\n  EXPECT: ok\n  CHECK: again\n";
  for (int n = 0; n < 60; ++n) {
    damaged += n % 3 == 0 ? "- [ ]\n" : n % 3 == 1 ? "CHECK:\n" : "- [ ] \u9580\u00e9: the same id, composed\n";
    damaged += "ABANDON: \u0301x" + std::to_string(n) + " gone\nABANDON: Z" + std::to_string(n) + "\U0001F44D gone\n";
  }
  ScratchTree tree;
  std::vector<fs::path> ledgers;
  // The first two file names are equal after NFC but differ in bytes, so diagnostics of different
  // copies differ only in their prefixes.
  for (const char* name : {"GATES-e\u0301\u9032.md", "GATES-\u00e9\u9032.md", "GATES-f.md", "leaf-1.md"}) {
    ledgers.push_back(tree.write(name, damaged));
  }
  const auto snapshot = parseGateLedgers(ledgers, tree.root(), 0);
  ASSERT_TRUE(snapshot);

  // Every diagnostic, as each ledger on its own gives them, in path order.
  std::vector<fs::path> ordered = ledgers;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const fs::path& a, const fs::path& b) { return plugins::plainOrder(a.string(), b.string()) < 0; });
  std::vector<std::string> all;
  for (const fs::path& ledger : ordered) {
    // Ledger names are left empty because only the diagnostics are compared.
    const LedgerText parsed = parseLedgerText(damaged, ledger.filename().string(), "", "");
    all.insert(all.end(), parsed.diagnostics.begin(), parsed.diagnostics.end());
  }
  const auto plainSortedHead = [](std::vector<std::string> texts) {
    std::stable_sort(texts.begin(), texts.end(),
                     [](const std::string& a, const std::string& b) { return plugins::plainOrder(a, b) < 0; });
    texts.resize(std::min<std::size_t>(texts.size(), 80));
    return texts;
  };
  ASSERT_GT(all.size(), 500u);
  EXPECT_EQ(snapshot->diagnosticCount(), static_cast<std::int64_t>(all.size()));
  // At most 104 are kept: the first 24 found plus the first 80 in plain order, which may overlap.
  EXPECT_LE(snapshot->diagnostics.size(), 104u);
  // Four open gates, one per copy, plus one unmet per diagnostic, including the ones not kept.
  EXPECT_EQ(snapshot->totals.unmet, 4 + static_cast<std::int64_t>(all.size()));
  EXPECT_EQ(std::vector<std::string>(snapshot->diagnostics.begin(), snapshot->diagnostics.begin() + 24),
            std::vector<std::string>(all.begin(), all.begin() + 24));
  // Sorted the same way, the kept list starts with the same 80 texts, so no diagnostic among the
  // first 80 in plain order was dropped.
  EXPECT_EQ(plainSortedHead(snapshot->diagnostics), plainSortedHead(all));
}

// 97 ledgers against kLedgerLimit of 96. Zero-padded names make byte order follow the numbers, so
// GATES-000 to GATES-095 are read and GATES-096 is the one omitted.
TEST(GateLedger, BudgetsOfLedgersAndWalkedEntries) {
  ScratchTree tree;
  std::vector<std::filesystem::path> ledgers;
  for (int i = 0; i < 97; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "GATES-%03d.md", i);
    ledgers.push_back(tree.write(name, "- [ ] G1: t\n"));
  }
  const auto snapshot = parseGateLedgers(ledgers, tree.root(), 0);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->omittedLedgers, 1);
  EXPECT_EQ(snapshot->ledgerCount, 96);
  EXPECT_EQ(snapshot->items.back().ledger, "GATES-095.md");

  ScratchTree wide;
  // 400 empty files plus GATES.md make 401 entries; the walk examines kLedgerWalkEntryLimit (384)
  // of them and counts the other 17 as omitted.
  for (int i = 0; i < 400; ++i) wide.write("f" + std::to_string(i), "");
  wide.write("GATES.md", "- [ ] G1: t\n");
  const auto walked = readGateLedgers(wide.root());
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->omittedEntries, 401 - 384);
}

// No ledgers, or an empty directory, give nothing, while an empty GATES.md is still reported. A
// missing path and a regular file cannot be walked; each gives exactly one diagnostic, one unmet
// gate and one omitted entry, with every other field at its default.
TEST(GateLedger, NothingToReportAndNothingToWalk) {
  ScratchTree tree;
  EXPECT_FALSE(parseGateLedgers({}, tree.root(), 0));
  tree.write("GATES.md", "");  // one empty line: no gates, but a diagnostic
  EXPECT_TRUE(readGateLedgers(tree.root()));
  EXPECT_FALSE(readGateLedgers(tree.folder("empty")));
  GateSnapshot unwalkable;
  unwalkable.totals.unmet = 1;
  unwalkable.diagnostics = {"Cannot enumerate gate ledgers."};
  unwalkable.omittedEntries = 1;
  EXPECT_EQ(readGateLedgers(tree.path("missing")), unwalkable);
  EXPECT_EQ(readGateLedgers(tree.path("GATES.md")), unwalkable);
}

TEST(GateLedger, RelativeNames) {
  // "./" and a trailing slash normalize away, and a ledger outside the directory falls back to its
  // file name. /w/s2 counts as outside /w/s because paths are compared element by element, not as
  // string prefixes.
  EXPECT_EQ(relativeLedgerName("/w/s/sub/leaf-1.md", "/w/s"), "sub/leaf-1.md");
  EXPECT_EQ(relativeLedgerName("/w/s/./GATES.md", "/w/s/"), "GATES.md");
  EXPECT_EQ(relativeLedgerName("/w/other/GATES.md", "/w/s"), "GATES.md");
  EXPECT_EQ(relativeLedgerName("/w/s2/GATES.md", "/w/s"), "GATES.md");
}

// Sets both times on the item itself; AT_SYMLINK_NOFOLLOW dates a link rather than its target. The
// ASSERT returns only from this helper, not from the test that calls it.
void setModified(const std::filesystem::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The expected date is sub/status.log's 3000. The hidden file (9000), the link's own date (7000)
// and the target outside the scope (8000) are not counted, and the folder's own 5000 is ignored
// because a file gave a date.
TEST(GateLedger, FreshnessIsTheNewestRealFileOrTheFolderItself) {
  ScratchTree tree;
  const auto scope = tree.folder("scope");
  setModified(tree.write("scope/GATES.md", "x"), 1000);
  setModified(tree.write("scope/sub/status.log", "x"), 3000);
  setModified(tree.write("scope/.hidden/newer", "x"), 9000);
  setModified(tree.write("outside", "x"), 8000);
  const auto link = tree.link("scope/link", tree.path("outside"));
  setModified(link, 7000);
  // The folder is dated last, since creating entries inside it would change its modification time
  // again.
  setModified(scope, 5000);
  EXPECT_EQ(latestModificationDate(scope), Date(std::chrono::seconds(3000)));
  // Date{} is just one more candidate and loses to the larger dates.
  EXPECT_EQ(latestDate({Date(std::chrono::seconds(2)), Date(std::chrono::seconds(9)), Date{}}),
            Date(std::chrono::seconds(9)));
  EXPECT_FALSE(latestDate({}));

  const auto bare = tree.folder("bare");
  setModified(bare, 4000);
  // A folder with no files falls back to its own date.
  EXPECT_EQ(latestModificationDate(bare), Date(std::chrono::seconds(4000)));
  EXPECT_FALSE(latestModificationDate(tree.path("missing")));
}

}  // namespace
}  // namespace orvex::progress
