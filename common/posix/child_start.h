// Starting a child process that outlives the call: the one place every
// program turns an argv into a running child (the run-to-its-end runner in
// child_process.h starts its children here too). The caller says exactly
// what the child gets, and everything it does not name keeps the POSIX
// defaults of a spawn:
//
//  - its standard streams: each inherited, the null device, or a descriptor
//    of the caller (any number; ones at or below 2 are moved out of the way
//    first, so one stream's source is never overwritten by another's);
//  - other descriptors: those without close-on-exec are inherited unless
//    closeOtherDescriptors closes everything above 2;
//  - its process group: the caller's, a group of its own it leads, or a new
//    session it leads;
//  - signals: the caller's dispositions and mask (handlers become defaults
//    at exec as always) with the listed signals at their defaults, or every
//    signal at its default and an empty mask.
//
// The call returns once the child runs the program, so a failure to change
// directory or to execute is an error of the call and leaves no child
// behind. The child is not watched or reaped here: that is the caller's.
//
// Thread-safety: may be called from several threads at once; it uses
// posix_spawn, which neither copies the caller's memory nor runs anything
// of the caller's in the child, so it is safe in a threaded process.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace orvex {

struct ChildStream {
  enum class Source : std::uint8_t { Inherited, NullDevice, Descriptor };
  Source source = Source::Inherited;
  int fd = -1;  // with Descriptor

  static ChildStream inherited() { return {}; }
  static ChildStream nullDevice() { return {Source::NullDevice, -1}; }
  static ChildStream descriptor(int fd) { return {Source::Descriptor, fd}; }
};

enum class ChildGroup : std::uint8_t {
  Caller,      // stays in the caller's process group
  Own,         // leads a process group of its own
  NewSession,  // leads a new session (and its group), without a terminal
};

struct ChildLaunch {
  std::string program;            // the path executed, never searched for
  std::vector<std::string> argv;  // what the program sees, argv[0] included
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; absent: the caller's
  std::optional<std::string> workingDirectory;          // absent: the caller's
  std::array<ChildStream, 3> streams{};                 // standard input, output, error
  ChildGroup group = ChildGroup::Caller;
  bool closeOtherDescriptors = false;
  bool allSignalsDefault = false;   // every disposition default, the mask empty
  std::vector<int> defaultSignals;  // otherwise: only these reset to default
};

// The child's pid, or the errno of what failed: setting the spawn up,
// creating the process, changing directory or executing the program.
std::expected<pid_t, int> startChild(const ChildLaunch& launch);

}  // namespace orvex
