// Record types owned by usage, credential bindings and diagnostics: the
// binding dimensions both ledgers carry, credential bindings, usage facts
// and records with their replay entries, and execution diagnostics with the
// page that holds them. One header per record family; this one gathers them
// for the state document.
//
// Each record is a plain struct whose field table (common/records/fields.h)
// gives its JSON keys in the writer's order. Member initialisers are the
// values a reader gives to an absent Defaulted key; for Required keys they
// are only what a default-constructed record holds.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include "divida/records/usage/binding_dimensions.h"
#include "divida/records/usage/credential_binding_records.h"
#include "divida/records/usage/diagnostic_records.h"
#include "divida/records/usage/usage_records.h"
