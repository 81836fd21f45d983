/*
 * Tests SlotkeeperStore's record parsing, queue-root resolution and queue preparation against
 * request directories that TestQueue writes into a fresh temporary directory. Each parse call
 * writes a new request directory with its own ticket and parses it at once, so no case sees
 * another case's files. MalformedRequests shows which bad inputs reject the whole record with
 * malformedRequest: a broken required key, a wrong-case state, a repeated key, or a link where a
 * file belongs. A missing state file reports the file error instead. FieldsFromAllFiles shows how
 * request.meta, run.meta, result.meta and join.meta fill one record, and which bad optional values
 * are only dropped.
 */
#include "plugins/buildslots/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugins/buildslots/testing/test_queue.h"

namespace orvex::slotkeeper {
namespace {

using testing::TestQueue;
using Meta = std::map<std::string, std::optional<std::string>>;
using Files = std::map<std::string, std::string>;

struct Parsed {
  std::expected<SlotkeeperRecord, StoreError> record;
};

// The static counter gives every call in the process a distinct ticket, and so a distinct
// "%012llu-r" directory name inside the shared requests directory.
std::expected<SlotkeeperRecord, StoreError> parse(const TestQueue& q, const std::string& state,
                                                  const Meta& meta, const Files& more = {}) {
  static int counter = 0;
  const auto dir = q.simple(static_cast<std::uint64_t>(++counter), state, meta, more);
  return q.store().parseSlotkeeperRecord(dir.string());
}

TEST(SlotkeeperStore, MalformedRequests) {
  TestQueue q;
  // Each case changes one key of an otherwise valid request; an empty optional removes the key.
  // For example, kNow + 86'401 lies more than a day after the fixed clock the store is given, and
  // 2147483648 is one past the largest signed 32-bit value.
  const std::vector<std::pair<std::string, Meta>> cases = {
      {"schema 2", {{"schema", "2"}}},
      {"no schema", {{"schema", std::nullopt}}},
      {"pid 0", {{"pid", "0"}}},
      {"pid -5", {{"pid", "-5"}}},
      {"pid beyond 32 bits", {{"pid", "2147483648"}}},
      {"ticket with a space", {{"ticket", " 1"}}},
      {"no requester kind", {{"requester_kind", std::nullopt}}},
      {"relative worktree", {{"worktree", "w/app"}}},
      {"enqueued far in the future", {{"enqueued", std::to_string(testing::kNow + 86'401)}}},
      {"long branch", {{"branch", std::string(241, 'b')}}},
      {"no lstart", {{"lstart", std::nullopt}}},
      {"carriage return in schema", {{"schema", "1\r"}}},
  };
  for (const auto& [name, meta] : cases) {
    auto r = parse(q, "queued", meta);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), StoreError(SlotkeeperError::malformedRequest)) << name;
  }
  // State names are matched with their exact case, so "Queued" is rejected.
  EXPECT_FALSE(parse(q, "Queued", {}).has_value());
  // A key repeated in an optional file rejects the whole record, unlike the invalid optional
  // values in FieldsFromAllFiles, which only drop a field.
  EXPECT_FALSE(parse(q, "queued", {}, {{"run.meta", "slot=1\nslot=2\n"}}).has_value());
  // A request without a state file.
  const auto dir = q.request("no-state", {{"request.meta", TestQueue::requestMeta(9)}});
  // request() writes no state file, so the error is the underlying ENOENT file error and not
  // malformedRequest.
  EXPECT_EQ(q.store().parseSlotkeeperRecord(dir.string()).error(), StoreError(FileError{ENOENT}));
  // A link where an optional file goes makes the record malformed.
  const auto linked = q.simple(77, "queued");
  // The link target holds valid run.meta text, so the rejection comes from the link itself and not
  // from its content.
  TestQueue::write(q.root() / "elsewhere", "started=1\n");
  std::filesystem::create_symlink(q.root() / "elsewhere", linked / "run.meta");
  EXPECT_EQ(q.store().parseSlotkeeperRecord(linked.string()).error(),
            StoreError(SlotkeeperError::malformedRequest));
  const auto metaLink = q.request("meta-link", {{"state", "state=queued\n"}});
  TestQueue::write(q.root() / "meta", TestQueue::requestMeta(78));
  // The same rule holds for request.meta: the target is a valid request for ticket 78, yet the
  // record is malformed.
  std::filesystem::create_symlink(q.root() / "meta", metaLink / "request.meta");
  EXPECT_EQ(q.store().parseSlotkeeperRecord(metaLink.string()).error(),
            StoreError(SlotkeeperError::malformedRequest));
}

TEST(SlotkeeperStore, FieldsFromAllFiles) {
  TestQueue q;
  // "-0" reads as ticket 0, the worktree is normalized lexically, an empty requester_kind becomes
  // "process", and the text "false" is not taken as clean.
  auto r = parse(q, "failed",
                 {{"ticket", "-0"}, {"worktree", "/a/./b/../c/"}, {"requester_kind", ""},
                  {"requester_id", std::nullopt}, {"dirty", "false"}},
                 {{"run.meta", "started=1001.5\nslot=3\n"},
                  {"result.meta", "exit_code=-1\ncompleted=1002\ndeduplicated=1\nreason=requester-exited \n"},
                  {"join.meta", "leader_id=lead\n"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ticket, 0u);
  EXPECT_EQ(r->state, SlotkeeperState::failed);
  EXPECT_EQ(r->worktree, "/a/c");
  EXPECT_EQ(r->requesterKind, "process");
  EXPECT_FALSE(r->requesterID.has_value());
  EXPECT_TRUE(r->isDirty);
  EXPECT_EQ(r->startedAt, 1001.5);
  EXPECT_EQ(r->slot, "3");
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->completedAt, 1002);
  EXPECT_TRUE(r->wasDeduplicated);
  // The lenient case below, without the blank after "requester-exited", does set wasInterrupted,
  // so the reason must match exactly.
  EXPECT_FALSE(r->wasInterrupted);  // trailing blank
  EXPECT_EQ(r->leaderID, "lead");

  // With the dirty key removed, the record still counts as dirty. With no run, result or join
  // files, every optional field stays empty.
  auto plain = parse(q, "queued", {{"dirty", std::nullopt}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->isDirty);
  EXPECT_FALSE(plain->startedAt || plain->completedAt || plain->slot || plain->exitCode || plain->leaderID);
  EXPECT_FALSE(plain->wasDeduplicated || plain->wasInterrupted);

  // Invalid optional values only leave the field out.
  auto lenient = parse(q, "running", {{"dirty", "0"}},
                       {{"run.meta", "started=" + std::to_string(testing::kNow + 90'000) + "\nslot=" +
                                         std::string(81, 's') + "\n"},
                        {"result.meta", "exit_code=abc\nreason=requester-exited\n"}});
  ASSERT_TRUE(lenient.has_value());
  EXPECT_FALSE(lenient->isDirty);
  EXPECT_FALSE(lenient->startedAt.has_value());
  EXPECT_FALSE(lenient->slot.has_value());
  EXPECT_FALSE(lenient->exitCode.has_value());
  EXPECT_TRUE(lenient->wasInterrupted);
}

TEST(SlotkeeperStore, RootResolutionAndPreparation) {
  // Only the environment matters to resolveQueueRoot, so the clock and liveness arguments are
  // fixed stubs.
  const auto queueOf = [](SlotkeeperStore::Environment env) {
    return SlotkeeperStore(std::move(env), [] { return 0.0; }, [](std::int32_t, Seconds) { return true; })
        .resolveQueueRoot();
  };
  EXPECT_EQ(queueOf({{"HOME", "/h"}}), "/h/.orvex/buildpool/queue-v1");
  // An empty ORVEX_BUILDPOOL_ROOT counts as unset and falls back to HOME; a trailing "/" on the
  // root is dropped before "queue-v1" is appended.
  EXPECT_EQ(queueOf({{"HOME", "/h"}, {"ORVEX_BUILDPOOL_ROOT", ""}}), "/h/.orvex/buildpool/queue-v1");
  EXPECT_EQ(queueOf({{"HOME", "/h"}, {"ORVEX_BUILDPOOL_ROOT", "/pool/"}}), "/pool/queue-v1");

  TestQueue q;
  const auto root = q.root() / "fresh";
  const SlotkeeperStore store({{"ORVEX_BUILDPOOL_ROOT", root.string()}}, [] { return 0.0; },
                              [](std::int32_t, Seconds) { return true; });
  // On a root that does not exist yet, prepareQueue creates queue-v1/requests with mode 0700 and a
  // generation file holding "value=0\n".
  ASSERT_TRUE(store.prepareQueue().has_value());
  struct stat status {};
  ASSERT_EQ(stat((root / "queue-v1" / "requests").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  std::ifstream generation(root / "queue-v1" / "generation");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(generation), {}), "value=0\n");
  TestQueue::write(root / "queue-v1" / "generation", "value=9\n");
  // Running preparation again leaves the existing generation file as it is.
  ASSERT_TRUE(store.prepareQueue().has_value());
  std::ifstream kept(root / "queue-v1" / "generation");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "value=9\n");
}

}  // namespace
}  // namespace orvex::slotkeeper
