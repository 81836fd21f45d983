// Slot owners: who holds each machine slot, believed only while that
// process lives; and the check that turns a running request whose owner is
// gone into an interrupted one.
#include <fcntl.h>
#include <sys/stat.h>

#include "common/posix/unique_fd.h"
#include "plugins/buildslots/store.h"

namespace orvex::slotkeeper {

namespace {
// Upper bound for the lstart and repo texts of an owner file.
constexpr std::size_t kOwnerTextBytes = 4'096;
}

// A missing or unreadable slots directory gives an empty map, and confirmRunning then turns every
// running record into an interrupted one.
SlotOwners SlotkeeperStore::readSlotOwners() const {
  SlotOwners owners;
  const std::string slots = buildPoolRoot() + "/slots";
  UniqueFd slotsFd(::open(slots.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!slotsFd.valid()) return owners;
  auto names = listVisibleNames(slotsFd.get());
  if (!names) return owners;
  const Seconds now = now_();
  for (const std::string& name : *names) {
    struct stat status {};
    if (::fstatat(slotsFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode)) {
      continue;  // links and files are not slots
    }
    UniqueFd slotFd(::openat(slotsFd.get(), name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!slotFd.valid()) continue;
    auto values = readKeyValueFile(slotFd.get(), "owner");
    if (!values || values->empty()) continue;
    auto pidText = valueOf(*values, "pid");
    auto pid = pidText ? parseInt32(*pidText) : std::nullopt;
    // The pid must parse as a 32-bit integer and be at least 1.
    if (!pid || *pid < 1) continue;
    auto start = boundedText(valueOf(*values, "lstart"), kOwnerTextBytes);
    if (!start) continue;
    auto repo = boundedText(valueOf(*values, "repo"), kOwnerTextBytes);
    // Only absolute repo paths are accepted.
    if (!repo || repo->empty() || repo->front() != '/') continue;
    auto acquired = parseTimestamp(valueOf(*values, "acquired"), now);
    if (!acquired) continue;
    // The liveness check gets both the pid and the acquisition time; when it fails, the slot
    // simply has no owner.
    if (!isProcessAlive_(*pid, *acquired)) continue;
    // The repo is normalized the same way as record worktrees, so the equality test in
    // confirmRunning compares like with like.
    owners[name] = SlotOwner{*pid, *start, normalizeDirectoryPath(*repo)};
  }
  return owners;
}

// Non-running records pass unchanged. A running record stays running only when its slot has an
// owner whose pid, start text and worktree all match. Otherwise, including when the record names
// no slot, it becomes abandoned and is marked interrupted.
SlotkeeperRecord confirmRunning(SlotkeeperRecord record, const SlotOwners& owners) {
  if (record.state != SlotkeeperState::running) return record;
  if (record.slot) {
    auto it = owners.find(*record.slot);
    if (it != owners.end() && it->second.processID == record.processID &&
        it->second.processStart == record.processStart && it->second.worktree == record.worktree) {
      return record;
    }
  }
  record.state = SlotkeeperState::abandoned;
  record.wasInterrupted = true;
  return record;
}

}  // namespace orvex::slotkeeper
