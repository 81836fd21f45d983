// The first few of a stream of entries in a given order, chosen as the
// stream goes by, as a stable sort of the whole stream would leave them:
// ties keep the order offered. A bounded max-heap holds them, its front the
// last of those kept, so an entry costs one comparison unless it strictly
// precedes that last one (a tie offered later comes after it). The caller
// computes each entry's keys once, before offering it, and builds the entry
// only when it is admitted; an evicted entry's room is reused.
//
// `Entry` has a `std::int64_t sequence`, increasing in the order offered.
// `Order` compares the keys of two entries, or of a probe (the keys of an
// entry not yet built) and an entry, as a std::weak_ordering or
// std::strong_ordering.
//
// A plain value; one thread.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex::progress {

template <typename Entry, typename Order>
class FirstInOrder {
 public:
  explicit FirstInOrder(std::size_t limit) : limit_(limit) {}

  // Whether an entry with these keys, offered after every one so far,
  // would be kept.
  template <typename Probe>
  bool admits(const Probe& keys) const {
    return heap_.size() < limit_ || (limit_ > 0 && Order{}(keys, heap_.front()) < 0);
  }

  // Keeps an entry that admits() let in: `fill` writes it into a fresh
  // entry or into the room of the one it evicts.
  template <typename Fill>
  void keep(Fill fill) {
    if (heap_.size() < limit_) {
      heap_.emplace_back();
    } else {
      std::pop_heap(heap_.begin(), heap_.end(), precedes);
    }
    fill(heap_.back());
    std::push_heap(heap_.begin(), heap_.end(), precedes);
  }

  // The kept entries, in no particular order.
  const std::vector<Entry>& entries() const { return heap_; }

 private:
  static bool precedes(const Entry& a, const Entry& b) {
    if (const auto byKeys = Order{}(a, b); byKeys != 0) return byKeys < 0;
    return a.sequence < b.sequence;
  }

  std::size_t limit_;
  std::vector<Entry> heap_;
};

}  // namespace orvex::progress
