// runtime.orchestration.manifest through the dispatcher: the whole answer
// line against one computed independently by Python from the tool table's
// texts and digest rules, and the params and protocol refusals.
#include "divida/api/methods/orchestration.h"

#include <gtest/gtest.h>

#include <string>

#include "common/testing/python_oracle.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/delegation/testing/tool_table_oracle.h"

namespace orvex::divida {
namespace {

// Prints the expected response line: every schema and tool digest and the
// manifest digest recomputed from the signature texts, capabilities and bounds.
const std::string kManifestLineOracle = std::string("import hashlib, json\n") + testing::kToolTableOracle + R"PY(
sha = lambda text: hashlib.sha256(text.encode()).hexdigest()
entries, manifest_text = [], "1"
for name, capability, dotted, most_in, most_out, signature in tools:
    schema = sha(signature)
    tool = sha("%s|%s|orchestration.v1,%s|%d|%d" % (name, schema, dotted, most_in, most_out))
    manifest_text += "|%s:%s" % (name, tool)
    entries.append({"tool": name, "name": name, "schema_digest": schema, "tool_digest": tool,
                    "required_capabilities": ["orchestration_v1", capability],
                    "maximum_input_bytes": most_in, "maximum_output_bytes": most_out})
digest = sha(manifest_text)
result = {"manifest_version": 1, "manifest_digest": digest,
          "identity": {"manifest_version": 1, "manifest_digest": digest}, "tools": entries}
print(json.dumps({"jsonrpc": "2.0", "id": 1, "result": result}, separators=(",", ":")), end="")
)PY";

class OrchestrationManifest : public testing::DispatchTest {};

// The oracle prints the whole response line with id 1 and compact separators, so the comparison is
// byte for byte: any change in member order, key names or the texts fed to a digest makes this
// fail.
TEST_F(OrchestrationManifest, AnswerLineMatchesTheIndependentComputation) {
  const std::string expected = orvex::testing::runPython(kManifestLineOracle, "manifest_line");
  // An empty oracle output cannot be a response line, so stop here rather than compare both minors
  // against it.
  ASSERT_FALSE(expected.empty());
  // Both supported minors, 0 and 1, must give the identical line, so the manifest does not depend
  // on the minor.
  for (std::string_view minor : {"0", "1"}) {
    SCOPED_TRACE(std::string(minor));
    // The params are built by splicing the minor into the text, e.g. "0" gives
    // {"protocol_major":1,"protocol_minor":0}.
    call("runtime.orchestration.manifest", R"({"protocol_major":1,"protocol_minor":)" + std::string(minor) + "}");
    EXPECT_EQ(last, expected);
  }
  // The capabilities document names the same manifest.
  const auto capabilities = call("runtime.capabilities", R"({"protocol_major":1,"protocol_minor":1})");
  // The capabilities result's orchestration_manifest member, serialized, must appear right after
  // "identity": in the manifest line, so both methods name the same version and digest.
  EXPECT_NE(expected.find(R"("identity":)" +
                          json::serialize(*capabilities.find("result")->find("orchestration_manifest"))),
            std::string::npos);
  // Reading the manifest is a pure query: it must record no event.
  EXPECT_TRUE(state().events.empty());
}

TEST_F(OrchestrationManifest, ParamsAndProtocolAreChecked) {
  struct Case {
    const char* params;
    std::string_view errorCode;
  };
  // Minor 2 is above kProtocolMinor and major 2 is not kProtocolMajor, so both decode and then
  // fail the pair check; a missing minor, or a major of "x" that is not a numeric string, fails
  // the decode itself.
  for (const Case& c : {Case{R"({"protocol_major":1,"protocol_minor":2})", "incompatible_protocol"},
                        Case{R"({"protocol_major":2,"protocol_minor":0})", "incompatible_protocol"},
                        Case{R"({"protocol_major":1})", "invalid_parameters"},
                        Case{R"({"protocol_major":"x","protocol_minor":1})", "invalid_parameters"}}) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(errorCodeOf(call("runtime.orchestration.manifest", c.params)), c.errorCode);
  }
  // Repeated once outside the loop to pin the whole refusal envelope: code -32001, the name as
  // both message and error_code, and retryable false.
  call("runtime.orchestration.manifest", R"({"protocol_major":1,"protocol_minor":2})");
  EXPECT_EQ(last, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"incompatible_protocol",)"
                  R"("data":{"error_code":"incompatible_protocol","retryable":false}}})");
}

}  // namespace
}  // namespace orvex::divida
