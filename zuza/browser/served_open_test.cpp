// A folder of the served tree swapped for a link to a folder outside it,
// between requests and while requests are being answered: files, listings
// and searches never show anything from outside. With a kernel that lacks
// openat2 (a seccomp filter in the server process makes it so), the
// real-path checks alone refuse the swap between requests, and the log says
// once that they stand alone; they cannot close the race while a request is
// answered, which is why openat2 is used.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>
#include <thread>

#include "zuza/browser/testing/browser_fixture.h"

namespace orvex::zuza::browser {
namespace {

using testing::get;
using testing::ServerProcess;
using testing::statusOf;
using testing::TempTree;

// Everything outside the tree carries this text in its name or contents.
constexpr std::string_view kOutsideMark = "OUTSIDE";
// Rounds of requests made while another thread swaps the folder; bounded so
// the test ends by itself, many enough to land requests between a check and
// its open.
constexpr int kRacingRounds = 300;

// The requests that reach the swapped folder: a file in it, a listing of a
// folder below it, and a search below it for text only the outside files
// hold (any result row is a leak; the query itself is echoed in the form).
constexpr std::string_view kTargets[] = {
    "/a/work/note.txt",
    "/__orvex/a/work/inner/",
    "/__orvex/a/work/?q=secret",
};
constexpr std::string_view kSearchHitLabels[] = {"file name", "file contents"};

// Makes openat2 fail with ENOSYS in this process, as on a kernel without it.
void withoutOpenat2() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    ::_exit(90);
  }
}

struct SwapCase {
  const char* name;
  bool openat2Available;
};

class ServedOpenTest : public ::testing::TestWithParam<SwapCase> {
 protected:
  void SetUp() override {
    tree.file("a/work/note.txt", "inside");
    tree.file("a/work/inner/inside.txt", "inside");
    outside.file("note.txt", "OUTSIDE-SECRET");
    outside.file("inner/OUTSIDE-NAME.txt", "OUTSIDE-SECRET");
    tree.symlink("a/alt", outside.path());
    server.emplace(GetParam().openat2Available
                       ? ServerProcess::startLibrary({tree.path()})
                       : ServerProcess::startLibrary({tree.path()}, {}, withoutOpenat2));
    port = server->port();
    ASSERT_NE(port, 0) << server->standardError();
  }

  // Exchanges a/work (the folder) and a/alt (the link to the outside).
  void swap() const {
    ASSERT_EQ(::renameat2(AT_FDCWD, (tree.path() + "/a/work").c_str(), AT_FDCWD,
                          (tree.path() + "/a/alt").c_str(), RENAME_EXCHANGE),
              0);
  }

  static void expectNothingOutside(std::string_view target, const std::string& response) {
    EXPECT_EQ(response.find(kOutsideMark), std::string::npos) << target << " served:\n" << response;
    for (std::string_view label : kSearchHitLabels) {
      EXPECT_EQ(response.find(label), std::string::npos) << target << " found:\n" << response;
    }
  }

  TempTree tree;
  TempTree outside;
  std::optional<ServerProcess> server;
  int port = 0;
};

TEST_P(ServedOpenTest, FolderSwappedForALinkBetweenRequests) {
  EXPECT_EQ(get(port, "/a/work/note.txt").ends_with("\r\n\r\ninside"), true);
  EXPECT_NE(get(port, "/__orvex/a/work/inner/").find("inside.txt"), std::string::npos);
  swap();
  for (std::string_view target : kTargets) {
    std::string response = get(port, target);
    expectNothingOutside(target, response);
    EXPECT_EQ(statusOf(response), 403) << target;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ServedOpenTest,
                         ::testing::Values(SwapCase{"WithOpenat2", true}, SwapCase{"WithoutOpenat2", false}),
                         [](const ::testing::TestParamInfo<SwapCase>& c) { return std::string(c.param.name); });

using ServedOpenRaceTest = ServedOpenTest;

TEST_P(ServedOpenRaceTest, FolderSwappedForALinkWhileRequestsAreAnswered) {
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string work = tree.path() + "/a/work";
    const std::string alt = tree.path() + "/a/alt";
    while (!stop.load(std::memory_order_relaxed)) {
      if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int insideServed = 0;
  for (int round = 0; round < kRacingRounds; ++round) {
    for (std::string_view target : kTargets) {
      std::string response = get(port, target);
      expectNothingOutside(target, response);
      if (statusOf(response) == 200) ++insideServed;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(insideServed, 0) << "the folder was served while it was in place";
}

INSTANTIATE_TEST_SUITE_P(Kernels, ServedOpenRaceTest, ::testing::Values(SwapCase{"WithOpenat2", true}),
                         [](const ::testing::TestParamInfo<SwapCase>& c) { return std::string(c.param.name); });

// Without openat2 the real-path checks alone serve the tree, and the log
// says once that the kernel lacks it.
TEST(ServedOpenFallbackTest, ServesAndSaysSoOnce) {
  TempTree tree;
  tree.file("docs/a.txt", "hello");
  ServerProcess server = ServerProcess::startLibrary({tree.path()}, {}, withoutOpenat2);
  const int port = server.port();
  ASSERT_NE(port, 0) << server.standardError();
  EXPECT_TRUE(get(port, "/docs/a.txt").ends_with("\r\n\r\nhello"));
  EXPECT_NE(get(port, "/__orvex/docs/").find("a.txt"), std::string::npos);
  EXPECT_NE(get(port, "/__orvex/?q=hello").find("docs/a.txt"), std::string::npos);
  const std::string log = server.standardError();
  const std::string line =
      "warning(zuza_serve): openat2 is not available (ENOSYS); served paths are checked by their real "
      "paths only\n";
  const std::size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said once: " << log;
}

}  // namespace
}  // namespace orvex::zuza::browser
