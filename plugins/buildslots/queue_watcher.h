// Follows the queue's generation file with inotify for as long as it runs:
// writes and attribute changes of the file, a file replaced by rename or
// deleted and made again (the directory is watched too), and the directory
// itself removed and made again (while anything is missing it looks again
// every kRearmIntervalMs). Each wake-up with a change calls `onChange` once,
// on the watcher's own thread. Start and stop from one thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "common/posix/unique_fd.h"

namespace orvex::slotkeeper {

// How often a missing generation file or queue directory is looked for
// again; well inside the one second in which a panel must pick it up.
inline constexpr int kRearmIntervalMs = 250;

class QueueWatcher {
 public:
  QueueWatcher(std::string queueDirectory, std::function<void()> onChange);
  ~QueueWatcher();  // stops and joins the thread
  QueueWatcher(const QueueWatcher&) = delete;
  QueueWatcher& operator=(const QueueWatcher&) = delete;

  // False when inotify is unavailable; the plug-in then runs without
  // notifications.
  bool start();

 private:
  void run();
  void arm(bool& changed);
  void handleEvents(bool& changed);
  void dropFileWatch();

  std::string directory_;
  std::string file_;
  std::function<void()> onChange_;
  UniqueFd inotify_;
  UniqueFd stop_;  // eventfd
  int directoryWatch_ = -1;
  int fileWatch_ = -1;
  bool fileWasMissing_ = false;
  std::thread thread_;
};

}  // namespace orvex::slotkeeper
