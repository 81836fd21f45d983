// The machine's shared, file-based build queue as slotkeeper reads it:
// where it lives, the request records, the slot owners and one whole scan.
// The store keeps no state between calls (every call reads the queue
// afresh) and only ever creates the empty layout; it never changes a file
// an outside writer made. Immutable after construction; the scan runs on the
// caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/buildslots/key_value_file.h"

namespace orvex::slotkeeper {

// Times are seconds since the Unix epoch.
using Seconds = double;

enum class SlotkeeperState { queued, joined, running, completed, failed, abandoned };
std::string_view rawValue(SlotkeeperState state);
std::optional<SlotkeeperState> stateFromRawValue(std::string_view text);
bool isActive(SlotkeeperState state);  // queued, joined, running

struct SlotkeeperRecord {
  std::string id;
  std::uint64_t ticket = 0;
  SlotkeeperState state = SlotkeeperState::queued;
  std::int32_t processID = 0;
  std::string processStart;
  std::string worktree;
  std::string projectID;
  std::string projectName;
  std::string branch;
  std::string revision;
  bool isDirty = true;
  std::string recipe;
  std::string requesterKind;
  std::optional<std::string> requesterID;
  Seconds enqueuedAt = 0;
  std::optional<Seconds> startedAt;
  std::optional<Seconds> completedAt;
  std::optional<std::string> slot;
  std::optional<std::int64_t> exitCode;
  bool wasDeduplicated = false;
  std::optional<std::string> leaderID;
  bool wasInterrupted = false;
  bool operator==(const SlotkeeperRecord&) const = default;
};

struct SlotOwner {
  std::int32_t processID = 0;
  std::string processStart;
  std::string worktree;
  bool operator==(const SlotOwner&) const = default;
};
using SlotOwners = std::map<std::string, SlotOwner>;

struct SlotkeeperSnapshot {
  std::string queueRoot;
  std::optional<std::string> selectedWorkspace;
  std::vector<SlotkeeperRecord> active;
  std::vector<SlotkeeperRecord> recent;
  std::int64_t malformedCount = 0;
  bool truncated = false;
  std::int64_t slotsInUse = 0;

  std::int64_t runningCount() const;
  std::int64_t queuedCount() const;
  std::int64_t joinedCount() const;
  std::int64_t savedCount() const;
  std::int64_t interruptedCount() const;
  std::vector<SlotkeeperRecord> selectedRecords() const;
};

// Caps of one scan: request directories read, then records returned.
inline constexpr std::size_t kScanMaximumRequestDirectories = 400;
inline constexpr std::size_t kSnapshotMaximumActive = 100;
inline constexpr std::size_t kSnapshotMaximumRecent = 40;

Seconds updatedAt(const SlotkeeperRecord& record);
bool recordPrecedes(const SlotkeeperRecord& a, const SlotkeeperRecord& b);

// "." and ".." resolved lexically, no trailing "/", links not resolved.
std::string normalizeDirectoryPath(std::string_view path);

class SlotkeeperStore {
 public:
  using Environment = std::map<std::string, std::string>;
  using Clock = std::function<Seconds()>;
  using ProcessLiveness = std::function<bool(std::int32_t processID, Seconds acquired)>;

  SlotkeeperStore(Environment environment, Clock now, ProcessLiveness isProcessAlive)
      : environment_(std::move(environment)),
        now_(std::move(now)),
        isProcessAlive_(std::move(isProcessAlive)) {}

  std::string resolveQueueRoot() const;  // the "queue-v1" directory
  std::string buildPoolRoot() const;     // its parent, which holds "slots"
  std::expected<void, StoreError> prepareQueue() const;
  std::expected<SlotkeeperRecord, StoreError> parseSlotkeeperRecord(const std::string& path) const;
  SlotOwners readSlotOwners() const;
  std::expected<SlotkeeperSnapshot, StoreError> scan(
      const std::optional<std::string>& workspace) const;
  Seconds now() const { return now_(); }

 private:
  Environment environment_;
  Clock now_;
  ProcessLiveness isProcessAlive_;
};

// The names in an open directory that do not begin with "."; nothing when
// the directory cannot be listed.
std::optional<std::vector<std::string>> listVisibleNames(int directoryFd);

SlotkeeperRecord confirmRunning(SlotkeeperRecord record, const SlotOwners& owners);

}  // namespace orvex::slotkeeper
