/*
 * Parses a plan's Markdown table into leaf totals, a bounded list of leaf details and diagnostics.
 * parsePlanTable reads the file only when it is a real regular file and within the read bound,
 * then passes the text to parsePlanText. parsePlanText splits the text into lines, cuts each line
 * into trimmed cells, and accepts rows whose first column holds a leaf id. After the loop it
 * checks each kept leaf's needs against the ids that were kept.
 */
#include "plugins/progress/plan_table.h"

#include <array>
#include <set>
#include <string>
#include <vector>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/pipeline_lines.h"
#include "plugins/progress/resource_checks.h"

namespace orvex::progress {

namespace {

// Cells a leaf row needs: the text before the first bar, five columns, and
// the text after the last bar.
constexpr std::size_t kLeafRowCells = 7;

// Bars always split cells, with no escaping. The text before the first bar becomes cell 0, so "|
// 1.1 | a |" gives {"", "1.1", "a", ""}.
std::vector<std::string_view> cells(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t bar = line.find('|'); bar != std::string_view::npos; bar = line.find('|', start)) {
    out.push_back(plugins::trimSpacesAndTabs(line.substr(start, bar - start)));
    start = bar + 1;
  }
  out.push_back(plugins::trimSpacesAndTabs(line.substr(start)));
  return out;
}

// The count `state` adds to; nothing when it is not a state word.
std::int64_t* stateCount(LeafTotals& totals, std::string_view state) {
  // The returned pointer points into the caller's totals.
  const std::array<std::pair<std::string_view, std::int64_t*>, 5> words = {{{"VERIFIED", &totals.verified},
                                                                           {"IN-FLIGHT", &totals.inFlight},
                                                                           {"READY", &totals.ready},
                                                                           {"WAITING", &totals.waiting},
                                                                           {"ABANDONED", &totals.abandoned}}};
  for (const auto& [word, count] : words) {
    if (state == word) return count;
  }
  return nullptr;
}

// "-" alone means no needs. The loop runs while start ≤ size, so a trailing piece is still
// visited. Empty pieces are dropped, so "a ,, b" gives {"a", "b"}.
std::vector<std::string> parseNeeds(std::string_view cell) {
  std::vector<std::string> needs;
  if (cell == "-") return needs;
  std::size_t start = 0;
  while (start <= cell.size()) {
    // find returns npos when there is no further comma; the min clamps that to the end of the
    // cell.
    const std::size_t comma = std::min(cell.find(',', start), cell.size());
    const std::string_view need = plugins::trimSpacesAndTabs(cell.substr(start, comma - start));
    if (!need.empty()) needs.emplace_back(need);
    start = comma + 1;
  }
  return needs;
}

}  // namespace

// "1.2" passes, while "1", ".1", "1..2" and "1.2." all fail.
bool isPlanLeafId(std::string_view text) {
  std::size_t runs = 0;
  bool inRun = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = plugins::nextScalar(text, i);
    if (plugins::isDecimalDigit(c)) {
      if (!inRun) ++runs;
      inRun = true;
    } else if (c == U'.' && inRun && i < text.size()) {
      inRun = false;
    } else {
      return false;
    }
  }
  return inRun && runs >= 2;
}

PlanSnapshot parsePlanText(std::string_view text) {
  PlanSnapshot plan;
  std::set<std::string> accepted;
  std::int64_t omitted = 0;
  for (std::string_view line : pipelineLines(text, EmptyLines::Drop)) {
    // A CR LF file is one line; read as a row, its first leaf would take
    // the last row's state. Such a plan shows nothing rather than that.
    if (line.find('\n') != std::string_view::npos) continue;
    const std::vector<std::string_view> row = cells(line);
    // Two cells or fewer means at most one bar. Cell 1 is the first column.
    if (row.size() <= 2 || !isPlanLeafId(row[1])) continue;
    const std::string id(row[1]);
    if (row.size() < kLeafRowCells) {
      plan.diagnostics.push_back("PLAN row " + id + " has too few columns");
      continue;
    }
    // The state is read from the last column, counting from the end.
    const std::string_view state = row[row.size() - 2];
    std::int64_t* count = stateCount(plan.totals, state);
    if (count == nullptr) {
      plan.diagnostics.push_back("PLAN row " + id + " has invalid state " + std::string(state));
      continue;
    }
    // The id is claimed only after the state checks pass, so an invalid row does not block a later
    // valid row with the same id.
    if (!accepted.insert(id).second) {
      plan.diagnostics.push_back("PLAN has duplicate leaf " + id);
      continue;
    }
    // The row is counted before the detail bound is checked, so the totals include omitted rows.
    ++*count;
    if (plan.leaves.size() >= kPlanLeafLimit) {
      ++omitted;
      continue;
    }
    plan.leaves.push_back(PlanLeaf{id, parseNeeds(row[3]), std::string(state)});
  }
  if (omitted > 0) {
    plan.diagnostics.push_back("PLAN has " + std::to_string(omitted) + " leaf row(s) beyond bounded detail");
  }
  std::set<std::string> stored;
  // Needs are checked only against the leaves kept in detail.
  for (const PlanLeaf& leaf : plan.leaves) stored.insert(leaf.id);
  for (const PlanLeaf& leaf : plan.leaves) {
    for (const std::string& need : leaf.needs) {
      std::string_view target = need;
      // For example, "leaf-1.1.3" is checked as "1.1.3".
      if (target.starts_with("leaf-")) target.remove_prefix(5);
      // Anything that is not a leaf id names something outside this plan.
      if (isPlanLeafId(target) && !stored.contains(std::string(target))) {
        plan.diagnostics.push_back("PLAN leaf " + leaf.id + " needs unknown " + need);
      }
    }
  }
  return plan;
}

PlanSnapshot parsePlanTable(const std::filesystem::path& planFile) {
  // Returns a default snapshot, with no diagnostics.
  if (!isRealResource(planFile, ResourceKind::RegularFile)) return {};
  const std::optional<std::string> text = readBoundedText(planFile);
  if (!text) return {};
  return parsePlanText(*text);
}

}  // namespace orvex::progress
