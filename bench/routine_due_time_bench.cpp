// Routine due time benchmark: nextRoutineDueAt in its worst cases beside
// common schedules, in one run, and the minute-by-minute scan that defines
// the answer as the floor the search must stay far below.
//
// Cases (all from 2025-01-01 00:07 UTC unless named, jitter maximum 59):
//
//   quarter hour        "*/15 * * * *": due within minutes
//   weekdays 09:00      "0 9 * * 1-5"
//   Feb 29 or Monday    "0 0 29 2 1": any Monday of February, or a leap day
//   never (Feb 30)      "0 0 30 2 *": never matches; the whole horizon of
//                       2,635,200 minutes (1,830 days) is searched before
//                       RoutineScheduleHorizonExceeded
//   never, every month  "0 0 31 2,4,6,9,11 *": never matches either, but
//                       every month of the horizon matches, so the search
//                       visits every one of its 1,830 days
//   leap day from 2096  "0 0 29 2 *" from 2096-03-01: the next leap day is
//                       in 2104, past the horizon
//   minute scan         "0 0 30 2 *" by testing each of the 2,635,200
//                       minutes with scheduleMatchesMinute, as the answer is
//                       defined
//
// Prints, per case, the answer and the time of one call (best and median
// of the repetitions, default 9), and the ratio of the scan to the worst
// search. Single-threaded, as the serve loop is.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "divida/records/orchestration/routine_due_time.h"
#include "divida/records/orchestration/testing/minute_scan.h"

namespace orvex::divida {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kKey = "11111111-2222-4333-8444-555555555555";
constexpr std::int64_t kFrom2025 = 1735690020000;   // 2025-01-01 00:07 UTC
constexpr std::int64_t kFrom2096 = 3981398400000;   // 2096-03-01 00:00 UTC
// Calls per timed sample: enough that one sample of the cheapest case is
// well above the clock's resolution.
constexpr int kCallsPerSample = 2000;

struct Case {
  const char* name;
  std::string expression;
  std::int64_t after;
  bool scan = false;
};

struct Timing {
  std::vector<double> ns;
  double best() const { return *std::min_element(ns.begin(), ns.end()); }
  double median() const {
    std::vector<double> sorted = ns;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

std::string answerText(const Result<std::int64_t>& r) {
  return r ? std::to_string(*r) : std::string(errorName(r.error()));
}

int run(int repetitions) {
  const std::vector<Case> cases = {
      {"quarter hour", "*/15 * * * *", kFrom2025},
      {"weekdays 09:00", "0 9 * * 1-5", kFrom2025},
      {"Feb 29 or Monday", "0 0 29 2 1", kFrom2025},
      {"never (Feb 30)", "0 0 30 2 *", kFrom2025},
      {"never, every month", "0 0 31 2,4,6,9,11 *", kFrom2025},
      {"leap day from 2096", "0 0 29 2 *", kFrom2096},
      {"minute scan", "0 0 30 2 *", kFrom2025, true},
  };
  std::printf("%-22s %-34s %14s %14s\n", "case", "answer", "best ns", "median ns");
  double worstSearch = 0;
  double scanBest = 0;
  for (const Case& c : cases) {
    const RoutineSchedule schedule{c.expression, "UTC", 59};
    // The scan takes long enough that one call is a sample.
    const int calls = c.scan ? 1 : kCallsPerSample;
    Result<std::int64_t> answer = fail(Error::InvalidRoutineSchedule);
    Timing t;
    for (int i = 0; i < repetitions; ++i) {
      const auto start = Clock::now();
      for (int k = 0; k < calls; ++k) {
        answer = c.scan ? testing::scanMinutes(schedule, kKey, c.after)
                        : nextRoutineDueAt(schedule, kKey, c.after);
      }
      t.ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls);
    }
    if (!c.scan &&
        nextRoutineDueAt(schedule, kKey, c.after) != testing::scanMinutes(schedule, kKey, c.after)) {
      std::fprintf(stderr, "routine_due_time_bench: %s: the search and the scan disagree\n", c.name);
      return 1;
    }
    std::printf("%-22s %-34s %14.0f %14.0f\n", c.name, answerText(answer).c_str(), t.best(), t.median());
    if (c.scan) {
      scanBest = t.best();
    } else {
      worstSearch = std::max(worstSearch, t.best());
    }
  }
  std::printf("minute scan / slowest search (best): %.0f\n", scanBest / worstSearch);
  return 0;
}

}  // namespace
}  // namespace orvex::divida

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 9;
  if (repetitions < 1) {
    std::fprintf(stderr, "usage: routine_due_time_bench [repetitions]\n");
    return 2;
  }
  return orvex::divida::run(repetitions);
}
