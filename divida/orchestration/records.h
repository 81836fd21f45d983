// Record types owned by workflows, routines, crews, triggers and handoffs,
// each in the header of its own kind:
//   workflow_records.h     WorkflowDefinition (with WorkflowStep), WorkflowRun,
//                          WorkflowStepRun
//   workflow_attachment.h  WorkflowAttachment
//   routine_records.h      RoutineAttachment, RoutineState, RoutineFiring
//   client_records.h       Crew, Trigger, Handoff
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include "divida/orchestration/client_records.h"
#include "divida/orchestration/invocation_authority.h"
#include "divida/orchestration/routine_records.h"
#include "divida/orchestration/workflow_attachment.h"
#include "divida/orchestration/workflow_records.h"
