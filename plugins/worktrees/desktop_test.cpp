/*
 * Tests SystemDesktop against shell scripts that stand in for xclip, wl-copy and xdg-open. The
 * scripts sit in a scratch bin folder, which is the only PATH entry in each environment. Each
 * script writes its arguments or its input to a file under the scratch folder, and the tests read
 * these files back. This checks what each tool received, which tool a display setting selects, and
 * how each failure is reported.
 */
#include "plugins/worktrees/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plugins/worktrees/testing/test_repository.h"

namespace orvex::branchyard {
namespace {

// Stand-in desktop tools: shell scripts in a folder of their own that
// record how they were called, then the desktop pointed at that folder.
class DesktopTools : public ::testing::Test {
 protected:
  testing::TestRepository scratch;
  std::string bin = scratch.path("bin");

  // The chmod to 0755 matters because findTool accepts only files that are executable.
  void tool(const std::string& name, const std::string& body) {
    std::filesystem::create_directories(bin);
    const std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string read(const std::string& file) {
    // Polls up to 400 times at 25 ms, about ten seconds, because reveal returns before xdg-open
    // has run. If the file never appears, the result is empty.
    for (int i = 0; i < 400 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(DesktopTools, CopyHandsTheToolThePathBytesWithoutALineEnd) {
  const std::string got = scratch.path("got");
  // xclip writes its arguments, each followed by a space, to one file and its input to another, so
  // both can be compared exactly.
  tool("xclip", "printf '%s ' \"$@\" > " + got + ".args; /bin/cat > " + got);
  tool("wl-copy", "/bin/cat > " + got + ".wayland");
  // DISPLAY alone selects xclip. The second desktop also sets WAYLAND_DISPLAY, and wl-copy must be
  // the tool that runs.
  SystemDesktop x11({"PATH=" + bin, "DISPLAY=:5"});
  ASSERT_TRUE(x11.copy("/src/ünïcode path"));
  EXPECT_EQ(read(got), "/src/ünïcode path");
  EXPECT_EQ(read(got + ".args"), "-selection clipboard -in ");
  SystemDesktop wayland({"PATH=" + bin, "DISPLAY=:5", "WAYLAND_DISPLAY=wayland-0"});
  ASSERT_TRUE(wayland.copy("/w"));
  EXPECT_EQ(read(got + ".wayland"), "/w");
}

TEST_F(DesktopTools, CopyFailsWithoutADisplayAToolOrSuccess) {
  tool("xclip", "/bin/cat >/dev/null; exit 1");
  const BranchyardError failed = BranchyardError::commandFailed(kCopyFailed);
  // These three failures are no display variable, a display but no tool on PATH, and a tool that
  // exits 1.
  EXPECT_EQ(SystemDesktop({"PATH=" + bin}).copy("/p").error(), failed);
  EXPECT_EQ(SystemDesktop({"PATH=/nonexistent", "DISPLAY=:5"}).copy("/p").error(), failed);
  EXPECT_EQ(SystemDesktop({"PATH=" + bin, "DISPLAY=:5"}).copy("/p").error(), failed);
  // A clipboard tool that hangs is stopped at its time limit.
  tool("xclip", "exec /bin/sleep 600");
  // Passes only if the hanging script is stopped at kClipboardTimeLimitMs; otherwise the test
  // would wait the full 600 seconds.
  EXPECT_EQ(SystemDesktop({"PATH=" + bin, "DISPLAY=:5"}).copy("/p").error(), failed);
}

TEST_F(DesktopTools, RevealOpensTheFolderThatHoldsTheWorktreeNeverTheItem) {
  const std::string got = scratch.path("opened");
  // Writes to a temporary file and then moves it into place, so the polling read never sees a
  // half-written file.
  tool("xdg-open", "printf '%s|' \"$@\" > " + got + ".tmp; /bin/mv " + got + ".tmp " + got);
  SystemDesktop desktop({"PATH=" + bin});
  ASSERT_TRUE(desktop.reveal("/src/app.feature"));
  EXPECT_EQ(read(got), "/src|");
  const auto missing = SystemDesktop({"PATH=/nonexistent"}).reveal("/src/app");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, BranchyardError::Kind::Platform);
}

}  // namespace
}  // namespace orvex::branchyard
