// IdIndex: a fixed-size open-addressing hash table from a record id to the
// record's position in its list (the task and run lists). Never resized:
// half the slots is the capacity. Slots keep only the position and the
// hash, never the key: the list may reallocate, so the key is read from the
// record at that position on every comparison.
//
// Hash: wyhash (final version 4) with seed 0; linear probing with wrap.
// Not thread-safe; used under the state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "divida/base/error.h"

namespace orvex::divida {

std::uint64_t wyhash(std::string_view bytes, std::uint64_t seed = 0);

class IdIndex {
 public:
  IdIndex(std::size_t slotCount, std::size_t maxEntries);

  // Adds `id` at `position`. DuplicateId when an equal id is present (also
  // when full); IndexFull when no more entries are allowed or no slot is usable.
  template <typename R>
  Result<void> insert(std::span<const R> records, std::string_view id, std::uint64_t position) {
    return insertImpl(id, position, [&](std::uint64_t p) { return std::string_view(records[p].id); });
  }

  template <typename R>
  std::optional<std::uint64_t> lookup(std::span<const R> records, std::string_view id) const {
    return lookupImpl(id, [&](std::uint64_t p) { return std::string_view(records[p].id); });
  }

  // Marks the entry of `id` deleted; false when absent. Used when the record
  // appended last is taken back out.
  template <typename R>
  bool remove(std::span<const R> records, std::string_view id) {
    return removeImpl(id, [&](std::uint64_t p) { return std::string_view(records[p].id); });
  }

  // Empties every slot (before a whole state is installed).
  void clear();

  std::size_t size() const { return entries_; }
  std::size_t slotCount() const { return slots_.size(); }
  std::size_t maxEntries() const { return maxEntries_; }

 private:
  enum class SlotState : std::uint8_t { Empty, Occupied, Deleted };
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t position = 0;
    SlotState state = SlotState::Empty;
  };

  template <typename KeyAt>
  Result<void> insertImpl(std::string_view id, std::uint64_t position, KeyAt keyAt);
  template <typename KeyAt>
  std::optional<std::uint64_t> lookupImpl(std::string_view id, KeyAt keyAt) const;
  template <typename KeyAt>
  bool removeImpl(std::string_view id, KeyAt keyAt);
  // Slot number holding `id`, if any.
  template <typename KeyAt>
  std::optional<std::size_t> findSlot(std::string_view id, std::uint64_t hash, KeyAt keyAt) const;

  std::vector<Slot> slots_;
  std::size_t maxEntries_;
  std::size_t entries_ = 0;
};

}  // namespace orvex::divida

#include "divida/base/id_index_impl.h"
