// The host between two built orvex-divida daemons in remote execution: the
// coordinator C owns the run, the executor E runs the ACP agent for it, and
// this relay does what a client of both would. It opens E's execution
// stream, binds a run on C, starts the agent on E under that binding,
// attaches it on C, and carries each runtime/executionPush of E's stream to
// C as runtime.remote.observe, in the order E numbered them.
//
// E's standard output carries answers and notifications on one stream: a
// line with an id answers a request to E; a runtime/executionPush whose
// subscription is the relay's is queued for C; anything else (keepalives)
// is skipped. Pushes that arrive while E answers a request are queued the
// same way, so none is lost between calls.
//
// Thread-safety: one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "tests/support/live_daemon.h"

namespace orvex::e2e {

// One run executed remotely: the n-th of a test. Its ids are numbered
// (numberedId) so that failure messages stay readable.
struct RemoteRun {
  int n = 0;
  std::string runId = {};           // from task.submit on C
  std::string bindingDigest = {};   // from runtime.remote.bind
  std::string bindingJson = {};     // the ExecutionBinding as sent to both
  std::string backendSessionId = {};

  std::string taskId() const;
  std::string workspaceId() const;
  std::string credentialBindingId() const;
  std::string sessionId() const;
  std::string processId() const;
};

struct RelayIdentity {
  std::string coordinatorId;  // C's installation id
  std::string hostId;         // E's installation id, the run's remote host
};

class RemoteRelay {
 public:
  RemoteRelay(LiveDaemon& coordinator, LiveDaemon& executor, RelayIdentity identity);

  // After C was restarted: the relay talks to the new process.
  void setCoordinator(LiveDaemon& coordinator) { coordinator_ = &coordinator; }
  LiveDaemon& coordinator() { return *coordinator_; }
  LiveDaemon& executor() { return *executor_; }

  // runtime.execution.subscribe on E, and C's policy digest. What failed,
  // or empty.
  std::string open();
  const std::string& sourceId() const { return sourceId_; }
  const std::string& streamEpoch() const { return streamEpoch_; }

  // Submits the run's task on C with E as its remote host, binds its
  // credential, binds the execution (runtime.remote.bind), starts the agent
  // on E with `prompt` in `cwd` and attaches it on C. What failed, or empty.
  std::string begin(RemoteRun& run, std::string_view cwd, std::string_view prompt);

  // The event of E's next push, queued or read within `wait`; none when
  // nothing came.
  std::optional<json::Value> nextPush(std::chrono::milliseconds wait);
  // runtime.remote.observe on C with `event`.
  Line observe(const json::Value& event);
  // Relays pushes until `done` holds for an observe answer; the pushes
  // relayed. Stops (and reports through `failure`) on a refused observe or
  // when no push comes within `wait`.
  std::size_t relayUntil(const std::function<bool(const Line&)>& done, std::chrono::milliseconds wait,
                         std::string& failure);

  // The members of the remote execution identity (attach, lost, close).
  std::string identityMembers(const RemoteRun& run) const;
  // runtime.remote.lost on C.
  Line lost(const RemoteRun& run, std::string_view reason);

  // Params of the requests the relay makes, for tests that vary them.
  std::string submitParams(const RemoteRun& run) const;
  std::string credentialBindingParams(const RemoteRun& run) const;
  std::string executionBinding(const RemoteRun& run) const;

 private:
  // Moves E's kept notifications that are pushes of the stream to the queue.
  void collect();
  void take(const Line& line);

  LiveDaemon* coordinator_;
  LiveDaemon* executor_;
  RelayIdentity identity_;
  std::string subscriptionId_;
  std::string sourceId_;
  std::string streamEpoch_;
  std::string policyDigest_;
  std::deque<json::Value> queued_;
};

// Text of a JSON string literal for `text`.
std::string jsonQuoted(std::string_view text);

}  // namespace orvex::e2e
