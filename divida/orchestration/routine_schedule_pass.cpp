#include "divida/orchestration/routine_schedule_pass.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/civil_calendar.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "divida/records/orchestration/routine_attachment_validation.h"
#include "divida/records/orchestration/routine_due_time.h"
#include "divida/records/orchestration/routine_schedule.h"
#include "divida/records/orchestration/workflow_attachment.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

constexpr std::int64_t kMsPerSecond = 1000;
constexpr unsigned kMinutesPerHour = 60;
constexpr unsigned kHoursPerDay = 24;

// A catch-up refused because the routine, its definition or its workflow
// attachment has no room for another run: the routine stays due.
bool waitsForRoom(Error error) { return error == Error::RoutineOverlap || error == Error::WorkflowConcurrencyLimit; }

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The schedule of a routine, read once: its field masks, the minutes of the
// day it matches (ascending) and its jitter.
struct DaySchedule {
  ScheduleMasks masks;
  std::vector<unsigned> minutesOfDay;
  std::int64_t jitterMs = 0;

  DaySchedule(const ScheduleFields& fields, std::int64_t jitter) : masks(fields), jitterMs(jitter) {
    for (unsigned h = 0; h < kHoursPerDay; ++h) {
      if (!masks.has(kHourField, h)) continue;
      for (unsigned m = 0; m < kMinutesPerHour; ++m) {
        if (masks.has(kMinuteField, m)) minutesOfDay.push_back(h * kMinutesPerHour + m);
      }
    }
  }

  // The instant of the occurrence at minute `minuteOfDay` of `day`.
  Result<std::int64_t> at(std::int64_t day, unsigned minuteOfDay) const {
    std::int64_t t = 0;
    if (__builtin_mul_overflow(day, kMsPerDay, &t) ||
        __builtin_add_overflow(t, std::int64_t{minuteOfDay} * kMsPerMinute + jitterMs, &t)) {
      return fail(Error::RoutineScheduleOverflow);
    }
    return t;
  }

  // How many occurrences of `day` lie in [from, to].
  Result<std::uint64_t> countOn(std::int64_t day, std::int64_t from, std::int64_t to) const {
    std::uint64_t n = 0;
    for (const unsigned minute : minutesOfDay) {
      auto t = at(day, minute);
      if (!t) return fail(t.error());
      n += *t >= from && *t <= to ? 1 : 0;
    }
    return n;
  }

  // How many of the `days` days from `first` match. Dates and weekdays
  // repeat every 400-year cycle, so a span of more than a cycle costs one
  // cycle of matches and the remainder, never a match per day.
  std::uint64_t matchingDays(std::int64_t first, std::uint64_t days) const {
    const auto countFrom = [&](std::int64_t from, std::uint64_t n) {
      std::uint64_t matched = 0;
      for (std::uint64_t k = 0; k < n; ++k) matched += masks.dayMatches(from + static_cast<std::int64_t>(k)) ? 1 : 0;
      return matched;
    };
    constexpr auto kCycle = static_cast<std::uint64_t>(kDaysPerEra);
    if (days < kCycle) return countFrom(first, days);
    return days / kCycle * countFrom(first, kCycle) + countFrom(first, days % kCycle);
  }
};

// The open work of each routine revision and of each workflow definition
// and attachment revision it may start, as far as the pass needs them:
// gathered once per pass, and only when some routine is due, so that a
// routine left due every tick until its open firing or a workflow run it
// waits for ends costs a look-up, not a catch-up refused after scans of
// every list.
class OpenWork {
 public:
  struct Summary {
    std::uint32_t open = 0;  // admitted or started
    std::optional<std::int64_t> latestScheduledAtMs;
  };

  explicit OpenWork(const StateSections& state) {
    for (const RoutineFiring& f : state.routineFirings) {
      Summary& s = byRoutine_[keyOf(f.routineAttachmentId, f.routineAttachmentRevision)];
      if (f.state == RoutineFiringState::Admitted || f.state == RoutineFiringState::Started) ++s.open;
      if (f.scheduledAtMs && (!s.latestScheduledAtMs || *f.scheduledAtMs > *s.latestScheduledAtMs)) {
        s.latestScheduledAtMs = f.scheduledAtMs;
      }
    }
    Counts activeOfDefinition;
    Counts activeOfAttachment;
    for (const WorkflowRun& w : state.workflowRuns) {
      if (isTerminalWorkflowRunState(w.state)) continue;
      ++activeOfDefinition[keyOf(w.definitionId, w.definitionRevision)];
      if (w.attachmentId && w.attachmentRevision) ++activeOfAttachment[keyOf(*w.attachmentId, *w.attachmentRevision)];
    }
    std::unordered_map<std::string, std::uint32_t> definitionLimits;
    for (const WorkflowDefinition& d : state.workflowDefinitions) {
      definitionLimits.emplace(keyOf(d.id, d.revision), d.maximumConcurrentRuns);
    }
    // An attachment that routines may start through, with no room left in
    // it or in its definition.
    for (const WorkflowAttachment& a : state.workflowAttachments) {
      if (!a.enabled || !offersTrigger(a, WorkflowTriggerKind::RoutineAttachment)) continue;
      const std::string key = keyOf(a.id, a.revision);
      const std::string definitionKey = keyOf(a.workflowDefinitionId, a.workflowDefinitionRevision);
      const auto limit = definitionLimits.find(definitionKey);
      if (countOf(activeOfAttachment, key) >= a.maximumConcurrentInvocations ||
          (limit != definitionLimits.end() && countOf(activeOfDefinition, definitionKey) >= limit->second)) {
        fullTargets_.insert(key);
      }
    }
  }

  // As the pass began: the firings a catch-up of this pass adds belong to a
  // routine the pass does not visit again.
  Summary of(const RoutineAttachment& routine) const {
    const auto it = byRoutine_.find(keyOf(routine.id, routine.revision));
    return it == byRoutine_.end() ? Summary{} : it->second;
  }

  // Whether the workflow definition or attachment revision that `routine`
  // starts runs has no room for another, as the pass began. The runs that
  // a catch-up of this pass starts are not counted, so this may find room
  // where there is none (the catch-up then refuses), never the reverse.
  // False when the routine may not start its workflow at all: the catch-up
  // says why.
  bool targetFull(const RoutineAttachment& routine) const {
    return fullTargets_.contains(keyOf(routine.workflowAttachmentId, routine.workflowAttachmentRevision));
  }

 private:
  using Counts = std::unordered_map<std::string, std::uint32_t>;

  static std::string keyOf(std::string_view id, std::uint64_t revision) {
    return std::string(id) + "/" + std::to_string(revision);
  }
  static std::uint32_t countOf(const Counts& counts, const std::string& key) {
    const auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
  }

  std::unordered_map<std::string, Summary> byRoutine_;
  std::unordered_set<std::string> fullTargets_;  // attachment keys
};

// The limit of the routine's catch-up policy, before any clamp.
std::uint64_t policyLimit(const RoutineAttachment& routine) {
  switch (routine.catchUpPolicy) {
    case CatchUpPolicy::Skip: return 0;
    case CatchUpPolicy::RunOnce: return 1;
    case CatchUpPolicy::Bounded: return routine.maximumCatchUpFirings;
  }
  return 0;
}

// The parsed schedule of a routine the daemon can evaluate.
Result<ScheduleFields> evaluableSchedule(const RoutineSchedule& schedule) {
  if (schedule.timeZoneIdentifier != kRoutineScheduleTimeZone ||
      schedule.deterministicJitterSeconds >= kRoutineJitterLimitSeconds) {
    return fail(Error::InvalidRoutineSchedule);
  }
  std::optional<ScheduleFields> fields = parseScheduleExpression(schedule.expression);
  if (!fields) return fail(Error::InvalidRoutineSchedule);
  return *fields;
}

std::int64_t jitterMsOf(const RoutineAttachment& routine) {
  return std::int64_t{routineScheduleJitter(*routine.schedule, routine.id)} * kMsPerSecond;
}

// Whether `atMs` is a jittered matching minute of the routine's schedule.
bool onSchedule(const RoutineAttachment& routine, const ScheduleFields& fields, std::int64_t atMs) {
  const std::int64_t start = atMs - jitterMsOf(routine);
  return start % kMsPerMinute == 0 && scheduleMatchesMinute(fields, start);
}

void writeKeyStart(json::Writer& w, std::string_view kind, const RoutineCatchUpParams& params) {
  w.beginObject();
  w.key("kind");
  w.text(kind);
  w.key("routine_attachment_id");
  w.text(params.routineAttachmentId);
  w.key("routine_attachment_revision");
  w.uinteger(params.routineAttachmentRevision);
}

void writeKeyEnd(json::Writer& w, const RoutineCatchUpParams& params) {
  w.key("latest_scheduled_at_ms");
  w.integer(params.latestScheduledAtMs);
  w.key("next_due_at_ms");
  w.integer(params.nextDueAtMs);
  w.endObject();
}

// Stores `dueAtMs` as the routine's deadline, announced with `summary`.
Result<void> storeDeadline(DurableState& state, std::size_t stateAt, std::int64_t dueAtMs, std::int64_t nowMs,
                           std::string_view summary) {
  return changeState(state, [&](StateChange& change) -> Result<void> {
    RoutineState next = state.routineStates[stateAt];
    if (next.generation == std::numeric_limits<std::uint64_t>::max()) return fail(Error::CorruptStore);
    next.nextDueAtMs = dueAtMs;
    next.generation += 1;
    next.updatedAtMs = nowMs;
    EventInput& input = change.event(EventKind::RoutineStateChanged, summary, nowMs);
    input.correlationId = next.routineAttachmentId;
    change.put(state.routineStates, stateAt, std::move(next));
    return change.install();
  });
}

// The catch-up of a due routine whose deadline is `dueAtMs`.
Result<RoutineCatchUpParams> catchUpOf(const RoutineAttachment& routine, std::int64_t dueAtMs, std::int64_t nowMs) {
  const std::uint64_t limit = policyLimit(routine);
  if (limit > kMaxCatchUpOccurrences) return fail(Error::InvalidRoutineSchedule);
  auto missed = missedScheduleOccurrences(routine, dueAtMs, nowMs, std::max<std::size_t>(limit, 1));
  if (!missed) return fail(missed.error());
  RoutineCatchUpParams params;
  params.protocolMajor = 1;
  params.protocolMinor = 1;
  params.routineAttachmentId = routine.id;
  params.routineAttachmentRevision = routine.revision;
  params.missedCount = missed->count;
  const std::size_t firing = std::min<std::uint64_t>(limit, missed->count);
  for (std::size_t k = firing; k-- > 0;) {
    const std::int64_t t = missed->newest[k];
    params.occurrences.push_back(CatchUpOccurrence{formatScheduleSourceKey(t), t});
  }
  params.latestScheduledAtMs = missed->newest.front();
  params.latestSourceKey = formatScheduleSourceKey(params.latestScheduledAtMs);
  params.nextDueAtMs = missed->nextDueAtMs;
  params.idempotencyKey = scheduleCatchUpKey(params);
  return params;
}

// One schedule routine's turn in the pass; `openWork` gives the open work
// as the pass began.
Result<void> passRoutine(DurableState& state, const RoutineAttachment& routine, std::size_t stateAt,
                         std::int64_t nowMs, const std::function<const OpenWork&()>& openWork,
                         RoutineSchedulePassCounts& counts) {
  const RoutineState& current = state.routineStates[stateAt];
  if (!current.enabled) return {};
  if (!routine.schedule) return fail(Error::CorruptStore);
  if (!current.nextDueAtMs) {
    auto next = nextRoutineDueAt(*routine.schedule, routine.id, nowMs);
    if (!next) return fail(next.error());
    if (*next <= nowMs) return fail(Error::CorruptStore);
    if (auto r = storeDeadline(state, stateAt, *next, nowMs, kRoutineDeadlineInitializedSummary); !r) return r;
    ++counts.changes;
    return {};
  }
  std::int64_t dueAtMs = *current.nextDueAtMs;
  if (dueAtMs > nowMs) return {};

  auto fields = evaluableSchedule(*routine.schedule);
  if (!fields) return fail(fields.error());
  if (!onSchedule(routine, *fields, dueAtMs)) {
    // A deadline the schedule cannot give (written by an older daemon, or
    // by hand) moves to the first instant of the schedule at or after it.
    auto moved = nextRoutineDueAt(*routine.schedule, routine.id, std::max<std::int64_t>(dueAtMs - 1, 0));
    if (!moved) return fail(moved.error());
    if (*moved > nowMs) {
      if (auto r = storeDeadline(state, stateAt, *moved, nowMs, kRoutineDeadlineMovedSummary); !r) return r;
      ++counts.changes;
      return {};
    }
    dueAtMs = *moved;
  }

  // At its own limit of open firings, or with its workflow definition or
  // attachment at its limit of runs, and with nothing fired since the
  // deadline that a catch-up could answer again, the routine's catch-up
  // could fire nothing: it waits, without its occurrences worked out again
  // or a catch-up refused after it has looked through the lists.
  const OpenWork::Summary own = openWork().of(routine);
  if (policyLimit(routine) > 0 && !(own.latestScheduledAtMs && *own.latestScheduledAtMs >= dueAtMs)) {
    if (own.open >= routine.maximumConcurrentFirings) return fail(Error::RoutineOverlap);
    if (openWork().targetFull(routine)) return fail(Error::WorkflowConcurrencyLimit);
  }

  auto params = catchUpOf(routine, dueAtMs, nowMs);
  if (!params) return fail(params.error());
  auto caughtUp = catchUpRoutineSchedule(state, *params, nowMs);
  if (!caughtUp && caughtUp.error() == Error::IdempotencyConflict) {
    // An earlier catch-up of this window stopped short and holds its key.
    params->idempotencyKey = continuedScheduleCatchUpKey(*params, dueAtMs);
    caughtUp = catchUpRoutineSchedule(state, *params, nowMs);
  }
  if (!caughtUp) return fail(caughtUp.error());
  if (!caughtUp->replayed) counts.changes += std::uint64_t{caughtUp->admittedCount} + 1;
  return {};
}

}  // namespace

Result<MissedOccurrences> missedScheduleOccurrences(const RoutineAttachment& routine, std::int64_t dueAtMs,
                                                    std::int64_t nowMs, std::size_t keep) {
  if (!routine.schedule || dueAtMs < 0 || dueAtMs > nowMs) return fail(Error::InvalidRoutineSchedule);
  auto fields = evaluableSchedule(*routine.schedule);
  if (!fields) return fail(fields.error());
  if (!onSchedule(routine, *fields, dueAtMs)) return fail(Error::InvalidRoutineSchedule);
  const DaySchedule schedule(*fields, jitterMsOf(routine));
  const std::int64_t dayB = floorDiv(dueAtMs - schedule.jitterMs, kMsPerDay);
  const std::int64_t dayN = floorDiv(nowMs - schedule.jitterMs, kMsPerDay);

  MissedOccurrences missed;
  if (dayN == dayB) {
    auto n = schedule.countOn(dayB, dueAtMs, nowMs);
    if (!n) return fail(n.error());
    missed.count = *n;
  } else {
    std::uint64_t total = 0;
    for (const std::int64_t day : {dayB, dayN}) {
      if (!schedule.masks.dayMatches(day)) continue;
      auto n = schedule.countOn(day, dueAtMs, nowMs);
      if (!n) return fail(n.error());
      total += *n;
    }
    const auto middle = static_cast<std::uint64_t>(dayN - dayB - 1);
    std::uint64_t occurrences = 0;
    if (__builtin_mul_overflow(schedule.matchingDays(dayB + 1, middle), schedule.minutesOfDay.size(), &occurrences) ||
        __builtin_add_overflow(total, occurrences, &total)) {
      return fail(Error::RoutineScheduleOverflow);
    }
    missed.count = total;
  }
  // The deadline itself is an occurrence.
  if (missed.count == 0) return fail(Error::InvalidRoutineSchedule);

  // The newest, walking back from today's last minute; the walk never goes
  // further than a cycle, in which every schedule that matches at all has
  // many matching days.
  const std::size_t wanted = std::min<std::uint64_t>(missed.count, keep);
  std::int64_t walked = 0;
  for (std::int64_t day = dayN; missed.newest.size() < wanted; --day, ++walked) {
    if (day < dayB || walked > kDaysPerEra) return fail(Error::RoutineScheduleHorizonExceeded);
    if (!schedule.masks.dayMatches(day)) continue;
    for (auto minute = schedule.minutesOfDay.rbegin();
         minute != schedule.minutesOfDay.rend() && missed.newest.size() < wanted; ++minute) {
      auto t = schedule.at(day, *minute);
      if (!t) return fail(t.error());
      if (*t >= dueAtMs && *t <= nowMs) missed.newest.push_back(*t);
    }
  }
  auto next = nextRoutineDueAt(*routine.schedule, routine.id, nowMs);
  if (!next) return fail(next.error());
  missed.nextDueAtMs = *next;
  return missed;
}

std::string scheduleCatchUpKey(const RoutineCatchUpParams& params) {
  std::string text;
  json::Writer w(text);
  writeKeyStart(w, kScheduleCatchUpKeyKind, params);
  writeKeyEnd(w, params);
  return sha256Hex(text);
}

std::string continuedScheduleCatchUpKey(const RoutineCatchUpParams& params, std::int64_t dueAtMs) {
  std::string text;
  json::Writer w(text);
  writeKeyStart(w, kScheduleContinuedCatchUpKeyKind, params);
  w.key("due_at_ms");
  w.integer(dueAtMs);
  writeKeyEnd(w, params);
  return sha256Hex(text);
}

Result<RoutineSchedulePassCounts> routineSchedulePass(DurableState& state, std::int64_t nowMs) {
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  if (nowMs < 0) return fail(Error::InvalidRoutineObservation);
  RoutineSchedulePassCounts counts;
  std::optional<OpenWork> openWork;
  const std::function<const OpenWork&()> openWorkNow = [&]() -> const OpenWork& {
    if (!openWork) openWork.emplace(state);
    return *openWork;
  };
  // A new revision and its state are stored together, so the state of the
  // i-th attachment is almost always the i-th state; a scan finds it
  // otherwise. Neither list changes length during the pass.
  for (std::size_t i = 0; i < state.routineAttachments.size(); ++i) {
    const RoutineAttachment& routine = state.routineAttachments[i];
    if (routine.triggerKind != RoutineTriggerKind::Schedule) continue;
    std::optional<std::size_t> stateAt;
    if (i < state.routineStates.size() && state.routineStates[i].routineAttachmentRevision == routine.revision &&
        state.routineStates[i].routineAttachmentId == routine.id) {
      stateAt = i;
    } else {
      stateAt = findIndex<RoutineState>(state, routine.id, routine.revision);
    }
    Result<void> outcome = stateAt ? passRoutine(state, routine, *stateAt, nowMs, openWorkNow, counts) : fail(Error::CorruptStore);
    if (outcome) continue;
    if (endsPass(outcome.error())) return fail(outcome.error());
    ++(waitsForRoom(outcome.error()) ? counts.waiting : counts.skipped);
  }
  return counts;
}

}  // namespace orvex::divida
