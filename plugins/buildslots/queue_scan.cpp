// One scan of the whole queue into a snapshot, the record order and the
// snapshot's summaries.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "common/posix/unique_fd.h"
#include "plugins/buildslots/store.h"
#include "plugins/kit/unicode_text.h"

namespace orvex::slotkeeper {

// A record's last activity time depends on its state, falling back to earlier stamps when later
// ones are absent. For example, a completed record with only startedAt 1500 is dated 1500.
Seconds updatedAt(const SlotkeeperRecord& r) {
  switch (r.state) {
    case SlotkeeperState::queued:
    case SlotkeeperState::joined:
      return r.enqueuedAt;
    case SlotkeeperState::running:
      return r.startedAt.value_or(r.enqueuedAt);
    case SlotkeeperState::completed:
    case SlotkeeperState::failed:
    case SlotkeeperState::abandoned:
      return r.completedAt.value_or(r.startedAt.value_or(r.enqueuedAt));
  }
  // Reached only for a state value outside the listed enumerators.
  return r.enqueuedAt;
}

// Newest activity comes first. On equal times the higher ticket wins, so records with the same
// enqueued time 500 order as ticket 2 then ticket 1.
bool recordPrecedes(const SlotkeeperRecord& a, const SlotkeeperRecord& b) {
  const Seconds ua = updatedAt(a);
  const Seconds ub = updatedAt(b);
  if (ua != ub) return ua > ub;
  return a.ticket > b.ticket;
}

namespace {

std::int64_t countIf(const std::vector<SlotkeeperRecord>& records, auto predicate) {
  return static_cast<std::int64_t>(std::count_if(records.begin(), records.end(), predicate));
}

struct Entry {
  std::string sortKey;  // NFC form of the name
  std::string name;
};

}  // namespace

// These counts cover only the records kept after the caps in `scan`, unlike `slotsInUse`, which is
// computed before the caps.
std::int64_t SlotkeeperSnapshot::runningCount() const {
  return countIf(active, [](const auto& r) { return r.state == SlotkeeperState::running; });
}
std::int64_t SlotkeeperSnapshot::queuedCount() const {
  return countIf(active, [](const auto& r) { return r.state == SlotkeeperState::queued; });
}
std::int64_t SlotkeeperSnapshot::joinedCount() const {
  return countIf(active, [](const auto& r) { return r.state == SlotkeeperState::joined; });
}
// A failed record that was deduplicated is not counted as saved; only completed ones are.
std::int64_t SlotkeeperSnapshot::savedCount() const {
  return countIf(recent, [](const auto& r) {
    return r.state == SlotkeeperState::completed && r.wasDeduplicated;
  });
}
std::int64_t SlotkeeperSnapshot::interruptedCount() const {
  return countIf(recent, [](const auto& r) { return r.wasInterrupted; });
}

// Takes matches from both the active and recent lists, then sorts them together, so an old queued
// record can follow newer finished ones. The comparison against `selectedWorkspace` is exact. Only
// records kept after the caps are seen.
std::vector<SlotkeeperRecord> SlotkeeperSnapshot::selectedRecords() const {
  std::vector<SlotkeeperRecord> selected;
  if (!selectedWorkspace) return selected;
  for (const auto* list : {&active, &recent}) {
    for (const auto& r : *list) {
      if (r.worktree == *selectedWorkspace) selected.push_back(r);
    }
  }
  std::stable_sort(selected.begin(), selected.end(), recordPrecedes);
  return selected;
}

std::expected<SlotkeeperSnapshot, StoreError> SlotkeeperStore::scan(
    const std::optional<std::string>& workspace) const {
  // Preparing first lets a scan of a new queue succeed with an empty snapshot instead of failing
  // on a missing directory.
  if (auto prepared = prepareQueue(); !prepared) return std::unexpected(prepared.error());
  const std::string queueRoot = resolveQueueRoot();
  const std::string requests = queueRoot + "/requests";
  UniqueFd requestsFd(::open(requests.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!requestsFd.valid()) return std::unexpected(StoreError(FileError{errno}));
  auto names = listVisibleNames(requestsFd.get());
  if (!names) return std::unexpected(StoreError(FileError{errno}));
  std::vector<Entry> entries;
  entries.reserve(names->size());
  // Each name is paired with its NFC form, so names that differ only in Unicode composition sort
  // next to each other.
  for (auto& name : *names) entries.push_back(Entry{plugins::nfcNormalized(name), std::move(name)});
  // Equal composed names fall back to byte order, so the order is stable.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.sortKey != b.sortKey ? a.sortKey < b.sortKey : a.name < b.name;
  });

  SlotkeeperSnapshot snapshot;
  bool listingCut = false;
  // Drops names from the front, keeping the greatest names in sorted order. Names dropped here are
  // neither parsed nor counted as malformed.
  if (entries.size() > kScanMaximumRequestDirectories) {
    entries.erase(entries.begin(),
                  entries.end() - static_cast<std::ptrdiff_t>(kScanMaximumRequestDirectories));
    listingCut = true;
  }
  std::vector<SlotkeeperRecord> records;
  for (const Entry& entry : entries) {
    struct stat status {};
    // Symbolic links are not followed, so a link to a real request directory counts as malformed,
    // as do plain files and FIFOs.
    if (::fstatat(requestsFd.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode)) {
      snapshot.malformedCount += 1;
      continue;
    }
    auto record = parseSlotkeeperRecord(requests + "/" + entry.name);
    if (!record) {
      snapshot.malformedCount += 1;
      continue;
    }
    records.push_back(std::move(*record));
  }

  const SlotOwners owners = readSlotOwners();
  std::vector<SlotkeeperRecord> active;
  std::vector<SlotkeeperRecord> recent;
  for (auto& r : records) {
    // Confirmation can turn a running record into a finished one, so the active/recent split must
    // come after it.
    SlotkeeperRecord confirmed = confirmRunning(std::move(r), owners);
    (isActive(confirmed.state) ? active : recent).push_back(std::move(confirmed));
  }
  std::stable_sort(active.begin(), active.end(), recordPrecedes);
  std::stable_sort(recent.begin(), recent.end(), recordPrecedes);

  if (workspace) snapshot.selectedWorkspace = normalizeDirectoryPath(*workspace);
  snapshot.queueRoot = queueRoot;
  // Slots are collected as a set from the uncapped active list. Two running records in one slot
  // count once, and running records later cut by the cap still count.
  std::set<std::string> slots;
  for (const auto& r : active) {
    if (r.state == SlotkeeperState::running && r.slot) slots.insert(*r.slot);
  }
  snapshot.slotsInUse = static_cast<std::int64_t>(slots.size());
  // The snapshot is marked truncated if the directory listing was cut or if either list exceeds
  // its cap before the resize below.
  snapshot.truncated =
      listingCut || active.size() > kSnapshotMaximumActive || recent.size() > kSnapshotMaximumRecent;
  if (active.size() > kSnapshotMaximumActive) active.resize(kSnapshotMaximumActive);
  if (recent.size() > kSnapshotMaximumRecent) recent.resize(kSnapshotMaximumRecent);
  snapshot.active = std::move(active);
  snapshot.recent = std::move(recent);
  return snapshot;
}

}  // namespace orvex::slotkeeper
