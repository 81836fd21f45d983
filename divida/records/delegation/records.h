// Record types owned by delegations, human input and orchestration tools:
// delegations and their joins, human input requests, and the orchestration
// receipts with the workflow proposals they carry. One header per record
// family; this one gathers them for the state document.
//
// Each record is a plain struct whose field table (common/records/fields.h)
// gives its JSON keys in the writer's order. Member initialisers are the
// values a reader gives to an absent Defaulted key; for Required keys they
// are only what a default-constructed record holds.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include "divida/records/delegation/delegation_records.h"
#include "divida/records/delegation/human_input_records.h"
#include "divida/records/delegation/join_records.h"
#include "divida/records/delegation/receipt_records.h"
