// The command line of the built program: exit statuses and the exact bytes
// on both streams, for the dispatch cases that need no session.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/e2e/support/process.h"
#include "zuza/core/messages.h"
#include "tests/support/build_paths.h"

namespace orvex::zuza {
namespace {

// One run of the program: its arguments, the exit status it must have and the exact stdout and
// stderr bytes.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

e2e::ProcessResult runZuza(const std::vector<std::string>& args) {
  e2e::ProcessOptions options;
  options.argv = {orvex::e2e::builtPath("zuza/orvex-zuza")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Standard input is /dev/null, so no case can wait on a terminal or on typed input.
  options.stdinMode = e2e::InputMode::DevNull;
  return e2e::runProcess(options);
}

TEST(CommandLineTest, DispatchTable) {
  const std::string usage(kUsageText);
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Each row pins down an order. The --dir pre-scan runs before the subcommand is matched, so
  // "frob --dir rel" reports invalid arguments rather than an unknown subcommand, while "--dir
  // /abs list" treats "--dir" itself as the subcommand. "attach id --cols 80" passes the pre-scan
  // as a value pair and is refused only by attach's own rules.
  const Case cases[] = {
      {{}, 2, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--version"}, 0, "orvex-zuza v0.2.8\n", ""},
      {{"-v", "--bogus"}, 0, "orvex-zuza v0.2.8\n", ""},
      {{"--version", "--dir", "/abs"}, 0, "orvex-zuza v0.2.8\n", ""},
      {{"frob"}, 2, usage, "unknown subcommand: frob\n"},
      {{""}, 2, usage, "unknown subcommand: \n"},
      {{"--dir", "/abs", "list"}, 2, usage, "unknown subcommand: --dir\n"},
      {{"frob", "--dir", "rel"}, 2, "", "frob: invalid arguments (InvalidDirectory)\n"},
      {{"frob", "--dir", ""}, 2, "", "frob: invalid arguments (InvalidDirectory)\n"},
      {{"kill", id, "--dir"}, 2, "", "kill: invalid arguments (MissingOptionValue)\n"},
      {{"list", "--dir", "/a", "--dir", "/b"}, 2, "", "list: invalid arguments (DuplicateOption)\n"},
      {{"attach"}, 2, "", "usage: orvex-zuza attach <id> [--dir PATH]\n"},
      {{"attach", "0123456789ABCDEF0123456789abcdef"}, 2, "", "attach: id must be 32 lowercase-hex chars\n"},
      {{"attach", id.substr(1)}, 2, "", "attach: id must be 32 lowercase-hex chars\n"},
      {{"attach", id + "0"}, 2, "", "attach: id must be 32 lowercase-hex chars\n"},
      {{"attach", id, "--force"}, 2, "", "attach: invalid arguments (UnknownOption)\n"},
      {{"attach", id, "--dir", "rel"}, 2, "", "attach: invalid arguments (InvalidDirectory)\n"},
      {{"attach", id, "--dir", "/a", "--dir", "/b"}, 2, "", "attach: invalid arguments (DuplicateOption)\n"},
      {{"attach", id, "--cols", "80"}, 2, "", "attach: invalid arguments (UnknownOption)\n"},
  };
  for (const auto& c : cases) {
    std::string what;
    // Brackets each argument so that an empty argument shows up as "[]" in failure messages.
    for (const auto& a : c.args) what += "[" + a + "]";
    auto result = runZuza(c.args);
    EXPECT_TRUE(result.exited(c.status)) << what << "\n" << e2e::describe(result);
    EXPECT_EQ(result.out, c.out) << what;
    EXPECT_EQ(result.err, c.err) << what;
  }
}

// Pins the exact byte size and line count of the usage text, so any edit to that text must update
// these numbers too.
TEST(CommandLineTest, UsageTextShape) {
  EXPECT_EQ(kUsageText.size(), 1492u);
  EXPECT_EQ(std::count(kUsageText.begin(), kUsageText.end(), '\n'), 27);
}

TEST(CommandLineTest, KeeperArgumentsAreNeverPreScanned) {
  // A relative --dir after --keeper-exec reaches the keeper's own checks.
  auto result = runZuza({"--keeper-exec", "--dir", "rel"});
  // The keeper's refusal comes back as a command error, so the dispatcher prints the generic error
  // line and exits 1.
  EXPECT_TRUE(result.exited(1)) << e2e::describe(result);
  EXPECT_EQ(result.err, "error: BadKeeperArgs\n");
}

}  // namespace
}  // namespace orvex::zuza
