// The JSON texts the mixed-call generator composes its requests of: the
// records a client applies (workflow definitions and attachments,
// routines, crews, triggers, handoffs, credential bindings, usage facts)
// and the requests that admit a remote host's run and make its runtime
// session live without an agent process (submit, bind, attach), so that the
// run can make governed tool calls. Every text is a whole JSON value; ids
// are numberedId()s from ranges of their own, readable in failure messages.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/request_line.h"

namespace orvex::e2e::mixed {

// `text` as a JSON string.
std::string q(std::string_view text);
// {"key":value,...} from value texts.
std::string obj(std::initializer_list<std::pair<std::string_view, std::string>> members);
// [value,...] from value texts.
std::string arr(const std::vector<std::string>& items);
// [ "text",... ].
std::string texts(const std::vector<std::string>& items);
// `object` with the member `key` added last.
std::string withMember(std::string object, std::string_view key, std::string_view value);
// "{...}" less its braces: the members a request line carries.
std::string membersOf(std::string_view object);

// Who admitted runs are, and where they delegate to.
inline const std::string kAgent = numberedId(600);  // the agent of every admitted run, revision 2
inline const std::string kDelegate = numberedId(810);
inline const std::string kDelegateRoom = numberedId(811);
inline const std::string kRoom = numberedId(700);  // an admitted run's conversation
inline const std::string kThread = numberedId(701);
inline const std::string kHost = numberedId(800);
inline const std::string kSource = numberedId(801);
inline const std::string kEpoch = numberedId(802);
inline const std::string kProfile = numberedId(500);

// The definitions and attachments every batch applies first: definition
// 300 delegates its first step to kDelegate and then asks for approval,
// definition 301 has one agent step; attachments 310 and 311 offer them to
// kAgent for every trigger. Each batch applies a new revision of 300 and
// 310, so that a batch can start runs of it however many earlier batches
// left running; 301 and 311 stay at revision 1 and replay.
inline const std::string kDelegatingDefinition = numberedId(300);
inline const std::string kAgentStepDefinition = numberedId(301);
inline const std::string kDelegatingAttachment = numberedId(310);
inline const std::string kAgentStepAttachment = numberedId(311);
inline constexpr std::string_view kDelegateStep = "delegate";

enum class StepShape { Delegating, AgentStep, RepeatedStepIds };
std::string workflowDefinition(const std::string& id, std::uint64_t revision, StepShape shape,
                               std::uint32_t concurrentRuns);

struct AttachmentShape {
  std::string id;
  std::uint64_t revision = 1;
  std::string definitionId;
  std::uint64_t definitionRevision = 1;
  std::vector<std::string> triggerKinds;
  std::string_view authority = "agent_may_invoke";
  std::uint32_t concurrentInvocations = 4;
  bool enabled = true;
};
std::string workflowAttachment(const AttachmentShape& a);

// A routine of `triggerKind` ("schedule", "event" or "monitor") on a
// workflow attachment; schedules run every minute, events are "push" and
// monitors watch "ci"/"main" at most once a minute.
struct RoutineShape {
  std::string id;
  std::uint64_t revision = 1;
  std::string attachmentId;
  std::uint64_t attachmentRevision = 1;
  std::string_view triggerKind = "event";
  std::string_view catchUpPolicy = "skip";
  std::uint32_t concurrentFirings = 2;
};
std::string routineAttachment(const RoutineShape& r);
inline constexpr std::string_view kEveryMinute = "* * * * *";
inline constexpr std::int64_t kMinuteMs = 60'000;

// A task of the shared environment every task uses, in `workspace`, on
// `computer` (a JSON object text).
std::string taskRecord(const std::string& id, const std::string& workspace, const std::string& computer);

std::string crew(const std::string& id, const std::vector<std::string>& workspaces, std::uint32_t concurrentRuns);
std::string trigger(const std::string& id, const std::string& workspace, std::string_view kind);
std::string handoff(const std::string& id, const std::string& parentRun, std::string_view disposition,
                    std::string_view deliveryState);

// A workflow run and the definition revision it runs.
struct WorkflowRunRef {
  std::string id;
  std::string definitionId;
  std::uint64_t definitionRevision = 1;
  bool byAttachment = false;
};

// One run a client admits on a remote host and binds, as the executing
// side would: its task, workspace, binding, session and process ids are
// the k-th of their ranges.
struct AdmittedRun {
  std::uint64_t k = 0;
  std::string runId;                          // from task.submit's answer
  std::optional<WorkflowRunRef> workflowRun;  // the one its task serves
  std::string bindingDigest;                  // from runtime.remote.bind's answer
  int liveInBatch = -1;                       // the batch whose attach made its session live
  bool waiting = false;                       // on a join or a question: its calls are refused

  std::string taskId() const { return numberedId(2000 + k); }
  std::string workspaceId() const { return numberedId(3000 + k); }
  std::string bindingId() const { return numberedId(4000 + k); }
  std::string sessionId() const { return numberedId(5000 + k); }
  std::string processId() const { return numberedId(6000 + k); }

  // task.submit params with an orchestration authority for every tool,
  // workflow grants of `grantedAttachments` (id and revision) and a grant
  // to delegate to kDelegate.
  std::string submitParams(std::string_view policyDigest,
                           const std::vector<std::pair<std::string, std::uint64_t>>& grantedAttachments,
                           const std::optional<std::string>& crewId) const;
  std::string bindingParams() const;
  std::string bindParams(std::string_view installationId, std::string_view policyDigest) const;
  std::string attachParams(std::string_view manifestDigest) const;
  // The fence of its governed tool calls.
  std::string fence() const;
};

// A credential binding record of `run` (in `task` and `workspace`, serving
// `workflowRun` if given) whose id is `bindingId`, linked to the runtime
// session `sessionLink` if given.
std::string credentialBinding(const std::string& bindingId, const std::string& task, const std::string& run,
                              const std::string& workspace, const std::optional<WorkflowRunRef>& workflowRun,
                              const std::optional<std::string>& sessionLink = {});

// An incremental usage fact of `binding` and `run` for source event
// `eventId` of `sourceId`.
std::string usageFact(const std::string& binding, const std::string& run, std::string_view sourceId,
                      std::string_view eventId, std::uint64_t tokens);

}  // namespace orvex::e2e::mixed
