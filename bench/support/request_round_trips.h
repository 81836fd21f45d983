// Round trips of control requests to the built daemon, sent one after
// another (each answer read before the next request is written): the median
// and p90 in microseconds and the size of the last answer. A refused
// request is printed and ends the measurement (medianUs stays negative).
//
// One thread; the daemon is the caller's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/piped_child.h"
#include "tests/support/request_line.h"

namespace orvex::bench {

struct RoundTrips {
  double medianUs = -1;
  double p90Us = -1;
  std::size_t answerBytes = 0;
};

// `count` requests of `method`, the i-th with the params members paramsOf(i).
inline RoundTrips measureRoundTrips(e2e::PipedChild& daemon, std::string_view method, std::size_t count,
                                    const std::function<std::string(std::size_t)>& paramsOf) {
  using Clock = std::chrono::steady_clock;
  RoundTrips figures;
  std::vector<double> times;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string line = e2e::requestLine(i + 1, method, paramsOf(i));
    const auto start = Clock::now();
    if (!daemon.send(line) || !daemon.readLines(1)) return figures;
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (daemon.bulkText().find("\"error\"") != std::string::npos) {
      std::fprintf(stderr, "%.*s refused: %s", static_cast<int>(method.size()), method.data(),
                   daemon.bulkText().c_str());
      return figures;
    }
    figures.answerBytes = daemon.bulkText().size();
  }
  std::sort(times.begin(), times.end());
  figures.medianUs = times[times.size() / 2];
  figures.p90Us = times[times.size() * 9 / 10];
  return figures;
}

}  // namespace orvex::bench
