/*
 * Finds when a process started by reading field 22 (start ticks since boot) of /proc/PID/stat and
 * the btime line of /proc/stat. Ticks become seconds through sysconf(_SC_CLK_TCK).
 * `isProcessAliveSince` accepts a process only if it exists, is not dead or a zombie, and started
 * no later than the slot acquisition time plus a one-second tolerance. This rejects a process id
 * reused after the slot was taken. Each call reads /proc afresh and keeps no state.
 */
#include "plugins/buildslots/process_liveness.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "common/posix/unique_fd.h"

namespace orvex::slotkeeper {

namespace {

// /proc/stat and /proc/PID/stat are small; these bounds hold them whole.
constexpr std::size_t kProcStatReadBytes = 64 * 1024;
constexpr std::size_t kProcessStatReadBytes = 4 * 1024;

// Reads until end of file, an error or `bound` bytes. A longer file is silently cut to `bound`
// bytes, and a read error after some data returns that partial text rather than nothing.
std::optional<std::string> readProcFile(const std::string& path, std::size_t bound) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text(bound, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = readRetry(fd.get(), text.data() + filled, text.size() - filled);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  return text;
}

std::optional<std::int64_t> bootTimeSeconds() {
  auto stat = readProcFile("/proc/stat", kProcStatReadBytes);
  if (!stat) return std::nullopt;
  // The leading newline keeps the match at the start of a line. The 7 skipped bytes are the length
  // of "\nbtime ".
  const std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::int64_t seconds = 0;
  const char* begin = stat->data() + at + 7;
  auto [end, ec] = std::from_chars(begin, stat->data() + stat->size(), seconds);
  if (ec != std::errc()) return std::nullopt;
  return seconds;
}

}  // namespace

std::optional<std::int64_t> processStartSeconds(std::int32_t processID) {
  // Ids 0 and below name no single process under /proc, so they are rejected before any read.
  if (processID < 1) return std::nullopt;
  auto stat = readProcFile("/proc/" + std::to_string(processID) + "/stat", kProcessStatReadBytes);
  if (!stat) return std::nullopt;
  // The command name may hold blanks and parentheses; fields follow the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Field 3 is the state; field 22 the start time in clock ticks since boot.
  int field = 2;
  std::string_view state;
  std::string_view startTicks;
  while (!rest.empty() && field < 22) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    ++field;
    if (field == 3) state = token;
    if (field == 22) startTicks = token;
  }
  // "Z" marks a zombie and "X"/"x" a dead process. Either counts as not alive, which the zombie
  // check in the tests relies on.
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  std::uint64_t ticks = 0;
  auto [end, ec] = std::from_chars(startTicks.data(), startTicks.data() + startTicks.size(), ticks);
  // A stat line that ends before field 22 leaves `startTicks` empty, and that case is rejected
  // here.
  if (ec != std::errc() || startTicks.empty()) return std::nullopt;
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  auto boot = bootTimeSeconds();
  if (!boot || ticksPerSecond <= 0) return std::nullopt;
  // Integer division drops fractions of a second. For example, boot 1000 with 250 ticks at 100 per
  // second gives 1002, not 1002.5.
  return *boot + static_cast<std::int64_t>(ticks / static_cast<std::uint64_t>(ticksPerSecond));
}

bool isProcessAliveSince(std::int32_t processID, double acquiredSeconds) {
  auto start = processStartSeconds(processID);
  // The process must have started no later than one second after acquisition. Acquired at 1001.2
  // with a start of 1002 passes (2002.2 ≥ 1002 is wrong; it is 1001.2 + 1 = 1002.2 ≥ 1002). A
  // start of 1003 fails, because that process began after the slot was taken.
  return start && acquiredSeconds + kProcessStartToleranceSeconds >= static_cast<double>(*start);
}

}  // namespace orvex::slotkeeper
