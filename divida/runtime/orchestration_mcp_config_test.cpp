/*
 * Tests validation refusals in the order the checks run, and tests the strict four-member parser
 * on top of the JSON tokenizer. The config helper fills in a valid socket and capability by
 * default, so each case changes one field. Each refusal table walks its cases and asserts on the
 * error code, not just on failure.
 */
#include "divida/runtime/orchestration_mcp_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "divida/base/record_reader.h"

namespace orvex::divida {
namespace {

// 64 copies of 'a' make a lowercase hex value of exactly the required length.
const std::string kCapability(64, 'a');

OrchestrationMcpConfig config(std::string command, std::string socket = "/run/orvex.sock",
                              std::string capability = kCapability) {
  // The owner token path holds a control byte, which a path check would refuse. Cases that are
  // accepted therefore show that this field is not validated.
  return {std::move(command), std::move(socket), std::move(capability), "not examined \x01"};
}

TEST(OrchestrationMcpConfig, AcceptsAnAbsoluteServerProgram) {
  // The last two entries show trailing slashes are ignored when matching the program name.
  for (const char* command : {"/usr/local/bin/orvex-mcp", "/orvex-mcp", "/opt/orvex-mcp/", "/opt/orvex-mcp///"}) {
    EXPECT_TRUE(validateOrchestrationMcpConfig(config(command))) << command;
  }
  EXPECT_TRUE(
      validateOrchestrationMcpConfig(config("/bin/orvex-mcp", "/s", "0123456789abcdef" + std::string(48, 'f'))));
  // "/" plus 4095 's' is 4096 bytes, exactly the upper bound, and is accepted.
  EXPECT_TRUE(validateOrchestrationMcpConfig(config("/bin/orvex-mcp", "/" + std::string(4095, 's'))));
}

TEST(OrchestrationMcpConfig, RefusalsInCheckOrder) {
  struct Case {
    const char* what;
    OrchestrationMcpConfig config;
    Error error;
  };
  // "command too long" is 1 + 4087 + 10 ("/orvex-mcp") = 4098 bytes. "socket too long" is 4097.
  // "path checks come first" has both a relative command and a bad capability, and expects only
  // the path error.
  const std::vector<Case> cases{
      {"relative command", config("bin/orvex-mcp"), Error::InvalidOrchestrationMcpPath},
      {"empty command", config(""), Error::InvalidOrchestrationMcpPath},
      {"slashes only", config("///"), Error::InvalidOrchestrationMcpPath},
      {"one more character", config("/bin/orvex-mcpx"), Error::InvalidOrchestrationMcpPath},
      {"one character less", config("/bin/orvex-mc"), Error::InvalidOrchestrationMcpPath},
      {"a prefix before the name", config("/bin/xorvex-mcp"), Error::InvalidOrchestrationMcpPath},
      {"control byte in command", config("/bin\n/orvex-mcp"), Error::InvalidOrchestrationMcpPath},
      {"DEL in command", config("/bin\x7f/orvex-mcp"), Error::InvalidOrchestrationMcpPath},
      {"command too long", config("/" + std::string(4087, 'd') + "/orvex-mcp"), Error::InvalidOrchestrationMcpPath},
      {"relative socket", config("/bin/orvex-mcp", "run/s.sock"), Error::InvalidOrchestrationMcpPath},
      {"empty socket", config("/bin/orvex-mcp", ""), Error::InvalidOrchestrationMcpPath},
      {"socket too long", config("/bin/orvex-mcp", "/" + std::string(4096, 's')), Error::InvalidOrchestrationMcpPath},
      {"tab in socket", config("/bin/orvex-mcp", "/run/\ts"), Error::InvalidOrchestrationMcpPath},
      {"path checks come first", config("orvex-mcp", "/s", "bad"), Error::InvalidOrchestrationMcpPath},
      {"upper-case hex", config("/bin/orvex-mcp", "/s", "A" + std::string(63, 'a')),
       Error::InvalidOrchestrationMcpCapability},
      {"63 digits", config("/bin/orvex-mcp", "/s", std::string(63, 'a')), Error::InvalidOrchestrationMcpCapability},
      {"65 digits", config("/bin/orvex-mcp", "/s", std::string(65, 'a')), Error::InvalidOrchestrationMcpCapability},
      {"not hex", config("/bin/orvex-mcp", "/s", std::string(63, 'a') + "g"), Error::InvalidOrchestrationMcpCapability},
  };
  for (const auto& c : cases) {
    auto r = validateOrchestrationMcpConfig(c.config);
    // ASSERT_FALSE stops the loop at the first wrongly accepted case, before error() is read on a
    // success.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

Result<std::optional<OrchestrationMcpConfig>> parse(std::string_view text) {
  // kRequestValueLimit comes from record_reader and bounds what the tokenizer will read.
  json::Tokenizer tokens(text, kRequestValueLimit);
  return parseOrchestrationMcpParams(tokens);
}

TEST(OrchestrationMcpParams, NullIsNoneAndAnObjectIsTheConfig) {
  auto none = parse("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto some =
      parse(R"({"owner_control_token_path":"/t","capability":"c","socket_path":"/s","command":"/bin/orvex-mcp"})");
  ASSERT_TRUE(some);
  ASSERT_TRUE(*some);
  EXPECT_EQ(**some, (OrchestrationMcpConfig{"/bin/orvex-mcp", "/s", "c", "/t"}));
}

TEST(OrchestrationMcpParams, RefusesAnythingButTheFourTexts) {
  // All four required members, reused as the valid core that each refusal case adds to or breaks.
  const std::string four = R"("command":"/c","socket_path":"/s","capability":"k","owner_control_token_path":"/t")";
  const std::vector<std::pair<std::string, Error>> cases{
      {"[]", Error::UnexpectedToken},
      {R"("text")", Error::UnexpectedToken},
      {"true", Error::UnexpectedToken},
      {"{" + four + R"(,"args":[]})", Error::UnknownField},
      {"{" + four + R"(,"command":"/d"})", Error::DuplicateField},
      {R"({"command":"/c","socket_path":"/s","capability":"k"})", Error::MissingField},
      {R"({"command":"/c","socket_path":"/s","capability":null,"owner_control_token_path":"/t"})",
       Error::UnexpectedToken},
      {R"({"command":7,"socket_path":"/s","capability":"k","owner_control_token_path":"/t"})", Error::UnexpectedToken},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

}  // namespace
}  // namespace orvex::divida
