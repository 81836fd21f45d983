// Test support: a state attached to a fresh temporary state directory
// through FaultyIo, as start-up would leave it before recovery.
#pragma once

#include <memory>
#include <string>

#include "divida/core/durable_state.h"
#include "divida/core/store.h"
#include "divida/core/testing/faulty_io.h"
#include "divida/core/testing/temp_dir.h"

namespace orvex::divida::testing {

inline constexpr const char* kTestInstallationId = "123e4567-e89b-42d3-a456-426614174000";

struct StoreFixture {
  TempDir dir;
  FaultyIo io;
  std::unique_ptr<DurableState> state;

  StoreFixture() { reopen(); }

  // A new in-memory state attached to the same directory (as after a restart).
  void reopen() {
    state.reset();
    state = std::make_unique<DurableState>(io);
    state->installationId = kTestInstallationId;
    state->streamEpoch = "00000000-0000-4000-8000-000000000000";
    auto r = attachStore(*state, dir.path());
    if (!r) throw std::runtime_error(std::string("attachStore failed: ") + std::string(errorName(r.error())));
  }

  std::string path(const std::string& name) const { return dir / name; }
  std::string journal() const { return readFile(path("journal.log")); }
  std::string snapshot() const { return readFile(path("snapshot.json")); }
};

// The document of the newest line of a journal text.
inline std::string newestDocument(const std::string& journal) {
  const auto end = journal.rfind('\n');
  const auto start = journal.rfind('\n', end - 1);
  const std::string line = journal.substr(start == std::string::npos ? 0 : start + 1,
                                          end - (start == std::string::npos ? 0 : start + 1));
  return line.substr(line.find('\t') + 1);
}

inline std::size_t lineCount(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace orvex::divida::testing
