// The rules of an invocation actor, one broken at a time from a valid user
// and a valid attached agent, and the actor's compact form.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/records/record_writer.h"
#include "divida/records/orchestration/invocation_actor.h"

namespace orvex::divida {
namespace {

// Two texts in UUID form, one for the agent definition and one for the invoking run, so that the
// isUuid checks accept both.
constexpr std::string_view kAgentDefinition = "00000000-0000-4000-8000-000000000400";
constexpr std::string_view kRun = "00000000-0000-4000-8000-000000000500";

// A valid attached agent. It names itself with revision 2, is invoked by a run at generation 1 and
// does not start by definition; each failing case below breaks exactly one of these.
InvocationActor agent() {
  return InvocationActor{InvocationActorKind::AttachedAgent, std::string(kAgentDefinition), 2, std::string(kRun), 1,
                         WorkflowTriggerKind::MessageIntent, false};
}

// Each case copies a valid actor, applies one change and states whether the result must validate;
// the third case shows that a user may still carry an invoking run.
TEST(InvocationActor, EachRuleRefusesAsInvalidWorkflowAuthority) {
  struct ActorCase {
    std::string name;
    InvocationActor actor;
    std::function<void(InvocationActor&)> change;
    bool valid;
  };
  const std::vector<ActorCase> cases = {
      {"control API user", controlApiActor(), [](InvocationActor&) {}, true},
      {"attached agent", agent(), [](InvocationActor&) {}, true},
      {"user asked for by a run", controlApiActor(),
       [](InvocationActor& a) {
         // With both run fields set, the user passes the run checks, because only an attached
         // agent must also name itself.
         a.invokingRunId = std::string(kRun);
         a.invokingRunGeneration = 1;
       },
       true},
      {"actor id without revision", agent(), [](InvocationActor& a) { a.actorRevision.reset(); }, false},
      {"run without generation", agent(), [](InvocationActor& a) { a.invokingRunGeneration.reset(); }, false},
      {"actor id not canonical", agent(), [](InvocationActor& a) { a.actorId = "AGENT"; }, false},
      {"actor revision 0", agent(), [](InvocationActor& a) { a.actorRevision = 0; }, false},
      {"agent starting by definition", agent(), [](InvocationActor& a) { a.allowLegacyDefinition = true; }, false},
      {"agent without a run", agent(),
       [](InvocationActor& a) {
         a.invokingRunId.reset();
         a.invokingRunGeneration.reset();
       },
       false},
      {"run id not canonical", agent(), [](InvocationActor& a) { a.invokingRunId = "run"; }, false},
      {"generation 0", agent(), [](InvocationActor& a) { a.invokingRunGeneration = 0; }, false},
      {"agent naming no definition", agent(),
       [](InvocationActor& a) {
         a.actorId.reset();
         a.actorRevision.reset();
       },
       false},
  };
  for (const ActorCase& c : cases) {
    SCOPED_TRACE(c.name);
    InvocationActor actor = c.actor;
    c.change(actor);
    const auto result = validateInvocationActor(actor);
    EXPECT_EQ(result.has_value(), c.valid);
    // Whichever rule is broken, every refusal must carry InvalidWorkflowAuthority.
    if (!result) {
      EXPECT_EQ(result.error(), Error::InvalidWorkflowAuthority);
    }
  }
}

TEST(InvocationActor, CompactFormLeavesAbsentKeysOut) {
  // The four absent optionals drop out completely, leaving only the three required keys, in
  // field-table order.
  EXPECT_EQ(records::toJson(controlApiActor(), records::AbsentKeys::Omitted),
            R"({"actor":"user","trigger_kind":"manual","allow_legacy_definition":true})");
}

}  // namespace
}  // namespace orvex::divida
