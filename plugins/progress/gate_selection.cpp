/*
 * Chooses the first keep_ gates of a stable sort while the ledgers stream in. beginLedger records
 * the current ledger's key, and offer numbers every gate in reading order and keeps it in a
 * max-heap under precedes, evicting the front when a better gate arrives. items sorts the heap and
 * only then attaches ledger names and classifies each gate. When keep_ is above zero, beginLedger
 * must come before any offer or mayKeepFromLedger, since both read the last ledger key.
 */
#include "plugins/progress/gate_selection.h"

#include <algorithm>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/gate_evidence.h"

namespace orvex::progress {

// Returns the sign of a byte compare of the NFC forms, then of the raw names; the identity test
// skips both for gates that share one ledger's key.
int GateSelection::ledgerOrder(const LedgerKey& a, const LedgerKey& b) {
  if (&a == &b) return 0;
  if (const int byForm = a.normalized.compare(b.normalized); byForm != 0) return byForm;
  return a.name.compare(b.name);
}

// The order of plainOrder on the ledgers, naturalOrder on the ids (its key,
// then the bytes), then reading order: a stable sort's order.
bool GateSelection::precedes(const Ranked& a, const Ranked& b) {
  if (const int byLedger = ledgerOrder(*a.ledger, *b.ledger); byLedger != 0) return byLedger < 0;
  if (const int byKey = a.idKey.compare(b.idKey); byKey != 0) return byKey < 0;
  if (const int byId = a.draft.id.compare(b.draft.id); byId != 0) return byId < 0;
  return a.sequence < b.sequence;
}

void GateSelection::beginLedger(const std::string& relativeName, const std::string& path) {
  ledgers_.push_back(std::make_unique<LedgerKey>(LedgerKey{plugins::nfcNormalized(relativeName), relativeName, path}));
}

bool GateSelection::mayKeepFromLedger() const {
  // Once the heap is full, a ledger whose key sorts after the front can place no gate, because
  // ledger order is compared first.
  return keep_ > 0 && (heap_.size() < keep_ || ledgerOrder(*ledgers_.back(), *heap_.front().ledger) <= 0);
}

void GateSelection::offer(GateDraft&& draft, std::string_view title) {
  // Numbered before the early return, so the sequence counts skipped gates too and stays in
  // reading order.
  const std::size_t sequence = offered_++;
  if (!mayKeepFromLedger()) return;
  Ranked gate{ledgers_.back().get(), plugins::naturalOrderKey(draft.id), sequence, std::move(draft)};
  if (heap_.size() < keep_) {
    gate.draft.title = plugins::displaySafePrefix(title, kGateTextScalarLimit);
    heap_.push_back(std::move(gate));
    std::push_heap(heap_.begin(), heap_.end(), precedes);
    return;
  }
  // Read after every kept gate, it is kept only when it sorts before the
  // last of them.
  if (!precedes(gate, heap_.front())) return;
  gate.draft.title = plugins::displaySafePrefix(title, kGateTextScalarLimit);
  std::pop_heap(heap_.begin(), heap_.end(), precedes);
  heap_.back() = std::move(gate);
  std::push_heap(heap_.begin(), heap_.end(), precedes);
}

std::vector<GateItem> GateSelection::items() && {
  // Ascending under precedes, so the best gate comes first.
  std::sort_heap(heap_.begin(), heap_.end(), precedes);
  std::vector<GateItem> out;
  out.reserve(heap_.size());
  for (Ranked& gate : heap_) {
    gate.draft.ledger = gate.ledger->name;
    gate.draft.ledgerPath = gate.ledger->path;
    out.push_back(classifiedGate(gate.draft));
  }
  return out;
}

}  // namespace orvex::progress
