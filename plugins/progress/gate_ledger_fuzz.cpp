// Feeds arbitrary bytes through the ledger parser as one ledger's text, then
// weighs and orders what it declared, as a read of a hostile ledger would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "plugins/progress/gate_evidence.h"
#include "plugins/progress/gate_ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvex::progress;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Ledgers that are not UTF-8 are refused before parsing.
  if (!orvex::isValidUtf8(text)) return 0;
  const std::string ledger = "GATES.md";
  const LedgerText parsed = parseLedgerText(text, ledger, ledger, "/fuzz/GATES.md");
  if (!parsed.declaresGates && parsed.diagnostics.empty()) __builtin_trap();  // prose is still reported
  const auto items = classifyGateEvidence(parsed.drafts);
  if (items.size() != parsed.drafts.size()) __builtin_trap();
  for (const GateItem& item : items) {
    if (!orvex::isValidUtf8(item.title) || !item.evidence || !item.evidenceDetail) __builtin_trap();
  }
  return 0;
}
