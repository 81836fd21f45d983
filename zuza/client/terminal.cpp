/*
 * Reads the terminal window size and switches a terminal into raw mode and back. RawMode::enter
 * saves the cooked attributes and applies rawAttributes with a flush. The saved copy is written
 * back once by restore, which the destructor and move assignment also call. Moves hand the
 * descriptor over and leave the source inactive.
 */
#include "zuza/client/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/posix/retrying_calls.h"

namespace orvex::zuza {

std::optional<WindowSize> queryWindowSize(int fd) {
  winsize ws{};
  const int r = retryInterrupted([&] { return ::ioctl(fd, TIOCGWINSZ, &ws); });
  if (r != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return WindowSize{ws.ws_col, ws.ws_row};
}

WindowSize currentWindowSize(int inFd, int outFd) {
  if (auto s = queryWindowSize(inFd)) return *s;
  if (auto s = queryWindowSize(outFd)) return *s;
  return kDefaultWindowSize;
}

termios rawAttributes(const termios& cooked) {
  termios t = cooked;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  // VMIN 1 with VTIME 0 makes each read block until at least one byte arrives, with no timer. With
  // ISIG and ICANON cleared, keys such as Ctrl-C reach the reader as bytes instead of raising
  // signals.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

// The source's descriptor becomes -1, so its destructor restores nothing.
RawMode::RawMode(RawMode&& other) noexcept : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    // Puts this object's own terminal back first, so overwriting an active mode does not leave
    // that terminal raw.
    restore();
    fd_ = std::exchange(other.fd_, -1);
    saved_ = other.saved_;
  }
  return *this;
}

Result<RawMode> RawMode::enter(int fd) {
  RawMode mode;
  if (::isatty(fd) != 1) return mode;
  termios cooked{};
  int r = retryInterrupted([&] { return ::tcgetattr(fd, &cooked); });
  if (r != 0) return fail(errno == ENOTTY ? Error::NotATerminal : Error::Unexpected);
  const termios raw = rawAttributes(cooked);
  r = retryInterrupted([&] { return ::tcsetattr(fd, TCSAFLUSH, &raw); });
  if (r != 0) {
    if (errno == ENOTTY) return fail(Error::NotATerminal);
    if (errno == EIO) return fail(Error::ProcessOrphaned);
    return fail(Error::Unexpected);
  }
  mode.fd_ = fd;
  mode.saved_ = cooked;
  return mode;
}

void RawMode::restore() {
  if (fd_ < 0) return;
  (void)retryInterrupted([&] { return ::tcsetattr(fd_, TCSAFLUSH, &saved_); });
  fd_ = -1;
}

}  // namespace orvex::zuza
