// A console reporter that also keeps each benchmark's time per iteration
// (in the unit it was registered with) under the name it was registered
// by, so a bench can print ratios of its own figures after the table.
//
// One thread, as Google Benchmark reports.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvex::bench {

class RunTimesReporter : public benchmark::ConsoleReporter {
 public:
  explicit RunTimesReporter(std::map<std::string, double>& times) : times_(times) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      // A fixed iteration count shows in the name; keep the name as
      // registered.
      std::string name = run.benchmark_name();
      if (const auto fixed = name.find("/iterations:"); fixed != std::string::npos) name.resize(fixed);
      times_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::map<std::string, double>& times_;
};

// Runs the registered benchmarks with that reporter, then `summary`; the
// exit status of main.
inline int runBenchmarksThenSummary(int argc, char** argv, std::map<std::string, double>& times,
                                    const std::function<void()>& summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RunTimesReporter reporter(times);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  summary();
  return 0;
}

}  // namespace orvex::bench
