// Decoding the params of runtime.orchestration.call (the one-member call
// object, the fence, the manifest expectation and the flags), the canonical
// form a call's input size is measured on, and the id-list check.
#include "divida/delegation/tool_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::divida {
namespace {

// The fence member that params places right after the call; it carries generation 1 and no
// execution members, which FenceManifestAndFlags relies on when it checks executionSourceId is
// absent.
constexpr std::string_view kFence =
    R"("fence":{"run_id":"11111111-1111-4111-8111-111111111111","run_generation":1,)"
    R"("runtime_session_id":"22222222-2222-4222-8222-222222222222",)"
    R"("process_instance_id":"33333333-3333-4333-8333-333333333333"})";
// A complete seven-member manifest; RefusedParams cuts manifest_version out of it to build a
// manifest the decoder must refuse.
constexpr std::string_view kManifest =
    R"("manifest":{"tool_name":"workflow_catalog","tool_digest":"d","maximum_input_bytes":4096,)"
    R"("maximum_output_bytes":524288,"capabilities":["orchestration.v1"],"manifest_digest":"m","manifest_version":1})";

// Params around `call` (the text after "call":), with `rest` members added.
std::string params(std::string_view call, std::string_view rest = "") {
  // Members are joined as text, so a non-empty `rest` must begin with its own comma; passing
  // kFence again as `rest` yields the params with a duplicated member.
  return R"({"protocol_major":1,"protocol_minor":1,"call":)" + std::string(call) + "," + std::string(kFence) +
         std::string(rest) + "}";
}

// Writes the decoded call the way its input size is measured, so a case can compare both the text
// and canonicalToolCallSize against one expected string.
std::string canonical(const OrchestrationToolCall& call) {
  std::string out;
  json::Writer w(out);
  writeCanonicalToolCall(w, call);
  return out;
}

TEST(ToolCallDecoding, AcceptedCallsAndTheirCanonicalForm) {
  struct Case {
    std::string name;
    std::string params;
    std::string canonical;
  };
  // Exercises normalisation at two levels: quorum_required given as text "2" must come out as the
  // number 2, the number 1 for cancellation_policy comes out as "detach", and the null deadline_ms
  // and parent_summary are left out.
  const std::string delegation =
      R"({"delegate_to_agent":{"destination_agent_id":"a","destination_room_id":"r","join_policy":"quorum",)"
      R"("quorum_required":"2","cancellation_policy":1,"deadline_ms":null,"idempotency_key":"k",)"
      R"("context":{"digest":"g","objective":"o","parent_summary":null}}})";
  // Each expected form shows what decoding changes: a missing maximum_records becomes 100, "5" and
  // 5.0 become 5, unknown arguments vanish, nulls are dropped, empty lists are filled in, and keys
  // follow the canonical order rather than the order given.
  const std::vector<Case> cases = {
      {"catalog defaults its count", params(R"({"workflow_catalog":{}})"),
       R"({"workflow_catalog":{"maximum_records":100}})"},
      {"count as number", params(R"({"workflow_catalog":{"maximum_records":5}})"),
       R"({"workflow_catalog":{"maximum_records":5}})"},
      {"count as text", params(R"({"workflow_catalog":{"maximum_records":"5"}})"),
       R"({"workflow_catalog":{"maximum_records":5}})"},
      {"count with a zero fraction", params(R"({"workflow_catalog":{"maximum_records":5.0}})"),
       R"({"workflow_catalog":{"maximum_records":5}})"},
      {"unknown argument skipped",
       params(R"({"report_checkpoint":{"note":{"x":[1]},"summary":"s","idempotency_key":"k"}})"),
       R"({"report_checkpoint":{"summary":"s","artifact_ids":[],"idempotency_key":"k"}})"},
      {"link without its path decodes",
       params(R"({"publish_artifact":{"kind":"link","title":"t","idempotency_key":"k","summary":null}})"),
       R"({"publish_artifact":{"kind":"link","title":"t","idempotency_key":"k"}})"},
      {"start keeps its own name",
       params(R"({"workflow_start":{"idempotency_key":"k","input_json":"{}","attachment_revision":3,)"
              R"("attachment_id":"a"}})"),
       R"({"workflow_start":{"attachment_id":"a","attachment_revision":3,"input_json":"{}","idempotency_key":"k"}})"},
      {"delegation: defaults filled, absent members left out at every level", params(delegation),
       R"({"delegate_to_agent":{"destination_agent_id":"a","destination_room_id":"r","context":{"objective":"o",)"
       R"("acceptance_criteria":[],"selected_message_ids":[],"artifact_ids":[],"constraints":[],"digest":"g"},)"
       R"("join_policy":"quorum","quorum_required":2,"cancellation_policy":"detach",)"
       R"("credential_policy":"destination_default","idempotency_key":"k"}})"},
      {"text escapes; bytes above 0x7f unchanged even when not UTF-8",
       params("{\"request_human_input\":{\"schema_json\":\"{}\",\"prompt\":\"a\\\"\\\\/\\t\\u001f\\u007f\","
              "\"options\":[[255,104]],\"expires_at_ms\":-1,\"idempotency_key\":\"k\"}}"),
       "{\"request_human_input\":{\"schema_json\":\"{}\",\"prompt\":\"a\\\"\\\\/\\t\\u001f\x7f\","
       "\"options\":[\"\xffh\"],\"expires_at_ms\":-1,\"idempotency_key\":\"k\"}}"},
  };
  // For every case, decoding must succeed, the written form must match byte for byte, and the
  // measured size must equal that text's length.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = readOrchestrationCallParams(c.params);
    ASSERT_TRUE(decoded) << errorName(decoded.error());
    EXPECT_EQ(canonical(decoded->call), c.canonical);
    EXPECT_EQ(canonicalToolCallSize(decoded->call), c.canonical.size());
  }
  // 44 is the byte length of {"workflow_catalog":{"maximum_records":100}}: 1 brace, 18 for the
  // quoted tool name, a colon, a brace, 17 for the quoted key, a colon, 3 digits and 2 closing
  // braces.
  EXPECT_EQ(canonicalToolCallSize(readOrchestrationCallParams(params(R"({"workflow_catalog":{}})"))->call), 44u);
}

TEST(ToolCallDecoding, FenceManifestAndFlags) {
  const auto plain = readOrchestrationCallParams(params(R"({"workflow_catalog":{}})"));
  ASSERT_TRUE(plain);
  // Without a manifest member the expectation stays default-constructed, and without replay_only
  // the flag is false.
  EXPECT_EQ(plain->manifest, ManifestExpectation{});
  EXPECT_FALSE(plain->replayOnly);
  EXPECT_EQ(plain->fence.runGeneration, 1u);
  EXPECT_FALSE(plain->fence.executionSourceId);

  // The manifest and replay_only are appended after the fence to check that both are read when
  // present.
  const auto full = readOrchestrationCallParams(
      params(R"({"workflow_catalog":{}})", "," + std::string(kManifest) + R"(,"replay_only":true)"));
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->replayOnly);
  EXPECT_EQ(full->manifest.capabilities, std::vector<std::string>{"orchestration.v1"});
  EXPECT_EQ(full->manifest.maximumOutputBytes, 524288u);

  // One execution member alone is a shape the fence check refuses, not the decoder.
  std::string fence(kFence);
  // size() - 1 is the fence's closing brace, so the execution member lands inside the fence
  // object.
  fence.insert(fence.size() - 1, R"(,"execution_source_id":"44444444-4444-4444-8444-444444444444")");
  const auto partial = readOrchestrationCallParams(
      R"({"protocol_major":1,"protocol_minor":1,"call":{"workflow_catalog":{}},)" + fence + "}");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->fence.executionSourceId, "44444444-4444-4444-8444-444444444444");
  EXPECT_FALSE(partial->fence.executionEpoch);
}

TEST(ToolCallDecoding, RefusedParams) {
  std::string sixKeyManifest(kManifest);
  // 21 is the length of `,"manifest_version":1` (comma, 18-character quoted key, colon, digit), so
  // exactly that member is removed.
  sixKeyManifest.replace(sixKeyManifest.find(R"(,"manifest_version":1)"), 21, "");
  struct Case {
    const char* name;
    std::string params;
  };
  // Refusals cover the call's shape, argument typing and duplicates, and ranges: -1 and 4294967296
  // (one past the unsigned 32-bit maximum) are refused, as are a fractional count, an unknown
  // enumeration name, a text replay_only and a repeated top-level member.
  const std::vector<Case> cases = {
      {"two tools in one call", params(R"({"workflow_catalog":{},"workflow_start":{}})")},
      {"empty call", params("{}")},
      {"call names no tool", params(R"({"workflow_catalogue":{}})")},
      {"call not an object", params(R"(["workflow_catalog"])")},
      {"arguments not an object", params(R"({"workflow_catalog":[]})")},
      {"argument twice", params(R"({"report_checkpoint":{"summary":"a","summary":"b","idempotency_key":"k"}})")},
      {"required argument missing", params(R"({"report_checkpoint":{"summary":"a"}})")},
      {"quorum below range", params(R"({"await_delegations":{"delegation_ids":[],"join_policy":"all",)"
                                    R"("quorum_required":-1,"idempotency_key":"k"}})")},
      {"quorum above range", params(R"({"await_delegations":{"delegation_ids":[],"join_policy":"all",)"
                                    R"("quorum_required":4294967296,"idempotency_key":"k"}})")},
      {"count not whole", params(R"({"workflow_catalog":{"maximum_records":5.5}})")},
      {"enumeration outside its table",
       params(R"({"publish_artifact":{"kind":"image","title":"t","idempotency_key":"k"}})")},
      {"replay_only as text", params(R"({"workflow_catalog":{}})", R"(,"replay_only":"true")")},
      {"manifest missing a member", params(R"({"workflow_catalog":{}})", "," + sixKeyManifest)},
      {"no fence", R"({"protocol_major":1,"protocol_minor":1,"call":{"workflow_catalog":{}}})"},
      {"no call", "{\"protocol_major\":1,\"protocol_minor\":1," + std::string(kFence) + "}"},
      {"member twice", params(R"({"workflow_catalog":{}})", "," + std::string(kFence))},
  };
  // Only failure is asserted here; which error each case yields is not checked.
  for (const Case& c : cases) {
    EXPECT_FALSE(readOrchestrationCallParams(c.params)) << c.name;
  }
}

TEST(ToolCallDecoding, UuidLists) {
  const std::string a = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string b = "0f0e0d0c-0b0a-4908-8706-050403020101";
  struct Case {
    std::vector<std::string> ids;
    bool accepted;
  };
  // The cases check that an empty list is accepted, distinct lowercase ids are accepted, a
  // repeated id is refused, upper-case hex is refused, and an id one character short is refused.
  for (const Case& c : std::vector<Case>{{{}, true},
                                         {{a, b}, true},
                                         {{a, b, a}, false},
                                         {{"0F0E0D0C-0B0A-4908-8706-050403020100"}, false},
                                         {{a.substr(1)}, false}}) {
    const auto checked = validateToolUuidList(c.ids);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.ids.size();
    if (!checked) {
      // Every refusal reports InvalidToolArguments, whatever the reason.
      EXPECT_EQ(checked.error(), Error::InvalidToolArguments);
    }
  }
}

}  // namespace
}  // namespace orvex::divida
