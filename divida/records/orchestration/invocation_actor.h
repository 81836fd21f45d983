// The authority under which a workflow run is started: the user (a client
// of the control API) or an agent running under an attached agent
// definition, the agent run that asks, the trigger kind and whether a start
// may name a definition directly instead of an attachment.
//
// Built by the caller of a start, never read from a client; its compact
// form with absent keys left out is part of a start's request digest.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/orchestration/workflow_attachment.h"

namespace orvex::divida {

enum class InvocationActorKind : std::uint8_t { User, AttachedAgent };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::InvocationActorKind> {
  static constexpr std::array<std::string_view, 2> names{"user", "attached_agent"};
};

}  // namespace orvex::records

namespace orvex::divida {

struct InvocationActor {
  InvocationActorKind actor = InvocationActorKind::User;
  std::optional<std::string> actorId;  // the acting agent definition
  std::optional<std::uint64_t> actorRevision;
  std::optional<std::string> invokingRunId;
  std::optional<std::uint64_t> invokingRunGeneration;
  WorkflowTriggerKind triggerKind = WorkflowTriggerKind::Manual;
  bool allowLegacyDefinition = false;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using A = InvocationActor;
    return records::FieldTable{
        required("actor", &A::actor),
        defaulted("actor_id", &A::actorId),
        defaulted("actor_revision", &A::actorRevision),
        defaulted("invoking_run_id", &A::invokingRunId),
        defaulted("invoking_run_generation", &A::invokingRunGeneration),
        required("trigger_kind", &A::triggerKind),
        required("allow_legacy_definition", &A::allowLegacyDefinition),
    };
  }
  bool operator==(const InvocationActor&) const = default;
};

// The actor every control API start runs under.
inline InvocationActor controlApiActor() {
  return InvocationActor{InvocationActorKind::User, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         WorkflowTriggerKind::Manual, true};
}

// InvalidWorkflowAuthority unless: the actor id and revision come together,
// and so do the invoking run and its generation; a present actor id is
// canonical with a revision of at least 1; an attached agent never starts
// by definition; without an invoking run the actor is the user; with one,
// the run id is canonical, its generation at least 1, and an attached agent
// names itself.
Result<void> validateInvocationActor(const InvocationActor& actor);

}  // namespace orvex::divida
