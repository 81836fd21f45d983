// The generator's calls of workflows, routines, crews, triggers and
// handoffs.
#include <algorithm>

#include "tests/e2e/mixed_calls.h"
#include "tests/support/daemon_line.h"

namespace orvex::e2e::mixed {
namespace {

// The ids the calls apply records under: a few each, so that applies
// repeat, conflict and refer to one another.
std::string definitionId(std::size_t i) { return numberedId(302 + i); }
// Each family of ids starts at its own base (definitions 302 to 305, attachments 312 to 315,
// routines 320 to 323, crews 330, triggers 340, handoffs 350, chosen runs 360 to 365), and the
// spacing keeps the families from sharing a number with the counts drawn below.
std::string attachmentId(std::size_t i) { return numberedId(312 + i); }
std::string routineId(std::size_t i) { return numberedId(320 + i); }
std::string crewId(std::size_t i) { return numberedId(330 + i); }
std::string triggerId(std::size_t i) { return numberedId(340 + i); }
std::string handoffId(std::size_t i) { return numberedId(350 + i); }
std::string chosenRunId(std::size_t i) { return numberedId(360 + i); }
// Definitions, attachments and routines draw from kIdsEach ids; crews, triggers and handoffs draw
// from two, and chosen run ids from six.
constexpr std::size_t kIdsEach = 4;

// The last whole minute at or before `ms`.
std::int64_t minuteOf(std::int64_t ms) { return ms - ms % kMinuteMs; }

}  // namespace

Call MixedCalls::workflowApply() {
  // Delegating and AgentStep each appear twice, so each is picked two times in five and
  // RepeatedStepIds one time in five.
  static const std::vector<StepShape> kShapes = {StepShape::Delegating, StepShape::AgentStep, StepShape::Delegating,
                                                 StepShape::AgentStep, StepShape::RepeatedStepIds};
  // With four ids and a revision of 1 or 2, one id comes back with the same revision and a
  // different body, or with another revision, so applies repeat and conflict.
  const std::string id = definitionId(below(kIdsEach));
  // Up to one past the concurrency bound.
  const auto concurrency = static_cast<std::uint32_t>(1 + below(5));
  // below(5) gives 0 to 4, so concurrency runs from 1 to 5.
  return Call{"workflow.apply", obj({{"idempotency_key", q(key("workflow"))},
                                     {"record", workflowDefinition(id, 1 + below(2), pick(kShapes), concurrency)}})};
}

Call MixedCalls::workflowList() { return Call{"workflow.list"}; }

Call MixedCalls::workflowAttachmentApply() {
  static const std::vector<std::string> kTriggers = {"manual", "api", "routine_attachment"};
  static const std::vector<std::string_view> kAuthorities = {"agent_may_invoke", "agent_may_propose", "user_only"};
  AttachmentShape a;
  a.id = attachmentId(below(kIdsEach));
  a.revision = 1 + below(2);
  // One time in four the attachment names the agent-step definition; otherwise it names one of the
  // generated definition ids, which may never have been applied.
  a.definitionId = oneIn(4) ? kAgentStepDefinition : definitionId(below(kIdsEach));
  for (const std::string& t : kTriggers) {
    // Each trigger kind is kept two times in three, so a record may carry all three kinds or none
    // (one time in 27).
    if (!oneIn(3)) a.triggerKinds.push_back(t);
  }
  a.authority = pick(kAuthorities);
  a.concurrentInvocations = static_cast<std::uint32_t>(1 + below(4));
  // Five attachments in six are sent enabled.
  a.enabled = !oneIn(6);
  return Call{"workflow_attachment.apply",
              obj({{"idempotency_key", q(key("attachment"))}, {"record", workflowAttachment(a)}})};
}

Call MixedCalls::workflowAttachmentList() {
  switch (below(4)) {
    case 0: return Call{"workflow_attachment.list", obj({{"enabled_only", "false"}})};
    case 1:
      return Call{"workflow_attachment.list",
                  obj({{"agent_definition_id", q(kAgent)}, {"agent_definition_revision", "2"}})};
    // below(3) gives 0, 1 or 2, so a page size of zero is sent too.
    case 2: return Call{"workflow_attachment.list", obj({{"maximum_records", std::to_string(below(3))}})};
    default: return Call{"workflow_attachment.list"};
  }
}

// Builds the params in order: the key, then the attachment pair or the definition pair, then the
// optional members. Only a start by definition may name its own run id.
Call MixedCalls::startWorkflow(bool byAttachment, const std::string& id, std::uint64_t revision, std::string startKey) {
  std::string params = obj({{"idempotency_key", q(startKey)}});
  if (byAttachment) {
    params = withMember(withMember(params, "attachment_id", q(id)), "attachment_revision", std::to_string(revision));
  } else {
    params = withMember(withMember(params, "definition_id", q(id)), "definition_revision", std::to_string(revision));
    // A run id of the caller's, or one derived from the key.
    if (!oneIn(3)) params = withMember(params, "run_id", q(chosenRunId(below(6))));
  }
  if (oneIn(2)) params = withMember(params, "input_json", q(R"({"v":1})"));
  // The test calls this only on an answer with a result, so only a run the daemon reports is added
  // to the runs later calls pick from.
  return Call{"workflow.start", params, [this](const json::Value& result) { learnWorkflowRun(result.find("run")); }};
}

// A run whose result lacks definition_revision is stored at revision 1. For example, a run of
// definition D at revision 2 started through an attachment is stored as {id, D, 2, true}.
void MixedCalls::learnWorkflowRun(const json::Value* run) {
  const std::string revision = numberOf(run, "definition_revision");
  stored_.workflowRuns.push_back({textOf(run, "id"), textOf(run, "definition_id"),
                                  revision.empty() ? 1 : std::stoull(revision), !textOf(run, "attachment_id").empty()});
}

Call MixedCalls::workflowStart() {
  const bool byAttachment = oneIn(2);
  // A copy, because the generated ids are appended to it, and the stored lists must stay as they
  // are.
  std::vector<std::string> ids = byAttachment ? stored_.attachments : stored_.definitions;
  for (std::size_t i = 0; i < kIdsEach; ++i) ids.push_back(byAttachment ? attachmentId(i) : definitionId(i));
  // Now and then the delegating workflow of this batch.
  if (oneIn(4)) {
    // One start in four names the batch's delegating workflow at its current revision.
    return startWorkflow(byAttachment, byAttachment ? kDelegatingAttachment : kDelegatingDefinition,
                         delegatingRevision(), key("start"));
  }
  // One start in five asks for revision 2, which may not exist for the picked id.
  return startWorkflow(byAttachment, pick(ids), oneIn(5) ? 2 : 1, key("start"));
}

Call MixedCalls::routineAttachmentApply() {
  static const std::vector<std::string_view> kKinds = {"schedule", "event", "monitor"};
  static const std::vector<std::string_view> kPolicies = {"skip", "run_once", "bounded"};
  RoutineShape r;
  r.id = routineId(below(kIdsEach));
  r.revision = 1 + below(2);
  // Mostly the agent-step workflow's attachment, which no batch starts by
  // itself.
  r.attachmentId = oneIn(3) ? attachmentId(below(kIdsEach)) : kAgentStepAttachment;
  // Kind and catch-up policy are drawn independently, so any pairing is sent.
  r.triggerKind = pick(kKinds);
  r.catchUpPolicy = pick(kPolicies);
  r.concurrentFirings = static_cast<std::uint32_t>(1 + below(3));
  // Keeps the kind and policy with the id, so that later observe and catch-up calls can shape
  // their params to the routine.
  RoutineSeen seen{r.id, r.revision, std::string(r.triggerKind), std::string(r.catchUpPolicy)};
  // A routine is stored disabled: most are enabled next, as a client would.
  return Call{"routine_attachment.apply",
              obj({{"idempotency_key", q(key("routine"))}, {"record", routineAttachment(r)}}),
              [this, seen](const json::Value&) {
                // Runs only once the apply has been answered with a result. Three times in four it
                // queues an enable for a later call. The draw happens when the answer arrives.
                if (!oneIn(4)) queue([this, seen] { return enableRoutine(seen); });
              }};
}

// A routine.enable a client sends after applying the routine; the
// routine is one to observe once it answers.
Call MixedCalls::enableRoutine(const RoutineSeen& r) {
  // The enable always names the routine's own revision and sets the flag to true, unlike the
  // enable and disable calls in routineEnablement.
  return Call{"routine.enable",
              obj({{"routine_attachment_id", q(r.id)},
                   {"routine_attachment_revision", std::to_string(r.revision)},
                   {"enabled", "true"},
                   {"idempotency_key", q(key("enable"))}}),
              [this, r](const json::Value&) {
                // Records an enabled routine at most once per id and revision, so enabling it
                // again does not make it likelier to be picked.
                const bool known = std::ranges::any_of(
                    routines_, [&](const RoutineSeen& s) { return s.id == r.id && s.revision == r.revision; });
                if (!known) routines_.push_back(r);
              }};
}

// Tries three sources in turn. Three times in four it takes a routine of the asked kind, when
// there is one. Otherwise it takes any known routine five times in six. Failing both, it takes a
// fallback.
MixedCalls::RoutineSeen MixedCalls::pickRoutine(std::string_view kind) {
  std::vector<RoutineSeen> ofKind;
  for (const RoutineSeen& r : routines_) {
    if (r.kind == kind) ofKind.push_back(r);
  }
  // The fallbacks are the starting store's event routine at revision 1, or a schedule routine id
  // that may never have been applied.
  if (!ofKind.empty() && !oneIn(4)) return pick(ofKind);
  if (!routines_.empty() && !oneIn(6)) return pick(routines_);
  // The starting store's event routine, or one nobody applied.
  return oneIn(2) ? RoutineSeen{stored_.routine, 1, "event", "skip"}
                  : RoutineSeen{routineId(below(kIdsEach)), 1, "schedule", "bounded"};
}

Call MixedCalls::routineEnablement(std::string_view method, bool enable) {
  const RoutineSeen r = pickRoutine();
  // Now and then the flag says the other switch.
  const bool flag = oneIn(6) ? !enable : enable;
  return Call{std::string(method), obj({{"routine_attachment_id", q(r.id)},
                                        {"routine_attachment_revision", std::to_string(r.revision)},
                                        {"enabled", flag ? "true" : "false"},
                                        {"idempotency_key", q(key("enable"))}})};
}

Call MixedCalls::routineEnable() { return routineEnablement("routine.enable", true); }
Call MixedCalls::routineDisable() { return routineEnablement("routine.disable", false); }

Call MixedCalls::routineObserve() {
  const RoutineSeen r = pickRoutine();
  const std::int64_t now = nowMs();
  std::string params =
      obj({{"routine_attachment_id", q(r.id)}, {"routine_attachment_revision", std::to_string(r.revision)}});
  if (r.kind == "schedule") {
    // at is a whole minute: the current one or one of the two before it. For example, with now 2.5
    // minutes past whole minute M, at is M, M minus one minute, or M minus two minutes.
    const std::int64_t at = minuteOf(now) - static_cast<std::int64_t>(below(3)) * kMinuteMs;
    // The next minute, or an instant the schedule never produces.
    const std::int64_t nextDue = at + kMinuteMs + (oneIn(4) ? 1 : 0);
    // Uses the same "schedule:<ms>" form as routine.catch_up, so observe and catch-up calls can
    // name the same occurrence.
    params = withMember(params, "source_key", q("schedule:" + std::to_string(at)));
    params = withMember(params, "observed_at_ms", std::to_string(at));
    params = withMember(params, "scheduled_at_ms", std::to_string(at));
    params = withMember(params, "next_due_at_ms", std::to_string(nextDue));
  } else if (r.kind == "monitor") {
    // Only four monitor keys exist, so observations repeat. They are dated within the last 180000
    // ms.
    params = withMember(params, "source_key", q("m-" + std::to_string(below(4))));
    params = withMember(params, "observed_at_ms", std::to_string(now - static_cast<std::int64_t>(below(180'000))));
    params = withMember(params, "monitor_provider", q("ci"));
    params = withMember(params, "monitor_subject", q(oneIn(5) ? "other" : "main"));
  } else {
    // The batch number is in the key, so event keys repeat within a batch but not across batches.
    params = withMember(params, "source_key", q("evt-" + std::to_string(batch_) + "-" + std::to_string(below(4))));
    params = withMember(params, "observed_at_ms", std::to_string(now - static_cast<std::int64_t>(below(1000))));
    // One time in five the kind is "pull". Otherwise the starting store's routine gets
    // ci.pipeline_succeeded and every other routine gets "push".
    params = withMember(params, "event_kind",
                        q(oneIn(5)                  ? "pull"
                          : r.id == stored_.routine ? "ci.pipeline_succeeded"
                                                    : "push"));
  }
  return Call{"routine.observe", withMember(params, "idempotency_key", q(key("observe")))};
}

Call MixedCalls::routineCatchUp() {
  const RoutineSeen r = pickRoutine("schedule");
  const std::uint64_t missed = 1 + below(5);
  // Example: a bounded routine with 5 missed fires min(3, 5) = 3. A skip routine fires 0, and a
  // run_once routine fires 1.
  std::size_t fire = r.policy == "skip" ? 0 : r.policy == "run_once" ? 1 : std::min<std::size_t>(3, missed);
  // Now and then one occurrence more or less than the policy fires.
  if (oneIn(6)) fire = fire == 0 ? 1 : fire - 1;
  // The minute just begun, with a next due time after the routine's own: a
  // catch-up that skips is taken, one that fires is taken only while the
  // routine is behind.
  const std::int64_t latest = minuteOf(nowMs()) - static_cast<std::int64_t>(oneIn(3) ? kMinuteMs : 0);
  std::vector<std::string> occurrences;
  // i counts down, so occurrences go oldest first and end at latest. With 3 to fire they are
  // latest minus two minutes, latest minus one minute, then latest.
  for (std::size_t i = fire; i > 0; --i) {
    const std::int64_t at = latest - static_cast<std::int64_t>(i - 1) * kMinuteMs;
    occurrences.push_back(
        obj({{"source_key", q("schedule:" + std::to_string(at))}, {"scheduled_at_ms", std::to_string(at)}}));
  }
  // The next due time is one to three minutes after latest, plus 1 ms one time in four.
  const std::int64_t nextDue =
      latest + static_cast<std::int64_t>(1 + below(3)) * kMinuteMs + static_cast<std::int64_t>(oneIn(4) ? 1 : 0);
  return Call{"routine.catch_up", obj({{"routine_attachment_id", q(r.id)},
                                       {"routine_attachment_revision", std::to_string(r.revision)},
                                       {"missed_count", std::to_string(missed)},
                                       {"occurrences", arr(occurrences)},
                                       {"latest_source_key", q("schedule:" + std::to_string(latest))},
                                       {"latest_scheduled_at_ms", std::to_string(latest)},
                                       {"next_due_at_ms", std::to_string(nextDue)},
                                       {"idempotency_key", q(key("catch-up"))}})};
}

Call MixedCalls::routineList() {
  switch (below(3)) {
    case 0: return Call{"routine.list", obj({{"routine_attachment_id", q(pickRoutine().id)}})};
    // The page size can be 0 here as well.
    case 1: return Call{"routine.list", obj({{"maximum_records", std::to_string(below(4))}})};
    default: return Call{"routine.list"};
  }
}

Call MixedCalls::crewApply() {
  // Only two crew ids exist, so the second apply of an id repeats or conflicts with the first.
  const std::string id = crewId(below(2));
  std::vector<std::string> workspaces = {numberedId(101)};
  // Workspace 101 is always listed. Half the time an admitted run's workspace is added, when there
  // is an admitted run.
  if (const AdmittedRun* run = pickAdmitted(false); run != nullptr && oneIn(2))
    workspaces.push_back(run->workspaceId());
  // Up to one past the crews' concurrency bound.
  return Call{"crew.apply",
              obj({{"idempotency_key", q(key("crew"))},
                   {"record", crew(id, workspaces, static_cast<std::uint32_t>(1 + below(5)))}}),
              [this, id](const json::Value&) { crews_.push_back(id); }};
}

Call MixedCalls::crewList() { return Call{"crew.list"}; }

Call MixedCalls::triggerApply() {
  static const std::vector<std::string_view> kKinds = {"heartbeat", "schedule", "webhook", "monitor"};
  const AdmittedRun* run = pickAdmitted(false);
  // Workspace 100 is used unless an admitted run's workspace is picked, which happens half the
  // time when there is one.
  const std::string workspace = run != nullptr && oneIn(2) ? run->workspaceId() : numberedId(100);
  return Call{"trigger.apply", obj({{"idempotency_key", q(key("trigger"))},
                                    {"record", trigger(triggerId(below(2)), workspace, pick(kKinds))}})};
}

Call MixedCalls::triggerList() { return Call{"trigger.list"}; }

Call MixedCalls::handoffSubmit() {
  static const std::vector<std::string_view> kDeliveries = {"pending", "delivered", "not_applicable"};
  // The run is any stored run, including runs recorded by task submissions that may never have
  // been made.
  return Call{"handoff.submit",
              obj({{"idempotency_key", q(key("handoff"))},
                   {"record", handoff(handoffId(below(2)), pick(stored_.runs), "offered", pick(kDeliveries))}})};
}

Call MixedCalls::handoffResolve() {
  static const std::vector<std::string_view> kDispositions = {"accepted", "rejected", "completed", "failed",
                                                              "cancelled"};
  static const std::vector<std::string_view> kDeliveries = {"acknowledged", "delivered", "expired", "blocked"};
  // Uses the same two handoff ids as submit, so a resolve may name a handoff never submitted or
  // already resolved.
  return Call{
      "handoff.resolve",
      obj({{"idempotency_key", q(key("handoff"))},
           {"record", handoff(handoffId(below(2)), pick(stored_.runs), pick(kDispositions), pick(kDeliveries))}})};
}

}  // namespace orvex::e2e::mixed
