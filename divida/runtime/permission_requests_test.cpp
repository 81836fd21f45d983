// Agent permission requests end to end: the binding against vectors made
// with an independent implementation, binding and answering records on a
// real agent process (what the agent reads back is checked byte for byte),
// and on a real store the approval made from a request, its delivery
// outcomes, their expiry and the losses of processes and sessions. Every
// state a test commits must load again with the start-up loader.
#include "divida/runtime/permission_requests.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/records/fields.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/approval_resolution.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/testing/seeded_records.h"
#include "divida/runtime/acp_inbound.h"
#include "divida/runtime/testing/acp_test_support.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The variable only forces AddGlobalTestEnvironment to run during static initialization, before
// any test; gtest takes ownership of the environment object, and nothing reads the pointer, hence
// [[maybe_unused]].
[[maybe_unused]] auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

// Base time in milliseconds. Every time in the tests is an offset from it, so expected values are
// exact sums: an approval requested at kT0 + 100 expires at kT0 + 300'100.
constexpr std::int64_t kT0 = 1'765'706'550'000;
// 64 lowercase hex digits, the shape of a digest. The contexts store it as their policy digest and
// resolve() passes the same value, so resolution sees the policy the approval was requested under.
const std::string kPolicy(64, '7');

using testing::idOf;

// Error names as strings let one table column hold either an expected output or an expected error.
std::string errorText(Error e) { return std::string(errorName(e)); }

template <typename T>
std::string outcomeOf(const Result<T>& r) {
  // "ok" on success, else the error's name, so one EXPECT_EQ checks both whether a call succeeded
  // and which refusal came back.
  return r ? "ok" : errorText(r.error());
}

// ---- The binding ------------------------------------------------------------

// The params text of the vectors below and its SHA-256.
constexpr std::string_view kVectorParams =
    R"({"sessionId":"s1","options":[{"optionId":"yes","name":"Yes","kind":"allow_once"}]})";
// Default permissionBindingDigest of every observation built by permissionObservation, so the
// vectors and most other tests hash the same params digest.
constexpr std::string_view kVectorPayloadDigest = "5d980a640243e70f25d05eceb7503111bd6f103ea492d768faaec6dfbb24221f";

// Builds a permission-request observation in backend session "s1". Both request ids are optional,
// so a test can give the integer, the text or neither; giving neither reaches
// PermissionRequestMissingId.
ObservationBody permissionObservation(std::optional<std::int64_t> integerId, std::optional<std::string> textId,
                                      std::string digest = std::string(kVectorPayloadDigest)) {
  ObservationBody body;
  body.kind = ObservationKind::PermissionRequest;
  body.backendSessionId = "s1";
  body.requestIdInteger = integerId;
  body.requestIdString = std::move(textId);
  body.permissionBindingDigest = std::move(digest);
  return body;
}

// Static, so the three ids are built once. They equal kRun, kSession and kProcess of the state
// tests, and the generation is 1 there too, so a binding made here names the seeded run, session
// and process.
AgentSessionIdentity vectorContext() {
  static const std::string run = idOf(3), session = idOf(10), process = idOf(11);
  return {run, 1, session, process};
}

// The vectors were computed with Python's hashlib and struct:
//   lp = lambda b: struct.pack('<Q', len(b)) + b
//   h1 = sha256(lp(run) + pack('<Q', gen) + lp(session) + lp(process) + lp(b"s1")
//               + (b"\x00" + pack('>q', id) if integer else b"\x01" + lp(id)) + lp(payload_digest_hex))
//   u = bytearray(sha256(lp(b"acp-permission") + lp(h1_hex)).digest()[:16]); version 5, RFC 4122 variant
TEST(PermissionBinding, MatchesAnIndependentComputation) {
  // Checks the input first: if this fails, the vectors below were computed from other params, and
  // their mismatch says nothing about the binding.
  EXPECT_EQ(sha256Hex(kVectorParams), kVectorPayloadDigest);
  struct Vector {
    ObservationBody observation;
    std::string digest;
    std::string id;
  };
  // Integer 7 and text "7" share their digits yet must give different digests and ids, because the
  // formula tags the two kinds differently; -2 checks that a negative id is hashed as a signed
  // eight-byte value.
  const std::vector<Vector> vectors = {
      {permissionObservation(7, std::nullopt), "2087a8d61c18223b19e153790f80ef461503e4bdf89a4064e2972049d7e4e172",
       "96a1c586-bb64-5ac6-84a1-981f11479717"},
      {permissionObservation(std::nullopt, "7"), "5de0b55102bc129d3fcc233cc0b4005576bcabc51f6995f94fc2243447fbbe72",
       "0b07d5a2-a73a-5959-8c8b-7ddc1f2515f9"},
      {permissionObservation(-2, std::nullopt), "2e19eb056bb9d52b8544f0d3f7cce38a0be739f701a7d90833f1b8380da3b4d4",
       "0c6e4e01-cb42-58e1-b3dd-6901e33277c9"},
  };
  // Each vector must match both the digest and the UUID made from it, so an error in either the
  // hash step or the UUID step shows up.
  for (const Vector& v : vectors) {
    const auto binding = permissionBindingId(vectorContext(), v.observation);
    ASSERT_TRUE(binding) << errorName(binding.error());
    EXPECT_EQ(binding->bindingDigest, v.digest);
    EXPECT_EQ(binding->bindingId, v.id);
  }
}

TEST(PermissionBinding, AnyDifferenceGivesAnotherBinding) {
  const std::string otherId = idOf(99);
  struct Case {
    const char* name;
    std::function<void(AgentSessionIdentity&, ObservationBody&)> change;
  };
  // Each case changes exactly one input of the base (integer id 7 in session "s1" under
  // vectorContext), showing that every identity field, the params digest and even the kind of the
  // request id reach the digest.
  const std::vector<Case> cases = {
      {"run", [&](AgentSessionIdentity& c, ObservationBody&) { c.runId = otherId; }},
      {"generation", [](AgentSessionIdentity& c, ObservationBody&) { c.runGeneration = 2; }},
      {"runtime session", [&](AgentSessionIdentity& c, ObservationBody&) { c.runtimeSessionId = otherId; }},
      {"process", [&](AgentSessionIdentity& c, ObservationBody&) { c.processInstanceId = otherId; }},
      {"backend session", [](AgentSessionIdentity&, ObservationBody& o) { o.backendSessionId = "s2"; }},
      {"request id", [](AgentSessionIdentity&, ObservationBody& o) { o.requestIdInteger = 8; }},
      {"request id as text", [](AgentSessionIdentity&, ObservationBody& o) {
         o.requestIdInteger.reset();
         o.requestIdString = "7";
       }},
      {"params", [](AgentSessionIdentity&, ObservationBody& o) { o.permissionBindingDigest = std::string(64, '0'); }},
  };
  const auto base = permissionBindingId(vectorContext(), permissionObservation(7, std::nullopt));
  ASSERT_TRUE(base);
  // Computing the same binding twice gives the same id: the binding depends only on its inputs.
  EXPECT_EQ(permissionBindingId(vectorContext(), permissionObservation(7, std::nullopt))->bindingId,
            base->bindingId);
  // Holds the base id and every id made so far; each new id must be absent from it, so no two of
  // the nine inputs collide.
  std::vector<std::string> seen{base->bindingId};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSessionIdentity context = vectorContext();
    ObservationBody observation = permissionObservation(7, std::nullopt);
    c.change(context, observation);
    const auto binding = permissionBindingId(context, observation);
    ASSERT_TRUE(binding);
    EXPECT_TRUE(isUuid(binding->bindingId));
    // Index 14 is the first character of the third group (8 + 1 + 4 + 1) and holds the version, 5;
    // index 19 starts the fourth group and must be 8, 9, a or b for the RFC 4122 variant.
    EXPECT_EQ(binding->bindingId[14], '5');
    EXPECT_NE(std::string_view("89ab").find(binding->bindingId[19]), std::string_view::npos);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), binding->bindingId), 0);
    seen.push_back(binding->bindingId);
  }
}

TEST(PermissionBinding, NeedsARequestIdAndAPayloadDigest) {
  ObservationBody noId = permissionObservation(std::nullopt, std::nullopt);
  EXPECT_EQ(permissionBindingId(vectorContext(), noId).error(), Error::PermissionRequestMissingId);
  ObservationBody noDigest = permissionObservation(7, std::nullopt);
  // The params digest is removed while the integer id stays, so only PermissionBindingMissing can
  // be the cause.
  noDigest.permissionBindingDigest.reset();
  EXPECT_EQ(permissionBindingId(vectorContext(), noDigest).error(), Error::PermissionBindingMissing);
}

TEST(PermissionReply, Lines) {
  const AcpRequestId seven{std::int64_t{7}};
  // A text id holding quotes checks that the id is written back as an escaped JSON string.
  const AcpRequestId text{std::string("req \"a\"")};
  struct Case {
    AcpRequestId id;
    std::optional<std::string> option;
    bool selected;
    std::string expected;  // the line, or the error's name
  };
  // The option id must be 1 to 512 bytes without a NUL: 512 'o' is accepted, while 513, empty and
  // "a\0b" are InvalidIdentifier. A selected reply needs an option and a cancelled one must not
  // have one; a newline in the id comes out escaped as \n.
  const std::vector<Case> cases = {
      {seven, "allow", true, R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})"},
      {text, std::nullopt, false, R"({"jsonrpc":"2.0","id":"req \"a\"","result":{"outcome":{"outcome":"cancelled"}}})"},
      {seven, "x\ny", true, R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"x\ny"}}})"},
      {seven, std::string(512, 'o'), true, "ok"},
      {seven, std::nullopt, true, "InvalidPermissionDecision"},
      {seven, "allow", false, "InvalidPermissionDecision"},
      {seven, "", true, "InvalidIdentifier"},
      {seven, std::string(513, 'o'), true, "InvalidIdentifier"},
      {seven, std::string("a\0b", 3), true, "InvalidIdentifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The writer takes a string_view option, so the table's optional string is viewed here; an
    // absent option stays absent.
    std::optional<std::string_view> option;
    if (c.option) option = *c.option;
    const auto line = writePermissionReply(c.id, option, c.selected);
    // A 512-byte option makes a line too long to spell out, so only success is checked.
    if (c.expected == "ok") {
      EXPECT_TRUE(line);
    } else if (line) {
      EXPECT_EQ(*line, c.expected);
    } else {
      EXPECT_EQ(errorText(line.error()), c.expected);
    }
  }
}

TEST(PermissionAnswerMapping, FollowsTheDecision) {
  EXPECT_EQ(permissionAnswerFor(ApprovalDecision::Approved), PermissionAnswer::Allow);
  EXPECT_EQ(permissionAnswerFor(ApprovalDecision::Denied), PermissionAnswer::Reject);
  EXPECT_EQ(permissionAnswerFor(ApprovalDecision::Cancelled), PermissionAnswer::Cancel);
  // Expired maps to Cancel like Cancelled: an approval that ran out never becomes an allow or a
  // reject.
  EXPECT_EQ(permissionAnswerFor(ApprovalDecision::Expired), PermissionAnswer::Cancel);
}

// ---- On a real agent process ------------------------------------------------

std::string permissionLine(const std::string& id, const std::string& session, const std::string& options,
                           const std::string& extra = "") {
  // The id is spliced in raw, so 7 makes an integer JSON-RPC id and "7" a text one; extra, if
  // given, must end with a comma because it sits before "options". Each line ends in a newline,
  // which start() counts.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"session/request_permission","params":{"sessionId":")" +
         session + R"(",)" + extra + R"("options":[)" + options + "]}}\n";
}

// One permission option with the given id and kind; its name is always "N".
std::string option(const std::string& id, const std::string& kind) {
  return R"({"optionId":")" + id + R"(","name":"N","kind":")" + kind + R"("})";
}

// Allow on these picks "yes" (the allow_once), and Reject picks "no" (the reject_once).
const std::string kBothOptions = option("yes", "allow_once") + "," + option("no", "reject_once");

// An agent that writes prepared request lines, then copies the first
// `answers` lines it reads into a file and waits. The client knows the
// sessions "s1" and "s2".
class PermissionAgent : public ::testing::Test {
 protected:
  void TearDown() override { client.reset(); }

  // The agent's script copies the first `answers` lines of its input to the answers file with
  // head, then runs `after`; by default it sleeps, so the process stays alive during the test.
  // With answers 0 nothing is copied. count is the number of prepared lines, one inbound message
  // each.
  void start(const std::string& lines, int answers, const std::string& after = "exec sleep 60") {
    std::size_t count = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    client = testing::spawnReadyShellAgent(
        io, dir.path(), lines,
        (answers > 0 ? "head -n " + std::to_string(answers) + " > '" + dir / "answers" + "'; " : "") + after);
    ASSERT_TRUE(client);
    // Both multiplexing flags are set before "s2" is registered as a second running session, so
    // requests naming either "s1" or "s2" find their session.
    client->capabilities.multiplexing = true;
    client->multipleSessions = true;
    ASSERT_TRUE(registerClientSession(*client, "s2", RuntimeSessionState::Running));
    // One handleAcpInbound call per prepared line, each with a deadline 10 s ahead, so every
    // request has become a record before the test body runs.
    for (std::size_t i = 0; i < count; ++i) {
      const auto handled = handleAcpInbound(*client, monotonicMs(io) + 10'000);
      ASSERT_TRUE(handled) << errorName(handled.error());
    }
  }

  // What the agent has read, once it has `lines` lines.
  std::string answers(std::size_t lines) { return testing::awaitFileLines(dir / "answers", lines); }

  // Binds request `id` under a binding made from its own observation.
  PermissionBinding bind(const AcpRequestId& id) {
    // The params digest is fixed at 64 'd' and the context is vectorContext, so the binding
    // depends only on the request id.
    ObservationBody body = permissionObservation(std::nullopt, std::nullopt, std::string(64, 'd'));
    // The id's alternative picks the observation field, so integer 7 and text "7" get different
    // bindings, as FindsRecordsByIdOfTheSameKind requires.
    if (const auto* n = std::get_if<std::int64_t>(&id)) {
      body.requestIdInteger = *n;
    } else {
      body.requestIdString = std::get<std::string>(id);
    }
    auto binding = permissionBindingId(vectorContext(), body);
    EXPECT_TRUE(binding);
    const auto bound = bindPermissionRequest(*client, id, binding->bindingId, binding->bindingDigest);
    EXPECT_TRUE(bound) << errorName(bound.error());
    return *binding;
  }

  testing::TempDir dir;
  PosixIo io;
  // dir and io are declared before client, so C++ destroys the client first when the fixture ends.
  std::unique_ptr<ProcessClient> client;
};

// Two requests with the same digits but different id kinds become two distinct records; id 8 was
// never sent, so it finds nothing.
TEST_F(PermissionAgent, FindsRecordsByIdOfTheSameKind) {
  start(permissionLine("7", "s1", kBothOptions) + permissionLine(R"("7")", "s1", kBothOptions), 0);
  PermissionRequestRecord* integer = findPermissionRecord(*client, AcpRequestId(std::int64_t{7}));
  PermissionRequestRecord* text = findPermissionRecord(*client, AcpRequestId(std::string("7")));
  ASSERT_NE(integer, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(integer, text);
  EXPECT_EQ(findPermissionRecord(*client, AcpRequestId(std::int64_t{8})), nullptr);
  // Bindings of the two ids differ, so each record gets its own.
  EXPECT_NE(bind(AcpRequestId(std::int64_t{7})).bindingId, bind(AcpRequestId(std::string("7"))).bindingId);
}

TEST_F(PermissionAgent, BindingIsCheckedAndHappensOnce) {
  start(permissionLine("1", "s1", kBothOptions) + permissionLine("2", "s1", kBothOptions), 1);
  const AcpRequestId one{std::int64_t{1}};
  // A well-formed lowercase UUID and a 64-digit lowercase digest are accepted as they are;
  // bindPermissionRequest checks their form here, not that they were derived from this request.
  const std::string goodId = "0b07d5a2-a73a-5959-8c8b-7ddc1f2515f9";
  const std::string goodDigest(64, 'e');
  struct Case {
    const char* name;
    std::string id;
    std::string digest;
  };
  // Each malformed pair is refused with InvalidPermissionBinding, and the check that follows shows
  // none of them bound the record.
  const std::vector<Case> malformed = {
      {"uppercase hex in the id", "0B07d5a2-a73a-5959-8c8b-7ddc1f2515f9", goodDigest},
      {"id without hyphens", std::string(36, 'a'), goodDigest},
      {"short id", goodId.substr(1), goodDigest},
      {"uppercase digest", goodId, std::string(64, 'E')},
      {"short digest", goodId, std::string(63, 'e')},
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomeOf(bindPermissionRequest(*client, one, c.id, c.digest)), "InvalidPermissionBinding");
  }
  EXPECT_FALSE(findPermissionRecord(*client, one)->bound);
  // A well-formed pair for an id the agent never sent: UnknownPermissionRequest.
  EXPECT_EQ(outcomeOf(bindPermissionRequest(*client, AcpRequestId(std::int64_t{3}), goodId, goodDigest)),
            "UnknownPermissionRequest");

  ASSERT_EQ(outcomeOf(bindPermissionRequest(*client, one, goodId, goodDigest)), "ok");
  // Binding again with the same pair succeeds; a different digest or a different id is
  // PermissionBindingConflict, and the first pair stays on the record.
  EXPECT_EQ(outcomeOf(bindPermissionRequest(*client, one, goodId, goodDigest)), "ok");
  EXPECT_EQ(outcomeOf(bindPermissionRequest(*client, one, goodId, std::string(64, 'f'))), "PermissionBindingConflict");
  EXPECT_EQ(outcomeOf(bindPermissionRequest(*client, one, "96a1c586-bb64-5ac6-84a1-981f11479717", goodDigest)),
            "PermissionBindingConflict");
  const PermissionRequestRecord& record = *findPermissionRecord(*client, one);
  EXPECT_EQ(record.bindingId, goodId);
  EXPECT_EQ(record.bindingDigest, goodDigest);

  // Once answered, even the same pair is refused with PermissionAlreadyAnswered: the answered
  // check comes before the rule that a repeat is a success.
  ASSERT_TRUE(answerPermissionRequest(*client, goodId, PermissionAnswer::Cancel));
  EXPECT_EQ(outcomeOf(bindPermissionRequest(*client, one, goodId, goodDigest)), "PermissionAlreadyAnswered");
}

// One request per row; each is answered and the agent's copy of the
// answers is compared line by line.
TEST_F(PermissionAgent, AnswersChooseTheActionScopedOption) {
  struct Case {
    const char* name;
    std::string options;
    PermissionAnswer answer;
    std::string outcome;  // what the agent reads, or the error's name
  };
  const std::string selected = R"({"outcome":"selected","optionId":)";
  const std::string cancelled = R"({"outcome":"cancelled"})";
  // Eight rows; the last two are refused and write nothing, so the agent waits for six lines, not
  // eight.
  const std::vector<Case> cases = {
      {"allow skips allow_always", option("always", "allow_always") + "," + option("once", "allow_once"),
       PermissionAnswer::Allow, selected + R"("once"})"},
      {"reject prefers reject_once", option("rA", "reject_always") + "," + option("rO", "reject_once"),
       PermissionAnswer::Reject, selected + R"("rO"})"},
      {"reject falls back to reject_always", option("a", "allow_once") + "," + option("rA", "reject_always"),
       PermissionAnswer::Reject, selected + R"("rA"})"},
      {"reject without a reject option", option("a", "allow_once"), PermissionAnswer::Reject, cancelled},
      {"reject with an unknown kind", option("u", "sometimes"), PermissionAnswer::Reject, cancelled},
      {"cancel", kBothOptions, PermissionAnswer::Cancel, cancelled},
      {"allow with an unknown kind", option("u", "sometimes"), PermissionAnswer::Allow,
       "ActionScopedAllowUnavailable"},
      {"allow with allow_always only", option("always", "allow_always"), PermissionAnswer::Allow,
       "ActionScopedAllowUnavailable"},
  };
  std::string lines;
  // Row i becomes request id i in session "s1".
  for (std::size_t i = 0; i < cases.size(); ++i) lines += permissionLine(std::to_string(i), "s1", cases[i].options);
  start(lines, 6);
  std::string expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const AcpRequestId id{static_cast<std::int64_t>(i)};
    const PermissionBinding binding = bind(id);
    const auto answered = answerPermissionRequest(*client, binding.bindingId, cases[i].answer);
    // A refused answer leaves its record unanswered and adds no expected line.
    if (!answered) {
      EXPECT_EQ(errorText(answered.error()), cases[i].outcome);
      EXPECT_FALSE(findPermissionRecord(*client, id)->answered);
      continue;
    }
    EXPECT_TRUE(findPermissionRecord(*client, id)->answered);
    EXPECT_EQ(answered->bindingId, binding.bindingId);
    EXPECT_EQ(answered->bindingDigest, binding.bindingDigest);
    EXPECT_EQ(answered->answer, cases[i].answer);
    // Rows that select an option carry its id in the outcome; the answer's optionDigest must be
    // the SHA-256 of that id, and absent for cancelled rows.
    const auto at = cases[i].outcome.find(R"("optionId":")");
    if (at == std::string::npos) {
      EXPECT_FALSE(answered->optionDigest);
    } else {
      // at + 12 skips "optionId":" (12 characters), and the length also drops the closing "} (2
      // more); for {"outcome":"selected","optionId":"once"} this yields once.
      const std::string chosen = cases[i].outcome.substr(at + 12, cases[i].outcome.size() - at - 14);
      EXPECT_EQ(answered->optionDigest, sha256Hex(chosen));
    }
    // The reply line the agent should have read for this row, appended in the order the answers
    // were written.
    expected += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{"outcome":)" + cases[i].outcome + "}}\n";
  }
  // Six lines arrive in request order, since each row is answered before the next is bound.
  EXPECT_EQ(answers(6), expected);
}

TEST_F(PermissionAgent, AnswerRefusals) {
  start(permissionLine("1", "s1", kBothOptions) + permissionLine(R"("two")", "s1", kBothOptions), 1);
  const PermissionBinding one = bind(AcpRequestId(std::int64_t{1}));
  // An uppercase UUID is refused by its form, before any record is looked up.
  EXPECT_EQ(outcomeOf(answerPermissionRequest(*client, "96A1C586-BB64-5AC6-84A1-981F11479717", PermissionAnswer::Allow)),
            "InvalidPermissionBinding");
  // Request "two" is unbound: no record answers to any binding id yet.
  EXPECT_EQ(outcomeOf(answerPermissionRequest(*client, "0b07d5a2-a73a-5959-8c8b-7ddc1f2515f9", PermissionAnswer::Allow)),
            "UnknownPermissionRequest");
  PermissionRequestRecord& record = *findPermissionRecord(*client, AcpRequestId(std::int64_t{1}));
  // Clearing the flag on the stored record reaches the refusal for a bound record without a
  // digest; it is set back before the real answer.
  record.bindingDigestPresent = false;
  EXPECT_EQ(outcomeOf(answerPermissionRequest(*client, one.bindingId, PermissionAnswer::Allow)),
            "PermissionBindingMissing");
  record.bindingDigestPresent = true;
  // Allow picks "yes", the allow_once of kBothOptions.
  ASSERT_EQ(outcomeOf(answerPermissionRequest(*client, one.bindingId, PermissionAnswer::Allow)), "ok");
  // A second answer is refused even when its kind differs; the agent's single line is the allow.
  EXPECT_EQ(outcomeOf(answerPermissionRequest(*client, one.bindingId, PermissionAnswer::Reject)),
            "PermissionAlreadyAnswered");
  EXPECT_EQ(answers(1),
            R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"selected","optionId":"yes"}}})" "\n");
}

// The test thread started the client and owns it, so both calls from another thread return
// NotProcessOwner.
TEST_F(PermissionAgent, OnlyTheOwnerThreadBindsAndAnswers) {
  start(permissionLine("1", "s1", kBothOptions), 0);
  const std::string id = "0b07d5a2-a73a-5959-8c8b-7ddc1f2515f9";
  Result<void> bound;
  Result<AnsweredPermission> answered;
  std::thread other([&] {
    bound = bindPermissionRequest(*client, AcpRequestId(std::int64_t{1}), id, std::string(64, 'e'));
    answered = answerPermissionRequest(*client, id, PermissionAnswer::Allow);
  });
  // Joined before the results are read, so the test thread sees what the other thread stored.
  other.join();
  EXPECT_EQ(outcomeOf(bound), "NotProcessOwner");
  EXPECT_EQ(outcomeOf(answered), "NotProcessOwner");
  // The refused bind left the record unbound.
  EXPECT_FALSE(client->permissionRequests[0].bound);
}

TEST_F(PermissionAgent, AnAnswerThatCannotBeWrittenLeavesTheRecordUnanswered) {
  // The agent exits right after writing its request: its input is closed.
  start(permissionLine("1", "s1", kBothOptions), 0, "exit 0");
  // Binding works on the record alone; the request was read before the agent exited.
  const PermissionBinding binding = bind(AcpRequestId(std::int64_t{1}));
  siginfo_t info{};
  // Waits until the agent has exited, so its input is surely closed before the answer is written;
  // WNOWAIT leaves the child unreaped.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*client->pid), &info, WEXITED | WNOWAIT), 0);
  const auto answered = answerPermissionRequest(*client, binding.bindingId, PermissionAnswer::Allow);
  ASSERT_FALSE(answered);
  // The failed write leaves the record unanswered.
  EXPECT_FALSE(client->permissionRequests[0].answered);
}

TEST_F(PermissionAgent, CancellingASessionAnswersOnlyItsOpenRequests) {
  // Requests 1, 3 and "4" belong to s1 and request 2 to s2; the agent copies three lines.
  start(permissionLine("1", "s1", kBothOptions) + permissionLine("2", "s2", kBothOptions) +
            permissionLine("3", "s1", kBothOptions) + permissionLine(R"("4")", "s1", kBothOptions),
        3);
  const PermissionBinding three = bind(AcpRequestId(std::int64_t{3}));
  // Request 3 is answered first, so cancelling s1 must skip it.
  ASSERT_TRUE(answerPermissionRequest(*client, three.bindingId, PermissionAnswer::Allow));
  // Writes cancelled for 1 and "4" in record order, after 3's allow; request 2 of s2 gets nothing.
  ASSERT_TRUE(cancelSessionPermissionRequests(*client, "s1"));
  EXPECT_EQ(answers(3),
            R"({"jsonrpc":"2.0","id":3,"result":{"outcome":{"outcome":"selected","optionId":"yes"}}})" "\n"
            R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"cancelled"}}})" "\n"
            R"({"jsonrpc":"2.0","id":"4","result":{"outcome":{"outcome":"cancelled"}}})" "\n");
  // Records keep arrival order: index 1 is request 2 of s2, still open.
  EXPECT_TRUE(client->permissionRequests[0].answered);
  EXPECT_FALSE(client->permissionRequests[1].answered);
  EXPECT_TRUE(client->permissionRequests[3].answered);
  // Nothing is left to cancel: no further line is written.
  ASSERT_TRUE(cancelSessionPermissionRequests(*client, "s1"));
}

// ---- On the durable state ---------------------------------------------------

// Everything a refused operation must leave as it was.
struct Observed {
  // The tables are compared whole, events only by count; snapshotVersion catches any commit.
  std::vector<Approval> approvals;
  std::vector<RuntimeSession> sessions;
  std::vector<Run> runs;
  std::size_t events = 0;
  std::uint64_t snapshotVersion = 0;
  bool operator==(const Observed&) const = default;
};

// The same ids as vectorContext: R = idOf(10) in P = idOf(11), R2 = idOf(12) in P2 = idOf(13), all
// of run idOf(3).
const std::string kRun = idOf(3), kSession = idOf(10), kProcess = idOf(11), kSession2 = idOf(12),
                  kProcess2 = idOf(13);

// A store holding a working run (generation 1) whose runtime session R
// runs in process P; a second session R2 of the same run lives in process
// P2. With the helpers that ask, resolve and deliver approvals of the run.
struct StateSeed {
  StateSeed() {
    DurableState& s = state();
    // A Working run created at kT0, then two running sessions: R with backend session "s1" and R2
    // with "s9".
    testing::seedTaskAndRun(s, {idOf(1), kRun, idOf(2), idOf(4), RunState::Working, kT0});
    EXPECT_TRUE(setRuntimeSessionState(s, session(kSession, kProcess, "s1")));
    EXPECT_TRUE(setRuntimeSessionState(s, session(kSession2, kProcess2, "s9")));
  }

  // Agent-reported sessions of kRun, last changed at kT0 + 10.
  static RuntimeSession session(const std::string& id, const std::string& process, const std::string& backend) {
    return testing::agentReportedSession(id, kRun, process, backend, RuntimeSessionState::Running, kT0 + 10);
  }

  // Defaults to R in P at generation 1. Both policy flags are on, so file and external mutations
  // can both become approvals.
  RuntimeSessionContext context(const std::string& session = kSession, const std::string& process = kProcess) {
    RuntimeSessionContext c;
    c.state = &state();
    c.session.runId = kRun;
    c.session.runGeneration = 1;
    c.session.runtimeSessionId = session;
    c.session.processInstanceId = process;
    c.backendId = "test-agent";
    // The backend session follows the runtime session, matching the seeded sessions.
    c.backendSessionId = session == kSession ? "s1" : "s9";
    c.launchDigest = std::string(64, 'a');
    c.policyDigest = kPolicy;
    c.filesystemWrite = true;
    c.externalMutation = true;
    c.negotiatedProtocolVersion = 1;
    c.terminalMode = TerminalMode::AgentReported;
    return c;
  }

  // ExternalMutation by default, which context() allows.
  static ObservationBody request(std::int64_t id, ApprovalActionKind kind = ApprovalActionKind::ExternalMutation,
                                 const std::string& backend = "s1") {
    ObservationBody body = permissionObservation(id, std::nullopt);
    body.approvalActionKind = kind;
    body.backendSessionId = backend;
    return body;
  }

  // Stores the approval of request `id` and answers its id.
  std::string approve(std::int64_t id, const RuntimeSessionContext& c, std::int64_t now = kT0 + 100) {
    // The observation's backend session comes from the context, so an approval for R2 names "s9".
    ObservationBody body = request(id, ApprovalActionKind::ExternalMutation, *c.backendSessionId);
    const auto stored = requestRuntimeApproval(c, body, now);
    // true means a new approval was stored; false, meaning one was already there, fails the test
    // as well.
    EXPECT_TRUE(stored && *stored) << (stored ? "not stored" : errorText(stored.error()));
    // The binding id is the approval's id, as ARequestBecomesOnePendingApprovalWithItsEvent shows.
    return permissionBindingIdForContext(c, body)->bindingId;
  }

  // approval.resolve's path: the decision waits for delivery.
  Approval resolve(const std::string& id, ApprovalDecision decision, std::int64_t now) {
    // Passes the stored nonce, generation and payload digest together with kPolicy and the actor
    // "operator".
    const Approval& a = approval(id);
    const auto r = resolveApprovalRequest(
        state(), {a.id, decision, *a.nonce, "operator", *a.runGeneration, a.payloadDigest}, kPolicy, now);
    EXPECT_TRUE(r) << errorName(r.error());
    // On failure an empty Approval is returned after the expectation has reported it.
    return r ? *r : Approval{};
  }

  Result<Approval> deliver(const std::string& id, DeliveryOutcome outcome, std::int64_t now) {
    const Approval& a = approval(id);
    // Passes the delivery's own session, process and digest, so only outcome and time vary;
    // mismatches are tested by calling recordApprovalDelivery directly.
    return recordApprovalDelivery(state(), id, a.runtimeDelivery->runtimeSessionLinkId,
                                  a.runtimeDelivery->processInstanceId,
                                  a.runtimeDelivery->requestPayloadBindingDigest, outcome, now);
  }

  // Returns a reference into state().approvals; code that then grows the table copies first, as
  // the full-table test does with model.
  const Approval& approval(const std::string& id) { return state().approvals[*findIndex<Approval>(state(), id)]; }
  const RuntimeSession& storedSession(const std::string& id) {
    return state().runtimeSessions[*findIndex<RuntimeSession>(state(), id)];
  }
  // The seeded store holds one run.
  const Run& run() { return state().runs[0]; }

  Observed observe() {
    // Copies the tables, so a later comparison sees any change made in between.
    return {state().approvals, state().runtimeSessions, state().runs, state().events.size(),
            state().snapshotVersion};
  }


  DurableState& state() { return *store.state; }
  // Owns the durable state; newestCommitLoads reloads its latest commit.
  testing::StoreFixture store;
};

class PermissionState : public ::testing::Test, public StateSeed {};

TEST_F(PermissionState, ARequestBecomesOnePendingApprovalWithItsEvent) {
  const ObservationBody body = request(7);
  // Computed before storing: the approval's id and payload digest must equal this binding.
  const auto binding = permissionBindingIdForContext(context(), body);
  ASSERT_TRUE(binding);
  // Read first, so the test can show that storing made exactly one commit.
  const std::uint64_t version = state().snapshotVersion;
  const auto stored = requestRuntimeApproval(context(), body, kT0 + 100);
  ASSERT_TRUE(stored) << errorName(stored.error());
  EXPECT_TRUE(*stored);

  ASSERT_EQ(state().approvals.size(), 1u);
  const Approval a = state().approvals[0];
  EXPECT_EQ(a.id, binding->bindingId);
  EXPECT_EQ(a.runId, kRun);
  EXPECT_EQ(a.runGeneration, 1u);
  EXPECT_EQ(a.actionKind, ApprovalActionKind::ExternalMutation);
  // The normalized target of ExternalMutation.
  EXPECT_EQ(a.normalizedTarget, "acp:external-mutation");
  EXPECT_EQ(a.payloadDigest, binding->bindingDigest);
  ASSERT_TRUE(a.nonce);
  // The nonce is a lowercase hex digest distinct from the payload digest.
  EXPECT_TRUE(isLowercaseHexDigest(*a.nonce));
  EXPECT_NE(*a.nonce, a.payloadDigest);
  EXPECT_EQ(a.policyDigest, kPolicy);
  EXPECT_EQ(a.decision, ApprovalDecision::Pending);
  EXPECT_FALSE(a.actor);
  EXPECT_EQ(a.scope, ApprovalScope::Action);
  EXPECT_EQ(a.requestedAtMs, kT0 + 100);
  // expiresAtMs = requestedAtMs + kRuntimeApprovalLifetimeMs = kT0 + 100 + 300'000.
  EXPECT_EQ(a.expiresAtMs, kT0 + 100 + 300'000);
  EXPECT_FALSE(a.resolvedAtMs || a.consumedAtMs || a.workflowProposal);
  // The delivery is tied to R, P and the binding digest, awaits a decision and has no update time
  // yet.
  EXPECT_EQ(a.runtimeDelivery,
            (RuntimeDelivery{kSession, kProcess, binding->bindingDigest, RuntimeDeliveryState::AwaitingDecision,
                             std::nullopt}));

  const Event& e = state().events.back();
  EXPECT_EQ(e.kind, EventKind::ApprovalRequested);
  EXPECT_EQ(e.summary, "approval requested");
  EXPECT_EQ(e.runId, kRun);
  EXPECT_EQ(e.approvalId, a.id);
  // One change: the whole stored approval.
  ASSERT_EQ(e.changes.size(), 1u);
  EXPECT_EQ(e.changes[0], EventChange{a});
  EXPECT_EQ(state().snapshotVersion, version + 1);
  EXPECT_TRUE(testing::newestCommitLoads(store));

  // The same observation again: success, nothing stored.
  const Observed before = observe();
  // A later time does not refresh the existing approval: the result is false and the observed
  // state is identical.
  const auto again = requestRuntimeApproval(context(), body, kT0 + 200);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(observe() == before);

  // Another request of the same session gets its own approval; its nonce is
  // derived the same way from its own binding.
  ASSERT_TRUE(requestRuntimeApproval(context(), request(8), kT0 + 300));
  ASSERT_EQ(state().approvals.size(), 2u);
  EXPECT_NE(state().approvals[1].nonce, a.nonce);
}

TEST_F(PermissionState, ThePolicyDecidesWhichActionsBecomeApprovals) {
  using enum ApprovalActionKind;
  struct Case {
    ApprovalActionKind kind;
    bool filesystemWrite;
    bool externalMutation;
    std::string expected;  // the normalized target, or the error's name
  };
  // FileMutation needs filesystemWrite and ExternalMutation needs externalMutation; process
  // execution, network access and workflow invocation are refused even with both flags on.
  const std::vector<Case> cases = {
      {FileMutation, true, false, "acp:file-mutation"},
      {FileMutation, false, true, "RuntimePermissionDenied"},
      {ExternalMutation, false, true, "acp:external-mutation"},
      {ExternalMutation, true, false, "RuntimePermissionDenied"},
      {ProcessExecution, true, true, "RuntimePermissionDenied"},
      {NetworkAccess, true, true, "RuntimePermissionDenied"},
      {WorkflowInvocation, true, true, "RuntimePermissionDenied"},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected + " " + std::string(records::enumName(c.kind)));
    // policyAllowsAction is true exactly for the rows whose expected value is a target.
    EXPECT_EQ(policyAllowsAction(c.kind, c.filesystemWrite, c.externalMutation), c.expected.starts_with("acp:"));
    RuntimeSessionContext ctx = context();
    ctx.filesystemWrite = c.filesystemWrite;
    ctx.externalMutation = c.externalMutation;
    const std::size_t before = state().approvals.size();
    // ++id gives each request a fresh id, so an accepted one never meets an earlier approval with
    // the same binding.
    const auto stored = requestRuntimeApproval(ctx, request(++id, c.kind), kT0 + 100);
    if (!stored) {
      EXPECT_EQ(errorText(stored.error()), c.expected);
      // A refused kind stores nothing.
      EXPECT_EQ(state().approvals.size(), before);
      continue;
    }
    ASSERT_EQ(state().approvals.size(), before + 1);
    EXPECT_EQ(state().approvals.back().normalizedTarget, c.expected);
    EXPECT_EQ(state().approvals.back().actionKind, c.kind);
  }
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

TEST_F(PermissionState, RefusedRequestsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(StateSeed&, RuntimeSessionContext&, ObservationBody&)> change;
    Error expected;
  };
  // Each case breaks one thing. R exists but is stored under P, so a context claiming P2 is a
  // binding mismatch; a malformed policy digest is refused as InvalidApproval before anything is
  // written.
  const std::vector<Case> cases = {
      {"no request id", [](auto&, auto&, auto& o) { o.requestIdInteger.reset(); }, Error::PermissionRequestMissingId},
      {"no payload digest", [](auto&, auto&, auto& o) { o.permissionBindingDigest.reset(); },
       Error::PermissionBindingMissing},
      {"lost durability", [](auto& t, auto&, auto&) { t.state().durabilityLost = true; },
       Error::DurabilityUnavailable},
      {"unknown run", [](auto&, auto& c, auto&) { c.session.runId = idOf(98); }, Error::UnknownRun},
      {"stale generation", [](auto&, auto& c, auto&) { c.session.runGeneration = 2; }, Error::StaleRunGeneration},
      {"unknown runtime session", [](auto&, auto& c, auto&) { c.session.runtimeSessionId = idOf(97); },
       Error::UnknownRuntimeSession},
      {"session of another process", [](auto&, auto& c, auto&) { c.session.processInstanceId = kProcess2; },
       Error::ApprovalDeliveryBindingMismatch},
      {"malformed policy digest", [](auto&, auto& c, auto&) { c.policyDigest = "bad\tdigest"; },
       Error::InvalidApproval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeSessionContext ctx = context();
    ObservationBody body = request(7);
    c.change(*this, ctx, body);
    const Observed before = observe();
    const auto stored = requestRuntimeApproval(ctx, body, kT0 + 100);
    ASSERT_FALSE(stored);
    EXPECT_EQ(errorText(stored.error()), errorText(c.expected));
    // Compares the whole observed state, not only the approvals.
    EXPECT_TRUE(observe() == before);
    // Only the durability flag outlives a case; the context and the body are rebuilt each time.
    state().durabilityLost = false;
  }
}

TEST_F(PermissionState, AFullTableWithNothingToCompactRefusesTheApproval) {
  // One real approval to serve as a template.
  const std::string first = approve(1, context());
  // Copied by value: the pushes below may reallocate the vector the reference points into.
  const Approval model = approval(first);
  // Adds kMaxApprovals - 1 copies under new ids, so the table holds kMaxApprovals approvals, all
  // still awaiting a decision.
  for (std::size_t i = 1; i < kMaxApprovals; ++i) {
    Approval copy = model;
    copy.id = idOf(10'000 + i);
    state().approvals.push_back(copy);
  }
  const Observed before = observe();
  // The next request is refused with StoreFull and changes nothing.
  const auto stored = requestRuntimeApproval(context(), request(2), kT0 + 100);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), Error::StoreFull);
  EXPECT_TRUE(observe() == before);
}

TEST_F(PermissionState, DeliveryOutcomesFollowTheDeliveryState) {
  const std::string a = approve(1, context());
  // Undecided: it cannot be delivered or fail, only expire.
  EXPECT_EQ(outcomeOf(deliver(a, DeliveryOutcome::Delivered, kT0 + 200)), "ApprovalDeliveryStateMismatch");
  EXPECT_EQ(outcomeOf(deliver(a, DeliveryOutcome::Failed, kT0 + 200)), "ApprovalDeliveryStateMismatch");

  resolve(a, ApprovalDecision::Approved, kT0 + 300);
  const std::size_t events = state().events.size();
  // Delivered at kT0 + 400: the delivery's update time and the approval's consumption both take
  // that time, and the decision stays Approved.
  const auto delivered = deliver(a, DeliveryOutcome::Delivered, kT0 + 400);
  ASSERT_TRUE(delivered) << errorName(delivered.error());
  EXPECT_EQ(delivered->runtimeDelivery->state, RuntimeDeliveryState::Delivered);
  EXPECT_EQ(delivered->runtimeDelivery->updatedAtMs, kT0 + 400);
  EXPECT_EQ(delivered->consumedAtMs, kT0 + 400);
  EXPECT_EQ(delivered->decision, ApprovalDecision::Approved);
  // The returned approval is what was stored.
  EXPECT_EQ(approval(a), *delivered);
  ASSERT_EQ(state().events.size(), events + 1);
  // A delivery is recorded as an ApprovalResolved event with its own summary.
  EXPECT_EQ(state().events.back().kind, EventKind::ApprovalResolved);
  EXPECT_EQ(state().events.back().summary, "runtime approval delivered");
  EXPECT_EQ(state().events.back().changes[0], EventChange{*delivered});
  EXPECT_TRUE(testing::newestCommitLoads(store));

  // Reported again: unchanged, no event, no commit.
  const Observed before = observe();
  // A repeated Delivered at a later time returns the same approval, and nothing is written.
  const auto again = deliver(a, DeliveryOutcome::Delivered, kT0 + 500);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *delivered);
  EXPECT_TRUE(observe() == before);
  // Delivered is final.
  EXPECT_EQ(outcomeOf(deliver(a, DeliveryOutcome::Failed, kT0 + 500)), "ApprovalDeliveryStateMismatch");
  // Expired cannot follow a delivery either.
  EXPECT_EQ(outcomeOf(deliver(a, DeliveryOutcome::Expired, kT0 + 500)), "ApprovalDeliveryStateMismatch");

  // A decided delivery that failed.
  const std::string b = approve(2, context());
  resolve(b, ApprovalDecision::Denied, kT0 + 600);
  // A failed delivery is no consumption: consumedAtMs stays absent.
  const auto failed = deliver(b, DeliveryOutcome::Failed, kT0 + 700);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->runtimeDelivery->state, RuntimeDeliveryState::Failed);
  EXPECT_EQ(failed->runtimeDelivery->updatedAtMs, kT0 + 700);
  EXPECT_FALSE(failed->consumedAtMs);
  EXPECT_EQ(state().events.back().summary, "runtime approval delivery failed");
  EXPECT_TRUE(testing::newestCommitLoads(store));

  // An undecided delivery that expires takes the decision with it.
  const std::string c = approve(3, context());
  // Expiry before a decision sets the decision to Expired, with kRuntimeApprovalExpiryActor as
  // actor and the expiry time as resolution time.
  const auto expired = deliver(c, DeliveryOutcome::Expired, kT0 + 800);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->decision, ApprovalDecision::Expired);
  EXPECT_EQ(expired->actor, "divida-runtime-approval-expiry");
  EXPECT_EQ(expired->resolvedAtMs, kT0 + 800);
  EXPECT_EQ(expired->runtimeDelivery->state, RuntimeDeliveryState::Expired);
  EXPECT_EQ(state().events.back().summary, "runtime approval delivery expired");

  // A decided one keeps its decision and actor.
  const std::string d = approve(4, context());
  resolve(d, ApprovalDecision::Approved, kT0 + 900);
  // After a decision, expiry only ends the delivery: decision, actor and resolution time stay, and
  // nothing is consumed.
  const auto lapsed = deliver(d, DeliveryOutcome::Expired, kT0 + 1000);
  ASSERT_TRUE(lapsed);
  EXPECT_EQ(lapsed->decision, ApprovalDecision::Approved);
  EXPECT_EQ(lapsed->actor, "operator");
  EXPECT_EQ(lapsed->resolvedAtMs, kT0 + 900);
  EXPECT_FALSE(lapsed->consumedAtMs);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

TEST_F(PermissionState, DeliveryRefusalsChangeNothing) {
  const std::string a = approve(1, context());
  resolve(a, ApprovalDecision::Approved, kT0 + 300);
  // A copy of the delivery to build the cases from.
  const RuntimeDelivery delivery = *approval(a).runtimeDelivery;
  struct Case {
    const char* name;
    std::string id, session, process, digest;
    std::function<void(StateSeed&)> change;
    Error expected;
  };
  const auto none = [](StateSeed&) {};
  // In "session gone" the first stored runtime session is R, seeded first; "not runtime bound"
  // clears runtimeDelivery so the approval has no runtime binding at all.
  const std::vector<Case> cases = {
      {"lost durability", a, kSession, kProcess, delivery.requestPayloadBindingDigest,
       [](StateSeed& t) { t.state().durabilityLost = true; }, Error::DurabilityUnavailable},
      {"unknown approval", idOf(96), kSession, kProcess, delivery.requestPayloadBindingDigest, none,
       Error::UnknownApproval},
      {"other session", a, kSession2, kProcess, delivery.requestPayloadBindingDigest, none,
       Error::ApprovalDeliveryBindingMismatch},
      {"other process", a, kSession, kProcess2, delivery.requestPayloadBindingDigest, none,
       Error::ApprovalDeliveryBindingMismatch},
      {"other digest", a, kSession, kProcess, std::string(64, '0'), none, Error::ApprovalDeliveryBindingMismatch},
      {"session gone", a, kSession, kProcess, delivery.requestPayloadBindingDigest,
       [](StateSeed& t) { t.state().runtimeSessions.erase(t.state().runtimeSessions.begin()); },
       Error::UnknownRuntimeSession},
      {"not runtime bound", a, kSession, kProcess, delivery.requestPayloadBindingDigest,
       [a](StateSeed& t) { t.state().approvals[*findIndex<Approval>(t.state(), a)].runtimeDelivery.reset(); },
       Error::ApprovalNotRuntimeBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tables are saved before each change and restored after it, so every case starts from the
    // resolved, undelivered approval.
    std::vector<Approval> approvals = state().approvals;
    std::vector<RuntimeSession> sessions = state().runtimeSessions;
    c.change(*this);
    const Observed before = observe();
    const auto r = recordApprovalDelivery(state(), c.id, c.session, c.process, c.digest, DeliveryOutcome::Delivered,
                                          kT0 + 400);
    ASSERT_FALSE(r);
    EXPECT_EQ(errorText(r.error()), errorText(c.expected));
    EXPECT_TRUE(observe() == before);
    state().durabilityLost = false;
    state().approvals = approvals;
    state().runtimeSessions = sessions;
  }
}

// A wall clock stepped back never stores a delivery time before the
// decision it delivers.
TEST_F(PermissionState, DeliveryTimesNeverRunBackwards) {
  const std::string a = approve(1, context());
  // Decided at kT0 + 5000.
  resolve(a, ApprovalDecision::Approved, kT0 + 5000);
  // Delivered at kT0 + 1000, before the decision: both stored times are raised to kT0 + 5000.
  const auto delivered = deliver(a, DeliveryOutcome::Delivered, kT0 + 1000);
  ASSERT_TRUE(delivered) << errorName(delivered.error());
  EXPECT_EQ(delivered->runtimeDelivery->updatedAtMs, kT0 + 5000);
  EXPECT_EQ(delivered->consumedAtMs, kT0 + 5000);

  // Requested at kT0 + 6000, so its delivery last changed then; expiry at kT0 + 10 stores kT0 +
  // 6000 as both resolution time and update time.
  const std::string b = approve(2, context(), kT0 + 6000);
  const auto expired = deliver(b, DeliveryOutcome::Expired, kT0 + 10);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->resolvedAtMs, kT0 + 6000);
  EXPECT_EQ(expired->runtimeDelivery->updatedAtMs, kT0 + 6000);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

TEST_F(PermissionState, ExpiryTakesTheOpenDeliveriesOfOneSessionOnly) {
  // Four approvals: awaiting is undecided, pending is denied but undelivered, delivered is final,
  // and otherSession belongs to R2.
  const std::string awaiting = approve(1, context());
  const std::string pending = approve(2, context());
  resolve(pending, ApprovalDecision::Denied, kT0 + 200);
  const std::string delivered = approve(3, context());
  resolve(delivered, ApprovalDecision::Approved, kT0 + 200);
  ASSERT_TRUE(deliver(delivered, DeliveryOutcome::Delivered, kT0 + 300));
  const std::string otherSession = approve(4, context(kSession2, kProcess2));

  // Expiring R at kT0 + 400 takes awaiting and pending, hence 2; only the undecided one gets the
  // Expired decision.
  const auto n = expireRuntimeApprovals(context(), kT0 + 400);
  ASSERT_TRUE(n) << errorName(n.error());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(approval(awaiting).runtimeDelivery->state, RuntimeDeliveryState::Expired);
  EXPECT_EQ(approval(awaiting).decision, ApprovalDecision::Expired);
  EXPECT_EQ(approval(pending).runtimeDelivery->state, RuntimeDeliveryState::Expired);
  EXPECT_EQ(approval(pending).decision, ApprovalDecision::Denied);
  EXPECT_EQ(approval(delivered).runtimeDelivery->state, RuntimeDeliveryState::Delivered);
  EXPECT_EQ(approval(otherSession).runtimeDelivery->state, RuntimeDeliveryState::AwaitingDecision);

  // Another generation of the context matches nothing.
  RuntimeSessionContext stale = context(kSession2, kProcess2);
  stale.session.runGeneration = 2;
  EXPECT_EQ(*expireRuntimeApprovals(stale, kT0 + 500), 0u);
  // Run again on R: nothing open is left, so 0.
  EXPECT_EQ(*expireRuntimeApprovals(context(), kT0 + 500), 0u);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

TEST_F(PermissionState, ALostProcessTakesItsSessionsDeliveriesAndRun) {
  // A third session of process P, already closed, stays closed.
  RuntimeSession closed = session(idOf(14), kProcess, "s3");
  // A closed third session in P.
  closed.state = RuntimeSessionState::Closed;
  ASSERT_TRUE(setRuntimeSessionState(state(), closed));
  const std::string open = approve(1, context());
  const std::string elsewhere = approve(2, context(kSession2, kProcess2));

  // Loss of P: R becomes Lost at kT0 + 1000, its open delivery expires and the run becomes Lost;
  // R2 in P2 and its approval stay as they were.
  ASSERT_TRUE(recordProcessLost(context(), kT0 + 1000));
  EXPECT_EQ(storedSession(kSession).state, RuntimeSessionState::Lost);
  EXPECT_EQ(storedSession(kSession).lostAtMs, kT0 + 1000);
  EXPECT_EQ(storedSession(kSession).updatedAtMs, kT0 + 1000);
  EXPECT_EQ(storedSession(idOf(14)).state, RuntimeSessionState::Closed);
  EXPECT_EQ(storedSession(kSession2).state, RuntimeSessionState::Running);
  EXPECT_EQ(approval(open).runtimeDelivery->state, RuntimeDeliveryState::Expired);
  EXPECT_EQ(approval(elsewhere).runtimeDelivery->state, RuntimeDeliveryState::AwaitingDecision);
  EXPECT_EQ(run().state, RunState::Lost);
  EXPECT_EQ(run().resultSummary, "ACP runtime process lost");
  EXPECT_TRUE(testing::newestCommitLoads(store));

  // Recorded again: nothing is left to change.
  const Observed before = observe();
  // Repeated later: the run is already lost and nothing else is open, so nothing changes.
  ASSERT_TRUE(recordProcessLost(context(), kT0 + 2000));
  EXPECT_TRUE(observe() == before);
}

// The loss of a process is one change: when its last step (the run's move
// to lost) fails, the approvals it expired and the session it lost are
// taken back too, and nothing is written.
TEST_F(PermissionState, ALostProcessWhoseLastStepFailsLeavesTheStateAsItWas) {
  approve(1, context());
  approve(2, context());
  // Serializes the whole document, so the comparison also covers fields that Observed does not
  // hold.
  const auto whole = [&] { return testing::wholeDocument(state()); };
  // Room for three more events: the two expiries and the lost session.
  // The run's own event, the fourth, finds the sequence exhausted.
  const std::uint64_t sequence = std::numeric_limits<std::uint64_t>::max() - 3;
  testing::moveEventSequenceTo(state(), sequence);
  const std::string before = whole();
  const Observed observed = observe();

  // StoreFull once the run's event finds no sequence number; the document, the observed tables,
  // the sequence counter and durability are all as before.
  EXPECT_EQ(outcomeOf(recordProcessLost(context(), kT0 + 1000)), "StoreFull");
  EXPECT_EQ(whole(), before);
  EXPECT_TRUE(observe() == observed);
  EXPECT_EQ(state().nextEventSequence, sequence);
  EXPECT_FALSE(state().durabilityLost);

  // With room for the run's event too, the same loss goes through whole.
  testing::moveEventSequenceTo(state(), sequence - 1);
  // sequence - 1 = max - 4 leaves room for four events; they advance the counter to max, which is
  // sequence + 3.
  ASSERT_TRUE(recordProcessLost(context(), kT0 + 1000));
  EXPECT_EQ(run().state, RunState::Lost);
  EXPECT_EQ(state().nextEventSequence, sequence + 3);
}

TEST_F(PermissionState, ALostProcessLeavesAFinishedRunAsItIs) {
  const std::string open = approve(1, context());
  // The run finishes at kT0 + 500, before the loss.
  ASSERT_TRUE(transitionRun(state(), kRun, 1, RunState::Succeeded, kT0 + 500, "done"));
  // The loss still loses R and expires its delivery, but leaves the succeeded run as it is.
  ASSERT_TRUE(recordProcessLost(context(), kT0 + 1000));
  EXPECT_EQ(storedSession(kSession).state, RuntimeSessionState::Lost);
  EXPECT_EQ(approval(open).runtimeDelivery->state, RuntimeDeliveryState::Expired);
  EXPECT_EQ(run().state, RunState::Succeeded);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

TEST_F(PermissionState, ALostSessionTakesOnlyItselfAndTheRun) {
  const std::string open = approve(1, context());
  const std::string elsewhere = approve(2, context(kSession2, kProcess2));
  // Losing R2 in P2 touches only R2 and its delivery; R in P keeps running with its approval open,
  // and the run is lost with the session's summary.
  ASSERT_TRUE(loseRuntimeSession(context(kSession2, kProcess2), kT0 + 1000));
  EXPECT_EQ(storedSession(kSession2).state, RuntimeSessionState::Lost);
  EXPECT_EQ(storedSession(kSession2).lostAtMs, kT0 + 1000);
  EXPECT_EQ(storedSession(kSession).state, RuntimeSessionState::Running);
  EXPECT_EQ(approval(elsewhere).runtimeDelivery->state, RuntimeDeliveryState::Expired);
  EXPECT_EQ(approval(open).runtimeDelivery->state, RuntimeDeliveryState::AwaitingDecision);
  EXPECT_EQ(run().state, RunState::Lost);
  EXPECT_EQ(run().resultSummary, "ACP runtime session lost");
  EXPECT_TRUE(testing::newestCommitLoads(store));

  // The losses of a run that is gone are refused before anything changes.
  RuntimeSessionContext unknown = context();
  // A context naming an unknown run, while R itself is still in the store.
  unknown.session.runId = idOf(95);
  const Observed before = observe();
  // Both losses refuse UnknownRun before touching the session or its deliveries.
  EXPECT_EQ(outcomeOf(loseRuntimeSession(unknown, kT0 + 2000)), "UnknownRun");
  EXPECT_EQ(outcomeOf(recordProcessLost(unknown, kT0 + 2000)), "UnknownRun");
  EXPECT_TRUE(observe() == before);
}

TEST_F(PermissionState, SessionsOfAProcessNeedDurability) {
  // With durability lost the call is refused even though P has sessions.
  state().durabilityLost = true;
  EXPECT_EQ(outcomeOf(loseRuntimeSessionsOfProcess(state(), kProcess, kT0 + 1000)), "DurabilityUnavailable");
  state().durabilityLost = false;
  // A process with no sessions: nothing to do.
  const Observed before = observe();
  // idOf(94) runs no session: success, and no commit.
  EXPECT_TRUE(loseRuntimeSessionsOfProcess(state(), idOf(94), kT0 + 1000));
  EXPECT_TRUE(observe() == before);
}

// ---- The whole road ---------------------------------------------------------

// A real agent asks; the request is bound and becomes an approval, somebody
// approves it, the agent reads the chosen option and the delivery is
// recorded.
class PermissionRoad : public PermissionAgent, public StateSeed {};

TEST_F(PermissionRoad, FromTheAgentsRequestToItsAnswer) {
  // The context of R in P, whose backend session "s1" is the one the agent's request names.
  const RuntimeSessionContext ctx = context();
  // Request 5 with a title and an edit tool call as its subject; the agent copies one reply.
  start(permissionLine("5", "s1", option("allow", "allow_once") + "," + option("deny", "reject_once"),
                       R"("title":"Edit file","subject":{"type":"tool_call","toolCall":{"kind":"edit"}},)"),
        1);
  // sessions[0] is "s1"; inbound handling left exactly one observation there, for request 5.
  ClientSession& s1 = client->sessions[0];
  ASSERT_EQ(s1.observations.size(), 1u);
  const ObservationBody& body = s1.observations[0].body;
  // The edit tool call was classified as a file mutation, which context() allows.
  ASSERT_EQ(body.approvalActionKind, ApprovalActionKind::FileMutation);

  // Made from the observation the client built, so the digest covers the params the agent really
  // sent.
  const auto binding = permissionBindingIdForContext(ctx, body);
  ASSERT_TRUE(binding);
  // The client record is bound before the approval is stored; both carry the same binding.
  ASSERT_TRUE(bindPermissionRequest(*client, AcpRequestId(std::int64_t{5}), binding->bindingId,
                                    binding->bindingDigest));
  const auto stored = requestRuntimeApproval(ctx, body, kT0 + 100);
  ASSERT_TRUE(stored && *stored);
  const Approval asked = state().approvals.back();
  EXPECT_EQ(asked.id, binding->bindingId);
  EXPECT_EQ(asked.normalizedTarget, "acp:file-mutation");

  const auto resolved = resolveApprovalRequest(
      state(), {asked.id, ApprovalDecision::Approved, *asked.nonce, "operator", 1, asked.payloadDigest}, kPolicy,
      kT0 + 200);
  ASSERT_TRUE(resolved) << errorName(resolved.error());
  // Approved maps to Allow, which picks the allow_once option "allow"; optionDigest is its
  // SHA-256.
  const auto answered =
      answerPermissionRequest(*client, resolved->id, permissionAnswerFor(resolved->decision));
  ASSERT_TRUE(answered) << errorName(answered.error());
  EXPECT_EQ(answered->optionDigest, sha256Hex("allow"));
  // The answered binding digest is the one the approval's delivery was stored with, so the
  // delivery matches.
  const auto delivered = recordApprovalDelivery(state(), resolved->id, kSession, kProcess,
                                                answered->bindingDigest, DeliveryOutcome::Delivered, kT0 + 300);
  ASSERT_TRUE(delivered) << errorName(delivered.error());
  EXPECT_EQ(delivered->runtimeDelivery->state, RuntimeDeliveryState::Delivered);
  // The agent read exactly the selected reply.
  EXPECT_EQ(answers(1),
            R"({"jsonrpc":"2.0","id":5,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})" "\n");
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

}  // namespace
}  // namespace orvex::divida
