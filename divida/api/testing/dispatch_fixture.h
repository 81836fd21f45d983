// Test support for the method arms: a daemon context over a real store in a
// temporary directory with the wall clock fixed, calls through the
// dispatcher answered as parsed JSON, and the ids, task objects and
// credential bindings the tests submit.
//
// Test-only; one test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.h"
#include "common/uuid.h"
#include "divida/api/dispatcher.h"
#include "divida/api/error_map.h"
#include "divida/daemon/daemon_context.h"
#include "divida/base/ids.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/usage/testing/run_binding.h"

namespace orvex::divida::testing {

inline constexpr std::int64_t kDispatchNowMs = 1700000000123;

// The protocol members of every request's params, a kept terminal's
// session id, and the n-th task object.
inline constexpr std::string_view kProtocol = R"("protocol_major":1,"protocol_minor":1)";
inline constexpr std::string_view kTerminal = "0123456789abcdef0123456789abcdef";

// The id of the run that task.submit makes under idempotency key "k<n>".
inline std::string submittedRunId(std::size_t n) { return nameBasedUuid("k" + std::to_string(n), kNsRun); }

// A valid credential binding, id canonicalId(900 + n), of the run of task
// n submitted under key "k<n>" in its workspace 1000 + n.
inline CredentialBinding submittedRunBinding(std::size_t n,
                                             std::optional<std::string> runtimeSessionLinkId = std::nullopt) {
  return runCredentialBinding({canonicalId(900 + n), canonicalId(n), submittedRunId(n), canonicalId(1000 + n),
                               std::move(runtimeSessionLinkId)});
}

// The task object of task.submit for task `n` in workspace 1000 + n;
// `extra` members are spliced in before the closing brace.
inline std::string submittedTaskJson(std::size_t n, const std::string& extra = "") {
  return R"({"id":")" + canonicalId(n) +
         R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
         R"("kind":"shared_project","root_path":"/w","generation":1},"title":"t","workspace_id":")" +
         canonicalId(1000 + n) +
         R"(","request":"r","computer":{"kind":"local"},"standing_spec_generation":1,"created_at_ms":1,)"
         R"("timeout_seconds":60)" +
         extra + "}";
}
inline std::string taskJson(std::size_t n) { return submittedTaskJson(n); }

// "ok" for a response that carries a result, the error_code of an error
// response; anything else (above all no response, which the call helpers
// give as null) is no answer and reads as a text saying so, never "ok".
inline std::string answerCode(const json::Value& response) {
  if (response.find("result") != nullptr) return "ok";
  const json::Value* error = response.find("error");
  if (error == nullptr) return "no answer: " + (response.isNull() ? std::string("none was given") : json::serialize(response));
  const json::Value* data = error->find("data");
  const json::Value* code = data != nullptr ? data->find("error_code") : nullptr;
  return code != nullptr && code->kind() == json::Value::Kind::String ? std::string(code->asString())
                                                                      : "an error without error_code: " + json::serialize(*error);
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    f.io.fixedWallClockMs = kDispatchNowMs;
    context.io = &f.io;
    context.state = f.state.get();
    context.defaultPolicyDigest = std::string(64, 'd');
  }

  // The response to `method` with the params text `params`; the response
  // line itself is kept in `last`.
  json::Value call(std::string_view method, const std::string& params) {
    auto parsed = json::parse(params, json::ParseOptions{.rejectDuplicateKeys = true});
    EXPECT_TRUE(parsed) << params;
    if (!parsed) return {};
    auto response = dispatchLocked(context, RequestId{std::int64_t{1}}, method, *parsed);
    EXPECT_TRUE(response) << method;
    last = response ? *response : std::string();
    auto value = json::parse(last, json::ParseOptions{.valueLimit = std::size_t{64} << 20});
    EXPECT_TRUE(value) << last.substr(0, 200);
    return value ? *value : json::Value{};
  }

  static std::string errorCodeOf(const json::Value& response) { return answerCode(response); }
  static std::string codeFor(Error e) { return std::string(rpcCodeFor(e).errorCode); }

  DurableState& state() { return *f.state; }

  StoreFixture f;
  DaemonContext context;
  std::string last;
};

}  // namespace orvex::divida::testing
