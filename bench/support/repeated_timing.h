// The timings of a bench that runs its own repetitions: each one in
// milliseconds, the best and the median, and the --repetitions=N option.
//
// Plain values; one thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvex::bench {

struct Timing {
  std::vector<double> ms;
  double best() const { return *std::min_element(ms.begin(), ms.end()); }
  double median() const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

// Times `repetitions` calls of `f`, each on its own.
template <typename F>
Timing timeEach(int repetitions, F f) {
  Timing t;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    t.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return t;
}

// The N of the last --repetitions=N argument (at least 1), or `otherwise`.
inline int repetitionsOption(int argc, char** argv, int otherwise) {
  int repetitions = otherwise;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--repetitions=", 14) == 0) repetitions = std::max(1, std::atoi(argv[i] + 14));
  }
  return repetitions;
}

}  // namespace orvex::bench
