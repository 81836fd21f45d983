// Gate ledgers: the Markdown checklists (GATES.md, GATES-*.md and the
// per-leaf and per-node leaf-*.md and node-*.md) in which a pipeline scope
// keeps its gates. Agents write them; the plug-in only reads them, finds
// the ledger files of a directory, parses each line by line into gate
// drafts with their CHECK, EXPECT, CWD and EVIDENCE attributes and their
// abandonments, weighs the evidence, and orders, caps and counts the result.
//
// The parser fails closed: every malformed construct is a diagnostic, and
// every diagnostic counts as one unmet gate, so a damaged ledger can never
// make a scope look finished. Every input is bounded (entries walked,
// ledgers read, bytes per ledger, gate items returned), and nothing is
// reached through a symbolic link.
//
// Also here: the modification dates that tell how fresh a scope is.
// Stateless; every call reads the file system afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/progress/values.h"

namespace orvex::progress {

// Directory entries one discovery walk examines; the rest are only counted.
inline constexpr std::size_t kLedgerWalkEntryLimit = 384;
// Ledgers read per call; a scope with more is reported, not read whole.
inline constexpr std::size_t kLedgerLimit = 96;
// Gate items returned; the totals still count every gate.
inline constexpr std::size_t kGateDetailLimit = 200;
// Files whose dates the freshness walk reads.
inline constexpr std::size_t kFreshnessFileLimit = 96;
inline constexpr std::size_t kGateIdCharacterLimit = 80;
inline constexpr std::size_t kGateEvidenceScalarLimit = 901;  // one past what counts as current

struct GateDeclaration {
  bool checked = false;
  std::string id;
  std::string title;  // display-safe and cut
};

// "- [ ] ID: title", "- [x] ..." or "- [X] ..." of an already trimmed line.
std::optional<GateDeclaration> parseGateDeclaration(std::string_view trimmedLine);

// What one ledger's text declares.
struct LedgerText {
  std::vector<GateDraft> drafts;  // in declaration order, abandonments applied
  std::vector<std::string> diagnostics;
  bool declaresGates = false;  // it has a declaration, well-formed or not
};

// Parses one ledger. `fileName` starts its diagnostics; `ledger` and
// `ledgerPath` go into its drafts.
LedgerText parseLedgerText(std::string_view text, std::string_view fileName, const std::string& ledger,
                           const std::string& ledgerPath);

// The ledger's path relative to `directory` when it lies inside it,
// otherwise its file name.
std::string relativeLedgerName(const std::filesystem::path& ledger, const std::filesystem::path& directory);

// Reads, parses and weighs the ledgers; nothing when they hold neither a
// gate nor a diagnostic. `omittedEntries` is the caller's count of
// directory entries its walk left out.
std::optional<GateSnapshot> parseGateLedgers(const std::vector<std::filesystem::path>& ledgers,
                                             const std::filesystem::path& directory, std::int64_t omittedEntries);

// The ledger files under `directory` (hidden names skipped, links not
// followed) among the first kLedgerWalkEntryLimit entries of the walk.
struct LedgerDiscovery {
  std::vector<std::filesystem::path> ledgers;
  std::int64_t omittedEntries = 0;  // walked past the entry budget, unexamined
  bool listed = false;              // the directory itself could be walked
  // Where the walk ended early (relative to `directory`): past it nothing
  // was examined or counted.
  std::optional<std::string> cutShortAt;
};
LedgerDiscovery discoverGateLedgers(const std::filesystem::path& directory);

// The discovered ledgers parsed; a directory that could not be walked
// gives one diagnostic and one unmet gate.
std::optional<GateSnapshot> gateSnapshotOf(const LedgerDiscovery& found, const std::filesystem::path& directory);

// Both of the above in one.
std::optional<GateSnapshot> readGateLedgers(const std::filesystem::path& directory);

// GATES.md and GATES-*.md directly in `directory`, by file name.
std::vector<std::filesystem::path> topLevelGateLedgers(const std::filesystem::path& directory);

// The item's own modification time (a link is not followed).
std::optional<Date> modificationDate(const std::filesystem::path& location);

// The newest modification time among the first files under `directory`,
// or the directory's own when none gives one.
std::optional<Date> latestModificationDate(const std::filesystem::path& directory);

std::optional<Date> latestDate(const std::vector<Date>& dates);

}  // namespace orvex::progress
