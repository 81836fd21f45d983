/*
 * Drives runPluginAction with recording actions and memfd files in place of standard output and
 * error. The tests check which action ran, the exit status and the exact bytes written to each
 * file. They cover argument matching, the usage line, and the choice between a failure's own text
 * and the generic one.
 */
#include "plugins/kit/plugin_main.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace orvex::plugins {
namespace {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
  // Stays empty when no action ran, which the usage tests rely on.
  std::string action;
};

std::string contents(int fd) {
  // After runPluginAction writes, the write position is at the end. The size is therefore taken by
  // seeking there, and the bytes are read from offset 0 with pread before the descriptor is
  // closed.
  const off_t size = lseek(fd, 0, SEEK_END);
  std::string text(static_cast<std::size_t>(size), '\0');
  EXPECT_EQ(pread(fd, text.data(), text.size(), 0), size);
  close(fd);
  return text;
}

Run run(const std::vector<std::string>& arguments, bool fail = false, bool userFacing = false) {
  Run r;
  const auto failure = [&]() {
    // A user-facing failure must be printed as is. The other kind carries a description that must
    // never appear in the output.
    return userFacing ? PluginFailure::withMessage("Own message.")
                      : PluginFailure{std::nullopt, "hidden detail"};
  };
  PluginActions actions;
  actions.serve = [&]() -> std::expected<void, PluginFailure> {
    r.action = "serve";
    if (fail) return std::unexpected(failure());
    return {};
  };
  actions.selfTest = [&]() -> std::expected<void, PluginFailure> {
    r.action = "self-test";
    if (fail) return std::unexpected(failure());
    return {};
  };
  actions.snapshot = [&](const std::filesystem::path& d) -> std::expected<std::string, PluginFailure> {
    r.action = "snapshot " + d.string();
    if (fail) return std::unexpected(failure());
    return std::string("{\"tree\":1}");
  };
  const int out = memfd_create("out", MFD_CLOEXEC);
  const int err = memfd_create("err", MFD_CLOEXEC);
  r.status = runPluginAction(arguments, "X", "Generic failure.", actions, out, err);
  r.out = contents(out);
  r.err = contents(err);
  return r;
}

TEST(PluginMain, ChoosesTheActionByTheExactArguments) {
  auto serve = run({});
  EXPECT_EQ(serve.action, "serve");
  EXPECT_EQ(serve.status, 0);
  EXPECT_EQ(serve.err, "");
  EXPECT_EQ(run({"--self-test"}).action, "self-test");
  auto snapshot = run({"--snapshot", "/d"});
  EXPECT_EQ(snapshot.action, "snapshot /d");
  // The snapshot text gains a trailing newline on output.
  EXPECT_EQ(snapshot.out, "{\"tree\":1}\n");
  EXPECT_EQ(snapshot.status, 0);
}

TEST(PluginMain, OtherArgumentsAreAUsageFailure) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--self-test", "x"}, {"--snapshot"}, {"--snapshot", "a", "b"}, {"--Self-Test"},
           {"serve"}}) {
    auto r = run(arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.action, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "X: usage: X [--self-test | --snapshot <dir>]\n");
  }
}

TEST(PluginMain, FailuresReportTheUserFacingTextOrTheGenericOne) {
  auto generic = run({"--snapshot", "/d"}, true);
  EXPECT_EQ(generic.status, 1);
  EXPECT_EQ(generic.out, "");
  // The "hidden detail" description is replaced by the generic text.
  EXPECT_EQ(generic.err, "X: Generic failure.\n");
  auto own = run({}, true, true);
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err, "X: Own message.\n");
}

}  // namespace
}  // namespace orvex::plugins
