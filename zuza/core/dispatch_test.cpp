#include "zuza/core/dispatch.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace orvex::zuza {
namespace {

using Args = std::vector<std::string>;

TEST(PreScanTest, Table) {
  struct Case {
    Args args;
    Result<std::optional<std::string>> expected;
    const char* what;
  };
  // The cases follow preScanDir's token walk. "--json" and "--port" are skipped one by one,
  // leaving the final "--dir" without a value. "--DIR" is not treated as --dir, so its relative
  // value is never checked.
  const Case cases[] = {
      {{"id", "--dir", "/d"}, std::optional<std::string>("/d"), "plain"},
      {{"--dir", "/d", "--force"}, std::optional<std::string>("/d"), "flag after"},
      {{"--cmd", "--dir"}, std::optional<std::string>(), "--dir taken as the value of --cmd"},
      {{"--cmd", "--dir", "--dir", "/x"}, std::optional<std::string>("/x"), "value skipped, then the real one"},
      {{"--json", "--port", "--dir"}, fail(Error::MissingOptionValue), "--port is not a value option"},
      {{"--dir"}, fail(Error::MissingOptionValue), "no value"},
      {{"--cols"}, fail(Error::MissingOptionValue), "any value option"},
      {{"--dir", "/a", "--dir", "/b"}, fail(Error::DuplicateOption), "twice"},
      {{"--dir", "rel"}, fail(Error::InvalidDirectory), "relative"},
      {{"--dir", ""}, fail(Error::InvalidDirectory), "empty"},
      {{"--DIR", "rel"}, std::optional<std::string>(), "names are exact"},
      {{"x", "y"}, std::optional<std::string>(), "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(preScanDir(c.args), c.expected) << c.what;
}

// Stand-in commands that record what they were given.
struct Recorder {
  std::string called;
  Args args;
  std::string id;

  Commands commands(CommandStatus status = 0) {
    auto record = [this, status](const char* name) {
      return [this, status, name](std::span<const std::string> a) -> CommandStatus {
        called = name;
        args.assign(a.begin(), a.end());
        return status;
      };
    };
    Commands c;
    c.ensure = record("ensure");
    c.newSession = record("new");
    c.connect = record("connect");
    c.kill = record("kill");
    c.inspect = record("inspect");
    c.list = record("list");
    c.preflight = record("preflight");
    c.serve = record("serve");
    c.keeperExec = record("keeper");
    c.attach = [this, status](std::string_view sessionId) -> CommandStatus {
      called = "attach";
      id = std::string(sessionId);
      return status;
    };
    return c;
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("ORVEX_ZUZA_DIR"); }
  void TearDown() override { ::unsetenv("ORVEX_ZUZA_DIR"); }
  static std::optional<std::string> dirVar() {
    const char* v = std::getenv("ORVEX_ZUZA_DIR");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
};

TEST_F(DispatchTest, RoutesEachSubcommandWithItsArguments) {
  const std::pair<const char*, const char*> routes[] = {
      {"ensure", "ensure"}, {"new", "new"},   {"connect", "connect"}, {"kill", "kill"},
      {"inspect", "inspect"}, {"list", "list"}, {"preflight", "preflight"}, {"serve", "serve"},
  };
  for (const auto& [word, expected] : routes) {
    Recorder r;
    // Status 7 shows that the command's own status becomes the exit status unchanged.
    EXPECT_EQ(runMain(Args{word, "a", "--json"}, r.commands(7)), 7) << word;
    EXPECT_EQ(r.called, expected);
    EXPECT_EQ(r.args, (Args{"a", "--json"})) << word;
  }
}

TEST_F(DispatchTest, DirIsExportedBeforeTheCommand) {
  Recorder r;
  EXPECT_EQ(runMain(Args{"ensure", "--cols", "80", "--dir", "/sessions"}, r.commands()), 0);
  EXPECT_EQ(dirVar(), "/sessions");
  EXPECT_EQ(r.args, (Args{"--cols", "80", "--dir", "/sessions"})) << "the command sees --dir again";

  ::setenv("ORVEX_ZUZA_DIR", "/inherited", 1);
  Recorder list;
  // The variable was set just before, so an unchanged value shows that no export happens when the
  // pre-scan finds no --dir of its own.
  EXPECT_EQ(runMain(Args{"list", "--cmd", "--dir"}, list.commands()), 0);
  EXPECT_EQ(dirVar(), "/inherited") << "--dir was the value of --cmd";
  EXPECT_EQ(list.called, "list");
}

TEST_F(DispatchTest, KeeperArgumentsAreUntouched) {
  Recorder r;
  EXPECT_EQ(runMain(Args{"--keeper-exec", "--dir", "rel", "--cmd"}, r.commands(3)), 3);
  EXPECT_EQ(r.called, "keeper");
  EXPECT_EQ(r.args, (Args{"--dir", "rel", "--cmd"}));
  EXPECT_EQ(dirVar(), std::nullopt);
}

TEST_F(DispatchTest, AttachArguments) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  Recorder plain;
  EXPECT_EQ(runMain(Args{"attach", id}, plain.commands(4)), 4);
  EXPECT_EQ(plain.id, id);
  Recorder withDir;
  EXPECT_EQ(runMain(Args{"attach", id, "--dir", "/d"}, withDir.commands()), 0);
  EXPECT_EQ(withDir.id, id);
  EXPECT_EQ(dirVar(), "/d");
  Recorder refused;
  // A second argument that does not start a --dir pair is refused with status 2 before attach
  // runs.
  EXPECT_EQ(runMain(Args{"attach", id, "--json"}, refused.commands()), 2);
  EXPECT_EQ(refused.called, "");
}

TEST_F(DispatchTest, CommandErrorsEndWithStatusOne) {
  Recorder r;
  Commands c = r.commands();
  // A failing command becomes status 1 through the generic error path.
  c.kill = [](std::span<const std::string>) -> CommandStatus { return fail(Error::OutOfMemory); };
  EXPECT_EQ(runMain(Args{"kill", "x"}, c), 1);
}

TEST_F(DispatchTest, UsageErrorsRunNoCommand) {
  // A missing --dir value, an unknown subcommand, a relative --dir and an empty argv, all refused
  // before any command runs.
  const Args cases[] = {{"kill", "x", "--dir"}, {"frob"}, {"ensure", "--dir", "a"}, {}};
  for (const auto& args : cases) {
    Recorder r;
    EXPECT_EQ(runMain(args, r.commands()), 2);
    EXPECT_EQ(r.called, "");
  }
}

}  // namespace
}  // namespace orvex::zuza
