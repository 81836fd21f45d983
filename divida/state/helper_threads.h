// HelperThreads: a few threads kept asleep between the jobs they help with,
// so that a job does not pay for starting them (on a virtual machine a
// thread costs about 100 microseconds to start, as much as the work of a
// small job).
//
// lend(job) wakes every helper, and each calls job.help() once; help()
// returns when the job has nothing left for it. reclaim() waits until
// every helper that took the job has returned from it; a helper that wakes
// after the reclaim finds no job. The threads start on the first lend and
// are stopped and joined by the destructor.
//
// Thread-safety: lend and reclaim are called by one thread at a time (the
// job's owner), a lend always followed by a reclaim before the job ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::divida {

class HelperThreads {
 public:
  class Job {
   public:
    virtual void help() = 0;

   protected:
    ~Job() = default;
  };

  // By default one helper for each core beyond the first, at most three.
  explicit HelperThreads(std::size_t count = defaultCount()) : count_(count) {}
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;
  ~HelperThreads();

  // Gives `job` to the helpers (starting them, as many as the system
  // gives, the first time); false when there is none.
  bool lend(Job& job);
  // Waits until no helper is in the job lent last.
  void reclaim();

 private:
  static std::size_t defaultCount();
  void run();

  std::size_t count_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;  // helpers: a job lent, or stopping
  std::condition_variable idle_;  // the owner: the last helper left the job
  Job* job_ = nullptr;
  std::uint64_t lent_ = 0;  // jobs lent so far
  std::size_t busy_ = 0;    // helpers in the job
  bool stopping_ = false;
};

}  // namespace orvex::divida
