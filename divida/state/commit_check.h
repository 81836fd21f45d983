// The commit check of the test builds: every commit's document is read back
// through the whole load, as start-up runs it (the decode, the consistency
// checks, the integrity pass, the event log and the install), before the
// commit returns and so before any answer or event of it leaves. A
// document the loader would refuse ends the process at once with a line on
// standard error that names the check, so that every test that drives a
// handler into committing such a state fails where it happens, not at
// some later restart that the test may never make.
//
// Compiled into the state library everywhere, called only where the build
// defines ORVEX_COMMIT_CHECK (the sanitizer presets), never in the release
// build. Runs on the committing thread, under the state lock; the budget
// of large documents is one per process, shared by every state in it and
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "divida/state/durable_state.h"

namespace orvex::divida {

// Every document up to this size is read back. A larger one is read back
// when it is the first in its process, or has grown by half since the last
// one read back. A few tests stream thousands of agent chunks, each a
// commit of a document that grows with the event log to several MiB, or
// grow the state to the store's bounds; reading each back multiplied their
// time by four to nine under the sanitizers (a thousand-chunk relay: 36 s
// to 344 s). Growth by half reads a state that grows to n bytes back about
// log1.5(n / 1 MiB) times, some 3n bytes in all, yet a state that is wrong
// when it first passes the bound, or stays wrong while it grows by half,
// is still caught. A document over the store's own bound is never read back: the
// commit refuses it and writes nothing.
inline constexpr std::size_t kCommitCheckEveryDocumentBytes = 1048576;  // 1 MiB

// Whether a document of `documentBytes` is read back, when the last
// document over kCommitCheckEveryDocumentBytes read back in this process
// had `lastLargeBytes` (0 before the first).
bool commitCheckReadsBack(std::size_t documentBytes, std::size_t lastLargeBytes);

// What the loader says of `document` for a state of `installationId`:
// nothing when it loads, else a line naming the refusing check.
std::optional<std::string> describeLoadRefusal(std::string_view document, std::string_view installationId);

// Writes the document that commit `version` of `state` holds and, unless
// the budget above passes it by, reads it back; a refused one is reported
// on standard error and the process aborted.
void checkCommitLoads(const DurableState& state, std::uint64_t version);

// Suspends the check for its lifetime, process-wide. Only for a test whose
// point is a record the loader refuses, held on purpose to show that a
// background pass skips it and goes on: its commits cannot load by design.
class CommitCheckSuspension {
 public:
  CommitCheckSuspension();
  ~CommitCheckSuspension();
  CommitCheckSuspension(const CommitCheckSuspension&) = delete;
  CommitCheckSuspension& operator=(const CommitCheckSuspension&) = delete;
};

}  // namespace orvex::divida
