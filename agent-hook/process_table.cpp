#include "agent-hook/process_table.h"

#include <charconv>

#include "agent-hook/store_files.h"

namespace orvex::hook {
namespace {

// How far up the chain of parents the terminal is looked for.
constexpr int kMaxProcessesExamined = 12;
// A stat line is a few hundred bytes; this bounds a read of a /proc file.
constexpr std::size_t kStatReadLimit = 4096;
// Unix98 pseudo-terminal slaves: majors 136 to 143, 256 minors each.
constexpr unsigned kFirstPtyMajor = 136;
constexpr unsigned kLastPtyMajor = 143;
constexpr unsigned kMinorsPerMajor = 256;

std::optional<long long> field(std::string_view text, int index) {
  // `text` starts after ")"; field 3 (state) is the first.
  std::size_t pos = 0;
  for (int i = 3; i <= index; ++i) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const std::size_t end = text.find(' ', pos);
    const std::string_view word = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (i == index) {
      long long value = 0;
      const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
      if (ec != std::errc() || ptr != word.data() + word.size() || word.empty()) return std::nullopt;
      return value;
    }
    if (end == std::string_view::npos) return std::nullopt;
    pos = end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessStat> parseProcessStat(std::string_view line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(close + 1);
  const std::optional<long long> parent = field(rest, 4);
  const std::optional<long long> terminal = field(rest, 7);
  if (!parent || !terminal || *parent < 0 || *parent > INT32_MAX || *terminal < INT32_MIN || *terminal > INT32_MAX) {
    return std::nullopt;
  }
  return ProcessStat{static_cast<pid_t>(*parent), static_cast<int>(*terminal)};
}

std::optional<ProcessStat> readProcessStat(pid_t pid) {
  std::optional<std::string> line = readBoundedFile("/proc/" + std::to_string(pid) + "/stat", kStatReadLimit);
  if (!line) return std::nullopt;
  return parseProcessStat(*line);
}

std::optional<std::string> ptyDevicePath(int deviceNumber) {
  if (deviceNumber <= 0) return std::nullopt;
  const auto device = static_cast<unsigned>(deviceNumber);
  // The kernel's encoding: major in bits 8-19, minor in bits 0-7 and 20-31.
  const unsigned major = (device >> 8) & 0xFFF;
  const unsigned minor = (device & 0xFF) | ((device >> 12) & 0xFFF00);
  if (major < kFirstPtyMajor || major > kLastPtyMajor) return std::nullopt;
  return "/dev/pts/" + std::to_string((major - kFirstPtyMajor) * kMinorsPerMajor + minor);
}

std::optional<std::string> hostTerminalDevice(pid_t start) {
  pid_t pid = start;
  for (int examined = 0; examined < kMaxProcessesExamined; ++examined) {
    if (pid <= 1) return std::nullopt;
    const std::optional<ProcessStat> stat = readProcessStat(pid);
    if (!stat) return std::nullopt;
    if (std::optional<std::string> device = ptyDevicePath(stat->terminal)) return device;
    pid = stat->parent;
  }
  return std::nullopt;
}

}  // namespace orvex::hook
