// Validation of one event of the event log: its envelope (ids, counters,
// times, bounded texts) and then each change payload by its kind. The
// single event appender runs it before it appends an event, and the loader
// runs it over every stored event (any failure there refuses the store).
// The first failing rule decides the error.
//
// A pure function over the caller's event; thread-safe.
#pragma once

#include <cstddef>

#include "divida/base/error.h"
#include "divida/records/event_records.h"

namespace orvex::divida {

// Bounds of the envelope's optional texts.
inline constexpr std::size_t kMaxEventCorrelationBytes = 256;
inline constexpr std::size_t kMaxEventActorBytes = 128;

// Success, InvalidUuid, InvalidEventEnvelope, InvalidComputer, or the error
// of the record validator a change's payload goes through (approvals,
// runtime messages, orchestration authorities, credential profile
// snapshots, human input requests). A failing credential binding or usage
// record is InvalidEventEnvelope.
Result<void> validateEventRecord(const Event& event);

// The payload rules alone, for a record about to be carried by an event:
// a method refuses a record its event could not hold before it changes
// anything, rather than failing at the append.
Result<void> validateEventPayload(const EventChange& change);

}  // namespace orvex::divida
