/*
 * Checks the takeover functions against tables of inputs with exact byte or message outputs, then
 * drives clientTakeoverExchange against a scripted keeper. Most metadata starts from lease, which
 * fills workspace, replica and a generation from the fixed ids, and each case edits it. The
 * exchange tests run the keeper side on a thread over a Unix socket pair and capture what the
 * client prints through a pipe. That lets each case check the result, the message and the exact
 * request bytes.
 */
#include "zuza/core/takeover.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace orvex::zuza {
namespace {

using Bytes = std::vector<uint8_t>;

// Valid lowercase 36-character ids; kRep doubles as a different workspace id in the mismatch
// cases.
const std::string kWs = "11111111-2222-3333-4444-555555555555";
const std::string kRep = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kMig = "01234567-89ab-cdef-0123-456789abcdef";

// The smallest metadata that passes validation.
PortableMetadata lease(uint64_t generation) {
  PortableMetadata m;
  m.workspace_id = kWs;
  m.replica_id = kRep;
  m.lease_generation = generation;
  return m;
}

TEST(TakeoverValidationTest, Rules) {
  struct Case {
    PortableMetadata m;
    Result<void> expected;
    const char* what;
  };
  // Starts from valid lease(5) metadata so that each case breaks exactly one rule.
  auto with = [](auto edit) {
    PortableMetadata m = lease(5);
    edit(m);
    return m;
  };
  // lease(0) passes because only the presence of the generation is checked. The 128 and 129
  // character cases pin the name length limit from both sides.
  const Case cases[] = {
      {PortableMetadata{}, {}, "empty"},
      {lease(0), {}, "lease 0"},
      {with([](auto& m) { m.lease_generation.reset(); }), fail(Error::IncompleteLeaseMetadata), "no lease"},
      {PortableMetadata{"", "", std::nullopt, "", "codex", ""}, fail(Error::IncompleteLeaseMetadata), "agent kind alone"},
      {with([](auto& m) { m.replica_id.clear(); }), fail(Error::IncompleteLeaseMetadata), "no replica"},
      {with([](auto& m) { m.workspace_id = "11111111-2222-3333-4444-55555555555A"; }), fail(Error::InvalidWorkspaceId), "upper case"},
      {with([](auto& m) { m.workspace_id = "11111111222233334444555555555555"; }), fail(Error::InvalidWorkspaceId), "no dashes"},
      {with([](auto& m) { m.replica_id = "x"; }), fail(Error::InvalidReplicaId), "bad replica"},
      {with([](auto& m) { m.migration_id = "nope"; }), fail(Error::InvalidMigrationId), "bad migration"},
      {with([](auto& m) { m.agent_kind = std::string(128, 'k'); }), {}, "128 characters"},
      {with([](auto& m) { m.agent_kind = std::string(129, 'k'); }), fail(Error::InvalidAgentKind), "129 characters"},
      {with([](auto& m) { m.agent_kind = "a b"; }), fail(Error::InvalidAgentKind), "space"},
      {with([](auto& m) { m.agent_kind = "node.js+v2_beta-1"; }), {}, "name set"},
      {with([](auto& m) { m.adapter_id = "a/b"; }), fail(Error::InvalidAdapterId), "slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(validatePortableMetadata(c.m), c.expected) << c.what;
}

TEST(TakeoverCompareTest, Outcomes) {
  using K = TakeoverOutcomeKind;
  struct Case {
    PortableMetadata requested, recorded;
    TakeoverOutcome expected;
    const char* what;
  };
  PortableMetadata withMigration = lease(5);
  withMigration.migration_id = kMig;
  PortableMetadata otherWs = lease(5);
  otherWs.workspace_id = kRep;
  PortableMetadata withKind = lease(5);
  withKind.agent_kind = "codex";
  PortableMetadata otherKind = lease(5);
  otherKind.agent_kind = "claude";
  PortableMetadata noLease = lease(5);
  noLease.lease_generation.reset();
  // The table shows the comparison is one-sided: an extra recorded field such as a migration still
  // matches, while an extra requested field is Missing. In both stale cases first is the larger
  // generation.
  const Case cases[] = {
      {PortableMetadata{}, lease(5), {K::None, {}, 0, 0}, "requested empty"},
      {lease(5), lease(5), {K::Match, {}, 0, 0}, "equal"},
      {lease(5), PortableMetadata{}, {K::Missing, "workspace_id", 0, 0}, "nothing recorded"},
      {otherWs, lease(5), {K::Mismatch, "workspace_id", 0, 0}, "other workspace"},
      {lease(5), noLease, {K::Missing, "lease_generation", 0, 0}, "recorded without lease"},
      {lease(7), lease(5), {K::MetadataStale, {}, 7, 5}, "keeper older"},
      {lease(5), lease(7), {K::RequestStale, {}, 7, 5}, "request older"},
      {lease(5), withMigration, {K::Match, {}, 0, 0}, "keeper has a migration, request none"},
      {withMigration, lease(5), {K::Missing, "migration_id", 0, 0}, "request has a migration, keeper none"},
      {withKind, otherKind, {K::Mismatch, "agent_kind", 0, 0}, "other agent kind"},
  };
  for (const auto& c : cases) EXPECT_EQ(comparePortableMetadata(c.requested, c.recorded), c.expected) << c.what;
}

TEST(TakeoverRequestTest, EncodingSizesAndRoundTrip) {
  // 82 bytes is 2 header bytes, two 36-byte ids and 8 lease bytes; presence 0x07 is workspace,
  // replica and lease. The last eight bytes show the generation is written most significant byte
  // first.
  auto small = encodeTakeoverRequest(lease(5));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 82u);
  EXPECT_EQ((*small)[0], 1);
  EXPECT_EQ((*small)[1], 0x07);
  EXPECT_EQ(Bytes(small->end() - 8, small->end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));

  // 376 bytes is 2, plus three 36-byte ids, plus 8, plus two names of one length byte and 128
  // bytes each; presence 0x3F sets all six bits. UINT64_MAX checks that the full lease range
  // survives a round trip.
  PortableMetadata full = lease(UINT64_MAX);
  full.migration_id = kMig;
  full.agent_kind = std::string(128, 'a');
  full.adapter_id = std::string(128, 'b');
  auto big = encodeTakeoverRequest(full);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 376u);
  EXPECT_EQ((*big)[1], 0x3F);
  EXPECT_EQ(decodeTakeoverRequest(*big), full);
  EXPECT_EQ(decodeTakeoverRequest(*small), lease(5));

  // 256 is one past what a length byte can hold. Names of 129 to 255 bytes still encode; only
  // validation refuses them.
  PortableMetadata tooLong = lease(1);
  tooLong.adapter_id = std::string(256, 'x');
  EXPECT_EQ(encodeTakeoverRequest(tooLong).error(), Error::ValueTooLong);
}

TEST(TakeoverRequestTest, MalformedRequests) {
  Bytes good = *encodeTakeoverRequest(lease(5));
  auto edited = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  // 0x47 and 0x87 keep the three valid bits but add bit 6 or bit 7. The last case announces a
  // 5-byte agent kind but carries only one byte.
  const std::pair<Bytes, const char*> cases[] = {
      {edited([](Bytes& b) { b.push_back(0); }), "trailing byte"},
      {edited([](Bytes& b) { b.pop_back(); }), "short lease"},
      {edited([](Bytes& b) { b[0] = 2; }), "format version 2"},
      {edited([](Bytes& b) { b[1] = 0x47; }), "presence 0x40"},
      {edited([](Bytes& b) { b[1] = 0x87; }), "presence 0x80"},
      {Bytes{}, "empty"},
      {Bytes{1}, "no presence byte"},
      {Bytes{1, 0x10, 5, 'a'}, "agent kind cut short"},
  };
  for (const auto& [bytes, what] : cases) EXPECT_FALSE(decodeTakeoverRequest(bytes)) << what;
  // A presence byte of 0 with nothing after it is well formed; the keeper still refuses it later
  // as Missing.
  EXPECT_EQ(decodeTakeoverRequest(Bytes{1, 0}), PortableMetadata{}) << "an empty request decodes";
}

TEST(TakeoverKeeperAnswerTest, Table) {
  struct Case {
    Bytes request;
    PortableMetadata own;
    FrameType type;
    Bytes payload;
    const char* what;
  };
  PortableMetadata ownMigration = lease(5);
  ownMigration.migration_id = kMig;
  PortableMetadata otherWs = lease(5);
  otherWs.workspace_id = kRep;
  Bytes trailing = *encodeTakeoverRequest(lease(5));
  trailing.push_back(0);
  // The payloads are encoded rejections: a lone reason byte, or reason 3 or 4 followed by 7 and 5
  // as big-endian eight-byte numbers. Bytes{1, 0x01, 'x'} announces a workspace id but carries one
  // byte of it.
  const Case cases[] = {
      {*encodeTakeoverRequest(lease(5)), lease(5), FrameType::TakeoverAccepted, {}, "match"},
      {*encodeTakeoverRequest(lease(5)), ownMigration, FrameType::TakeoverAccepted, {}, "keeper has more"},
      {Bytes{1, 0}, lease(5), FrameType::TakeoverRejected, {1}, "empty request is missing"},
      {*encodeTakeoverRequest(lease(5)), PortableMetadata{}, FrameType::TakeoverRejected, {1}, "keeper has none"},
      {*encodeTakeoverRequest(otherWs), lease(5), FrameType::TakeoverRejected, {2}, "mismatch"},
      {*encodeTakeoverRequest(lease(7)), lease(5), FrameType::TakeoverRejected,
       {3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 5}, "metadata stale"},
      {*encodeTakeoverRequest(lease(5)), lease(7), FrameType::TakeoverRejected,
       {4, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 5}, "request stale"},
      {trailing, lease(5), FrameType::TakeoverRejected, {5}, "trailing byte"},
      {Bytes{1, 0x01, 'x'}, lease(5), FrameType::TakeoverRejected, {5}, "short field"},
  };
  for (const auto& c : cases) {
    TakeoverAnswer answer = answerTakeoverRequest(c.request, c.own);
    EXPECT_EQ(answer.type, c.type) << c.what;
    EXPECT_EQ(answer.payload, c.payload) << c.what;
  }
  // A request that decodes but fails validation is malformed too.
  PortableMetadata invalid = lease(5);
  // 36 characters pass the decoder's length check, but 'Z' is not a lowercase hex digit, so this
  // reaches the keeper's validation branch.
  invalid.workspace_id = std::string(36, 'Z');
  EXPECT_EQ(answerTakeoverRequest(*encodeTakeoverRequest(invalid), lease(5)).payload, Bytes{5});
}

TEST(TakeoverRejectionTest, DecodeTable) {
  Bytes stale{3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(decodeTakeoverRejection(stale), (TakeoverRejection{RejectionReason::MetadataStale, 7, 5}));
  EXPECT_EQ(decodeTakeoverRejection(Bytes{2}), (TakeoverRejection{RejectionReason::Mismatch, 0, 0}));
  // Each case is a valid reason with the wrong length, a length no reason allows, or a reason
  // outside 1 to 5.
  const std::pair<Bytes, const char*> bad[] = {
      {Bytes{}, "empty"},
      {Bytes{3}, "reason 3 without numbers"},
      {Bytes{3, 0, 0, 0, 0, 0, 0, 0, 7}, "nine bytes"},
      {Bytes{1, 0}, "reason 1 with a byte more"},
      {Bytes{6}, "reason 6"},
      {Bytes{0}, "reason 0"},
      {Bytes(17, 1), "reason 1 with 17 bytes"},
  };
  for (const auto& [bytes, what] : bad) EXPECT_FALSE(decodeTakeoverRejection(bytes)) << what;
}

TEST(TakeoverMessagesTest, EnsureRefusals) {
  PortableMetadata otherWs = lease(5);
  otherWs.workspace_id = kRep;
  // Empty options pass even without a record; non-empty options without a record report the
  // session_metadata field.
  EXPECT_EQ(ensureRecordedMetadataRefusal(lease(5), lease(5)), std::nullopt);
  EXPECT_EQ(ensureRecordedMetadataRefusal(PortableMetadata{}, std::nullopt), std::nullopt);
  EXPECT_EQ(ensureRecordedMetadataRefusal(lease(5), std::nullopt),
            "ensure: portable_metadata_missing field=session_metadata\n");
  EXPECT_EQ(ensureRecordedMetadataRefusal(lease(5), PortableMetadata{}),
            "ensure: portable_metadata_missing field=workspace_id\n");
  EXPECT_EQ(ensureRecordedMetadataRefusal(otherWs, lease(5)), "ensure: portable_metadata_mismatch field=workspace_id\n");
  EXPECT_EQ(ensureRecordedMetadataRefusal(lease(7), lease(5)),
            "ensure: portable_metadata_stale expected_generation=7 observed_generation=5\n");
  EXPECT_EQ(ensureRecordedMetadataRefusal(lease(5), lease(7)),
            "ensure: portable_request_stale expected_generation=7 received_generation=5\n");
}

// The client side of the exchange against a scripted keeper on a socket
// pair; messages are captured through a pipe.
class ExchangeTest : public ::testing::Test {
 protected:
  // What one exchange produced: the client's result, everything it printed, and the request
  // payload the keeper read.
  struct Outcome {
    Result<void> result;
    std::string message;
    Bytes request;
  };

  // `reply` runs on the keeper's end after the request frame was read.
  template <typename Reply>
  Outcome run(const PortableMetadata& metadata, Reply reply) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd client(fds[0]);
    UniqueFd keeper(fds[1]);
    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    Outcome outcome;
    // The keeper thread reads one frame first. When the client fails before sending, its failure
    // closes the socket, readFrame sees the close and request stays empty, so the thread does not
    // block.
    std::thread peer([&] {
      auto frame = readFrame(keeper.get());
      if (frame && *frame) outcome.request = (*frame)->payload;
      reply(keeper);
    });
    // Runs on the test thread while the keeper thread answers.
    outcome.result = clientTakeoverExchange(client, metadata, writeEnd.get());
    // Success must leave the socket open and every failure must close it.
    EXPECT_EQ(client.valid(), static_cast<bool>(outcome.result)) << "failures close the socket";
    peer.join();
    // Closing the write end first makes the read return 0 instead of blocking when the client
    // printed nothing. One read is enough because each exchange prints at most one short line.
    writeEnd.reset();
    char buffer[512];
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) outcome.message.assign(buffer, static_cast<size_t>(n));
    return outcome;
  }
};

TEST_F(ExchangeTest, AcceptedAndRejected) {
  // The payload byte 9 shows that an accepted frame's payload is ignored.
  auto accepted = run(lease(5), [](UniqueFd& k) { (void)writeFrame(k.get(), FrameType::TakeoverAccepted, Bytes{9}); });
  EXPECT_TRUE(accepted.result);
  EXPECT_EQ(accepted.request, *encodeTakeoverRequest(lease(5)));
  EXPECT_EQ(accepted.message, "");

  struct Case {
    Bytes payload;
    Error error;
    std::string message;
  };
  const Case cases[] = {
      {{1}, Error::PortableMetadataMissing, "orvex-zuza: portable_metadata_missing\n"},
      {{2}, Error::PortableMetadataMismatch, "orvex-zuza: portable_metadata_mismatch\n"},
      {{3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 5}, Error::StalePortableKeeper,
       "orvex-zuza: portable_metadata_stale expected_generation=7 observed_generation=5\n"},
      {{4, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 5}, Error::StalePortableRequest,
       "orvex-zuza: portable_request_stale expected_generation=7 received_generation=5\n"},
      {{5}, Error::PortableMetadataMalformed, "orvex-zuza: portable_metadata_malformed\n"},
      {{3, 0, 0, 0, 0, 0, 0, 0, 7}, Error::InvalidPortableTakeoverRejection,
       "orvex-zuza: live keeper returned malformed portable takeover rejection\n"},
  };
  for (const auto& c : cases) {
    // The client's own metadata does not affect how it reads a rejection. The last payload is nine
    // bytes, a shape the rejection decoder refuses.
    auto outcome = run(lease(7), [&](UniqueFd& k) { (void)writeFrame(k.get(), FrameType::TakeoverRejected, c.payload); });
    EXPECT_EQ(outcome.result.error(), c.error);
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST_F(ExchangeTest, OtherAnswers) {
  // VersionMismatch fails without printing anything.
  auto mismatch = run(lease(5), [](UniqueFd& k) { (void)writeFrame(k.get(), FrameType::VersionMismatch, Bytes{1}); });
  EXPECT_EQ(mismatch.result.error(), Error::IncompatibleVersion);
  EXPECT_EQ(mismatch.message, "");
  // Pong is a valid frame type but not an answer to a takeover.
  auto pong = run(lease(5), [](UniqueFd& k) { (void)writeFrame(k.get(), FrameType::Pong); });
  EXPECT_EQ(pong.result.error(), Error::UnexpectedPortableTakeoverResponse);
  // Closing the keeper end without writing makes readFrame report a close.
  auto closed = run(lease(5), [](UniqueFd& k) { k.reset(); });
  EXPECT_EQ(closed.result.error(), Error::PortableTakeoverClosed);
  // A lease with no workspace or replica is incomplete, so the client fails before writing.
  auto invalid = run(PortableMetadata{"", "", 3, "", "", ""}, [](UniqueFd&) {});
  EXPECT_EQ(invalid.result.error(), Error::IncompleteLeaseMetadata);
  EXPECT_TRUE(invalid.request.empty()) << "nothing is sent for invalid metadata";
}

TEST_F(ExchangeTest, SilentKeeperIsUnsupported) {
  UniqueFd held;
  // held keeps the keeper end open and silent, so the client's poll runs to
  // kTakeoverAnswerTimeoutMs and the test lasts about that long.
  auto silent = run(lease(5), [&](UniqueFd& k) { held = std::move(k); });
  EXPECT_EQ(silent.result.error(), Error::PortableMetadataUnsupported);
  EXPECT_EQ(silent.message, "orvex-zuza: portable takeover metadata is unsupported by the live keeper\n");
}

}  // namespace
}  // namespace orvex::zuza
