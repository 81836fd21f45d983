// The user's terminal as the interactive commands use it: its window size,
// and raw mode with the saved attributes put back on the way out.
//
// Plain system calls; thread-compatible (raw mode is per terminal, and only
// the attach loop's thread changes it).
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>

#include "zuza/core/error.h"

namespace orvex::zuza {

struct WindowSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const WindowSize&) const = default;
};

// Used when neither standard stream reports a usable size.
inline constexpr WindowSize kDefaultWindowSize{80, 24};

// The size of the terminal on `fd`, when the query works and reports neither
// 0 columns nor 0 rows.
std::optional<WindowSize> queryWindowSize(int fd);

// Tries `inFd`, then `outFd`, then falls back to 80 by 24.
WindowSize currentWindowSize(int inFd, int outFd);

// The attributes of a terminal put into raw mode, kept so they can be put
// back. Restoring happens once; the destructor restores if nobody did.
class RawMode {
 public:
  RawMode() = default;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  ~RawMode() { restore(); }

  // Saves the attributes of `fd` and applies raw mode with flush. When `fd`
  // is not a terminal nothing changes and the result holds nothing to
  // restore. NotATerminal, ProcessOrphaned (EIO) or Unexpected on failure.
  static Result<RawMode> enter(int fd);

  bool active() const { return fd_ >= 0; }
  void restore();

 private:
  int fd_ = -1;
  termios saved_{};
};

// The raw-mode transformation itself (pure, for tests).
termios rawAttributes(const termios& cooked);

}  // namespace orvex::zuza
