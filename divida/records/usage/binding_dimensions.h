// BindingDimensions: the circumstances under which a credential was chosen
// or usage was measured (credential profile and account, agent, room,
// thread, task and run, workflow, delegation, workspace, execution host,
// runtime session, terminal, model, provider and region). Every credential
// binding and every usage record carries one.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/records/fields.h"
#include "divida/records/runs/records.h"

namespace orvex::divida {

// The profile fields (credential profile, account, provider, region) say
// what a CredentialProfileSnapshot says; the workflow revision, run and
// step belong with the workflow definition id.
struct BindingDimensions {
  std::string credentialProfileId;
  std::uint64_t credentialProfileRevision = 0;
  std::optional<std::string> accountAlias;
  std::optional<std::string> accountIdentifier;
  std::string agentDefinitionId;
  std::uint64_t agentDefinitionRevision = 0;
  std::string roomId;
  std::string threadId;
  std::string taskId;
  std::string runId;
  std::optional<std::string> workflowDefinitionId;
  std::optional<std::uint64_t> workflowDefinitionRevision;
  std::optional<std::string> workflowRunId;
  std::optional<std::string> workflowStepId;
  std::optional<std::string> delegationId;
  std::optional<std::string> parentRunId;
  std::string workspaceId;
  std::string executionHostId;
  std::optional<std::string> runtimeSessionLinkId;
  std::optional<std::string> zuzaSessionId;
  std::optional<std::string> model;
  ProviderKind providerKind = ProviderKind::Unspecified;
  std::optional<std::string> region;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using B = BindingDimensions;
    return records::FieldTable{
        required("credential_profile_id", &B::credentialProfileId),
        required("credential_profile_revision", &B::credentialProfileRevision),
        defaulted("account_alias", &B::accountAlias),
        defaulted("account_identifier", &B::accountIdentifier),
        required("agent_definition_id", &B::agentDefinitionId),
        required("agent_definition_revision", &B::agentDefinitionRevision),
        required("room_id", &B::roomId),
        required("thread_id", &B::threadId),
        required("task_id", &B::taskId),
        required("run_id", &B::runId),
        defaulted("workflow_definition_id", &B::workflowDefinitionId),
        defaulted("workflow_definition_revision", &B::workflowDefinitionRevision),
        defaulted("workflow_run_id", &B::workflowRunId),
        defaulted("workflow_step_id", &B::workflowStepId),
        defaulted("delegation_id", &B::delegationId),
        defaulted("parent_run_id", &B::parentRunId),
        required("workspace_id", &B::workspaceId),
        required("execution_host_id", &B::executionHostId),
        defaulted("runtime_session_link_id", &B::runtimeSessionLinkId),
        defaulted("zuza_session_id", &B::zuzaSessionId),
        defaulted("model", &B::model),
        required("provider_kind", &B::providerKind),
        defaulted("region", &B::region),
    };
  }
  bool operator==(const BindingDimensions&) const = default;
};

}  // namespace orvex::divida
