#include "common/posix/retrying_calls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "common/posix/clock.h"
#include "common/posix/unique_fd.h"

namespace orvex {
namespace {

// The handler of the interrupting signal tells the helper process it ran,
// through this pipe, so the helper releases the blocked call only after the
// call has been interrupted at least once.
int gAcknowledge = -1;
volatile sig_atomic_t gInterruptions = 0;

void onInterrupt(int) {
  gInterruptions = gInterruptions + 1;
  const char byte = 'i';
  [[maybe_unused]] const ssize_t n = ::write(gAcknowledge, &byte, 1);
}

// The system call `pid` is blocked in, from /proc; -1 while it runs.
long blockedIn(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[64] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;
  return std::strtol(text, nullptr, 10);
}

// Interrupts this process once with SIGUSR1 (installed without SA_RESTART)
// while it is blocked in one of `syscalls`, then runs `release` to let the
// call finish. The interrupting side is a forked helper, so the blocking
// call runs on the test's own thread; the helper's pid is returned.
class Interrupter {
 public:
  Interrupter() {
    auto ack = openPipe();
    EXPECT_TRUE(ack.has_value());
    ackRead_ = std::move(ack->read);
    ackWrite_ = std::move(ack->write);
    gAcknowledge = ackWrite_.get();
    gInterruptions = 0;
    struct sigaction action{};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~Interrupter() {
    ::sigaction(SIGUSR1, &previous_, nullptr);
    // A call that was not repeated leaves the helper waiting for it: end it.
    if (helper_ > 0) {
      ::kill(helper_, SIGKILL);
      (void)waitpidRetry(helper_, nullptr, 0);
    }
  }

  pid_t start(std::initializer_list<long> syscalls, const std::function<void()>& release) {
    const pid_t parent = ::getpid();
    helper_ = ::fork();
    if (helper_ == 0) {
      const auto waitBlocked = [&] {
        for (;;) {
          const long nr = blockedIn(parent);
          for (long s : syscalls) {
            if (nr == s) return;
          }
          ::sched_yield();
        }
      };
      waitBlocked();
      ::kill(parent, SIGUSR1);
      char byte;
      if (::read(ackRead_.get(), &byte, 1) != 1) ::_exit(2);
      // Back in the same call: it was retried, not abandoned.
      waitBlocked();
      release();
      ::_exit(0);
    }
    return helper_;
  }

  // The helper, when the test reaps it itself.
  void reaped() { helper_ = -1; }

 private:
  UniqueFd ackRead_;
  UniqueFd ackWrite_;
  struct sigaction previous_{};
  pid_t helper_ = -1;
};

TEST(RetryingCalls, ABlockingCallInterruptedByASignalIsRepeated) {
  // read and poll, each released by a byte written into the pipe.
  {
    auto p = openPipe();
    ASSERT_TRUE(p.has_value());
    Interrupter interrupter;
    interrupter.start({SYS_read}, [&] { (void)writeAllBytes(p->write.get(), "x"); });
    char byte = 0;
    EXPECT_EQ(readRetry(p->read.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(gInterruptions, 1);
  }
  // poll with no limit, and poll to a deadline far away (the interruption
  // must not end that wait early).
  const std::function<int(pollfd*)> polls[] = {
      [](pollfd* entry) { return pollRetry(entry, 1, -1); },
      [](pollfd* entry) { return pollUntil(entry, 1, monotonicMs() + 3'600'000); },
  };
  for (const auto& poll : polls) {
    auto p = openPipe();
    ASSERT_TRUE(p.has_value());
    Interrupter interrupter;
    interrupter.start({SYS_poll, SYS_ppoll}, [&] { (void)writeAllBytes(p->write.get(), "x"); });
    pollfd entry{p->read.get(), POLLIN, 0};
    EXPECT_EQ(poll(&entry), 1);
    EXPECT_EQ(gInterruptions, 1);
  }
  // waitpid, released by the helper itself exiting.
  {
    Interrupter interrupter;
    const pid_t helper = interrupter.start({SYS_wait4}, [] {});
    int status = -1;
    EXPECT_EQ(waitpidRetry(helper, &status, 0), helper);
    interrupter.reaped();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(gInterruptions, 1);
  }
}

TEST(RetryingCalls, AcceptIsRepeatedAfterASignalAndConnectReachesTheListener) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("retrying-calls-" + std::to_string(::getpid()) + ".sock"))
                               .string();
  ::unlink(path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  ASSERT_EQ(::bind(listener.get(), raw, sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  {
    Interrupter interrupter;
    interrupter.start({SYS_accept4}, [&] {
      UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (connectRetry(client.get(), raw, sizeof address) != 0) ::_exit(3);
      (void)writeAllBytes(client.get(), "hello");
    });
    UniqueFd accepted(acceptRetry(listener.get(), SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid()) << std::strerror(errno);
    EXPECT_EQ(gInterruptions, 1);
    EXPECT_EQ(::fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    char text[5];
    EXPECT_EQ(recvRetry(accepted.get(), text, sizeof text, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(text, 5), "hello");
  }
  ::unlink(path.c_str());
}

TEST(RetryingCalls, FailuresOtherThanInterruptionAreReturnedAsTheCallLeftThem) {
  auto p = openPipe(O_NONBLOCK);
  ASSERT_TRUE(p.has_value());
  char byte;
  errno = 0;
  EXPECT_EQ(readRetry(p->read.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  pollfd entry{p->read.get(), POLLIN, 0};
  EXPECT_EQ(pollUntil(&entry, 1, monotonicMs() - 1), 0);  // a deadline passed is a timeout
  // ... unless a byte is already waiting: readers whose deadline was spent
  // before they looked still take it.
  ASSERT_TRUE(writeAllBytes(p->write.get(), "x"));
  EXPECT_EQ(pollUntil(&entry, 1, monotonicMs() - 1), 1);
  EXPECT_EQ(readRetry(p->read.get(), &byte, 1), 1);
  EXPECT_EQ(waitpidRetry(::getpid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(openRetry("/nonexistent/file", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sleepMs(-1).error(), EINVAL);

  // Writing into a pipe nobody reads: EPIPE, with SIGPIPE ignored here.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ::sigaction(SIGPIPE, &ignore, &previous);
  p->read.reset();
  EXPECT_EQ(writeAllBytes(p->write.get(), "lost").error(), EPIPE);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(RetryingCalls, OpenedDescriptorsAreCloseOnExecAndCloseReportsOnce) {
  UniqueFd null(openRetry("/dev/null", O_RDONLY));
  ASSERT_TRUE(null.valid());
  EXPECT_EQ(::fcntl(null.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto p = openPipe();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(::fcntl(p->read.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(p->write.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  const int number = null.get();
  EXPECT_TRUE(null.close().has_value());
  EXPECT_FALSE(null.valid());
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);  // closed, and by nobody else
  EXPECT_TRUE(null.close().has_value());    // nothing left to close

  UniqueFd bogus(1 << 20);  // never a descriptor of this process
  EXPECT_EQ(bogus.close().error(), EBADF);
  EXPECT_FALSE(bogus.valid());
}

TEST(RetryingCalls, Dup2RetryPutsTheDescriptorAtTheTarget) {
  auto p = openPipe();
  ASSERT_TRUE(p.has_value());
  const int target = ::fcntl(p->write.get(), F_DUPFD_CLOEXEC, 100);
  ASSERT_GE(target, 100);
  ASSERT_EQ(dup2Retry(p->write.get(), target), target);
  EXPECT_EQ(::fcntl(target, F_GETFD) & FD_CLOEXEC, 0);  // a dup2 copy is inherited
  (void)writeAllBytes(target, "z");
  ::close(target);
  char byte = 0;
  EXPECT_EQ(readRetry(p->read.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'z');
}

TEST(RetryingCalls, FillRandomFillsEveryByte) {
  // 64 bytes all zero after a fill would mean the fill never happened.
  unsigned char bytes[64] = {};
  ASSERT_TRUE(fillRandom(bytes, sizeof bytes).has_value());
  bool anySet = false;
  for (unsigned char b : bytes) anySet = anySet || b != 0;
  EXPECT_TRUE(anySet);
}

}  // namespace
}  // namespace orvex
