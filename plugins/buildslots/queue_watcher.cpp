/*
 * Runs a background thread that watches the queue directory and its generation file with inotify
 * and calls `onChange` when the file is modified, replaced or reappears, or when events were lost.
 * An eventfd lets the destructor wake the thread's poll and join it. Watches that could not be
 * added are retried on a `kRearmIntervalMs` poll timeout, and otherwise the poll waits without
 * limit. `start` must succeed before any event is seen. After `start`, the watch descriptors and
 * the missing flag are touched only by the worker thread.
 */
#include "plugins/buildslots/queue_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/posix/retrying_calls.h"

namespace orvex::slotkeeper {

namespace {

constexpr std::string_view kGenerationName = "generation";
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t kDirectoryEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Room for many events per read; inotify never splits one event.
constexpr std::size_t kEventBufferBytes = 64 * 1024;

}  // namespace

QueueWatcher::QueueWatcher(std::string queueDirectory, std::function<void()> onChange)
    : directory_(std::move(queueDirectory)),
      file_(directory_ + "/" + std::string(kGenerationName)),
      onChange_(std::move(onChange)) {}

// Signals the eventfd so the worker's poll returns and `run` exits before the join. Without the
// signal, the join would block while the poll waits forever.
QueueWatcher::~QueueWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)writeRetry(stop_.get(), &one, sizeof one);
    thread_.join();
  }
}

// If either descriptor cannot be created, no thread starts and false is returned. The initial arm
// only records whether the file is missing, so its change flag is discarded.
bool QueueWatcher::start() {
  inotify_ = UniqueFd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  stop_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inotify_.valid() || !stop_.valid()) return false;
  bool ignored = false;
  arm(ignored);
  thread_ = std::thread([this] { run(); });
  return true;
}

void QueueWatcher::dropFileWatch() {
  if (fileWatch_ >= 0) inotify_rm_watch(inotify_.get(), fileWatch_);
  fileWatch_ = -1;
}

// Adds the watches that are missing. A generation file that comes back
// after it was missing is a change of the queue.
void QueueWatcher::arm(bool& changed) {
  // A failed add leaves the descriptor negative, and `run` retries it on the next timeout.
  if (directoryWatch_ < 0) {
    directoryWatch_ = inotify_add_watch(inotify_.get(), directory_.c_str(), kDirectoryEvents);
  }
  if (fileWatch_ < 0) {
    fileWatch_ = inotify_add_watch(inotify_.get(), file_.c_str(), kFileEvents);
    // For example, if the file is absent at start, `fileWasMissing_` is true. When a later retry
    // succeeds, the queue counts as changed.
    if (fileWatch_ >= 0 && fileWasMissing_) changed = true;
    fileWasMissing_ = fileWatch_ < 0;
  }
}

void QueueWatcher::handleEvents(bool& changed) {
  alignas(inotify_event) char buffer[kEventBufferBytes];
  for (;;) {
    const ssize_t got = read(inotify_.get(), buffer, sizeof buffer);
    // The descriptor is non-blocking, so once the queue is empty, read fails with EAGAIN and this
    // returns.
    if (got <= 0) return;  // EAGAIN: drained
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Each event's header is followed by its `len`-byte name, so the offset advances past both.
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        changed = true;  // events were lost; something changed
        continue;
      }
      if (event->wd == fileWatch_) {
        if (event->mask & (IN_MODIFY | IN_ATTRIB)) changed = true;
        // IN_IGNORED comes when the kernel drops the watch itself. The descriptor is then
        // forgotten, and the file is re-armed later.
        if (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) {
          dropFileWatch();
          fileWasMissing_ = true;
        }
      } else if (event->wd == directoryWatch_) {
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          // After IN_IGNORED the kernel has already removed the watch, so only the self-delete and
          // self-move events remove it here. Losing the directory also drops the file watch, so
          // both are re-armed together.
          if (!(event->mask & IN_IGNORED)) inotify_rm_watch(inotify_.get(), directoryWatch_);
          directoryWatch_ = -1;
          dropFileWatch();
          fileWasMissing_ = true;
          continue;
        }
        // Other entries appearing in the directory are ignored; only the generation name matters.
        if (event->len == 0 || std::string_view(event->name) != kGenerationName) continue;
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          // A new file under the name (often a rename over the old one):
          // follow the new one.
          dropFileWatch();
          // The watch is re-added at once so that it follows the new file rather than the replaced
          // one.
          fileWatch_ = inotify_add_watch(inotify_.get(), file_.c_str(), kFileEvents);
          fileWasMissing_ = fileWatch_ < 0;
          changed = true;
        } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
          dropFileWatch();
          fileWasMissing_ = true;
        }
      }
    }
  }
}

void QueueWatcher::run() {
  for (;;) {
    // The timeout is used only while a watch is missing. With both in place the poll blocks until
    // an event or a stop arrives.
    const bool missing = directoryWatch_ < 0 || fileWatch_ < 0;
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (pollRetry(fds, 2, missing ? kRearmIntervalMs : -1) < 0) return;
    // A stop request wins even when inotify events are pending.
    if (fds[1].revents != 0) return;
    bool changed = false;
    if (fds[0].revents & POLLIN) handleEvents(changed);
    if (directoryWatch_ < 0 || fileWatch_ < 0) arm(changed);
    // The callback runs on the watcher thread, at most once per wake, however many events arrived.
    if (changed) onChange_();
  }
}

}  // namespace orvex::slotkeeper
