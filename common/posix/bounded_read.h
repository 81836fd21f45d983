// Reading a small file whole without trusting what sits at its path: the
// final component is never followed as a symbolic link, a FIFO or device
// cannot block the read, and at most the bound plus one byte is ever read,
// so a file that grows after it was looked at cannot make the read unbounded.
// Thread-safety: as the system calls it wraps.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace orvex {

// The file's bytes when it is a regular file (not reached through a final
// symbolic link) of at most `limit` bytes; nothing otherwise.
std::optional<std::string> readBoundedFile(const std::string& path, std::size_t limit);

}  // namespace orvex
