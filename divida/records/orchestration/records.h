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

#include "divida/records/orchestration/client_records.h"
#include "divida/records/runs/invocation_authority.h"
#include "divida/records/orchestration/routine_records.h"
#include "divida/records/orchestration/workflow_attachment.h"
#include "divida/records/orchestration/workflow_records.h"
