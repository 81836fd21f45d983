// A scope's dispatch.json: the record outside tools keep while they hand a
// plan's leaves to workers in waves (which leaves a wave holds, when each
// worker started and returned, when the wave was sealed, completed or
// abandoned). The reader checks it against schema 1 and against the order
// the events of a wave must keep, turns every broken rule into a diagnostic,
// and derives each leaf's dispatch state (from the most recent wave with no
// diagnostic that lists it), the waves that still block, the waves validly
// abandoned, and the dates of every valid event. A wave with any fault
// never decides a leaf's state, so a damaged record cannot make work look
// further along than it is. Stateless; never fails, only reports.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "plugins/progress/values.h"

namespace orvex::progress {

// Waves examined per record, in id order; the rest are reported.
inline constexpr std::size_t kDispatchWaveLimit = 128;
inline constexpr std::size_t kDispatchIdentifierByteLimit = 64;
inline constexpr std::size_t kDispatchHandleByteLimit = 256;

// 1 to 64 UTF-8 bytes, not "." or "..", every character a letter, a number,
// ".", "_" or "-".
bool isDispatchIdentifier(std::string_view text);

// The leaf id without one leading "leaf-".
std::string_view normalizedLeafId(std::string_view leaf);

// The record's text, already read.
DispatchSnapshot parseDispatchText(std::string_view text);

// Absent (present false) when nothing exists at the path.
DispatchSnapshot parseDispatchRecord(const std::filesystem::path& recordFile);

}  // namespace orvex::progress
