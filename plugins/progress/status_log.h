// A scope's status.log, which outside tools append to as a pipeline runs,
// one event per line starting with its RFC 3339 timestamp. Only when recent
// events happened matters: the last lines give event dates, older lines are
// only counted, and a recent line without a readable time is named.
// Stateless; never fails, only reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/progress/values.h"

namespace orvex::progress {

// The recent window: lines read for their dates, the newest last.
inline constexpr std::size_t kStatusLogWindow = 384;

struct StatusLogEvents {
  std::vector<Date> dates;  // ascending
  std::int64_t omittedLines = 0;
  std::vector<std::string> diagnostics;
  bool operator==(const StatusLogEvents&) const = default;
};

StatusLogEvents parseStatusLogText(std::string_view text);

// Nothing at all when the file is missing.
StatusLogEvents readStatusLog(const std::filesystem::path& logFile);

}  // namespace orvex::progress
