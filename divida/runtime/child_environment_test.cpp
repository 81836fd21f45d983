/*
 * Tests for building a child's environment and for parsing the requested entries. The builder
 * tests check which base variables are copied and in what order, where requested entries go, and
 * which requests are refused. The parser tests read entry arrays directly and check the error for
 * each malformed shape. A params record holds the entry reader next to an optional orchestration
 * config, to show the strict rules still apply inside a record that skips unknown keys.
 */
#include "divida/runtime/child_environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "divida/base/record_reader.h"
#include "divida/runtime/orchestration_mcp_config.h"

namespace orvex::divida {
namespace {

// Entry names in environment order, so the order can be compared as a whole.
std::vector<std::string> names(const ChildEnvironment& environment) {
  std::vector<std::string> out;
  for (const auto& entry : environment.entries()) out.push_back(entry.name);
  return out;
}

// The result follows the base list's order, not the captured order. Of the two PATH settings the
// first wins, and HOMEX does not count as HOME. A provider key in the daemon's own environment is
// not copied, because only requested entries may carry provider names.
TEST(ChildEnvironment, BaseVariablesComeInTheirOwnOrderAndOnlyWhenSet) {
  // Scrambled, without TMPDIR, with variables no child may see.
  const std::vector<std::string> captured{
      "XDG_CACHE_HOME=/c",          "SECRET_TOKEN=s", "LANG=C.UTF-8", "PATH=/usr/bin", "HOME=/home/u",
      "OPENAI_API_KEY=from-daemon", "SHELL=/bin/sh",  "USER=u",       "LOGNAME=u",     "LC_ALL=C",
      "XDG_CONFIG_HOME=/x",         "HOMEX=not-home", "PATH=/second"};
  // With nothing requested the backend id does not matter.
  auto environment = buildChildEnvironment(captured, {}, "kiro-cli");
  ASSERT_TRUE(environment);
  EXPECT_EQ(names(*environment), (std::vector<std::string>{"HOME", "PATH", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL",
                                                           "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}));
  EXPECT_EQ(environment->find("HOME"), "/home/u");
  EXPECT_EQ(environment->find("PATH"), "/usr/bin");  // the first setting wins, as getenv reads it
  EXPECT_EQ(environment->find("OPENAI_API_KEY"), std::nullopt);
  EXPECT_EQ(environment->find("TMPDIR"), std::nullopt);
}

TEST(ChildEnvironment, RequestedEntriesFollowTheBaseInRequestOrder) {
  // EMPTY_OK is not a base name and is dropped; TMPDIR comes after HOME even though it is captured
  // first.
  const std::vector<std::string> captured{"TMPDIR=/tmp", "HOME=/h", "EMPTY_OK="};
  // An empty value is allowed, and a value of exactly kMaxEnvironmentValueBytes is the largest
  // that passes.
  const std::vector<EnvironmentEntry> requested{{"OPENAI_API_KEY", "sk-one"},
                                                {"AWS_REGION", ""},
                                                {"ANTHROPIC_MODEL", std::string(kMaxEnvironmentValueBytes, 'm')}};
  auto environment = buildChildEnvironment(captured, requested, "kiro-cli");
  ASSERT_TRUE(environment);
  EXPECT_EQ(names(*environment),
            (std::vector<std::string>{"HOME", "TMPDIR", "OPENAI_API_KEY", "AWS_REGION", "ANTHROPIC_MODEL"}));
  EXPECT_EQ(environment->assignments().front(), "HOME=/h");
  // Index 3 is the fourth entry after HOME, TMPDIR and OPENAI_API_KEY; an empty value still gives
  // "NAME=".
  EXPECT_EQ(environment->assignments()[3], "AWS_REGION=");
}

TEST(ChildEnvironment, NoCapturedEnvironmentGivesOnlyTheRequested) {
  // Provider names are allowed for any backend id.
  auto environment = buildChildEnvironment({}, std::vector<EnvironmentEntry>{{"GEMINI_API_KEY", "g"}}, "other");
  ASSERT_TRUE(environment);
  EXPECT_EQ(names(*environment), std::vector<std::string>{"GEMINI_API_KEY"});
}

// 55 provider names and 2 fixture names make 57 entries, under the limit of 64, so only the
// fixture backend id makes this pass.
TEST(ChildEnvironment, EveryAllowListedNameAndTheFixtureNamesForTheFixtureBackend) {
  std::vector<EnvironmentEntry> requested;
  for (auto name : kProviderEnvironmentNames) requested.push_back({std::string(name), "v"});
  for (auto name : kFixtureEnvironmentNames) requested.push_back({std::string(name), "f"});
  auto environment = buildChildEnvironment({}, requested, "fake-acp");
  ASSERT_TRUE(environment);
  EXPECT_EQ(environment->size(), kProviderEnvironmentNames.size() + kFixtureEnvironmentNames.size());
}

// Each case is refused as a whole with the same error, which does not say which entry failed.
TEST(ChildEnvironment, RefusedRequests) {
  const std::string nul("a\0b", 3);
  struct Case {
    const char* what;
    std::vector<EnvironmentEntry> requested;
    std::string backend;
  };
  std::vector<EnvironmentEntry> tooMany;
  // The loop runs for i from 0 through 64, giving 65 entries. Names repeat after 55, but the count
  // check fails first.
  for (std::size_t i = 0; i <= kMaxRequestedEnvironmentEntries; ++i) {
    tooMany.push_back({std::string(kProviderEnvironmentNames[i % kProviderEnvironmentNames.size()]), "v"});
  }
  const std::vector<Case> cases{
      {"a base name", {{"PATH", "/evil"}}, "kiro-cli"},
      {"another base name", {{"HOME", "/evil"}}, "fake-acp"},
      {"an unlisted name", {{"LD_PRELOAD", "/x.so"}}, "kiro-cli"},
      {"case differs", {{"openai_api_key", "k"}}, "kiro-cli"},
      {"a prefix of a listed name", {{"OPENAI_API", "k"}}, "kiro-cli"},
      {"a fixture name for kiro-cli", {{"ORVEX_ACP_FIXTURE_VERSION", "1"}}, "kiro-cli"},
      {"a fixture name for another backend", {{"ORVEX_ACP_FIXTURE_SESSION_ID", "s"}}, "fake-acp2"},
      {"a value one byte too long", {{"OPENAI_API_KEY", std::string(kMaxEnvironmentValueBytes + 1, 'k')}}, "kiro-cli"},
      {"a value holding NUL", {{"OPENAI_API_KEY", nul}}, "kiro-cli"},
      {"the same name twice, same value", {{"AWS_PROFILE", "p"}, {"AWS_PROFILE", "p"}}, "kiro-cli"},
      {"a bad entry after good ones", {{"AWS_PROFILE", "p"}, {"AWS_REGION", "r"}, {"SSH_AUTH_SOCK", "s"}}, "kiro-cli"},
      {"65 entries", tooMany, "fake-acp"},
  };
  // Base names in the capture show that requesting one is refused, not used to override it.
  const std::vector<std::string> captured{"HOME=/h", "PATH=/p"};
  for (const auto& c : cases) {
    auto environment = buildChildEnvironment(captured, c.requested, c.backend);
    ASSERT_FALSE(environment) << c.what;
    EXPECT_EQ(environment.error(), Error::InvalidRuntimeEnvironment) << c.what;
  }
}

// Uses the request size limit, as the start request's decoder does.
Result<std::vector<EnvironmentEntry>> parseEntries(std::string_view text) {
  json::Tokenizer tokens(text, kRequestValueLimit);
  return parseEnvironmentEntries(tokens);
}

TEST(EnvironmentEntriesParser, ReadsEntriesInOrder) {
  // Member order inside an entry is free, and a value given as a numeric array is still read as
  // text; entry order is kept.
  auto entries = parseEntries(R"([{"value":"k","name":"OPENAI_API_KEY"},{"name":"AWS_REGION","value":[101,117]}])");
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<EnvironmentEntry>{{"OPENAI_API_KEY", "k"}, {"AWS_REGION", "eu"}}));
  auto empty = parseEntries("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Covers a top-level object or null, a text or object member of the wrong kind, an extra member, a
// repeated member and absent members.
TEST(EnvironmentEntriesParser, RefusesWhatIsNotExactlyNameAndValue) {
  const std::vector<std::pair<std::string, Error>> cases{
      {R"({"name":"A","value":"b"})", Error::UnexpectedToken},
      {R"(null)", Error::UnexpectedToken},
      {R"(["A=b"])", Error::UnexpectedToken},
      {R"([{"name":"A","value":1}])", Error::UnexpectedToken},
      {R"([{"name":"A","value":null}])", Error::UnexpectedToken},
      {R"([{"name":"A","value":"b","secret":true}])", Error::UnknownField},
      {R"([{"name":"A","name":"B","value":"b"}])", Error::DuplicateField},
      {R"([{"name":"A"}])", Error::MissingField},
      {R"([{"value":"b"}])", Error::MissingField},
      {R"([{}])", Error::MissingField},
  };
  for (const auto& [text, error] : cases) {
    auto entries = parseEntries(text);
    ASSERT_FALSE(entries) << text;
    EXPECT_EQ(entries.error(), error) << text;
  }
}

// The two member parsers inside a params record, as the start request's
// decoder holds them: unknown keys of the request are skipped, unknown
// members of the two objects are not.
struct StartLikeParams {
  // A required member, as a start request's working directory would be.
  std::string cwd;
  std::vector<EnvironmentEntry> environment;
  std::optional<OrchestrationMcpConfig> orchestrationMcp;
  static constexpr auto fields() {
    // `environment` and `orchestration_mcp` are defaulted: absent gives an empty list and no
    // config.
    return records::FieldTable{records::required("cwd", &StartLikeParams::cwd),
                      records::defaulted("environment", &StartLikeParams::environment),
                      records::defaulted("orchestration_mcp", &StartLikeParams::orchestrationMcp)};
  }
};

// The unknown top-level key "extra" is skipped, while an unknown member inside an entry object
// still fails with UnknownField. An explicit null for the orchestration config reads as none.
TEST(EnvironmentEntriesParser, PlugsIntoAParamsRecord) {
  auto params = readRecordText<StartLikeParams>(
      R"({"cwd":"/w","extra":1,"environment":[{"name":"OPENAI_API_KEY","value":"k"}],"orchestration_mcp":null})",
      kRequestValueLimit);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->environment, (std::vector<EnvironmentEntry>{{"OPENAI_API_KEY", "k"}}));
  EXPECT_FALSE(params->orchestrationMcp);

  auto absent = readRecordText<StartLikeParams>(R"({"cwd":"/w"})", kRequestValueLimit);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->environment.empty());
  EXPECT_FALSE(absent->orchestrationMcp);

  auto strict = readRecordText<StartLikeParams>(R"({"cwd":"/w","environment":[{"name":"A","value":"b","x":1}]})",
                                                kRequestValueLimit);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), Error::UnknownField);

  auto mcp = readRecordText<StartLikeParams>(
      R"({"cwd":"/w","orchestration_mcp":{"command":"/c","socket_path":"/s","capability":"k","owner_control_token_path":"/t"}})",
      kRequestValueLimit);
  ASSERT_TRUE(mcp);
  ASSERT_TRUE(mcp->orchestrationMcp);
  EXPECT_EQ(*mcp->orchestrationMcp, (OrchestrationMcpConfig{"/c", "/s", "k", "/t"}));
}

}  // namespace
}  // namespace orvex::divida
