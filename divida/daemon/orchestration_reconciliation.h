// The orchestration reconciliation pass: after anything has changed, the
// orchestration records are brought in line with one another, in this
// order: delegations past their deadline expire; pending workflow
// proposals of stopped runs or past their deadline are settled; (human
// input requests past their deadline expire); members of cancelled joins
// that go with them are cancelled; the child runs of cancelled or expired
// delegations are cancelled, their scheduler slots follow them and their
// agents are told; every open delegation
// follows its child runs; workflow steps follow their delegations; (routine
// firings follow their workflow runs); satisfied joins queue the
// continuation of their parent; the scheduler hands over to queued
// continuations (of joins, and of answered human input requests) and the
// runs of cancelled or expired human input requests give up their slots;
// and every parent of a join has its scheduler slot brought in line.
//
// Each change is its own (committed by itself at the top, or a part of the
// open change of a request). A record the pass cannot take is skipped for
// this pass and counted; only DurabilityUnavailable and OutOfMemory end it.
//
// Runs on the serve loop's thread under the state lock (it owns the agent
// processes it tells to cancel).
#pragma once

#include <cstdint>

#include "divida/base/error.h"
#include "divida/daemon/daemon_context.h"

namespace orvex::divida {

struct OrchestrationReconciliation {
  std::uint64_t changes = 0;
  std::uint64_t skipped = 0;
};

Result<OrchestrationReconciliation> reconcileOrchestration(DaemonContext& context, std::int64_t nowMs);

// Start-up, before the scheduler is rebuilt, at the start time: what passed
// its deadline while the daemon was down expires first (delegations, then
// pending workflow proposals, then requests for human input, whose runs
// the restart reconciliation would otherwise leave waiting), then runs and
// runtime sessions are reconciled after the restart, and every open
// delegation follows its children's runs. Each change commits on its own;
// the first error ends start-up.
Result<void> reconcileAtStartup(DurableState& state, std::int64_t nowMs);

}  // namespace orvex::divida
