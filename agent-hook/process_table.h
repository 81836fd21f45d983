// The process table as the hook needs it, read from /proc: a process's
// parent and the terminal device it is attached to. No process is started.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvex::hook {

struct ProcessStat {
  pid_t parent = 0;
  int terminal = 0;  // tty_nr: the device number of the controlling terminal, 0 when none
};

// Fields of a /proc/<pid>/stat line; the command name may hold spaces and
// parentheses, so fields are counted from its last ")".
std::optional<ProcessStat> parseProcessStat(std::string_view line);
std::optional<ProcessStat> readProcessStat(pid_t pid);

// /dev/pts/N for a pseudo-terminal device number, else nothing.
std::optional<std::string> ptyDevicePath(int deviceNumber);

// The terminal of the nearest of at most 12 processes, from `start` up
// through the parents; nothing at pid 1 or when the chain breaks.
std::optional<std::string> hostTerminalDevice(pid_t start);

}  // namespace orvex::hook
