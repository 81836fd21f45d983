/*
 * Checks how a gate definition is digested and how its evidence is classified, in three stages
 * that build on one another. The digest input is a compact JSON array made from a fixed tag, the
 * version 1, CHECK, EXPECT and CWD, and its SHA-256 is compared with what Node computes for the
 * same texts. Records bound to that digest are then parsed into an evidence word. Finally whole
 * drafts are classified into a state, a detail and a shown summary.
 */
#include "plugins/progress/gate_evidence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/posix/child_process.h"

namespace orvex::progress {
namespace {

using Text = std::optional<std::string>;

// The lengths pin the exact bytes. The tag's 22 characters plus quotes and the other parts come to
// 50. An empty CWD writes "" (2 bytes) where null took 4, so it gives 48.
TEST(GateDefinitionDigest, InputIsTheExactCompactArray) {
  const Text noCwd = gateDefinitionDigestInput("true", "success", std::nullopt);
  ASSERT_TRUE(noCwd);
  EXPECT_EQ(*noCwd, R"(["stelko.gate-definition",1,"true","success",null])");
  EXPECT_EQ(noCwd->size(), 50u);
  const Text emptyCwd = gateDefinitionDigestInput("true", "success", "");
  ASSERT_TRUE(emptyCwd);
  EXPECT_EQ(emptyCwd->size(), 48u);
  EXPECT_TRUE(emptyCwd->ends_with(R"("success",""])"));
  EXPECT_EQ(*gateDefinitionDigestInput("a/b \"q\" \\ \u00e9", "x", "/tmp"),
            R"(["stelko.gate-definition",1,"a/b \"q\" \\ )"
            "\u00e9"
            R"(","x","/tmp"])");
  // An absent or empty CHECK or EXPECT yields no digest, and so does a text that is not valid
  // UTF-8 ("\xff").
  for (const auto& [check, expect] : std::vector<std::pair<Text, Text>>{
           {std::nullopt, "x"}, {"x", std::nullopt}, {"", "x"}, {"x", ""}, {"\xff", "x"}}) {
    EXPECT_FALSE(gateDefinitionDigest(check, expect, std::nullopt));
  }
}

// Definitions that exercise the string escaping: quotes, backslashes,
// slashes, non-ASCII, controls, line separators and empty texts, plus a
// deterministic spread of combinations of them.
std::vector<std::vector<Text>> digestCases() {
  // These fixed cases come first, followed by 60 generated ones.
  std::vector<std::vector<Text>> cases = {
      {"true", "success", std::nullopt},
      {"true", "success", ""},
      {"npm test -- --grep \"a/b\"", "exit 0", "packages/web"},
      {"C:\\tools\\run.bat", "\"ok\"", "\\\\server\\share"},
      {"echo caf\u00e9 \u4e2d\u6587 \U0001F600", "\u00e9", "/home/\u00fc"},
      {"printf 'a\\tb'\t|\x01 cat\x7f", "line\nbreak\r\b\f", "\u2028\u2029"},
      {"x", "y", "</script>"},
  };
  const std::vector<std::string> pieces = {"a", "/", "\"", "\\", " ", "\u00e9", "\U0001F680", "\t", "\x1f", "0",
                                           "\u2028", "'", "$(", "}", "\u0301"};
  std::uint32_t seed = 12345;
  // A fixed linear congruential step from a fixed seed, so every run builds the same cases.
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xffff;
  };
  for (int n = 0; n < 60; ++n) {
    std::vector<Text> c;
    for (int field = 0; field < 3; ++field) {
      std::string text;
      // CHECK and EXPECT get 1 to 9 pieces and are never empty, which keeps them digestible and
      // lets the loop below dereference them. CWD gets 0 to 8 pieces.
      const std::uint32_t length = next() % 9 + (field < 2 ? 1 : 0);
      for (std::uint32_t k = 0; k < length; ++k) text += pieces[next() % pieces.size()];
      // The short-circuit draws a number only for CWD, which is then absent about one time in
      // four.
      c.push_back(field == 2 && next() % 4 == 0 ? Text{} : Text{text});
    }
    cases.push_back(c);
  }
  return cases;
}

TEST(GateDefinitionDigest, MatchesNodeJsonStringifyAndSha256) {
  const auto cases = digestCases();
  ChildOptions options;
  // Each case is passed as four arguments, and the script prints one hex digest per case in the
  // same order.
  options.argv = {"node", "-e",
                  "const c=require('crypto');const a=process.argv.slice(1);"
                  "for(let i=0;i<a.length;i+=4){"
                  "const s=JSON.stringify(['stelko.gate-definition',1,a[i],a[i+1],a[i+2]==='1'?a[i+3]:null]);"
                  "console.log(c.createHash('sha256').update(Buffer.from(s,'utf8')).digest('hex'));}",
                  "--"};
  // Node is looked up through PATH, and the 30-second limit applies to the whole batch.
  options.searchPath = true;
  options.timeLimitMs = 30'000;
  for (const auto& c : cases) {
    options.argv.push_back(*c[0]);
    options.argv.push_back(*c[1]);
    // An absent CWD is sent as "0" with an empty text, so the script can tell null apart from "".
    options.argv.push_back(c[2] ? "1" : "0");
    options.argv.push_back(c[2].value_or(""));
  }
  const auto result = runChild(options);
  ASSERT_TRUE(result) << childErrorName(result.error());
  ASSERT_TRUE(result->exitedWith(0)) << result->errors;
  std::istringstream lines(result->output);
  std::string expected;
  std::size_t index = 0;
  while (std::getline(lines, expected)) {
    // Fails if Node prints more lines than there are cases.
    ASSERT_LT(index, cases.size());
    const auto& c = cases[index++];
    // On a mismatch, the digest input is printed to help diagnose it.
    EXPECT_EQ(gateDefinitionDigest(c[0], c[1], c[2]), expected) << *gateDefinitionDigestInput(c[0], c[1], c[2]);
  }
  // Fails if Node printed fewer lines than there are cases.
  EXPECT_EQ(index, cases.size());
}

// Prefixes a v1 header and this definition's digest. The fields text brings its own leading blank.
std::string boundRecord(const Text& check, const Text& expect, const Text& cwd, std::string_view fields) {
  return "automatic-evidence=v1; definition-sha256=" + *gateDefinitionDigest(check, expect, cwd) + ";" +
         std::string(fields);
}

// 64 lowercase hex digits, the length of a SHA-256 in hex.
const std::string kHex(64, 'a');
// Builds the fields in the order the parser accepts. Swapping exit and EXPECT makes a record
// stale.
std::string fields(std::string_view bytes, std::string_view hex = kHex) {
  return " exit=0; EXPECT=matched; output-sha256=" + std::string(hex) + "; output-bytes=" + std::string(bytes) +
         "; shell=/bin/bash";
}

// The output-bytes value is accepted from 0 to 1048576. A leading zero, 8 digits, or 1048577 make
// the record stale.
TEST(AutomaticEvidence, OnlyAWellFormedRecordBoundToThisDefinitionIsCurrent) {
  const Text check = "true";
  const Text expect = "success";
  struct Case {
    std::string evidence;
    EvidenceWord word;
  };
  std::string upperHex = kHex;
  // A single uppercase hex digit is enough to make a record stale.
  upperHex[10] = 'A';
  const std::string current = boundRecord(check, expect, std::nullopt, fields("12"));
  // Fills the record out to exactly 900 bytes, which is still current. The next case, at 901
  // bytes, is stale.
  const std::string padded = current + std::string(900 - current.size(), 'x');
  const Case cases[] = {
      {current, EvidenceWord::AutomaticCurrent},
      {boundRecord(check, expect, std::nullopt, fields("0")), EvidenceWord::AutomaticCurrent},
      {boundRecord(check, expect, std::nullopt, fields("1048576")), EvidenceWord::AutomaticCurrent},
      {boundRecord(check, expect, std::nullopt, fields("1048577")), EvidenceWord::AutomaticStale},
      {boundRecord(check, expect, std::nullopt, fields("012")), EvidenceWord::AutomaticStale},
      {boundRecord(check, expect, std::nullopt, fields("12345678")), EvidenceWord::AutomaticStale},
      {boundRecord(check, expect, std::nullopt, fields("12", upperHex)), EvidenceWord::AutomaticStale},
      {boundRecord(check, expect, std::nullopt,
                   " EXPECT=matched; exit=0; output-sha256=" + kHex + "; output-bytes=1; shell=x"),
       EvidenceWord::AutomaticStale},
      {boundRecord(check, expect, std::nullopt, fields("1").substr(0, fields("1").size() - 9)),
       EvidenceWord::AutomaticStale},
      {boundRecord(check, expect, std::nullopt, fields("1").substr(0, fields("1").size() - 9) + "\u2028"),
       EvidenceWord::AutomaticStale},
      {boundRecord(check, expect, "", fields("12")), EvidenceWord::AutomaticStale},  // CWD "" is not absent
      {boundRecord("true ", expect, std::nullopt, fields("12")), EvidenceWord::AutomaticStale},
      {padded, EvidenceWord::AutomaticCurrent},
      {padded + "x", EvidenceWord::AutomaticStale},
      {"automatic-evidence=v2; definition-sha256=" + kHex + ";" + fields("1"), EvidenceWord::AutomaticStale},
      {"exit=0; shell=/bin/bash", EvidenceWord::AutomaticStale},
      {"", EvidenceWord::Pending},
      {"pending", EvidenceWord::Pending},
      {"PenDING", EvidenceWord::Pending},
      {" pending", EvidenceWord::Human},
      {"Reviewed by Ana on staging", EvidenceWord::Human},
  };
  for (const Case& c : cases) {
    // The evidence text is printed so a failing case can be identified.
    EXPECT_EQ(parseAutomaticEvidence(check, expect, std::nullopt, c.evidence), c.word) << c.evidence;
  }
  // Absent evidence is Pending, like an empty text or any casing of "pending". A leading blank
  // makes the text Human.
  EXPECT_EQ(parseAutomaticEvidence(check, expect, std::nullopt, std::nullopt), EvidenceWord::Pending);
  // Without a definition nothing can be bound to it.
  EXPECT_EQ(parseAutomaticEvidence(std::nullopt, std::nullopt, std::nullopt, current), EvidenceWord::AutomaticStale);
}

// The cases also pin which rule wins. Abandoned comes before the CHECK/EXPECT pairing check. A
// draft with neither attribute is manual, so a stale-looking record there is still Manual. An
// empty CHECK counts as declared.
TEST(GateEvidenceClassification, StateDetailAndSummaryByTheFirstRuleThatApplies) {
  const Text check = "true";
  const Text expect = "success";
  const std::string current = boundRecord(check, expect, std::nullopt, fields("12"));
  struct Case {
    const char* name;
    bool checked;
    Text check, expect, evidence;
    bool abandoned;
    GateState state;
    const char* detail;
    const char* summary;
    // Placed last with a default, so only the cases that need a CWD spell it out.
    Text cwd = std::nullopt;
  };
  const std::string otherDefinition = boundRecord("false", expect, std::nullopt, fields("12"));
  const std::string tooBig = boundRecord(check, expect, std::nullopt, fields("1048577"));
  // The bound record has no CWD, so it does not match a gate that declares "/cwd". In the human
  // note, the summary drops the bidirectional control character that the evidence holds.
  const Case cases[] = {
      {"current", true, check, expect, current, false, GateState::Checked, "Definition-bound automatic evidence",
       "Definition-bound automatic evidence"},
      {"too big", true, check, expect, tooBig, false, GateState::Stale,
       "Checked runnable gate has malformed automatic evidence", "Definition-bound automatic evidence"},
      {"edited", true, check, expect, otherDefinition, false, GateState::Stale,
       "Checked runnable gate evidence does not match its definition", "Definition-bound automatic evidence"},
      {"future", true, check, expect, "automatic-evidence=v2; definition-sha256=x", false, GateState::Stale,
       "Checked runnable gate has unsupported future/legacy evidence", "Stale automatic evidence"},
      {"legacy", true, check, expect, "exit=0; shell=/bin/bash", false, GateState::Stale,
       "Checked runnable gate has legacy automatic evidence", "Stale automatic evidence"},
      {"missing", true, check, expect, std::nullopt, false, GateState::Stale,
       "Checked runnable gate has missing automatic evidence", "No evidence recorded"},
      {"free text", true, check, expect, "looked fine", false, GateState::Stale,
       "Checked runnable gate has malformed automatic evidence", "looked fine"},
      {"unchecked runnable", false, check, expect, std::nullopt, false, GateState::Unmet, "Runnable gate is unchecked",
       "No evidence recorded", "/cwd"},
      {"bound without CWD, gate has one", true, check, expect, current, false, GateState::Stale,
       "Checked runnable gate evidence does not match its definition", "Definition-bound automatic evidence", "/cwd"},
      {"human note", true, {}, {}, "Reviewed \u202Eby Ana", false, GateState::Checked,
       "Human evidence mark; strict status required", "Reviewed by Ana"},
      {"manual pending", true, {}, {}, "PENDING", false, GateState::Manual, "Manual evidence is missing or unchecked",
       "Pending"},
      {"manual unchecked", false, {}, {}, "Reviewed", false, GateState::Manual,
       "Manual evidence is missing or unchecked", "Reviewed"},
      {"manual stale record", true, {}, {}, "exit=0; shell=x", false, GateState::Manual,
       "Manual evidence is missing or unchecked", "Stale automatic evidence"},
      {"check only", false, check, {}, std::nullopt, false, GateState::Invalid,
       "CHECK and EXPECT must be declared together", "No evidence recorded"},
      {"expect only checked", true, {}, expect, "x", false, GateState::Invalid,
       "CHECK and EXPECT must be declared together", "x"},
      {"abandoned beats invalid", true, check, {}, std::nullopt, true, GateState::Abandoned, "Durable ledger handoff",
       "No evidence recorded"},
      {"empty check is present", true, "", expect, current, false, GateState::Stale,
       "Checked runnable gate has malformed automatic evidence", "Definition-bound automatic evidence"},
  };
  for (const Case& c : cases) {
    // The fields follow GateDraft's order: id, title, ledger, ledger path, checked, CHECK, EXPECT,
    // CWD, evidence, abandoned.
    const GateDraft draft{"G1", "t", "GATES.md", "/w/GATES.md", c.checked, c.check, c.expect, c.cwd, c.evidence,
                          c.abandoned};
    // Yields one item for each draft it is given.
    const std::vector<GateItem> items = classifyGateEvidence({draft});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].state, c.state) << c.name;
    EXPECT_EQ(items[0].evidenceDetail, c.detail) << c.name;
    EXPECT_EQ(items[0].evidence, c.summary) << c.name;
    // Whatever the state, the CWD is carried through unchanged.
    EXPECT_EQ(items[0].cwd, draft.cwd) << c.name;
  }
}

}  // namespace
}  // namespace orvex::progress
