/*
 * Puts each diagnostic into two groups and merges them back in the order found. offer numbers each
 * one, keeps it in inOrder_ while that has room, and offers it to first_, which holds the lowest
 * in plain order. kept() joins both groups by sequence number.
 */
#include "plugins/progress/diagnostic_selection.h"

#include <algorithm>

#include "plugins/kit/unicode_text.h"

namespace orvex::progress {

void DiagnosticSelection::offer(std::string_view text, std::string_view key) {
  const std::int64_t sequence = offered_++;
  if (inOrder_.size() < kDiagnosticsKeptInOrder) inOrder_.push_back(Entry{std::string(text), {}, sequence});
  if (!first_.admits(Probe{text, key})) return;
  // An evicted entry's strings are written over, keeping their room.
  first_.keep([&](Entry& entry) {
    entry.text.assign(text);
    entry.key.assign(key);
    entry.sequence = sequence;
  });
}

void DiagnosticSelection::offer(std::string_view text) {
  // A text already in NFC is its own key, so no normalized copy is made.
  if (plugins::isNfcNormalized(text)) {
    offer(text, text);
  } else {
    offer(text, plugins::nfcNormalized(text));
  }
}

std::vector<std::string> DiagnosticSelection::kept() const {
  std::vector<const Entry*> kept;
  kept.reserve(inOrder_.size() + first_.entries().size());
  for (const Entry& entry : inOrder_) kept.push_back(&entry);
  // The first offered are in both groups; they are taken from the first.
  const auto firstOutsideOrder = static_cast<std::int64_t>(inOrder_.size());
  for (const Entry& entry : first_.entries()) {
    // inOrder_ holds sequences 0 to size-1, so lower sequences in first_ are already listed and
    // are skipped. For example, with 25 kept in order, sequence 3 in first_ is dropped here.
    if (entry.sequence >= firstOutsideOrder) kept.push_back(&entry);
  }
  std::sort(kept.begin(), kept.end(), [](const Entry* a, const Entry* b) { return a->sequence < b->sequence; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const Entry* entry : kept) out.push_back(entry->text);
  return out;
}

}  // namespace orvex::progress
