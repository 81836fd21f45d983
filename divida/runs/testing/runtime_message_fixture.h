// Test support: a committed store holding one task with its working run
// (which has a terminal session id) and a running runtime session of that
// run, plus helpers that put messages straight into the runtime message
// table and that reload the store as start-up would.
//
// Test-only; one fixture per test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "divida/base/ids.h"
#include "divida/state/recovery.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/runtime_messages.h"
#include "divida/runs/testing/seeded_records.h"

namespace orvex::divida::testing {

// Public members, so that table cases can set a test up through a reference.
class RuntimeMessageFixture : public ::testing::Test {
 public:
  // The run's terminal session id, and the same digits as a canonical id.
  static constexpr std::string_view kZuza = "0123456789abcdef0123456789abcdef";
  static constexpr std::string_view kZuzaSession = "01234567-89ab-cdef-0123-456789abcdef";

  const std::string taskId = canonicalId(1);
  const std::string runId = canonicalId(2);
  const std::string sessionId = canonicalId(3);

  RuntimeMessageFixture() {
    addRun(taskId, runId, RunState::Working);
    state().runs.back().zuzaSessionId = std::string(kZuza);
    addSession(sessionId, runId, RuntimeSessionState::Running);
    EXPECT_TRUE(commitState(state()));
  }

  DurableState& state() { return *store.state; }

  void addRun(const std::string& task, const std::string& run, RunState runState) {
    seedTaskAndRun(state(), {task, run, canonicalId(900), canonicalId(901), runState, 100});
  }

  void addSession(const std::string& id, const std::string& run, RuntimeSessionState sessionState) {
    state().runtimeSessions.push_back(acpRuntimeSession(id, run, canonicalId(902), sessionState, 100));
  }

  // A stored message (upserted once) with its mutation record, appended at
  // the end of the table without an event.
  void putMessage(const std::string& session, const std::string& run, std::string messageId,
                  std::uint64_t revision, std::string text = "stored text") {
    RuntimeMessage m;
    m.runtimeSessionId = session;
    m.runId = run;
    m.runGeneration = 1;
    m.runtimeMessageId = std::move(messageId);
    m.revisionOrOffset = revision;
    m.text = std::move(text);
    m.createdAtMs = 100;
    m.updatedAtMs = 100;
    state().runtimeMessages.push_back(m);
    state().runtimeMessageMutations.push_back({m.runtimeSessionId, m.runtimeMessageId, revision,
                                               RuntimeMessageMutationKind::Upsert,
                                               runtimeMessageMutationDigest(true, m.text),
                                               runtimeMessageMaterializedDigest(m.text), 1});
  }

  // Starts over from the store's files, through every load check.
  Result<RecoveryOutcome> reload() {
    store.reopen();
    return recoverStore(state());
  }

  StoreFixture store;
};

}  // namespace orvex::divida::testing
