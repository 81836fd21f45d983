#include "plugins/progress/diagnostic_selection.h"

#include <algorithm>

#include "plugins/kit/unicode_text.h"

namespace orvex::progress {

bool DiagnosticSelection::precedes(const Entry& a, const Entry& b) {
  if (const int byKey = a.key.compare(b.key); byKey != 0) return byKey < 0;
  if (const int byText = a.text.compare(b.text); byText != 0) return byText < 0;
  return a.sequence < b.sequence;
}

// Offered after every kept one, a diagnostic that ties with the last of
// them comes after it.
bool DiagnosticSelection::precedesLast(std::string_view text, std::string_view key) const {
  const Entry& last = first_.front();
  if (const int byKey = key.compare(last.key); byKey != 0) return byKey < 0;
  return text.compare(last.text) < 0;
}

void DiagnosticSelection::offer(std::string_view text, std::string_view key) {
  const std::int64_t sequence = offered_++;
  if (inOrder_.size() < kDiagnosticsKeptInOrder) inOrder_.push_back(Entry{std::string(text), {}, sequence});
  if (first_.size() < kDiagnosticsKeptInPlainOrder) {
    first_.push_back(Entry{std::string(text), std::string(key), sequence});
    std::push_heap(first_.begin(), first_.end(), precedes);
    return;
  }
  if (!precedesLast(text, key)) return;
  std::pop_heap(first_.begin(), first_.end(), precedes);
  // The evicted entry's strings are written over, keeping their room.
  Entry& entry = first_.back();
  entry.text.assign(text);
  entry.key.assign(key);
  entry.sequence = sequence;
  std::push_heap(first_.begin(), first_.end(), precedes);
}

void DiagnosticSelection::offer(std::string_view text) { offer(text, plugins::nfcNormalized(text)); }

std::vector<std::string> DiagnosticSelection::kept() const {
  std::vector<const Entry*> kept;
  kept.reserve(inOrder_.size() + first_.size());
  for (const Entry& entry : inOrder_) kept.push_back(&entry);
  // The first offered are in both groups; they are taken from the first.
  const auto firstOutsideOrder = static_cast<std::int64_t>(inOrder_.size());
  for (const Entry& entry : first_) {
    if (entry.sequence >= firstOutsideOrder) kept.push_back(&entry);
  }
  std::sort(kept.begin(), kept.end(), [](const Entry* a, const Entry* b) { return a->sequence < b->sequence; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const Entry* entry : kept) out.push_back(entry->text);
  return out;
}

}  // namespace orvex::progress
