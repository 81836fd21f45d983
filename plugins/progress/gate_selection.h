// The gates a scope shows in detail: the first few in the order of the
// ledgers' relative names (plain order), then of the ids (natural order),
// then of reading, exactly as a stable sort of every gate would give them,
// but chosen while the ledgers are read: a bounded heap keeps the best so
// far, each gate's collation key is computed at most once (and not at all
// for a gate whose ledger already sorts after every kept one), and a gate
// that is not kept is never copied, given its shown title or turned into an
// item. So a scope of a
// million gates costs time in proportion to its gates and memory in
// proportion to what it keeps.
//
// A plain value; one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/progress/values.h"

namespace orvex::progress {

class GateSelection {
 public:
  explicit GateSelection(std::size_t keep) : keep_(keep) {}

  // Gates offered from now on come from this ledger; their drafts need not
  // carry its names, which the kept ones are given.
  void beginLedger(const std::string& relativeName, const std::string& path);
  // False when no gate of the current ledger can be kept any more, so its
  // gates need not be offered (they are still counted by the caller).
  bool mayKeepFromLedger() const;
  // The next gate in reading order, its title as written: only a kept
  // gate's is made display-safe and cut.
  void offer(GateDraft&& draft, std::string_view title);

  // The kept gates in their order, as items.
  std::vector<GateItem> items() &&;

 private:
  struct LedgerKey {
    std::string normalized;  // NFC, compared first
    std::string name;        // the bytes, when the NFC forms tie
    std::string path;
  };
  struct Ranked {
    const LedgerKey* ledger;
    std::string idKey;
    std::size_t sequence;
    GateDraft draft;
  };
  static bool precedes(const Ranked& a, const Ranked& b);
  static int ledgerOrder(const LedgerKey& a, const LedgerKey& b);

  std::size_t keep_;
  std::size_t offered_ = 0;
  // Stable addresses: the kept gates point at their ledger's key.
  std::vector<std::unique_ptr<LedgerKey>> ledgers_;
  std::vector<Ranked> heap_;  // a max-heap under precedes: the front is the last kept
};

}  // namespace orvex::progress
