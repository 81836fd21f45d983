// The join summary text: its lines, how a child run's result is shown, and
// where a text too long for its bound is cut.
#include "divida/state/join_summary.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {

using testing::idOf;

class JoinSummary : public ::testing::Test {
 protected:
  // Delegation idOf(700 + n) with one child task idOf(500 + 100 n + k) per
  // result, each with its latest run idOf(600 + 100 n + k) holding it.
  void addDelegation(std::size_t n, const std::vector<std::optional<std::string>>& results) {
    Delegation d;
    d.id = idOf(700 + n);
    d.destinationRoomId = idOf(800);
    d.destinationThreadId = idOf(900 + n);
    d.state = DelegationState::Running;
    for (std::size_t k = 0; k < results.size(); ++k) {
      Task t;
      t.id = idOf(10000 + 100 * n + k);
      t.latestRunId = idOf(20000 + 100 * n + k);
      divida::Run r;
      r.id = t.latestRunId;
      r.taskId = t.id;
      r.state = results[k] ? RunState::Succeeded : RunState::Working;
      r.resultSummary = results[k];
      state().tasks.push_back(t);
      ASSERT_TRUE(state().taskIndex.insert(std::span<const Task>(state().tasks), t.id, state().tasks.size() - 1));
      state().runs.push_back(r);
      ASSERT_TRUE(state().runIndex.insert(std::span<const divida::Run>(state().runs), r.id, state().runs.size() - 1));
      d.childTaskIds.push_back(t.id);
    }
    state().delegations.push_back(d);
    join.delegationIds.push_back(d.id);
  }

  std::string summary() {
    auto text = formatDelegationJoinSummary(state(), join);
    EXPECT_TRUE(text) << errorName(text.error());
    return text ? *text : std::string();
  }
  // What the summary shows of one result.
  std::string shown(const std::string& result) {
    addDelegation(0, {result});
    const std::string text = summary();
    const std::size_t from = text.find(" result=") + 8;
    return text.substr(from, text.size() - from - 1);
  }

  DurableState& state() { return *f.state; }
  testing::StoreFixture f;
  JoinSummary() {
    join.id = idOf(1);
    join.outcome = JoinOutcome::Satisfied;
  }
  DelegationJoin join;
};

TEST_F(JoinSummary, OneLinePerDelegationAndOnePerChild) {
  addDelegation(0, {std::nullopt, "ok"});
  addDelegation(1, {});
  EXPECT_EQ(summary(), "Delegation join " + idOf(1) + ": satisfied.\n" +
                           "- delegation=" + idOf(700) + " state=running destination_room=" + idOf(800) +
                           " destination_thread=" + idOf(900) +
                           "\n  child_task=" + idOf(10000) + " child_run=" + idOf(20000) +
                           " state=working result=(no result summary)" +
                           "\n  child_task=" + idOf(10001) + " child_run=" + idOf(20001) +
                           " state=succeeded result=ok\n" +
                           "- delegation=" + idOf(701) + " state=running destination_room=" + idOf(800) +
                           " destination_thread=" + idOf(901) + "\n");
}

TEST_F(JoinSummary, AChildResultIsShownOnItsLineWithinItsBound) {
  const std::string e = "\xC3\xA9";  // one two-byte character
  struct ResultCase {
    const char* name;
    std::string result, shown;
  };
  const std::vector<ResultCase> cases = {
      {"control bytes and spaces", "a\tb\nc d\x7F", "a b c d "},
      {"exactly the bound", std::string(1024, 'x'), std::string(1024, 'x')},
      {"one byte over", std::string(1025, 'x'), std::string(1024, 'x') + "..."},
      {"a character across the bound", std::string(1023, 'x') + e + "y", std::string(1023, 'x') + "..."},
      {"a marker in other case", "token: Bearer abc", std::string(kJoinChildRedactedResult)},
      {"another marker", "key SK-live-123", std::string(kJoinChildRedactedResult)},
  };
  for (const ResultCase& c : cases) {
    f.reopen();
    join.delegationIds.clear();
    EXPECT_EQ(shown(c.result), c.shown) << c.name;
  }
}

// Children with long results pass the bound: the text is cut at a child,
// ends with the notice and stays within 16 KiB and valid UTF-8.
TEST_F(JoinSummary, ATextTooLongIsCutWithANotice) {
  const std::string e = "\xC3\xA9";
  std::vector<std::optional<std::string>> results(30, std::string(511, 'x') + e + std::string(600, 'y'));
  addDelegation(0, results);
  addDelegation(1, {"short"});
  const std::string text = summary();
  EXPECT_LE(text.size(), kMaxJoinSummaryBytes);
  EXPECT_GT(text.size(), kJoinSummaryBuildBytes - 1200);
  EXPECT_TRUE(text.ends_with(" result=- additional delegation results omitted\n") ||
              text.ends_with("...- additional delegation results omitted\n"))
      << text.substr(text.size() - 120);
  EXPECT_TRUE(isValidUtf8(text));
  EXPECT_EQ(text.find(idOf(701)), std::string::npos);

  // The header alone must fit; a member gone is a broken store.
  join.delegationIds = {idOf(799)};
  EXPECT_EQ(formatDelegationJoinSummary(state(), join).error(), Error::CorruptStore);
}

}  // namespace
}  // namespace orvex::divida
