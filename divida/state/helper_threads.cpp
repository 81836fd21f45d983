/*
 * Keeps a few threads asleep on one condition variable until the owner lends a job; each helper
 * then calls help() once for that lend. Reclaim clears the job and waits on a second condition
 * variable until no helper is busy. Threads start on the first lend, and the destructor stops and
 * joins them.
 */
#include "divida/state/helper_threads.h"

#include <algorithm>
#include <system_error>

namespace orvex::divida {

std::size_t HelperThreads::defaultCount() {
  // hardware_concurrency may report 0. Clamping to 1..4 and subtracting one gives 0 to 3 helpers,
  // so 8 cores give 3 and 0 gives none.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4) - 1;
}

HelperThreads::~HelperThreads() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool HelperThreads::lend(Job& job) {
  if (threads_.empty() && count_ > 0) {
    threads_.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    count_ = threads_.size();  // what the system did not give is not asked again
  }
  if (threads_.empty()) return false;
  {
    const std::lock_guard lock(mutex_);
    job_ = &job;
    ++lent_;
  }
  wake_.notify_all();
  return true;
}

void HelperThreads::reclaim() {
  std::unique_lock lock(mutex_);
  job_ = nullptr;
  idle_.wait(lock, [&] { return busy_ == 0; });
}

void HelperThreads::run() {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // A helper wakes on a change in lent_, not on job_, so each lend is taken at most once even if
    // reclaim has already cleared job_.
    wake_.wait(lock, [&] { return stopping_ || lent_ != seen; });
    if (stopping_) return;
    seen = lent_;
    Job* job = job_;
    if (job == nullptr) continue;  // reclaimed before this helper woke
    ++busy_;
    lock.unlock();
    job->help();
    lock.lock();
    if (--busy_ == 0) idle_.notify_all();
  }
}

}  // namespace orvex::divida
