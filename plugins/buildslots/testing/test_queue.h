// A build queue in a fresh temporary directory, written the way the outside
// build tools write it, for the slotkeeper unit tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "plugins/buildslots/store.h"

namespace orvex::slotkeeper::testing {

namespace fs = std::filesystem;

// The fixed instant that every store() clock returns; tests place enqueue and start times relative
// to it.
inline constexpr Seconds kNow = 10'000;

class TestQueue {
 public:
  // mkdtemp fills in the X's in place and creates a unique directory, which root_ then names.
  TestQueue() {
    char pattern[] = "/tmp/slotkeeper-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  ~TestQueue() {
    // The error_code overload keeps the destructor from throwing when cleanup fails.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Copying is deleted so that only one object ever removes the directory.
  TestQueue(const TestQueue&) = delete;
  TestQueue& operator=(const TestQueue&) = delete;

  const fs::path& root() const { return root_; }
  fs::path queue() const { return root_ / "queue-v1"; }
  fs::path requests() const { return queue() / "requests"; }

  // Pointing ORVEX_BUILDPOOL_ROOT at root_ makes the store's queue root root_/queue-v1, the same
  // as queue(). By default the liveness check reports every process as alive.
  SlotkeeperStore store(SlotkeeperStore::ProcessLiveness alive = [](std::int32_t, Seconds) {
    return true;
  }) const {
    return SlotkeeperStore({{"ORVEX_BUILDPOOL_ROOT", root_.string()}}, [] { return kNow; },
                           std::move(alive));
  }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Binary, truncating output writes the text byte for byte, so test content such as "\r"
    // reaches the file unchanged.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // The key lines of a valid queued request; `changes` replaces or adds keys
  // (an empty optional removes one).
  static std::string requestMeta(std::uint64_t ticket,
                                 const std::map<std::string, std::optional<std::string>>& changes = {}) {
    // The keys live in a std::map, so the lines come out sorted by key and not in the order
    // written here.
    std::map<std::string, std::optional<std::string>> keys = {
        {"schema", "1"},          {"id", "req-" + std::to_string(ticket)},
        {"ticket", std::to_string(ticket)},
        {"pid", "4242"},          {"lstart", "stamp"},
        {"worktree", "/w/app"},   {"project_id", "p"},
        {"project_name", "P"},    {"branch", "main"},
        {"sha", "abc"},           {"dirty", "0"},
        {"recipe", "build"},      {"requester_kind", "codex"},
        {"requester_id", "session-1"}, {"enqueued", "1000"},
        {"command_digest", "SECRETDIGEST"},
    };
    // A change replaces or adds a key. An empty optional stays in the map and is then skipped by
    // the loop below, which removes the key from the text.
    for (const auto& [key, value] : changes) keys[key] = value;
    std::string text;
    for (const auto& [key, value] : keys) {
      if (value) text += key + "=" + *value + "\n";
    }
    return text;
  }

  // One request directory; the files given are written as they are.
  fs::path request(const std::string& name, const std::map<std::string, std::string>& files) const {
    const fs::path dir = requests() / name;
    fs::create_directories(dir);
    for (const auto& [file, text] : files) write(dir / file, text);
    return dir;
  }

  fs::path simple(std::uint64_t ticket, const std::string& state,
                  const std::map<std::string, std::optional<std::string>>& meta = {},
                  const std::map<std::string, std::string>& more = {}) const {
    std::map<std::string, std::string> files = {{"request.meta", requestMeta(ticket, meta)},
                                                {"state", "state=" + state + "\n"}};
    // Extra files override the defaults by name, so a caller can also replace request.meta or
    // state.
    for (const auto& [f, t] : more) files[f] = t;
    char name[32];
    // The ticket is zero-padded to twelve digits: ticket 77 gives the directory "000000000077-r".
    std::snprintf(name, sizeof name, "%012llu-r", static_cast<unsigned long long>(ticket));
    return request(name, files);
  }

  void owner(const std::string& slot, const std::string& text) const {
    // Owners go under root_/slots, beside queue-v1, the parent that buildPoolRoot resolves to.
    write(root_ / "slots" / slot / "owner", text);
  }

 private:
  fs::path root_;
};

}  // namespace orvex::slotkeeper::testing
