// Which tests exercise more than one thread, for scripts/check-thread-labels:
// the ThreadSanitizer stage runs only the tests labelled "threads" (a test
// whose process never starts a second thread gives it nothing to find), and
// this watch is what keeps that label honest.
//
// Linked into every test binary. When ORVEX_THREAD_REPORT names a folder,
// each test appends one line to a file of its own process there:
//   <test binary> <test name> <1 if this process started a thread during it,
//   else 0> <built programs it named...>
// The built programs are those asked of builtPath() during the test, or
// before the first test (then every test of the binary names them); the
// check decides from each program's own imports whether it starts threads.
//
// Threads are seen by defining pthread_create here: the binary's definition
// comes first for every caller in the process, std::thread's included, and
// passes the call on to the next definition: the C library's, or under
// AddressSanitizer its interceptor, which then calls the C library's.
// ThreadSanitizer's runtime must see every thread start as its own, so
// there the watch reports nothing.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/build_paths.h"

#if !defined(__SANITIZE_THREAD__)
namespace {
std::atomic<bool> gStartedThread{false};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  gStartedThread.store(true);
  return next(thread, attributes, start, argument);
}

namespace {

class ThreadWatch : public ::testing::EmptyTestEventListener {
 public:
  explicit ThreadWatch(std::string path) : path_(std::move(path)) {}

  void OnTestProgramStart(const ::testing::UnitTest&) override {
    char exe[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string path(exe, length > 0 ? static_cast<std::size_t>(length) : 0);
    binary_ = path.substr(path.rfind('/') + 1);
    everyTest_ = orvex::e2e::takeBuiltPathsAsked();
    gStartedThread.store(false);
  }

  void OnTestEnd(const ::testing::TestInfo& test) override {
    std::set<std::string> programs = orvex::e2e::takeBuiltPathsAsked();
    programs.insert(everyTest_.begin(), everyTest_.end());
    std::ofstream out(path_, std::ios::app);
    out << binary_ << ' ' << test.test_suite_name() << '.' << test.name() << ' '
        << (gStartedThread.exchange(false) ? 1 : 0);
    for (const std::string& program : programs) out << ' ' << program;
    out << '\n';
  }

 private:
  std::string path_;
  std::string binary_;
  std::set<std::string> everyTest_;
};

// Installed before main runs the tests (gtest_main only initialises and runs).
[[maybe_unused]] const bool gInstalled = [] {
  const char* dir = std::getenv("ORVEX_THREAD_REPORT");
  if (dir == nullptr || *dir == '\0') return false;
  const std::string path = std::string(dir) + "/" + std::to_string(::getpid()) + ".txt";
  ::testing::UnitTest::GetInstance()->listeners().Append(new ThreadWatch(path));
  return true;
}();

}  // namespace
#endif
