// libFuzzer target for the control envelope: arbitrary bytes, cut into
// lines as the serve loop cuts them, go through handleControlMessage into a
// real daemon context on a temporary store. Every line must be answered by
// exactly one compact JSON-RPC response on one line, within the frame
// limit, echoing either null or the request's own id; nothing may end the
// session. The first byte of an input also decides whether the store has
// lost durability, so both dispatcher paths are reached.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "divida/api/control_session.h"
#include "divida/api/dispatcher.h"
#include "divida/api/envelope.h"
#include "divida/daemon/daemon_context.h"
#include "divida/state/testing/store_fixture.h"

namespace {

using namespace orvex;
using namespace orvex::divida;

void check(bool condition) {
  if (!condition) std::abort();
}

// One store and session for the whole run: making a store per input would
// measure the file system, not the envelope.
struct Harness {
  orvex::divida::testing::StoreFixture store;
  DaemonContext context;
  std::unique_ptr<ControlSession> session;

  Harness() {
    context.io = &store.io;
    context.state = store.state.get();
    RuntimeConfiguration config;
    config.installationId = orvex::divida::testing::kTestInstallationId;
    config.capabilities = allCapabilities();
    config.context = &context;
    session = std::make_unique<ControlSession>(store.io, config);
  }
};

Harness& harness() {
  static Harness h;  // torn down at exit, which removes its store
  return h;
}

std::int64_t integerOf(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  check(ec == std::errc() && end == text.data() + text.size());
  return value;
}

void checkAnswer(std::string_view line, const std::string& response) {
  check(response.size() <= kMaxResponseBytes);
  check(response.find('\n') == std::string::npos);
  auto answer = json::parse(response, {.valueLimit = response.size(), .rejectDuplicateKeys = true});
  check(answer.has_value());
  check(answer->kind() == json::Value::Kind::Object);
  const json::Value* jsonrpc = answer->find("jsonrpc");
  check(jsonrpc != nullptr && jsonrpc->kind() == json::Value::Kind::String && jsonrpc->asString() == "2.0");
  const json::Value* result = answer->find("result");
  const json::Value* error = answer->find("error");
  check((result == nullptr) != (error == nullptr));
  if (error != nullptr) {
    const json::Value* code = error->find("code");
    check(code != nullptr && code->kind() == json::Value::Kind::Number);
    const json::Value* data = error->find("data");
    check(data != nullptr && data->find("error_code") != nullptr);
  }
  const json::Value* id = answer->find("id");
  check(id != nullptr);
  if (id->isNull()) return;
  // A non-null id is the request's own.
  auto request = json::parse(line, {.valueLimit = kMaxControlMessageBytes, .rejectDuplicateKeys = true});
  check(request.has_value());
  const json::Value* sent = request->find("id");
  check(sent != nullptr);
  if (sent->kind() == json::Value::Kind::Number) {
    // Echoed as the same integer, which may be spelt differently ("-0").
    check(id->kind() == json::Value::Kind::Number);
    check(integerOf(sent->numberText()) == integerOf(id->numberText()));
  } else {
    check(*sent == *id);
  }
}

void handleLine(ControlSession& session, std::string_view line) {
  // As the serve loop hands lines on: a too-long line is cut just past the
  // limit, otherwise one trailing carriage return is dropped.
  if (line.size() > kMaxControlMessageBytes) {
    line = line.substr(0, kMaxControlMessageBytes + 1);
  } else if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  check(handleControlMessage(session, line).has_value());
  std::array<std::string, kResponseRingSlots> batch;
  check(takeResponses(session, batch) == 1);
  responsesWritten(session);
  checkAnswer(line, batch[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  h.store.state->durabilityLost = !input.empty() && (input.front() & 1) != 0;
  while (!input.empty()) {
    const auto end = input.find('\n');
    handleLine(*h.session, input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}
