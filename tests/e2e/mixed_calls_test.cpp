// Mixed calls from a client and from the agents of the runs it admits,
// valid and invalid, against the built daemon, with a restart after every
// batch: whatever they send, the daemon must start again on the store it
// left and the independent checker must accept that store. A daemon that
// ends while a batch runs (a commit the loader would refuse ends a
// checking build at once) or does not start again fails the test with the
// call it was answering, the calls the last batch had accepted and what the
// daemon wrote to its standard error.
//
// The calls come from a seeded generator (mixed_calls.h) over tasks, runs,
// approvals, workflows and their attachments and runs, routines (observed
// and caught up), crews, triggers, handoffs, delegations and their joins,
// human input, every governed tool, usage, credential bindings and
// diagnostics. Between batches the daemon is killed with SIGKILL in some
// rounds and stopped cleanly in others. The seed is printed, and so is how
// many calls of each kind were answered with a result or refused;
// ORVEX_MIXED_CALLS_SEED=<n> replays the seed's choices (values the daemon
// derives from its clock, such as a question's digest, are taken from its
// answers), ORVEX_MIXED_CALLS_ROUNDS=<n> runs more rounds, and
// ORVEX_MIXED_CALLS_LOG=<file> writes every call and its answer there.
#include "tests/e2e/mixed_calls.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "divida/delegation/testing/waiting_parent.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/finished_store.h"
#include "tests/support/live_daemon.h"

namespace orvex::e2e {
namespace {

namespace t = divida::testing;

constexpr std::size_t kCallsPerBatch = 80;
// ThreadSanitizer runs the daemon several times slower than the other
// builds, and every commit's read-back grows with the store: there the
// test runs half the batches by default, which still send every kind of
// call.
#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultRounds = 2;
#else
constexpr int kDefaultRounds = 4;
#endif
// How much of a call's params a failure message shows.
constexpr std::size_t kShownParamsBytes = 400;

std::uint64_t envNumber(const char* name, std::uint64_t otherwise) {
  if (const char* given = std::getenv(name)) return std::strtoull(given, nullptr, 10);
  return otherwise;
}

std::string shown(const mixed::Call& call) {
  std::string params =
      call.params.size() > kShownParamsBytes ? call.params.substr(0, kShownParamsBytes) + "..." : call.params;
  return call.method + " " + params;
}

// The answer to `call`, or an empty line when none came. A line the
// daemon cannot parse (a key given twice, bytes that are not UTF-8) is
// answered with a null id.
Line answerTo(LiveDaemon& daemon, const mixed::Call& call) {
  const std::uint64_t id = daemon.request(call.method, mixed::membersOf(call.params));
  if (id == 0) return {};
  const auto isAnswer = [id](const Line& l) { return l.isResponse() && (l.id() == id || l.id() == 0); };
  std::vector<Line> lines = daemon.until(isAnswer);
  return !lines.empty() && isAnswer(lines.back()) ? std::move(lines.back()) : Line{};
}

// How each kind of call was answered: sent whole or broken, then answered
// with a result or refused.
class Tally {
 public:
  void count(const mixed::Call& call, const Line& answer) {
    Row& row = rows_[call.tally];
    const bool ok = answer.errorCode() == "ok";
    (call.broken ? (ok ? row.brokenOk : row.brokenRefused) : (ok ? row.wholeOk : row.wholeRefused))++;
  }

  std::size_t sent() const {
    std::size_t n = 0;
    for (const auto& [name, row] : rows_) n += row.wholeOk + row.wholeRefused + row.brokenOk + row.brokenRefused;
    return n;
  }

  // One line per kind, then the kinds of the table never sent.
  std::string report() const {
    std::ostringstream out;
    out << std::left << std::setw(46) << "call"
        << "  whole: ok refused   broken: ok refused\n";
    for (const auto& [name, row] : rows_) {
      out << std::left << std::setw(46) << name << std::right << std::setw(11) << row.wholeOk << std::setw(8)
          << row.wholeRefused << std::setw(13) << row.brokenOk << std::setw(8) << row.brokenRefused << "\n";
    }
    for (const std::string& name : mixed::MixedCalls::tallyNames()) {
      if (!rows_.contains(name)) out << "never sent: " << name << "\n";
    }
    return out.str();
  }

 private:
  struct Row {
    std::size_t wholeOk = 0, wholeRefused = 0, brokenOk = 0, brokenRefused = 0;
  };
  std::map<std::string, Row> rows_;
};

class MixedCallsE2eTest : public DaemonE2eTest {
 protected:
  // The store of a working parent run with three offered delegations (one
  // of each cancellation policy) whose child runs work,
  // beside a proposal waiting for approval, an answered question, a routine
  // and the workflow run it started; the records name its ids.
  mixed::StoredRecords writeStore() {
    using divida::CancellationPolicy;
    divida::StateDocument d =
        t::awaitingParentState({3,
                                divida::JoinPolicy::All,
                                0,
                                {CancellationPolicy::Cancel, CancellationPolicy::Detach, CancellationPolicy::Finish}});
    mixed::StoredRecords stored;
    for (std::size_t k = 0; k < d.runs.size(); ++k) {
      stored.runs.push_back(d.runs[k].id);
      // The parent works in a kept terminal, which a start-up waits for;
      // the other runs are lost at the first start, leaving the daemon
      // room for the runs the calls admit.
      if (d.runs[k].id != t::waitingParentRunId()) continue;
      const std::string digits = std::to_string(k);
      d.runs[k].zuzaSessionId = std::string(32 - digits.size(), 'c') + digits;
      stored.terminalOfRun.emplace(d.runs[k].id, *d.runs[k].zuzaSessionId);
    }
    for (const auto& r : d.tasks) stored.tasks.push_back(r.id);
    for (const auto& r : d.delegations) stored.delegations.push_back(r.id);
    for (const auto& r : d.humanInputRequests) stored.humanInputs.push_back(r.id);
    for (const auto& r : d.approvals) stored.approvals.push_back(r.id);
    for (const auto& r : d.workflowAttachments) stored.attachments.push_back(r.id);
    for (const auto& r : d.workflowDefinitions) stored.definitions.push_back(r.id);
    for (const auto& r : d.runtimeSessions) stored.sessions.push_back(r.id);
    for (const auto& r : d.workflowRuns) {
      stored.workflowRuns.push_back({r.id, r.definitionId, r.definitionRevision, r.attachmentId.has_value()});
    }
    stored.routine = d.routineAttachments.at(0).id;
    stored.humanInputs.push_back(numberedId(960));
    stored.approvals.push_back(numberedId(961));

    const t::detail::Ids ids{};
    stored.parent = {.runId = t::waitingParentRunId(),
                     .sourceRoom = ids.sourceRoom,
                     .sourceThread = ids.sourceThread,
                     .destinationRoom = ids.destinationRoom,
                     .destinationAgent = ids.agentDestination};
    for (std::size_t k = 0; k < d.delegations.size(); ++k) {
      stored.parent.delegations.push_back(t::memberDelegationId(k));
      stored.parent.childTasks.push_back(t::memberChildTaskId(k));
      stored.parent.childRuns.push_back(t::memberChildRunId(k));
    }

    const auto built = buildDocumentStore(dir().string(), kInstallationId, t::documentText(d));
    EXPECT_TRUE(built) << built.error();
    return stored;
  }

  std::filesystem::path dir() const { return root() / "s"; }
  std::filesystem::path stderrPath() const { return root() / "s.stderr"; }
  LiveDaemon start() const { return LiveDaemon(liveDaemonOptions(serveArgs(dir().string()), stderrPath())); }
  // What the daemon wrote to its standard error since `offset`.
  std::string stderrSince(std::uintmax_t offset) const {
    const std::string all = std::filesystem::exists(stderrPath()) ? readFile(stderrPath()) : std::string();
    return offset < all.size() ? all.substr(offset) : std::string();
  }
  std::uintmax_t stderrSize() const {
    return std::filesystem::exists(stderrPath()) ? std::filesystem::file_size(stderrPath()) : 0;
  }
};

TEST_F(MixedCallsE2eTest, EveryStoreLeftByMixedCallsLoadsAgain) {
  const std::uint64_t seed = envNumber("ORVEX_MIXED_CALLS_SEED", std::random_device{}());
  const auto rounds = static_cast<int>(envNumber("ORVEX_MIXED_CALLS_ROUNDS", kDefaultRounds));
  std::cout << "mixed calls seed " << seed << " (ORVEX_MIXED_CALLS_SEED=" << seed << " replays it)\n";
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  mixed::MixedCalls calls(seed, writeStore(), std::string(kInstallationId));
  ASSERT_FALSE(HasFailure());
  std::mt19937_64 stops(seed ^ 0x5eedULL);
  Tally tally;
  std::ofstream log;
  if (const char* path = std::getenv("ORVEX_MIXED_CALLS_LOG")) log.open(path, std::ios::binary);
  // The calls the last batch had answered with a result: one of them left
  // the store a start-up refuses.
  std::vector<std::string> accepted;
  const auto lastAccepted = [&] {
    std::string out;
    for (const std::string& call : accepted) out += "  " + call + "\n";
    return out;
  };

  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uintmax_t offset = stderrSize();
    LiveDaemon daemon = start();
    ASSERT_TRUE(daemon.started());
    // It loaded the store: it serves.
    const Line status = daemon.call("status.get");
    ASSERT_TRUE(!status.text.empty() && status.errorCode() == "ok")
        << "the daemon did not start on the store the last batch left; it had accepted:\n"
        << lastAccepted() << "the daemon wrote:\n"
        << stderrSince(offset);
    if (round == rounds) {
      EXPECT_EQ(daemon.finish(), 0) << stderrSince(offset);
      break;
    }
    accepted.clear();
    calls.beginBatch(round);
    for (std::size_t n = 0; n < kCallsPerBatch; ++n) {
      const mixed::Call call = calls.next();
      const Line answer = answerTo(daemon, call);
      if (log.is_open()) log << "> " << call.method << " " << call.params << "\n< " << answer.text << std::endl;
      // Answered, as a result or an error; a daemon that ended fails the test.
      ASSERT_FALSE(answer.text.empty()) << "no answer to " << call.method << " " << call.params
                                        << "\nthe daemon wrote:\n"
                                        << stderrSince(offset);
      tally.count(call, answer);
      if (answer.errorCode() == "ok") {
        accepted.push_back(shown(call));
        if (call.onResult && answer.result() != nullptr) call.onResult(*answer.result());
      }
    }
    if (stops() % 2 == 0) {
      daemon.kill();
      daemon.finish();
    } else {
      ASSERT_EQ(daemon.finish(), 0) << "the daemon did not stop cleanly; it wrote:\n" << stderrSince(offset);
    }
    expectValidStore(dir());
    ASSERT_FALSE(HasFailure()) << "the last batch had accepted:\n" << lastAccepted();
  }
  std::cout << tally.sent() << " calls in " << rounds << " rounds\n" << tally.report();
}

}  // namespace
}  // namespace orvex::e2e
