// runtime.orchestration.call through the dispatcher, over a real store: a
// working run with its orchestration authority, its credential binding and
// a runtime session bound to a remote execution (so the fence's execution
// members are checked against the session, with no agent process needed).
// Each wired tool answers, replays under its key and is refused under a
// changed request; every refusal of the checks is compared against the
// whole state document, which it must leave as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/records/record_writer.h"
#include "common/uuid.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/base/ids.h"
#include "divida/delegation/delegation_lifecycle.h"
#include "divida/delegation/delegation_submit.h"
#include "divida/delegation/orchestration_call.h"
#include "divida/delegation/orchestration_tools.h"
#include "divida/delegation/workflow_proposals.h"
#include "divida/runs/approval_resolution.h"
#include "divida/runtime/agent_pool.h"
#include "divida/state/durable_state.h"
#include "divida/state/loader.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"
#include "divida/state/testing/orchestration_state.h"

namespace orvex::divida {
namespace {

namespace fixture = testing::detail;
using testing::orchestrationId;

// The run's authority carries this digest; a case that changes it is refused as
// orchestration_binding_denied.
const std::string kPolicy(64, 'd');  // the dispatch fixture's default policy digest
// The execution source, epoch and binding digest stored on the fixture's runtime session. Call's
// fence carries the same three by default, so a call matches the remote session unless a case
// resets or changes one of them.
const std::string kSource = orchestrationId("50c00000", 1);
const std::string kEpoch = orchestrationId("e90c0000", 1);
const std::string kBindingDigest(64, 'b');

// One call's params, built member by member so that a case can break one.
struct Call {
  std::string tool;
  // Raw JSON object text pasted as the tool's arguments, without quoting or escaping.
  std::string args = "{}";
  std::string runId;
  // Kept as text so that a case can write any number, such as 0 or 2, straight into the fence.
  std::string generation = "1";
  std::string sessionId;
  std::string processId;
  // An empty optional is written as null; resetting all three execution members makes a local
  // fence.
  std::optional<std::string> source = kSource;
  std::optional<std::string> epoch = kEpoch;
  std::optional<std::string> bindingDigest = kBindingDigest;
  // False drops the whole manifest object, which the call answers as manifest_malformed.
  bool withManifest = true;
  std::string toolName;
  std::string toolDigest;
  // Tool identity, bounds and capabilities are filled by callOf from kOrchestrationTools, so they
  // match by default; a case edits one to break the match.
  std::uint64_t maximumInputBytes = 0;
  std::uint64_t maximumOutputBytes = 0;
  std::vector<std::string> capabilities;
  std::string manifestDigest{kOrchestrationManifestDigest};
  // Text, so that 0 and 2 can be sent for the older and newer manifest verdicts.
  std::string manifestVersion = "1";
  // Adds replay_only:true, which asks only for a stored result; with none stored the call is
  // refused as orchestration_rollout_disabled.
  bool replayOnly = false;

  // Builds the params text by plain concatenation with no escaping, so every value must already be
  // valid inside JSON quotes. The call object has the tool name as its one key and args as its
  // value; the protocol pair 1.1 is always appended last.
  std::string json() const {
    const auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
    const auto optional = [&](const std::optional<std::string>& s) { return s ? quoted(*s) : std::string("null"); };
    std::string out = R"({"call":{")" + tool + "\":" + args + R"(},"fence":{"run_id":)" + quoted(runId) +
                      R"(,"run_generation":)" + generation + R"(,"runtime_session_id":)" + quoted(sessionId) +
                      R"(,"process_instance_id":)" + quoted(processId) + R"(,"execution_source_id":)" +
                      optional(source) + R"(,"execution_epoch":)" + optional(epoch) +
                      R"(,"execution_binding_digest":)" + optional(bindingDigest) + "}";
    if (withManifest) {
      std::string caps;
      // Joins the quoted names with commas; an empty list gives [].
      for (const std::string& c : capabilities) caps += (caps.empty() ? "" : ",") + quoted(c);
      out += R"(,"manifest":{"tool_name":)" + quoted(toolName) + R"(,"tool_digest":)" + quoted(toolDigest) +
             R"(,"maximum_input_bytes":)" + std::to_string(maximumInputBytes) + R"(,"maximum_output_bytes":)" +
             std::to_string(maximumOutputBytes) + R"(,"capabilities":[)" + caps + R"(],"manifest_digest":)" +
             quoted(manifestDigest) + R"(,"manifest_version":)" + manifestVersion + "}";
    }
    if (replayOnly) out += R"(,"replay_only":true)";
    return out + R"(,"protocol_major":1,"protocol_minor":1})";
  }
};

// Each test starts from validOrchestrationState plus the run, credential binding and runtime
// session built below, loaded through decodeState so the loader's checks hold for the whole
// document.
class OrchestrationCall : public testing::DispatchTest {
 public:
  using DispatchTest::state;

  void SetUp() override {
    StateDocument d = testing::validOrchestrationState();
    // The state's workflow attachment, startable by an agent.
    ASSERT_EQ(d.workflowAttachments.size(), 1u);
    // Api is pushed so that an agent's workflow_start passes the attachment's trigger check; the
    // test of an attachment without the api trigger removes it again.
    d.workflowAttachments[0].triggerKinds.push_back(WorkflowTriggerKind::Api);
    // Room beside the two workflow runs the state already has.
    d.workflowAttachments[0].maximumConcurrentInvocations = 4;
    d.workflowDefinitions[0].maximumConcurrentRuns = 4;

    // The fixture's task, active, owning the run below.
    d.tasks.push_back(fixture::task(taskId, runId, TaskState::Active));
    // The run starts Working; cases move it to Queued or WaitingForUser to get
    // orchestration_binding_denied.
    divida::Run run = fixture::run(ids, runId, taskId, RunState::Working);
    run.orchestrationAuthority = fixture::authority(ids);
    // Must equal the dispatch fixture's default digest, or every call would fail the authority
    // check.
    run.orchestrationAuthority->policyDigest = kPolicy;
    // These two permissions are set explicitly; readable artifact ids are emptied so that a
    // checkpoint naming any artifact but the run's own is refused.
    run.orchestrationAuthority->permissions.publishArtifact = true;
    run.orchestrationAuthority->permissions.reportCheckpoint = true;
    run.orchestrationAuthority->readableArtifactIds.clear();
    // The run points at the binding built below; clearing the binding's session link then breaks
    // the chain.
    run.credentialBindingId = bindingId;
    run.startedAtMs = fixture::kT0 + 1500;
    d.runs.push_back(run);

    CredentialProfileSnapshot profile = fixture::destinationProfile();
    // The profile's agent definition revision and the 3 passed to dimensions are kept equal.
    profile.agentDefinitionRevision = 3;
    BindingDimensions dims = fixture::dimensions(run, profile, ids.agentParent, 3, ids.sourceRoom, ids.sourceThread);
    // Ties the binding to the fixture's session; the case that clears this link is refused as
    // orchestration_binding_denied.
    dims.runtimeSessionLinkId = sessionId;
    // Takes the next binding sequence and advances the stored counter, so it stays past every
    // stored binding.
    d.credentialBindings.push_back(fixture::binding(d.nextCredentialBindingSequence++, bindingId, dims));
    // Stores the binding under the key bind-call with the digest of its report; the dereference
    // assumes that digest can be computed for a fixture binding.
    d.credentialBindingIdempotency.push_back(
        {"bind-call", bindingId, *credentialBindingReportDigest(d.credentialBindings.back())});

    RuntimeSession session = fixture::session(sessionId, run, processId);
    // These three must equal the fence's execution members for a remote call to be matched.
    session.executionSourceId = kSource;
    session.executionEpoch = kEpoch;
    session.executionBindingDigest = kBindingDigest;
    session.executionWorkspaceAccess = WorkspaceAccess::Writable;
    // The same backend session id is given to the AgentPoolEntry in the parking test.
    session.backendSessionId = "sess-1";
    session.negotiatedProtocolVersion = 1;
    CapabilitySnapshot snapshot;
    snapshot.executableVersion = "agent 1.0.0";
    snapshot.protocolVersion = 1;
    snapshot.tools = true;
    snapshot.permissions = true;
    snapshot.terminalMode = TerminalMode::AgentReported;
    // The session's manifest version and digest; cases change one to get
    // runtime_manifest_version_mismatch or runtime_manifest_digest_mismatch.
    snapshot.orchestrationManifest = ManifestRef{kOrchestrationManifestVersion, std::string(kOrchestrationManifestDigest)};
    session.capabilitySnapshot = snapshot;
    // The session's terminal mode is kept the same as the capability snapshot's.
    session.terminalMode = snapshot.terminalMode;
    d.runtimeSessions.push_back(session);
    // Subclasses add their records before loading, so their records pass the loader's checks too.
    addRecords(d);
    // Replaces the fixture's state with the loaded document; a failure names the loader's error.
    const auto loaded = decodeState(state(), testing::documentText(d));
    ASSERT_TRUE(loaded) << errorName(loaded.error());
  }

  // Further records a test's fixture stores beside the run's.
  virtual void addRecords(StateDocument&) {}

  // A call of `tool` with `args` from the run, with the expectation the
  // manifest gives for that tool.
  Call callOf(OrchestrationToolKind kind, std::string args = "{}") const {
    // Indexes the tool table by the enum's underlying value, so the table's order must follow the
    // enum's.
    const OrchestrationTool& t = kOrchestrationTools[static_cast<std::size_t>(kind)];
    Call c;
    c.tool = std::string(t.name);
    c.args = std::move(args);
    c.runId = runId;
    c.sessionId = sessionId;
    c.processId = processId;
    // The manifest's tool name is the same as the called tool's, so identity checks pass unless a
    // case edits one.
    c.toolName = std::string(t.name);
    c.toolDigest = std::string(t.toolDigest);
    c.maximumInputBytes = t.maximumInputBytes;
    c.maximumOutputBytes = t.maximumOutputBytes;
    // The manifest lists capabilities by dotted name, as the refusal cases with underscored names
    // show.
    for (OrchestrationCapability cap : t.capabilities) c.capabilities.emplace_back(capabilityDottedName(cap));
    return c;
  }

  // Returns the parsed answer; tests read the raw answer line from last afterwards.
  json::Value send(const Call& c) { return call("runtime.orchestration.call", c.json()); }

  // Dereferences the found index, so the run must exist; the reference is into the runs vector and
  // is invalidated by adding a run.
  divida::Run& run() { return state().runs[*findIndex<divida::Run>(state(), runId)]; }
  OrchestrationAuthority& authority() { return *run().orchestrationAuthority; }
  // The pointer is dereferenced without a check; the session must be stored.
  RuntimeSession& session() { return *findRecord<RuntimeSession>(state(), sessionId); }

  const fixture::Ids ids{};
  // Each id has its own prefix and counter 9; cases use counter 8 of the same prefix to name an
  // unknown run or another process instance.
  const std::string taskId = orchestrationId("7a500000", 9);
  const std::string runId = orchestrationId("0e0e0000", 9);
  const std::string sessionId = orchestrationId("5e550000", 9);
  const std::string processId = orchestrationId("9a0c0000", 9);
  const std::string bindingId = orchestrationId("b1d00000", 9);
};

// The error object of a refusal: code, message and error_code the same text.
std::string refusal(std::int32_t code, std::string_view text) {
  // Tests compare whole lines against this text, so an error answer with any other member or order
  // fails them.
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         std::string(text) + R"(","data":{"error_code":")" + std::string(text) + R"(","retryable":false}}})";
}

// The answer line of a tool that carried out its effect on `record`.
template <records::Record R>
std::string toolLine(std::string_view tool, std::string_view key, const R& record, bool replayed) {
  // The record is written as the expected answer writes it, absent keys omitted.
  std::string text;
  json::Writer w(text);
  records::writeRecord(w, record, records::AbsentKeys::Omitted);
  return R"({"jsonrpc":"2.0","id":1,"result":{"tool":")" + std::string(tool) + R"(",")" + std::string(key) + "\":" +
         text + R"(,"replayed":)" + (replayed ? "true" : "false") + "}}";
}

// The \n is a JSON escape; the stored event summary holds a real newline, as the checkpoint test
// checks.
const std::string kCheckpointArgs = R"({"summary":"step 1 done\nnext: tests","idempotency_key":"k1"})";
// A delegation to the fixture's destination agent and room; `key` and
// `objective` vary it.
std::string delegateArgs(const testing::detail::Ids& ids, std::string_view key, std::string_view objective = "o") {
  // The context digest is 64 f's and the objective defaults to o, the same values the client
  // submit in the conflict test sends.
  return R"({"destination_agent_id":")" + ids.agentDestination + R"(","destination_room_id":")" +
         ids.destinationRoom + R"(","context":{"objective":")" + std::string(objective) +
         R"(","acceptance_criteria":[],"selected_message_ids":[],"artifact_ids":[],"constraints":[],"digest":")" +
         std::string(64, 'f') + R"("},"join_policy":"all","cancellation_policy":"cancel","idempotency_key":")" +
         std::string(key) + R"("})";
}

// Key p1: the publish test looks up its receipt by this key.
const std::string kPublishArgs =
    R"({"kind":"link","title":"Build log","target_path":"https://ci.example/1","idempotency_key":"p1"})";

// One refusal case: editCall changes the request, editState changes stored records before the
// send, code and errorCode give the expected answer.
struct Refused {
  const char* name;
  OrchestrationToolKind tool;
  std::string args;
  std::function<void(Call&)> editCall;
  std::function<void(OrchestrationCall&)> editState;
  std::int32_t code;
  std::string_view errorCode;
};

TEST_F(OrchestrationCall, EveryRefusalLeavesTheStateAsItWas) {
  using enum OrchestrationToolKind;
  // Generic, so the same no-op serves as either edit function.
  const auto none = [](auto&) {};
  // A link with no target_path, refused as invalid arguments.
  const auto linkWithout = R"({"kind":"link","title":"t","idempotency_key":"p2"})";
  // The authority grants revision 1 only, so startOf(2) names an ungranted revision.
  const auto startOf = [&](std::uint64_t revision) {
    return R"({"attachment_id":")" + ids.attachment + R"(","attachment_revision":)" + std::to_string(revision) +
           R"(,"input_json":"{\"v\":1}","idempotency_key":"w1"})";
  };
  const std::vector<Refused> cases = {
      // The fence's shape, then what it names.
      {"run generation 0", PublishArtifact, kPublishArgs, [](Call& c) { c.generation = "0"; }, none, -32602,
       "invalid_orchestration_fence"},
      {"only the execution source", PublishArtifact, kPublishArgs,
       [](Call& c) { c.epoch.reset(); c.bindingDigest.reset(); }, none, -32602, "invalid_orchestration_fence"},
      {"upper-case run id", PublishArtifact, kPublishArgs, [](Call& c) { c.runId[0] = 'A'; }, none, -32602,
       "invalid_orchestration_fence"},
      {"unknown run", PublishArtifact, kPublishArgs, [](Call& c) { c.runId = orchestrationId("0e0e0000", 8); }, none,
       -32040, "orchestration_binding_denied"},
      {"generation moved on", PublishArtifact, kPublishArgs, [](Call& c) { c.generation = "2"; }, none, -32040,
       "orchestration_binding_denied"},
      {"another execution epoch", PublishArtifact, kPublishArgs,
       [](Call& c) { c.epoch = orchestrationId("e90c0000", 2); }, none, -32040, "orchestration_binding_denied"},
      {"a local fence for a remote session", PublishArtifact, kPublishArgs,
       [](Call& c) { c.source.reset(); c.epoch.reset(); c.bindingDigest.reset(); }, none, -32040,
       "orchestration_binding_denied"},
      // The dispatch fixture has no agent pool, so no local session is live.
      {"local session without a live agent", PublishArtifact, kPublishArgs,
       [](Call& c) { c.source.reset(); c.epoch.reset(); c.bindingDigest.reset(); },
       [](auto& t) {
         // With the session made local and the fence local too, the only reason left for a refusal
         // is that no agent process is live.
         RuntimeSession& s = t.session();
         s.executionSourceId.reset();
         s.executionEpoch.reset();
         s.executionBindingDigest.reset();
         s.executionWorkspaceAccess.reset();
       },
       -32040, "orchestration_binding_denied"},
      {"another process instance", PublishArtifact, kPublishArgs,
       [](Call& c) { c.processId = orchestrationId("9a0c0000", 8); }, none, -32040, "orchestration_binding_denied"},
      {"queued run", PublishArtifact, kPublishArgs, none, [](auto& t) { t.run().state = RunState::Queued; }, -32040,
       "orchestration_binding_denied"},
      {"closed session", PublishArtifact, kPublishArgs, none,
       [](auto& t) { t.session().state = RuntimeSessionState::Closed; }, -32040, "orchestration_binding_denied"},
      {"tools off in the session", PublishArtifact, kPublishArgs, none,
       [](auto& t) { t.session().capabilitySnapshot->tools = false; }, -32040, "orchestration_binding_denied"},
      {"authority under another policy", PublishArtifact, kPublishArgs, none,
       [](auto& t) { t.authority().policyDigest = std::string(64, 'e'); }, -32040, "orchestration_binding_denied"},
      {"binding of another session", PublishArtifact, kPublishArgs, none,
       [](auto& t) {
         // Clearing the binding's session link alone is enough to deny the call.
         findRecord<CredentialBinding>(t.state(), t.bindingId)->dimensions.runtimeSessionLinkId.reset();
       },
       -32040, "orchestration_binding_denied"},
      // The manifest verdicts, in their order.
      {"no manifest", PublishArtifact, kPublishArgs, [](Call& c) { c.withManifest = false; }, none, -32064,
       "manifest_malformed"},
      {"session without manifest", PublishArtifact, kPublishArgs, none,
       [](auto& t) { t.session().capabilitySnapshot->orchestrationManifest.reset(); }, -32064,
       "runtime_manifest_unavailable"},
      {"session under manifest 2", PublishArtifact, kPublishArgs, none,
       [](auto& t) { t.session().capabilitySnapshot->orchestrationManifest->manifestVersion = 2; }, -32064,
       "runtime_manifest_version_mismatch"},
      {"session under another manifest", PublishArtifact, kPublishArgs, none,
       [](auto& t) { t.session().capabilitySnapshot->orchestrationManifest->manifestDigest = std::string(64, 'a'); },
       -32064, "runtime_manifest_digest_mismatch"},
      {"manifest version 0", PublishArtifact, kPublishArgs, [](Call& c) { c.manifestVersion = "0"; }, none, -32064,
       "manifest_version_older"},
      {"manifest version 2", PublishArtifact, kPublishArgs, [](Call& c) { c.manifestVersion = "2"; }, none, -32064,
       "manifest_version_newer"},
      {"another manifest digest", PublishArtifact, kPublishArgs,
       [](Call& c) { c.manifestDigest.back() = c.manifestDigest.back() == '0' ? '1' : '0'; }, none, -32064,
       "manifest_digest_mismatch"},
      {"no tool name", PublishArtifact, kPublishArgs, [](Call& c) { c.toolName.clear(); }, none, -32064,
       "missing_tool"},
      {"unknown tool name", PublishArtifact, kPublishArgs, [](Call& c) { c.toolName = "publish"; }, none, -32064,
       "unknown_tool"},
      {"another tool's name", WorkflowPropose,
       R"({"attachment_id":"x","attachment_revision":1,"input_json":"{}","idempotency_key":"w"})",
       [](Call& c) { c.toolName = "workflow_start"; }, none, -32064, "tool_identity_mismatch"},
      {"one digit of the tool digest", ReportCheckpoint, kCheckpointArgs,
       [](Call& c) { c.toolDigest[10] = c.toolDigest[10] == 'f' ? 'e' : 'f'; }, none, -32064,
       "tool_digest_mismatch"},
      {"manifest capability names", PublishArtifact, kPublishArgs,
       [](Call& c) { c.capabilities = {"orchestration_v1", "artifact_publish"}; }, none, -32064,
       "unknown_capability"},
      {"a capability twice", PublishArtifact, kPublishArgs,
       [](Call& c) { c.capabilities = {"orchestration.v1", "orchestration.v1"}; }, none, -32064,
       "capability_set_mismatch"},
      {"a capability missing", PublishArtifact, kPublishArgs, [](Call& c) { c.capabilities.pop_back(); }, none,
       -32064, "missing_capability"},
      {"a third capability", PublishArtifact, kPublishArgs, [](Call& c) { c.capabilities.push_back("workflow.read"); },
       none, -32064, "capability_set_mismatch"},
      {"structured permissions off", RequestHumanInput,
       R"({"schema_json":"{}","prompt":"p","options":["yes","no"],"idempotency_key":"h"})", none,
       [](auto& t) { t.session().capabilitySnapshot->permissions = false; }, -32064, "runtime_capability_missing"},
      {"another input bound", PublishArtifact, kPublishArgs, [](Call& c) { c.maximumInputBytes = 4096; }, none,
       -32064, "input_bound_mismatch"},
      {"another output bound", PublishArtifact, kPublishArgs, [](Call& c) { c.maximumOutputBytes += 1; }, none,
       -32064, "output_bound_mismatch"},
      // Run state, authority and arguments.
      {"waiting for the user", PublishArtifact, kPublishArgs, none,
       [](auto& t) { t.run().state = RunState::WaitingForUser; }, -32040, "orchestration_binding_denied"},
      {"authority outside its bounds", PublishArtifact, kPublishArgs, none,
       [](auto& t) { t.authority().maximumContextReferences = 0; }, -32040, "orchestration_binding_denied"},
      {"tool not permitted", PublishArtifact, kPublishArgs, none,
       [](auto& t) { t.authority().permissions.publishArtifact = false; }, -32041, "orchestration_tool_denied"},
      {"catalog of 0", WorkflowCatalog, R"({"maximum_records":0})", none, none, -32602,
       "invalid_orchestration_arguments"},
      {"catalog of 101", WorkflowCatalog, R"({"maximum_records":101})", none, none, -32602,
       "invalid_orchestration_arguments"},
      {"link without target", PublishArtifact, linkWithout, none, none, -32602, "invalid_orchestration_arguments"},
      {"file of 64 MiB + 1", PublishArtifact,
       R"({"kind":"file","title":"t","target_path":"a","byte_size":67108865,"digest":")" + std::string(64, 'c') +
           R"(","idempotency_key":"p3"})",
       none, none, -32602, "invalid_orchestration_arguments"},
      {"title with a tab", PublishArtifact,
       R"({"kind":"link","title":"a\tb","target_path":"x","idempotency_key":"p4"})", none, none, -32602,
       "invalid_orchestration_arguments"},
      {"start through a propose grant", WorkflowStart, startOf(1), none,
       [](auto& t) { t.authority().workflowGrants[0].authority = InvocationAuthority::AgentMayPropose; }, -32041,
       "orchestration_tool_denied"},
      {"start of an ungranted revision", WorkflowStart, startOf(2), none, none, -32041, "orchestration_tool_denied"},
      {"checkpoint naming an unreadable artifact", ReportCheckpoint,
       R"({"summary":"s","artifact_ids":[")" + orchestrationId("a2710000", 1) + R"("],"idempotency_key":"k9"})", none,
       none, -32041, "orchestration_tool_denied"},
      {"quorum of more than the members", AwaitDelegations,
       R"({"delegation_ids":[")" + orchestrationId("de1e0000", 1) +
           R"("],"join_policy":"quorum","quorum_required":2,"idempotency_key":"a"})",
       none, none, -32602, "invalid_orchestration_arguments"},
      {"two equal options", RequestHumanInput,
       R"({"schema_json":"{}","prompt":"p","options":["yes","yes"],"idempotency_key":"h"})", none, none, -32602,
       "invalid_orchestration_arguments"},
      {"replay only without a result", PublishArtifact, kPublishArgs, [](Call& c) { c.replayOnly = true; }, none,
       -32063, "orchestration_rollout_disabled"},
      {"replay only of a start never made", WorkflowStart, startOf(1), [](Call& c) { c.replayOnly = true; }, none, -32063,
       "orchestration_rollout_disabled"},
      // A grant whose attachment revision is gone.
      {"catalog of a missing revision", WorkflowCatalog, "{}", none,
       [](auto& t) { t.authority().workflowGrants[0].attachmentRevision = 7; }, -32060, "corrupt_store"},
  };
  // Each case is applied to a fresh request and restored afterwards, so the cases do not build on
  // one another.
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    Call request = callOf(c.tool, c.args);
    c.editCall(request);
    // Edits of the stored records are made in memory and taken back after.
    const std::string pristine = testing::wholeDocument(state());
    // A copy of the record sections only; the refusal must leave every other member as it was,
    // which the comparison below checks.
    const StateSections kept = state();
    c.editState(*this);
    // Taken after the edit, so the comparison covers only what the call itself might change.
    const std::string before = testing::wholeDocument(state());
    send(request);
    EXPECT_EQ(last, refusal(c.code, c.errorCode));
    // A refusal must leave the whole document as it was, the case's edit included.
    EXPECT_EQ(testing::wholeDocument(state()), before);
    // Assigns the kept sections back through the base class, undoing the case's edit.
    static_cast<StateSections&>(state()) = kept;
    // ASSERT, not EXPECT: a failed restore would taint every later case.
    ASSERT_EQ(testing::wholeDocument(state()), pristine);
  }
}

// Each tool, called as it would be allowed, with its own permission taken
// from the run's authority: denied by name, nothing changed.
TEST_F(OrchestrationCall, EachToolIsDeniedWithoutItsPermission) {
  using enum OrchestrationToolKind;
  // Revision 1 of the fixture's attachment, used for both the propose and the start case.
  const std::string invocation =
      R"({"attachment_id":")" + ids.attachment + R"(","attachment_revision":1,"input_json":"{}","idempotency_key":"w1"})";
  // Names the id a delegation under key d1 would get, though none is stored; the permission check
  // comes first, so the case is still denied by name.
  const std::string awaitArgs = R"({"delegation_ids":[")" + nameBasedUuid("d1", kNsDelegation) +
                                R"("],"join_policy":"all","idempotency_key":"a1"})";
  const std::string askArgs = R"({"schema_json":"{}","prompt":"p","options":["yes","no"],"idempotency_key":"h1"})";
  // Each case names the one permission flag to clear, through a pointer to member.
  const struct {
    OrchestrationToolKind tool;
    std::string args;
    bool OrchestrationPermissions::*permission;
  } cases[] = {
      {WorkflowCatalog, "{}", &OrchestrationPermissions::workflowCatalog},
      {WorkflowPropose, invocation, &OrchestrationPermissions::workflowPropose},
      {WorkflowStart, invocation, &OrchestrationPermissions::workflowStart},
      {DelegateToAgent, delegateArgs(ids, "d1"), &OrchestrationPermissions::delegateToAgent},
      {AwaitDelegations, awaitArgs, &OrchestrationPermissions::awaitDelegations},
      {RequestHumanInput, askArgs, &OrchestrationPermissions::requestHumanInput},
      {PublishArtifact, kPublishArgs, &OrchestrationPermissions::publishArtifact},
      {ReportCheckpoint, kCheckpointArgs, &OrchestrationPermissions::reportCheckpoint},
  };
  // Set once before the loop, so it is in every kept copy and survives each restore.
  session().state = RuntimeSessionState::Running;
  for (const auto& c : cases) {
    const std::string_view name = kOrchestrationTools[static_cast<std::size_t>(c.tool)].name;
    SCOPED_TRACE(name);
    const StateSections kept = state();
    // Clears only this tool's permission; the others stay as the fixture set them.
    authority().permissions.*c.permission = false;
    const std::string before = testing::wholeDocument(state());
    send(callOf(c.tool, c.args));
    EXPECT_EQ(last, refusal(-32041, "orchestration_tool_denied"));
    EXPECT_EQ(testing::wholeDocument(state()), before);
    static_cast<StateSections&>(state()) = kept;
  }
}

TEST_F(OrchestrationCall, CheckpointAnswersThenReplaysAndItsKeyIsTakenForOtherRequests) {
  const json::Value first = send(callOf(OrchestrationToolKind::ReportCheckpoint, kCheckpointArgs));
  // The artifact id derives from key k1 in the checkpoint namespace, so a replay names the same
  // artifact.
  const std::string artifactId = nameBasedUuid("k1", kNsOrchestrationCheckpoint);
  // The producing event sequence is the newest event's, the one this call appended.
  EXPECT_EQ(last, R"({"jsonrpc":"2.0","id":1,"result":{"tool":"report_checkpoint","artifact":{"id":")" + artifactId +
                      R"(","run_id":")" + runId +
                      R"(","kind":"summary","title":"Agent checkpoint","summary":"step 1 done\nnext: tests",)"
                      R"("content_type":"text/plain","created_at_ms":)" +
                      std::to_string(testing::kDispatchNowMs) + R"(,"producing_event_sequence":)" +
                      std::to_string(state().events.back().sequence) +
                      R"(,"availability":"available"},"replayed":false}})");
  EXPECT_EQ(state().events.back().kind, EventKind::Checkpoint);
  EXPECT_EQ(state().events.back().summary, "step 1 done\nnext: tests");
  // The commit just written must load again as a store.
  EXPECT_TRUE(testing::newestCommitLoads(f));
  const std::string firstLine = last;

  const std::string after = testing::wholeDocument(state());
  send(callOf(OrchestrationToolKind::ReportCheckpoint, kCheckpointArgs));
  // Cuts the 18-character tail "replayed":false}}, so the replay must match the first answer byte
  // for byte apart from that flag.
  EXPECT_EQ(last, firstLine.substr(0, firstLine.size() - 18) + R"("replayed":true}})");
  EXPECT_EQ(testing::wholeDocument(state()), after);

  // The same key with another summary, or for another tool, is a conflict.
  send(callOf(OrchestrationToolKind::ReportCheckpoint, R"({"summary":"other","idempotency_key":"k1"})"));
  // A changed summary under the same key changes the request, so the stored receipt conflicts.
  EXPECT_EQ(last, refusal(-32054, "idempotency_conflict"));
  send(callOf(OrchestrationToolKind::PublishArtifact,
              R"({"kind":"link","title":"t","target_path":"x","idempotency_key":"k1"})"));
  // A key is shared by all tools: k1, taken by a checkpoint, conflicts for publish_artifact.
  EXPECT_EQ(last, refusal(-32054, "idempotency_conflict"));
  EXPECT_EQ(testing::wholeDocument(state()), after);

  // The run's own artifact may be named without a grant to read it.
  send(callOf(OrchestrationToolKind::ReportCheckpoint,
              R"({"summary":"s2","artifact_ids":[")" + artifactId + R"("],"idempotency_key":"k2"})"));
  // Empty readable artifact ids do not stop a checkpoint naming the artifact this run produced.
  EXPECT_EQ(errorCodeOf(json::parse(last).value()), "ok") << last;
}

TEST_F(OrchestrationCall, PublishedArtifactAnswersThenReplays) {
  send(callOf(OrchestrationToolKind::PublishArtifact, kPublishArgs));
  // The artifact id derives from key p1 in the artifact namespace.
  const std::string id = nameBasedUuid("p1", kNsOrchestrationArtifact);
  EXPECT_EQ(last, R"({"jsonrpc":"2.0","id":1,"result":{"tool":"publish_artifact","artifact":{"id":")" + id +
                      R"(","run_id":")" + runId +
                      R"(","kind":"link","title":"Build log","target_path":"https://ci.example/1","created_at_ms":)" +
                      std::to_string(testing::kDispatchNowMs) + R"(,"producing_event_sequence":)" +
                      std::to_string(state().events.back().sequence) +
                      R"(,"availability":"available"},"replayed":false}})");
  // Without a summary the title tells what was published.
  EXPECT_EQ(state().events.back().kind, EventKind::ArtifactPublished);
  EXPECT_EQ(state().events.back().summary, "Build log");
  // Receipts are found by their idempotency key.
  const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state(), "p1");
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->kind, OrchestrationReceiptKind::OrchestrationArtifact);
  EXPECT_EQ(receipt->entityId, id);

  const std::string after = testing::wholeDocument(state());
  const json::Value again = send(callOf(OrchestrationToolKind::PublishArtifact, kPublishArgs));
  // The repeat answers with replayed true; the conflict below checks that the state is untouched
  // by both.
  EXPECT_TRUE(again.find("result")->find("replayed")->asBool());
  send(callOf(OrchestrationToolKind::PublishArtifact,
              R"({"kind":"link","title":"Build log 2","target_path":"https://ci.example/1","idempotency_key":"p1"})"));
  EXPECT_EQ(last, refusal(-32054, "idempotency_conflict"));
  EXPECT_EQ(testing::wholeDocument(state()), after);
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

TEST_F(OrchestrationCall, CatalogListsEachGrantedRevisionUpToTheAskedNumber) {
  // The one entry the fixture's grant yields; the fan-out is read from the stored attachment, not
  // written here.
  const std::string entry =
      R"({"attachment_id":")" + ids.attachment +
      R"(","attachment_revision":1,"display_name":"Ship a release","intent_description":"When the user asks to ship a reviewed change",)"
      R"("invocation_authority":"agent_may_invoke","input_schema_json":"{\"type\":\"object\"}","input_schema_digest":")" +
      std::string(64, '9') + R"(","allowed_delegate_agent_ids":[")" + ids.agentDestination +
      R"("],"allowed_destination_room_ids":[")" + ids.destinationRoom +
      R"("],"maximum_concurrent_invocations":4,"timeout_seconds":3600,"maximum_delegation_depth":2,)"
      R"("maximum_delegation_fan_out":)" +
      std::to_string(state().workflowAttachments.back().maximumDelegationFanOut) +
      R"(,"maximum_specialist_concurrency":4})";
  const std::string before = testing::wholeDocument(state());
  send(callOf(OrchestrationToolKind::WorkflowCatalog));
  EXPECT_EQ(last, R"({"jsonrpc":"2.0","id":1,"result":{"tool":"workflow_catalog","entries":[)" + entry + "]}}");

  // A second grant of the same revision's attachment as "user_only": listed
  // as it is stored, after the first, and left out under a limit of 1.
  WorkflowAttachment second = state().workflowAttachments.back();
  // Revision 2, stored beside revision 1 under the same attachment id.
  second.revision = 2;
  second.invocationAuthority = InvocationAuthority::UserOnly;
  state().workflowAttachments.push_back(second);
  // The grant names the new revision with its own user_only authority.
  authority().workflowGrants.push_back({ids.attachment, 2, InvocationAuthority::UserOnly});
  const json::Value both = send(callOf(OrchestrationToolKind::WorkflowCatalog));
  const auto& entries = both.find("result")->find("entries")->asArray();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].find("invocation_authority")->asString(), "user_only");
  // Under a limit of 1 only the first entry is answered, byte for byte the same as before.
  send(callOf(OrchestrationToolKind::WorkflowCatalog, R"({"maximum_records":1})"));
  EXPECT_EQ(last, R"({"jsonrpc":"2.0","id":1,"result":{"tool":"workflow_catalog","entries":[)" + entry + "]}}");

  // No grants: an empty list.
  authority().workflowGrants.clear();
  send(callOf(OrchestrationToolKind::WorkflowCatalog));
  EXPECT_EQ(last, R"({"jsonrpc":"2.0","id":1,"result":{"tool":"workflow_catalog","entries":[]}})");
}

TEST_F(OrchestrationCall, CatalogLongerThanItsBoundIsRefused) {
  // 64 granted revisions with a large input schema each pass the
  // catalog's 512 KiB output bound.
  const WorkflowAttachment base = state().workflowAttachments.back();
  authority().workflowGrants.clear();
  // 64 schemas of about 9000 bytes each are about 576,000 bytes, past 512 KiB (524,288 bytes).
  for (std::uint64_t revision = 1; revision <= 64; ++revision) {
    WorkflowAttachment a = base;
    // Revisions 11 to 74, clear of the stored revision 1.
    a.revision = revision + 10;
    a.inputSchemaJson = R"({"description":")" + std::string(9000, 'x') + "\"}";
    state().workflowAttachments.push_back(a);
    authority().workflowGrants.push_back({a.id, a.revision, InvocationAuthority::AgentMayInvoke});
  }
  const std::string before = testing::wholeDocument(state());
  send(callOf(OrchestrationToolKind::WorkflowCatalog));
  EXPECT_EQ(last, refusal(-32064, "output_too_large"));
  EXPECT_EQ(testing::wholeDocument(state()), before);
  // Fewer of them fit.
  const json::Value fewer = send(callOf(OrchestrationToolKind::WorkflowCatalog, R"({"maximum_records":40})"));
  ASSERT_EQ(errorCodeOf(fewer), "ok") << last.substr(0, 200);
  EXPECT_EQ(fewer.find("result")->find("entries")->asArray().size(), 40u);
}

TEST_F(OrchestrationCall, WorkflowStartRunsAsTheAttachedAgentThenReplays) {
  const std::string args = R"({"attachment_id":")" + ids.attachment +
                           R"(","attachment_revision":1,"input_json":"{\"v\":1}","idempotency_key":"w1"})";
  const json::Value started = send(callOf(OrchestrationToolKind::WorkflowStart, args));
  ASSERT_EQ(errorCodeOf(started), "ok") << last;
  const json::Value& result = *started.find("result");
  EXPECT_EQ(result.find("tool")->asString(), "workflow_start");
  EXPECT_FALSE(result.find("replayed")->asBool());
  const json::Value& run = *result.find("run");
  // The workflow run id derives from key w1 in the workflow run namespace.
  EXPECT_EQ(run.find("id")->asString(), nameBasedUuid("w1", kNsWorkflowRun));
  EXPECT_EQ(run.find("invoking_run_id")->asString(), runId);
  // The started run's invoking actor is the run's own agent, not the control API.
  EXPECT_EQ(run.find("invoking_actor_id")->asString(), ids.agentParent);
  EXPECT_EQ(run.find("state")->asString(), "running");
  EXPECT_TRUE(testing::newestCommitLoads(f));

  const std::string after = testing::wholeDocument(state());
  const json::Value again = send(callOf(OrchestrationToolKind::WorkflowStart, args));
  EXPECT_TRUE(again.find("result")->find("replayed")->asBool());
  Call replay = callOf(OrchestrationToolKind::WorkflowStart, args);
  replay.replayOnly = true;
  // Replay-only finds the stored start and answers it.
  EXPECT_TRUE(send(replay).find("result")->find("replayed")->asBool());
  const std::string changed = R"({"attachment_id":")" + ids.attachment +
                              R"(","attachment_revision":1,"input_json":"{\"v\":2}","idempotency_key":"w1"})";
  // Input {"v":2} under w1 changes the request, so it conflicts.
  send(callOf(OrchestrationToolKind::WorkflowStart, changed));
  EXPECT_EQ(last, refusal(-32054, "idempotency_conflict"));
  EXPECT_EQ(testing::wholeDocument(state()), after);
}

TEST_F(OrchestrationCall, WorkflowProposalWaitsForApprovalThenReplays) {
  const std::string args = R"({"attachment_id":")" + ids.attachment +
                           R"(","attachment_revision":1,"input_json":"{\"v\":1}","idempotency_key":"p1"})";
  const json::Value proposed = send(callOf(OrchestrationToolKind::WorkflowPropose, args));
  ASSERT_EQ(errorCodeOf(proposed), "ok") << last;
  // The proposal's id is the approval's, derived from key p1.
  const std::string approvalId = nameBasedUuid("p1", kNsWorkflowProposalApproval);
  // Pins nameBasedUuid's output for this key and namespace to a fixed text, so a change in the
  // derivation fails here.
  EXPECT_EQ(approvalId, "a442c2ed-d9b8-5773-9b93-fcf02f912f98");
  const std::string workflowRunId = nameBasedUuid("p1", kNsWorkflowProposalRun);
  const std::string requested = std::to_string(testing::kDispatchNowMs);
  // Expires 300000 ms, five minutes, after it was requested.
  EXPECT_EQ(last, R"({"jsonrpc":"2.0","id":1,"result":{"tool":"workflow_propose","receipt":{"proposal_id":")" +
                      approvalId + R"(","workflow_run_id":")" + workflowRunId + R"(","parent_run_id":")" + runId +
                      R"(","attachment_id":")" + ids.attachment + R"(","attachment_revision":1,"requested_at_ms":)" +
                      requested + R"(,"expires_at_ms":)" + std::to_string(testing::kDispatchNowMs + 300000) +
                      R"(},"replayed":false}})");

  // The workflow run waits with every step blocked; the approval is pending
  // for this one action; one event carries all of them.
  const WorkflowRun* run = findRecord<WorkflowRun>(state(), workflowRunId);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->state, WorkflowRunState::WaitingForApproval);
  EXPECT_TRUE(run->currentStepIds.empty());
  const Approval* approval = findRecord<Approval>(state(), approvalId);
  ASSERT_NE(approval, nullptr);
  EXPECT_EQ(approval->decision, ApprovalDecision::Pending);
  EXPECT_EQ(approval->scope, ApprovalScope::Action);
  EXPECT_EQ(approval->normalizedTarget, "workflow:" + ids.attachment + "@1");
  EXPECT_EQ(approval->runId, runId);
  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::ApprovalRequested);
  // Two changes beside one per step of the definition's revision 1.
  EXPECT_EQ(event.changes.size(), 2 + findRecord<WorkflowDefinition>(state(), ids.definition, 1)->steps.size());
  for (const WorkflowStepRun& step : state().workflowStepRuns) {
    if (step.workflowRunId == workflowRunId) {
      EXPECT_EQ(step.state, StepRunState::Blocked) << step.stepId;
    }
  }
  EXPECT_TRUE(testing::newestCommitLoads(f));

  const std::string after = testing::wholeDocument(state());
  const std::string firstLine = last;
  send(callOf(OrchestrationToolKind::WorkflowPropose, args));
  EXPECT_EQ(last, firstLine.substr(0, firstLine.size() - 18) + R"("replayed":true}})");
  const std::string changed = R"({"attachment_id":")" + ids.attachment +
                              R"(","attachment_revision":1,"input_json":"{\"v\":2}","idempotency_key":"p1"})";
  send(callOf(OrchestrationToolKind::WorkflowPropose, changed));
  EXPECT_EQ(last, refusal(-32054, "idempotency_conflict"));
  // The proposal's key is no start's.
  send(callOf(OrchestrationToolKind::WorkflowStart, args));
  EXPECT_EQ(last, refusal(-32054, "idempotency_conflict"));
  EXPECT_EQ(testing::wholeDocument(state()), after);

  // Approved with its nonce, the proposed run starts; a repeat of the call
  // answers the same proposal beside the run as it now stands.
  const Approval pending = *findRecord<Approval>(state(), approvalId);
  const json::Value resolved =
      call("approval.resolve", R"({"protocol_major":1,"protocol_minor":1,"approval_id":")" + approvalId +
                                   R"(","decision":"approved","actor":"operator","nonce":")" + *pending.nonce +
                                   R"(","run_generation":1,"payload_digest":")" + pending.payloadDigest + "\"}");
  ASSERT_EQ(errorCodeOf(resolved), "ok") << last;
  // Once approved, the workflow run has left WaitingForApproval.
  EXPECT_NE(findRecord<WorkflowRun>(state(), workflowRunId)->state, WorkflowRunState::WaitingForApproval);
  // The replay answers the same receipt as the first call, so its line is unchanged after the
  // approval.
  send(callOf(OrchestrationToolKind::WorkflowPropose, args));
  EXPECT_EQ(last, firstLine.substr(0, firstLine.size() - 18) + R"("replayed":true}})");
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

// Refusals of the operations themselves, past every check of the call.
TEST_F(OrchestrationCall, WorkflowOperationRefusalsLeaveTheStateAsItWas) {
  struct Case {
    const char* name;
    OrchestrationToolKind tool;
    std::function<void(OrchestrationCall&)> editState;
  };
  // Both cases pass every check of the call and are refused by the workflow operation itself, as
  // policy_denied.
  const std::vector<Case> cases = {
      // The grant allows proposing, the attachment lets agents invoke: the
      // two must name the same authority.
      {"proposal through a grant of another authority", OrchestrationToolKind::WorkflowPropose,
       [](auto& t) { t.authority().workflowGrants[0].authority = InvocationAuthority::AgentMayPropose; }},
      {"start of an attachment without the api trigger", OrchestrationToolKind::WorkflowStart,
       [](auto& t) { t.state().workflowAttachments.back().triggerKinds = {WorkflowTriggerKind::Manual}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StateSections kept = state();
    c.editState(*this);
    const std::string before = testing::wholeDocument(state());
    send(callOf(c.tool, R"({"attachment_id":")" + ids.attachment +
                            R"(","attachment_revision":1,"input_json":"{}","idempotency_key":"w1"})"));
    // Both are refused with the same code, whichever rule refused them.
    EXPECT_EQ(last, refusal(-32050, "policy_denied"));
    EXPECT_EQ(testing::wholeDocument(state()), before);
    static_cast<StateSections&>(state()) = kept;
  }
}

}  // namespace
}  // namespace orvex::divida

namespace orvex::divida {
namespace {

TEST_F(OrchestrationCall, DelegationIsSubmittedAsTheRunsAgentThenReplays) {
  send(callOf(OrchestrationToolKind::DelegateToAgent, delegateArgs(ids, "d1")));
  // The delegation id derives from key d1 in the delegation namespace.
  const std::string id = nameBasedUuid("d1", kNsDelegation);
  const Delegation* stored = findRecord<Delegation>(state(), id);
  ASSERT_NE(stored, nullptr) << last;
  // The answer carries the stored delegation as it was written.
  EXPECT_EQ(last, toolLine("delegate_to_agent", "delegation", *stored, false));
  // From the run's agent, in the room and thread of the run's binding, for
  // no workflow step (the run belongs to no workflow).
  EXPECT_EQ(stored->sourceAgentId, ids.agentParent);
  EXPECT_EQ(stored->sourceRoomId, ids.sourceRoom);
  EXPECT_EQ(stored->sourceThreadId, ids.sourceThread);
  EXPECT_EQ(stored->parentRunId, runId);
  EXPECT_EQ(stored->parentTaskId, taskId);
  EXPECT_EQ(stored->state, DelegationState::Offered);
  EXPECT_FALSE(stored->workflowStepId.has_value());
  const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state(), "d1");
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->kind, OrchestrationReceiptKind::Delegation);
  EXPECT_TRUE(testing::newestCommitLoads(f));
  const std::string firstLine = last;

  const std::string after = testing::wholeDocument(state());
  send(callOf(OrchestrationToolKind::DelegateToAgent, delegateArgs(ids, "d1")));
  EXPECT_EQ(last, firstLine.substr(0, firstLine.size() - 18) + R"("replayed":true}})");
  // Replay-only now finds the result it asks for.
  Call replay = callOf(OrchestrationToolKind::DelegateToAgent, delegateArgs(ids, "d1"));
  replay.replayOnly = true;
  send(replay);
  EXPECT_EQ(last, firstLine.substr(0, firstLine.size() - 18) + R"("replayed":true}})");
  // Another objective changes the context, so the key conflicts.
  send(callOf(OrchestrationToolKind::DelegateToAgent, delegateArgs(ids, "d1", "another objective")));
  EXPECT_EQ(last, refusal(-32054, "idempotency_conflict"));
  EXPECT_EQ(testing::wholeDocument(state()), after);
}

TEST_F(OrchestrationCall, DelegationKeyTakenByAClientSubmitIsAConflict) {
  // The same request as the tool's, sent by a client: the tool's digest
  // also covers the caller's authority, so the key conflicts.
  DelegationSubmitParams params;
  // The same fields the tool's args would carry, from the run's binding room and thread.
  params.protocolMajor = 1;
  params.protocolMinor = 1;
  params.sourceRoomId = ids.sourceRoom;
  params.sourceThreadId = ids.sourceThread;
  params.destinationRoomId = ids.destinationRoom;
  params.destinationAgentId = ids.agentDestination;
  params.parentTaskId = taskId;
  params.parentRunId = runId;
  params.parentRunGeneration = 1;
  params.context.objective = "o";
  params.context.digest = std::string(64, 'f');
  params.idempotencyKey = "d1";
  std::string text;
  json::Writer w(text);
  // Absent keys are omitted, so unset optional members are not sent.
  records::writeRecord(w, params, records::AbsentKeys::Omitted);
  call("delegation.submit", text);
  // The client's submit must succeed, so that the key is taken before the tool's call.
  ASSERT_EQ(errorCodeOf(json::parse(last).value()), "ok") << last;

  const std::string after = testing::wholeDocument(state());
  send(callOf(OrchestrationToolKind::DelegateToAgent, delegateArgs(ids, "d1")));
  // The tool's digest differs from the client's, so the same key conflicts instead of replaying.
  EXPECT_EQ(last, refusal(-32054, "idempotency_conflict"));
  EXPECT_EQ(testing::wholeDocument(state()), after);
}

TEST_F(OrchestrationCall, DelegationMatchesExactlyOneCurrentStepOfItsWorkflowRun) {
  // The routine workflow run, whose current step is delegate.
  const std::string workflowRunId = state().workflowRuns[testing::at::kRoutineWorkflowRun].id;
  DelegateToAgentArgs args;
  args.destinationAgentId = ids.agentDestination;
  args.destinationRoomId = ids.destinationRoom;
  args.joinPolicy = JoinPolicy::All;
  using Outcome = std::expected<std::optional<std::string>, CallFailure>;
  struct Case {
    const char* name;
    std::optional<std::string> workflowRun;
    std::function<void(DelegateToAgentArgs&)> editArgs;
    std::function<void(OrchestrationCall&)> editState;
    Outcome expected;
  };
  const auto none = [](auto&) {};
  const std::vector<Case> cases = {
      {"no workflow run", std::nullopt, none, none, std::optional<std::string>{}},
      {"the current delegation step", workflowRunId, none, none, std::optional<std::string>{"delegate"}},
      {"another room", workflowRunId, [&](auto& a) { a.destinationRoomId = ids.sourceRoom; }, none,
       std::unexpected(CallFailure{Error::UnknownWorkflowStep})},
      {"another join policy", workflowRunId, [](auto& a) { a.joinPolicy = JoinPolicy::Any; }, none,
       std::unexpected(CallFailure{Error::UnknownWorkflowStep})},
      {"another quorum", workflowRunId, [](auto& a) { a.quorumRequired = 1; }, none,
       std::unexpected(CallFailure{Error::UnknownWorkflowStep})},
      {"the step not current", workflowRunId, none,
       [](auto& t) { t.state().workflowRuns[testing::at::kRoutineWorkflowRun].currentStepIds = {"review"}; },
       std::unexpected(CallFailure{Error::UnknownWorkflowStep})},
      {"two matching current steps", workflowRunId, none,
       [](auto& t) {
         // A copy of the delegate step under another id, also made current, so two steps match the
         // same args.
         WorkflowDefinition& d = t.state().workflowDefinitions[0];
         WorkflowStep twin = d.steps[0];
         twin.id = "delegate-twin";
         d.steps.push_back(twin);
         t.state().workflowRuns[testing::at::kRoutineWorkflowRun].currentStepIds.push_back("delegate-twin");
       },
       std::unexpected(CallFailure{kAmbiguousWorkflowStep})},
      {"unknown workflow run", orchestrationId("f1e1d000", 7), none, none,
       std::unexpected(CallFailure{Error::UnknownWorkflowRun})},
      {"definition revision gone", workflowRunId, none,
       [](auto& t) { t.state().workflowRuns[testing::at::kRoutineWorkflowRun].definitionRevision = 9; },
       std::unexpected(CallFailure{Error::UnknownWorkflowDefinition})},
  };
  // The cases rely on step 0 being delegate.
  ASSERT_EQ(state().workflowDefinitions[0].steps[0].id, "delegate");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StateSections kept = state();
    DelegateToAgentArgs a = args;
    c.editArgs(a);
    c.editState(*this);
    // Called directly, not through the dispatcher.
    EXPECT_EQ(matchDelegationWorkflowStep(state(), c.workflowRun, a), c.expected);
    static_cast<StateSections&>(state()) = kept;
  }
}

TEST_F(OrchestrationCall, DelegationWithoutItsWorkflowStepLeavesTheStateAsItWas) {
  // The run now belongs to the routine workflow run, so its delegation must match a current step.
  run().workflowRunId = state().workflowRuns[testing::at::kRoutineWorkflowRun].id;
  const std::string before = testing::wholeDocument(state());
  Call c = callOf(OrchestrationToolKind::DelegateToAgent, delegateArgs(ids, "d1"));
  // Replaces the 19 characters "join_policy":"all" with any, so no step matches and the answer is
  // not_found.
  c.args.replace(c.args.find(R"("join_policy":"all")"), 19, R"("join_policy":"any")");
  send(c);
  EXPECT_EQ(last, refusal(-32004, "not_found"));
  EXPECT_EQ(testing::wholeDocument(state()), before);
}

// A workflow run started by its definition has no attachment to authorise
// a delegation for its step; one taken from the grants would leave a store
// that cannot load.
TEST_F(OrchestrationCall, DelegationForAStepOfAWorkflowRunWithoutAttachmentIsDenied) {
  // With no attachment, nothing authorises the step's delegation; the call is refused as
  // policy_denied.
  WorkflowRun& workflowRun = state().workflowRuns[testing::at::kRoutineWorkflowRun];
  workflowRun.attachmentId.reset();
  workflowRun.attachmentRevision.reset();
  run().workflowRunId = workflowRun.id;
  const std::string before = testing::wholeDocument(state());
  send(callOf(OrchestrationToolKind::DelegateToAgent, delegateArgs(ids, "d1")));
  EXPECT_EQ(last, refusal(-32050, "policy_denied"));
  EXPECT_EQ(testing::wholeDocument(state()), before);
}

TEST_F(OrchestrationCall, AwaitRecordsTheJoinAndTheRunWaitsThenReplays) {
  send(callOf(OrchestrationToolKind::DelegateToAgent, delegateArgs(ids, "d1")));
  const std::string delegationId = nameBasedUuid("d1", kNsDelegation);
  ASSERT_NE(findRecord<Delegation>(state(), delegationId), nullptr) << last;
  const std::string awaitAll =
      R"({"delegation_ids":[")" + delegationId + R"("],"join_policy":"all","idempotency_key":"a1"})";

  // Counted before the call, so exactly one new join must be stored.
  const std::size_t joinsBefore = state().delegationJoins.size();
  send(callOf(OrchestrationToolKind::AwaitDelegations, awaitAll));
  ASSERT_EQ(state().delegationJoins.size(), joinsBefore + 1) << last;
  const DelegationJoin& join = state().delegationJoins.back();
  EXPECT_EQ(last, toolLine("await_delegations", "join", join, false));
  EXPECT_EQ(join.outcome, JoinOutcome::Pending);
  EXPECT_EQ(join.parentRunId, runId);
  // Recording the join moves the run to WaitingOnDelegation.
  EXPECT_EQ(run().state, RunState::WaitingOnDelegation);
  EXPECT_TRUE(testing::newestCommitLoads(f));
  const std::string firstLine = last;

  // The waiting run may still await: the same call answers the join again.
  const std::string after = testing::wholeDocument(state());
  // A run already waiting may repeat the same await and gets the stored join.
  send(callOf(OrchestrationToolKind::AwaitDelegations, awaitAll));
  EXPECT_EQ(last, firstLine.substr(0, firstLine.size() - 18) + R"("replayed":true}})");
  send(callOf(OrchestrationToolKind::AwaitDelegations,
              R"({"delegation_ids":[")" + delegationId + R"("],"join_policy":"any","idempotency_key":"a1"})"));
  EXPECT_EQ(last, refusal(-32054, "idempotency_conflict"));
  // The key of the delegation is not the join's.
  send(callOf(OrchestrationToolKind::AwaitDelegations,
              R"({"delegation_ids":[")" + delegationId + R"("],"join_policy":"all","idempotency_key":"d1"})"));
  EXPECT_EQ(last, refusal(-32054, "idempotency_conflict"));
  EXPECT_EQ(testing::wholeDocument(state()), after);
}

TEST_F(OrchestrationCall, AgentIsParkedOnlyForItsRunWaitingOnDelegations) {
  struct Case {
    const char* name;
    std::function<void(AgentPoolEntry&)> editEntry;
    std::function<void(OrchestrationCall&)> editState;
    Result<bool> expected;
    bool parkedAfter;
  };
  const auto none = [](auto&) {};
  // Moves the fixture's run to WaitingOnDelegation before the call.
  const auto waiting = [](auto& t) { t.run().state = RunState::WaitingOnDelegation; };
  const std::vector<Case> cases = {
      {"run waiting on delegations", none, waiting, true, true},
      {"already asked", [](auto& e) { e.delegationParked = true; }, none, true, true},
      {"being taken back", [](auto& e) { e.delegationUnparking = true; }, none, true, false},
      {"run still working", none, none, false, false},
      {"another generation", [](auto& e) { e.session.runGeneration = 2; }, waiting, false, false},
      {"run gone", [](auto& e) { e.session.runId = orchestrationId("0e0e0000", 8); }, waiting,
       fail(Error::UnknownRun), false},
      {"no agent session", [](auto& e) { e.boundBackendSessionId.reset(); }, waiting,
       fail(Error::RuntimeSessionMissing), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StateSections kept = state();
    // An entry naming the fixture's run, generation, session, process and backend session; each
    // case edits one of them.
    AgentPoolEntry entry;
    entry.session.runId = runId;
    entry.session.runGeneration = 1;
    entry.session.runtimeSessionId = sessionId;
    entry.session.processInstanceId = processId;
    entry.boundBackendSessionId = "sess-1";
    c.editEntry(entry);
    c.editState(*this);
    // The result says whether the agent is parked for delegation; parkedAfter checks the entry's
    // flag afterwards.
    EXPECT_EQ(parkAgentForDelegation(entry, state()), c.expected);
    EXPECT_EQ(entry.delegationParked, c.parkedAfter);
    static_cast<StateSections&>(state()) = kept;
  }
}

// The prompt holds a \t escape, kept as a real tab in the stored request.
const std::string kAskArgs =
    R"({"schema_json":"{\"type\":\"string\",\"enum\":[\"y\",\"n\"]}","prompt":"ok?\tsure","options":["y","n"],"idempotency_key":"h1"})";

TEST_F(OrchestrationCall, HumanInputIsAskedThroughTheRunsSessionThenReplays) {
  // The session is set running before the ask; after it, the session requires action.
  session().state = RuntimeSessionState::Running;
  send(callOf(OrchestrationToolKind::RequestHumanInput, kAskArgs));
  const std::string id = nameBasedUuid("h1", kNsOrchestrationHumanInput);
  const HumanInputRequest* stored = findRecord<HumanInputRequest>(state(), id);
  ASSERT_NE(stored, nullptr) << last;
  EXPECT_EQ(last, toolLine("request_human_input", "request", *stored, false));
  EXPECT_EQ(stored->runtimeSessionId, sessionId);
  EXPECT_EQ(stored->processInstanceId, processId);
  EXPECT_EQ(stored->policyDigest, kPolicy);
  EXPECT_EQ(stored->prompt, "ok?\tsure");
  // Asking moves the run to WaitingForUser and the session to RequiresAction.
  EXPECT_EQ(run().state, RunState::WaitingForUser);
  EXPECT_EQ(session().state, RuntimeSessionState::RequiresAction);
  EXPECT_TRUE(testing::newestCommitLoads(f));
  const std::string firstLine = last;

  // The run waiting for its user may ask again under the same key.
  const std::string after = testing::wholeDocument(state());
  // The run now waiting for its user may repeat the ask and gets the stored request.
  send(callOf(OrchestrationToolKind::RequestHumanInput, kAskArgs));
  EXPECT_EQ(last, firstLine.substr(0, firstLine.size() - 18) + R"("replayed":true}})");
  std::string otherPrompt = kAskArgs;
  // Only the case of one word changes, which is enough to conflict.
  otherPrompt.replace(otherPrompt.find("sure"), 4, "SURE");
  send(callOf(OrchestrationToolKind::RequestHumanInput, otherPrompt));
  EXPECT_EQ(last, refusal(-32054, "idempotency_conflict"));
  EXPECT_EQ(testing::wholeDocument(state()), after);
}

TEST_F(OrchestrationCall, HumanInputAnswerOverItsBoundChangesNothing) {
  // Sixteen options of quotes, each escaped twice in the schema's enum, and
  // a prompt of quotes: an input just inside the tool's input bound whose
  // answer (the stored request with its ids and digests) is not.
  std::vector<std::string> options;
  // Sixteen options of 1022 quotes plus one letter each, 1023 characters.
  for (char c = 'a'; c < 'a' + 16; ++c) options.push_back(std::string(1022, '"') + c);
  std::string optionList, schemaEnum;
  for (const std::string& o : options) {
    std::string once, twice;
    for (char c : o) {
      // In the options array each quote is written \", two bytes.
      once += c == '"' ? "\\\"" : std::string(1, c);
      // In the schema each quote is written \\\", four bytes: JSON gives \" in schema_json, whose
      // own JSON then gives the quote.
      twice += c == '"' ? "\\\\\\\"" : std::string(1, c);
    }
    optionList += (optionList.empty() ? "\"" : ",\"") + once + "\"";
    schemaEnum += (schemaEnum.empty() ? "\\\"" : ",\\\"") + twice + "\\\"";
  }
  // Each prompt quote is written \", two bytes of input.
  const auto argsWith = [&](std::size_t promptQuotes) {
    std::string prompt;
    for (std::size_t i = 0; i < promptQuotes; ++i) prompt += "\\\"";
    return R"({"schema_json":"{\"type\":\"string\",\"enum\":[)" + schemaEnum + R"(]}","prompt":")" + prompt +
           R"(","options":[)" + optionList + R"(],"idempotency_key":"h1"})";
  };
  const OrchestrationTool& tool = kOrchestrationTools[static_cast<std::size_t>(OrchestrationToolKind::RequestHumanInput)];
  // The args without a prompt, plus 40 bytes of margin for the rest of the params.
  const std::size_t fixed = argsWith(0).size() + 40;
  ASSERT_LT(fixed, tool.maximumInputBytes);
  // Half the room left, since each prompt quote takes two bytes; capped at 16384 quotes.
  const std::string args = argsWith(std::min<std::size_t>(16384, (tool.maximumInputBytes - fixed) / 2));
  // The args are within 300 bytes of the bound, so the stored answer is over the output bound.
  ASSERT_GT(args.size() + 300, tool.maximumInputBytes);
  session().state = RuntimeSessionState::Running;

  const std::string before = testing::wholeDocument(state());
  send(callOf(OrchestrationToolKind::RequestHumanInput, args));
  EXPECT_EQ(last, refusal(-32064, "output_too_large"));
  EXPECT_EQ(testing::wholeDocument(state()), before);
  // A refused ask leaves the run Working.
  EXPECT_EQ(run().state, RunState::Working);
}

}  // namespace
}  // namespace orvex::divida

namespace orvex::divida {
namespace {

// The proposal history at its bound. Sixteen other runs of the same agent
// fill it, up to 64 proposals each, every one denied at once; one more
// proposal of the fixture's run then needs room in the history.
class ProposalHistory : public OrchestrationCall {
 protected:
  // The number of parent runs needed to fill the history at the per-run bound.
  static constexpr std::size_t kParents = kMaxProposalReceipts / kMaxProposalReceiptsPerRun;

  static std::string parentTask(std::size_t p) { return orchestrationId("7a510000", p + 1); }
  static std::string parentRun(std::size_t p) { return orchestrationId("0e0f0000", p + 1); }
  // The history's idempotency keys, h0 onwards, in the order the proposals are made.
  static std::string historyKey(std::size_t n) { return "h" + std::to_string(n); }

  // Each parent gets its own task and a Working run with the authority of the run pushed before
  // it, so all share the fixture run's authority.
  void addRecords(StateDocument& d) override {
    for (std::size_t p = 0; p < kParents; ++p) {
      d.tasks.push_back(fixture::task(parentTask(p), parentRun(p), TaskState::Active));
      divida::Run run = fixture::run(ids, parentRun(p), parentTask(p), RunState::Working);
      run.orchestrationAuthority = d.runs.back().orchestrationAuthority;
      d.runs.push_back(std::move(run));
    }
  }

  // Stores `count` denied proposals of the parents in turn, built in a state
  // without a store and loaded into the fixture's; with `parentsEnded` each
  // parent run is then cancelled, which retires its proposals. The handlers
  // run in one change, committed once: a commit each would write (and, in
  // the checked builds, load again) the growing history a thousand times
  // over.
  void fillHistory(const std::string& initial, std::size_t count, bool parentsEnded) {
    PosixIo io;
    DurableState scratch(io);
    // The installation id is copied so that the scratch document loads into the fixture's state.
    scratch.installationId = state().installationId;
    ASSERT_TRUE(decodeState(scratch, initial));
    // The history is made 1000 ms before the dispatch time.
    const std::int64_t at = testing::kDispatchNowMs - 1000;
    // Declared outside the change so a failure message can name how many proposals were made.
    std::size_t n = 0;
    const auto filled = changeState(scratch, [&](StateChange&) -> Result<void> {
      for (; n < count; ++n) {
        WorkflowStartRequest request;
        request.attachmentId = ids.attachment;
        request.attachmentRevision = 1;
        request.idempotencyKey = historyKey(n);
        const InvocationActor actor{InvocationActorKind::AttachedAgent, ids.agentParent, 3,
                                    parentRun(n / kMaxProposalReceiptsPerRun), 1, WorkflowTriggerKind::Api, false};
        const auto proposed = proposeWorkflowInvocation(scratch, request, actor, at);
        if (!proposed) return fail(proposed.error());
        const auto approvalAt = findIndex<Approval>(scratch, proposed->proposal.proposalId);
        if (!approvalAt) return fail(Error::UnknownApproval);
        // Each proposal is denied as soon as it is made, so it holds no pending approval.
        if (auto r = resolveApproval(scratch, *approvalAt, ApprovalDecision::Denied, "operator", at); !r) {
          return fail(r.error());
        }
      }
      if (parentsEnded) {
        for (std::size_t p = 0; p < kParents; ++p) {
          // Cancelling each parent's task retires its proposals; without this the history stays
          // full of live ones.
          if (auto r = cascadeRunCancellation(scratch, parentTask(p), at); !r) return fail(r.error());
        }
      }
      return {};
    });
    ASSERT_TRUE(filled) << "after " << n << " proposals: " << errorName(filled.error());
    // Loads the whole scratch document into the fixture's state, replacing what SetUp loaded.
    const auto loaded = decodeState(state(), testing::wholeDocument(scratch));
    ASSERT_TRUE(loaded) << errorName(loaded.error());
  }

  // The one further proposal, under key next, made by the fixture's run.
  Call proposal() const {
    return callOf(OrchestrationToolKind::WorkflowPropose,
                  R"({"attachment_id":")" + ids.attachment +
                      R"(","attachment_revision":1,"input_json":"{}","idempotency_key":"next"})");
  }
};

// Removes the receipts of the first `count` history proposals and their approvals.
void removeProposals(StateSections& s, std::size_t count) {
  for (std::size_t n = 0; n < count; ++n) {
    const std::string key = "h" + std::to_string(n);
    const std::string approvalId = nameBasedUuid(key, kNsWorkflowProposalApproval);
    // Receipts are erased by key, approvals by the id that key derives to.
    std::erase_if(s.orchestrationReceipts, [&](const OrchestrationReceipt& r) { return r.key == key; });
    std::erase_if(s.approvals, [&](const Approval& a) { return a.id == approvalId; });
  }
}

TEST_F(ProposalHistory, FullHistoryGivesRoomOnlyThroughRetiredProposals) {
  struct Case {
    const char* name;
    std::size_t stored;
    bool parentsEnded;
    std::size_t removed;  // the oldest proposals compacted; SIZE_MAX: refused
  };
  // Marks a case whose proposal is refused.
  constexpr std::size_t kRefused = SIZE_MAX;
  const std::vector<Case> cases = {
      {"one below the bound", kMaxProposalReceipts - 1, true, 0},
      {"at the bound, every proposing run ended", kMaxProposalReceipts, true, kMaxRetiredProposalsPerPass},
      {"at the bound, every proposing run still working", kMaxProposalReceipts, false, kRefused},
  };
  // Each case refills from the same initial document, so cases do not build on one another.
  const std::string initial = testing::wholeDocument(state());
  // The fixture's state holds a proposal of its own, still waiting.
  const std::size_t held = countWorkflowProposalReceipts(state(), runId)->all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills to c.stored in all, counting the fixture's own proposal.
    fillHistory(initial, c.stored - held, c.parentsEnded);
    const std::uint64_t sequenceBefore = state().nextEventSequence;
    const std::string before = testing::wholeDocument(state());
    // Starts from the state before the call; the edits below turn it into the state the call
    // should leave.
    StateSections expected = state();
    const json::Value answer = send(proposal());
    if (c.removed == kRefused) {
      // A full history of live proposals is refused, the state left as it was.
      EXPECT_EQ(last, refusal(-32021, "resource_limit"));
      EXPECT_EQ(testing::wholeDocument(state()), before);
      continue;
    }
    ASSERT_EQ(errorCodeOf(answer), "ok") << last;
    EXPECT_TRUE(testing::newestCommitLoads(f));

    // Removed: the receipts and approvals of the oldest retired proposals,
    // their workflow runs kept. Added: the new proposal's records.
    removeProposals(expected, c.removed);
    const std::string newRunId = nameBasedUuid("next", kNsWorkflowProposalRun);
    expected.workflowRuns.push_back(*findRecord<WorkflowRun>(state(), newRunId));
    for (const WorkflowStepRun& step : state().workflowStepRuns) {
      if (step.workflowRunId == newRunId) expected.workflowStepRuns.push_back(step);
    }
    expected.approvals.push_back(state().approvals.back());
    expected.orchestrationReceipts.push_back(state().orchestrationReceipts.back());
    EXPECT_EQ(expected.orchestrationReceipts.back().key, "next");
    // Events are taken from the actual state and checked separately below.
    expected.events = state().events;
    PosixIo io;
    // The counters and version are copied from the actual state, so only the records are compared.
    DurableState expectedState(io);
    static_cast<StateSections&>(expectedState) = expected;
    expectedState.installationId = state().installationId;
    expectedState.nextEventSequence = state().nextEventSequence;
    expectedState.streamEpoch = state().streamEpoch;
    expectedState.nextCredentialBindingSequence = state().nextCredentialBindingSequence;
    expectedState.nextUsageSequence = state().nextUsageSequence;
    expectedState.snapshotVersion = state().snapshotVersion;
    const std::string want = testing::wholeDocument(expectedState);
    const std::string got = testing::wholeDocument(state());
    // Finds the first differing byte, to print 400 characters around it.
    const auto [differs, unused] = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
    const std::size_t at = static_cast<std::size_t>(differs - want.begin());
    EXPECT_EQ(want, got) << "first difference at " << at << ": " << want.substr(at < 200 ? 0 : at - 200, 400)
                         << "\n" << got.substr(at < 200 ? 0 : at - 200, 400);

    // One event deletes the approvals in receipt order, before the proposal's.
    const std::size_t events = c.removed == 0 ? 1 : 2;
    ASSERT_EQ(state().nextEventSequence, sequenceBefore + events);
    if (c.removed != 0) {
      // The compaction event is the second newest, just before the proposal's.
      const Event& compacted = state().events[state().events.size() - 2];
      EXPECT_EQ(compacted.kind, EventKind::RuntimeDiagnostic);
      EXPECT_EQ(compacted.summary, kProposalHistoryCompactedSummary);
      std::vector<EventChange> deletions;
      // One approval deletion per removed proposal, h0 first.
      for (std::size_t n = 0; n < c.removed; ++n) {
        deletions.push_back(EventChange{
            EntityRef{EntityKind::Approval, nameBasedUuid(historyKey(n), kNsWorkflowProposalApproval)}});
      }
      EXPECT_EQ(compacted.changes, deletions);
    }
    // The newest event is the new proposal's approval request.
    EXPECT_EQ(state().events.back().kind, EventKind::ApprovalRequested);
  }
}

}  // namespace
}  // namespace orvex::divida
