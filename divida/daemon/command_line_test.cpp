/*
 * Checks parseCommandLine and resolveStatePath against tables of inputs and their expected
 * results. The tables cover refused shapes and values, the order in which errors are reported, the
 * accepted forms with their defaults, and lexical path resolution.
 */
#include "divida/daemon/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvex::divida {
namespace {

constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";

// Lets each case be written as a brace list; the vector converts to the span that parseCommandLine
// takes.
std::expected<Command, CommandLineError> parse(std::vector<std::string_view> args) {
  return parseCommandLine(args);
}

// Pins the usage text's length, so any change to its wording fails here until this count is
// updated.
TEST(CommandLine, UsageTextIsExact) { EXPECT_EQ(kUsageText.size(), 146u); }

TEST(CommandLine, MalformedFormsAreUsageErrors) {
  // One character past kMaxAcpBackendLength.
  const std::string backend65(65, 'b');
  // Covers wrong word counts, an unknown first word, case-sensitive names, repeated or unknown
  // options, empty values, the "name=value" joined form, a missing installation id, a relative
  // executable, over-long or ill-formed backends, and a backend without an executable.
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"serve"},
      {"--version", "x"},
      {"--Version"},
      {"serve", "--installation-id"},
      {"serve", "--installation-id", kId, "--state-dir"},
      {"run", "--installation-id", kId},
      {"serve", "--installation-id", kId, "--state-dir", "a", "--state-dir", "b"},
      {"serve", "--installation-id", kId, "--installation-id", kId},
      {"serve", "--installation-id", kId, "--state-dir", ""},
      {"serve", "--installation-id", ""},
      {"serve", "--installation-id", kId, "--log-level", "x"},
      {"serve", "--installation-id=" + std::string(kId)},
      {"serve", "--state-dir", "d"},
      {"serve", "--installation-id", kId, "--acp-executable", "bin/agent"},
      {"serve", "--installation-id", kId, "--acp-executable", "/bin/agent", "--acp-backend", backend65},
      {"serve", "--installation-id", kId, "--acp-executable", "/bin/agent", "--acp-backend", "a/b"},
      {"serve", "--installation-id", kId, "--acp-executable", "/bin/agent", "--acp-backend", "a b"},
      {"serve", "--installation-id", kId, "--acp-backend", "kiro-cli"},
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    // ASSERT ends the test before r.error() is read on a result that holds a value.
    ASSERT_FALSE(r) << ::testing::PrintToString(args);
    EXPECT_EQ(r.error(), CommandLineError::Usage) << ::testing::PrintToString(args);
  }
}

TEST(CommandLine, BadInstallationIdIsReportedAtOnce) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"serve", "--installation-id", "123E4567-e89b-42d3-a456-426614174000"},
      {"serve", "--installation-id", "123e4567e89b42d3a456426614174000"},
      // Reported even though a later pair is a usage error.
      {"serve", "--installation-id", "nope", "--bogus", "x"},
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CommandLineError::InvalidInstallationId);
  }
  // An earlier usage error wins, since pairs are read left to right.
  EXPECT_EQ(parse({"serve", "--bogus", "x", "--installation-id", "nope"}).error(), CommandLineError::Usage);
}

TEST(CommandLine, AcceptedForms) {
  // "--version" is accepted only as the sole word.
  EXPECT_TRUE(std::holds_alternative<VersionCommand>(*parse({"--version"})));

  auto plain = parse({"serve", "--installation-id", kId});
  ASSERT_TRUE(plain);
  const auto& p = std::get<ServeOptions>(*plain);
  EXPECT_EQ(p.installationId, kId);
  EXPECT_FALSE(p.stateDir || p.acpExecutable || p.acpBackend);

  // Values are taken by position, even when they look like option names.
  auto positional = parse({"serve", "--state-dir", "--installation-id", "--installation-id", kId});
  ASSERT_TRUE(positional);
  EXPECT_EQ(*std::get<ServeOptions>(*positional).stateDir, "--installation-id");

  // The executable given alone gets the default backend, and options may come before the
  // installation id.
  auto defaultBackend = parse({"serve", "--acp-executable", "/opt/agent", "--installation-id", kId});
  ASSERT_TRUE(defaultBackend);
  EXPECT_EQ(*std::get<ServeOptions>(*defaultBackend).acpBackend, "kiro-cli");

  // Exactly kMaxAcpBackendLength characters is accepted; this is the counterpart of the
  // 65-character case.
  const std::string backend64(64, 'B');
  auto named = parse({"serve", "--installation-id", kId, "--acp-executable", "/a", "--acp-backend", backend64});
  ASSERT_TRUE(named);
  EXPECT_EQ(*std::get<ServeOptions>(*named).acpBackend, backend64);
  EXPECT_TRUE(parse({"serve", "--installation-id", kId, "--acp-executable", "/a", "--acp-backend", "a.b_c-D9"}));
}

TEST(StatePathResolution, IsLexical) {
  struct Case {
    const char* cwd;
    const char* value;
    const char* expected;
  };
  // Covers "." and ".." inside a relative value, doubled and trailing slashes, ".." running past
  // the root (which stays "/"), a root working directory, and a value that looks like an option
  // name.
  const Case cases[] = {
      {"/srv", "a/./b/../c", "/srv/a/c"},
      {"/srv", ".orvex-divida/x", "/srv/.orvex-divida/x"},
      {"/srv", "/abs//dir/", "/abs/dir"},
      {"/srv/deep", "../../../..", "/"},
      {"/srv", "/..", "/"},
      {"/", "a", "/a"},
      {"/srv", "--installation-id", "/srv/--installation-id"},
      {"/srv/a", "..", "/srv"},
      {"/srv", "./x/.", "/srv/x"},
  };
  // On failure, the inputs are streamed so that the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(resolveStatePath(c.cwd, c.value), c.expected) << c.cwd << " " << c.value;
}

}  // namespace
}  // namespace orvex::divida
