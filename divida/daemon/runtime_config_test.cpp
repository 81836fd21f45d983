/*
 * Checks the order and the boundaries of validateRuntimeConfiguration, its refusal of a context
 * whose state belongs to another installation, and the exact text and SHA-256 digest of the
 * default policy profile. Each case starts from a configuration that passes and changes one thing,
 * or two things when checking which error comes first.
 */
#include "divida/daemon/runtime_config.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "divida/daemon/daemon_context.h"
#include "divida/state/testing/faulty_io.h"

namespace orvex::divida {
namespace {
namespace runtime_config_test {

// This id is lower-case, since an upper-case variant is refused.
constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";

// This configuration passes every check, so any failure in a case comes from that case's change
// alone.
RuntimeConfiguration validConfig() {
  RuntimeConfiguration c;
  c.installationId = kId;
  c.capabilities = allCapabilities();
  return c;
}

TEST(RuntimeConfiguration, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(RuntimeConfiguration&)> change;
    std::optional<Error> error;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, std::nullopt},
      {"version_64_letters", [](auto& c) { c.runtimeVersion = std::string(64, 'v'); }, std::nullopt},
      {"version_with_plus", [](auto& c) { c.runtimeVersion = "1.0.0+build-7"; }, std::nullopt},
      {"version_65", [](auto& c) { c.runtimeVersion = std::string(65, 'v'); }, Error::InvalidRuntimeVersion},
      {"version_empty", [](auto& c) { c.runtimeVersion = ""; }, Error::InvalidRuntimeVersion},
      {"version_underscore", [](auto& c) { c.runtimeVersion = "0_1"; }, Error::InvalidRuntimeVersion},
      {"version_blank", [](auto& c) { c.runtimeVersion = "0 1"; }, Error::InvalidRuntimeVersion},
      {"version_before_id",
       [](auto& c) {
         // Both the version and the id are bad here, and the version error is reported, which pins
         // the order of the checks.
         c.runtimeVersion = "";
         c.installationId = "x";
       },
       Error::InvalidRuntimeVersion},
      {"upper_case_id", [](auto& c) { c.installationId = "123E4567-e89b-42d3-a456-426614174000"; },
       Error::InvalidInstallationId},
      {"sixteen_capabilities", [](auto& c) { c.capabilities.push_back(0); }, std::nullopt},
      {"seventeen_capabilities",
       [](auto& c) {
         // 15 + 2 gives 17 capabilities, one over kMaxCapabilities (16). The case just above it,
         // with one extra, lands exactly on the limit.
         c.capabilities.push_back(0);
         c.capabilities.push_back(1);
       },
       Error::TooManyCapabilities},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = validConfig();
    c.change(config);
    auto r = validateRuntimeConfiguration(config);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r);
    }
  }
  // The baseline carries 15 capabilities, which is what makes the counts in the cases above sit at
  // the limit and just past it.
  EXPECT_EQ(validConfig().capabilities.size(), 15u);
}

TEST(RuntimeConfiguration, ContextOfAnotherInstallationIsRefused) {
  testing::FaultyIo io;
  // The Io here only serves to build a DurableState for the context.
  DurableState state(io);
  DaemonContext context;
  context.state = &state;
  auto config = validConfig();
  config.context = &context;
  state.installationId = kId;
  EXPECT_TRUE(validateRuntimeConfiguration(config));
  // The id differs in its first digit only.
  state.installationId = "223e4567-e89b-42d3-a456-426614174000";
  EXPECT_EQ(validateRuntimeConfiguration(config).error(), Error::RuntimeInstallationMismatch);
  // An id with one character appended is also refused, so the comparison is exact, not a prefix
  // match.
  state.installationId = std::string(kId) + "0";
  EXPECT_EQ(validateRuntimeConfiguration(config).error(), Error::RuntimeInstallationMismatch);
}

TEST(DefaultPolicy, TextIsExactAndDigestIsItsSha256) {
  // The expected text is compact JSON with a fixed key order. The digest must be the hex SHA-256
  // of exactly this text.
  const std::string withoutExecutable =
      "{\"filesystem_read\":true,\"filesystem_write\":true,\"process_execution\":true,\"network_access\":true,"
      "\"external_mutation\":true,\"ssh_agent_forwarding\":false,\"secret_reveal\":false,\"maximum_active_runs\":4,"
      "\"maximum_child_runs\":4,\"maximum_child_depth\":1,\"maximum_wall_seconds\":86400,\"executable_allowlist\":[],"
      "\"network_allowlist\":[]}";
  const auto none = defaultPolicyProfile(std::nullopt);
  EXPECT_EQ(policyProfileText(none), withoutExecutable);
  EXPECT_EQ(policyDigest(none), sha256Hex(withoutExecutable));

  // A path with a blank and quotes shows that the allowlist entry is JSON-escaped.
  const auto with = defaultPolicyProfile(std::string("/opt/agent \"x\""));
  EXPECT_NE(policyProfileText(with).find("\"executable_allowlist\":[\"/opt/agent \\\"x\\\"\"]"), std::string::npos);
  // The digest changes with the executable, so it covers the allowlist.
  EXPECT_NE(policyDigest(with), policyDigest(none));
}

}  // namespace runtime_config_test
}  // namespace
}  // namespace orvex::divida
