// Test support: a state attached to a fresh temporary state directory
// through FaultyIo, as start-up would leave it before recovery; the
// canonical ids tests give their records; and the check that the newest
// commit loads again with every load check.
//
// Test-only; one fixture per test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "divida/state/durable_state.h"
#include "divida/base/io.h"
#include "divida/state/document.h"
#include "divida/state/loader.h"
#include "divida/state/store.h"
#include "divida/state/testing/faulty_io.h"
#include "divida/state/testing/temp_dir.h"

namespace orvex::divida::testing {

inline constexpr const char* kTestInstallationId = "123e4567-e89b-42d3-a456-426614174000";

// Distinct canonical ids; `n` below 10^12.
inline std::string canonicalId(std::size_t n) {
  const std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}
inline std::string idOf(std::size_t n) { return canonicalId(n); }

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

// The whole state as its next commit would write it, at the version it has
// now: every record, the event log and the sequence, to compare a state
// with itself before an operation.
inline std::string wholeDocument(const DurableState& state) {
  std::string out;
  writeStateDocument(state, state.snapshotVersion, out);
  return out;
}

inline std::size_t lineCount(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Moves the event sequence on to `next` as a long-lived store would have
// it: the stored events are numbered again so that the log still ends just
// before it (a gap would be a log the loader refuses).
inline void moveEventSequenceTo(DurableState& state, std::uint64_t next) {
  std::uint64_t sequence = next - state.events.size();
  for (Event& event : state.events) event.sequence = sequence++;
  state.nextEventSequence = next;
}

// The newest document committed to the store's journal loads again into a
// fresh state of the same installation, every load check passing.
inline ::testing::AssertionResult newestCommitLoads(const StoreFixture& store) {
  PosixIo io;
  DurableState reloaded(io);
  reloaded.installationId = store.state->installationId;
  const auto r = decodeState(reloaded, newestDocument(store.journal()));
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the newest commit does not load: " << errorName(r.error());
}

}  // namespace orvex::divida::testing
