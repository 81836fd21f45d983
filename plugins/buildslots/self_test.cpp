/*
 * Builds a throw-away build pool under the temporary directory, fills its request folder with five
 * fixture records, one slot owner and one malformed request, then checks the store's scan, the
 * panel content and the request engine against fixed expectations. writeFixture lays out one
 * request folder: request.meta and state always, run.meta for running fixtures, and result.meta
 * when the fixture carries a result. run gives the store a fixed clock and a liveness check that
 * answers true for every process, so every outcome depends only on the files written here. It then
 * sends a panel snapshot request, a press on the open button and a host answer to the spawn
 * request that press produces, checking each reply. The success marker is written only after every
 * check has passed.
 */
#include "plugins/buildslots/self_test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/posix/unique_fd.h"
#include "plugins/buildslots/engine.h"
#include "plugins/buildslots/panel.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/random_uuid.h"
#include "plugins/kit/self_test_directory.h"

namespace orvex::slotkeeper {

namespace {

namespace fs = std::filesystem;
using plugins::PluginFailure;

// Fixed clock for the store and the panel; the fixture timestamps (1000 to 1003) lie about 100
// seconds before it, which the panel checks below expect to read as "1m".
constexpr Seconds kFixedNow = 1'100;

// Creates or truncates the file at mode 0600; an open failure and a failed write both come back as
// a FileError carrying the errno.
std::expected<void, StoreError> writeFile(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(StoreError(FileError{errno}));
  if (auto w = writeAllBytes(fd.get(), text); !w) return std::unexpected(StoreError(FileError{w.error()}));
  return {};
}

// An already existing directory sets no error code, so calling this on a prepared path succeeds.
std::expected<void, StoreError> makeSelfTestDirectories(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return std::unexpected(StoreError(FileError{error.value()}));
  return {};
}

// Zero-pads to twelve digits, e.g. ticket 4 gives "000000000004", the same prefix the malformed
// folder uses; %012llu never truncates, so larger tickets print in full within the 32-byte buffer.
std::string twelveDigits(std::uint64_t ticket) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%012llu", static_cast<unsigned long long>(ticket));
  return buffer;
}

// Every failed check reports the same malformedRequest description, so the output does not say
// which expectation failed.
std::unexpected<PluginFailure> checkFailed() {
  return std::unexpected(PluginFailure::withMessage(std::string(description(SlotkeeperError::malformedRequest))));
}

// Keeps record order, so the comparisons in run check ordering as well as membership.
std::vector<std::uint64_t> tickets(const std::vector<SlotkeeperRecord>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.ticket);
  return out;
}

json::Value parse(const std::string& text) { return *json::parse(text); }

}  // namespace

// The folder is named "<twelve-digit ticket>-<uuid>", and mkdir fails if it already exists. The
// branch is "other" for ticket 2 and "feature" for all others, and the fixture's workspace becomes
// the worktree.
std::expected<void, StoreError> SlotkeeperSelfTests::writeFixture(const std::string& requestsDirectory,
                                                                  const FixtureRecord& f) {
  const std::string uuid = plugins::randomUuidV4();
  const fs::path dir = fs::path(requestsDirectory) / (twelveDigits(f.ticket) + "-" + uuid);
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(StoreError(FileError{errno}));
  const std::string ticket = std::to_string(f.ticket);
  // pid is this process and lstart is "test", the same values the slot owner file in run carries,
  // so ticket 1 passes the running check against slot 0.
  const std::string meta =
      "schema=1\nid=" + uuid + "\nticket=" + twelveDigits(f.ticket) + "\npid=" + std::to_string(getpid()) +
      "\nlstart=test\nenqueued=1000\nworktree=" + f.workspace + "\ncheckout=test-" + ticket +
      "\nproject_id=project\nproject_name=Orvex\nbranch=" + (f.ticket == 2 ? "other" : "feature") +
      "\nsha=0123456789abcdef\ndirty=0\nrecipe=" + f.recipe + "\nrequester_kind=" + f.requester +
      "\nrequester_id=session-" + ticket +
      "\nworkspace_id=\nroom_id=\nrun_id=\ncommand_digest=redacted\nenvironment_digest=redacted\n";
  if (auto w = writeFile(dir / "request.meta", meta); !w) return w;
  if (auto w = writeFile(dir / "state", "state=" + std::string(rawValue(f.state)) + "\nupdated=1001\n"); !w) {
    return w;
  }
  // Ticket 1 claims slot "0", which has an owner; ticket 4 claims slot "1", which has no owner
  // directory, so the scan is expected to turn it into an interrupted record.
  if (f.state == SlotkeeperState::running) {
    if (auto w = writeFile(dir / "run.meta", std::string("started=1001\nslot=") + (f.ticket == 1 ? "0" : "1") + "\n");
        !w) {
      return w;
    }
  }
  if (f.result) return writeFile(dir / "result.meta", *f.result);
  return {};
}

std::expected<void, PluginFailure> SlotkeeperSelfTests::run(int outputFd) {
  // TMPDIR only when it names a folder, else /tmp.
  std::error_code ignored;
  // With an error_code the call returns an empty path on failure instead of throwing, and the next
  // line falls back to /tmp.
  fs::path temporary = fs::temp_directory_path(ignored);
  if (temporary.empty()) temporary = "/tmp";
  const plugins::SelfTestDirectory base(temporary, "slotkeeper-self-test-");
  const fs::path B = base.path();
  // Mirrors what the store resolves when ORVEX_BUILDPOOL_ROOT is B/pool: the queue root is
  // B/pool/queue-v1 and the slots are under B/pool/slots.
  const fs::path requests = B / "pool" / "queue-v1" / "requests";
  // F and O are only compared as worktree paths and are never created on disk.
  const std::string F = (B / "orvex.feature").string();
  const std::string O = (B / "orvex.other").string();
  const auto fail = [](const StoreError& e) { return std::unexpected(storeFailure(e)); };

  if (auto r = makeSelfTestDirectories(requests); !r) return fail(r.error());
  if (auto r = writeFile(B / "pool" / "queue-v1" / "generation", "value=1\n"); !r) return fail(r.error());
  if (auto r = makeSelfTestDirectories(B / "pool" / "slots" / "0"); !r) return fail(r.error());

  using S = SlotkeeperState;
  const std::vector<FixtureRecord> fixtures = {
      {1, S::running, F, "release-ReleaseFast", "codex", std::nullopt},
      {2, S::queued, O, "check-compile", "claude", std::nullopt},
      {3, S::completed, F, "release-ReleaseFast", "codex", "exit_code=0\ncompleted=1002\nreusable=1\ndeduplicated=1\n"},
      {4, S::running, F, "check-compile-test", "codex", std::nullopt},
      {5, S::abandoned, F, "check-compile", "codex", "exit_code=143\ncompleted=1003\nreusable=0\nreason=requester-exited\n"},
  };
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    if (auto r = writeFixture(requests.string(), fixtures[i]); !r) return fail(r.error());
    // Written once, right after ticket 1's folder: pid, lstart and repo match that record, so
    // confirmRunning keeps it running.
    if (i == 0) {
      const std::string owner = "pid=" + std::to_string(getpid()) + "\nlstart=test\nrepo=" + F + "\nacquired=1001\n";
      if (auto r = writeFile(B / "pool" / "slots" / "0" / "owner", owner); !r) return fail(r.error());
    }
  }
  // Uses ticket 4's prefix, but its request.meta holds only the schema and no id, so parsing
  // rejects it as malformed. It is expected to be counted in malformedCount instead of failing the
  // scan.
  const fs::path malformed = requests / "000000000004-malformed";
  if (::mkdir(malformed.c_str(), 0700) != 0) return fail(StoreError(FileError{errno}));
  if (auto r = writeFile(malformed / "request.meta", "schema=1\n"); !r) return fail(r.error());
  if (auto r = writeFile(malformed / "state", "state=running\n"); !r) return fail(r.error());

  // Only these two environment entries are visible to the store. The liveness lambda ignores pid
  // and time, so only the owner-file fields decide the running check.
  const SlotkeeperStore store({{"HOME", B.string()}, {"ORVEX_BUILDPOOL_ROOT", (B / "pool").string()}},
                              [] { return kFixedNow; }, [](std::int32_t, Seconds) { return true; });
  auto scanned = store.scan(F);
  if (!scanned) return fail(scanned.error());
  const SlotkeeperSnapshot& s = *scanned;
  // Expected tallies: ticket 1 is running and ticket 2 is queued; ticket 3 is completed and
  // reusable (saved). Ticket 4 (no slot owner) and ticket 5 (reason requester-exited) are
  // interrupted. Ticket 2 belongs to worktree O, so it is missing from the selected records for F.
  if (s.runningCount() != 1 || s.queuedCount() != 1 || s.savedCount() != 1 || s.interruptedCount() != 2 ||
      tickets(s.active) != std::vector<std::uint64_t>{1, 2} ||
      tickets(s.recent) != std::vector<std::uint64_t>{5, 3, 4} ||
      tickets(s.selectedRecords()) != std::vector<std::uint64_t>{5, 3, 4, 1} || s.malformedCount != 1) {
    return checkFailed();
  }

  // The panel tree is checked as canonical JSON text by substring, so each fragment includes its
  // quotes.
  auto tree = plugins::pluginCanonicalJSON(buildSlotPanelContent(s, kFixedNow));
  if (!tree) return std::unexpected(PluginFailure::fromRuntime(tree.error()));
  for (std::string_view piece : {"\"Active queue\"", "\"Selected worktree \u00b7 orvex.feature\"",
                                 "\"Next: other \u00b7 check-compile\"", "\"Saved\"", "\"updated\":\"1m\"",
                                 "\"updatedLabel\":\"Updated\"", "\"actionID\":\"open-selected-1\"",
                                 "\"value\":\"Interrupted\"", "process exited"}) {
    if (tree->find(piece) == std::string::npos) return checkFailed();
  }
  // The digest keys from request.meta must never reach panel output.
  if (tree->find("command_digest") != std::string::npos) return checkFailed();

  SlotkeeperPluginEngine engine(store);
  // Same dispatch as the server: a message with a string method is a request; anything else is
  // taken as a host response.
  const auto route = [&engine](const json::Value& message) {
    const json::Value* method = message.find("method");
    return method != nullptr && method->kind() == json::Value::Kind::String
               ? engine.handleRequest(message, method->asString())
               : engine.handleHostResponse(message);
  };
  const std::string workspace = json::serialize(json::Value::string(F));
  // The workspace directory is serialized through the JSON writer so the path is escaped before
  // being spliced into the literal.
  auto snapshot = route(parse(R"({"jsonrpc":"2.0","id":1,"method":"plugin/panelSnapshot","params":{"panel":"slotkeeper","instanceId":"self-test-instance","workspace":{"directory":)" + workspace + "}}}"));
  const json::Value* result = snapshot.size() == 1 ? snapshot[0].find("result") : nullptr;
  if (result == nullptr || result->kind() != json::Value::Kind::Object || result->find("content") == nullptr ||
      result->find("content")->kind() != json::Value::Kind::Object) {
    return checkFailed();
  }
  // A press on open-selected-1 must not be answered directly. The engine is expected to emit one
  // workspaces/spawn request to the host, with directory F and reuseExisting true.
  auto spawn = route(parse(R"({"jsonrpc":"2.0","id":2,"method":"plugin/panelEvent","params":{"panel":"slotkeeper","instanceId":"self-test-instance","id":"open-selected-1","event":"press","value":true}})"));
  if (spawn.size() != 1) return checkFailed();
  const json::Value* method = spawn[0].find("method");
  const json::Value* spawnID = spawn[0].find("id");
  const json::Value* params = spawn[0].find("params");
  if (method == nullptr || *method != json::Value::string("workspaces/spawn") || spawnID == nullptr ||
      params == nullptr || params->find("directory") == nullptr ||
      *params->find("directory") != json::Value::string(F) || params->find("reuseExisting") == nullptr ||
      *params->find("reuseExisting") != json::Value::boolean(true)) {
    return checkFailed();
  }
  // Simulated host answer echoing the spawn request's id. The engine is then expected to answer
  // the original press (id 2) with handled true.
  auto done = route(json::Value::object(
      {{"jsonrpc", json::Value::string("2.0")},
       {"id", *spawnID},
       {"result", json::Value::object({{"workspaceId", json::Value::string(plugins::randomUuidV4())}})}}));
  if (done.size() != 1 || done[0].find("id") == nullptr || *done[0].find("id") != json::Value::integer(2) ||
      done[0].find("result") == nullptr || done[0].find("result")->find("handled") == nullptr ||
      *done[0].find("result")->find("handled") != json::Value::boolean(true)) {
    return checkFailed();
  }
  if (!writeAllBytes(outputFd, "SLOTKEEPER_SELF_TEST_OK\n")) return std::unexpected(PluginFailure{});
  return {};
}

}  // namespace orvex::slotkeeper
