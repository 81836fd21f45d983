// A filter on binding dimensions: one optional value per dimension, shared
// by the paged views of the credential binding ledger and of the usage
// ledger so both check and match a dimension the same way.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/records/fields.h"
#include "divida/records/usage/binding_dimensions.h"

namespace orvex::divida {

// Absent (or null on the wire) matches every record; a present value
// matches only a record whose dimension is present and equal, byte for
// byte for texts.
struct BindingDimensionFilter {
  std::optional<std::string> credentialProfileId;
  std::optional<std::uint64_t> credentialProfileRevision;
  std::optional<std::string> accountAlias;
  std::optional<std::string> accountIdentifier;
  std::optional<std::string> agentDefinitionId;
  std::optional<std::uint64_t> agentDefinitionRevision;
  std::optional<std::string> roomId;
  std::optional<std::string> threadId;
  std::optional<std::string> taskId;
  std::optional<std::string> runId;
  std::optional<std::string> workflowDefinitionId;
  std::optional<std::uint64_t> workflowDefinitionRevision;
  std::optional<std::string> workflowRunId;
  std::optional<std::string> workflowStepId;
  std::optional<std::string> delegationId;
  std::optional<std::string> parentRunId;
  std::optional<std::string> workspaceId;
  std::optional<std::string> executionHostId;
  std::optional<std::string> runtimeSessionLinkId;
  std::optional<std::string> zuzaSessionId;
  std::optional<std::string> model;
  std::optional<ProviderKind> providerKind;
  std::optional<std::string> region;

  static constexpr auto fields() {
    using records::defaulted;
    using Q = BindingDimensionFilter;
    return records::FieldTable{
        defaulted("credential_profile_id", &Q::credentialProfileId),
        defaulted("credential_profile_revision", &Q::credentialProfileRevision),
        defaulted("account_alias", &Q::accountAlias),
        defaulted("account_identifier", &Q::accountIdentifier),
        defaulted("agent_definition_id", &Q::agentDefinitionId),
        defaulted("agent_definition_revision", &Q::agentDefinitionRevision),
        defaulted("room_id", &Q::roomId),
        defaulted("thread_id", &Q::threadId),
        defaulted("task_id", &Q::taskId),
        defaulted("run_id", &Q::runId),
        defaulted("workflow_definition_id", &Q::workflowDefinitionId),
        defaulted("workflow_definition_revision", &Q::workflowDefinitionRevision),
        defaulted("workflow_run_id", &Q::workflowRunId),
        defaulted("workflow_step_id", &Q::workflowStepId),
        defaulted("delegation_id", &Q::delegationId),
        defaulted("parent_run_id", &Q::parentRunId),
        defaulted("workspace_id", &Q::workspaceId),
        defaulted("execution_host_id", &Q::executionHostId),
        defaulted("runtime_session_link_id", &Q::runtimeSessionLinkId),
        defaulted("zuza_session_id", &Q::zuzaSessionId),
        defaulted("model", &Q::model),
        defaulted("provider_kind", &Q::providerKind),
        defaulted("region", &Q::region),
    };
  }
  bool operator==(const BindingDimensionFilter&) const = default;
};

// Every present value well formed: ids canonical, revisions at least 1,
// metadata texts within their dimension's bound, a terminal session id of
// 32 lowercase hex digits.
bool validateDimensionFilter(const BindingDimensionFilter& filter);

// Whether every present value of `filter` equals the dimension of the same
// name; a filter on a dimension the record lacks never matches.
bool dimensionsMatchFilter(const BindingDimensions& dimensions, const BindingDimensionFilter& filter);

}  // namespace orvex::divida
