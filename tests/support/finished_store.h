// A store of finished tasks built in process, as admission and a final move
// would have left them: each task succeeded, with its succeeded run, its
// admission event and its idempotency key, committed once. For the benches
// and end-to-end suites that need the daemon on a large state without
// running thousands of tasks through it first.
// Thread-safety: one thread per store.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace orvex::e2e {

// The environment every stored task runs in.
inline constexpr std::string_view kStoredEnvironmentId = "22222222-2222-4222-8222-222222222222";

// The ids of the i-th stored task (from 0), numbered far from those a test
// gives its own tasks.
std::string storedTaskId(std::size_t i);
std::string storedWorkspaceId(std::size_t i);

// Makes `dir` (which must not exist) a store of `installationId` holding
// `tasks` finished tasks. What failed, otherwise.
std::expected<void, std::string> buildFinishedTaskStore(const std::string& dir, std::string_view installationId,
                                                        std::size_t tasks);

// Makes `dir` (made when missing) a store of `installationId` holding the
// state document `document`, loaded and committed once. For suites that
// start the daemon on a state written with the state library's fixtures.
// What failed, otherwise.
std::expected<void, std::string> buildDocumentStore(const std::string& dir, std::string_view installationId,
                                                    std::string_view document);

// A new run of the i-th stored task (its second generation, from
// task.retry) and the agent a client starts for it: the parameters of the
// requests. A full store takes no new task, but each stored one may run
// again. Each run has a thread of its own, so that no run reuses another's
// idle agent process.
struct RetriedRun {
  std::size_t i = 0;
  std::string runId = {};  // from task.retry's answer

  std::string taskId() const { return storedTaskId(i); }
  std::string sessionId() const;  // of the runtime session the start opens
  std::string retryParams() const;
  // A credential binding of the run that links it to its runtime session.
  std::string bindingParams(std::string_view installationId) const;
  std::string startParams(std::string_view cwd, std::string_view prompt) const;
  // runtime.acp.close of the session the start opened.
  std::string closeParams() const;
};

}  // namespace orvex::e2e
