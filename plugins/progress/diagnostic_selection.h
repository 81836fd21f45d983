// The diagnostics of one reading, kept in proportion to what the panel can
// show of them. Every diagnostic is counted (each is one unmet gate), but
// their texts reach the panel in two ways only: the first few in the order
// found name the scope's parse-error coverage issue, and the attention row
// shows them sorted in plain order and joined with " · ", cut to the row's
// detail length, which the separators alone fill after the first few. So
// the selection keeps the first kDiagnosticsKeptInOrder in the order found
// and the first kDiagnosticsKeptInPlainOrder in plain order (ties in the
// order found, as a stable sort leaves them), and only counts the rest.
// FirstInOrder chooses the second group; each diagnostic's sort key is
// computed once, when it is offered, and a diagnostic that is not kept is
// never copied. So a ledger of garbage costs time in proportion to its
// lines and memory in proportion to what is kept.
//
// A plain value; one thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/progress/first_in_order.h"
#include "plugins/progress/values.h"

namespace orvex::progress {

// The names a coverage issue carries.
inline constexpr std::size_t kDiagnosticsKeptInOrder = CoverageBox::kNameLimit;
// Enough to fill the attention row's detail (240 scalars) with their
// separators alone (3 scalars each); the panel checks that it is.
inline constexpr std::size_t kDiagnosticsKeptInPlainOrder = 80;

class DiagnosticSelection {
 public:
  // The next diagnostic in the order found, with its plain-order key: its
  // NFC form (for a text that is in NFC already, the text itself).
  void offer(std::string_view text, std::string_view key);
  // The same, the key computed here.
  void offer(std::string_view text);

  // Every diagnostic offered, kept or not.
  std::int64_t count() const { return offered_; }
  // The kept ones, in the order found.
  std::vector<std::string> kept() const;

 private:
  struct Entry {
    std::string text;
    std::string key;
    std::int64_t sequence = 0;
  };
  // Plain order: the NFC forms, then the bytes.
  struct PlainOrder {
    template <typename A, typename B>
    std::strong_ordering operator()(const A& a, const B& b) const {
      if (const auto byKey = std::string_view(a.key) <=> std::string_view(b.key); byKey != 0) return byKey;
      return std::string_view(a.text) <=> std::string_view(b.text);
    }
  };
  struct Probe {
    std::string_view text;
    std::string_view key;
  };

  std::int64_t offered_ = 0;
  std::vector<Entry> inOrder_;  // the first offered, whatever their keys
  // The first in plain order so far. Those also among the first offered
  // are copies, so that each group stands alone.
  FirstInOrder<Entry, PlainOrder> first_{kDiagnosticsKeptInPlainOrder};
};

}  // namespace orvex::progress
