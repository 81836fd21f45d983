// Template members of IdIndex; included at the end of id_index.h only.
//
// Probing: from the home slot (hash masked by slot count - 1), one slot at a
// time with wrap-around, for at most slot count steps. An empty slot ends a
// probe; a deleted slot is passed over (and reused by an insert). A slot
// matches when its stored hash is equal and the record at its position has
// an equal id, byte for byte.
#pragma once

namespace orvex::divida {

template <typename KeyAt>
std::optional<std::size_t> IdIndex::findSlot(std::string_view id, std::uint64_t hash,
                                             KeyAt keyAt) const {
  const std::size_t count = slots_.size();
  if (count == 0) return std::nullopt;
  const std::size_t mask = count - 1;
  std::size_t at = static_cast<std::size_t>(hash) & mask;
  for (std::size_t step = 0; step < count; ++step, at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.state == SlotState::Empty) return std::nullopt;
    if (slot.state == SlotState::Occupied && slot.hash == hash && keyAt(slot.position) == id) {
      return at;
    }
  }
  return std::nullopt;
}

template <typename KeyAt>
Result<void> IdIndex::insertImpl(std::string_view id, std::uint64_t position, KeyAt keyAt) {
  const std::uint64_t hash = wyhash(id);
  if (entries_ >= maxEntries_) {
    return fail(findSlot(id, hash, keyAt) ? Error::DuplicateId : Error::IndexFull);
  }
  const std::size_t count = slots_.size();
  if (count == 0) return fail(Error::IndexFull);

  const std::size_t mask = count - 1;
  std::optional<std::size_t> firstDeleted;
  std::optional<std::size_t> empty;
  std::size_t at = static_cast<std::size_t>(hash) & mask;
  for (std::size_t step = 0; step < count; ++step, at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.state == SlotState::Empty) {
      empty = at;
      break;
    }
    if (slot.state == SlotState::Deleted) {
      if (!firstDeleted) firstDeleted = at;
      continue;
    }
    if (slot.hash == hash && keyAt(slot.position) == id) return fail(Error::DuplicateId);
  }

  const std::optional<std::size_t> target = firstDeleted ? firstDeleted : empty;
  if (!target) return fail(Error::IndexFull);
  slots_[*target] = Slot{hash, position, SlotState::Occupied};
  ++entries_;
  return {};
}

template <typename KeyAt>
std::optional<std::uint64_t> IdIndex::lookupImpl(std::string_view id, KeyAt keyAt) const {
  const std::optional<std::size_t> at = findSlot(id, wyhash(id), keyAt);
  if (!at) return std::nullopt;
  return slots_[*at].position;
}

template <typename KeyAt>
bool IdIndex::removeImpl(std::string_view id, KeyAt keyAt) {
  const std::optional<std::size_t> at = findSlot(id, wyhash(id), keyAt);
  if (!at) return false;
  // Deleted, not empty: ids inserted after this one may have probed past it.
  slots_[*at] = Slot{0, 0, SlotState::Deleted};
  --entries_;
  return true;
}

}  // namespace orvex::divida
